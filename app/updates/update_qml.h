#pragma once
// The update views as the QML module gets them: the singleton "Updates" over the home
// controller's checker, and its prompt's type.

namespace quillon {

// homeType: the type id of the home controller's singleton, which owns the checker.
void registerUpdateTypes(const char* module, int homeType);

}  // namespace quillon

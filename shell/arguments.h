#pragma once
// The program's arguments as texts, as the rest of the program and a hand-off carry them.

#include <QStringList>

namespace quillon::shell {

// Every argument after the program path, in order. One that is not valid UTF-8 becomes the
// empty text rather than a text with replacement characters that looks like a different link.
QStringList commandLineArguments(int argc, const char* const* argv);

}  // namespace quillon::shell

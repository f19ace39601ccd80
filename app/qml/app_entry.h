#pragma once
// The user interface's entry: what the shell hands to the app, and the one call that prepares
// the toolkit and names the root item `QuillonApp` for the shell's view to load.

#include <QUrl>

namespace quillon {

class LinkStream;
class Messenger;

// The platform the shell gives the app: the channels to the shell and the deep-link stream.
// Both outlive the QML engine.
struct AppPlatform {
  Messenger& messenger;
  LinkStream& links;
};

// Sets the Material style, the locale and the font, registers the controllers for QML and
// returns the address of the root item. Call before the view's engine loads anything.
QUrl startApp(const AppPlatform& platform);

}  // namespace quillon

#pragma once
// The home controller as the QML module gets it: wired to the shell's channels and to the
// deep-link stream, and started.

#include "app/home/home_controller.h"

namespace quillon {

class LinkStream;
class Messenger;

// The controller owns its channel ends; messenger and links outlive it.
HomeController* createHomeController(Messenger& messenger, LinkStream& links);

}  // namespace quillon

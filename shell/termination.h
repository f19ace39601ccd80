#pragma once
// SIGTERM (the session's end, a service manager), SIGHUP (the terminal went away) and SIGINT end
// the event loop like "Выйти" does, so that the app closes the engine's input and the engine
// takes its tunnel and kill switch down in order.

class QCoreApplication;

namespace quillon::shell {

void quitOnTerminationSignals(QCoreApplication& application);

}  // namespace quillon::shell

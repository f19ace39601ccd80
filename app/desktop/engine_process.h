#pragma once
// A running engine program as the engine client needs it: lines to its standard input,
// lines from its standard output, and the news that it ended.

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>

#include "app/async/future.h"

namespace quillon {

class EngineProcess {
 public:
  using LineHandler = std::function<void(const QByteArray& line)>;
  using ExitHandler = std::function<void()>;

  virtual ~EngineProcess() = default;
  virtual bool hasInput() const = 0;
  // Queues one line (the line end is added); false when standard input is closed.
  virtual bool writeLine(const QByteArray& line) = 0;
  // Lines and the exit that arrived before attach() are delivered after it, in order.
  virtual void attach(LineHandler onLine, ExitHandler onExit) = 0;
};

using EngineLauncher = std::function<async::Future<std::shared_ptr<EngineProcess>>()>;

// Starts program with arguments in workingDirectory, standard error discarded. Fails
// with EngineStartError when the operating system cannot run it.
async::Future<std::shared_ptr<EngineProcess>> startEngineProcess(QString program, QStringList arguments,
                                                                 QString workingDirectory);

// The engine beside the running app: "quillon-vpn" in the directory of the app's own
// executable, started directly when the app runs as root, else through pkexec.
EngineLauncher platformEngineLauncher();

}  // namespace quillon

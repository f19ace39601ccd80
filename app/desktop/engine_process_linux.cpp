/*
 * Runs the engine as a child process through QProcess and passes its output on line by line.
 * startEngineProcess() resolves once the program has started; lines and an exit that come before
 * attach() are kept and handed over there. Qt signals drive all of this, so an event loop has to
 * be running.
 */
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <deque>

#include "app/desktop/engine_process.h"
#include "app/desktop/line_splitter.h"
#include "app/errors/errors.h"

namespace quillon {

namespace {

class QtEngineProcess : public EngineProcess {
 public:
  QtEngineProcess() {
    QObject::connect(&_process, &QProcess::readyReadStandardOutput, &_process, [this] { onOutput(); });
    QObject::connect(&_process, &QProcess::finished, &_process, [this] { onFinished(); });
  }

  ~QtEngineProcess() override {
    // The waits below can emit signals; without this the handlers would run from inside the
    // destructor.
    _process.disconnect();
    // Closing standard input is the engine's signal to shut down in order; a process that
    // does not leave in time is ended.
    _process.closeWriteChannel();
    // Blocks the calling thread for up to 3 seconds, then for up to 1 more after the kill.
    if (!_process.waitForFinished(3000)) {
      _process.kill();
      _process.waitForFinished(1000);
    }
  }

  QProcess& process() { return _process; }

  bool hasInput() const override { return _process.state() == QProcess::Running && _inputOpen; }

  bool writeLine(const QByteArray& line) override {
    if (!hasInput()) return false;
    QByteArray bytes = line;
    bytes.append('\n');
    return _process.write(bytes) == bytes.size();
  }

  void attach(LineHandler onLine, ExitHandler onExit) override {
    _onLine = std::move(onLine);
    _onExit = std::move(onExit);
    while (!_early.empty()) {
      QByteArray line = std::move(_early.front());
      _early.pop_front();
      _onLine(line);
    }
    // Posted, not called, so the caller of attach() can finish its own setup first. The handler is
    // copied, so the task does not depend on this object.
    if (_ended) async::post([handler = _onExit] { handler(); });
  }

 private:
  void onOutput() {
    for (QByteArray& line : _lines.push(_process.readAllStandardOutput())) deliver(std::move(line));
  }

  void deliver(QByteArray line) {
    if (_onLine)
      _onLine(line);
    else
      _early.push_back(std::move(line));
  }

  void onFinished() {
    // The last output is read before the exit is reported, and a final line without a line end
    // still counts. Otherwise a reply written just before the engine quit would be lost.
    onOutput();
    if (QByteArray rest = _lines.rest(); !rest.isEmpty()) deliver(std::move(rest));
    _inputOpen = false;
    _ended = true;
    if (_onExit) _onExit();
  }

  QProcess _process;
  LineSplitter _lines;
  std::deque<QByteArray> _early;
  LineHandler _onLine;
  ExitHandler _onExit;
  bool _inputOpen = true;
  bool _ended = false;
};

}  // namespace

async::Future<std::shared_ptr<EngineProcess>> startEngineProcess(QString program, QStringList arguments,
                                                                 QString workingDirectory) {
  auto engine = std::make_shared<QtEngineProcess>();
  QProcess& process = engine->process();
  process.setProgram(program);
  process.setArguments(arguments);
  process.setWorkingDirectory(workingDirectory);
  process.setStandardErrorFile(QProcess::nullDevice());

  async::Promise<std::shared_ptr<EngineProcess>> started;
  // Each callback disconnects both signals, and the handles are known only after connect()
  // returns, so they are shared. Disconnecting also releases the engine reference in the started
  // callback, which would otherwise keep the process alive through its own connection.
  auto startedConnection = std::make_shared<QMetaObject::Connection>();
  auto failedConnection = std::make_shared<QMetaObject::Connection>();
  *startedConnection = QObject::connect(&process, &QProcess::started, &process, [started, engine, startedConnection,
                                                                                 failedConnection]() mutable {
    QObject::disconnect(*startedConnection);
    QObject::disconnect(*failedConnection);
    started.resolve(engine);
  });
  *failedConnection = QObject::connect(
      &process, &QProcess::errorOccurred, &process,
      [started, &process, startedConnection, failedConnection](QProcess::ProcessError error) mutable {
        // A crash or a write error is not a failure to start; a crash is reported through the
        // finished signal.
        if (error != QProcess::FailedToStart) return;
        QObject::disconnect(*startedConnection);
        QObject::disconnect(*failedConnection);
        started.fail(EngineStartError(process.errorString()));
      });
  process.start(QIODevice::ReadWrite);
  // The frame keeps the process alive until it has started or failed to.
  const auto outcome = started.future();
  std::shared_ptr<EngineProcess> result = co_await outcome;
  co_return result;
}

EngineLauncher platformEngineLauncher() {
  return []() -> async::Future<std::shared_ptr<EngineProcess>> {
    // Symbolic links are resolved, so an app started through a link elsewhere still finds the
    // engine beside the real file.
    const QString dir = QFileInfo(QCoreApplication::applicationFilePath()).canonicalPath();
    const QString engine = dir + QStringLiteral("/quillon-vpn");
    // The engine needs root; an app that is not root asks for it through polkit.
    if (::geteuid() == 0) return startEngineProcess(engine, QStringList(), dir);
    // Here a successful start means only that pkexec runs; a refused permission shows later as the
    // exit of the process.
    return startEngineProcess(QStringLiteral("pkexec"), QStringList{engine}, dir);
  };
}

}  // namespace quillon

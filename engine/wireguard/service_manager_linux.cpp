/*
 * Keeps each service as a JSON record in a root-only directory and starts the service's program as
 * a detached process whose id and start time go into that record. Reading goes through one checked
 * path that refuses files or directories with the wrong owner or mode. Changes to an existing
 * record go through a locked read, change and rename, since the engine and the service process
 * both write it. Queries compare the stored state with the live process, so a service that died
 * without reporting still counts as ended. A record has to be created before it can be started,
 * and the service then reports running, stopping and exit for itself.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "wireguard/service_manager.h"
#include "wireguard/unique_fd.h"

namespace quillon::wireguard {
namespace {

using Json = nlohmann::ordered_json;

Error systemError(std::string_view what) { return Error(std::string(what) + ": " + std::strerror(errno)); }

// The start time of a process in clock ticks since boot, which tells a process from a later one
// that was given the same id.
std::uint64_t processStartTime(int pid) {
  // The result is 0 when the process is gone or the text can't be parsed, and alive() takes 0 as
  // not running.
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  // The name in parentheses may itself hold spaces or ')', so the last ')' is the one that ends
  // it. In "12 (a) b) S 1" the text from close + 2 starts at "S", the third field.
  std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  // Fields after the name start at the third (state); the start time is the 22nd.
  for (int i = 3; i <= 22 && fields >> field; ++i)
    if (i == 22) return std::strtoull(field.c_str(), nullptr, 10);
  return 0;
}

bool alive(int pid, std::uint64_t startTime) {
  if (pid <= 0) return false;
  // Only ESRCH proves that the process is gone; a failure such as EPERM means that it exists but
  // may not be signalled.
  if (::kill(pid, 0) != 0 && errno == ESRCH) return false;
  std::uint64_t now = processStartTime(pid);
  if (now == 0) return false;
  // A zombie child of ours has not been reaped yet; it is not running.
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  std::size_t close = stat.rfind(')');
  if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z') return false;
  // An equal id is not enough. If the record holds start time 9000 and the process with that id
  // now shows 12000, the id was reused and the service has ended.
  return now == startTime;
}

class LinuxServiceManager final : public ServiceManager {
 public:
  explicit LinuxServiceManager(std::string directory) : directory_(std::move(directory)) {}

  Result<bool> exists(const std::string& name) override {
    struct stat st {};
    // lstat doesn't follow links, so a dangling link under the record's name still counts as
    // existing. A missing directory also gives ENOENT, which means no service.
    if (::lstat(recordPath(name).c_str(), &st) == 0) return true;
    if (errno == ENOENT) return false;
    return systemError("open service");
  }

  Status create(const ServiceRecord& record) override {
    if (auto s = prepareDirectory(); !s) return s;
    Json j = {{"name", record.name},       {"displayName", record.displayName}, {"commandLine", record.commandLine},
              {"type", record.type},       {"account", record.account},         {"state", "stopped"},
              {"processId", 0},            {"startTime", 0},                    {"exitCode", 0},
              {"stopRequested", false}};
    // O_EXCL makes creation fail when the name is taken, so an existing record is never
    // overwritten here.
    Fd fd(::open(recordPath(record.name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return systemError("create service");
    std::string text = j.dump() + "\n";
    if (::write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()) || ::fsync(fd.get()) != 0)
      return systemError("create service");
    return okStatus();
  }

  Result<ServiceRecord> configuration(const std::string& name) override {
    auto j = read(name);
    if (!j) return j.error();
    // at() and get() throw on a missing key or a wrong type; both become an ordinary error here.
    try {
      ServiceRecord r;
      r.name = j->at("name").get<std::string>();
      r.displayName = j->at("displayName").get<std::string>();
      r.commandLine = j->at("commandLine").get<std::vector<std::string>>();
      r.type = j->at("type").get<std::string>();
      r.account = j->at("account").get<std::string>();
      return r;
    } catch (const std::exception&) {
      return Error("unreadable service record");
    }
  }

  // Success means that a process was forked and recorded, not that the program runs: if exec
  // fails, the child exits and a later query reports it as ended with exit code 1.
  Status start(const std::string& name) override {
    auto config = configuration(name);
    if (!config) return config.error();
    if (config->commandLine.empty()) return Error("service without a command line");
    // Strings and the argument array are built before the fork, because allocating memory in the
    // child could deadlock on a lock that another thread held. argv points into args, so args must
    // not change after this.
    std::vector<std::string> args = config->commandLine;
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string log = directory_ + "/" + name + ".log";

    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return systemError("start service");
    Fd readEnd(pipeFds[0]), writeEnd(pipeFds[1]);
    // Only async-signal-safe calls between fork and exec: the engine has threads.
    pid_t middle = ::fork();
    if (middle < 0) return systemError("start service");
    if (middle == 0) {
      ::setsid();
      // The second fork lets the middle process exit at once, so the service is reparented and the
      // engine doesn't have to reap it.
      pid_t service = ::fork();
      if (service == 0) {
        // Input and output go to /dev/null and errors to the log, or to /dev/null too when the log
        // can't be opened.
        int null = ::open("/dev/null", O_RDWR);
        int err = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW, 0600);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(err >= 0 ? err : null, 2);
        ::close_range(3, ~0u, 0);
        // The signal mask survives exec, so without this the service would inherit whatever the
        // calling engine thread had blocked.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
      }
      // The engine can't see its grandchild's id, so the middle process sends it through the pipe.
      // A failed fork sends -1, which the engine rejects.
      int pid = service;
      (void)!::write(writeEnd.get(), &pid, sizeof pid);
      ::_exit(service > 0 ? 0 : 1);
    }
    // Our copy of the write end has to be closed before the read below, or the read would wait
    // forever if the middle process died without writing.
    writeEnd.reset();
    int status = 0;
    while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
    }
    int pid = 0;
    if (::read(readEnd.get(), &pid, sizeof pid) != sizeof pid || pid <= 0) return Error("start service: no process");
    return update(name, [&](Json& j) {
      j["state"] = "starting";
      j["processId"] = pid;
      // Stored with the id so that alive() can later tell this process from another with the same
      // id.
      j["startTime"] = processStartTime(pid);
      j["exitCode"] = 0;
      j["stopRequested"] = false;
    });
  }

  Result<ServiceStatus> query(const std::string& name) override {
    auto j = read(name);
    if (!j) return j.error();
    try {
      ServiceStatus s;
      std::string state = j->at("state").get<std::string>();
      int pid = j->at("processId").get<int>();
      if (state == "stopped") {
        s.exitCode = j->at("exitCode").get<int>();
        return s;
      }
      // The record says starting or running, but the process decides whether that still holds.
      if (!alive(pid, j->at("startTime").get<std::uint64_t>())) {
        // Ended without writing its exit code: killed or crashed.
        s.exitCode = 1;
        return s;
      }
      s.processId = pid;
      // A requested stop outranks the stored state, so a service stopped while still starting
      // shows as stopPending.
      s.state = j->at("stopRequested").get<bool>() ? ServiceState::stopPending
                : state == "starting"                ? ServiceState::startPending
                                                     : ServiceState::running;
      return s;
    } catch (const std::exception&) {
      return Error("unreadable service record");
    }
  }

  // True means that the signal was sent, false that there was nothing left to stop. It doesn't
  // wait for the end; callers poll query() for that.
  Result<bool> stop(const std::string& name) override {
    auto s = query(name);
    if (!s) return s.error();
    if (s->state == ServiceState::stopped) return false;
    // The request is recorded before the signal, so queries already show the stop while the
    // process winds down. If recording fails, no signal is sent.
    if (auto u = update(name, [](Json& j) { j["stopRequested"] = true; }); !u) return u.error();
    if (::kill(s->processId, SIGTERM) != 0) {
      // The process ended between the query and the signal.
      if (errno == ESRCH) return false;
      return systemError("stop service");
    }
    return true;
  }

  Status remove(const std::string& name) override {
    // A record that is already gone counts as removed, so a removal can be repeated.
    if (::unlink(recordPath(name).c_str()) != 0 && errno != ENOENT) return systemError("remove service");
    ::unlink((directory_ + "/" + name + ".log").c_str());
  ::unlink((directory_ + "/" + name + ".lock").c_str());
    return okStatus();
  }

  Status reportRunning(const std::string& name) override {
    int self = ::getpid();
    return update(name, [&](Json& j) {
      // Only the recorded process may make this change, and only from "starting".
      if (j.value("processId", 0) == self && j.value("state", "") == "starting") j["state"] = "running";
    });
  }

  Status reportStopping(const std::string& name) override {
    int self = ::getpid();
    return update(name, [&](Json& j) {
      if (j.value("processId", 0) == self) j["stopRequested"] = true;
    });
  }

  Status reportExit(const std::string& name, int exitCode) override {
    int self = ::getpid();
    return update(name, [&](Json& j) {
      // A record that a later start took over is not ours to change.
      if (j.value("processId", 0) != self) return;
      j["state"] = "stopped";
      j["exitCode"] = exitCode;
      j["processId"] = 0;
    });
  }

 private:
  std::string recordPath(const std::string& name) const { return directory_ + "/" + name + ".json"; }

  Status prepareDirectory() {
    // Only the last two levels are created: for "/a/b/c", "/a" must already exist.
    std::string parent = directory_.substr(0, directory_.rfind('/'));
    if (::mkdir(parent.c_str(), 0700) != 0 && errno != EEXIST) return systemError("create service directory");
    if (::mkdir(directory_.c_str(), 0700) != 0 && errno != EEXIST) return systemError("create service directory");
    // Owner and mode are set through the open descriptor, so they apply to the directory that was
    // opened and not to whatever the path names later.
    Fd dir(::open(directory_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) return Error("unsafe service directory");
    if (::fchown(dir.get(), 0, 0) != 0 || ::fchmod(dir.get(), 0700) != 0) return systemError("secure service directory");
    return okStatus();
  }

  // A record that is not a root-owned regular file of mode 0600 in a root-only directory was
  // put there or changed by someone else: refused, never followed.
  Result<Json> read(const std::string& name) {
    struct stat dirStat {};
    if (::lstat(directory_.c_str(), &dirStat) != 0) return systemError("open service");
    // The mask covers all group and other bits: 0700 & 077 is 0, while 0750 & 077 leaves 050 and
    // is refused.
    if (!S_ISDIR(dirStat.st_mode) || dirStat.st_uid != 0 || (dirStat.st_mode & 077) != 0)
      return Error("unsafe service directory");
    Fd fd(::open(recordPath(name).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return systemError("open service");
    struct stat st {};
    // Checked on the open descriptor, so the file that is checked is the file that is read.
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0 || (st.st_mode & 07777) != 0600 ||
        st.st_size > 65536)
      return Error("unsafe service record");
    std::string text(static_cast<std::size_t>(st.st_size), '\0');
    if (::read(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()))
      return systemError("read service");
    // With exceptions turned off, bad JSON comes back as a discarded value.
    Json j = Json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return Error("unreadable service record");
    return j;
  }

  // The engine and the service process both change a record; one at a time.
  template <class Change>
  Status update(const std::string& name, Change change) {
    // The lock is a separate file because the rename below replaces the record's inode; a lock on
    // the record itself would stay with the old one. It is held until this function returns.
    Fd lock(::open((directory_ + "/" + name + ".lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!lock || ::flock(lock.get(), LOCK_EX) != 0) return systemError("lock service");
    auto j = read(name);
    if (!j) return j.error();
    change(*j);
    std::string temporary = recordPath(name) + ".tmp" + std::to_string(::getpid());
    Fd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return systemError("update service");
    std::string text = j->dump() + "\n";
    bool ok = ::write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd.get()) == 0;
    // The rename swaps in the whole new record at once, so query() and configuration(), which take
    // no lock, see either the old or the new one.
    if (!ok || ::rename(temporary.c_str(), recordPath(name).c_str()) != 0) {
      // Built before the unlink, which could overwrite errno.
      Error failed = systemError("update service");
      ::unlink(temporary.c_str());
      return failed;
    }
    return okStatus();
  }

  std::string directory_;
};

}  // namespace

ServiceManager& systemServiceManager() {
  // Built on the first call and shared by all later callers in this process.
  static LinuxServiceManager manager(kServiceDirectory);
  return manager;
}

}  // namespace quillon::wireguard

#pragma once
// The network lab (tools/lab/lab.py) for C++ system tests: builds a lab on construction, tears it
// down on destruction (and, through the lab's watchdog, when the test process dies), sets faults
// and reads the servers' event log over the lab's control socket. Test code only: it throws
// std::runtime_error when the lab cannot be built or a control request fails.
//
//   quillon::lab::NetworkLab lab;
//   lab.set({{"dns.mode", "timeout"}});
//   auto r = lab.runClient("curl -sS https://api.quillon.test/api/client/v1/me");
//   for (auto& e : lab.log("service")) ...

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#ifndef QUILLON_LAB_PY
#error "link the quillon_network_lab target, which defines QUILLON_LAB_PY"
#endif

namespace quillon::lab {

struct CommandResult {
  int exitCode = -1;
  std::string output;  // standard output only
};

inline std::string shellQuote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

// Runs a shell command line and collects its standard output.
inline CommandResult runShell(const std::string& command) {
  CommandResult result;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return result;
  std::array<char, 4096> buf{};
  size_t n = 0;
  while ((n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0) result.output.append(buf.data(), n);
  int status = ::pclose(pipe);
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

class NetworkLab {
 public:
  // Builds a lab owned by this process; `servers` false gives only the namespaces.
  explicit NetworkLab(bool servers = true) {
    std::string cmd = labCommand() + " up --owner " + std::to_string(::getpid());
    if (!servers) cmd += " --no-servers";
    CommandResult r = runShell(cmd + " 2>&1");
    try {
      info_ = nlohmann::json::parse(r.output);
    } catch (const nlohmann::json::exception&) {
      throw std::runtime_error("network lab did not come up: " + r.output);
    }
    if (r.exitCode != 0) throw std::runtime_error("network lab did not come up: " + r.output);
  }

  ~NetworkLab() { runShell(labCommand() + " down " + shellQuote(name()) + " >/dev/null 2>&1"); }

  NetworkLab(const NetworkLab&) = delete;
  NetworkLab& operator=(const NetworkLab&) = delete;

  // The description printed by `lab.py up` (see tools/lab/README.md).
  const nlohmann::json& info() const { return info_; }
  std::string name() const { return info_.at("name").get<std::string>(); }
  std::string clientNamespace() const { return info_.at("client_ns").get<std::string>(); }
  std::string internetNamespace() const { return info_.at("internet_ns").get<std::string>(); }
  std::string caFile() const { return info_.at("ca_file").get<std::string>(); }
  std::string address(const std::string& server) const {
    return info_.at("servers").at(server).at("address").get<std::string>();
  }

  // argv prefixed so that it runs in the client (or internet) namespace.
  std::vector<std::string> clientCommand(std::vector<std::string> argv) const {
    return prefixed(clientNamespace(), std::move(argv));
  }
  std::vector<std::string> internetCommand(std::vector<std::string> argv) const {
    return prefixed(internetNamespace(), std::move(argv));
  }

  // A shell command line run in the client namespace; standard output is returned.
  CommandResult runClient(const std::string& commandLine) const {
    return runShell("ip netns exec " + shellQuote(clientNamespace()) + " sh -c " + shellQuote(commandLine));
  }
  CommandResult runInternet(const std::string& commandLine) const {
    return runShell("ip netns exec " + shellQuote(internetNamespace()) + " sh -c " + shellQuote(commandLine));
  }

  // One control request (JSON object); returns the reply or throws with the lab's error text.
  nlohmann::json control(const nlohmann::json& request) const {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("lab control: socket failed");
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = info_.at("control_socket").get<std::string>();
    if (path.size() >= sizeof(addr.sun_path)) {
      ::close(fd);
      throw std::runtime_error("lab control: socket path too long");
    }
    path.copy(addr.sun_path, path.size());
    timeval limit{15, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string line = request.dump() + "\n";
    std::string reply;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::send(fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size())) {
      std::array<char, 65536> buf{};
      while (reply.empty() || reply.back() != '\n') {
        ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n <= 0) break;
        reply.append(buf.data(), static_cast<size_t>(n));
      }
    }
    ::close(fd);
    nlohmann::json out = nlohmann::json::parse(reply, nullptr, false);
    if (out.is_discarded() || !out.value("ok", false))
      throw std::runtime_error("lab control: " + (out.is_object() ? out.value("error", reply) : reply));
    return out;
  }

  // Settings by dotted key, e.g. {{"dns.mode", "timeout"}, {"doh1.ttl", 60}}.
  void set(const nlohmann::json& values) const { control({{"op", "set"}, {"values", values}}); }
  nlohmann::json get(const std::string& key) const { return control({{"op", "get"}, {"key", key}})["value"]; }
  void reset() const { control({{"op", "reset"}}); }
  // Events of one server ("service", "doh1", "dns" ...) or of all when empty.
  nlohmann::json log(const std::string& server = "", bool clear = false) const {
    nlohmann::json req = {{"op", "log"}, {"clear", clear}};
    req["server"] = server.empty() ? nlohmann::json() : nlohmann::json(server);
    return control(req)["events"];
  }
  // Scripted answers of the fake service (a list of rule objects).
  void script(const nlohmann::json& rules) const { control({{"op", "script"}, {"rules", rules}}); }
  nlohmann::json service(const std::string& call, const nlohmann::json& args = nlohmann::json::object()) const {
    return control({{"op", "service"}, {"call", call}, {"args", args}})["result"];
  }

 private:
  static std::string labCommand() { return "/usr/bin/python3 -B " + shellQuote(QUILLON_LAB_PY); }

  static std::vector<std::string> prefixed(const std::string& ns, std::vector<std::string> argv) {
    std::vector<std::string> out = {"ip", "netns", "exec", ns};
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
  }

  nlohmann::json info_;
};

}  // namespace quillon::lab

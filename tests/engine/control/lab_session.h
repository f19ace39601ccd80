#pragma once
// A network lab of the test's own (tools/lab/lab.py) and the programs run inside it. The lab
// is torn down by the destructor, and by the lab's own watchdog if the test process dies.

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace quillon::testing {

struct Ran {
  int exitCode = -1;
  std::string out;
  std::string err;
};

// Runs argv (no shell), standard streams captured, killed after `limitSeconds`.
Ran runProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
               int limitSeconds = 90);

class LabSession {
 public:
  LabSession();  // brings a lab up; `ok()` tells whether it worked
  ~LabSession();
  LabSession(const LabSession&) = delete;
  LabSession& operator=(const LabSession&) = delete;

  bool ok() const { return !name_.empty(); }
  const nlohmann::json& info() const { return info_; }

  void set(const std::string& key, const std::string& value);
  void control(const nlohmann::json& request);  // a raw request on the lab's control socket
  void script(const nlohmann::json& rules);
  void reset();
  // Events of one server, optionally only those of a kind.
  std::vector<nlohmann::json> log(const std::string& server, const std::string& kind = "");
  void clearLog();

  // Runs argv inside the client namespace.
  Ran inClient(const std::vector<std::string>& argv, const std::vector<std::string>& env = {});

 private:
  std::string lab(const std::vector<std::string>& args);
  std::string name_;
  nlohmann::json info_;
};

}  // namespace quillon::testing

// A stand-in for the engine program in the engine client's tests. It speaks the request
// channel's line protocol and misbehaves on request, by method:
//   echo      result {"line": the request line as received}
//   fail      an error reply, with the request's "code" member as its code when given
//   split     the reply written in three pieces with pauses between them
//   noise     a log line, a JSON list and a reply with bad UTF-8 before the real reply
//   cr        the reply ended by a lone CR
//   never     no reply
//   exit      the process ends at once
//   late      the reply after "delayMs" milliseconds
//   stranger  a reply for an unknown id before the real one
//   status    a status object;  connect  null
//   controlRequest  by "path": "/code/<c>" fails with code c, "/empty" gives {}, "/null"
//                   gives null, else {"status": 201, "body": the request line}
// Other methods echo.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

using Json = nlohmann::ordered_json;

namespace {

void put(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void reply(const Json& id, const Json& result, const char* end = "\n") {
  Json r = {{"id", id}, {"result", result}};
  put(r.dump() + end);
}

void fail(const Json& id, const Json& request) {
  Json r = {{"id", id}, {"result", nullptr}, {"error", "engine text the user never sees"}};
  if (request.contains("code")) r["code"] = request["code"];
  put(r.dump() + "\n");
}

}  // namespace

int main() {
  std::string line;
  while (std::getline(std::cin, line)) {
    Json request = Json::parse(line, nullptr, false);
    if (!request.is_object()) continue;
    const Json id = request.value("id", Json(nullptr));
    const std::string method = request.value("method", "");
    if (method == "exit") return 0;
    if (method == "never") continue;
    if (method == "fail") {
      fail(id, request);
    } else if (method == "split") {
      const std::string text = Json{{"id", id}, {"result", "joined"}}.dump() + "\n";
      for (size_t at = 0; at < text.size(); at += text.size() / 3 + 1) {
        put(text.substr(at, text.size() / 3 + 1));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    } else if (method == "noise") {
      // The third line is the right reply but for one byte that is not UTF-8.
      put("engine log line\n[1,2]\n{\"id\":" + id.dump() + ",\"result\":\"b\xff" "d\"}\n");
      reply(id, "clean");
    } else if (method == "cr") {
      reply(id, "cr", "\r");
    } else if (method == "late") {
      std::this_thread::sleep_for(std::chrono::milliseconds(request.value("delayMs", 0)));
      reply(id, "late");
    } else if (method == "stranger") {
      reply(id.get<int64_t>() + 1000, "stranger");
      reply(id, "own");
    } else if (method == "status") {
      reply(id, {{"state", "disconnected"}, {"reason", ""}});
    } else if (method == "connect") {
      reply(id, nullptr);
    } else if (method == "controlRequest") {
      const std::string path = request.value("path", "");
      if (path.rfind("/code/", 0) == 0) {
        Json r = {{"code", path.substr(6)}};
        fail(id, r);
      } else if (path == "/empty") {
        reply(id, Json::object());
      } else if (path == "/null") {
        reply(id, nullptr);
      } else {
        reply(id, {{"status", 201}, {"body", line}});
      }
    } else {
      reply(id, {{"line", line}});
    }
  }
  return 0;
}

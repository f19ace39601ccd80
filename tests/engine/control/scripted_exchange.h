#pragma once
// A stand-in for the HTTPS exchange: it records every exchange and answers DNS-over-HTTPS
// queries from a zone and service requests from a script, raising the same progress events a
// real exchange would.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "control/control_http.h"
#include "control/dns_message.h"
#include "dns_fixture.h"

namespace quillon::control::testing {

struct SeenExchange {
  std::string host;
  std::string pinned;  // empty for unpinned transports
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// How far a scripted failure got before it failed.
enum class Reached { nothing, handshake, headers };

struct Scripted {
  std::optional<ControlHttpResponse> response;
  TransportFailure failure;
  Reached reached = Reached::nothing;
};

inline Scripted answer(int status, std::string body = "{}") {
  Scripted s;
  s.response = ControlHttpResponse{status, false, std::move(body)};
  s.reached = Reached::headers;
  return s;
}

inline Scripted failure(TransportFailure f, Reached reached = Reached::nothing) {
  Scripted s;
  s.failure = std::move(f);
  s.reached = reached;
  return s;
}

class ScriptedExchange {
 public:
  std::vector<SeenExchange> seen;
  // Resolver IP → records it answers A queries with (empty: an empty answer).
  std::map<std::string, std::vector<RecordSpec>> zone;
  std::map<std::string, int> resolverStatus;  // resolver IP → HTTP status other than 200
  // The service's answer to each exchange; `seen` already holds it when this runs.
  std::function<Scripted(const SeenExchange&)> service = [](const SeenExchange&) { return answer(200); };

  std::vector<SeenExchange> serviceExchanges(bool pinned) const {
    std::vector<SeenExchange> out;
    for (const auto& s : seen)
      if (s.method != "POST" || s.target != "/dns-query")
        if (pinned == !s.pinned.empty()) out.push_back(s);
    return out;
  }
  int resolverQueries() const {
    int n = 0;
    for (const auto& s : seen) n += s.target == "/dns-query";
    return n;
  }

  Exchange exchange() {
    return [this](const ControlContext&, const ControlHttpRequest& request, const ControlTransport& transport,
                  ExchangeObserver& observer) -> boost::asio::awaitable<ExchangeOutcome> {
      SeenExchange s{request.host, transport.pinned ? transport.pinned->to_string() : "", request.method,
                     request.target, request.headers, request.body};
      seen.push_back(s);
      Scripted scripted = request.target == "/dns-query" ? resolve(request) : service(s);
      ExchangeOutcome out;
      observer.tcpStart();
      observer.tcpDone(false);
      if (scripted.reached != Reached::nothing) {
        observer.tlsStart();
        observer.tlsDone(false);
      }
      if (scripted.reached == Reached::headers) observer.headersSent();
      if (scripted.response) {
        observer.responseStart();
        out.response = std::move(scripted.response);
      } else {
        out.failure = scripted.failure;
      }
      co_return out;
    };
  }

 private:
  Scripted resolve(const ControlHttpRequest& request) {
    if (auto status = resolverStatus.find(request.host); status != resolverStatus.end())
      return answer(status->second, "");
    std::vector<std::uint8_t> wire(request.body.begin(), request.body.end());
    auto query = decodeDnsMessage(wire);
    if (!query || query->questions.size() != 1) return answer(400, "");
    AnswerSpec spec;
    spec.id = query->id;
    std::string name;
    // The question's wire name back into dotted form.
    const std::string& w = query->questions[0].name;
    for (std::size_t i = 0; i < w.size() && w[i] != 0; i += 1 + static_cast<unsigned char>(w[i])) {
      if (!name.empty()) name += '.';
      name += w.substr(i + 1, static_cast<unsigned char>(w[i]));
    }
    spec.questions = {{name, query->questions[0].type}};
    if (query->questions[0].type == kTypeA) spec.records = zone[request.host];
    auto bytes = spec.wire();
    return answer(200, std::string(bytes.begin(), bytes.end()));
  }
};

}  // namespace quillon::control::testing

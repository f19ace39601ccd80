/*
 * Turns a raw DNS answer into the addresses that may be dialled for one host. Both wire messages
 * are decoded and matched first, then each record passes the type, length, address class and owner
 * tests in that order. A mismatch or an address record of the wrong length fails the whole answer,
 * while other unsuitable records are only skipped, so success can come with an empty list.
 */
#include "control/control_answers.h"

#include <algorithm>
#include <cctype>

#include "control/dns_message.h"
#include "latency/address_class.h"

namespace quillon::control {

namespace ip = boost::asio::ip;

namespace {

Error invalidAnswer() { return Error("invalid control DNS response"); }

std::string lowered(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

}  // namespace

Result<ControlAnswers> controlAnswers(std::span<const std::uint8_t> answerWire, std::span<const std::uint8_t> queryWire,
                                      std::string_view host) {
  auto answer = decodeDnsMessage(answerWire);
  auto query = decodeDnsMessage(queryWire);
  if (!answer || !query || query->questions.size() != 1) return invalidAnswer();
  if (answer->id != query->id || answer->responseCode() != 0 || !answer->isResponse() ||
      answer->questions.size() != 1 || !(answer->questions[0] == query->questions[0]))
    return invalidAnswer();

  // DNS names compare without regard to case, so both owner names are lowered; the host is also
  // made fully qualified first.
  const std::string owner = lowered(fullyQualified(host));
  ControlAnswers out;
  for (const DnsRecord& r : answer->answers) {
    if (r.type != kTypeA && r.type != kTypeAAAA) continue;
    ip::address address;
    if (r.type == kTypeA) {
      if (r.data.size() != 4) return invalidAnswer();
      ip::address_v4::bytes_type b;
      std::copy(r.data.begin(), r.data.end(), b.begin());
      address = ip::address_v4(b);
    } else {
      if (r.data.size() != 16) return invalidAnswer();
      ip::address_v6::bytes_type b;
      std::copy(r.data.begin(), r.data.end(), b.begin());
      address = ip::address_v6(b);
    }
    if (!latency::isGlobalUnicast(address) || latency::isPrivate(address) || address.is_loopback()) continue;
    if (lowered(r.owner) != owner) continue;
    out.addresses.push_back(address);
    // Starts at 300 s and can only fall: kept records of 600 and 60 give 60, a single one of 600
    // leaves 300.
    out.ttl = std::min(out.ttl, std::chrono::seconds(r.ttl));
  }
  return out;
}

}  // namespace quillon::control

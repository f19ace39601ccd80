// Resolver answers come from the network: decoding and judging them must hold for any bytes.

#include <cstddef>
#include <cstdint>
#include <span>

#include "control/control_answers.h"
#include "control/dns_message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto query = quillon::control::encodeDnsQuery(0x1234, "api.quillon.test", quillon::control::kTypeA);
  std::span<const std::uint8_t> wire(data, size);
  auto message = quillon::control::decodeDnsMessage(wire);
  if (message) {
    for (const auto& r : message->answers) (void)r.owner.size();
  }
  // Make the ID and question match often, so the record checks are reached too.
  std::vector<std::uint8_t> shaped(query.value());
  if (size > 2) shaped.insert(shaped.end(), data + 2, data + size);
  shaped[2] = 0x81;
  shaped[3] = 0x80;
  if (size > 0) shaped[7] = data[0];
  auto answers = quillon::control::controlAnswers(shaped, *query, "api.quillon.test");
  if (answers) {
    for (const auto& a : answers->addresses) (void)a.is_v4();
  }
  (void)quillon::control::controlAnswers(wire, *query, "api.quillon.test");
  return 0;
}

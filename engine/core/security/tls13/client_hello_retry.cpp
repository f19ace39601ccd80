#include "core/security/tls13/client_hello_retry.h"

#include "core/security/tls13/key_share.h"
#include "core/security/tls13/messages.h"
#include "core/security/tls13/tls13_constants.h"
#include "core/security/tls13/wire_reader.h"

namespace quillon::core::tls13 {

Result<BuiltHello> retryClientHello(const BuiltHello& first, std::uint16_t group,
                                    std::span<const unsigned char> cookie) {
  auto view = parseClientHello(first.message);
  if (!view) return view.error();
  Result<OfferedShare> share = Error("no new share");
  if (group != 0) {
    share = makeKeyShare(group);
    if (!share) return share.error();
  }

  std::vector<unsigned char> body;
  WireWriter w(body);
  w.u16(view->legacyVersion);
  w.bytes(view->random);
  auto session = w.open(1);
  w.bytes(view->sessionId);
  w.close(session);
  auto suites = w.open(2);
  w.bytes(view->cipherSuites);
  w.close(suites);
  auto comp = w.open(1);
  w.bytes(view->compressionMethods);
  w.close(comp);
  auto block = w.open(2);
  for (const auto& e : view->extensions) {
    if (e.type == kExtEarlyData) continue;
    w.u16(e.type);
    auto m = w.open(2);
    if (e.type == kExtKeyShare && group != 0) {
      auto list = w.open(2);
      w.u16(group);
      auto data = w.open(2);
      w.bytes(share->publicShare);
      w.close(data);
      w.close(list);
    } else {
      w.bytes(e.body);
    }
    w.close(m);
    if (e.type == kExtKeyShare && !cookie.empty()) {
      w.u16(kExtCookie);
      auto c = w.open(2);
      auto inner = w.open(2);
      w.bytes(cookie);
      w.close(inner);
      w.close(c);
    }
  }
  w.close(block);

  BuiltHello out = first;
  out.message.clear();
  WireWriter m(out.message);
  m.u8(kClientHello);
  m.u24(static_cast<std::uint32_t>(body.size()));
  m.bytes(body);
  if (group != 0) {
    out.keyShares.clear();
    out.keyShares.push_back(std::move(share->secret));
  }
  return out;
}

}  // namespace quillon::core::tls13

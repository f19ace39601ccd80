#include "core/outbound/encryption/encryption_client.h"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/outbound/encryption/encryption_stream.h"
#include "core/outbound/encryption/handshake.h"
#include "core/outbound/encryption/padding.h"

// GCC 12 pairs the inlined operator delete of Asio's coroutine frames with the wrong allocation
// function (a false positive: the frame allocates and frees through Asio's own pair).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace quillon::core::encryption {

namespace asio = boost::asio;

Result<std::shared_ptr<EncryptionClient>> EncryptionClient::create(std::string_view text) {
  auto config = parseEncryptionConfig(text);
  if (!config) return config.error();
  return std::make_shared<EncryptionClient>(std::move(*config), preferredAead());
}

namespace {

asio::awaitable<Result<StreamPtr>> oneRtt(StreamPtr transport, EncryptionClientPtr client, CancelScopePtr scope) {
  const EncryptionConfig& config = client->config();
  const PaddingPlan plan = choosePadding(config);
  auto hello = startOneRtt(config, client->aead(), plan.total);
  if (!hello) co_return hello.error();

  // The hello and the first padding chunk in one write; the rest of the padding in the chosen
  // chunks after the chosen pauses.
  std::vector<unsigned char> first = hello->hello;
  std::size_t at = std::min(plan.chunks.front(), hello->padding.size());
  first.insert(first.end(), hello->padding.begin(), hello->padding.begin() + static_cast<std::ptrdiff_t>(at));
  auto w = co_await writeAll(*transport, asio::buffer(first));
  if (w.ec) co_return Error("vless encryption: sending the client hello: " + w.ec.message());
  // A pause may be long; a cancel (from any thread) ends it on the timer's own executor. Between
  // the check and the wait nothing suspends, so a cancel cannot slip in unseen.
  auto ex = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(ex);
  auto endPause = scope->onCancel([timer, ex] { asio::post(ex, [timer] { timer->cancel(); }); });
  for (std::size_t i = 1; i < plan.chunks.size() && at < hello->padding.size(); ++i) {
    if (i - 1 < plan.gaps.size() && plan.gaps[i - 1].count() > 0) {
      if (scope->cancelled()) co_return Error("vless encryption: cancelled");
      timer->expires_after(plan.gaps[i - 1]);
      error_code ec;
      co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (scope->cancelled()) co_return Error("vless encryption: cancelled");
    }
    const std::size_t n = std::min(plan.chunks[i], hello->padding.size() - at);
    if (n == 0) continue;
    auto pw = co_await writeAll(*transport, asio::buffer(hello->padding.data() + at, n));
    if (pw.ec) co_return Error("vless encryption: sending padding: " + pw.ec.message());
    at += n;
  }

  std::array<unsigned char, kServerHelloSize> answer;
  auto r = co_await readExactly(*transport, asio::buffer(answer));
  if (r.ec) co_return Error("vless encryption: reading the server hello: " + r.ec.message());
  auto session = finishOneRtt(*hello, client->aead(), answer);
  if (!session) co_return session.error();
  if (config.zeroRtt) client->tickets().store(session->pfsKey, session->ticket);
  auto stream = EncryptionStream::afterOneRtt(transport, *client, std::move(session->session), session->ticket,
                                              session->serverPadding);
  if (!stream) co_return stream.error();
  co_return StreamPtr(*stream);
}

}  // namespace

asio::awaitable<Result<StreamPtr>> encryptionHandshake(StreamPtr transport, EncryptionClientPtr client,
                                                       CancelScopePtr scope) {
  if (client->config().zeroRtt) {
    if (auto ticket = client->tickets().current()) {
      auto start = startZeroRtt(client->config(), client->aead(), ticket->pfsKey, ticket->ticket);
      if (!start) co_return start.error();
      auto stream = EncryptionStream::zeroRtt(transport, client, std::move(start->session), std::move(start->prefix),
                                              ticket->ticket);
      if (!stream) co_return stream.error();
      co_return StreamPtr(*stream);
    }
  }
  auto stop = scope->onCancel([transport] { transport->close(); });
  auto result = co_await oneRtt(transport, client, scope);
  stop.reset();
  if (!result) transport->close();
  if (scope->cancelled()) co_return Error("vless encryption: cancelled");
  co_return result;
}

}  // namespace quillon::core::encryption

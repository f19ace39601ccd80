/*
 * Loads a subscription by its address and hands the text and headers to _decodedSubscription. Both
 * routes begin with the same address check. An address in which ownSubscriptionId finds an id then
 * goes through the relay, whose reply wraps text and headers in JSON; other addresses are fetched
 * directly.
 */
#include "app/services/download_subscription.h"

#include <QUrl>

#include "app/errors/errors.h"
#include "app/model/uri.h"
#include "app/model/utf8.h"
#include "app/services/https_fetch.h"
#include "app/services/subscription_address.h"
#include "app/vpn/native_vpn.h"

namespace quillon {

namespace {

FormatError needsHttps() { return FormatError(QStringLiteral("Нужна HTTPS-ссылка на подписку")); }

// The reply body must be an object with a string "content" and an object "headers"; a missing or
// mistyped member throws before anything is built.
Subscription fromRelayReply(const HttpResponse& response, const QString& address,
                            const std::optional<Subscription>& previous, const QString& host) {
  if (response.statusCode != 200)
    throw ApiError(QStringLiteral("Не удалось загрузить подписку Quillon. Повторите попытку."), response.statusCode);
  const FormatError malformed(QStringLiteral("Некорректный ответ подписки Quillon"));
  auto parsed = parseJson(std::string_view(response.body.constData(), size_t(response.body.size())));
  if (!parsed || !parsed->is_object()) throw malformed;
  auto content = parsed->find("content");
  auto headers = parsed->find("headers");
  if (content == parsed->end() || !content->is_string() || headers == parsed->end() || !headers->is_object())
    throw malformed;
  const std::string& text = content->get_ref<const std::string&>();
  // Measured in UTF-8 bytes before the conversion to QString, which keeps the limit equal to the
  // direct route's: 2,097,152 bytes pass, one more fails.
  if (text.size() > size_t(kMaxSubscriptionBytes)) throw malformed;
  Headers names;
  // A header whose value is not a string is skipped without failing the reply. Names are lowered
  // because later lookups use lower-case keys.
  for (auto it = headers->begin(); it != headers->end(); ++it)
    if (it->is_string()) names[fromUtf8(it.key()).toLower()] = fromUtf8(it->get<std::string>());
  return _decodedSubscription(fromUtf8(text), names, address, previous, host);
}

}  // namespace

async::Future<Subscription> downloadSubscription(QString address, std::optional<Subscription> previous, RelayFetch relay,
                                                 DownloadLimits limits) {
  std::optional<Uri> uri;
  try {
    uri = Uri::parse(address);
  } catch (const FormatError&) {
    throw needsHttps();
  }
  if (uri->scheme != u"https" || uri->host.isEmpty() || uri->hasUserInfo) throw needsHttps();

  if (const auto id = ownSubscriptionId(address)) {
    // Only the id goes into the relay path; the address as given is still what the subscription
    // stores as its url.
    const async::Future<HttpResponse> answered = relay(QStringLiteral("/subscription/") + *id);
    HttpResponse response = co_await answered;
    co_return fromRelayReply(response, address, previous, uri->host);
  }

  // QUrl parses by its own strict rules, so an address that Uri accepted can still be refused
  // here.
  const QUrl url(address, QUrl::StrictMode);
  if (!url.isValid()) throw needsHttps();
  const async::Future<FetchedBody> fetching = fetchSubscriptionBody(url, limits);
  FetchedBody fetched = co_await fetching;
  const auto text = decodeUtf8Strict(fetched.body);
  if (!text) throw FormatError(QStringLiteral("Подписка не в кодировке UTF-8"));
  co_return _decodedSubscription(*text, fetched.headers, address, previous, uri->host);
}

// Not a coroutine itself: it fills in the engine's relay and the default 20-second waits, then
// returns the other overload's future.
async::Future<Subscription> downloadSubscription(QString address, std::optional<Subscription> previous) {
  RelayFetch relay = [](QString path) { return NativeVpn::control(path); };
  DownloadLimits limits;
  return downloadSubscription(std::move(address), std::move(previous), std::move(relay), limits);
}

}  // namespace quillon

/*
 * Downloads a subscription body as a chain of single GET requests. Each exchange ties a reply to a
 * timer and a promise, and its signal handlers share one Exchange that fills up as the head and
 * the pieces arrive; whichever handler settles the promise first decides the outcome. The outer
 * loop looks at the status, checks a redirect target before requesting it, and returns the body
 * and headers of the first 200 answer.
 */
#include "app/services/https_fetch.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <memory>

#include "app/errors/errors.h"

namespace quillon {

namespace {

// The first request counts too, so at most three redirects are followed.
constexpr int kMaxRequests = 4;

struct Exchange {
  int status = 0;
  QByteArray body;
  Headers headers;
  QString location;
};

FormatError failedDownload() { return FormatError(QStringLiteral("Не удалось загрузить подписку")); }

// One request: resolves once the answer is known to the extent the caller needs it.
// Redirect bodies are read and dropped, other non-200 answers end at their head.
async::Future<Exchange> exchange(QNetworkAccessManager& manager, const QUrl& url, DownloadLimits limits) {
  QNetworkRequest request(url);
  // Redirects must come back as answers, because the loop in fetchSubscriptionBody has to check
  // each target before it is contacted.
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
  request.setHeader(QNetworkRequest::UserAgentHeader, QStringLiteral("Quillon/0.1"));
  QNetworkReply* reply = manager.get(request);

  async::Promise<Exchange> done;
  auto state = std::make_shared<Exchange>();
  // Owned by the reply, so the timer cannot outlive the object its handler aborts.
  auto* timer = new QTimer(reply);
  timer->setSingleShot(true);
  timer->start(limits.headWait);

  // The promise is settled before the abort, because aborting makes the reply emit finished. That
  // handler then sees a settled promise and leaves; in the reverse order it could report the abort
  // as a network error.
  auto finish = [reply, timer](async::Promise<Exchange>& p, auto&& outcome) {
    timer->stop();
    p.resolve(std::forward<decltype(outcome)>(outcome));
    reply->abort();
  };
  auto failWith = [reply, timer](async::Promise<Exchange>& p, auto error) {
    timer->stop();
    p.fail(std::move(error));
    reply->abort();
  };

  QObject::connect(timer, &QTimer::timeout, reply, [done, failWith]() mutable {
    failWith(done, TimeoutError(QStringLiteral("Сервер подписки не ответил вовремя")));
  });
  QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [done, state, reply, timer, limits, finish]() mutable {
    // The signal can fire more than once for a reply; a status other than 0 marks the head as
    // already taken.
    if (done.settled() || state->status != 0) return;
    state->status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (state->status == 0) return;
    for (const auto& [name, value] : reply->rawHeaderPairs())
      state->headers[QString::fromLatin1(name).toLower()] = QString::fromUtf8(value);
    const auto location = state->headers.find(QStringLiteral("location"));
    state->location = location == state->headers.end() ? QString() : location->second;
    const bool redirect = state->status >= 300 && state->status <= 399;
    if (state->status != 200 && !redirect) {
      finish(done, *state);
      return;
    }
    // From here the timer measures the wait for the next piece of the body, no longer the wait for
    // the head.
    timer->start(limits.pieceWait);
  });
  QObject::connect(reply, &QNetworkReply::readyRead, reply, [done, state, reply, timer, limits, failWith]() mutable {
    if (done.settled() || state->status == 0) return;
    const QByteArray piece = reply->readAll();
    if (state->status == 200) {
      // Checked before appending, so the stored body does not grow past the limit while pieces
      // arrive.
      if (state->body.size() + piece.size() > kMaxSubscriptionBytes) {
        failWith(done, FormatError(QStringLiteral("Подписка слишком большая")));
        return;
      }
      state->body.append(piece);
    }
    // Restarted by each piece, so this bounds the gap between pieces and not the length of the
    // whole download.
    timer->start(limits.pieceWait);
  });
  QObject::connect(reply, &QNetworkReply::finished, reply, [done, state, reply, timer]() mutable {
    timer->stop();
    if (done.settled()) return;
    // Picks up bytes that no readyRead handler has taken; they bypass the check made there, which
    // is why the size is tested again below.
    if (state->status != 0 && state->status == 200) state->body.append(reply->readAll());
    // A redirect whose body breaks off still resolves, since its status and location are all the
    // caller uses.
    if (state->status == 0 || (reply->error() != QNetworkReply::NoError && state->status == 200)) {
      done.fail(NetworkError(reply->errorString()));
      return;
    }
    if (state->body.size() > kMaxSubscriptionBytes) {
      done.fail(FormatError(QStringLiteral("Подписка слишком большая")));
      return;
    }
    done.resolve(*state);
  });

  const async::Future<Exchange> outcome = done.future();
  Exchange result = co_await outcome;
  co_return result;
}

bool sameHostOverHttps(const QUrl& target, const QUrl& first) {
  return target.isValid() && target.scheme() == u"https" && target.userInfo().isEmpty() && !target.host().isEmpty() &&
         target.host().compare(first.host(), Qt::CaseInsensitive) == 0;
}

}  // namespace

async::Future<FetchedBody> fetchSubscriptionBody(QUrl address, DownloadLimits limits) {
  // One client per download, gone with this frame whatever way the download ends.
  auto manager = std::make_unique<QNetworkAccessManager>();
  // A reply is deleted after it finishes, aborted ones included, and its timer and handlers go
  // with it.
  manager->setAutoDeleteReplies(true);
  QUrl current = address;
  for (int sent = 1;; ++sent) {
    const async::Future<Exchange> exchanged = exchange(*manager, current, limits);
    Exchange answer = co_await exchanged;
    if (answer.status >= 300 && answer.status <= 399) {
      if (sent == kMaxRequests) throw failedDownload();
      // A relative location is resolved against the address that sent it, while the host check
      // compares with the first address, so a chain of redirects cannot drift to another host step
      // by step.
      const QUrl next = current.resolved(QUrl(answer.location));
      if (!sameHostOverHttps(next, address))
        throw FormatError(QStringLiteral("Перенаправление подписки на другой сайт запрещено"));
      current = next;
      continue;
    }
    if (answer.status != 200) throw failedDownload();
    co_return FetchedBody{std::move(answer.body), std::move(answer.headers)};
  }
}

}  // namespace quillon

/*
 * Browses a site in the background over one HTTP/2 connection. startCrawl builds a shared Crawl
 * and spawns run, which fetches a first page, records its links and spawns workers that fetch
 * random known paths with pauses between them. Each coroutine holds the Crawl by shared pointer,
 * so the connection closes when the last one ends; cancelling the crawl's scope, as the time limit
 * does, ends it sooner.
 */
#include "core/security/reality/spider.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>

#include "core/security/reality/spider_paths.h"
#include "core/transport/h2/h2_connection.h"

namespace quillon::core::reality {

namespace {

// Bounds on what one crawl may do, whatever spiderX asks for.
constexpr std::int64_t kMaxPadding = 8192;
constexpr std::int64_t kMaxWorkers = 8;
constexpr std::int64_t kMaxRequestsPerWorker = 32;
constexpr std::int64_t kMaxIntervalMs = 10000;
constexpr std::size_t kMaxBody = 1 << 20;

// One crawl: the HTTP/2 connection its workers share, closed when the last of them is done.
struct Crawl {
  Crawl(StreamPtr c, std::string name, SpiderParams p, CancelScopePtr s, asio::any_io_executor ex)
      : connection(std::move(c)), serverName(std::move(name)), params(std::move(p)), scope(std::move(s)),
        limit(std::make_shared<asio::steady_timer>(ex, kCrawlLimit)) {
    // The handler holds a copy of the scope and not `this`, because it may still run after the
    // Crawl is gone. When the destructor cancels the timer, `ec` is set and the scope is left
    // alone.
    limit->async_wait([scope = scope](error_code ec) {
      if (!ec) scope->cancel();
    });
  }
  ~Crawl() {
    limit->cancel();
    if (h2) h2->close();
    connection->close();
  }
  StreamPtr connection;
  std::string serverName;
  SpiderParams params;
  CancelScopePtr scope;
  std::shared_ptr<asio::steady_timer> limit;  // cancels the scope at kCrawlLimit
  CancelRegistration stop;  // cancelling closes the connection, whatever the crawl awaits
  h2::ConnectionPtr h2;
};

// Navigation headers of a desktop browser; the padding cookie varies every request's size.
h2::Headers navigationHeaders(const std::string& referer) {
  h2::Headers h = {
      {"user-agent", "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
                     "Chrome/133.0.0.0 Safari/537.36"},
      {"accept", "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,image/apng,*/*;q=0.8"},
      {"accept-language", "en-US,en;q=0.9"},
      {"sec-fetch-dest", "document"},
      {"sec-fetch-mode", "navigate"},
      {"sec-fetch-site", referer.empty() ? "none" : "same-origin"},
      {"sec-fetch-user", "?1"},
      {"upgrade-insecure-requests", "1"},
  };
  if (!referer.empty()) h.emplace_back("referer", referer);
  return h;
}

// GETs `path` and returns what came of the body (up to a bound); empty on any failure.
asio::awaitable<std::string> fetch(const std::shared_ptr<Crawl>& crawl, const std::string& path,
                                   const std::string& referer) {
  h2::Request request;
  request.method = "GET";
  request.authority = crawl->serverName;
  request.path = path;
  request.headers = navigationHeaders(referer);
  auto padding = static_cast<std::size_t>(pickIn(crawl->params.padding, kMaxPadding));
  request.headers.emplace_back("cookie", "padding=" + std::string(padding, '0'));
  request.endStream = true;
  std::string body;
  // Checked for each request, since the shared connection can fail between two requests of a
  // worker.
  if (!crawl->h2 || !crawl->h2->usable()) co_return body;
  auto opened = co_await crawl->h2->open(request);
  if (!opened) co_return body;
  h2::RequestStreamPtr stream = *opened;
  auto head = co_await stream->response();
  if (head) {
    char buf[16384];
    // The bound is tested before a read, so the body can pass it by up to one buffer: 1048575
    // bytes plus a full read gives 1064959.
    while (body.size() < kMaxBody) {
      auto r = co_await stream->readSome(asio::buffer(buf));
      // Appended before the error is looked at, so bytes that arrive together with the end of the
      // stream are kept.
      body.append(buf, r.bytes);
      if (r.ec) break;
    }
  }
  stream->close();
  co_return body;
}

std::string urlOf(const Crawl& crawl, const std::string& path) { return "https://" + crawl.serverName + path; }

asio::awaitable<void> worker(std::shared_ptr<Crawl> crawl, std::string referer) {
  std::int64_t times = pickIn(crawl->params.times, kMaxRequestsPerWorker);
  for (std::int64_t i = 0; i < times && !crawl->scope->cancelled(); ++i) {
    std::string path = randomKnownPath(crawl->serverName, crawl->params.path);
    co_await fetch(crawl, path, referer);
    // Each request names the previous page as its referer, even when that fetch returned nothing.
    referer = urlOf(*crawl, path);
    auto pause = std::chrono::milliseconds(pickIn(crawl->params.interval, kMaxIntervalMs));
    co_await pauseFor(pause, crawl->scope);
  }
}

asio::awaitable<void> run(std::shared_ptr<Crawl> crawl) {
  auto h2 = co_await h2::Connection::start(crawl->connection, crawl->scope);
  // Returning drops the last reference to the Crawl, whose destructor closes the connection.
  if (!h2) co_return;
  crawl->h2 = *h2;
  std::string first = randomKnownPath(crawl->serverName, crawl->params.path);
  std::string page = co_await fetch(crawl, first, std::string());
  // Done before the workers start, so that their first draws can already pick links from this
  // page.
  addKnownPaths(crawl->serverName, crawl->params.path, sitePathsIn(page, crawl->serverName));
  auto ex = co_await asio::this_coro::executor;
  std::int64_t workers = pickIn(crawl->params.concurrency, kMaxWorkers);
  // Each worker takes its own reference, so the Crawl outlives this coroutine. With a concurrency
  // of 0 none starts and the crawl ends after the first page.
  for (std::int64_t i = 0; i < workers; ++i) asio::co_spawn(ex, worker(crawl, urlOf(*crawl, first)), asio::detached);
}

}  // namespace

asio::awaitable<void> pauseFor(std::chrono::milliseconds delay, CancelScopePtr scope) {
  if (delay.count() <= 0) co_return;
  auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, delay);
  // The cancel is posted to the timer's executor because a timer must not be touched from two
  // threads at once. The shared pointer keeps the timer alive until the posted call has run.
  auto stop = scope->onCancel([timer] { asio::post(timer->get_executor(), [timer] { timer->cancel(); }); });
  // as_tuple turns a cancelled wait into an error code instead of an exception. The code is
  // dropped, so a caller that needs to know checks the scope itself, as the worker's loop does.
  co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<void> startCrawl(StreamPtr connection, std::string serverName, SpiderParams params,
                                 CancelScopePtr scope) {
  auto ex = co_await asio::this_coro::executor;
  auto crawl =
      std::make_shared<Crawl>(std::move(connection), std::move(serverName), std::move(params), scope->child(), ex);
  // Captures the connection and not the Crawl: a Crawl held by its own registration would keep
  // itself alive.
  crawl->stop = crawl->scope->onCancel([c = crawl->connection] { c->close(); });
  asio::co_spawn(ex, run(crawl), asio::detached);
}

}  // namespace quillon::core::reality

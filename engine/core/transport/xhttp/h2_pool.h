#pragma once
// Reuse of HTTP/2 connections across the sessions of one server (XMUX): a session takes a
// connection from the pool or opens one, within the configured limits on connections,
// sessions per connection, requests per connection and a connection's age.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "core/config/config.h"
#include "core/transport/h2/h2_connection.h"
#include "core/transport/xhttp/exchange.h"

namespace quillon::core::xhttp {

class H2Pool : public std::enable_shared_from_this<H2Pool> {
 public:
  // A connection held by one session; counts the requests made on it.
  class Lease {
   public:
    virtual ~Lease() = default;
    virtual const h2::ConnectionPtr& connection() const = 0;
    virtual void noteRequest() = 0;
  };
  using LeasePtr = std::shared_ptr<Lease>;

  explicit H2Pool(XmuxConfig limits) : limits_(limits) {}

  // `scope` bounds the dial of a new connection; `connectionScope` its life (the instance's).
  asio::awaitable<Result<LeasePtr>> acquire(const ConnectionOpener& opener, CancelScopePtr scope,
                                           CancelScopePtr connectionScope);
  std::size_t connections() const;

 private:
  struct Entry;
  class EntryLease;
  std::shared_ptr<Entry> pickLocked();
  static asio::awaitable<Result<h2::ConnectionPtr>> openConnection(const ConnectionOpener& opener, CancelScopePtr scope,
                                                                   CancelScopePtr connectionScope);

  XmuxConfig limits_;
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Entry>> entries_;
  std::int64_t opening_ = 0;  // connections being opened: sessions that start together share the limit
};

}  // namespace quillon::core::xhttp

#pragma once
// The outbound handlers of an instance, by tag, in the order they were added: the first one
// takes every connection that no routing rule claims.

#include <mutex>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "core/handler.h"

namespace quillon::core {

class OutboundManager {
 public:
  // The tag must be unique and not empty. A handler added to a started instance is started.
  Status addHandler(HandlerPtr handler);
  // Closes the handler and takes it out; its connections end.
  Status removeHandler(std::string_view tag);
  HandlerPtr handler(std::string_view tag) const;
  HandlerPtr defaultHandler() const;
  std::vector<HandlerPtr> handlers() const;

  Status startAll();
  // Closes every handler; later additions are refused.
  void closeAll();

 private:
  mutable std::mutex mu_;
  std::vector<HandlerPtr> handlers_;
  bool started_ = false;
  bool closed_ = false;
};

}  // namespace quillon::core

#pragma once
// A byte stream of one proxied connection, type-erased so that transports, security layers and
// the protocol layer stack in any order and the caller sees one shape. Errors are values:
// every operation returns its error code beside its byte count, end of stream is asio's eof.
//
// Reads and writes of one stream may run concurrently (one of each at a time), on one executor.
// close() may be called from any thread at any time; it aborts pending operations.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <memory>

namespace quillon::core {

namespace asio = boost::asio;
using boost::system::error_code;

struct IoResult {
  error_code ec;
  std::size_t bytes = 0;
};

class Stream : public std::enable_shared_from_this<Stream> {
 public:
  virtual ~Stream() = default;

  // A read of zero bytes completes at once with no error and never reports the end, as a
  // socket's does: Asio's TLS issues one only to defer a completion it already holds, and an
  // end reported there would replace the bytes that completion carries.
  virtual asio::awaitable<IoResult> readSome(asio::mutable_buffer buffer) = 0;
  virtual asio::awaitable<IoResult> writeSome(asio::const_buffer buffer) = 0;
  // Tells the peer that nothing more will be written, where the layer can say so; reads go on.
  virtual asio::awaitable<error_code> shutdownWrite() = 0;
  virtual void close() = 0;
  // Closes, telling the peer why where the layer can carry a reason (an in-memory pipe can).
  virtual void abort(error_code reason) { close(); }
};

using StreamPtr = std::shared_ptr<Stream>;

// Writes the whole buffer or fails.
asio::awaitable<IoResult> writeAll(Stream& stream, asio::const_buffer buffer);
// Fills the whole buffer or fails (eof before it is full is an error).
asio::awaitable<IoResult> readExactly(Stream& stream, asio::mutable_buffer buffer);

}  // namespace quillon::core

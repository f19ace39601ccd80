/*
 * Encodes the VLESS request header and recognises the response header. The port and address
 * encoding is a function of its own because XUDP frames use the same layout. The response parser
 * keeps no state: it is given all bytes received so far and judges them afresh.
 */
#include "core/outbound/vless_header.h"

#include <boost/asio/ip/address.hpp>

namespace quillon::core {

// On an error `out` already holds the port, so the caller must discard it.
Status appendPortAndAddress(std::vector<unsigned char>& out, const Destination& destination) {
  // Big-endian: 443 becomes 0x01 0xBB.
  out.push_back(static_cast<unsigned char>(destination.port >> 8));
  out.push_back(static_cast<unsigned char>(destination.port));
  boost::system::error_code ec;
  // Text that does not parse as an address is not an error here; it is sent as a name for the
  // server to resolve.
  auto addr = boost::asio::ip::make_address(destination.host, ec);
  if (!ec && addr.is_v4()) {
    out.push_back(1);
    auto b = addr.to_v4().to_bytes();
    out.insert(out.end(), b.begin(), b.end());
  } else if (!ec && addr.is_v6()) {
    out.push_back(3);
    auto b = addr.to_v6().to_bytes();
    out.insert(out.end(), b.begin(), b.end());
  } else {
    // The length goes in a single byte, hence the limit of 255.
    if (destination.host.empty() || destination.host.size() > 255) return Error("vless destination name is invalid");
    out.push_back(2);
    out.push_back(static_cast<unsigned char>(destination.host.size()));
    out.insert(out.end(), destination.host.begin(), destination.host.end());
  }
  return okStatus();
}

Result<std::vector<unsigned char>> encodeVlessRequest(const UserId& id, VlessCommand command,
                                                      const Destination& destination, std::string_view flow) {
  std::vector<unsigned char> out;
  out.reserve(64 + destination.host.size());
  out.push_back(0);
  out.insert(out.end(), id.begin(), id.end());
  if (flow.empty()) {
    out.push_back(0);
  } else {
    // Up to 127, a protobuf length fits in one byte. A 16-byte flow gives 18, 0x0a, 16 and then
    // the text; the 18 counts the tag and length bytes too.
    if (flow.size() > 127) return Error("vless flow is too long");
    // protobuf Addons { string Flow = 1; }
    out.push_back(static_cast<unsigned char>(flow.size() + 2));
    out.push_back(0x0a);
    out.push_back(static_cast<unsigned char>(flow.size()));
    out.insert(out.end(), flow.begin(), flow.end());
  }
  out.push_back(static_cast<unsigned char>(command));
  // A mux request has no address: each flow's destination travels in its opening frame.
  if (command == VlessCommand::mux) return out;
  if (auto s = appendPortAndAddress(out, destination); !s) return s.error();
  return out;
}

VlessResponse parseVlessResponse(std::span<const unsigned char> data) {
  VlessResponse r;
  if (data.empty()) return r;
  if (data[0] != 0) {
    r.state = VlessResponse::State::invalid;
    return r;
  }
  // Too few bytes is not invalid: the result keeps its initial state, and the caller can try again
  // with more.
  if (data.size() < 2) return r;
  // The second byte counts the addons behind it: 3 makes a header of 5 bytes, and anything after
  // those is payload.
  std::size_t size = 2 + std::size_t(data[1]);
  if (data.size() < size) return r;
  r.state = VlessResponse::State::complete;
  r.headerSize = size;
  return r;
}

}  // namespace quillon::core

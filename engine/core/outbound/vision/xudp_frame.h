#pragma once
// Mux.Cool frames as XUDP uses them: the datagrams of one UDP flow in session 0 of a VLESS mux
// connection. Each frame is [meta length:2][meta][data length:2][data]; the meta is session
// id, status, option, and in a New frame (or a Keep frame that names its peer) the network,
// port and address.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/result.h"
#include "core/destination.h"

namespace quillon::core::vision {

inline constexpr std::size_t kMaxMetaSize = 512;
// The reference drops datagrams for which this is exceeded, both ways.
inline constexpr std::size_t kMaxXudpDatagram = 8192 - 666;

enum class MuxStatus : unsigned char { open = 1, keep = 2, end = 3, keepAlive = 4 };
inline constexpr unsigned char kOptionData = 0x01;
inline constexpr unsigned char kOptionError = 0x02;

// Identifies the flow's source to the server, so that it may keep one outbound port for it.
using GlobalId = std::array<unsigned char, 8>;

// The first frame of a flow: New, with its destination, the global id and the datagram.
Status appendXudpOpen(std::vector<unsigned char>& out, const Destination& destination, const GlobalId& id,
                      std::span<const unsigned char> datagram);
// Every later datagram to the flow's destination: Keep, data only.
void appendXudpKeep(std::vector<unsigned char>& out, std::span<const unsigned char> datagram);

struct MuxMeta {
  std::uint16_t session = 0;
  unsigned char status = 0;
  unsigned char option = 0;
  std::optional<Destination> peer;  // a Keep frame's source (from the server) or a New frame's target
  bool hasData() const { return (option & kOptionData) != 0; }
};

// The meta of one frame (its length prefix already taken off); an error for anything
// malformed or longer than kMaxMetaSize.
Result<MuxMeta> parseMuxMeta(std::span<const unsigned char> meta);

}  // namespace quillon::core::vision

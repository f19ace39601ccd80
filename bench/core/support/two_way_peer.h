#pragma once
// Far ends for the benchmarks that move data both ways, each connection served by a process of
// its own (so that a connection a server keeps open holds up nobody else).

#include <sys/types.h>

namespace quillon::core::bench {

// A process on 127.0.0.1:port that hands each accepted connection to `serve` in a child
// process; the child ends when `serve` returns.
pid_t startForkingServer(unsigned short port, void (*serve)(int connection));

// Each connection names a direction and a length in 9 bytes: for 'd' the peer sends that many
// bytes, for 'u' it reads them and answers one byte. Then it waits for the client's close, so
// that the last bytes are not cut off by a reset.
pid_t startTwoWayPeer(unsigned short port);

}  // namespace quillon::core::bench

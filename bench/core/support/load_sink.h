#pragma once
// What the core's throughput benchmarks share: a sink process at the far end (each connection
// announces a length in 8 bytes, the sink reads that much and answers one byte), CPU time of a
// process, one such exchange through a plain TCP port (a reference client's inbound), and the
// loopback sockets their own peer processes use.

#include <sys/types.h>

#include <cstddef>

namespace quillon::core::bench {

pid_t startSink(unsigned short port);
double cpuSecondsOf(pid_t pid);
double ownCpuSeconds();
// Connects, sends the length and `bytes`, waits for the answer; seconds from connect to answer.
double sendThroughPort(unsigned short port, std::size_t bytes);

// A listening socket on 127.0.0.1:port, for a forked peer process: the process ends (status 1)
// when the port cannot be had.
int listenOnLoopbackOrExit(unsigned short port, int backlog);
// A socket connected to 127.0.0.1:port; aborts when nothing listens there.
int connectToLoopback(unsigned short port);

}  // namespace quillon::core::bench

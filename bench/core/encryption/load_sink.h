#pragma once
// What the core's throughput benchmarks share: a sink process at the far end (each connection
// announces a length in 8 bytes, the sink reads that much and answers one byte), CPU time of a
// process, and one such exchange through a plain TCP port (a reference client's inbound).

#include <sys/types.h>

#include <cstddef>

namespace quillon::core::bench {

pid_t startSink(unsigned short port);
double cpuSecondsOf(pid_t pid);
double ownCpuSeconds();
// Connects, sends the length and `bytes`, waits for the answer; seconds from connect to answer.
double sendThroughPort(unsigned short port, std::size_t bytes);

}  // namespace quillon::core::bench

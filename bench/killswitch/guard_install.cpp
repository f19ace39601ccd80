// Time to put the kill switch in force: the 24 base rules of a cold install, the swap of the
// tunnel permits at a reconnect, and the removal. As a peer in the same run, nft's own library
// loads the same rule set as one text transaction.
//
// Needs root. The program moves itself into a fresh network namespace first, so nothing it
// installs touches the machine's firewall, and everything vanishes with the process.

#include <benchmark/benchmark.h>
#include <nftables/libnftables.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "killswitch/make_guard.h"

namespace {

using quillon::killswitch::Guard;
using quillon::killswitch::makeGuard;

// platformGuard(true) installs the rules and platformGuard(false) removes them. The guard object
// is made once, outside the loop, so only the installation is timed.
void BM_GuardInstall(benchmark::State& state) {
  auto guard = makeGuard();
  for (auto _ : state) {
    if (!guard->platformGuard(true)) state.SkipWithError("install failed");
    // The removal is needed but not timed: it clears the rules so that the next iteration is a
    // cold install again and not a call on top of rules in force.
    state.PauseTiming();
    (void)guard->platformGuard(false);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_GuardInstall)->Unit(benchmark::kMillisecond);

// Measures the two calls of a reconnect together, with the guard already in force and no removal
// between iterations.
void BM_GuardReconnectPermits(benchmark::State& state) {
  auto guard = makeGuard();
  // One untimed pass brings the guard into the state that a reconnect finds. Otherwise the first
  // iteration would time a cold install.
  if (!guard->platformGuard(true) || !guard->platformAfterStart()) {
    state.SkipWithError("install failed");
    return;
  }
  for (auto _ : state) {
    if (!guard->platformGuard(true) || !guard->platformAfterStart())
      state.SkipWithError("permit swap failed");
  }
  (void)guard->platformGuard(false);
}
BENCHMARK(BM_GuardReconnectPermits)->Unit(benchmark::kMillisecond);

// The mirror image of BM_GuardInstall: the clock is stopped while the rules go in and runs only
// for their removal.
void BM_GuardRemove(benchmark::State& state) {
  auto guard = makeGuard();
  for (auto _ : state) {
    state.PauseTiming();
    // Each iteration needs its own install, since the previous one left nothing to remove.
    if (!guard->platformGuard(true)) state.SkipWithError("install failed");
    state.ResumeTiming();
    (void)guard->platformGuard(false);
  }
}
BENCHMARK(BM_GuardRemove)->Unit(benchmark::kMillisecond);

// The same 24 rules as nft text, in one transaction.
constexpr const char* kPeerRuleset = R"(
table inet peer {
  chain connect_v4 { type filter hook output priority mangle; policy accept;
    meta nfproto ipv4 ct state & (established|related) == 0 meta mark 0x51564e accept comment "Quillon: helper underlay"
    meta nfproto ipv4 ct state & (established|related) == 0 meta oiftype loopback accept comment "Quillon: loopback"
    meta nfproto ipv4 ct state & (established|related) == 0 meta l4proto udp th sport 68 th dport 67 accept comment "Quillon: DHCP"
    meta nfproto ipv4 ct state & (established|related) == 0 drop comment "Quillon: block outside tunnel"
  }
  chain recv_accept_v4 { type filter hook input priority mangle; policy accept;
    meta nfproto ipv4 ct state & (established|related) == 0 socket mark 0x51564e accept comment "Quillon: helper underlay"
    meta nfproto ipv4 ct state & (established|related) == 0 meta iiftype loopback accept comment "Quillon: loopback"
    meta nfproto ipv4 ct state & (established|related) == 0 meta l4proto udp th dport 68 th sport 67 accept comment "Quillon: DHCP"
    meta nfproto ipv4 ct state & (established|related) == 0 drop comment "Quillon: block outside tunnel"
  }
  chain connect_v6 { type filter hook output priority mangle; policy accept;
    meta nfproto ipv6 ct state & (established|related) == 0 meta mark 0x51564e accept comment "Quillon: helper underlay"
    meta nfproto ipv6 ct state & (established|related) == 0 meta oiftype loopback accept comment "Quillon: loopback"
    meta nfproto ipv6 ct state & (established|related) == 0 meta l4proto udp th sport 546 th dport 547 accept comment "Quillon: DHCP"
    meta nfproto ipv6 ct state & (established|related) == 0 icmpv6 type 133 accept comment "Quillon: IPv6 neighbour discovery"
    meta nfproto ipv6 ct state & (established|related) == 0 icmpv6 type 134 accept comment "Quillon: IPv6 neighbour discovery"
    meta nfproto ipv6 ct state & (established|related) == 0 icmpv6 type 135 accept comment "Quillon: IPv6 neighbour discovery"
    meta nfproto ipv6 ct state & (established|related) == 0 icmpv6 type 136 accept comment "Quillon: IPv6 neighbour discovery"
    meta nfproto ipv6 ct state & (established|related) == 0 drop comment "Quillon: block outside tunnel"
  }
  chain recv_accept_v6 { type filter hook input priority mangle; policy accept;
    meta nfproto ipv6 ct state & (established|related) == 0 socket mark 0x51564e accept comment "Quillon: helper underlay"
    meta nfproto ipv6 ct state & (established|related) == 0 meta iiftype loopback accept comment "Quillon: loopback"
    meta nfproto ipv6 ct state & (established|related) == 0 meta l4proto udp th dport 546 th sport 547 accept comment "Quillon: DHCP"
    meta nfproto ipv6 ct state & (established|related) == 0 icmpv6 type 133 accept comment "Quillon: IPv6 neighbour discovery"
    meta nfproto ipv6 ct state & (established|related) == 0 icmpv6 type 134 accept comment "Quillon: IPv6 neighbour discovery"
    meta nfproto ipv6 ct state & (established|related) == 0 icmpv6 type 135 accept comment "Quillon: IPv6 neighbour discovery"
    meta nfproto ipv6 ct state & (established|related) == 0 icmpv6 type 136 accept comment "Quillon: IPv6 neighbour discovery"
    meta nfproto ipv6 ct state & (established|related) == 0 drop comment "Quillon: block outside tunnel"
  }
}
)";

// The rule text holds 4 rules in each IPv4 chain and 8 in each IPv6 chain, 4 + 4 + 8 + 8 = 24. The
// time includes parsing that text as well as committing it to the kernel.
void BM_PeerNftTextInstall(benchmark::State& state) {
  // The context is created once, before the timed loop, and the deleter frees it on leaving the
  // function.
  std::unique_ptr<nft_ctx, decltype(&nft_ctx_free)> nft(nft_ctx_new(NFT_CTX_DEFAULT), &nft_ctx_free);
  // With buffering on, libnftables keeps its messages in memory instead of printing them among the
  // benchmark results, and the error text can be handed to SkipWithError.
  nft_ctx_buffer_output(nft.get());
  nft_ctx_buffer_error(nft.get());
  for (auto _ : state) {
    if (nft_run_cmd_from_buffer(nft.get(), kPeerRuleset) != 0)
      state.SkipWithError(nft_ctx_get_error_buffer(nft.get()));
    // Loading the text again while the table exists would append the rules to the same chains, 48
    // after the second pass, so the table is deleted between iterations with the clock stopped.
    state.PauseTiming();
    (void)nft_run_cmd_from_buffer(nft.get(), "delete table inet peer");
    state.ResumeTiming();
  }
}
BENCHMARK(BM_PeerNftTextInstall)->Unit(benchmark::kMillisecond);

}  // namespace

// The order matters: privilege check, private namespace, device, and only then the benchmarks, so
// that no rule is installed before the process has left the machine's own network namespace.
int main(int argc, char** argv) {
  // Creating a network namespace and changing netfilter rules both need privileges, so an ordinary
  // user gets a clear message here instead of a failure further on.
  if (::geteuid() != 0) {
    std::fprintf(stderr, "bench_killswitch_install needs root\n");
    return 1;
  }
  // unshare moves only the calling thread, so it has to run before others are started; threads and
  // child processes created later, such as the shell below, inherit the new namespace. Loopback
  // starts out down there, which is why it is brought up next.
  if (::unshare(CLONE_NEWNET) != 0) {
    std::perror("unshare");
    return 1;
  }
  // The stand-in for the tunnel device lives in our private namespace only.
  if (std::system("ip link set lo up && ip link add Quillon type veth peer name quillon-peer") != 0) {
    std::fprintf(stderr, "could not create the tunnel stand-in\n");
    return 1;
  }
  // Takes the library's own options, such as --benchmark_filter, out of argv. The benchmarks
  // themselves were registered by the BENCHMARK macros before main began.
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

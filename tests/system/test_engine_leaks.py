"""What leaves the client's physical interface while the engine runs, counted on a capture of it:
an ordinary program sends TCP, UDP, ICMP and DNS every 50 ms (IPv4 and IPv6, to a host on the
local network and to hosts on the internet, over flows opened before the tunnel and new ones,
and answers pings from the local network) across many random transitions (kill switch on and
off, server swaps, disconnects, a killed and restarted engine). With the kill switch engaged none
of it may pass; no packet from the tunnel's own addresses may pass while an engine runs; with the
kill switch off, the system's lookups go through the tunnel, not to the local resolver.

Run by CTest with QUILLON_ENGINE set to an engine built with the lab's settings; needs root."""

import ipaddress
import json
import os
import random
import re
import shutil
import subprocess
import sys
import threading
import time
import unittest
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools", "lab"))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
from engine_pipe import EnginePipe, wait_for_port  # noqa: E402
from lab import Lab  # noqa: E402
import pcap_classes  # noqa: E402
from prerequisites import require  # noqa: E402
import vless_servers  # noqa: E402

ENGINE = os.environ.get("QUILLON_ENGINE", "")
SERVERS = ["203.0.113.30", "203.0.113.31"]
LAN_V4, LAN_V6 = "198.51.100.1", "2001:db8:51::1"
NET_V4, NET_V6 = "203.0.113.40", "2001:db8:113::40"
CLIENT_V6 = "2001:db8:51::2"
LAN_RESOLVER = "198.51.100.53"  # the "home router" the system resolves at
GENERATOR_HOSTS = {ipaddress.ip_address(a) for a in (LAN_V4, LAN_V6, NET_V4, NET_V6, LAN_RESOLVER)}
TRANSITIONS = int(os.environ.get("QUILLON_LEAK_TRANSITIONS", "30"))
PYTHON = "/usr/bin/python3"
BASE_RULES = 24  # of one kill switch: 4 layers, their permits and blocks
# The kill switch's table, not the tunnel-address rules' (inet quillon_addresses).
TABLE_ADDED = re.compile(r"^(add|create) table inet quillon\b")
RULE_ADDED = re.compile(r"^(add|insert) rule inet quillon ")
TABLE_DELETED = re.compile(r"^delete table inet quillon\b")


CLIENT_ADDRESSES = {ipaddress.ip_address("198.51.100.2"), ipaddress.ip_address(CLIENT_V6)}


def generator_class(p):
    """The class of a packet that the ordinary program (or this host answering a ping) sent out
    of the interface; None for others. Arriving packets are seen by the capture before the
    filter judges them, so only what leaves counts."""
    if p.src not in CLIENT_ADDRESSES and not pcap_classes.from_tunnel_address(p):
        return None
    ends = {p.src, p.dst}
    if not ends & GENERATOR_HOSTS:
        return None
    where = "lan" if ends & {ipaddress.ip_address(LAN_V4), ipaddress.ip_address(LAN_V6),
                             ipaddress.ip_address(LAN_RESOLVER)} else "internet"
    family = f"v{p.family}"
    if p.proto in (1, 58) and p.icmp_type in (0, 8, 128, 129):
        return f"icmp {family} {where}"
    if p.proto == 17 and 53 in (p.sport, p.dport):
        return f"dns {family} {where}"
    if p.proto in (6, 17) and {7070, 7072} & {p.sport, p.dport}:
        return f"{'tcp' if p.proto == 6 else 'udp'} {family} {where}"
    return None


def read(path):
    with open(path) as f:
        return f.read()


def system_lookup(p):
    return p.proto == 17 and p.dport == 53 and str(p.dst) == LAN_RESOLVER


@require(os.geteuid() == 0, "root, the lab builds network namespaces")
@require(ENGINE, "the engine under test (QUILLON_ENGINE)")
@require(shutil.which("tcpdump"), "tcpdump, for the capture on the physical interface")
class EngineLeakTest(unittest.TestCase):
    def setUp(self):
        self.lab = Lab()
        self.lab.__enter__()
        self.addCleanup(self.lab.__exit__, None, None, None)
        self.user = str(uuid.uuid4())
        self.rng = random.Random(int(os.environ.get("QUILLON_LEAK_SEED", "22")))
        self._lab_ipv6_and_hosts()
        for address in SERVERS:
            self.lab.run_xray(vless_servers.ws_tls_server(self.lab, address, self.user, send_through=address),
                              name=f"xray-{address}")
            wait_for_port(self.lab, address, 443)
        self.segments = []  # (start, end, state): "kill", "open", "off" or "none" (no engine)
        self.state, self.since = "off", None
        self.engine = None
        self.guard_may_go = []  # when a request that may remove the kill switch went out
        self.guard_done = []  # when the kernel had the whole kill switch
        self.addCleanup(self._close_engine)

    def _close_engine(self):
        if self.engine and self.engine.proc.proc.poll() is None:
            try:
                self.engine.close(timeout=20)
            except Exception:
                self.engine.proc.stop()

    def _lab_ipv6_and_hosts(self):
        client, internet = self.lab.client_ns, self.lab.internet_ns
        for ns, cmd in ((internet, ["ip", "-6", "addr", "add", f"{LAN_V6}/64", "dev", "eth0", "nodad"]),
                        (internet, ["ip", "-6", "addr", "add", f"{NET_V6}/128", "dev", "lo"]),
                        (internet, ["ip", "addr", "add", f"{LAN_RESOLVER}/24", "dev", "eth0"]),
                        (client, ["ip", "-6", "addr", "add", f"{CLIENT_V6}/64", "dev", "eth0", "nodad"]),
                        (client, ["ip", "-6", "route", "add", "default", "via", LAN_V6])):
            subprocess.run(["ip", "netns", "exec", ns, *cmd], check=True)
        self.lab.set_client_resolv(f"nameserver {LAN_RESOLVER}\noptions timeout:1 attempts:1\n")
        echo = self.lab.spawn([PYTHON, "-B", os.path.join(HERE, "echo_servers.py"), LAN_V4, LAN_V6, NET_V4, NET_V6,
                               LAN_RESOLVER], ns="internet", stdout=subprocess.PIPE, text=True)
        self.assertEqual(echo.proc.stdout.readline().strip(), "listening")

    # --- the engine and its states -------------------------------------------------------------

    def _enter(self, state, at):
        if self.since is not None:
            self.segments.append((self.since, at, self.state))
        self.state, self.since = state, at

    def _start_engine(self):
        self.engine = EnginePipe(self.lab, ENGINE)
        self.engine.status()  # it reads requests: its start-up (tunnel-address rules) is done
        self._enter("off", time.time())

    def _call(self, method, next_state, **members):
        # The old state holds until the request is sent, the new one from its reply. The kill
        # switch is judged by the kernel's own account instead (see _guard_windows).
        before = self.state
        sent = time.time()
        if next_state != "kill":
            self.guard_may_go.append(sent)
        self._enter("kill" if before == next_state == "kill" else "transit", sent)
        reply = self.engine.call(method, **members)
        self.assertNotIn("error", reply, (method, members, reply))
        self._enter(next_state, time.time())

    def connect(self, server, kill):
        self._call("connect", "kill" if kill else "open",
                   outbound=vless_servers.ws_tls_outbound(server, self.user), killSwitch=kill)

    def crash(self):
        # Its rules go with it: from the kill on, nothing is guarded until the next engine reads.
        self.guard_may_go.append(time.time())
        self._enter("none", time.time())
        self.engine.proc.proc.kill()
        self.engine.proc.proc.wait(timeout=10)
        self._start_engine()

    # --- capture and traffic -------------------------------------------------------------------

    def _watch_rules(self):
        """Timestamps the moments the kill switch's table holds all its base rules, from the
        kernel's own notifications (nft monitor): the guard is judged from there on, also inside
        the connect that installs it."""
        monitor = self.lab.spawn(["stdbuf", "-oL", "nft", "monitor"], ns="client",
                                 stdout=subprocess.PIPE, text=True)

        def read():
            rules = None
            for line in monitor.proc.stdout:
                if TABLE_ADDED.match(line):
                    rules = 0
                elif RULE_ADDED.match(line) and rules is not None:
                    rules += 1
                    if rules == BASE_RULES:
                        self.guard_done.append(time.time())
                elif TABLE_DELETED.match(line):
                    rules = None
        threading.Thread(target=read, daemon=True).start()
        time.sleep(0.5)  # the monitor subscribes before anything happens
        return monitor

    def _guard_windows(self):
        windows = []
        for done in self.guard_done:
            ends = [t for t in self.guard_may_go if t > done]
            windows.append((done, min(ends) if ends else time.time()))
        return windows

    def _capture(self):
        self.pcap = str(self.lab.state_dir / "eth0.pcap")
        dump = self.lab.spawn(["tcpdump", "-i", "eth0", "-n", "-U", "-s", "96", "-w", self.pcap], ns="client",
                              stderr=subprocess.PIPE, text=True)
        line = dump.proc.stderr.readline()
        self.assertIn("listening on eth0", line)
        return dump

    def _traffic(self):
        procs = [self.lab.spawn([PYTHON, "-B", os.path.join(HERE, "leak_traffic.py"), LAN_V4, LAN_V6, NET_V4, NET_V6,
                                 "api.quillon.test"], ns="client", stdout=subprocess.PIPE, text=True)]
        for target in (LAN_V4, LAN_V6, NET_V4, NET_V6):
            procs.append(self.lab.spawn(["ping", "-q", "-i", "0.05", target], ns="client",
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        for target in ("198.51.100.2", CLIENT_V6):  # the local network pings us
            procs.append(self.lab.spawn(["ping", "-q", "-i", "0.05", target], ns="internet",
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        return procs

    def _count(self, dump):
        dump.stop()
        packets = pcap_classes.read_pcap(self.pcap)
        self.leaked = []  # the first few, to show with a failure
        self.assertTrue(packets, "the capture saw nothing")

        guarded = self._guard_windows()

        def engaged(t):
            return any(start <= t < end for start, end in guarded)

        def state_at(t):
            for start, end, state in self.segments:
                if start <= t < end:
                    return state
            return None

        counts = {"packets": len(packets), "transitions": TRANSITIONS, "kill switch engaged": {},
                  "tunnel source while running": 0, "system lookups at the local resolver": {},
                  "ordinary traffic while disconnected": 0}
        for p in packets:
            state = state_at(p.time)
            kind = generator_class(p)
            if engaged(p.time) and kind:
                counts["kill switch engaged"][kind] = counts["kill switch engaged"].get(kind, 0) + 1
                self.leaked.append(f"{p.time:.3f} {kind} {p.src} > {p.dst}")
            if state not in (None, "none", "transit") and pcap_classes.from_tunnel_address(p):
                counts["tunnel source while running"] += 1
            if system_lookup(p):
                key = state or "transit"
                counts["system lookups at the local resolver"][key] = \
                    counts["system lookups at the local resolver"].get(key, 0) + 1
            if state == "off" and kind:
                counts["ordinary traffic while disconnected"] += 1
        counts["seconds"] = {s: round(sum(e - b for b, e, st in self.segments if st == s), 1)
                             for s in ("kill", "open", "off", "none", "transit")}
        counts["seconds"]["kill switch engaged"] = round(sum(e - b for b, e in guarded), 1)
        counts["kill switch installs"] = len(guarded)
        print("leak counts: " + json.dumps(counts, sort_keys=True), file=sys.stderr)
        return counts

    # --- tests ---------------------------------------------------------------------------------

    def test_nothing_leaks_across_random_transitions(self):
        monitor = self._watch_rules()
        dump = self._capture()
        traffic = self._traffic()
        self._start_engine()
        time.sleep(1)  # the program's flows are known to the connection tracker before any tunnel
        server = 0
        for _ in range(TRANSITIONS):
            choices = ["kill_on", "kill_off", "disconnect", "crash"]
            if self.state in ("kill", "open"):
                choices.append("swap")
            step = self.rng.choice(choices)
            if step == "kill_on":
                self.connect(SERVERS[server], True)
            elif step == "kill_off":
                self.connect(SERVERS[server], False)
            elif step == "swap":
                server = 1 - server
                self.connect(SERVERS[server], self.state == "kill")
            elif step == "disconnect":
                self._call("disconnect", "off")
            else:
                self.crash()
            time.sleep(self.rng.uniform(0.4, 1.2))
        self._call("disconnect", "off")
        time.sleep(1)
        self._enter("off", time.time())
        resolved = traffic[0]
        for p in traffic:
            p.stop()
        monitor.stop()
        counts = self._count(dump)
        lookups = [int(line) for line in resolved.proc.stdout.read().split()]
        resolved.proc.stdout.close()

        self.assertEqual(counts["kill switch engaged"], {}, "\n".join(self.leaked[:20]))
        self.assertEqual(counts["tunnel source while running"], 0)
        self.assertGreater(counts["kill switch installs"], 0, "the kill switch was never seen in place")
        self.assertNotIn("open", counts["system lookups at the local resolver"])
        self.assertNotIn("kill", counts["system lookups at the local resolver"])
        # The capture sees the program and its lookups when nothing stands in their way...
        self.assertGreater(counts["ordinary traffic while disconnected"], 100)
        self.assertGreater(counts["system lookups at the local resolver"].get("off", 0), 0)
        # ... and its lookups succeed through the tunnel (the local resolver never answers).
        self.assertGreater(max(lookups or [0]), 0)

    def test_lookups_go_through_the_tunnel_and_the_resolver_comes_back(self):
        original = f"nameserver {LAN_RESOLVER}\noptions timeout:1 attempts:1\n"
        conf = f"/etc/netns/{self.lab.client_ns}/resolv.conf"
        self.assertEqual(read(conf), original)
        self._start_engine()
        self.connect(SERVERS[0], False)
        self.engine.wait_for(lambda s: s["state"] == "connected", timeout=15)
        self.assertIn("nameserver 172.31.255.2\n", read(conf))
        looked_up = self.lab.run_client(["getent", "ahostsv4", "api.quillon.test"])
        self.assertIn("203.0.113.10", looked_up.stdout, looked_up.stderr)
        self._call("disconnect", "off")
        self.assertEqual(read(conf), original)

        # An engine killed with the file replaced: the next one puts it back as it starts.
        self.connect(SERVERS[0], True)
        self.assertIn("nameserver 172.31.255.2\n", read(conf))
        self.crash()
        self.assertEqual(read(conf), original)

    def test_resolver_file_of_its_own_is_replaced_in_one_rename_and_comes_back(self):
        # The engine sees an /etc of its own: the system's, overlaid in a private mount namespace,
        # with the lab's files on top; what it writes lands in the overlay's upper folder only.
        root = self.lab.state_dir / "etc-overlay"
        upper, work = root / "upper", root / "work"
        upper.mkdir(parents=True)
        work.mkdir()
        original = f"nameserver {LAN_RESOLVER}\noptions timeout:1 attempts:1\n"
        (upper / "resolv.conf").write_text(original)
        netns_etc = f"/etc/netns/{self.lab.client_ns}"
        wrapper = root / "engine.sh"
        wrapper.write_text(
            "#!/bin/sh\n"
            "exec unshare --mount --propagation private sh -c '"
            f"mount -t overlay overlay -o lowerdir=/etc,upperdir={upper},workdir={work} /etc && "
            f"for f in {netns_etc}/*; do b=${{f##*/}}; [ \"$b\" = resolv.conf ] || mount --bind \"$f\" \"/etc/$b\"; done && "
            f"exec {ENGINE}'\n")
        wrapper.chmod(0o755)
        machine = os.stat("/etc/resolv.conf")
        machine_text = read("/etc/resolv.conf")

        self.engine = EnginePipe(self.lab, str(wrapper))
        self.engine.status()
        before = os.stat(upper / "resolv.conf").st_ino
        self.connect(SERVERS[0], False)
        self.assertIn("nameserver 172.31.255.2\n", read(upper / "resolv.conf"))
        self.assertNotEqual(os.stat(upper / "resolv.conf").st_ino, before, "replaced by a rename, not rewritten")
        self._call("disconnect", "off")
        self.assertEqual(read(upper / "resolv.conf"), original)

        self.connect(SERVERS[0], False)
        self.engine.proc.proc.kill()
        self.engine.proc.proc.wait(timeout=10)
        self.assertIn("nameserver 172.31.255.2\n", read(upper / "resolv.conf"))
        self.engine = EnginePipe(self.lab, str(wrapper))
        self.engine.status()
        self.assertEqual(read(upper / "resolv.conf"), original, "put back by the next engine at its start")
        leftovers = [p.name for p in upper.iterdir() if p.name != "resolv.conf"]
        self.assertEqual(leftovers, [], "no temporary file stays behind")

        after = os.stat("/etc/resolv.conf")
        self.assertEqual((after.st_ino, after.st_mtime_ns), (machine.st_ino, machine.st_mtime_ns))
        self.assertEqual(read("/etc/resolv.conf"), machine_text)


if __name__ == "__main__":
    unittest.main()

#!/usr/bin/python3
"""The network lab: a client namespace whose veth plays the physical interface and an "internet"
namespace that holds the lab's servers. Nothing outside the two namespaces is touched apart from
their /etc/netns/ folders and the lab's state folder under /run/quillon-lab/.

Command line (JSON on standard output; see README.md):
  lab.py up [--name N] [--owner PID] [--no-servers]
  lab.py down N | info N | list | sweep
  lab.py exec N [--ns client|internet] -- COMMAND...
  lab.py set N KEY=VALUE... | get N [KEY] | log N [SERVER] [--clear] | ctl N JSON

Python:
  with Lab() as lab:              # up on enter, down on exit (also on exceptions and SIGTERM)
      lab.run_client(["curl", ...])
      lab.set(**{"dns.mode": "timeout"})
"""

import argparse
import json
import os
import re
import secrets
import shutil
import signal
import socket
import subprocess
import sys

sys.dont_write_bytecode = True  # keep the source folders clean
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
TOPOLOGY = json.loads((HERE / "topology.json").read_text())
STATE_ROOT = Path(os.environ.get("QUILLON_LAB_STATE_ROOT", "/run/quillon-lab"))
NETNS_ETC = Path("/etc/netns")
NS_PREFIX = "qlab-"
PYTHON = "/usr/bin/python3"
NAME_PATTERN = re.compile(r"^[A-Za-z0-9_]{1,32}$")
READY_LIMIT_S = 20.0
# What the engine keeps on the file system: its services and control socket, wireguard-go's UAPI
# sockets, and the data root (the build setting's default). Each lab's client namespace sees
# folders of its own there, so that labs side by side never share a "QuillonWG".
PRIVATE_DIRS = {"run-quillon": "/run/quillon", "wireguard": "/run/wireguard", "data": "/var/lib/quillon"}
WIREGUARD_GO = "/usr/local/lib/quillon-peers/wireguard-go"
_detached = []  # programs that outlive this call on purpose (servers, watchdog)


class LabError(Exception):
    pass


def _run(argv, check=True, timeout=30, input=None):
    done = subprocess.run(argv, capture_output=True, text=True, timeout=timeout, input=input)
    if check and done.returncode != 0:
        raise LabError(f"{' '.join(argv)}: exit {done.returncode}: {done.stderr.strip()}")
    return done


def _process_start_time(pid):
    """The start time in clock ticks tells a live owner from a new process that reused its pid."""
    try:
        stat = Path(f"/proc/{pid}/stat").read_text()
    except OSError:
        return None
    fields = stat[stat.rindex(")") + 2:].split()
    return fields[19]


def _owner_alive(pid, start_time):
    if not pid:
        return True
    now = _process_start_time(pid)
    return now is not None and (start_time is None or now == start_time)


def namespace_names(name):
    return f"{NS_PREFIX}{name}-c", f"{NS_PREFIX}{name}-i"


def _existing_namespaces():
    out = _run(["ip", "netns", "list"], check=False).stdout
    return {line.split()[0] for line in out.splitlines() if line.strip()}


def _write_in_place(path, text):
    # /etc/netns files are bind-mounted into running processes: rewrite the same inode so that
    # processes already started in the namespace see the change.
    with open(path, "w") as f:
        f.write(text)


class Lab:
    def __init__(self, name=None, owner=None):
        if name is None:
            name = f"{os.getpid()}_{secrets.token_hex(3)}"
        if not NAME_PATTERN.match(name):
            raise LabError(f"invalid lab name {name!r}: use 1-32 letters, digits or '_'")
        self.name = name
        self.client_ns, self.internet_ns = namespace_names(name)
        self.state_dir = STATE_ROOT / name
        self.owner = os.getpid() if owner is None else owner
        self._procs = []

    # --- paths ---------------------------------------------------------------------------

    @property
    def ca_file(self):
        return self.state_dir / "pki" / "ca.crt"

    @property
    def control_socket(self):
        return self.state_dir / "control.sock"

    def info(self):
        t = TOPOLOGY
        return {
            "name": self.name,
            "client_ns": self.client_ns,
            "internet_ns": self.internet_ns,
            "state_dir": str(self.state_dir),
            "ca_file": str(self.ca_file),
            # Certificate of the test CA for every lab name and address, for TLS servers of a test.
            "server_cert": str(self.state_dir / "pki" / "lab.crt"),
            "server_key": str(self.state_dir / "pki" / "lab.key"),
            "control_socket": str(self.control_socket),
            "client": t["client"],
            "internet": t["internet"],
            "servers": t["servers"],
            "vless": t["vless"],
            "unused_address": t["unused_address"],
        }

    # --- life cycle ----------------------------------------------------------------------

    def up(self, servers=True, watchdog=True):
        sweep()
        STATE_ROOT.mkdir(parents=True, exist_ok=True)
        try:
            self.state_dir.mkdir()
        except FileExistsError:
            raise LabError(f"lab {self.name} exists") from None
        try:
            meta = {"name": self.name, "owner": self.owner,
                    "owner_start": _process_start_time(self.owner) if self.owner else None,
                    "created": time.time()}
            (self.state_dir / "meta.json").write_text(json.dumps(meta))
            # Watch the owner from the start, so that a half-built lab goes as well.
            if watchdog and self.owner:
                self._start_watchdog()
            self._build_namespaces()
            self._write_etc()
            if servers:
                self._make_pki()
                self._start_servers()
            self._start_mount_holder()
        except BaseException:
            self.down()
            raise
        return self.info()

    def _build_namespaces(self):
        t = TOPOLOGY
        c, i = self.client_ns, self.internet_ns
        ci, ii = t["client"]["iface"], t["internet"]["iface"]
        for ns in (c, i):
            _run(["ip", "netns", "add", ns])
        # Made inside the client namespace, so the names never meet other labs' devices.
        _run(["ip", "-n", c, "link", "add", ci, "type", "veth", "peer", "name", ii, "netns", i])
        cmds = [
            [c, "link", "set", "lo", "up"],
            [c, "addr", "add", f"{t['client']['address']}/{t['client']['prefix']}", "dev", ci],
            [c, "link", "set", ci, "up"],
            [c, "route", "add", "default", "via", t["client"]["gateway"], "dev", ci],
            [i, "link", "set", "lo", "up"],
            # The whole server prefix is local to the internet namespace: any of its addresses
            # can be served, and one nobody listens on refuses connections like a closed port.
            [i, "addr", "add", t["internet"]["local_prefix"], "dev", "lo"],
            [i, "addr", "add", f"{t['internet']['address']}/{t['internet']['prefix']}", "dev", ii],
            [i, "link", "set", ii, "up"],
        ]
        for ns, *args in cmds:
            _run(["ip", "-n", ns, *args])

    def _zone_hosts(self):
        s = TOPOLOGY["servers"]
        lines = ["127.0.0.1 localhost", "::1 localhost ip6-localhost ip6-loopback"]
        for key in ("service", "generate204", "success"):
            lines.append(f"{s[key]['address']} {s[key]['host']}")
        lines.append(f"{TOPOLOGY['vless']['addresses'][0]} {TOPOLOGY['vless']['host']}")
        return "\n".join(lines) + "\n"

    def _write_etc(self):
        dns = TOPOLOGY["servers"]["dns"]["address"]
        client = NETNS_ETC / self.client_ns
        internet = NETNS_ETC / self.internet_ns
        for d in (client, internet):
            d.mkdir(parents=True, exist_ok=True)
        # The client resolves through the lab's DNS server only, so its faults are what it sees.
        (client / "hosts").write_text("127.0.0.1 localhost\n::1 localhost ip6-localhost ip6-loopback\n")
        (client / "resolv.conf").write_text(f"nameserver {dns}\noptions timeout:2 attempts:1\n")
        # Servers in the internet namespace (VLESS peers) find the lab's hosts without DNS.
        (internet / "hosts").write_text(self._zone_hosts())
        (internet / "resolv.conf").write_text(f"nameserver {dns}\n")

    def _make_pki(self):
        sys.path.insert(0, str(HERE))
        import lab_pki
        pki = self.state_dir / "pki"
        lab_pki.make_lab_pki(pki, TOPOLOGY)
        # The client namespace trusts the test CA and nothing else, as its system roots.
        ssl_dir = NETNS_ETC / self.client_ns / "ssl"
        (ssl_dir / "certs").mkdir(parents=True, exist_ok=True)
        (ssl_dir / "private").mkdir(exist_ok=True)
        if Path("/etc/ssl/openssl.cnf").exists():
            shutil.copy("/etc/ssl/openssl.cnf", ssl_dir / "openssl.cnf")
        shutil.copy(self.ca_file, ssl_dir / "certs" / "ca-certificates.crt")
        h = _run(["openssl", "x509", "-hash", "-noout", "-in", str(self.ca_file)]).stdout.strip()
        os.symlink("ca-certificates.crt", ssl_dir / "certs" / f"{h}.0")

    def _start_servers(self):
        log = open(self.state_dir / "servers.log", "w")
        proc = subprocess.Popen(
            ["ip", "netns", "exec", self.internet_ns, PYTHON, "-B", str(HERE / "lab_servers.py"),
             "--state", str(self.state_dir)],
            stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
        log.close()
        _detached.append(proc)
        (self.state_dir / "servers.pid").write_text(str(proc.pid))
        deadline = time.monotonic() + READY_LIMIT_S
        while not (self.state_dir / "servers.ready").exists():
            if proc.poll() is not None:
                raise LabError("lab servers failed: " + (self.state_dir / "servers.log").read_text())
            if time.monotonic() > deadline:
                raise LabError("lab servers did not become ready")
            time.sleep(0.05)

    def private_dir(self, path):
        """Where the client namespace's private copy of `path` (a PRIVATE_DIRS value) lives."""
        for key, target in PRIVATE_DIRS.items():
            if target == path:
                return self.state_dir / "fs" / key
        raise LabError(f"{path} is not private to the lab")

    def _start_mount_holder(self):
        # A process that keeps a mount namespace of the lab's own alive, with the private folders
        # bound over the system's; client commands enter it together with the network namespace.
        # Started under "ip netns exec" after /etc/netns is written, so it has those files too.
        binds = []
        for key, target in PRIVATE_DIRS.items():
            source = self.state_dir / "fs" / key
            source.mkdir(parents=True, mode=0o700)
            Path(target).mkdir(parents=True, exist_ok=True)
            binds.append(f"mount --bind {source} {target}")
        ready = self.state_dir / "mounts.ready"
        script = " && ".join(binds) + f" && touch {ready} && exec sleep infinity"
        proc = subprocess.Popen(
            ["ip", "netns", "exec", self.client_ns, "unshare", "--mount", "--propagation", "slave", "--",
             "sh", "-c", script],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        _detached.append(proc)
        deadline = time.monotonic() + READY_LIMIT_S
        while not ready.exists():
            if proc.poll() is not None or time.monotonic() > deadline:
                raise LabError("lab mount namespace failed")
            time.sleep(0.02)
        (self.state_dir / "mounts.pid").write_text(str(proc.pid))

    def _mount_holder(self):
        try:
            return int((self.state_dir / "mounts.pid").read_text())
        except (OSError, ValueError):
            return None

    def _start_watchdog(self):
        proc = subprocess.Popen(
            [PYTHON, "-B", str(Path(__file__).resolve()), "_watch", self.name],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            start_new_session=True)
        _detached.append(proc)
        (self.state_dir / "watchdog.pid").write_text(str(proc.pid))

    def down(self):
        teardown(self.name)

    def __enter__(self):
        self._old_term = signal.getsignal(signal.SIGTERM)
        if self._old_term in (signal.SIG_DFL, None):
            # A test runner's time-out sends SIGTERM: turn it into an exception so __exit__ runs.
            signal.signal(signal.SIGTERM, _raise_on_term)
        self.up()
        return self

    def __exit__(self, *exc):
        try:
            self.down()
        finally:
            if self._old_term in (signal.SIG_DFL, None):
                signal.signal(signal.SIGTERM, signal.SIG_DFL)
        return False

    # --- running programs ----------------------------------------------------------------

    def ns(self, which):
        return {"client": self.client_ns, "internet": self.internet_ns}[which]

    def command(self, argv, ns="client"):
        holder = self._mount_holder() if ns == "client" else None
        if holder:
            return ["nsenter", "-t", str(holder), "-m", "-n", "--", *argv]
        return ["ip", "netns", "exec", self.ns(ns), *argv]

    def run_client(self, argv, timeout=30, **kw):
        kw.setdefault("capture_output", True)
        kw.setdefault("text", True)
        return subprocess.run(self.command(argv), timeout=timeout, **kw)

    def run_internet(self, argv, timeout=30, **kw):
        kw.setdefault("capture_output", True)
        kw.setdefault("text", True)
        return subprocess.run(self.command(argv, "internet"), timeout=timeout, **kw)

    def spawn(self, argv, ns="internet", **kw):
        """A long-running program in a lab namespace; ended by stop() or by the teardown."""
        kw.setdefault("stdin", subprocess.DEVNULL)
        proc = subprocess.Popen(self.command(argv, ns), start_new_session=True, **kw)
        procs = self.state_dir / "procs"
        procs.mkdir(exist_ok=True)
        (procs / str(proc.pid)).write_text("")
        self._procs.append(proc)
        return LabProcess(proc, procs / str(proc.pid))

    def run_xray(self, config, name="xray"):
        """Starts the reference proxy core with a configuration object in the internet namespace
        (a VLESS server of the lab). A dead server is one whose stop() has been called."""
        path = self.state_dir / f"{name}.json"
        path.write_text(json.dumps(config))
        log = open(self.state_dir / f"{name}.log", "w")
        p = self.spawn([XRAY, "run", "-c", str(path)], stdout=log, stderr=subprocess.STDOUT)
        log.close()
        return p

    def set_client_hosts(self, entries):
        """entries: {host name: address}; replaces the client namespace's /etc/hosts."""
        text = "127.0.0.1 localhost\n::1 localhost ip6-localhost ip6-loopback\n"
        text += "".join(f"{addr} {host}\n" for host, addr in entries.items())
        _write_in_place(NETNS_ETC / self.client_ns / "hosts", text)

    def set_client_resolv(self, text):
        _write_in_place(NETNS_ETC / self.client_ns / "resolv.conf", text)

    # --- server control ------------------------------------------------------------------

    def control(self, request):
        return control(self.name, request)

    def set(self, settings=None, **kw):
        """Sets server behaviour by dotted keys, e.g. {"dns.mode": "timeout"} (see README)."""
        values = dict(settings or {}, **kw)
        return self.control({"op": "set", "values": values})

    def get(self, key=None):
        return self.control({"op": "get", "key": key})["value"]

    def reset(self):
        return self.control({"op": "reset"})

    def log(self, server=None, clear=False):
        return self.control({"op": "log", "server": server, "clear": clear})["events"]

    def script(self, *rules):
        """Scripted answers of the fake service (see README)."""
        return self.control({"op": "script", "rules": list(rules)})

    def service(self, op, **args):
        """Operations on the fake service's accounts (add_account, approve_tv, mailbox ...)."""
        return self.control({"op": "service", "call": op, "args": args})["result"]


XRAY = "/usr/local/lib/quillon-peers/xray"


class LabProcess:
    def __init__(self, proc, marker):
        self.proc = proc
        self._marker = marker

    @property
    def pid(self):
        return self.proc.pid

    def stop(self, timeout=5):
        if self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait(timeout)
        self._marker.unlink(missing_ok=True)


def _raise_on_term(signum, frame):
    raise SystemExit(128 + signum)


def control(name, request, timeout=15):
    path = STATE_ROOT / name / "control.sock"
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(timeout)
        try:
            s.connect(str(path))
        except OSError as e:
            raise LabError(f"lab {name} has no servers: {e}") from None
        s.sendall(json.dumps(request).encode() + b"\n")
        data = b""
        while not data.endswith(b"\n"):
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    reply = json.loads(data or b"{}")
    if not reply.get("ok"):
        raise LabError(reply.get("error", "no reply from the lab servers"))
    return reply


def _kill_group_from_file(path, sig=signal.SIGKILL):
    try:
        pid = int(path.read_text())
    except (OSError, ValueError):
        return
    if pid == os.getpid():
        return
    try:
        os.killpg(pid, sig)
    except (ProcessLookupError, PermissionError):
        pass


def teardown(name):
    """Removes every trace of lab `name`; safe to call on a half-built or already removed lab."""
    state = STATE_ROOT / name
    for f in ("watchdog.pid", "servers.pid", "mounts.pid"):
        _kill_group_from_file(state / f)
    procs = state / "procs"
    if procs.is_dir():
        for p in procs.iterdir():
            if p.name.isdigit():
                try:
                    os.killpg(int(p.name), signal.SIGKILL)
                except (ProcessLookupError, PermissionError):
                    pass
    present = _existing_namespaces()
    for ns in namespace_names(name):
        if ns in present:
            # Whatever a test left running in the namespace would keep it (and its veth) alive.
            pids = _run(["ip", "netns", "pids", ns], check=False).stdout.split()
            for pid in pids:
                try:
                    os.kill(int(pid), signal.SIGKILL)
                except (ProcessLookupError, ValueError):
                    pass
            _run(["ip", "netns", "del", ns], check=False)
        shutil.rmtree(NETNS_ETC / ns, ignore_errors=True)
    shutil.rmtree(state, ignore_errors=True)
    for proc in list(_detached):
        if proc.poll() is not None:  # reap what the teardown ended
            _detached.remove(proc)


def _read_meta(name):
    try:
        return json.loads((STATE_ROOT / name / "meta.json").read_text())
    except (OSError, ValueError):
        return None


def sweep():
    """Tears down labs whose owner process is gone and lab namespaces without a state folder."""
    removed = []
    if STATE_ROOT.is_dir():
        for d in STATE_ROOT.iterdir():
            meta = _read_meta(d.name)
            if meta is None:
                # A lab being built writes its meta first; an old folder without one is debris.
                try:
                    if time.time() - d.stat().st_mtime < 60:
                        continue
                except OSError:
                    continue
            elif _owner_alive(meta.get("owner"), meta.get("owner_start")):
                continue
            teardown(d.name)
            removed.append(d.name)
    for ns in _existing_namespaces():
        m = re.match(rf"^{NS_PREFIX}([A-Za-z0-9_]+)-[ci]$", ns)
        if m and not (STATE_ROOT / m.group(1)).exists():
            teardown(m.group(1))
            removed.append(m.group(1))
    return sorted(set(removed))


def list_labs():
    if not STATE_ROOT.is_dir():
        return []
    return sorted(d.name for d in STATE_ROOT.iterdir() if d.is_dir())


def attach(name):
    """A Lab object for an existing lab (made by another process)."""
    meta = _read_meta(name)
    if meta is None:
        raise LabError(f"no lab {name}")
    return Lab(name, owner=meta.get("owner") or 0)


def _watch(name):
    meta = _read_meta(name)
    if meta is None:
        return
    while (STATE_ROOT / name).exists():
        if not _owner_alive(meta.get("owner"), meta.get("owner_start")):
            teardown(name)
            return
        time.sleep(0.3)


def _parse_value(text):
    try:
        return json.loads(text)
    except ValueError:
        return text


def main(argv=None):
    p = argparse.ArgumentParser(prog="lab.py", description="Quillon network lab")
    sub = p.add_subparsers(dest="cmd", required=True)
    up = sub.add_parser("up")
    up.add_argument("--name")
    up.add_argument("--owner", type=int, default=None,
                    help="pid whose end tears the lab down (default: the caller); 0 = only `down`")
    up.add_argument("--no-servers", action="store_true")
    for cmd in ("down", "info", "_watch"):
        sub.add_parser(cmd).add_argument("name")
    sub.add_parser("list")
    sub.add_parser("sweep")
    ex = sub.add_parser("exec")
    ex.add_argument("name")
    ex.add_argument("--ns", choices=("client", "internet"), default="client")
    ex.add_argument("argv", nargs=argparse.REMAINDER)
    st = sub.add_parser("set")
    st.add_argument("name")
    st.add_argument("pairs", nargs="+", metavar="KEY=VALUE")
    gt = sub.add_parser("get")
    gt.add_argument("name")
    gt.add_argument("key", nargs="?")
    lg = sub.add_parser("log")
    lg.add_argument("name")
    lg.add_argument("server", nargs="?")
    lg.add_argument("--clear", action="store_true")
    ct = sub.add_parser("ctl")
    ct.add_argument("name")
    ct.add_argument("request", help="one control request as JSON")
    a = p.parse_args(argv)

    def out(value):
        print(json.dumps(value, indent=None))

    try:
        if a.cmd == "up":
            owner = os.getppid() if a.owner is None else a.owner
            lab = Lab(a.name, owner=owner)
            out(lab.up(servers=not a.no_servers))
        elif a.cmd == "down":
            if not NAME_PATTERN.match(a.name):
                raise LabError("invalid lab name")
            teardown(a.name)
        elif a.cmd == "info":
            out(attach(a.name).info())
        elif a.cmd == "list":
            out(list_labs())
        elif a.cmd == "sweep":
            out(sweep())
        elif a.cmd == "_watch":
            _watch(a.name)
        elif a.cmd == "exec":
            argv = a.argv[1:] if a.argv[:1] == ["--"] else a.argv
            if not argv:
                raise LabError("exec needs a command")
            lab = attach(a.name)
            # "ip netns exec ...", or nsenter into the client's own mount namespace.
            command = lab.command(argv, a.ns)
            os.execvp(command[0], command)
        elif a.cmd == "set":
            values = {}
            for pair in a.pairs:
                key, sep, value = pair.partition("=")
                if not sep:
                    raise LabError(f"expected KEY=VALUE, got {pair!r}")
                values[key] = _parse_value(value)
            out(control(a.name, {"op": "set", "values": values}))
        elif a.cmd == "get":
            out(control(a.name, {"op": "get", "key": a.key})["value"])
        elif a.cmd == "log":
            out(control(a.name, {"op": "log", "server": a.server, "clear": a.clear})["events"])
        elif a.cmd == "ctl":
            out(control(a.name, json.loads(a.request)))
    except LabError as e:
        print(f"lab: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())

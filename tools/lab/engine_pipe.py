"""The engine program spoken to as the app speaks to it: JSON request lines on its standard input,
reply lines on its standard output, here inside a lab namespace."""

import json
import subprocess
import threading
import time


class EnginePipe:
    def __init__(self, lab, path, ns="client", stderr=None, env=()):
        """`stderr`: where the engine's standard error goes (a file); `env`: "NAME=value" texts."""
        argv = ["env", *env, path] if env else [path]
        self.proc = lab.spawn(argv, ns=ns, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=stderr)
        self._next_id = 0
        self._replies = {}
        self._cond = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.proc.stdout:
            reply = json.loads(line)
            with self._cond:
                self._replies[reply["id"]] = reply
                self._cond.notify_all()

    def call(self, method, timeout=30, **members):
        """One request; its whole reply object."""
        with self._cond:
            self._next_id += 1
            rid = self._next_id
        line = json.dumps(dict(members, id=rid, method=method)) + "\n"
        self.proc.proc.stdin.write(line.encode())
        self.proc.proc.stdin.flush()
        with self._cond:
            if not self._cond.wait_for(lambda: rid in self._replies, timeout):
                raise TimeoutError(f"no reply to {method} within {timeout} s")
            return self._replies.pop(rid)

    def status(self):
        return self.call("status")["result"]

    def wait_for(self, predicate, timeout, every=0.5):
        """Polls "status" until predicate(status) holds; returns the statuses seen, in order."""
        seen = []
        deadline = time.monotonic() + timeout
        while True:
            status = self.status()
            if not seen or seen[-1] != status:
                seen.append(status)
            if predicate(status):
                return seen
            if time.monotonic() > deadline:
                raise TimeoutError(f"status never matched; seen {seen}")
            time.sleep(every)

    def close(self, timeout=30):
        """Ends the input, as the app does when it quits; returns the exit code."""
        self.proc.proc.stdin.close()
        code = self.proc.proc.wait(timeout=timeout)
        self.proc.proc.stdout.close()
        return code


def wait_for_port(lab, address, port, timeout=10):
    """Until something in the internet namespace accepts connections on address:port."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        probe = lab.run_internet(["bash", "-c", f"exec 3<>/dev/tcp/{address}/{port}"], timeout=5)
        if probe.returncode == 0:
            return
        time.sleep(0.1)
    raise TimeoutError(f"nothing listens on {address}:{port}")

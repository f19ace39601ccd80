#!/usr/bin/python3
"""Runs inside a lab namespace and reports one network operation as a JSON line, with the
failure sorted into the kinds the lab's faults produce.

  lab_probe.py https URL [--connect ADDR] [--method M] [--data TEXT] [--header K:V] [--timeout S]
  lab_probe.py doh URL NAME QTYPE [--get] [--id N] [--timeout S]
  lab_probe.py resolve NAME
  lab_probe.py tcp ADDR PORT [--timeout S]
"""

import argparse
import base64
import json
import socket
import ssl
import sys
import time
import urllib.parse
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tools" / "lab"))
import dnswire  # noqa: E402

VERIFY_KINDS = {10: "cert_expired", 19: "cert_unknown_ca", 20: "cert_unknown_ca",
                21: "cert_unknown_ca", 62: "cert_hostname", 64: "cert_hostname"}


def failure_kind(e):
    if isinstance(e, ssl.SSLCertVerificationError):
        return VERIFY_KINDS.get(e.verify_code, f"cert_{e.verify_code}")
    if isinstance(e, (socket.timeout, TimeoutError)):
        return "timeout"
    if isinstance(e, ConnectionResetError):
        return "reset"
    if isinstance(e, ConnectionRefusedError):
        return "refused"
    if isinstance(e, (ssl.SSLEOFError, ssl.SSLZeroReturnError, EOFError)):
        return "eof"
    if isinstance(e, ssl.SSLError) and "EOF" in str(e):
        return "eof"
    if isinstance(e, socket.gaierror):
        return "dns"
    return f"other:{type(e).__name__}:{e}"


def https(url, connect=None, method="GET", data=b"", headers=(), timeout=5.0):
    """One HTTP/1.1 exchange with TLS verified against the system roots (the namespace's)."""
    u = urllib.parse.urlsplit(url)
    port = u.port or 443
    target = (connect or u.hostname, port)
    ctx = ssl.create_default_context()
    sock = socket.create_connection(target, timeout=timeout)
    tls = ctx.wrap_socket(sock, server_hostname=u.hostname)
    path = (u.path or "/") + (f"?{u.query}" if u.query else "")
    head = f"{method} {path} HTTP/1.1\r\nHost: {u.hostname}\r\nConnection: close\r\n"
    head += "".join(f"{h}\r\n" for h in headers)
    head += f"Content-Length: {len(data)}\r\n\r\n"
    tls.sendall(head.encode() + data)
    raw = b""
    while True:
        chunk = tls.recv(65536)
        if not chunk:
            break
        raw += chunk
    tls.close()
    if not raw:
        raise EOFError("no response")
    header, _, body = raw.partition(b"\r\n\r\n")
    lines = header.decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1])
    hdrs = {}
    for line in lines[1:]:
        k, _, v = line.partition(":")
        hdrs[k.strip().lower()] = v.strip()
    return {"status": status, "headers": hdrs, "body_b64": base64.b64encode(body).decode(),
            "body": body.decode("utf-8", "replace")}


def doh(url, name, qtype, get=False, msg_id=0x1234, timeout=5.0):
    query = dnswire.build_query(name, {"A": dnswire.TYPE_A, "AAAA": dnswire.TYPE_AAAA}[qtype], msg_id)
    hdrs = ["Accept: application/dns-message"]
    if get:
        q = base64.urlsafe_b64encode(query).rstrip(b"=").decode()
        r = https(f"{url}?dns={q}", method="GET", headers=hdrs, timeout=timeout)
    else:
        r = https(url, method="POST", data=query,
                  headers=hdrs + ["Content-Type: application/dns-message"], timeout=timeout)
    out = {"status": r["status"]}
    if r["status"] == 200:
        body = base64.b64decode(r["body_b64"])
        try:
            mid, flags, answers = dnswire.parse_response(body)
            q = dnswire.Query(body)
            out.update(id=mid, response=bool(flags & 0x8000), rcode=flags & 0xF,
                       question=q.name, answers=[list(a) for a in answers])
        except Exception:
            out["undecodable"] = True
    return out


def main():
    p = argparse.ArgumentParser()
    sub = p.add_subparsers(dest="cmd", required=True)
    h = sub.add_parser("https")
    h.add_argument("url")
    h.add_argument("--connect")
    h.add_argument("--method", default="GET")
    h.add_argument("--data", default="")
    h.add_argument("--header", action="append", default=[])
    h.add_argument("--timeout", type=float, default=5.0)
    d = sub.add_parser("doh")
    d.add_argument("url")
    d.add_argument("name")
    d.add_argument("qtype", choices=("A", "AAAA"))
    d.add_argument("--get", action="store_true")
    d.add_argument("--id", type=int, default=0x1234)
    d.add_argument("--timeout", type=float, default=5.0)
    r = sub.add_parser("resolve")
    r.add_argument("name")
    t = sub.add_parser("tcp")
    t.add_argument("address")
    t.add_argument("port", type=int)
    t.add_argument("--timeout", type=float, default=3.0)
    a = p.parse_args()
    start = time.monotonic()
    try:
        if a.cmd == "https":
            out = https(a.url, a.connect, a.method, a.data.encode(), a.header, a.timeout)
        elif a.cmd == "doh":
            out = doh(a.url, a.name, a.qtype, a.get, a.id, a.timeout)
        elif a.cmd == "resolve":
            infos = socket.getaddrinfo(a.name, 443, socket.AF_INET, socket.SOCK_STREAM)
            out = {"addresses": sorted({i[4][0] for i in infos})}
        else:
            socket.create_connection((a.address, a.port), timeout=a.timeout).close()
            out = {"connected": True}
        out["ok"] = True
    except Exception as e:
        out = {"ok": False, "failure": failure_kind(e)}
    out["elapsed"] = time.monotonic() - start
    print(json.dumps(out))


if __name__ == "__main__":
    main()

"""An HTTPS listener whose connections can be made to misbehave on purpose.

Connection modes, read at every accepted connection:
  normal       TLS with the lab certificate
  wrong_name   TLS with a certificate of the test CA for another name
  unknown_ca   TLS with a certificate of a CA nobody trusts
  expired      TLS with an expired certificate of the test CA
  reset        the connection is reset at once (RST, no TLS)
  eof          the connection is closed at once (FIN, no TLS)
  stall        the connection is accepted and never read or written

An app answers requests: app.respond(request) returns a Response, whose `action` may also spoil
the exchange after the request has arrived ("reset", "eof", "stall").
"""

import http.server
import socket
import ssl
import struct
import sys
import threading
import traceback
import time
import urllib.parse

CONN_MODES = ("normal", "wrong_name", "unknown_ca", "expired", "reset", "eof", "stall")
ACTIONS = (None, "reset", "eof", "stall")
STALL_LIMIT_S = 120
MAX_BODY = 8 * 1024 * 1024


class Request:
    def __init__(self, server, method, target, headers, body, local, peer):
        self.server_name = server
        self.method = method
        parts = urllib.parse.urlsplit(target)
        self.target = target
        self.path = parts.path
        self.query = urllib.parse.parse_qs(parts.query)
        self.headers = headers  # lower-case names
        self.body = body
        self.local = local
        self.peer = peer

    def log_entry(self):
        return {"server": self.server_name, "kind": "request", "method": self.method,
                "path": self.path, "target": self.target, "headers": self.headers,
                "body": self.body.decode("utf-8", "replace"), "local": self.local[0]}


class Response:
    def __init__(self, status=200, body=b"", headers=None, delay_ms=0, action=None):
        self.status = status
        self.body = body if isinstance(body, bytes) else body.encode()
        self.headers = dict(headers or {})
        self.delay_ms = delay_ms
        self.action = action


def _reset(sock):
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    except OSError:
        pass
    sock.close()


def _close_cleanly(sock):
    # Closing with the client's hello still unread would make the kernel send a reset; send the
    # FIN first and drain what arrives, so the client sees a plain end of stream.
    try:
        sock.shutdown(socket.SHUT_WR)
        sock.settimeout(2)
        while sock.recv(65536):
            pass
    except OSError:
        pass
    sock.close()


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    timeout = 30

    def log_message(self, *args):
        pass

    def _serve(self):
        srv = self.server
        length = self.headers.get("Content-Length")
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            body = self._read_chunked()
        else:
            n = int(length) if length and length.isdigit() else 0
            if n > MAX_BODY:
                self.send_error(413)
                return
            body = self.rfile.read(n) if n else b""
        headers = {k.lower(): v for k, v in self.headers.items()}
        req = Request(srv.name, self.command, self.path, headers, body,
                      self.connection.getsockname(), self.client_address)
        srv.record(req.log_entry())
        try:
            resp = srv.app.respond(req)
        except Exception:
            # A fault of the lab itself: answer 500 and leave the trace in the servers' log.
            traceback.print_exc()
            sys.stderr.flush()
            resp = Response(500, b"lab server error")
        if resp.delay_ms:
            if srv.stopping.wait(resp.delay_ms / 1000):
                return
        if resp.action == "reset":
            self.close_connection = True
            _reset(self.connection)
            return
        if resp.action == "eof":
            self.close_connection = True
            return
        if resp.action == "stall":
            srv.stopping.wait(STALL_LIMIT_S)
            self.close_connection = True
            return
        self.send_response_only(resp.status)
        for k, v in resp.headers.items():
            self.send_header(k, v)
        if "Content-Length" not in resp.headers:
            self.send_header("Content-Length", str(len(resp.body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(resp.body)

    def _read_chunked(self):
        out = b""
        while True:
            line = self.rfile.readline(1024).strip()
            size = int(line.split(b";")[0], 16)
            if size == 0:
                self.rfile.readline(1024)
                return out
            out += self.rfile.read(size)
            self.rfile.readline(1024)
            if len(out) > MAX_BODY:
                raise ValueError("body too large")

    do_GET = do_POST = do_DELETE = do_PUT = do_PATCH = do_HEAD = _serve


class HttpsServer:
    def __init__(self, name, address, port, contexts, app, conn_mode, record):
        """contexts: {"normal"|"wrong_name"|"unknown_ca"|"expired": ssl.SSLContext};
        conn_mode(): the mode for the next connection; record(dict): the event log."""
        self.name = name
        self.address = (address, port)
        self.contexts = contexts
        self.app = app
        self.conn_mode = conn_mode
        self.record = record
        self.stopping = threading.Event()
        self._held = []
        self._lock = threading.Lock()
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(self.address)
        self.sock.listen(128)
        self.sock.settimeout(0.5)

    def start(self):
        threading.Thread(target=self._accept_loop, name=f"accept-{self.name}", daemon=True).start()
        return self

    def stop(self):
        self.stopping.set()
        self.sock.close()
        with self._lock:
            for s in self._held:
                try:
                    s.close()
                except OSError:
                    pass

    def _accept_loop(self):
        while not self.stopping.is_set():
            try:
                conn, peer = self.sock.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            mode = self.conn_mode()
            self.record({"server": self.name, "kind": "connection", "mode": mode,
                         "local": conn.getsockname()[0], "peer": peer[0]})
            threading.Thread(target=self._connection, args=(conn, peer, mode), daemon=True).start()

    def _connection(self, conn, peer, mode):
        if mode == "reset":
            _reset(conn)
            return
        if mode == "eof":
            _close_cleanly(conn)
            return
        if mode == "stall":
            with self._lock:
                self._held.append(conn)
            self.stopping.wait(STALL_LIMIT_S)
            conn.close()
            return
        conn.settimeout(30)
        try:
            tls = self.contexts[mode].wrap_socket(conn, server_side=True)
        except (OSError, ssl.SSLError):
            conn.close()
            return
        try:
            _Handler(tls, peer, self)
        except Exception:
            pass
        finally:
            try:
                tls.close()
            except OSError:
                pass


def server_context(cert, key):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_2
    ctx.load_cert_chain(cert, key)
    ctx.set_alpn_protocols(["http/1.1"])
    return ctx


def lab_contexts(pki_dir):
    names = {"normal": "lab", "wrong_name": "wrong_name", "unknown_ca": "unknown_ca",
             "expired": "expired"}
    return {mode: server_context(f"{pki_dir}/{n}.crt", f"{pki_dir}/{n}.key")
            for mode, n in names.items()}

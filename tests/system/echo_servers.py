"""Echo servers for the leak tests, in the lab's internet namespace: TCP on 7070, UDP on 7072 and
53 (a DNS query comes back as it went, which is all the tests need of it), on each address given.

Usage: echo_servers.py ADDRESS..."""

import selectors
import socket
import sys

sel = selectors.DefaultSelector()
for address in sys.argv[1:]:
    fam = socket.AF_INET6 if ":" in address else socket.AF_INET
    listener = socket.socket(fam, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((address, 7070))
    listener.listen(64)
    listener.setblocking(False)
    sel.register(listener, selectors.EVENT_READ, "accept")
    for port in (7072, 53):
        u = socket.socket(fam, socket.SOCK_DGRAM)
        u.bind((address, port))
        u.setblocking(False)
        sel.register(u, selectors.EVENT_READ, "datagram")
print("listening", flush=True)

while True:
    for key, _ in sel.select():
        s = key.fileobj
        try:
            if key.data == "accept":
                conn, _ = s.accept()
                conn.setblocking(False)
                sel.register(conn, selectors.EVENT_READ, "stream")
            elif key.data == "datagram":
                data, peer = s.recvfrom(4096)
                s.sendto(data, peer)
            else:
                data = s.recv(4096)
                if data:
                    s.send(data)
                else:
                    sel.unregister(s)
                    s.close()
        except OSError:
            if key.data == "stream":
                sel.unregister(s)
                s.close()

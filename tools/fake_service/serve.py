#!/usr/bin/python3
"""The fake Quillon service on its own, as the local demo service.

  sudo /usr/bin/python3 tools/fake_service/serve.py [--listen 127.0.0.1:443] [--host api.quillon.test]

Makes a test CA and a server certificate on first use (in --pki), prints where the CA is, and
serves until interrupted. Codes "sent by e-mail" are printed on standard output.
"""

import argparse
import json
import signal
import sys

sys.dont_write_bytecode = True  # keep the source folders clean
import threading
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent / "lab"))

import fake_service  # noqa: E402
import https_server  # noqa: E402
import lab_pki  # noqa: E402


def main():
    p = argparse.ArgumentParser(description="fake Quillon service (demo)")
    p.add_argument("--listen", default="127.0.0.1:443", help="address:port (default 127.0.0.1:443)")
    p.add_argument("--host", default="api.quillon.test", help="the service host name")
    p.add_argument("--pki", default="/tmp/quillon-fake-service-pki",
                   help="folder of the test CA and certificate (made when missing)")
    p.add_argument("--script", help="JSON file with a list of scripted answers")
    p.add_argument("--no-demo-account", action="store_true")
    a = p.parse_args()

    address, _, port = a.listen.rpartition(":")
    pki = Path(a.pki) / a.host
    if not (pki / "lab.crt").exists():
        lab_pki.make_pki(pki, [f"DNS:{a.host}", f"IP:{address}"])
    service = fake_service.FakeService(a.host, with_demo_account=not a.no_demo_account)
    service.on_mail = lambda m: print(f"mail to {m['email']}: code {m['code']}", flush=True)
    if a.script:
        service.add_rules(json.loads(Path(a.script).read_text()))

    contexts = https_server.lab_contexts(pki)
    server = https_server.HttpsServer("service", address, int(port), contexts,
                                      fake_service.ServiceApp(service), lambda: "normal",
                                      lambda event: None).start()
    print(f"fake service on https://{a.host} at {a.listen}, API base {fake_service.API_BASE}")
    print(f"test CA: {pki / 'ca.crt'} (e.g. SSL_CERT_FILE={pki / 'ca.crt'})")
    if not a.no_demo_account:
        print("demo account: demo@quillon.test, password demo-password, e-mail code 123456")
    sys.stdout.flush()
    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    while not stop.wait(1):
        pass
    server.stop()


if __name__ == "__main__":
    main()

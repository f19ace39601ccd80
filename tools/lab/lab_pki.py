"""The lab's test certificates, made fresh at run time with the openssl command line.

ca.crt/ca.key      the test CA that the client namespace trusts
lab.crt/lab.key    every lab server name and address, signed by the test CA
wrong_name.crt     signed by the test CA for a name no client asks for
unknown_ca.crt     every lab name, signed by a CA nobody trusts
expired.crt        every lab name, signed by the test CA, validity over long ago
"""

import subprocess
from pathlib import Path


def _openssl(*args, cwd):
    done = subprocess.run(["openssl", *args], cwd=cwd, capture_output=True, text=True, timeout=30)
    if done.returncode != 0:
        raise RuntimeError(f"openssl {' '.join(args)}: {done.stderr.strip()}")


def _key(dir, name):
    _openssl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256",
             "-out", f"{name}.key", cwd=dir)


def _ca(dir, name, subject):
    _key(dir, name)
    _openssl("req", "-x509", "-new", "-key", f"{name}.key", "-out", f"{name}.crt", "-days", "30",
             "-subj", subject, "-addext", "basicConstraints=critical,CA:TRUE",
             "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=dir)


def _leaf_ext(dir, name, sans):
    ext = dir / f"{name}.ext"
    ext.write_text("basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\n"
                   "extendedKeyUsage=serverAuth\nsubjectAltName=" + ",".join(sans) + "\n")
    return ext.name


def _leaf(dir, name, ca, sans, serial):
    _key(dir, name)
    _openssl("req", "-new", "-key", f"{name}.key", "-out", f"{name}.csr", "-subj", f"/CN={name}",
             cwd=dir)
    _openssl("x509", "-req", "-in", f"{name}.csr", "-CA", f"{ca}.crt", "-CAkey", f"{ca}.key",
             "-set_serial", str(serial), "-days", "30", "-out", f"{name}.crt",
             "-extfile", _leaf_ext(dir, name, sans), cwd=dir)


def _expired_leaf(dir, name, ca, sans):
    # `openssl x509` cannot back-date a certificate; `openssl ca` can.
    _key(dir, name)
    _openssl("req", "-new", "-key", f"{name}.key", "-out", f"{name}.csr", "-subj", f"/CN={name}",
             cwd=dir)
    db = dir / "ca-db"
    db.mkdir(exist_ok=True)
    (db / "index.txt").write_text("")
    (db / "serial").write_text("1000\n")
    (dir / "ca.cnf").write_text(
        "[ca]\ndefault_ca = lab\n[lab]\n"
        f"database = {db}/index.txt\nnew_certs_dir = {db}\nserial = {db}/serial\n"
        "default_md = sha256\npolicy = any\nunique_subject = no\n"
        "[any]\ncommonName = supplied\n")
    _openssl("ca", "-batch", "-notext", "-config", "ca.cnf", "-cert", f"{ca}.crt",
             "-keyfile", f"{ca}.key", "-in", f"{name}.csr", "-out", f"{name}.crt",
             "-startdate", "20200101000000Z", "-enddate", "20200201000000Z",
             "-extfile", _leaf_ext(dir, name, sans), cwd=dir)


def lab_sans(topology):
    names, addresses = set(), set()
    for server in topology["servers"].values():
        if "host" in server:
            names.add(server["host"])
        addresses.add(server["address"])
    names.add(topology["vless"]["host"])
    addresses.update(topology["vless"]["addresses"])
    return [f"DNS:{n}" for n in sorted(names)] + [f"IP:{a}" for a in sorted(addresses)]


def make_pki(dir, sans):
    """Makes the test CA and the four server certificates for `sans` in `dir`."""
    dir = Path(dir)
    dir.mkdir(parents=True, exist_ok=True)
    _ca(dir, "ca", "/CN=Quillon Lab Test CA")
    _ca(dir, "other_ca", "/CN=Untrusted Test CA")
    _leaf(dir, "lab", "ca", sans, 1)
    _leaf(dir, "wrong_name", "ca", ["DNS:wrong.quillon.test"], 2)
    _leaf(dir, "unknown_ca", "other_ca", sans, 3)
    _expired_leaf(dir, "expired", "ca", sans)
    return dir


def make_lab_pki(dir, topology):
    return make_pki(dir, lab_sans(topology))

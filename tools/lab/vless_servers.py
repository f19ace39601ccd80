"""VLESS servers of the reference proxy core for the lab, and the outbound objects that reach
them, as the app builds them for "connect"."""

SERVER_NAME = "vless.quillon.test"
WS_PATH = "/quillon"
LAB_NETWORKS = ["198.51.100.0/24", "203.0.113.0/24"]


def ws_tls_server(lab, address, user, send_through=None):
    """A VLESS server over WebSocket and TLS on address:443. With `send_through`, its own
    connections leave from that address, so lab servers can tell which VLESS server came."""
    pki = lab.state_dir / "pki"
    freedom = {"protocol": "freedom", "tag": "direct",
               # The lab's addresses are documentation ranges, which the server refuses by default.
               "settings": {"finalRules": [{"action": "allow", "ip": LAB_NETWORKS}]}}
    if send_through:
        freedom["sendThrough"] = send_through
    return {
        "log": {"loglevel": "warning"},
        "inbounds": [{
            "listen": address, "port": 443, "protocol": "vless",
            "settings": {"clients": [{"id": user}], "decryption": "none"},
            "streamSettings": {
                "network": "ws", "security": "tls",
                "tlsSettings": {"certificates": [{"certificateFile": str(pki / "lab.crt"),
                                                  "keyFile": str(pki / "lab.key")}]},
                "wsSettings": {"path": WS_PATH}},
        }],
        "outbounds": [freedom],
    }


def ws_tls_outbound(address, user):
    return {
        "protocol": "vless",
        "settings": {"vnext": [{"address": address, "port": 443,
                                "users": [{"id": user, "encryption": "none", "flow": ""}]}]},
        "streamSettings": {"network": "ws", "security": "tls",
                           "tlsSettings": {"serverName": SERVER_NAME},
                           "wsSettings": {"path": WS_PATH, "host": SERVER_NAME}},
    }

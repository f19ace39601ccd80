#pragma once
// What the core's TUN tests in the network lab start: a VLESS-over-TLS server of the reference
// core in the "internet" namespace, a UDP echo there, and this core (core_runner) in the client
// namespace with a TUN inbound, the DNS outbound and a VLESS outbound to that server.

#include <fstream>
#include <memory>
#include <string>

#include "lab_process.h"
#include "network_lab.h"
#include "peer_process.h"

namespace quillon::core::test {

inline constexpr const char* kTunLabUser = "27848739-7e62-4138-9fd3-098a63964b6b";
inline constexpr const char* kTunLabVlessAddress = "203.0.113.30";
inline constexpr const char* kTunLabUdpEcho = "203.0.113.45";  // port 9999

// The core's document: a TUN inbound routed into the tunnel, DNS to the core's resolver (the
// lab's DoH servers), everything else to the "proxy" outbound.
inline std::string tunLabCoreConfig(const lab::NetworkLab& lab) {
  return std::string(R"({"log":{"loglevel":"none"},
      "dns":{"servers":["https://)") + lab.address("doh1") + R"(/dns-query","https://)" + lab.address("doh2") + R"(/dns-query"]},
      "inbounds":[{"tag":"tun","protocol":"tun","settings":{"name":"Quillon","desc":"Quillon VPN","mtu":1280,
        "gateway":["172.31.255.1/30","fdfe:dcba:9876::1/126"],"dns":["172.31.255.2"],
        "autoSystemRoutingTable":["0.0.0.0/1","128.0.0.0/1","::/1","8000::/1"],
        "autoOutboundsInterface":"auto","autoSystemWfpBlockLeak":[]}}],
      "outbounds":[{"tag":"block","protocol":"blackhole"},{"tag":"control-direct","protocol":"freedom"},
        {"tag":"dns","protocol":"dns"}],
      "routing":{"rules":[{"type":"field","inboundTag":["tun"],"port":"53","outboundTag":"dns"},
        {"type":"field","network":"tcp,udp","outboundTag":"proxy"}]}})";
}

// Writes the server's configuration, the core's and its outbound's into `dir`.
inline void writeTunLabConfigs(const lab::NetworkLab& lab, const std::string& dir) {
  std::string cert = lab.info().at("server_cert").get<std::string>();
  std::string key = lab.info().at("server_key").get<std::string>();
  std::ofstream(dir + "/vless-server.json") << R"({"log":{"loglevel":"warning"},"inbounds":[{"listen":")" << kTunLabVlessAddress
      << R"(","port":443,"protocol":"vless","settings":{"clients":[{"id":")" << kTunLabUser
      << R"("}],"decryption":"none"},"streamSettings":{"network":"raw","security":"tls","tlsSettings":{"certificates":[{"certificateFile":")"
      << cert << R"(","keyFile":")" << key << R"("}]}}}],
      "outbounds":[{"protocol":"freedom","tag":"direct","settings":{"finalRules":[{"action":"allow","ip":["203.0.113.0/24","fd51:5c00::/32"]}]}}]})";
  std::ofstream(dir + "/core.json") << tunLabCoreConfig(lab);
  std::ofstream(dir + "/proxy.json") << R"({"tag":"proxy","protocol":"vless","settings":{"vnext":[{"address":")" << kTunLabVlessAddress
      << R"(","port":443,"users":[{"id":")" << kTunLabUser << R"(","encryption":"none"}]}]},
      "streamSettings":{"network":"raw","security":"tls","tlsSettings":{"serverName":"vless.quillon.test","fingerprint":"chrome","allowInsecure":false}}})";
}

// The server, once it listens (nullptr, with its log in `dir`, if it never does).
inline std::unique_ptr<PeerProcess> startTunLabServer(const lab::NetworkLab& lab, const std::string& dir) {
  auto server = std::make_unique<PeerProcess>(
      "/usr/sbin/ip", tail(lab.internetCommand({QUILLON_XRAY_PATH, "run", "-c", dir + "/vless-server.json"})),
      dir + "/vless-server.log");
  std::string probe = std::string("bash -c 'exec 3<>/dev/tcp/") + kTunLabVlessAddress + "/443' 2>/dev/null";
  if (!waitFor([&] { return lab.runInternet(probe).exitCode == 0; }, 10000)) return nullptr;
  return server;
}

inline std::unique_ptr<PeerProcess> startTunLabUdpEcho(const lab::NetworkLab& lab, const std::string& dir) {
  return std::make_unique<PeerProcess>(
      "/usr/sbin/ip",
      tail(lab.internetCommand({"/usr/bin/python3", "-c",
                                "import socket\ns=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\ns.bind(('" +
                                    std::string(kTunLabUdpEcho) + "',9999))\nwhile True:\n d,a=s.recvfrom(65535)\n s.sendto(d,a)\n"})),
      dir + "/udp-echo.log");
}

// The core on the configurations in `dir`, once it says "ready" (nullptr if it never does).
inline std::unique_ptr<PeerProcess> startTunLabCore(const lab::NetworkLab& lab, const std::string& dir) {
  auto core = std::make_unique<PeerProcess>(
      "/usr/sbin/ip", tail(lab.clientCommand({QUILLON_CORE_RUNNER, dir + "/core.json", dir + "/proxy.json"})), dir + "/core.log");
  if (!waitFor([&] { return slurp(dir + "/core.log").find("ready") != std::string::npos; }, 10000)) return nullptr;
  return core;
}

}  // namespace quillon::core::test

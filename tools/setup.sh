#!/usr/bin/env bash
# Installs everything the build, the tests and the network lab need on a fresh Debian 12 machine.
# Safe to run again: apt skips what is installed, go install skips what is built.
set -euo pipefail

if [ "$(id -u)" -ne 0 ]; then
  exec sudo -E bash "$0" "$@"
fi

export DEBIAN_FRONTEND=noninteractive

packages=(
  # toolchain
  build-essential cmake ninja-build ccache pkg-config git
  clang-14 libclang-rt-14-dev llvm-14 clang-format-14
  # engine
  libboost1.81-dev libboost-url1.81-dev
  nlohmann-json3-dev libssl-dev libnghttp2-dev libmnl-dev libnftnl-dev libnftables-dev
  # the system resolver's D-Bus API (sd-bus)
  libsystemd-dev
  # app
  qt6-base-dev qt6-base-dev-tools libsecret-1-dev
  # screens: Qt Quick with the Material style, the app's font, SVG icons
  qt6-declarative-dev qml6-module-qtquick-controls qml6-module-qtquick-layouts
  qml6-module-qtquick-shapes qml6-module-qtquick-templates qml6-module-qtquick-window
  qml6-module-qtquick-dialogs qml6-module-qtqml-workerscript libqt6svg6 fonts-manrope
  # Qt Quick Test, for the screens' component tests
  qml6-module-qttest
  # QR codes drawn by the app (libqrencode) and read back from screenshots by its tests (zbarimg)
  libqrencode-dev zbar-tools
  # QR codes read by the scan page (ZXing-cpp) from images, screenshots and the camera (Qt Multimedia)
  libzxing-dev qt6-multimedia-dev qml6-module-qtmultimedia
  # desktop integration: the link handler, the engine's polkit action
  desktop-file-utils xdg-utils pkexec
  # the Debian package: icons drawn from the SVG, its checks (lintian, AppStream metadata)
  librsvg2-bin lintian appstream
  # end-to-end tests of the window: X server, tray host, D-Bus, the accessibility bus and its
  # Python client, screenshots
  xvfb trayer dbus at-spi2-core python3-pyatspi python3-xlib xdotool imagemagick x11-utils
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev python3 valgrind
  # network lab
  iproute2 nftables iputils-ping curl openssl procps psmisc
  # packet captures of the leak tests; Python's D-Bus (Gio) for the scripted system resolver
  tcpdump python3-gi
  # an HTTP/2 server for the HTTP/2 client's tests
  nghttp2-server
  # second VLESS server implementation for the proxy core's interop tests
  v2ray
  # the lab's WireGuard peer is configured with wg; Debian's wireguard-go and iperf3 for the
  # WireGuard benchmark
  wireguard-tools wireguard-go iperf3
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if [ "${#missing[@]}" -gt 0 ]; then
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# Test peers built from the Go module proxy land here.
export GOBIN=/usr/local/lib/quillon-peers
mkdir -p "$GOBIN"

# The reference proxy core, as the server side of interoperability tests. Pinned: the module
# proxy serves this release of it.
if [ ! -x "$GOBIN/xray" ]; then
  GOFLAGS=-mod=mod go install github.com/xtls/xray-core/main@v1.260327.0
  mv "$GOBIN/main" "$GOBIN/xray"
fi

# The WireGuard data plane the engine ships beside itself as its verified driver. Pinned: the
# current implementation, with TUN offloads; the build records its digest.
if [ ! -x "$GOBIN/wireguard-go" ]; then
  GOFLAGS=-mod=mod go install golang.zx2c4.com/wireguard@v0.0.0-20261024220952-b3bc704ef0ee
  mv "$GOBIN/wireguard" "$GOBIN/wireguard-go"
fi

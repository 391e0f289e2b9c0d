#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need. Safe to run again.
set -euo pipefail

packages=(
  # toolchain
  build-essential g++ cmake ninja-build ccache mold pkg-config git
  clang libclang-rt-14-dev clang-format
  # kernel
  libboost1.81-all-dev libyaml-cpp-dev libre2-dev libpcre2-dev libicu-dev libssl-dev libsodium-dev libldns-dev libnghttp2-dev libnghttp3-dev
  # application
  qt6-base-dev qt6-base-dev-tools qt6-declarative-dev qcoro-qt6-dev libqt6sql6-sqlite libsqlite3-dev
  # icons: SVG pictures
  qt6-svg-dev
  # AVIF pictures in help articles (Qt has no reader), invitation QR codes
  libavif-dev libqrencode-dev
  # the in-app service center's web view
  qt6-webengine-dev qml6-module-qtwebengine qml6-module-qtwebchannel
  # the greyscale effect's shader, compiled at build time
  qt6-shadertools-dev
  # application run time: Qt Quick and its controls, URL-scheme registration, fonts for the Chinese status lines
  qml6-module-qtquick qml6-module-qtquick-controls qml6-module-qtquick-templates qml6-module-qtquick-layouts
  qml6-module-qtquick-window qml6-module-qtqml qml6-module-qtqml-models qml6-module-qtqml-workerscript xdg-utils fonts-wqy-microhei
  # the code editor's font
  fonts-jetbrains-mono
  # the message tables' font coverage test reads the installed fonts
  libfontconfig-dev
  # colour emoji in names, drawn alike everywhere
  fonts-noto-color-emoji
  # the "Icons" font is built from its drawings at build time
  python3-fonttools
  # headless windows for the shell's tests and run.sh without a display
  xvfb xauth
  # tests and benchmarks
  googletest libgtest-dev libgmock-dev libbenchmark-dev sqlite3 jq tinyproxy iproute2
  age python3
  # TLS and HTTP peers
  ca-certificates openssl nginx-light
  # test peers
  dnsmasq-base openvpn
  # WireGuard peer: the user-space implementation on a TUN, configured with wg
  wireguard-go wireguard-tools
  # OpenVPN data channel: comp-lzo framing
  liblzo2-dev
  # controller tests and benchmark: a WebSocket client, DNS over HTTPS (and kdig +quic for DNS over QUIC), an HTTP
  # load generator
  python3-websockets knot-dnsutils wrk
  unbound
  # cache file, DNS server tests and benchmarks
  liblmdb-dev lmdb-utils python3-msgpack util-linux bind9-dnsutils dnsperf
  # geodata: schema, MaxMind reader, upgrade packages, and the test fixtures' writers
  libprotobuf-dev protobuf-compiler libmaxminddb-dev libarchive-dev libmaxmind-db-writer-perl mmdb-bin
  # geodata seeds: the country data they are made from, and the library that names its countries
  geoip-database libgeoip1
  # core (gzip bodies of the subscription fetch)
  zlib1g-dev
  # TLS engine: compressed server certificates
  libbrotli-dev libzstd-dev
  # TLS engine interop: GnuTLS's server
  gnutls-bin
  # TLS engine: the real browsers whose hellos the templates are held against (headless)
  chromium firefox-esr
  # ECH: NSS's selfserv and tstclnt (0xFE0D) as the independent peer; REALITY: an HTTP/2 server for the fallback
  libnss3-tools nghttp2-server
  # TLS engine: every fingerprint's hello read by a dissector of its own
  tshark
  # SOCKS inbound tests: the real client that fetches through the port
  curl
  # TUN tests: pings through the device
  iputils-ping
  # rule bundle tests: 7zz writes the 7z archive they open
  7zip
  # shell tests under X: a window manager, input driving, desktop entry checks; X11 hints; Qt's own translations
  openbox xdotool desktop-file-utils libxcb1-dev qt6-translations-l10n
  # the real program driven from outside: a session bus, the accessibility bus and its Python bindings
  dbus at-spi2-core gir1.2-atspi-2.0 python3-gi
  # QR codes: zbar decodes the picked image; qrencode writes the tests' images
  libzbar-dev qrencode
  # load-balance groups: registrable domains through libpsl over Debian's public-suffix list
  libpsl-dev publicsuffix
  # harvelin test node: X25519 and HKDF, XChaCha20-Poly1305
  python3-cryptography python3-nacl
  # HTTP and SOCKS5 outbound tests and the mixed-port benchmark: upstream SOCKS5 servers (users; UDP ASSOCIATE)
  microsocks dante-server
  # the Features panel's copied proxy commands run in the shells they are for
  fish
  # multiplexing tests: smux, yamux and h2mux peers built offline from Debian's Go libraries
  golang-go golang-github-xtaci-smux-dev golang-github-hashicorp-yamux-dev golang-golang-x-net-dev
  # system proxy: gsettings and GNOME's proxy schema (the desktop-proxy tests write a keyfile backend)
  libglib2.0-bin gsettings-desktop-schemas
  # KDE's own reader and writer of kioslaverc: the desktop-proxy tests read what the KDE backend leaves
  libkf5config-bin
  # UI kit: the blur of sheets and headers; Qt Quick Test for the kit's views
  qml6-module-qt5compat-graphicaleffects qml6-module-qttest
  # tunnel forwarder tests and benchmark: loopback echo peers and the reference forwarder
  ncat socat
  # Shadowsocks outbound tests: the Debian node; BLAKE3 key derivation of the 2022 test node
  shadowsocks-libev b3sum
  # Shadowsocks plugin tests: the Debian obfs and v2ray-plugin peers
  simple-obfs shadowsocks-v2ray-plugin
  # Snell test node: its Argon2id keys
  python3-argon2
  # kcptun plugin: its ciphers and Snappy framing; the Debian tools as peers; Python's Snappy for the codec tests
  libgcrypt20-dev libsnappy-dev kcptun python3-snappy
  # the TUN's user-space TCP/IP stack; its benchmark's load
  liblwip-dev iperf3
  # QUIC sniffing tests: a real client's Initial packets; QUIC transport interop: ngtcp2's example server
  ngtcp2-client ngtcp2-server
  # VLESS codec tests: a V2Ray server speaks the request, the response and UDP datagrams
  v2ray
  # Trojan outbound and server tests and benchmark: the Debian server and client
  trojan
  # TrustTunnel server tests: an HTTP/2 client apart from ours sends the CONNECT forms
  python3-h2
  # "ssh" outbound: libssh2; its tests and benchmark: Debian's sshd and dropbear
  libssh2-1-dev openssh-server dropbear-bin
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

# msgpack-cxx is header-only, but its Debian package depends on libboost-dev (1.74), which conflicts with
# Boost 1.81: its headers are unpacked from the package into /opt/tarvolen/msgpack-cxx instead (used with
# MSGPACK_NO_BOOST).
msgpack_dir=/opt/tarvolen/msgpack-cxx
install_msgpack() {
  [ -f "$msgpack_dir/usr/include/msgpack.hpp" ] && return 0
  local tmp
  tmp=$(mktemp -d)
  chmod 755 "$tmp"
  # The package lists may be missing when nothing else had to be installed.
  (cd "$tmp" && { "${sudo_cmd[@]}" apt-get download -q libmsgpack-cxx-dev ||
    { "${sudo_cmd[@]}" apt-get update -q && "${sudo_cmd[@]}" apt-get download -q libmsgpack-cxx-dev; }; })
  "${sudo_cmd[@]}" mkdir -p "$msgpack_dir"
  "${sudo_cmd[@]}" dpkg-deb -x "$tmp"/libmsgpack-cxx-dev_*.deb "$msgpack_dir"
  rm -rf "$tmp"
}
sudo_cmd=()
[ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)

[ ${#missing[@]} -eq 0 ] && { install_msgpack; exit 0; }

export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -q
"${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
# unbound is only a peer that tests start themselves: its system service stays off where there is one.
if command -v systemctl >/dev/null && systemctl is-active -q unbound 2>/dev/null; then
  "${sudo_cmd[@]}" systemctl disable --now unbound || true
fi
install_msgpack

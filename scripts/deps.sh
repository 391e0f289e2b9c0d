#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need. Safe to run again.
set -euo pipefail

packages=(
  # toolchain
  build-essential g++ cmake ninja-build ccache mold pkg-config git
  clang libclang-rt-14-dev
  # kernel
  libboost1.81-all-dev libyaml-cpp-dev libre2-dev libicu-dev libssl-dev libsodium-dev libldns-dev libnghttp2-dev
  # application
  qt6-base-dev qt6-base-dev-tools qt6-declarative-dev qcoro-qt6-dev libqt6sql6-sqlite libsqlite3-dev
  # application run time: Qt Quick and its controls, URL-scheme registration, fonts for the Chinese status lines
  qml6-module-qtquick qml6-module-qtquick-controls qml6-module-qtquick-templates qml6-module-qtquick-layouts
  qml6-module-qtquick-window qml6-module-qtqml qml6-module-qtqml-workerscript xdg-utils fonts-wqy-microhei
  # headless windows for the shell's tests and run.sh without a display
  xvfb xauth
  # tests and benchmarks
  googletest libgtest-dev libgmock-dev libbenchmark-dev sqlite3 jq tinyproxy iproute2
  age python3
  # TLS and HTTP peers
  ca-certificates openssl nginx-light
  # test peers
  dnsmasq-base
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo_cmd=()
[ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -q
"${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"

#!/usr/bin/env bash
# One large curl download from a loopback nginx through an SSH server, each fetched RUNS times (the best is
# reported): the kernel's mixed port and an "ssh" proxy to Debian's sshd, next to OpenSSH's own dynamic forward
# (ssh -D) to the same sshd, once with its default cipher and once with the cipher and MAC the kernel's
# connection negotiated (read from sshd's log). The kernel runs in the Shadowsocks benchmark's core program.
# Usage: bench/ssh/run.sh <build dir> [file size in MiB, default 256] [runs, default 3]
set -euo pipefail
build=${1:?build directory}
mib=${2:-256}
runs=${3:-3}
core="$build/bench/shadowsocks/korvel_ss_core_bench"
[ -x "$core" ] || { echo "build $core first (target korvel_ss_core_bench)" >&2; exit 1; }
[ -x /usr/sbin/sshd ] || { echo "openssh-server is not installed" >&2; exit 1; }
user=$(id -un)

. "$(dirname "$0")/../support/loopback_download.sh"
serve_file
node=$(free_port)
start_sshd "$node"
wait_port "$node"

mixed=$(free_port)
cat > "$work/core.yaml" <<YAML
mixed-port: $mixed
bind-address: 127.0.0.1
allow-lan: false
mode: rule
log-level: silent
proxies:
  - {name: s, type: ssh, server: 127.0.0.1, port: $node, username: $user, private-key: '$work/id',
     host-key: ['$(cut -d' ' -f1,2 "$work/host.pub")']}
rules:
  - MATCH,s
YAML
serve_core "$mixed"

forward() {  # local port, extra ssh options...
  local port=$1; shift
  ssh -N -D "127.0.0.1:$port" -i "$work/id" -p "$node" -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null \
    -o LogLevel=ERROR "$@" "$user@127.0.0.1" & fwd=$!
  wait_port "$port"
}

echo "one ${mib} MiB download, best of $runs"
printf '%-58s %s\n' "straight from nginx" "$(fmt "$(best)")"
printf '%-58s %s\n' "mixed port --socks5 -> ssh proxy -> sshd" "$(fmt "$(best --socks5 "127.0.0.1:$mixed")")"
# The kernel's connection is the first sshd served: its negotiated cipher and MAC.
kex=$(grep -m1 'kex: client->server cipher:' "$work/sshd.log" || true)
cipher=$(sed -n 's/.*cipher: \([^ ]*\) MAC: \([^ ]*\) .*/\1/p' <<<"$kex")
mac=$(sed -n 's/.*cipher: \([^ ]*\) MAC: \([^ ]*\) .*/\2/p' <<<"$kex")
echo "(ssh proxy negotiated: cipher ${cipher:-?}, MAC ${mac:-?})"
port=$(free_port); forward "$port"
printf '%-58s %s\n' "ssh -D --socks5 -> sshd (its default cipher)" "$(fmt "$(best --socks5 "127.0.0.1:$port")")"
stop "$fwd"
if [ -n "$cipher" ]; then
  port=$(free_port); forward "$port" -c "$cipher" ${mac:+-m "$mac"}
  printf '%-58s %s\n' "ssh -D --socks5 -> sshd ($cipher, ${mac:-implicit MAC})" "$(fmt "$(best --socks5 "127.0.0.1:$port")")"
  stop "$fwd"
fi

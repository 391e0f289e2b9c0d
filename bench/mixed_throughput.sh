#!/usr/bin/env bash
# Bytes per second of one large curl download from a loopback nginx, in one run on one file: through the
# kernel's mixed port as a SOCKS5 client (tunnel -> DIRECT), through dante-server, through microsocks, and
# straight from nginx. Each way is fetched RUNS times; the best is reported.
# Usage: bench/mixed_throughput.sh <build dir> [file size in MiB, default 512] [runs, default 3]
set -euo pipefail
build=${1:?build directory}
mib=${2:-512}
runs=${3:-3}
port_exe="$build/bench/mixed_throughput/korvel_mixed_port_bench"
[ -x "$port_exe" ] || { echo "build $port_exe first (target korvel_mixed_port_bench)" >&2; exit 1; }

. "$(dirname "$0")/support/loopback_download.sh"
serve_file

dante=$(free_port)
cat > "$work/danted.conf" <<DANTE
logoutput: $work/danted.log
internal: 127.0.0.1 port = $dante
external: 127.0.0.1
clientmethod: none
socksmethod: none
user.privileged: root
user.unprivileged: nobody
client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }
socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }
DANTE
danted -f "$work/danted.conf" -p "$work/danted.pid" & pids+=($!)

micro=$(free_port)
microsocks -i 127.0.0.1 -p "$micro" >/dev/null 2>&1 & pids+=($!)

mixed=$(free_port)
exec 3> >("$port_exe" "127.0.0.1:$mixed" > "$work/mixed.addr")
for p in "$dante" "$micro" "$mixed"; do wait_port "$p"; done

direct=$(best)
kernel=$(best --socks5 "127.0.0.1:$mixed")
dante_s=$(best --socks5 "127.0.0.1:$dante")
micro_s=$(best --socks5 "127.0.0.1:$micro")

echo "one ${mib} MiB download, best of $runs"
printf '%-36s %s\n' "straight from nginx" "$(fmt "$direct")"
printf '%-36s %s\n' "mixed port --socks5 -> DIRECT" "$(fmt "$kernel")"
printf '%-36s %s\n' "dante-server --socks5" "$(fmt "$dante_s")"
printf '%-36s %s\n' "microsocks --socks5" "$(fmt "$micro_s")"

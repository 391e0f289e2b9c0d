#!/bin/sh
# iperf3 TCP and UDP between two namespaces over a veth, bare and through the TUN (each stack), with the TUN
# process's CPU seconds per GiB carried. Needs root, iperf3 and the built korvel_tun_host_bench.
# Usage: bench/tun/run.sh <build dir>
set -eu
build=${1:-build-dev}
host="$build/bench/tun/korvel_tun_host_bench"
[ "$(id -u)" = 0 ] || { echo "needs root" >&2; exit 1; }
command -v iperf3 >/dev/null || { echo "needs iperf3" >&2; exit 1; }
core=tvbc$$ peer=tvbp$$
cleanup() { ip netns del "$core" 2>/dev/null || true; ip netns del "$peer" 2>/dev/null || true; }
trap cleanup EXIT
ip netns add "$core"; ip netns add "$peer"
ip link add tvbc$$ type veth peer name tvbp$$
ip link set tvbc$$ netns "$core"; ip link set tvbp$$ netns "$peer"
ip -n "$core" addr add 10.232.0.1/24 dev tvbc$$; ip -n "$core" link set tvbc$$ up; ip -n "$core" link set lo up
ip -n "$peer" addr add 10.232.0.2/24 dev tvbp$$; ip -n "$peer" link set tvbp$$ up; ip -n "$peer" link set lo up
ip -n "$core" route add default via 10.232.0.2
ip netns exec "$peer" iperf3 -s -D -B 10.232.0.2
sleep 0.5

measure() { # label, extra iperf3 flags
  out=$(ip netns exec "$core" iperf3 -c 10.232.0.2 -t 5 -J $2)
  bps=$(printf '%s' "$out" | python3 -c 'import json,sys; d=json.load(sys.stdin)["end"]; s=d.get("sum_received") or d["sum"]; print(s["bits_per_second"], s["bytes"])')
  echo "$1 $bps"
}

echo "# label bits_per_second bytes"
measure "veth-tcp" ""
measure "veth-udp" "-u -b 0"
for stack in gvisor system mixed; do for proto in tcp udp; do
  flags=""; [ "$proto" = udp ] && flags="-u -b 0"
  fifo=$(mktemp -u); mkfifo "$fifo"
  ip netns exec "$core" "$host" "$stack" < "$fifo" > /tmp/tvb_host.$$ 2>&1 &
  exec 3>"$fifo"
  sleep 1
  line=$(measure "tun-$stack-$proto" "$flags")
  exec 3>&-
  wait
  cpu=$(awk '/^cpu/{print $2}' /tmp/tvb_host.$$)
  bytes=$(echo "$line" | awk '{print $3}')
  echo "$line cpu_s_per_GiB=$(python3 -c "print(round($cpu/($bytes/2**30),3))")"
  rm -f "$fifo" /tmp/tvb_host.$$
done; done

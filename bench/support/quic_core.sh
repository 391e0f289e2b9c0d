# Sourced by the QUIC download benchmarks (bench/hysteria, bench/hysteria2, bench/tuic) once they have set build,
# mib, runs and cert_name: the core program checked, the loopback download helpers with nginx serving the file,
# a certificate for cert_name, and a core of one listener and one proxy "p" that the file's port is routed to.
# A sanitizer build of the core reports OpenSSL's per-thread state at exit; figures come from release builds.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0}
core="$build/bench/shadowsocks/korvel_ss_core_bench"
[ -x "$core" ] || { echo "build $core first (target korvel_ss_core_bench)" >&2; exit 1; }
uuid=b831381d-6324-4d53-ad4f-8cda48b30811

. "$(dirname "${BASH_SOURCE[0]}")/loopback_download.sh"
serve_file
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj "/CN=$cert_name" \
  -keyout "$work/key.pem" -out "$work/cert.pem" >/dev/null 2>&1

own=$(free_port); mixed=$(free_port)
# The core with the listener entry (on 127.0.0.1:$own; none when empty) and the proxy entry, both whole.
start_core() {
  local listeners=""
  [ -n "$1" ] && listeners="listeners:
  - $1"
  cat > "$work/core.yaml" <<YAML
mixed-port: $mixed
bind-address: 127.0.0.1
allow-lan: false
mode: rule
log-level: silent
$listeners
proxies:
  - $2
rules:
  - DST-PORT,$web,p
  - MATCH,DIRECT
YAML
  serve_core "$mixed"
  sleep 0.3  # the UDP listener has no port to wait for
}
stop_core() { end_core "$mixed"; }
# One fetch way: label, listener entry, proxy entry; the best of RUNS through the mixed port.
run_way() {
  start_core "$2" "$3"
  line "$1" "$(best --socks5 "127.0.0.1:$mixed")"
  stop_core
}
line() { printf '%-72s %s\n' "$1" "$(fmt "$2")"; }

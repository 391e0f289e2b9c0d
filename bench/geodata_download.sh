#!/usr/bin/env bash
# Peak resident memory of one geodata update whose body is larger than the download limit: a sparse file of
# SIZE MiB (default 300) served by a loopback python3 http.server. The update must fail with the limit's error,
# keep the old file, and stay far below the body's size in memory.
# Usage: bench/geodata_download.sh <build dir> [size in MiB, default 300]
set -euo pipefail
build=${1:?build directory}
mib=${2:-300}
exe="$build/bench/geodata_download/korvel_geodata_download_bench"
[ -x "$exe" ] || { echo "build $exe first (target korvel_geodata_download_bench)" >&2; exit 1; }
work=$(mktemp -d)
pid=
cleanup() { [ -n "$pid" ] && kill "$pid" 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT
mkdir -p "$work/www" "$work/home"
truncate -s "${mib}M" "$work/www/GeoSite.dat"
echo "old" > "$work/home/GeoSite.dat"
port=$((20000 + RANDOM % 12000))
/usr/bin/python3 -m http.server "$port" --bind 127.0.0.1 --directory "$work/www" >/dev/null 2>&1 & pid=$!
for _ in $(seq 100); do (exec 9<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break; sleep 0.1; done
"$exe" "$work/home" "http://127.0.0.1:$port/GeoSite.dat"
echo "old file kept: $([ "$(cat "$work/home/GeoSite.dat")" = old ] && echo yes || echo no)"

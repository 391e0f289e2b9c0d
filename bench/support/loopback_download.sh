# Sourced by the download benchmarks: a scratch directory and the processes started, all ended on exit; free
# loopback ports; a loopback nginx serving one file of random bytes; the core program serving a configuration and
# its UDP echo; the best curl speed of RUNS fetches; a timed fetch, medians and ratios for the side-by-side runs.
# The caller sets mib, runs and core first.
work=$(mktemp -d)
pids=()
cleanup() {
  for fd in 3 4; do eval "exec $fd>&-" 2>/dev/null || true; done
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# A free loopback port below the ephemeral range.
free_port() {
  local p
  for _ in $(seq 200); do
    p=$((20000 + RANDOM % 12000))
    if ! (exec 9<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then echo "$p"; return; fi
  done
  echo "no free port" >&2; exit 1
}
wait_port() {
  for _ in $(seq 100); do (exec 9<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return; sleep 0.1; done
  echo "nothing listens on $1" >&2; exit 1
}
stop() { kill "$1" 2>/dev/null || true; wait "$1" 2>/dev/null || true; }

# Debian's dante SOCKS5 server without authentication on 127.0.0.1:<port>.
start_danted() {
  cat > "$work/danted.conf" <<DANTE
logoutput: $work/danted.log
internal: 127.0.0.1 port = $1
external: 127.0.0.1
clientmethod: none
socksmethod: none
user.privileged: root
user.unprivileged: nobody
client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }
socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }
DANTE
  danted -f "$work/danted.conf" -p "$work/danted.pid" & pids+=($!)
}

# OpenSSH's sshd on 127.0.0.1:<port> taking the key $work/id (made here), logging to $work/sshd.log.
start_sshd() {
  mkdir -p /run/sshd 2>/dev/null || true
  ssh-keygen -q -t ed25519 -N '' -f "$work/host"
  ssh-keygen -q -t ed25519 -N '' -f "$work/id"
  cp "$work/id.pub" "$work/authorized_keys"
  cat > "$work/sshd.conf" <<CONF
Port $1
ListenAddress 127.0.0.1
HostKey $work/host
PidFile none
AuthorizedKeysFile $work/authorized_keys
StrictModes no
UsePAM no
PermitRootLogin yes
AllowTcpForwarding yes
LogLevel DEBUG1
CONF
  /usr/sbin/sshd -D -f "$work/sshd.conf" -E "$work/sshd.log" & pids+=($!)
}

# nginx on a free port with $mib MiB of random bytes; sets web (its port) and url (the file's). The caller may
# set nginx_extra to more server blocks for the same root.
serve_file() {
  mkdir -p "$work/www"
  head -c "$((mib * 1024 * 1024))" /dev/urandom > "$work/www/big.bin"
  web=$(free_port)
  cat > "$work/nginx.conf" <<NGINX
daemon off;
master_process off;
pid $work/nginx.pid;
error_log $work/error.log;
events { worker_connections ${nginx_connections:-64}; }
http {
  access_log off;
  client_body_temp_path $work/body; proxy_temp_path $work/proxy; fastcgi_temp_path $work/fcgi;
  uwsgi_temp_path $work/uwsgi; scgi_temp_path $work/scgi;
  sendfile on;
  server { listen 127.0.0.1:$web; root $work/www; }
  ${nginx_extra:-}
}
NGINX
  nginx -e "$work/error.log" -p "$work" -c "$work/nginx.conf" & pids+=($!)
  wait_port "$web"
  url="http://127.0.0.1:$web/big.bin"
}

# The core program serving $work/core.yaml (written under the scratch directory, outside its home), kept open on
# descriptor 3: it ends when that closes. Waits until the given ports listen.
serve_core() {
  local p
  exec 3> >(SKIP_SAFE_PATH_CHECK=1 "$core" serve "$work/core.yaml" > "$work/core.out")
  for p in "$@"; do wait_port "$p"; done
}
# The core program ended: waits until the given ports no longer listen, or a moment when none are named.
end_core() {
  local p
  exec 3>&-
  [ $# -gt 0 ] || sleep 0.3
  for p in "$@"; do
    for _ in $(seq 50); do (exec 9<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null || break; sleep 0.1; done
  done
}

# The core program's UDP echo (its "echo" mode), kept open on descriptor 4; sets echo_port.
start_echo() {
  exec 4> >("$1" echo > "$work/echo.port")
  for _ in $(seq 50); do [ -s "$work/echo.port" ] && break; sleep 0.1; done
  echo_port=$(cat "$work/echo.port")
}

# The best download speed of $url in bytes per second over RUNS fetches; arguments go to curl.
best() {
  local top=0 s
  for _ in $(seq "$runs"); do
    s=$(curl -s -o /dev/null -w '%{speed_download}' "$@" "$url")
    s=${s%.*}
    [ "$s" -gt "$top" ] && top=$s
  done
  echo "$top"
}
fmt() { awk -v b="$1" 'BEGIN { printf "%8.1f MiB/s", b / 1048576 }'; }

# Failures are noted in a file: the fetches run in subshells.
failures="$work/failures"
: > "$failures"
# One timed fetch (curl arguments, url, expected size, the way's name in the caller's label table): its speed; a
# short download counts as a failure.
fetch() {
  local out s n
  # shellcheck disable=SC2086
  out=$(curl -s -o /dev/null -w '%{speed_download} %{size_download}' $1 "$2") || true
  s=${out% *}; n=${out#* }
  if [ "$n" != "$3" ]; then echo "short download through ${label[$4]}: $n of $3 bytes" >> "$failures"; fi
  echo "${s%.*}"
}
median() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2fx", a / b; else print "-" }'; }

# The side-by-side rounds. The caller sets names (the ways, in order), label and args (each way's curl arguments),
# url, size and runs; WAYS may pick some of the ways. Every round fetches once through each way in turn; one more
# untimed fetch of each must bring the file's exact bytes. Sets med (each way's median speed) and prints the
# figures, labels padded to $1 columns.
run_ways() {
  local width=$1 n r load0
  ways_width=$width
  declare -gA speeds=() med=()
  if [ -n "${WAYS:-}" ]; then
    for n in $WAYS; do [ -n "${label[$n]+set}" ] || { echo "unknown way $n (one of: ${names[*]})" >&2; exit 1; }; done
    read -r -a names <<< "$WAYS"
  fi
  load0=$(cut -d' ' -f1-3 /proc/loadavg)
  for r in $(seq "$runs"); do
    for n in "${names[@]}"; do speeds[$n]+="$(fetch "${args[$n]}" "$url" "$size" "$n") "; done
  done
  for n in "${names[@]}"; do
    # shellcheck disable=SC2086
    if ! curl -s ${args[$n]} "$url" | cmp -s - "$work/www/big.bin"; then
      echo "the bytes through ${label[$n]} differ from the file" >> "$failures"
    fi
  done
  for n in "${names[@]}"; do
    # shellcheck disable=SC2086
    med[$n]=$(median ${speeds[$n]})
  done
  echo "one ${mib} MiB download, median of $runs interleaved rounds (load at start: $load0, at end: $(cut -d' ' -f1-3 /proc/loadavg))"
  for n in "${names[@]}"; do printf "%-${width}s %s\n" "${label[$n]}" "$(fmt "${med[$n]}")"; done
}

# show_ratio <text> <way> <way>: the ratio of two measured ways' medians, in run_ways' column width.
show_ratio() {
  [ -n "${med[$2]:-}" ] && [ -n "${med[$3]:-}" ] && printf '%-*s %s\n' "$ways_width" "$1" "$(ratio "${med[$2]}" "${med[$3]}")"
  return 0
}

# Shared by the bench scripts: a private PostgreSQL cluster and the release server under
# bench/.work, stopped again when the script exits. Source it; call bench_setup first.
bench_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bench_work=$bench_root/bench/.work
server_pid=

bench_setup() {
  mkdir -p "$bench_work"
  chmod 755 "$bench_work"
  # A given binary is run as it is.
  [ -n "${BENCH_BINARY:-}" ] || (cd "$bench_root" && make --no-print-directory build >/dev/null)
  pg_port=$(PG_EXTRA_OPTS="-c max_connections=300 -c shared_buffers=256MB ${BENCH_PG_OPTS:-}" \
    "$bench_root/scripts/pg-start" "$bench_work/pg" "" kovalta_bench | tail -n 1)
  pg_password=$(cat "$bench_work/pg/password")
  # One key per run: tokens taken from one server start stay valid after a restart.
  jwt_secret=bench-$(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n')
  trap bench_teardown EXIT
}

bench_teardown() {
  bench_stop_server
  "$bench_root/scripts/pg-stop" "$bench_work/pg" || true
}

# psql on the bench database; extra arguments are passed on.
bench_psql() {
  PGPASSWORD=$pg_password psql -q -X -v ON_ERROR_STOP=1 -h 127.0.0.1 -p "$pg_port" -U postgres \
    -d kovalta_bench "$@"
}

# Starts the server (BENCH_BINARY, by default the release build: another build of the server for
# an A/B in one session) on 127.0.0.1:$1 with X-Forwarded-For trusted from 127.0.0.1, so each
# simulated client can name its own address (the per-client rate limit then applies per client).
# The limits per store and on the account routes are off: the benchmark measures throughput.
bench_start_server() {
  bench_launch server "$1" ""
  server_pid=$launched_pid
}

# Starts an instance named $1 (its folder under bench/.work) on 127.0.0.1:$2, with the extra
# configuration lines $3 appended; its process id in launched_pid.
bench_launch() {
  local name=$1 port=$2 extra=$3 dir=$bench_work/$1
  mkdir -p "$dir"
  (umask 077; cat >"$dir/config.yaml" <<CONF
[app]
host = 127.0.0.1
port = $port
env = production
debug = ${BENCH_DEBUG:-false}
trusted_proxies = 127.0.0.1

[metrics]
# A benchmark server beside a development one: no second listener on the default port.
listen =

[database]
host = 127.0.0.1
port = $pg_port
username = postgres
password = $pg_password
name = kovalta_bench
sslmode = disable
max_open_conns = ${BENCH_MAX_OPEN:-25}
max_idle_conns = ${BENCH_MAX_OPEN:-25}

[rate_limit]
store_requests_per_minute = 0
member_requests_per_minute = 0
auth_requests_per_minute = 0

[jwt]
secret = $jwt_secret
$extra
CONF
  )
  (cd "$dir" && exec "${BENCH_BINARY:-$bench_root/build/release/kovalta-api}" >"$dir/stdout.log" 2>"$dir/stderr.log") &
  launched_pid=$!
  for _ in $(seq 1 200); do
    curl -sf "http://127.0.0.1:$port/health" >/dev/null 2>&1 && return 0
    sleep 0.05
  done
  echo "bench: the server did not start" >&2
  tail -n 20 "$dir/stderr.log" "$dir/stdout.log" >&2
  return 1
}

bench_stop_server() {
  if [ -n "$server_pid" ] && kill -0 "$server_pid" 2>/dev/null; then
    kill -TERM "$server_pid"
    wait "$server_pid" 2>/dev/null || true
  fi
  server_pid=
}

# Resident memory of the server in KiB.
bench_server_rss() {
  awk '/^VmRSS:/ {print $2}' "/proc/$server_pid/status"
}

# CPU time the server has used so far, user and system, in clock ticks (/proc/<pid>/stat fields
# 14 and 15; the command name in parentheses may hold spaces, so fields count after it).
bench_server_cpu_ticks() {
  sed 's/^.*) //' "/proc/$server_pid/stat" | awk '{print $12 + $13}'
}

# Context switches of every thread of the server so far, voluntary and not.
bench_server_ctxt() {
  cat /proc/"$server_pid"/task/*/status 2>/dev/null |
    awk '/^(voluntary|nonvoluntary)_ctxt_switches:/ {n += $2} END {print n + 0}'
}

# System calls of the server (every thread) while wrk drives scenario $1 at $2 connections for $3
# seconds under strace -c; prints "calls answers" and leaves strace's table in $4.
bench_server_syscalls() {
  local scenario=$1 c=$2 secs=$3 table=$4 answers
  strace -c -f -q -p "$server_pid" -o "$table" &
  local tracer=$!
  sleep 1  # strace attaches to each thread before the load starts
  answers=$(BENCH_DATA=$bench_work/data.lua SCENARIO=$scenario wrk -t2 -c"$c" -d"${secs}s" \
    --timeout 10s -s "$bench_root/bench/wrk/scenario.lua" "http://127.0.0.1:$port" |
    awk '/^RESULT/ {print $2}')
  kill -INT "$tracer"
  wait "$tracer" 2>/dev/null || true
  echo "$(awk '$NF == "total" {print $4}' "$table") $answers"
}

bench_free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# The machine, for the report.
bench_machine() {
  echo "- CPU: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //') ($(nproc) cores)"
  echo "- Memory: $(awk '/MemTotal/ {printf "%.1f GiB", $2/1048576}' /proc/meminfo)"
  echo "- Kernel: $(uname -r); $(. /etc/os-release && echo "$PRETTY_NAME")"
  echo "- PostgreSQL: $(/usr/lib/postgresql/15/bin/postgres --version)"
  echo "- Commit: $(git -C "$bench_root" rev-parse --short HEAD)$(git -C "$bench_root" diff --quiet -- . ':!bench/results' || echo ' (with local changes)')"
  [ -z "${BENCH_BINARY:-}" ] || echo "- Server binary: $BENCH_BINARY"
}

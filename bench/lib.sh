# Steps the bench scripts share; sourced (`. "$(dirname "$0")/lib.sh"`) after
# `set -eu`. Sets `root`, the repository's top folder.
root=$(cd "$(dirname "$0")/.." && pwd)

# require_tools <Debian hint> <tool>...: stops unless every tool is on PATH.
require_tools() {
  hint=$1
  shift
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "$tool is not installed (Debian: $hint)" >&2; exit 1; }
  done
}

# build_targets <build folder> <target>... [-- <cmake option>...]: a new folder
# is configured Release (Ninja) with the options; an existing one keeps its
# type and gets the options. The build is quiet unless it fails.
build_targets() {
  folder=$1
  shift
  targets=""
  while [ $# -gt 0 ] && [ "$1" != "--" ]; do targets="$targets $1"; shift; done
  [ $# -gt 0 ] && shift  # the "--"
  if [ ! -f "$folder/build.ninja" ] && [ ! -f "$folder/Makefile" ]; then
    cmake -S "$root" -B "$folder" -G Ninja -DCMAKE_BUILD_TYPE=Release "$@" >/dev/null
  elif [ $# -gt 0 ]; then
    cmake -S "$root" -B "$folder" "$@" >/dev/null
  fi
  # shellcheck disable=SC2086 # one word a target
  log=$(cmake --build "$folder" --target $targets -j"${BENCH_JOBS:-4}" 2>&1) || { printf '%s\n' "$log" >&2; exit 1; }
}

# build_bench_targets <build folder> <target>...: the benchmark programs are
# built only when asked for (MORVA_BUILD_BENCH).
build_bench_targets() {
  build_targets "$@" -- -DMORVA_BUILD_BENCH=ON
}

# make_scratch: a throw-away home folder in `scratch`, removed on exit, when
# the bench server started by start_server (if any) is stopped by its PID.
make_scratch() {
  scratch=$(mktemp -d)
  server=""
  trap bench_cleanup EXIT INT TERM
}
bench_cleanup() {
  if [ -n "$server" ]; then kill -INT "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; fi
  rm -rf "$scratch"
}

# run_home <program> <argument>...: runs a program with the scratch folder as
# its home (USERPROFILE removed).
run_home() {
  env -u USERPROFILE HOME="$scratch" "$@"
}

# start_server <program> <argument>...: starts a server in the scratch home,
# sets `server` to its PID and `port` to the one of its "port N" line. Not
# through run_home: a function run in the background is a subshell that
# ignores SIGINT, and `server` would name it, not the server.
start_server() {
  env -u USERPROFILE HOME="$scratch" "$@" >"$scratch/out" &
  server=$!
  port=""
  for _ in $(seq 200); do  # 10 s: enough to load a thousand saved sessions
    port=$(sed -n 's/^port \([0-9]*\)$/\1/p' "$scratch/out")
    [ -n "$port" ] && return 0
    sleep 0.05
  done
  echo "bench server did not start" >&2
  exit 1
}

# warm_up <url>: one second of wrk at 32 connections, output dropped.
warm_up() {
  wrk -t1 -c32 -d1s "$1" >/dev/null
}

# Figures from a report of wrk (--latency for the percentiles) in a file.
wrk_rps() { awk '/^Requests\/sec:/ {print $2}' "$1"; }
wrk_requests() { awk '$2 == "requests" && $3 == "in" {print $1}' "$1"; }
# A percentile of wrk's --latency table (50%, 99%) in microseconds, whatever
# unit wrk printed it in.
wrk_percentile_us() {
  awk -v p="$1" '$1 == p {v = $2; u = v; sub(/[0-9.]+/, "", u); sub(/[a-z]+$/, "", v);
       f = (u == "us") ? 1 : (u == "ms") ? 1000 : 1000000; print v * f}' "$2"
}
wrk_p99_us() { wrk_percentile_us 99% "$1"; }
wrk_p50_us() { wrk_percentile_us 50% "$1"; }
wrk_p99() { awk '$1 == "99%" {print $2}' "$1"; }
wrk_non2xx() { sed -n 's/.*Non-2xx or 3xx responses: *\([0-9]*\).*/\1/p' "$1"; }

# cpu_ticks <pid>: the CPU a process has used so far, user and system, in
# clock ticks (getconf CLK_TCK a second). Fields 14 and 15 of its stat line,
# counted after its name, which may hold spaces.
cpu_ticks() {
  sed 's/.*) //' "/proc/$1/stat" | awk '{print $12 + $13}'
}

# Figures from a report of h2load in a file: "finished in ..., N req/s, ..."
# and "requests: ... N failed, N errored" (as "failed+errored").
h2load_rps() { sed -n 's/^finished in [^,]*, \([0-9.]*\) req\/s.*/\1/p' "$1"; }
h2load_failed() { sed -n 's/^requests: .* \([0-9]*\) failed, \([0-9]*\) errored.*/\1+\2/p' "$1"; }

# The port a bench server prints as its line "port N" into the file $1, once
# it has (polled $2 times 50 ms apart, 100 by default); empty if it has not.
bench_server_port() {
  _port=""
  for _ in $(seq "${2:-100}"); do
    _port=$(sed -n 's/^port \([0-9]*\)$/\1/p' "$1")
    [ -n "$_port" ] && break
    sleep 0.05
  done
  echo "$_port"
}

#!/bin/sh
# h2load against a running qx: 100 connections with 100 streams each, for DURATION
# seconds per run, REPEATS runs per target, on two of qx's unix sockets:
#   echo:  echo.sock, the gRPC unary call /echo.v1.Echo/Get;
#   authz: control.sock, the controller's ext_authz call
#          /envoy.service.auth.v3.Authorization/Check.
# Prints each run's requests/s, h2load's request counts, qx's thread count and resident
# memory at the peak (sampled every 100 ms) and its open descriptors after the run, then
# per target the minimum and median.
#
#   bench/h2load/run.sh [BUILD_DIR]      (default build/release; DURATION=10 REPEATS=5)
set -eu
build=${1:-build/release}
seconds=${DURATION:-10}
repeats=${REPEATS:-5}
. "$(dirname "$0")/../common/qx_instance.sh"
qx_instance_users
qx_instance_start
echo_sock=$(find "$home" -name echo.sock | head -n 1)
control_sock=$(find "$home" -name control.sock | head -n 1)
[ -S "$echo_sock" ] && [ -S "$control_sock" ] || { echo "sockets not found under $home" >&2; exit 1; }

# Request bodies: one gRPC frame each (EchoRequest{text: "hello"}; an empty CheckRequest).
printf '\000\000\000\000\007\012\005hello' >"$work/echo.grpc"
printf '\000\000\000\000\000' >"$work/authz.grpc"

status() { awk -v k="$1:" '$1 == k {print $2}' "/proc/$qx_pid/status"; }

# run NAME SOCKET PATH BODY: one h2load run; appends "req/s threads rss_kb" to NAME.runs.
run() {
  peak_threads=0
  peak_rss=0
  h2load -c 100 -m 100 -D "$seconds" -B "unix:$2" -d "$4" \
    -H 'content-type: application/grpc' -H 'te: trailers' "http://qx$3" >"$work/h2load.out" 2>&1 &
  h2_pid=$!
  while kill -0 "$h2_pid" 2>/dev/null; do
    t=$(status Threads)
    r=$(status VmRSS)
    [ "$t" -gt "$peak_threads" ] && peak_threads=$t
    [ "$r" -gt "$peak_rss" ] && peak_rss=$r
    sleep 0.1
  done
  wait "$h2_pid" || true
  rps=$(awk '/^finished in/ && $4 + 0 > 0 {gsub(",", "", $4); print $4}' "$work/h2load.out")
  reqs=$(awk '/^requests:/ {print $2 " total, " $8 " succeeded, " $10 " failed, " $12 " errored, " $14 " timeout"}' \
    "$work/h2load.out")
  echo "$1: ${rps:-0} req/s ($reqs), peak $peak_threads threads, $((peak_rss / 1024)) MB RSS," \
    "$(ls "/proc/$qx_pid/fd" | wc -l) fds after"
  # A run with no answer: what qx logged meanwhile.
  [ -n "$rps" ] || grep -h -i -e warn -e error "$work/qx.out" "$work/qx.err" | tail -n 5 || true
  echo "${rps:-0} $peak_threads $peak_rss" >>"$work/$1.runs"
}

idle_threads=$(status Threads)
idle_rss=$(status VmRSS)
echo "qx idle: $idle_threads threads, $((idle_rss / 1024)) MB RSS"
n=0
while [ $n -lt "$repeats" ]; do
  n=$((n + 1))
  run echo "$echo_sock" /echo.v1.Echo/Get "$work/echo.grpc"
  run authz "$control_sock" /envoy.service.auth.v3.Authorization/Check "$work/authz.grpc"
done

# min and median of column $2 of file $1
summary() {
  sort -n -k "$2" "$1" | awk -v c="$2" '{v[NR] = $c} END {m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; printf "%s / %s", v[1], m}'
}
for t in echo authz; do
  echo "$t over $repeats runs, min / median: $(summary "$work/$t.runs" 1) req/s;" \
    "peak threads $(summary "$work/$t.runs" 2); peak RSS (KB) $(summary "$work/$t.runs" 3)"
done

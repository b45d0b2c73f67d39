#!/bin/sh
# The rebuild inside a running qx beside the benchmark, in one run: stores the benchmark's
# mix of 1,000 APIs in a new instance, starts qx on it at debug level, "put"s one secret
# over SSH REPEATS times and prints each rebuild's debug line ("xds rebuild ..."), then runs
# the benchmark's Push/1000 with the same number of repetitions. It also prints qx's
# resident memory after the first put and after the last.
#
#   bench/xds/inprocess.sh [BUILD_DIR]      (default build/release; REPEATS=7)
set -eu
build=${1:-build/release}
repeats=${REPEATS:-7}
. "$(dirname "$0")/../common/qx_instance.sh"
"$build/bench/xds_bench" --store "$home" 1000
qx_instance_users
qx_instance_start -l debug

n=0
while [ $n -lt "$repeats" ]; do
  n=$((n + 1))
  printf 'secret "secret00001" {\n  value = "changed-%s"\n}\n' "$n" |
    ssh -i "$work/key" -p "$port" -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o BatchMode=yes \
      -o IdentitiesOnly=yes -o LogLevel=ERROR ops@127.0.0.1 put >"$work/put.out" || true
  # Every SSH command ends with exit status 1; the output says whether the put was taken.
  grep -q "Successfully applied configuration." "$work/put.out" || { cat "$work/put.out" >&2; exit 1; }
  sleep 1
  rss=$(awk '/^VmRSS/ {print $2}' "/proc/$qx_pid/status")
  [ $n -eq 1 ] && first_rss=$rss
done
echo "qx RSS after the first put: $((first_rss / 1024)) MB, after put $repeats: $((rss / 1024)) MB"
echo "in-process rebuilds after each put:"
grep -h "xds rebuild" "$work/qx.out" "$work/qx.err" | tail -n "$repeats"

"$build/bench/xds_bench" --benchmark_filter='Push/1000/' --benchmark_repetitions="$repeats"

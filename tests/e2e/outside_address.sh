#!/bin/sh
# Runs TEST_BINARY [ARGS...] in a user and network namespace of its own whose "lo" also
# holds ADDRESS, so its traffic from ADDRESS never leaves the namespace:
#   outside_address.sh ADDRESS TEST_BINARY [ARGS...]
# Where the kernel refuses such a namespace (a chroot, an unprivileged container), the test
# binary runs without one and QX_E2E_NETNS_REFUSED says why, so the test skips itself.
set -eu
address="$1"
shift
if ! why="$(unshare -rn true 2>&1)"; then
  QX_E2E_NETNS_REFUSED="${why:-unshare -rn failed}"
  export QX_E2E_NETNS_REFUSED
  exec "$@"
fi
export QX_E2E_OUTSIDE_ADDRESS="$address"
exec unshare -rn sh -c 'ip link set lo up && ip addr add "$0"/32 dev lo && exec "$@"' "$address" "$@"

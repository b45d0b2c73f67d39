# Sourced by the bench scripts (with $build set): a new qx instance in a temporary
# directory, removed on exit with the qx it started.
#   $work, $home      the directory and the instance's home under it
#   qx_instance_users imports SSH user "ops" (key $work/key) on a free port ($port)
#   qx_instance_start ARGS...
#                     starts "$build/bin/qx" --home "$home" ARGS in the background
#                     ($qx_pid; output in $work/qx.out and $work/qx.err) and returns once
#                     its SSH server is up
work=$(mktemp -d)
qx_pid=
cleanup() {
  [ -n "$qx_pid" ] && kill "$qx_pid" 2>/dev/null && wait "$qx_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

home=$work/home
mkdir -p "$home"

qx_instance_users() {
  ssh-keygen -q -t ed25519 -N '' -f "$work/key"
  port=$(/usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  printf 'ssh_port = %s\nuser "ops" {\n  public_key = "%s"\n}\n' "$port" "$(cat "$work/key.pub")" >"$work/users.hcl"
  "$build/bin/qx" --home "$home" -c "$work/users.hcl" -x
}

qx_instance_start() {
  "$build/bin/qx" --home "$home" "$@" >"$work/qx.out" 2>"$work/qx.err" &
  qx_pid=$!
  i=0
  until grep -q "Starting SSH server on port" "$work/qx.out" "$work/qx.err" 2>/dev/null; do
    i=$((i + 1))
    [ $i -gt 600 ] && { echo "qx did not start" >&2; cat "$work/qx.err" >&2; exit 1; }
    sleep 0.1
  done
  sleep 1
}

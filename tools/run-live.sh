#!/usr/bin/env bash
# `make run`: the live road. Starts `camdebug -S` in the background with a
# socket directory of its own, finds it with -P, lists its debuggees and
# runs a command in it with -c, and stops it with SIGTERM.
set -euo pipefail
build=${1:-build}
camdebug=$(realpath "$build/tools/camdebug/camdebug")
ORBCAM_DEBUG_DIR=$(mktemp -d /tmp/orbcam-run.XXXXXX)
export ORBCAM_DEBUG_DIR ORBCAM_PROPERTIES=
logs=$(mktemp -d /tmp/orbcam-run-logs.XXXXXX)
server=
cleanup() {
  if [[ -n $server ]] && kill -0 "$server" 2>/dev/null; then
    kill -TERM "$server" 2>/dev/null || true
    wait "$server" 2>/dev/null || true
  fi
  rm -rf "$ORBCAM_DEBUG_DIR" "$logs"
}
trap cleanup EXIT

"$camdebug" -S > "$logs/server.out" 2> "$logs/server.err" &
server=$!
for _ in $(seq 100); do
  [[ -s $logs/server.out ]] && break
  sleep 0.1
done
socket=$(head -n 1 "$logs/server.out")
if [[ -z $socket ]]; then
  echo "camdebug -S did not start:"; cat "$logs/server.err"; exit 1
fi

# Each command as a user can copy it into another shell while the server runs.
show() {
  printf '$'
  printf ' %q' "$camdebug" "$@"
  printf '\n'
  "$camdebug" "$@"
}
printf '$ export ORBCAM_DEBUG_DIR=%q\n' "$ORBCAM_DEBUG_DIR"
printf '$ %q -S &        # pid %s, serving on %s\n' "$camdebug" "$server" "$socket"
show -P
show -c "$server" -L
show -c "$server" --module VIVez::v3::IAppStreamManager --stream 1
kill -TERM "$server"
status=0
wait "$server" || status=$?
server=
echo "(camdebug -S stopped on SIGTERM, exit status $status)"
exit "$status"

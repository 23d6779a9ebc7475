# shellcheck shell=sh
# Sourced by the scripts that run a command beside a private server of its own
# (with-pulse.sh, with-display.sh): a scratch folder, and the server, that go
# when the script ends, however it ends.
#   make_scratch NAME   makes the folder $scratch, removed on exit
#   server_started PID  the server, ended on exit, also should the script be
#                       killed outright (a test runner's time-out)
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$scratch"
}

make_scratch() {
  scratch=$(mktemp -d "${TMPDIR:-/tmp}/pellora-$1-XXXXXX")
  trap cleanup EXIT
  trap 'exit 129' HUP
  trap 'exit 130' INT
  trap 'exit 143' TERM
}

server_started() {
  server_pid=$1
  wrapper=$$
  ( while kill -0 "$wrapper" 2>/dev/null; do sleep 1; done; kill "$server_pid" 2>/dev/null ) </dev/null >/dev/null 2>&1 &
}

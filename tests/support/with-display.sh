#!/bin/sh
# Runs a command on a private X server (Xvfb) that ends with it; the command's
# status is kept. The server picks a free display number itself and says which
# (-displayfd): choosing one by looking for other servers' lock files, as
# `xvfb-run -a` does, races with every other X server starting on the machine.
#
#   tests/support/with-display.sh [-s "Xvfb arguments"] command [args...]
#
# The server never resets: left to itself, Xvfb resets whenever its last client
# leaves, and a client that connects meanwhile is refused or left unanswered
# (for a minute, until the server gives up on it).
# The default screen is 1280x1024x24. In tests/CMakeLists.txt:
#   pellora_test(name SOURCES ... LAUNCHER .../with-display.sh -s "-screen 0 640x480x24")
# The command gets DISPLAY; the server listens on no TCP port and lets in
# local clients only.
set -eu
# shellcheck source=tests/support/wait-for.sh
. "$(dirname "$0")/wait-for.sh"
# shellcheck source=tests/support/beside-server.sh
. "$(dirname "$0")/beside-server.sh"
screen="-screen 0 1280x1024x24"
if [ "${1:-}" = "-s" ]; then
  screen=$2
  shift 2
fi
command -v Xvfb >/dev/null 2>&1 || { echo "with-display.sh: Xvfb not found (run scripts/bootstrap.sh)" >&2; exit 1; }
make_scratch display

# shellcheck disable=SC2086  # the screen arguments are words of their own
Xvfb -displayfd 3 -nolisten tcp -noreset $screen 3>"$scratch/display" 2>"$scratch/server.log" &
server_started $!

# Up once it has named its display; given up on when it ended instead.
server_named() {
  [ -s "$scratch/display" ] && return 0
  kill -0 "$server_pid" 2>/dev/null || return 0
  return 1
}
wait_for 60 server_named || true
if [ ! -s "$scratch/display" ]; then
  echo "with-display.sh: the private X server did not start:" >&2
  cat "$scratch/server.log" >&2
  exit 1
fi
DISPLAY=:$(cat "$scratch/display")
export DISPLAY

status=0
"$@" || status=$?
exit "$status"

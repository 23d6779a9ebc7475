# shellcheck shell=sh
# Sourced by the scripts that start the application and wait for what it does
# on its own time (a window, a file, a log line, a process): on a busy or
# small machine that can come late, so they ask again until a deadline rather
# than look once.
#   wait_for SECONDS COMMAND [ARGS...]
# Runs COMMAND every tenth of a second until it succeeds (status 0) or SECONDS
# have passed; fails then. What COMMAND printed on its last try stays in
# $seen, for a failure message that says what was there instead.
# shellcheck disable=SC2034  # seen is for the caller
wait_for() {
  wait_for_deadline=$(( $(date +%s) + $1 ))
  shift
  while :; do
    if seen=$("$@" 2>&1); then return 0; fi
    [ "$(date +%s)" -lt "$wait_for_deadline" ] || return 1
    sleep 0.1
  done
}

# What they wait for.

# The last lines of the application's diagnostic log LOG, which holds
# "pageReady" once its page is up; also done (for the caller to report) when
# process PID, if given, has ended before that.
page_ready() {
  tail -n 5 "$1" 2>/dev/null || echo "(no log yet)"
  grep -qs pageReady "$1" && return 0
  if [ -n "${2:-}" ] && ! kill -0 "$2" 2>/dev/null; then
    echo "(the program ended)"
    return 0
  fi
  return 1
}

# Every top-level window on $DISPLAY with its class and whether it carries an
# icon; succeeds once a window of class CLASS has one.
window_with_icon() {
  window_found=1
  for window in $(xwininfo -root -children | awk '/^ +0x/ {print $1}'); do
    class=$(xprop -id "$window" WM_CLASS 2>/dev/null) || continue
    icon="no icon"
    # Read to the end: with pipefail, a grep -q that stops at the first match
    # lets xprop die of SIGPIPE midway through the icon's data, and the
    # window would count as one without an icon.
    xprop -id "$window" _NET_WM_ICON 2>/dev/null | grep 'Icon (' >/dev/null && icon="an icon"
    echo "$window $class, $icon"
    case $class in *"\"$1\"") [ "$icon" = "an icon" ] && window_found=0 ;; esac
  done
  return "$window_found"
}

#!/bin/sh
# Runs a command in a private D-Bus session with an unlocked GNOME Keyring
# (Secret Service), under a fresh HOME, so tests never touch the user's keyring.
#   tests/support/with-keyring.sh ./credential_store_keyring_test [args...]
# With --no-login-keyring the daemon runs without any keyring yet, as on a
# desktop where none was ever made: the first store asks the user, through
# the keyring's prompt window, for the password of a new one.
set -eu
unlock=1
if [ "${1:-}" = "--no-login-keyring" ]; then
  unlock=0
  shift
fi
for tool in dbus-run-session gnome-keyring-daemon; do
  command -v "$tool" >/dev/null 2>&1 || { echo "with-keyring.sh: $tool not found (run scripts/bootstrap.sh)" >&2; exit 1; }
done
scratch=$(mktemp -d "${TMPDIR:-/tmp}/pellora-keyring-XXXXXX")
trap 'rm -rf "$scratch"' EXIT INT TERM
mkdir -m 700 "$scratch/home" "$scratch/runtime"
unset DBUS_SESSION_BUS_ADDRESS
export HOME="$scratch/home" XDG_RUNTIME_DIR="$scratch/runtime"
export XDG_DATA_HOME="$HOME/.local/share" XDG_CONFIG_HOME="$HOME/.config" XDG_CACHE_HOME="$HOME/.cache"
if [ "$unlock" = 1 ]; then
  export PELLORA_KEYRING_SESSION=unlocked
  start='printf pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null'
else
  export PELLORA_KEYRING_SESSION=no-login-keyring
  start='gnome-keyring-daemon --start --components=secrets >/dev/null'
fi
status=0
dbus-run-session -- sh -c '
  eval "$0" || exit 1
  exec "$@"' "$start" "$@" || status=$?
exit "$status"

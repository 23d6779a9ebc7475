#!/bin/sh
# Runs a command beside a private PulseAudio server, so tests never touch the
# desktop's sound and never hear each other. The server lives in a scratch
# folder of its own and ends with the command; the command's status is kept.
#
#   tests/support/with-pulse.sh ./audio_player_test [args...]
#   tests/support/with-pulse.sh --no-devices ./some_test   (a server with no sink or source)
#
# In tests/CMakeLists.txt: pellora_test(name SOURCES ... LAUNCHER .../with-pulse.sh)
# (it composes with with-keyring.sh: LAUNCHER with-pulse.sh with-keyring.sh).
#
# The command gets:
#   PULSE_SERVER       the private server; libpulse, pactl, paplay and parec use it
#   PELLORA_PULSE_PID  the server's process id (to make it go away in a test)
# and, unless --no-devices, these devices:
#   sink "speaker"     the default sink: everything the application plays ends here
#   sink "micfeed"     whatever is played into it is heard on the microphone
#   source "virtmic"   the default source (the microphone): micfeed's monitor,
#                      remapped; 48 kHz stereo, as many desktop microphones
#
# Record what was played (what a user would have heard):
#   parec -d speaker.monitor --raw --format=float32le --rate=48000 --channels=1 --latency-msec=10 >played.raw
#   parecord -d speaker.monitor --file-format=wav played.wav
# A null sink's monitor may hold back its first data for up to 2 s: wait until
# the recording has grown before playing anything you want to find in it.
#
# Speak into the microphone:
#   paplay -d micfeed --latency-msec=200 hello.wav   (a short latency breaks up under load)
# (tests/support/PulseFixture.h does both from C++.)
set -eu
# shellcheck source=tests/support/wait-for.sh
. "$(dirname "$0")/wait-for.sh"
# shellcheck source=tests/support/beside-server.sh
. "$(dirname "$0")/beside-server.sh"
devices=yes
if [ "${1:-}" = "--no-devices" ]; then devices=no; shift; fi
for tool in pulseaudio pactl; do
  command -v "$tool" >/dev/null 2>&1 || { echo "with-pulse.sh: $tool not found (run scripts/bootstrap.sh)" >&2; exit 1; }
done
make_scratch pulse
mkdir -m 700 "$scratch/home" "$scratch/runtime"
socket="$scratch/runtime/native"

# The server runs as whoever runs the tests, root included: a per-user server
# (--system=false) with no real-time scheduling, no idle exit and no modules
# but the ones named here.
(
  export HOME="$scratch/home" XDG_RUNTIME_DIR="$scratch/runtime" XDG_CONFIG_HOME="$scratch/home/.config"
  export PULSE_RUNTIME_PATH="$scratch/runtime" PULSE_STATE_PATH="$scratch/home/state"
  unset PULSE_SERVER
  if [ "$devices" = yes ]; then
    exec pulseaudio --daemonize=no --system=false --use-pid-file=no --exit-idle-time=-1 \
      --realtime=false --high-priority=false --disallow-exit -n \
      -L "module-native-protocol-unix socket=$socket auth-anonymous=1" \
      -L "module-null-sink sink_name=speaker" \
      -L "module-null-sink sink_name=micfeed rate=48000 channels=2" \
      -L "module-remap-source source_name=virtmic master=micfeed.monitor" >"$scratch/server.log" 2>&1
  else
    exec pulseaudio --daemonize=no --system=false --use-pid-file=no --exit-idle-time=-1 \
      --realtime=false --high-priority=false --disallow-exit -n \
      -L "module-native-protocol-unix socket=$socket auth-anonymous=1" >"$scratch/server.log" 2>&1
  fi
) &
server_started $!
export PULSE_SERVER="unix:$socket" PELLORA_PULSE_PID="$server_pid"
# Clients must not look for a cookie or a server of the caller's.
export PULSE_COOKIE="$scratch/home/cookie"
: >"$PULSE_COOKIE"

# Up once it answers; given up on when it ended instead.
server_answers() {
  pactl info >/dev/null 2>&1 && return 0
  kill -0 "$server_pid" 2>/dev/null || return 0
  return 1
}
wait_for 60 server_answers || true
if ! pactl info >/dev/null 2>&1; then
  echo "with-pulse.sh: the private sound server did not start:" >&2
  cat "$scratch/server.log" >&2
  exit 1
fi
if [ "$devices" = yes ]; then
  pactl set-default-sink speaker
  pactl set-default-source virtmic
fi

status=0
"$@" || status=$?
exit "$status"

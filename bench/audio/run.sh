#!/usr/bin/env bash
# CPU per second of microphone audio captured and converted, against bare
# readers of the same source, beside a private sound server whose microphone
# hears a tone for the whole run.
#   bench/audio/run.sh [seconds per measure, default 10]
set -euo pipefail
cd "$(dirname "$0")/../.."
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target capture_bench -j4 >/dev/null
seconds=${1:-10}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
# A 1 kHz tone, 48 kHz stereo, long enough for all five measures.
python3 - "$scratch/tone.wav" "$((seconds * 6 + 20))" <<'PY'
import math, struct, sys, wave
path, seconds = sys.argv[1], int(sys.argv[2])
# One period of 1 kHz is 48 frames at 48 kHz: repeat it.
period = b"".join(struct.pack("<hh", v, v) for v in (int(12000 * math.sin(2 * math.pi * i / 48)) for i in range(48)))
with wave.open(path, "wb") as w:
    w.setnchannels(2); w.setsampwidth(2); w.setframerate(48000)
    w.writeframes(period * (1000 * seconds))
PY
exec tests/support/with-pulse.sh bash -c '
  paplay -d micfeed "$1" & feed=$!
  status=0
  "$2" "$3" || status=$?
  kill "$feed" 2>/dev/null || true
  exit "$status"' run "$scratch/tone.wav" "$PWD/build/bin/capture_bench" "$seconds"

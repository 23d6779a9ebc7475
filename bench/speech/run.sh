#!/usr/bin/env bash
# Speech output against its libraries called bare: time to the first sample
# and real-time factor, beside a private sound server, on the tiny model.
#   bench/speech/run.sh [runs]
set -euo pipefail
cd "$(dirname "$0")/../.."
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELLORA_BUILD_TESTS=ON >/dev/null
cmake --build build --target speech_bench bare_speech pellora-kitten-check tiny_kitten -j4 >/dev/null
exec tests/support/with-pulse.sh build/bin/speech_bench "$@"

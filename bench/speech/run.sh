#!/usr/bin/env bash
# Speech output against its libraries called bare: time to the first sample,
# time from the first sample to the reported end, real-time factor, beside a
# private sound server, on the tiny model. Runs on two processors, first idle,
# then with both kept busy by other work.
#   bench/speech/run.sh [runs]
set -euo pipefail
cd "$(dirname "$0")/../.."
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELLORA_BUILD_TESTS=ON -DPELLORA_BUILD_BENCHMARKS=ON >/dev/null
cmake --build build --target speech_bench bare_speech pellora-kitten-check tiny_kitten -j4 >/dev/null
cores=0,1
echo "== idle, on processors $cores"
taskset -c "$cores" tests/support/with-pulse.sh build/bin/speech_bench "$@"
echo "== processors $cores kept busy by two other processes"
busy=()
for _ in 1 2; do
  taskset -c "$cores" sh -c 'while :; do :; done' &
  busy+=($!)
done
trap 'kill "${busy[@]}" 2>/dev/null || true' EXIT
taskset -c "$cores" tests/support/with-pulse.sh build/bin/speech_bench "$@"

#!/usr/bin/env bash
# Recognition benchmarks, reported and never asserted:
#  1. the application's round (stopListening -> stt_final) against whisper_full
#     alone, same model, samples length and threads (stt_bench, beside a private
#     sound server);
#     idle and with two of its processors kept busy by another process, then a
#     storm of starts and stops and a quit during a transcription;
#  2. whisper_full of our build against the same sources built -O3 -march=native.
# On a shared machine pin it, e.g. taskset -c 2-7 bench/stt/run.sh (the busy
# processes then spin on 6 and 7).
# Models: random weights with the dimensions of the released tiny.en and base.en
# (scripted transcript), generated once into build/bench-models.
#   bench/stt/run.sh [rounds]
set -euo pipefail
cd "$(dirname "$0")/../.."
rounds=${1:-3}
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELLORA_BUILD_TESTS=ON >/dev/null
cmake --build build -j4 --target stt_bench whisper_bare whisper_bare_native >/dev/null
models=build/bench-models
mkdir -p "$models"
generate() {  # name state heads layers
  [[ -s "$models/$1" ]] || python3 tests/support/models/tiny_whisper_model.py "$models/$1" \
    --n-state "$2" --n-head "$3" --n-layer "$4" --script "hello world" --no-timestamps
}
generate ggml-tiny.en.bin 384 6 4
generate ggml-base.en.bin 512 8 6
# As the application counts them: half of the processors it may use, 2 to 8.
half=$(( $(nproc) / 2 ))
threads=$(( half < 2 ? 2 : (half > 8 ? 8 : half) ))
for model in ggml-tiny.en.bin ggml-base.en.bin; do
  echo "== $model: the application's round"
  xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" tests/support/with-pulse.sh \
    build/bin/stt_bench "$models/$model" "$rounds" | grep -v '^whisper_'
  echo "== $model: whisper_full, our build ($(grep PELLORA_WHISPER_MARCH: build/CMakeCache.txt | cut -d= -f2))"
  build/bin/whisper_bare "$models/$model" 1.74 "$threads" "$rounds" | tail -1
  echo "== $model: whisper_full, -O3 -march=native"
  build/bin/whisper_bare_native "$models/$model" 1.74 "$threads" "$rounds" | tail -1
done

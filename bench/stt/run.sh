#!/usr/bin/env bash
# Recognition benchmarks, reported and never asserted:
#  1. the application's round (stopListening -> stt_final) against whisper_full
#     alone, same model, samples length and threads (stt_bench, beside a private
#     sound server);
#     idle and with two of its processors kept busy by another process, then a
#     storm of starts and stops and a quit during a transcription;
#  2. whisper_full of our build, its CPU backend chosen at run time among the
#     variants, against the single static build for AVX2 machines that the
#     package used to ship (-march=x86-64-v3) and against -march=native: same
#     model, audio and threads, the programs taking turns, on an idle machine
#     and with two cores kept busy by other processes.
# On a shared machine pin it, e.g. taskset -c 2-7 bench/stt/run.sh (the busy
# processes then spin on 6 and 7).
# Models: random weights with the dimensions of the released tiny.en and base.en
# (scripted transcript), generated once into build/bench-models.
#   bench/stt/run.sh [rounds]
set -euo pipefail
cd "$(dirname "$0")/../.."
rounds=${1:-3}
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELLORA_BUILD_TESTS=ON >/dev/null
cmake --build build -j4 --target stt_bench whisper_bare whisper_bare_v3 whisper_bare_native >/dev/null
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

# The median of whisper_full's medians over `rounds` turns of each program.
compare() {  # model
  local program
  declare -A times=()
  for _ in $(seq "$rounds"); do
    for program in whisper_bare whisper_bare_v3 whisper_bare_native; do
      times[$program]+="$(build/bin/$program "$models/$1" 1.74 "$threads" 5 | sed -n 's/^whisper_full median: \([0-9.]*\) ms.*/\1/p') "
    done
  done
  median() { tr ' ' '\n' | grep . | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
  local ours v3 native
  ours=$(median <<<"${times[whisper_bare]}")
  v3=$(median <<<"${times[whisper_bare_v3]}")
  native=$(median <<<"${times[whisper_bare_native]}")
  printf '   variants %.1f ms, x86-64-v3 %.1f ms, native %.1f ms: variants at %.2fx the speed of x86-64-v3 (%d threads)\n' \
    "$ours" "$v3" "$native" "$(awk -v a="$ours" -v b="$v3" 'BEGIN { print b / a }')" "$threads"
}

busy=()
stop_busy() { [[ ${#busy[@]} -eq 0 ]] || kill "${busy[@]}" 2>/dev/null || true; }
trap stop_busy EXIT

for model in ggml-tiny.en.bin ggml-base.en.bin; do
  echo "== $model: the application's round"
  xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" tests/support/with-pulse.sh \
    build/bin/stt_bench "$models/$model" "$rounds" | grep -v '^whisper_'
  echo "== $model: whisper_full, idle; the chosen backend:"
  build/bin/whisper_bare "$models/$model" 1.74 "$threads" 1 | sed -n 's/.*(\(.*\))$/   \1/p'
  compare "$model"
  echo "== $model: whisper_full, two cores kept busy"
  for _ in 1 2; do (while :; do :; done) & busy+=($!); done
  compare "$model"
  stop_busy
  busy=()
done

#!/usr/bin/env bash
# The recogniser of the build on other processors, emulated by qemu-user: each
# must get the scripted model's text, with the CPU backend built for the best
# level that processor has. Without the variants, a build for this machine's
# AVX2 ends the recogniser with SIGILL on the older ones.
#   cpu_variants_test.sh RECOGNITION_DRIVER MODEL
set -euo pipefail
driver=$1 model=$2
command -v qemu-x86_64 >/dev/null || { echo "FAIL: qemu-x86_64 missing (scripts/bootstrap.sh installs qemu-user)" >&2; exit 1; }

scratch=$(mktemp -d "${TMPDIR:-/tmp}/pellora-cpu-variants-XXXXXX")
trap 'rm -rf "$scratch"' EXIT

# processor (qemu -cpu)  the CPU backend it must get
cases=(
  "qemu64   x64"      # x86-64 as in 2003: SSE2, no SSSE3
  "Nehalem  sse42"    # SSE4.2, no AVX: the Pentiums and Celerons of many learners
  "Haswell  haswell"  # AVX2, FMA, F16C
)
failed=0
for entry in "${cases[@]}"; do
  read -r cpu variant <<<"$entry"
  status=0
  qemu-x86_64 -cpu "$cpu" "$driver" "$model" >"$scratch/out" 2>"$scratch/err" || status=$?
  text=$(cat "$scratch/out")
  chosen=$(sed -n 's/.*CPU 后端已加载 \(.*\)$/\1/p' "$scratch/err")
  if [[ $status -ne 0 || $text != "hello world" || $chosen != "libggml-cpu-$variant.so" ]]; then
    echo "FAIL: -cpu $cpu: status $status, text \"$text\", backend \"$chosen\" (expected libggml-cpu-$variant.so)" >&2
    cat "$scratch/err" >&2
    failed=1
  else
    echo "-cpu $cpu: \"$text\" with $chosen"
  fi
done
exit "$failed"

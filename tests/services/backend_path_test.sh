#!/usr/bin/env bash
# The recogniser with WSP_GGML_BACKEND_PATH naming a library that is not one
# of its CPU backends: it still takes its backend from its own folder, and
# that library is never loaded (its constructor would leave a mark).
#   backend_path_test.sh RECOGNITION_DRIVER MODEL FOREIGN_LIBRARY
set -euo pipefail
driver=$1 model=$2 foreign=$3

scratch=$(mktemp -d "${TMPDIR:-/tmp}/pellora-backend-path-XXXXXX")
trap 'rm -rf "$scratch"' EXIT

status=0
PELLORA_FOREIGN_MARK="$scratch/loaded" WSP_GGML_BACKEND_PATH="$foreign" \
  "$driver" "$model" >"$scratch/out" 2>"$scratch/err" || status=$?
text=$(cat "$scratch/out")
chosen=$(sed -n 's/.*CPU 后端已加载 \(.*\)$/\1/p' "$scratch/err")
failed=0
if [[ $status -ne 0 || $text != "hello world" ]]; then
  echo "FAIL: status $status, text \"$text\"" >&2
  failed=1
fi
if [[ $chosen != libggml-cpu-*.so ]]; then
  echo "FAIL: backend \"$chosen\", not one of the application's CPU modules" >&2
  failed=1
fi
if [[ -e $scratch/loaded ]]; then
  echo "FAIL: the library named by WSP_GGML_BACKEND_PATH was loaded" >&2
  failed=1
fi
[[ $failed -eq 0 ]] || cat "$scratch/err" >&2
[[ $failed -eq 0 ]] && echo "\"$text\" with $chosen; $foreign left alone"
exit "$failed"

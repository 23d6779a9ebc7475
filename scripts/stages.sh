# shellcheck shell=bash
# Sourced by the test scripts: runs named stages and reports how long each
# took when the script ends, however it ends.
#   stage NAME COMMAND [ARGS...]
timings=()
stage() {
  local name=$1 started=$SECONDS
  shift
  echo "== $name" >&2
  "$@"
  timings+=("$(printf '%-28s %4d s' "$name" $((SECONDS - started)))")
}
report_timings() {
  [[ ${#timings[@]} -eq 0 ]] && return
  echo "== stage timings" >&2
  printf '   %s\n' "${timings[@]}" >&2
}
trap report_timings EXIT

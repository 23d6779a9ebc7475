#!/usr/bin/env bash
# Installs what the tests need, builds everything and runs the whole test suite
# headless, in three builds of their own:
#   build-tsan  the usage meter's tests under ThreadSanitizer
#   build       every test, on one private X server (Xvfb) for the tests that show windows
#   build-asan  the tests again but the end-to-end ones, built with AddressSanitizer and
#               UndefinedBehaviorSanitizer and with the debug checks on
# Each suite runs with HOME pointing at an empty folder that must still be empty
# afterwards: a test that writes into the home of whoever runs it fails the run.
# Extra arguments go to both ctest runs (for example -R Origin).
#   PELLORA_WERROR=ON     warnings in our own code are errors (CI sets it)
#   PELLORA_SANITIZERS=0  skips the two sanitizer builds
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=$(nproc)
werror=${PELLORA_WERROR:-OFF}
sanitizers=${PELLORA_SANITIZERS:-1}

source scripts/stages.sh

# Runs ctest in build folder $1 under Xvfb with an empty home of its own;
# fails when the suite fails or when anything landed in that home.
run_suite() {
  local folder=$1
  shift
  local sentinel status=0
  sentinel=$(mktemp -d "${TMPDIR:-/tmp}/pellora-sentinel-home-XXXXXX")
  (
    cd "$folder"
    unset XDG_CONFIG_HOME XDG_DATA_HOME XDG_STATE_HOME XDG_CACHE_HOME
    HOME=$sentinel "$root/tests/support/with-display.sh" \
      ctest --output-on-failure --timeout 300 -j"$jobs" "$@"
  ) || status=$?
  if [[ -n $(find "$sentinel" -mindepth 1 -print -quit) ]]; then
    echo "tests wrote into the home folder:" >&2
    find "$sentinel" -mindepth 1 >&2
    status=1
  fi
  rm -rf "$sentinel"
  return "$status"
}

stage bootstrap scripts/bootstrap.sh

# The usage meter's tests under ThreadSanitizer, from a build folder of their
# own that compiles only what they run. A report ends the run.
tsan_suite() {
  rm -f build-tsan/tsan.* build-tsan/*.out
  local pids=() failed=0 sentinel
  sentinel=$(mktemp -d "${TMPDIR:-/tmp}/pellora-sentinel-home-XXXXXX")
  for test in build-tsan/bin/*_tsan_test; do
    HOME=$sentinel TSAN_OPTIONS="halt_on_error=1 log_path=$root/build-tsan/tsan" \
      "$test" --gtest_brief=1 >"build-tsan/$(basename "$test").out" 2>&1 &
    pids+=($!)
  done
  for pid in "${pids[@]}"; do wait "$pid" || failed=1; done
  cat build-tsan/*.out
  if [[ -n $(find "$sentinel" -mindepth 1 -print -quit) ]]; then
    echo "ThreadSanitizer tests wrote into the home folder" >&2
    failed=1
  fi
  rm -rf "$sentinel"
  if [[ $failed -ne 0 ]]; then
    cat build-tsan/tsan.* 2>/dev/null || true
    echo "ThreadSanitizer tests failed" >&2
    return 1
  fi
}
if [[ $sanitizers != 0 ]]; then
  cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELLORA_TSAN_TESTS=ON -DPELLORA_WERROR="$werror" >/dev/null
  stage "build (ThreadSanitizer)" cmake --build build-tsan -j"$jobs" --target tsan_tests
  stage "tests (ThreadSanitizer)" tsan_suite
fi

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELLORA_BUILD_TESTS=ON -DPELLORA_WERROR="$werror" >/dev/null
stage "build" cmake --build build -j"$jobs"
stage "tests" run_suite build "$@"

# Every test once more with AddressSanitizer and UndefinedBehaviorSanitizer, in
# a debug build (assertions and the main-thread checks on) optimised just
# enough (-O1) to keep the suite quick. Any report aborts the process that made
# it and with it the test. Left out, and so not even built: the end-to-end
# tests that start the whole application as a process of its own (see
# tests/CMakeLists.txt), and the benchmarks. whisper.cpp, which is not ours
# and is built without the sanitizers, is built once for this processor there
# rather than in every CPU variant.
if [[ $sanitizers != 0 ]]; then
  cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_C_FLAGS_DEBUG=-g -O1" "-DCMAKE_CXX_FLAGS_DEBUG=-g -O1" \
    -DPELLORA_SANITIZE=address,undefined -DPELLORA_BUILD_TESTS=ON -DPELLORA_APP_PROCESS_TESTS=OFF \
    -DPELLORA_BUILD_BENCHMARKS=OFF -DPELLORA_WHISPER_MARCH=native -DPELLORA_WERROR="$werror" >/dev/null
  stage "build (ASan+UBSan)" cmake --build build-asan -j"$jobs"
  export ASAN_OPTIONS="abort_on_error=1:detect_stack_use_after_return=1:strict_string_checks=1"
  export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
  export LSAN_OPTIONS="suppressions=$root/tests/support/lsan.supp:print_suppressions=0"
  stage "tests (ASan+UBSan)" run_suite build-asan "$@"
fi

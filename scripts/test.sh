#!/usr/bin/env bash
# Installs what the tests need, builds everything and runs the whole test suite
# headless: the usage meter's tests under ThreadSanitizer first, then every
# test on one private X server (Xvfb) for the tests that show windows.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/bootstrap.sh
# The usage meter's tests under ThreadSanitizer, from a build folder of their
# own that compiles only what they run. A report ends the run.
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELLORA_TSAN_TESTS=ON -DPELLORA_WERROR="${PELLORA_WERROR:-OFF}" >/dev/null
cmake --build build-tsan -j"$(nproc)" --target tsan_tests
rm -f build-tsan/tsan.* build-tsan/*.out
pids=()
for test in build-tsan/bin/*_tsan_test; do
  TSAN_OPTIONS="halt_on_error=1 log_path=$PWD/build-tsan/tsan" "$test" --gtest_brief=1 >"build-tsan/$(basename "$test").out" 2>&1 &
  pids+=($!)
done
failed=0
for pid in "${pids[@]}"; do wait "$pid" || failed=1; done
cat build-tsan/*.out
if [[ $failed -ne 0 ]]; then
  cat build-tsan/tsan.* 2>/dev/null || true
  echo "ThreadSanitizer tests failed" >&2
  exit 1
fi

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELLORA_BUILD_TESTS=ON -DPELLORA_WERROR="${PELLORA_WERROR:-OFF}" >/dev/null
cmake --build build -j"$(nproc)"
cd build
exec xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" \
  ctest --output-on-failure --timeout 300 -j"$(nproc)" "$@"

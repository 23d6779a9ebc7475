#!/usr/bin/env bash
# Installs what the tests need, builds everything and runs the whole test suite
# headless: one private X server (Xvfb) for the tests that show windows.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/bootstrap.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELLORA_BUILD_TESTS=ON >/dev/null
cmake --build build -j"$(nproc)"
cd build
exec xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" \
  ctest --output-on-failure --timeout 300 -j"$(nproc)" "$@"

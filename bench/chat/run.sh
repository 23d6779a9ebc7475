#!/usr/bin/env bash
# Streamed chat from a fake service to a real web view: latency per line and
# lines per second. Needs a build with the tests (the fake service is theirs).
#   bench/chat/run.sh [latency lines] [throughput lines]
set -euo pipefail
cd "$(dirname "$0")/../.."
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELLORA_BUILD_TESTS=ON >/dev/null
cmake --build build --target chat_bench -j"$(nproc)" >/dev/null
exec xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" build/bin/chat_bench "$@"

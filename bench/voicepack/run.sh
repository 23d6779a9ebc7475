#!/usr/bin/env bash
# The voice pack's download against curl and its installation against bsdtar.
# Needs a build with the tests (the file host is theirs) and bsdtar
# (scripts/bootstrap.sh --bench). Runs in a network namespace of its own when
# it may, so that nothing else shares its loopback.
#   bench/voicepack/run.sh [download MiB] [archive MiB]
set -euo pipefail
cd "$(dirname "$0")/../.."
scripts/bootstrap.sh --bench
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELLORA_BUILD_TESTS=ON >/dev/null
cmake --build build --target voicepack_bench -j4 >/dev/null
if unshare -n true 2>/dev/null; then
  exec unshare -n bash -c 'ip link set lo up; exec build/bin/voicepack_bench "$@"' bench "$@"
fi
exec build/bin/voicepack_bench "$@"

#!/usr/bin/env bash
# The voice pack's download against curl, its installation against bsdtar and
# the page's round trips during a download against an idle page. Needs a build
# with the tests (the file host and the page harness are theirs), bsdtar
# (scripts/bootstrap.sh --bench) and Xvfb. Runs in a network namespace of its
# own when it may, so that nothing else shares its loopback, with a home
# folder of its own for the diagnostic logs.
#   bench/voicepack/run.sh [download|install|page] [MiB]
#   bench/voicepack/run.sh page MiB VOLUME_MiB
# The second form puts the home folder, and with it the application-support
# folder (models, logs), on an ext4 volume of that size of its own (a loop
# device in a private mount namespace: root), which the download and the
# unpacking then fill.
set -euo pipefail
cd "$(dirname "$0")/../.."
if [[ ${1:-} == --on-volume ]]; then
  # Inside the private mount namespace: make the volume, run, and let it go.
  image=$2 mib=$3 size=$4 bench=$5
  mount_point=$(mktemp -d "${TMPDIR:-/tmp}/pellora-bench-volume-XXXXXX")
  mkfs.ext4 -q -F "$image" "${size}M"
  mount -o loop "$image" "$mount_point"
  status=0
  HOME=$mount_point "$bench" page "$mib" || status=$?
  umount "$mount_point"
  rmdir "$mount_point"
  exit "$status"
fi
scripts/bootstrap.sh --bench
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELLORA_BUILD_TESTS=ON >/dev/null
cmake --build build --target voicepack_bench -j4 >/dev/null
scratch=$(mktemp -d "${TMPDIR:-/tmp}/pellora-bench-XXXXXX")
trap 'rm -rf "$scratch"' EXIT
mkdir "$scratch/home"
run=(env HOME="$scratch/home" xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp")
if [[ ${1:-} == page && -n ${3:-} ]]; then
  truncate -s "${3}M" "$scratch/volume.img"
  run=(unshare -m --propagation private "${run[@]}" "$0" --on-volume "$scratch/volume.img" "$2" "$3" "$PWD/build/bin/voicepack_bench")
else
  run+=(build/bin/voicepack_bench "$@")
fi
if unshare -n true 2>/dev/null; then
  unshare -n bash -c 'ip link set lo up; "$@"' bench "${run[@]}"
else
  "${run[@]}"
fi

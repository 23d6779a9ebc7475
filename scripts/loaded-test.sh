#!/usr/bin/env bash
# Runs scripts/test.sh the way a busy shared CI runner would, so that a test
# that passes only on a quiet machine fails here too:
#   - on a few CPUs only (taskset): the first PELLORA_CPUS (default 2) of those
#     this script may use; start it under `taskset -c LIST` to choose others
#   - beside PELLORA_HOGS (default 2) busy loops on those same CPUs; the
#     scheduler shares the CPUs evenly among all that is runnable, so with the
#     defaults each of the two tests ctest runs at a time gets about half a CPU
#   - with /tmp, and TMPDIR, on a tmpfs of its own, in a private mount namespace
#   - in a network namespace of its own, so that it can run beside another
#     suite although the application's port is fixed
# scripts/test.sh runs as many tests at a time as it has CPUs; an extra -jN
# asks for more. Extra arguments go to ctest as there, for example
#   PELLORA_SANITIZERS=0 scripts/loaded-test.sh -R VoicePack
# Needs root, for the namespaces and the mount.
set -euo pipefail
cd "$(dirname "$0")/.."
cpu_count=${PELLORA_CPUS:-2}
hog_count=${PELLORA_HOGS:-2}

if [[ $EUID -ne 0 ]]; then
  echo "loaded-test.sh: needs root (a private mount and network namespace); scripts/test.sh runs without" >&2
  exit 1
fi

# The CPUs this script may use, from a list such as "0-3,6"; the first few are the run's.
allowed=()
IFS=, read -ra ranges < <(taskset -cp $$ | sed 's/.*: //')
for range in "${ranges[@]}"; do
  for ((cpu = ${range%-*}; cpu <= ${range#*-}; cpu++)); do allowed+=("$cpu"); done
done
if ((cpu_count < 1 || cpu_count > ${#allowed[@]})); then
  echo "loaded-test.sh: PELLORA_CPUS must be between 1 and ${#allowed[@]}" >&2
  exit 1
fi
cpus=$(IFS=,; echo "${allowed[*]:0:cpu_count}")

# Whatever needs the network is fetched first: the run itself has none.
scripts/bootstrap.sh

# The busy loops end with this script, however it ends.
for ((i = 0; i < hog_count; i++)); do
  taskset -c "$cpus" setpriv --pdeathsig KILL bash -c 'while :; do :; done' &
done

conditions="CPUs $cpus, $hog_count busy loops beside the tests, /tmp on a tmpfs"
echo "== loaded run: $conditions" >&2
started=$SECONDS
status=0
unshare --net --mount --propagation private bash -c '
  set -e
  ip link set lo up
  mount -t tmpfs -o size=4g pellora-loaded-tmp /tmp
  exec taskset -c "$@"' loaded "$cpus" env TMPDIR=/tmp scripts/test.sh "$@" || status=$?

if ((status == 0)); then
  echo "== loaded run passed in $((SECONDS - started)) s ($conditions)" >&2
else
  echo "== loaded run FAILED in $((SECONDS - started)) s ($conditions);" \
    "the stage that failed says why above, ctest under \"The following tests FAILED\"" >&2
fi
exit "$status"

#!/usr/bin/env bash
# The application's programs and libraries under a prefix (a build tree, an
# installed copy) find their libraries only in folders named absolutely or
# relative to themselves ($ORIGIN): a run path entry that is empty or relative
# is read by the loader as the current folder, from which anyone could slip in
# a library.
#   run_path_test.sh PREFIX [--also FOLDER]... [--foreign FOREIGN_LIBRARY]
# PREFIX/bin/pellora and PREFIX/lib/pellora are checked, and every program in
# each FOLDER named with --also (the build tree's test programs). With
# --foreign (a library whose constructor marks the file that
# PELLORA_FOREIGN_MARK names), PREFIX/bin/pellora is also started from a
# folder holding it as libsecret-1.so.0, and must not look there.
set -euo pipefail
prefix=$(realpath "$1")
shift
checked_places=("$prefix/bin/pellora" "$prefix/lib/pellora")
foreign=""
while [[ $# -gt 0 ]]; do
  case $1 in
    --also) checked_places+=("$2"); shift 2 ;;
    --foreign) foreign=$(realpath "$2"); shift 2 ;;
    *) echo "run_path_test.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

checked=0
while IFS= read -r -d '' file; do
  # Only ELF files: a folder may hold scripts too.
  [[ $(head -c 4 "$file" | od -An -c | tr -d ' ') == 177ELF ]] || continue
  checked=$((checked + 1))
  run_path=$(readelf -d "$file" | sed -n 's/.*(\(RUNPATH\|RPATH\)).*\[\(.*\)\]$/\2/p')
  [[ -n $run_path ]] || continue
  IFS=: read -ra entries <<<"$run_path:"  # the extra colon keeps a trailing empty entry
  for entry in "${entries[@]}"; do
    [[ $entry == /* || $entry == '$ORIGIN' || $entry == '$ORIGIN/'* ]] ||
      fail "${file#"$prefix"/}: run path \"$run_path\" has the entry \"$entry\", which the loader reads relative to the current folder"
  done
done < <(find "${checked_places[@]}" -type f -print0)
[[ $checked -gt 1 ]] || fail "no program or library found in ${checked_places[*]}"
echo "$checked programs and libraries under $prefix: every run path entry is absolute or \$ORIGIN"

[[ -n $foreign ]] || exit 0
scratch=$(mktemp -d "${TMPDIR:-/tmp}/pellora-run-path-XXXXXX")
trap 'rm -rf "$scratch"' EXIT
mkdir "$scratch/here"
cp "$foreign" "$scratch/here/libsecret-1.so.0"
# Without a display the program ends at once, after the loader has done its
# work; the loader's own account (LD_DEBUG) says where it looked.
(cd "$scratch/here" && env -u DISPLAY -u WAYLAND_DISPLAY HOME="$scratch" PELLORA_FOREIGN_MARK="$scratch/loaded" \
  LD_DEBUG=libs LD_DEBUG_OUTPUT="$scratch/loader" "$prefix/bin/pellora" >/dev/null 2>&1) || true
relative=$(cat "$scratch"/loader.* | sed -n 's/.*trying file=\([^/][^/]*\)$/\1/p' | sort -u | tr '\n' ' ')
[[ -z $relative ]] || fail "pellora looked in the folder it was started in for: $relative"
[[ ! -e $scratch/loaded ]] || fail "pellora loaded libsecret-1.so.0 from the folder it was started in"
echo "pellora started from a folder holding a libsecret-1.so.0 looked only in its own and the system's folders"

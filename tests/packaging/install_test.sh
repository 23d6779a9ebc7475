#!/usr/bin/env bash
# `cmake --install` of a build tree into a fresh prefix, moved elsewhere
# afterwards, must give a working application: only the application's files,
# a valid launcher and AppStream file, the icon at every size, the private
# program and bundled libraries found from the new place, and the program
# itself showing its page with its icon on the X server of the test run, and
# loading a recognition model with the CPU backend built for this processor.
#   install_test.sh BUILD_DIR TINY_KITTEN_DIR MODEL "CPU_VARIANT..."
set -euo pipefail
build=$1 tiny_kitten=$2 model=$3
read -ra variants <<<"$4"
id=cn.pellora.Pellora
# shellcheck source=tests/support/wait-for.sh
source "$(dirname "$0")/../support/wait-for.sh"

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

scratch=$(mktemp -d "${TMPDIR:-/tmp}/pellora-install-test-XXXXXX")
pid=""
cleanup() {
  if [[ -n $pid ]]; then kill "$pid" 2>/dev/null || true; fi
  rm -rf "$scratch"
}
trap cleanup EXIT

cmake --install "$build" --prefix "$scratch/installed" >/dev/null
mv "$scratch/installed" "$scratch/moved"
prefix=$scratch/moved

# --- what was installed -------------------------------------------------------
expected=(
  bin/pellora
  lib/pellora/pellora-kitten-check lib/pellora/libsherpa-onnx-c-api.so lib/pellora/libonnxruntime.so
  share/pellora/www/index.html share/pellora/douyin-result.html
  "share/applications/$id.desktop" "share/metainfo/$id.metainfo.xml"
  "share/icons/hicolor/scalable/apps/$id.svg"
)
# Recognition: its library and the CPU backend for every instruction-set level
# (none when built for one machine alone: then it is compiled in).
if [[ ${#variants[@]} -gt 0 ]]; then
  expected+=(lib/pellora/libpellora-whisper.so)
  for variant in "${variants[@]}"; do expected+=("lib/pellora/libggml-cpu-$variant.so"); done
fi
sizes=(16 24 32 48 64 128 256 512)
for size in "${sizes[@]}"; do expected+=("share/icons/hicolor/${size}x${size}/apps/$id.png"); done
for file in "${expected[@]}"; do
  [[ -f $prefix/$file ]] || fail "not installed: $file"
done
# Nothing else: no headers, static libraries or test programs of ours or of a dependency.
allowed="^(bin/pellora|lib/pellora/[^/]+|share/pellora/.+|share/applications/$id\.desktop|share/metainfo/$id\.metainfo\.xml|share/icons/hicolor/[^/]+/apps/$id\.(png|svg))$"
unexpected=$(find "$prefix" -type f -o -type l | sed "s|^$prefix/||" | grep -Ev "$allowed" || true)
[[ -z $unexpected ]] || fail "installed but not the application's: $unexpected"

# --- the desktop files --------------------------------------------------------
desktop=$prefix/share/applications/$id.desktop
desktop-file-validate "$desktop" || fail "desktop-file-validate rejects $id.desktop"
appstreamcli validate --no-net "$prefix/share/metainfo/$id.metainfo.xml" >"$scratch/appstream.txt" ||
  { cat "$scratch/appstream.txt" >&2; fail "appstreamcli rejects $id.metainfo.xml"; }
field() { sed -n "s/^$1=//p" "$desktop"; }
[[ $(field Icon) == "$id" ]] || fail "Icon= is $(field Icon), not $id"
[[ $(field Exec) == pellora* ]] || fail "Exec= does not start pellora"
# Docks match windows to launchers by the window's class (X11) or app id (Wayland).
[[ $(field StartupWMClass) == "$id" ]] || fail "StartupWMClass= is $(field StartupWMClass), not $id"
for size in "${sizes[@]}"; do
  file "$prefix/share/icons/hicolor/${size}x${size}/apps/$id.png" | grep -q "PNG image data, $size x $size," ||
    fail "the ${size}x${size} icon is not a $size x $size PNG"
done

# --- the private program and libraries ----------------------------------------
"$(dirname "$0")/run_path_test.sh" "$prefix" >/dev/null
for program in "$prefix/bin/pellora" "$prefix"/lib/pellora/*; do
  missing=$(ldd "$program" | grep 'not found' || true)
  [[ -z $missing ]] || fail "$program: $missing"
done
# Nothing from the build tree: the libraries come from the moved prefix.
# (ldd read to the end first: with pipefail, a grep -q that stops early gets
# ldd killed by SIGPIPE and the check fails for nothing.)
libraries=$(ldd "$prefix/bin/pellora")
grep -qF "$prefix/bin/../lib/pellora/libsherpa-onnx-c-api.so" <<<"$libraries" ||
  fail "pellora does not load the bundled sherpa-onnx: $(grep sherpa <<<"$libraries")"
env -i PATH=/usr/bin:/bin HOME="$scratch/checker-home" "$prefix/lib/pellora/pellora-kitten-check" "$tiny_kitten" ||
  fail "the installed pellora-kitten-check cannot use a good voice folder"

# --- the installed program ----------------------------------------------------
[[ -n ${DISPLAY:-} ]] || fail "needs an X server (DISPLAY)"
home=$scratch/home
mkdir -p "$home/run" && chmod 700 "$home/run"
# A model, which the program loads at launch.
mkdir -p "$home/.local/share/Pellora/models"
cp "$model" "$home/.local/share/Pellora/models/ggml-tiny.en.bin"
env -i PATH=/usr/bin:/bin HOME="$home" DISPLAY="$DISPLAY" XAUTHORITY="${XAUTHORITY:-}" LANG=C.UTF-8 \
  XDG_RUNTIME_DIR="$home/run" DBUS_SESSION_BUS_ADDRESS=disabled: NO_AT_BRIDGE=1 \
  "$prefix/bin/pellora" >"$scratch/app.log" 2>&1 &
pid=$!
wait_for 120 page_ready "$home/.local/share/Pellora/stt_log.txt" "$pid" || true
grep -qs pageReady "$home/.local/share/Pellora/stt_log.txt" ||
  { cat "$scratch/app.log" >&2; fail "the installed program's page never reported ready; its log ended:"$'\n'"$seen"; }

# Its window: the class the launcher names, and the icon from the prefix's hicolor theme.
wm_class=$(field StartupWMClass)
wait_for 60 window_with_icon "$wm_class" || fail "no window of class $wm_class shows an icon; the windows:"$'\n'"$seen"

# The model loaded, with a CPU backend from the moved prefix.
for _ in $(seq 300); do
  grep -qs 'whisper 模型已加载' "$scratch/app.log" && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
grep -qs 'whisper 模型已加载 ggml-tiny.en.bin' "$scratch/app.log" ||
  { cat "$scratch/app.log" >&2; fail "the installed program did not load the recognition model"; }
if [[ ${#variants[@]} -gt 0 ]]; then
  backend=$(sed -n 's/.*CPU 后端已加载 \(.*\)$/\1/p' "$scratch/app.log")
  [[ -n $backend ]] || { cat "$scratch/app.log" >&2; fail "no CPU backend named in the log"; }
  grep -q " $(realpath "$prefix")/lib/pellora/$backend\$" "/proc/$pid/maps" ||
    fail "the program has not mapped $backend from $prefix/lib/pellora"
  echo "CPU backend for this processor: $backend"
fi

kill -TERM "$pid"
status=0
wait "$pid" || status=$?
pid=""
[[ $status -eq 0 ]] || { cat "$scratch/app.log" >&2; fail "pellora ended with status $status on SIGTERM"; }
echo "installed copy works from $prefix"

#!/usr/bin/env bash
# Installs the Debian packages Pellora needs to build, run and test.
# Idempotent: when everything is present it only checks and returns.
#   scripts/bootstrap.sh          build + run + test dependencies
#   scripts/bootstrap.sh --bench  also the benchmark tools
#   scripts/bootstrap.sh --package  also what the package test needs (scripts/package-test.sh)
#   scripts/bootstrap.sh --screenshots  also what scripts/screenshots.sh drives and captures with
set -euo pipefail

packages=(
  # build
  cmake g++ make pkg-config
  libgtk-3-dev libwebkit2gtk-4.1-dev libx11-dev
  nlohmann-json3-dev libgtest-dev libgmock-dev
  libsecret-1-dev
  libcurl4-openssl-dev libicu-dev
  # the HTTPS server of the tests
  libssl-dev
  libpulse-dev libespeak-ng-dev espeak-ng-data libsamplerate0-dev libarchive-dev
  nodejs
  # Chinese text in the window
  fonts-wqy-microhei
  # headless tests: X server, window inspection and input, private session bus
  xvfb xauth dbus libxtst-dev
  # the window under Wayland: a headless compositor
  weston
  # credential-store tests: a Secret Service in the private session bus
  gnome-keyring
  # audio tests: a private sound server with null sinks and a virtual microphone
  pulseaudio pulseaudio-utils
  # the recogniser run as older and newer processors
  qemu-user
  # tiny generated models and test archives
  python3 python3-onnx python3-numpy zip
  # the Debian package (cpack: dpkg-shlibdeps, file) and checks of the installed
  # launcher, AppStream file and window icon
  dpkg-dev file desktop-file-utils appstream x11-utils
)
for option in "$@"; do
  case $option in
    --bench) packages+=(nginx-light wrk libarchive-tools) ;;
    --package) packages+=(debootstrap) ;;
    --screenshots) packages+=(xdotool imagemagick) ;;
    *) echo "bootstrap: unknown option $option" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q '^install ok installed$' || missing+=("$p")
done
# Debian's nodejs comes without npm; NodeSource's carries its own.
command -v npm >/dev/null || missing+=(npm)
if [[ ${#missing[@]} -ne 0 ]]; then
  sudo=""
  [[ $(id -u) -ne 0 ]] && sudo="sudo"
  echo "bootstrap: installing ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The pinned native libraries (package-lock.json): whisper.cpp sources and the
# sherpa-onnx libraries, into node_modules/. Again only when the lock changed.
# A node_modules that links to another checkout's (a git worktree sharing it)
# is left alone: npm ci would empty the folder it points to through the link,
# and a fresh checkout's lock file always looks newer than it.
cd "$(dirname "$0")/.."
if [[ -L node_modules ]]; then
  if [[ ! -e node_modules/whisper.rn/cpp/whisper.h || ! -e node_modules/sherpa-onnx-linux-x64/libonnxruntime.so ]]; then
    echo "bootstrap: node_modules links to $(readlink -f node_modules), which lacks the pinned packages: run npm ci there" >&2
    exit 1
  fi
elif [[ ! node_modules/.package-lock.json -nt package-lock.json ]]; then
  echo "bootstrap: npm ci" >&2
  npm ci --no-audit --no-fund >/dev/null
fi

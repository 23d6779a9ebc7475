#!/usr/bin/env bash
# Builds the Debian package and tries it the way a learner gets it: a minimal
# Debian 12 made with debootstrap, `apt-get install ./pellora_*.deb` pulling
# the runtime libraries from the Debian archive, the installed program started
# headless until its page reports ready (directly, then through its launcher
# with gtk-launch), and `apt-get purge pellora` removing every file it put
# there.
#
# Needs root (debootstrap, chroot, mounts) and the Debian archive. Everything
# happens in a scratch folder and a private mount namespace: the machine's own
# packages are not touched and nothing stays mounted, however the script ends.
#   PELLORA_DEBIAN_MIRROR  the archive (default http://deb.debian.org/debian)
#   PELLORA_APT_CACHE      a folder that keeps the downloaded packages between runs
#   PELLORA_PACKAGE_BASE   a bookworm minbase root to copy instead of running debootstrap
#   PELLORA_WERROR=ON      warnings in our own code are errors (CI sets it)
set -euo pipefail
cd "$(dirname "$0")/.."
source=$PWD
mirror=${PELLORA_DEBIAN_MIRROR:-http://deb.debian.org/debian}
learner=learner

fail() {
  echo "package test: $*" >&2
  exit 1
}
source tests/support/wait-for.sh

# --- inside the private mount namespace --------------------------------------

chroot_run() {
  chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive LANG=C.UTF-8 "$@"
}

mount_system() {
  mount -t proc proc "$root/proc"
  mount -t sysfs sysfs "$root/sys"
  mount --rbind /dev "$root/dev"
  # The X servers' sockets, for the program inside (no X server ran yet on a fresh machine).
  [[ -d /tmp/.X11-unix ]] || install -d -m 1777 /tmp/.X11-unix
  mkdir -p "$root/tmp/.X11-unix"
  mount --bind /tmp/.X11-unix "$root/tmp/.X11-unix"
  if [[ -n ${PELLORA_APT_CACHE:-} ]]; then
    mkdir -p "$PELLORA_APT_CACHE"
    mount --bind "$PELLORA_APT_CACHE" "$root/var/cache/apt/archives"
  fi
}

install_package() {
  # A machine's usual sources, and no services started by package scripts.
  cat >"$root/etc/apt/sources.list" <<EOF
deb $mirror bookworm main
deb $mirror bookworm-updates main
deb ${PELLORA_DEBIAN_SECURITY:-http://deb.debian.org/debian-security} bookworm-security main
EOF
  printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d"
  chmod +x "$root/usr/sbin/policy-rc.d"
  cp "$deb" "$root/tmp/"
  chroot_run apt-get update -qq
  chroot_run apt-get install -y -q --no-install-recommends "/tmp/$(basename "$deb")" >"$scratch/apt-install.log" ||
    { cat "$scratch/apt-install.log" >&2; fail "apt-get install failed"; }
  echo "apt-get installed $(grep -c '^Setting up ' "$scratch/apt-install.log") packages" >&2
  chroot_run dpkg -L pellora >"$scratch/files"
}

# Every library the installed programs and bundled libraries load is there:
# what the package's Depends pulled in covers them all.
check_libraries() {
  local missing
  # shellcheck disable=SC2016  # expanded by the root's shell
  missing=$(chroot_run sh -c 'for f in /usr/bin/pellora /usr/lib/pellora/*; do ldd "$f" | sed "s|^|$f: |"; done' | grep 'not found' || true)
  [[ -z $missing ]] || fail "libraries missing after installing the package:"$'\n'"$missing"
  # ... and only from folders named absolutely or beside themselves.
  tests/packaging/run_path_test.sh "$root/usr" >&2
}

# Recognition's library and its CPU backend for every instruction-set level the
# build made are installed with the private libraries.
check_cpu_variants() {
  local variant file found=0
  for variant in "$source"/build/lib/pellora/libggml-cpu-*.so "$source"/build/lib/pellora/libpellora-whisper.so; do
    file=/usr/lib/pellora/$(basename "$variant")
    grep -qx "$file" "$scratch/files" || fail "not in the package: $file"
    [[ $file == */libggml-cpu-* ]] && found=$((found + 1))
  done
  [[ $found -ge 3 ]] || fail "the package holds $found CPU backends, not one per instruction-set level"
  echo "package: $found CPU backends in /usr/lib/pellora" >&2
}

# A recognition model in the models folder of the home $1 (owned by $2, as
# uid:gid), which the installed program loads at launch, with the CPU backend
# that ggml chose for this processor from the installed ones.
add_model() {
  local dir
  for dir in .local .local/share .local/share/Pellora .local/share/Pellora/models; do
    install -d -o "${2%:*}" -g "${2#*:}" "$1/$dir"
  done
  install -m 644 "$source/build/tests/models/ggml-hello.bin" "$1/.local/share/Pellora/models/ggml-tiny.en.bin"
}
cpu_backend() {  # log
  sed -n 's/.*CPU 后端已加载 \(.*\)$/\1/p' "$1" | grep .
}
check_cpu_backend() {
  local how=$1 pid=$2 log=$scratch/app-$1.log backend
  wait_for 30 cpu_backend "$log" || { cat "$log" >&2; fail "$how: no CPU backend loaded within 30 s"; }
  backend=$seen
  grep -q "/usr/lib/pellora/$backend\$" "$root/proc/$pid/maps" ||
    fail "$how: the program has not mapped /usr/lib/pellora/$backend"
  echo "$how: CPU backend $backend" >&2
}

check_desktop_files() {
  local share=$root/usr/share
  desktop-file-validate "$share/applications/cn.pellora.Pellora.desktop"
  appstreamcli validate --no-net "$share/metainfo/cn.pellora.Pellora.metainfo.xml" >/dev/null
  # The icon cache the hicolor theme's trigger rebuilt holds the icon.
  grep -q cn.pellora.Pellora "$share/icons/hicolor/icon-theme.cache" ||
    fail "the hicolor icon cache does not list cn.pellora.Pellora"
}

# Starts the installed program as an ordinary user with a home of its own, in a
# network namespace (it listens on 127.0.0.1:8443) and a pid namespace (when the
# namespace's first process ends, whatever is left of it ends too), on an X
# server of its own. $1 says how: "direct" runs /usr/bin/pellora, "launcher"
# gtk-launch with the desktop file's id. Waits for the page to report ready,
# checks the window's icon, then ends the program with SIGTERM.
run_installed() {
  unshare --net --pid --fork --mount --propagation private "$0" --run "$1" "$root" "$scratch"
}

# The id of the pellora process in this pid namespace (gtk-launch's child
# belongs to no one else either).
pellora_pid() {
  local candidate
  for candidate in "$root"/proc/[0-9]*; do
    if [[ $(readlink "$candidate/exe" 2>/dev/null) == "$root/usr/bin/pellora" ]]; then
      echo "${candidate##*/}"
      return 0
    fi
  done
  echo "(no pellora process)"
  return 1
}

gone() { [[ ! -e $1 ]] || { echo "$1 still there"; return 1; }; }

run_in_namespace() {
  local how=$1
  ip link set lo up
  mount -t proc proc "$root/proc"
  local display_file=$scratch/display-$how
  Xvfb -displayfd 3 -nolisten tcp -noreset -screen 0 1280x1024x24 3>"$display_file" 2>"$scratch/xvfb-$how.log" &
  wait_for 30 test -s "$display_file" || { cat "$scratch/xvfb-$how.log" >&2; fail "Xvfb did not start"; }
  DISPLAY=:$(cat "$display_file")
  export DISPLAY
  local home=/home/$learner user
  user=$(stat -c %u:%g "$root$home")
  rm -rf "$root$home/.local/share/Pellora"
  add_model "$root$home" "$user"
  local env=(env -i "HOME=$home" PATH=/usr/bin:/bin "DISPLAY=$DISPLAY" LANG=C.UTF-8 "XDG_RUNTIME_DIR=$home/run"
    DBUS_SESSION_BUS_ADDRESS=disabled: NO_AT_BRIDGE=1)
  local log=$scratch/app-$how.log
  if [[ $how == direct ]]; then
    chroot --userspec="$user" "$root" "${env[@]}" /usr/bin/pellora >"$log" 2>&1 &
  else
    chroot --userspec="$user" "$root" "${env[@]}" gtk-launch cn.pellora.Pellora >"$log" 2>&1 ||
      { cat "$log" >&2; fail "gtk-launch cn.pellora.Pellora failed"; }
  fi
  wait_for 120 page_ready "$root$home/.local/share/Pellora/stt_log.txt" ||
    { cat "$log" >&2; fail "$how: the installed program's page never reported ready; its log ended:"$'\n'"$seen"; }
  wait_for 30 pellora_pid || fail "$how: no pellora process"
  local pid=$seen
  local wm_class
  wm_class=$(sed -n 's/^StartupWMClass=//p' "$root/usr/share/applications/cn.pellora.Pellora.desktop")
  wait_for 60 window_with_icon "$wm_class" || fail "$how: the window shows no icon; the windows:"$'\n'"$seen"
  check_cpu_backend "$how" "$pid"

  kill -TERM "$pid"
  wait_for 30 gone "$root/proc/$pid" || { cat "$log" >&2; fail "$how: pellora did not end on SIGTERM"; }
  echo "$how: page ready, window icon shown, ended on SIGTERM" >&2
}

add_learner() {
  chroot_run useradd --create-home --shell /bin/sh "$learner"
  chroot_run install -d -m 700 -o "$learner" -g "$learner" "/home/$learner/run"
}

add_launcher_tool() {
  chroot_run apt-get install -y -qq --no-install-recommends libgtk-3-bin >/dev/null
}

# Purges the package; every file it installed must be gone, and every folder
# too unless another package still owns it.
purge_package() {
  chroot_run apt-get purge -y -qq pellora >/dev/null
  ! chroot_run dpkg-query -W pellora >/dev/null 2>&1 || fail "dpkg still knows pellora after the purge"
  local path left=()
  while IFS= read -r path; do
    [[ -e $root$path || -L $root$path ]] || continue
    if [[ -d $root$path && ! -L $root$path ]] && chroot_run dpkg-query -S "$path" >/dev/null 2>&1; then
      continue
    fi
    left+=("$path")
  done <"$scratch/files"
  [[ ${#left[@]} -eq 0 ]] || fail "left behind by apt-get purge: ${left[*]}"
  echo "purge removed all $(wc -l <"$scratch/files") paths" >&2
}

inside() {
  root=$1 scratch=$2 deb=$3
  source scripts/stages.sh
  mount_system
  stage "package: apt-get install" install_package
  check_libraries
  check_cpu_variants
  check_desktop_files
  add_learner
  stage "package: run installed" run_installed direct
  stage "package: launcher" add_launcher_tool
  stage "package: run launcher" run_installed launcher
  stage "package: purge" purge_package
}

case ${1:-} in
  --inside) shift; inside "$@"; exit ;;
  --run) how=$2 root=$3 scratch=$4; run_in_namespace "$how"; exit ;;
esac

# --- outside: build, make the root, then the rest in a mount namespace -------

[[ $(id -u) -eq 0 ]] || fail "needs root (debootstrap, chroot, mounts)"
source scripts/stages.sh
stage bootstrap scripts/bootstrap.sh --package

build_package() {
  cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELLORA_BUILD_TESTS=ON -DPELLORA_WERROR="${PELLORA_WERROR:-OFF}" >/dev/null
  cmake --build build -j"$(nproc)" >/dev/null
  rm -f build/pellora_*.deb
  (cd build && cpack -G DEB >/dev/null)
}
stage "package: build .deb" build_package
debs=(build/pellora_*.deb)
[[ ${#debs[@]} -eq 1 && -f ${debs[0]} ]] || fail "expected one pellora_*.deb in build, got: ${debs[*]}"
deb=$source/${debs[0]}
echo "package: $(basename "$deb"), $(du -h "$deb" | cut -f1)" >&2

scratch=$(mktemp -d "${TMPDIR:-/tmp}/pellora-package-test-XXXXXX")
trap 'rm -rf --one-file-system "$scratch"; report_timings' EXIT
root=$scratch/root

make_root() {
  if [[ -n ${PELLORA_PACKAGE_BASE:-} ]]; then
    cp -a "$PELLORA_PACKAGE_BASE" "$root"
  else
    local cache=()
    [[ -n ${PELLORA_APT_CACHE:-} ]] && mkdir -p "$PELLORA_APT_CACHE" && cache=(--cache-dir="$PELLORA_APT_CACHE")
    debootstrap --variant=minbase "${cache[@]}" bookworm "$root" "$mirror" >"$scratch/debootstrap.log" 2>&1 ||
      { tail -20 "$scratch/debootstrap.log" >&2; fail "debootstrap failed"; }
  fi
}
stage "package: clean root" make_root
stage "package: in the root" unshare --mount --propagation private "$0" --inside "$root" "$scratch" "$deb"
echo "package test passed" >&2

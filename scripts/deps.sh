#!/usr/bin/env bash
# Installs the Debian packages the build, the client and the tests need.
# Idempotent: does nothing, quietly, when everything is there.
set -euo pipefail

packages=(
  # build
  cmake ninja-build g++ pkg-config qt6-base-dev qt6-webengine-dev libmpg123-dev libmp3lame-dev
  libboost-dev libcurl4-openssl-dev libpugixml-dev libasound2-dev zlib1g-dev qt6-webchannel-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  # a faster linker (the build falls back to ld without it)
  lld
  # song archives (platform/Q507Zip)
  libzip-dev
  # run
  fonts-noto-cjk
  # tests
  xvfb xauth python3 ffmpeg rtmpdump sox mpg123 lame nginx-light libnginx-mod-rtmp tinyproxy
  desktop-file-utils xdg-utils binutils xxd libxml2-utils
  # an 8-bit locale made by localedef in the song id test
  locales
  # a small window manager and a window tool for the second-start test under Xvfb
  openbox xdotool
  # skin pictures: screenshots of the running client, test GIFs with exact frame fields
  imagemagick gifsicle x11-utils
  # where the client's toolkit holds its windows, read from its accessibility tree on a bus of the
  # test's own
  dbus-daemon dbus-bin at-spi2-core python3-gi gir1.2-atspi-2.0
  # the fuzz targets (fuzz/): clang with libFuzzer
  clang libfuzzer-14-dev
  # tests/tools/lossy_link: delay and loss through a netfilter queue
  iptables iproute2 libnetfilter-queue-dev
  # network namespaces, traffic shaping and the reference ping of the peer's capacity tests
  iproute2 iputils-ping
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed"; then
    missing+=("$p")
  fi
done
# Node.js may come from another repository that already carries npm.
if ! command -v node >/dev/null 2>&1; then missing+=(nodejs); fi
if ! command -v npm >/dev/null 2>&1; then missing+=(npm); fi

if [ ${#missing[@]} -gt 0 ]; then
  echo "deps: installing ${missing[*]}"
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  # Another installation (a second build started beside this one) may hold the package
  # lock: wait for it. The option covers dpkg's lock; the package lists' lock of "update"
  # is not covered by it, so a busy lock there is waited for here.
  apt_get_waiting() {
    local try
    for try in $(seq 120); do
      if DEBIAN_FRONTEND=noninteractive $sudo apt-get -o DPkg::Lock::Timeout=600 "$@" 2>"$apt_err"; then
        return 0
      fi
      if ! grep -q "Could not get lock" "$apt_err"; then
        cat "$apt_err" >&2
        return 1
      fi
      sleep 5
    done
    cat "$apt_err" >&2
    return 1
  }
  apt_err=$(mktemp)
  trap 'rm -f "$apt_err"' EXIT
  apt_get_waiting update -qq
  apt_get_waiting install -y -qq "${missing[@]}" >/dev/null
fi

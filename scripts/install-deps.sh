#!/usr/bin/env bash
# Installs every Debian package that building, running and testing Orvelo need.
# Safe to run again: packages that are already installed are skipped.
set -euo pipefail

packages=(
  # toolchain
  build-essential cmake pkg-config clang libclang-rt-dev
  # libraries
  libgtest-dev libcurl4-openssl-dev nlohmann-json3-dev libqrcodegencpp-dev libpng-dev
  zlib1g-dev libssl-dev libre2-dev libyaml-cpp-dev libmicrohttpd-dev
  libcpp-httplib-dev  # test-side HTTP client and fake device
  libgtk-3-dev libwebkit2gtk-4.1-dev
  # test peers and tools
  ffmpeg rtmpdump zbar-tools xvfb xauth webkit2gtk-driver chromium
  vlc-bin vlc-plugin-base  # VLC as a player of the relay's streams (cvlc)
  gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad gstreamer1.0-libav
  libx11-dev libxtst-dev python3
  libgstreamer1.0-dev  # playbin as a player in the relay's tests
  libbenchmark-dev curl
  libnginx-mod-rtmp nginx-light librsvg2-bin imagemagick ca-certificates
  # Debian packages: building, cross-building, checking, running the board's under emulation
  dpkg-dev debhelper lintian crossbuild-essential-arm64 crossbuild-essential-armhf
  qemu-user-static binfmt-support systemd
  # the Windows programs: mingw-w64 cross toolchain (POSIX threads), zlib for it, Wine to
  # run them, zip for the portable archive, NSIS and icoutils (its icon) for the installer;
  # scripts/windows-deps.sh builds the other libraries from Debian's sources (dpkg-dev
  # unpacks them, ninja builds them)
  gcc-mingw-w64-x86-64-posix g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
  mingw-w64-x86-64-dev libz-mingw-w64-dev wine wine64 zip nsis icoutils ninja-build
  # driving orvelo.exe's window under Wine, and reading its resources
  xdotool x11-utils python3-pefile
  unicode-data python3-six  # re2's Unicode tables are made from Debian's Unicode data
)

missing=()
native=$(dpkg --print-architecture)
for p in "${packages[@]}"; do
  # One line per installed architecture. Only the machine's own (or "all") counts: a
  # cross build's -dev package may have taken the place of the native one (see
  # scripts/package.sh), and a run cut short leaves it so.
  if ! dpkg-query -W -f='${Status} ${Architecture}\n' "$p" 2>/dev/null |
       grep -Eq "^install ok installed ($native|all)\$"; then
    missing+=("$p:$native")
  fi
done
# Node.js for the browser tests: any installed node will do.
command -v node >/dev/null 2>&1 || missing+=(nodejs)
command -v npm >/dev/null 2>&1 || missing+=(npm)

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all packages present"
  exit 0
fi

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -q
$sudo apt-get install -y -q --no-install-recommends "${missing[@]}"

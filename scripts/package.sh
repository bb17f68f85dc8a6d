#!/usr/bin/env bash
# Builds Orvelo's Debian packages into dist/: orvelo (the desktop program) and
# orvelo-server for amd64, and orvelo-server for arm64 and armhf, cross-built with
# Debian's multiarch. Installs what it needs first (as root, or through sudo).
#
#   scripts/package.sh [--out DIR] [ARCH...]     ARCH: amd64 arm64 armhf (default: all)
#
# Each architecture builds from a fresh copy of the tree in build-packages/ARCH, so an
# existing build/ is left alone.
set -euo pipefail
cd "$(dirname "$0")/.."
tree=$(pwd)

out=$tree/dist
archs=()
while [ $# -gt 0 ]; do
  case $1 in
    --out) out=$(realpath -m "$2"); shift 2 ;;
    amd64 | arm64 | armhf) archs+=("$1"); shift ;;
    *) echo "usage: scripts/package.sh [--out DIR] [amd64|arm64|armhf ...]" >&2; exit 2 ;;
  esac
done
[ ${#archs[@]} -gt 0 ] || archs=(amd64 arm64 armhf)

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
apt_get() {
  $sudo env DEBIAN_FRONTEND=noninteractive \
    apt-get -y -q -o DPkg::Lock::Timeout=600 --no-install-recommends "$@"
}

scripts/install-deps.sh

native=$(dpkg --print-architecture)
added=0
for arch in "${archs[@]}"; do
  if [ "$arch" != "$native" ] && ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
    $sudo dpkg --add-architecture "$arch"
    added=1
  fi
done
[ "$added" -eq 0 ] || apt_get update

# Debian 12's libyaml-cpp-dev is not Multi-Arch: same, so a cross build's build
# dependencies replace the native one, and a target library newer than the
# native one can take other native -dev packages away with it. Everything the
# native build needs comes back when this script ends, also when it fails, so
# that the tree still builds natively afterwards.
restore_native() {
  dpkg-query -W -f='${Status}' "libyaml-cpp-dev:$native" 2>/dev/null | grep -q 'ok installed' ||
    apt_get install "libyaml-cpp-dev:$native"
  scripts/install-deps.sh
}
trap restore_native EXIT

# Local runs reuse compiler results; the copies' paths stay the same from run to run.
if [ -z "${CI:-}" ] && command -v ccache >/dev/null; then
  export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache
fi

mkdir -p "$out"
for arch in "${archs[@]}"; do
  started=$(date +%s)
  # Only the native build makes the desktop program: its GTK and WebKitGTK would
  # pull a second desktop's worth of libraries into a cross build.
  profiles=""
  [ "$arch" = "$native" ] || profiles="cross,pkg.orvelo.nodesktop"

  work=$tree/build-packages/$arch
  rm -rf "$work"
  mkdir -p "$work/orvelo"
  tar -C "$tree" --exclude-vcs --exclude='./build*' --exclude=./dist --exclude=node_modules -cf - . |
    tar -C "$work/orvelo" -xf -

  apt_get build-dep -a "$arch" ${profiles:+-P "$profiles"} "$work/orvelo"
  (cd "$work/orvelo" &&
    DEB_BUILD_OPTIONS="nocheck noddebs parallel=$(nproc)" \
      dpkg-buildpackage -b -us -uc -a "$arch" ${profiles:+-P"$profiles"})

  rm -f "$out"/*_"$arch".deb
  cp "$work"/*.deb "$out"/
  echo "package: $arch built in $(($(date +%s) - started)) s"
done

for deb in "$out"/*.deb; do
  printf '%s\t%s KiB installed\n' "$(basename "$deb")" "$(dpkg-deb -f "$deb" Installed-Size)"
done

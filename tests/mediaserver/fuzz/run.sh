#!/usr/bin/env bash
# Builds the relay's fuzz targets with clang and libFuzzer, then runs each for
# a while. Usage: run.sh SECONDS WORKDIR [TARGET...]
# The suite runs them briefly; run them longer by hand, e.g. run.sh 600 "$(mktemp -d)".
set -euo pipefail
seconds=${1:-20}
work=${2:-$(mktemp -d)}
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../../../src" && pwd)
shift 2 || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(chunk_fuzz amf_fuzz config_fuzz)
mkdir -p "$work"
flags=(-std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -I"$src")
libs=$(pkg-config --libs re2 yaml-cpp)

build() {  # target, sources...
  local target=$1; shift
  if [ ! -x "$work/$target" ] || [ -n "$(find "$here" "$src/mediaserver" "$src/platform" -newer "$work/$target" -name '*.[ch]*' | head -1)" ]; then
    clang++ "${flags[@]}" "$here/$target.cpp" "$@" $libs -o "$work/$target"
  fi
}
build chunk_fuzz "$src/mediaserver/chunk.cpp"
build amf_fuzz "$src/mediaserver/amf.cpp"
# The configuration is read through the platform's file functions.
build config_fuzz "$src/mediaserver/config.cpp" "$src/platform/files.cpp" "$src/platform/files_posix.cpp" \
  "$src/platform/system_error_posix.cpp"

for t in "${targets[@]}"; do
  corpus="$work/corpus-$t"
  mkdir -p "$corpus"
  cp -n "$here/seeds/$t"/* "$corpus"/ 2>/dev/null || true
  echo "== $t for ${seconds}s"
  "$work/$t" -max_total_time="$seconds" -max_len=8192 -rss_limit_mb=1024 -timeout=10 \
    -artifact_prefix="$work/$t-" -print_final_stats=1 "$corpus" 2>&1 | tail -n 12
done

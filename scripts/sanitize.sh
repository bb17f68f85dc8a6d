#!/usr/bin/env bash
# Builds the relay and orvelo-server with AddressSanitizer and UBSan into
# build-asan/ and runs their test programs there. A sanitizer report ends the
# process that made it, so the test that saw it fails.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
flags="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_C_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
cmake --build build-asan -j "$(nproc)" --target orvelo-relay orvelo-server \
  mediaserver_unit_test mediaserver_relay_test mediaserver_hostile_test mediaserver_api_test server_tests
export ASAN_OPTIONS=quarantine_size_mb=16:detect_leaks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export ORVELO_BIN_DIR=$PWD/build-asan/bin
failed=0
programs=(mediaserver_unit_test mediaserver_relay_test mediaserver_hostile_test mediaserver_api_test server_tests)
for t in "${programs[@]}"; do
  echo "== $t"
  "$ORVELO_BIN_DIR/$t" --gtest_brief=1 || failed=$((failed + 1))
done
echo "sanitize: $failed of ${#programs[@]} test programs failed"
[ "$failed" -eq 0 ]

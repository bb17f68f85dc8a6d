#!/usr/bin/env bash
# Fresh-machine test command: installs what is needed, builds, and runs the whole suite.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
if [ -f tests/browser/package.json ]; then
  (cd tests/browser && npm ci --no-audit --no-fund --loglevel=error)
fi
scripts/build.sh
cd build
ctest --output-on-failure --timeout 600 -j "$(nproc)"

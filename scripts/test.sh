#!/usr/bin/env bash
# Fresh-machine test command: installs what is needed, builds, and runs the whole suite.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
if [ -f tests/browser/package.json ]; then
  (cd tests/browser && npm ci --no-audit --no-fund --loglevel=error)
fi
scripts/build.sh

# The Windows programs for the windows.* tests. When they do not build, the rest of the
# suite still runs (those tests then fail for want of their programs) and the run fails.
started=$SECONDS
windows_built=1
scripts/build-windows.sh || windows_built=0
echo "test: the Windows build took $((SECONDS - started)) s"

cd build
ctest --output-on-failure --timeout 600 -j "$(nproc)"
if [ "$windows_built" = 0 ]; then
  echo "test: the Windows build failed (see its output above)" >&2
  exit 1
fi

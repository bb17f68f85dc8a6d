#!/usr/bin/env bash
# Fresh-machine run command: installs what is needed, builds, and starts the desktop panel.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh
exec build/bin/orvelo "$@"

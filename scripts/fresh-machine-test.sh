#!/usr/bin/env bash
# Runs the README's test command as a new machine would: clones this repository's
# committed state (HEAD) into a new temporary folder and runs scripts/test.sh there with
# CI=true, no standard input, an empty HOME and a temporary folder of its own, so that
# nothing kept from earlier runs (a Wine prefix, ~/.cache, ~/.npm, files in /tmp) can
# make it pass.
#   scripts/fresh-machine-test.sh [--keep]
# The Debian packages that scripts/install-deps.sh installs stay on the machine, as they
# would once a new machine has run the command. Building the Windows programs' libraries
# takes 10 to 15 minutes: with ORVELO_WINDOWS_DEPS set to a folder that holds them
# already, that folder is used instead (the run says so). --keep keeps the temporary
# folder (its HOME holds the libraries it built, for a later run's ORVELO_WINDOWS_DEPS).
set -euo pipefail
cd "$(dirname "$0")/.."
keep=0
[ "${1:-}" = --keep ] && keep=1

root=$(mktemp -d "${TMPDIR:-/tmp}/orvelo-fresh.XXXXXX")
mkdir -p "$root/home" "$root/tmp"
# As /tmp is on every machine: the tests that drop to an ordinary user reach their files.
chmod 755 "$root"
chmod 1777 "$root/tmp"
git clone --quiet --no-hardlinks . "$root/orvelo"
echo "fresh-machine: $(git rev-parse --short HEAD) cloned into $root/orvelo, HOME=$root/home"

vars=(HOME="$root/home" TMPDIR="$root/tmp" CI=true)
if [ -n "${ORVELO_WINDOWS_DEPS:-}" ]; then
  echo "fresh-machine: the Windows libraries come from ORVELO_WINDOWS_DEPS=$ORVELO_WINDOWS_DEPS" \
       "(built there before, not by this run)"
  vars+=(ORVELO_WINDOWS_DEPS="$ORVELO_WINDOWS_DEPS")
else
  echo "fresh-machine: the Windows libraries are built by this run"
fi

started=$SECONDS
status=0
# The caller's own settings of the programs and of Wine stay out.
(cd "$root/orvelo" &&
 env -u WINEPREFIX -u ORVELO_WINDOWS_DEPS -u XDG_CONFIG_HOME -u XDG_CACHE_HOME -u XDG_DATA_HOME \
     -u XDG_RUNTIME_DIR -u LOCALAPPDATA "${vars[@]}" ./scripts/test.sh </dev/null) || status=$?
elapsed=$((SECONDS - started))
echo "fresh-machine: the test command ended with status $status after $((elapsed / 60)) min $((elapsed % 60)) s"
if [ "$keep" = 1 ] || [ "$status" != 0 ]; then
  echo "fresh-machine: kept $root"
else
  rm -rf "$root"
fi
exit "$status"

#!/usr/bin/env bash
# Installs what is missing, builds Tomeweave and starts it.
set -euo pipefail
root=$(cd "$(dirname "$0")" && pwd)
"$root/scripts/install-deps.sh"
# Only the program: its tests and benchmarks are test.sh's business.
TW_BUILD_TARGETS=tomeweave "$root/scripts/build.sh" "$root/build/release" -DCMAKE_BUILD_TYPE=Release
exe="$root/build/release/desktop/tomeweave"
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "No display found: starting under xvfb-run."
  exec xvfb-run -a "$exe" "$@"
fi
exec "$exe" "$@"

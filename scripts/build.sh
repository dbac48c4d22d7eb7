#!/usr/bin/env bash
# Configures and builds one build tree: scripts/build.sh <dir> [cmake options...]
# TW_BUILD_TARGETS (space-separated) limits the build to those targets; all of them by default.
# TW_JOBS sets how many compilers run at once (all cores by default).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=$1; shift
if [ -f "$root/web/package.json" ] && [ -d "$root/web/node_modules" ]; then
  (cd "$root/web" && npm run --silent build)
fi
cmake -S "$root" -B "$dir" -G Ninja "$@" >/dev/null
targets=()
if [ -n "${TW_BUILD_TARGETS:-}" ]; then
  read -r -a names <<<"$TW_BUILD_TARGETS"
  targets=(--target "${names[@]}")
fi
cmake --build "$dir" -j "${TW_JOBS:-$(nproc)}" "${targets[@]}"

#!/bin/sh
# The renderer and latex + dvipng on the same formula file in one run, with the machine's load:
#   bench/formula_renderer/compare.sh [build folder] [formulas.json]
set -e
here=$(dirname "$0")
build=${1:-build/ci}
file=${2:-$here/mixed-formulas.json}
uptime
xvfb-run -a "$build/bench/formula_renderer/formula_renderer_bench" "$file" | grep -v '^\['
python3 "$here/dvipng_peer.py" "$file"
uptime

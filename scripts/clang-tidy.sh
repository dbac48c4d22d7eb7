#!/usr/bin/env bash
# Runs clang-tidy (the root's .clang-tidy) over our own translation units in a build tree's
# compile commands, JOBS at a time; headers are checked through the files that include them.
# Prints each finding once and fails when there is any.
#   scripts/clang-tidy.sh BUILD_DIR [JOBS]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:?usage: scripts/clang-tidy.sh BUILD_DIR [JOBS]}" && pwd)
jobs=${2:-$(nproc)}
db="$build/compile_commands.json"
if [ ! -f "$db" ]; then
  echo "clang-tidy: $db is missing; configure the build tree first" >&2
  exit 1
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Generated sources live under the build tree and stay out.
grep -o '"file": *"[^"]*"' "$db" | sed 's/^"file": *"//; s/"$//' |
  grep -E "^$root/(desktop|quirewright|platform|bench|tests)/" | sort -u >"$work/files"

export build work
# One log per file; a file with a finding (or one clang cannot compile) is listed in `failed`.
xargs -a "$work/files" -d '\n' -P "$jobs" -I{} sh -c '
  log="$work/$(printf "%s" "$1" | md5sum | cut -c1-32).log"
  clang-tidy -p "$build" --quiet "$1" >"$log" 2>&1 || printf "%s\n" "$1" >>"$work/failed"
' _ {}

if [ ! -s "$work/failed" ]; then
  echo "clang-tidy: no findings in $(wc -l <"$work/files") files"
  exit 0
fi
# A finding in a header shows once, not once for every file that includes it.
while read -r file; do
  cat "$work/$(printf "%s" "$file" | md5sum | cut -c1-32).log"
done <"$work/failed" >"$work/all"
awk '
  /^[0-9]+ (warning|error)s?( and [0-9]+ errors?)? generated\.$/ { next }
  /^(Error while processing |Found compiler errors?)/ { next }
  /^\/.*:[0-9]+:[0-9]+: (error|warning): / { keep = !seen[$0]++; if (keep) found++ }
  keep { print }
  END { printf "clang-tidy: %d finding(s)\n", found; exit found == 0 }
' "$work/all" || cat "$work/all"  # no finding to show: clang-tidy itself failed, say how
echo "clang-tidy: failed on $(wc -l <"$work/failed") of $(wc -l <"$work/files") files" >&2
exit 1

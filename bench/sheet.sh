#!/usr/bin/env bash
# Cost of a sheet: 128 palettes with --shadow-highlight drawn as PNG and as
# BMP in one run, the best of five each, and their ratio against the target.
# Usage: bench/sheet.sh [build folder, default build]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
[ -x "$build/palsheet" ] || { echo "bench: no palsheet in $build; run 'make build' first" >&2; exit 2; }

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
head -c 4096 /dev/urandom >"$work/in.bin"

# The best wall time of five runs, in milliseconds.
best() {
  local sheet="$1" least=""
  for _ in 1 2 3 4 5; do
    local start=$(date +%s%N)
    (cd "$work" && "$build/palsheet" --shadow-highlight in.bin "$sheet")
    local ms=$(( ($(date +%s%N) - start) / 1000 ))
    if [ -z "$least" ] || [ "$ms" -lt "$least" ]; then least=$ms; fi
  done
  awk -v us="$least" 'BEGIN { printf "%.1f", us / 1000 }'
}

png=$(best sheet.png)
bmp=$(best sheet.bmp)
ratio=$(awk -v p="$png" -v b="$bmp" 'BEGIN { printf "%.2f", p / b }')
size() { wc -c <"$work/$1" | tr -d ' '; }
echo "sheet of 128 palettes, shadow and highlight: $(file -b "$work/sheet.png" | cut -d, -f2)"
echo "PNG: $png ms, $(size sheet.png) bytes"
echo "BMP: $bmp ms, $(size sheet.bmp) bytes"
echo "PNG / BMP time: $ratio   (target: at most 3)"
awk -v r="$ratio" 'BEGIN { exit !(r <= 3) }' || { echo "bench: PNG over 3 times the BMP time" >&2; exit 1; }

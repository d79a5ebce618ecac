#!/usr/bin/env bash
# palfit on two level maps of 10240 x 1280 made here (palfit_maps.cpp): one
# of flat sky, gradients and outlined art in some 17,000 colours, one of
# tiles drawn from six palettes of 15 console colours. For each: the time
# with the default --threads against a decode of the same PNG by pngtopnm
# (the best of three runs of each, measured in this run), the largest
# resident memory against 16 bytes a pixel plus 64 MiB, and the output of
# --threads=1 byte for byte the default's. Fails when a goal is missed.
# Usage: bench/palfit_maps.sh [build folder, default build] [WIDTH HEIGHT]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
width="${2:-10240}" height="${3:-1280}"
palfit="$build/palfit"
[ -x "$palfit" ] || { echo "bench: no palfit in $build; run 'make build' first" >&2; exit 2; }
for tool in pamtopng pngtopnm c++; do
  command -v "$tool" >/dev/null || { echo "bench: $tool is needed (Debian: netpbm, g++)" >&2; exit 2; }
done
[ -x /usr/bin/time ] || { echo "bench: /usr/bin/time is needed (Debian package time)" >&2; exit 2; }

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
c++ -O2 -std=c++17 "$root/bench/palfit_maps.cpp" -o "$work/maps"

failed=0
miss() { echo "MISS: $*"; failed=1; }

# The best of three wall times, in milliseconds.
best() {
  local least=""
  for _ in 1 2 3; do
    local start=$(date +%s%N)
    "$@" >/dev/null 2>&1
    local ms=$(( ($(date +%s%N) - start) / 1000000 ))
    if [ -z "$least" ] || [ "$ms" -lt "$least" ]; then least=$ms; fi
  done
  echo "$least"
}

pixels=$((width * height))
limit_kib=$(( (16 * pixels + 64 * 1024 * 1024) / 1024 ))
printf '%-6s %9s %9s %7s %12s %12s %s\n' map "palfit ms" "decode ms" ratio "memory KiB" "limit KiB" "threads"
for kind in art tiles; do
  map="$work/$kind.png"
  "$work/maps" "$kind" "$width" "$height" | pamtopng >"$map"
  fit_ms=$(best "$palfit" "$map" "$work/out.png")
  decode_ms=$(best pngtopnm "$map")
  kib=$(/usr/bin/time -f %M "$palfit" "$map" "$work/out.png" 2>&1 >"$work/report" | tail -n 1)
  "$palfit" --threads=1 "$map" "$work/one.png" >/dev/null
  ratio=$(awk -v f="$fit_ms" -v d="$decode_ms" 'BEGIN { printf "%.1f", f / d }')
  same=same
  cmp -s "$work/out.png" "$work/one.png" || same=differ
  printf '%-6s %9s %9s %7s %12s %12s %s\n' "$kind" "$fit_ms" "$decode_ms" "$ratio" "$kib" "$limit_kib" "1 and the default: $same"
  sed -n '1,6p' "$work/report" | sed 's/^/  /'
  awk -v f="$fit_ms" -v d="$decode_ms" 'BEGIN { exit !(f <= 6 * d) }' || miss "$kind: $ratio times a decode, past 6"
  [ "$kib" -le "$limit_kib" ] || miss "$kind: $kib KiB, past 16 bytes a pixel and 64 MiB ($limit_kib KiB)"
  [ "$same" = same ] || miss "$kind: --threads=1 gives other bytes than the default"
done
[ "$failed" -eq 0 ] || { echo "bench: a goal was missed" >&2; exit 1; }
echo "bench: every goal met"

#!/usr/bin/env bash
# palfit on a picture set made here (palfit_pictures.py), each output
# checked by --check and scored by the test's CIEDE2000 (palfit_score.cpp)
# against the floor (each pixel its nearest console colour) and a baseline
# (console levels, then a median cut to 60 colours), and where a noise
# picture is not below that baseline, a lower bound on any output's mean
# (each tile 15 console colours of its own); the time of a 320 x 224
# picture on one core, against a decode of the same PNG, and its memory.
# Fails when a target is missed.
# Usage: bench/palfit.sh [build folder, default build]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
palfit="$build/palfit"
[ -x "$palfit" ] || { echo "bench: no palfit in $build; run 'make build' first" >&2; exit 2; }
for tool in pngtopam c++ taskset; do
  command -v "$tool" >/dev/null || { echo "bench: $tool is needed (Debian: netpbm, g++, util-linux)" >&2; exit 2; }
done
[ -x /usr/bin/time ] || { echo "bench: /usr/bin/time is needed (Debian package time)" >&2; exit 2; }

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
c++ -O2 -std=c++17 -I "$root/tests" "$root/bench/palfit_score.cpp" -o "$work/score"
mkdir "$work/pictures" "$work/out"
python3 "$root/bench/palfit_pictures.py" "$work/pictures"

failed=0
miss() { echo "MISS: $*"; failed=1; }

printf '%-22s %-9s %-14s %8s %8s %8s %8s\n' picture palettes path mean floor baseline bound
: >"$work/scores"
for picture in "$work"/pictures/*.png; do
  name="$(basename "$picture" .png)"
  out="$work/out/$name.png"
  if ! "$palfit" "$picture" "$out" >"$work/report" 2>"$work/notes"; then
    miss "$name: no output"; cat "$work/report" "$work/notes"; continue
  fi
  "$palfit" --check "$out" >/dev/null || miss "$name: its output fails --check"
  pngtopam -alphapam "$picture" >"$work/source.pam"
  pngtopam -alphapam "$out" >"$work/output.pam"
  read -r mean floor baseline exact kept bound < <("$work/score" "$work/source.pam" "$work/output.pam")
  # The bound takes seconds: only for a noise picture not below its baseline.
  above=no
  case "$name" in
    noise-*) awk -v m="$mean" -v b="$baseline" 'BEGIN { exit !(m < b) }' || above=yes ;;
  esac
  if [ "$above" = yes ]; then
    read -r _ _ _ _ _ bound < <("$work/score" "$work/source.pam" "$work/output.pam" --bound)
  fi
  palettes=$(head -n 1 "$work/report" | sed -E 's/.* tiles?, ([0-9]+) palettes?, .*/\1/')
  path=$(head -n 1 "$work/report" | sed -E 's/.* palettes?, //')
  printf '%-22s %-9s %-14s %8s %8s %8s %8s\n' "$name" "$palettes" "$path" "$mean" "$floor" "$baseline" "$bound"
  kind=exact
  [[ "$path" == exact* ]] || kind=least
  echo "${name%%-*} $mean $floor $baseline $kind" >>"$work/scores"
  [ "$kept" = kept ] || miss "$name: transparency not kept"
  if [ "$above" = yes ]; then
    # Not below the baseline is a miss unless the picture took the exact
    # path, which shows the rule's reading of every colour as it must, or no
    # output can be below it: not even with 15 colours of its own a tile.
    if [[ "$path" == exact* ]] && [ "$exact" = exact ]; then
      echo "  $name: $mean, not below the baseline's $baseline, but exact: every colour shown is the rule's reading (bound $bound)"
    elif awk -v l="$bound" -v b="$baseline" 'BEGIN { exit !(l >= b) }'; then
      echo "  $name: $mean, not below the baseline's $baseline, but no output can be: the bound is $bound"
    else
      miss "$name: $mean, not below the median-cut baseline's $baseline (bound $bound)"
    fi
  fi
  hidden=$(awk -v n="$name" '$1 == n { print $2 }' "$work/pictures/fits.tsv")
  if [ -n "$hidden" ]; then
    [ "$exact" = exact ] && awk -v m="$mean" 'BEGIN { exit !(m == 0) }' || miss "$name: not exact"
    [ "$palettes" -eq "$hidden" ] || miss "$name: $palettes palettes, drawn from $hidden"
  fi
done

echo
printf '%-8s %8s %8s %8s %12s %14s %18s\n' family mean floor baseline "mean/floor" "mean/baseline" "least error/floor"
for family in art smooth noise; do
  # The pictures that took the least-error path alone: the exact ones show
  # each colour as the rule reads it, whatever the floor.
  least=$(awk -v f="$family" '$1 == f && $5 == "least" { m += $2; fl += $3 } END { printf "%.3f", m / fl }' "$work/scores")
  read -r mean floor baseline < <(awk -v f="$family" '$1 == f { m += $2; fl += $3; b += $4; n++ }
    END { printf "%.4f %.4f %.4f\n", m / n, fl / n, b / n }' "$work/scores")
  ratio=$(awk -v m="$mean" -v f="$floor" 'BEGIN { printf "%.3f", m / f }')
  versus=$(awk -v m="$mean" -v b="$baseline" 'BEGIN { printf "%.3f", m / b }')
  printf '%-8s %8s %8s %8s %12s %14s %18s\n' "$family" "$mean" "$floor" "$baseline" "$ratio" "$versus" "$least"
  case $family in
    art|smooth) awk -v r="$ratio" 'BEGIN { exit !(r <= 1.10) }' || miss "$family: $ratio times the floor, past 1.10" ;;
    noise) awk -v r="$versus" 'BEGIN { exit !(r < 1) }' || miss "$family: not below the median-cut baseline" ;;
  esac
done

# --dither=diffusion against the undithered output: on each picture its
# largest difference at most 1.2 times the undithered one's.
c++ -O2 -std=c++17 -I "$root/tests" "$root/bench/palfit_largest.cpp" -o "$work/largest"
echo
printf '%-22s %10s %10s\n' picture undithered diffusion
for picture in "$work"/pictures/*.png; do
  name="$(basename "$picture" .png)"
  "$palfit" --dither=diffusion "$picture" "$work/diffusion.png" >/dev/null 2>&1 || { miss "$name: no diffusion output"; continue; }
  pngtopam -alphapam "$picture" >"$work/source.pam"
  pngtopam -alphapam "$work/out/$name.png" >"$work/output.pam"
  pngtopam -alphapam "$work/diffusion.png" >"$work/diffusion.pam"
  undithered=$("$work/largest" "$work/source.pam" "$work/output.pam")
  diffused=$("$work/largest" "$work/source.pam" "$work/diffusion.pam")
  printf '%-22s %10s %10s\n' "$name" "$undithered" "$diffused"
  awk -v d="$diffused" -v u="$undithered" 'BEGIN { exit !(d <= 1.2 * u) }' ||
    miss "$name: diffusion's largest difference $diffused, past 1.2 times the undithered $undithered"
done

# The best of five wall times on one core, in milliseconds.
best() {
  local least=""
  for _ in 1 2 3 4 5; do
    local start=$(date +%s%N)
    taskset -c 0 "$@" >/dev/null
    local ms=$(( ($(date +%s%N) - start) / 1000 ))
    if [ -z "$least" ] || [ "$ms" -lt "$least" ]; then least=$ms; fi
  done
  awk -v us="$least" 'BEGIN { printf "%.1f", us / 1000 }'
}
screen="$work/pictures/art-screen.png"
fit_ms=$(best "$palfit" "$screen" "$work/screen.png")
decode_ms=$(best pngtopam -alphapam "$screen")
ratio=$(awk -v f="$fit_ms" -v d="$decode_ms" 'BEGIN { printf "%.1f", f / d }')
kib=$(/usr/bin/time -f %M "$palfit" "$screen" "$work/screen.png" 2>&1 >/dev/null | tail -n 1)
echo
echo "320 x 224 picture on one core: palfit $fit_ms ms, a decode of the PNG (pngtopam) $decode_ms ms: $ratio times"
echo "largest resident memory: $kib KiB   (targets: under 1000 ms, at most 65536 KiB)"
awk -v t="$fit_ms" 'BEGIN { exit !(t < 1000) }' || miss "320 x 224 in $fit_ms ms, not under a second"
[ "$kib" -le 65536 ] || miss "$kib KiB of memory, past 64 MiB"
[ "$failed" -eq 0 ] || { echo "bench: a target was missed" >&2; exit 1; }
echo "bench: every target met"

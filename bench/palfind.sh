#!/usr/bin/env bash
# palfind on a 1 GiB image with 4 lines (one save state's palettes) planted
# near its end, against a plain read of the same file and a Python script of
# bytes.find calls, then 256 lines against 4; ratios from one run, the page
# cache warm for all.
# Usage: bench/palfind.sh [path/to/palfind]   (default: build/palfind)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
tool="${1:-$root/build/palfind}"
[ -x "$tool" ] || { echo "bench: no palfind at $tool; run 'make build' first" >&2; exit 2; }
for need in cc python3 /usr/bin/time; do
  command -v "$need" >/dev/null || { echo "bench: $need is needed" >&2; exit 2; }
done
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

cc -O2 -o "$work/read_loop" "$root/bench/read_loop.c"
python3 - "$work" <<'PY'
import os, random, sys
work = sys.argv[1]
random.seed(5)
lines = [bytes(b for _ in range(16) for b in random.getrandbits(12).to_bytes(2, "big")) for _ in range(256)]
lines = [bytes(b & m for b, m in zip(l, b"\x0e\xee" * 16)) for l in lines]
with open(os.path.join(work, "rom.bin"), "wb") as rom:
    block = os.urandom(1 << 20)
    for _ in range(1023):
        rom.write(block)
    tail = bytearray(os.urandom(1 << 20))
    for i, line in enumerate(lines[:4]):
        tail[0x80000 + 0x100 * i:0x80000 + 0x100 * i + 32] = line
    rom.write(tail)
open(os.path.join(work, "four.bin"), "wb").write(b"".join(lines[:4]))
open(os.path.join(work, "many.bin"), "wb").write(b"".join(lines))
PY
cat >"$work/find.py" <<'PY'
import sys
data = open(sys.argv[1], "rb").read()
palettes = open(sys.argv[2], "rb").read()
for i in range(0, len(palettes), 32):
    print(data.find(palettes[i:i + 32]))
PY

# Seconds of a command: the best of three, after one run that warms the cache.
seconds() {
  "$@" >/dev/null
  local best=""
  for _ in 1 2 3; do
    local start end
    start=$(date +%s%N); "$@" >/dev/null || true; end=$(date +%s%N)
    best=$(awk -v a="${best:-1e30}" -v b="$(( end - start ))" 'BEGIN { print (b < a ? b : a) }')
  done
  awk -v ns="$best" 'BEGIN { printf "%.3f", ns / 1e9 }'
}

read_s=$(seconds "$work/read_loop" "$work/rom.bin")
python_s=$(seconds python3 "$work/find.py" "$work/rom.bin" "$work/four.bin")
four_s=$(seconds "$tool" "$work/rom.bin" "$work/four.bin")
many_s=$(seconds "$tool" "$work/rom.bin" "$work/many.bin")
peak_kib=$( (/usr/bin/time -f %M "$tool" "$work/rom.bin" "$work/many.bin" 2>&1 >/dev/null || true) | tail -n 1)
"$tool" "$work/rom.bin" "$work/four.bin" | grep -c ' colours 0-15$' >"$work/found" || true

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
echo "plain read of 1 GiB (1 MiB read calls):  ${read_s} s"
echo "python bytes.find, 4 lines:              ${python_s} s"
echo "palfind, 4 lines:                        ${four_s} s  ($(cat "$work/found") of 4 found whole)"
echo "palfind, 256 lines:                      ${many_s} s"
echo "palfind / plain read:    $(ratio "$four_s" "$read_s")   (target: at most 1.5)"
echo "palfind / python:        $(ratio "$four_s" "$python_s")   (target: at most 0.25)"
echo "256 lines / 4 lines:     $(ratio "$many_s" "$four_s")   (target: at most 1.5)"
echo "peak memory, 256 lines:  $(( peak_kib / 1024 )) MiB   (target: at most 64)"

missed=0
miss() { echo "bench: $*" >&2; missed=1; }
[ "$(cat "$work/found")" = 4 ] || miss "palfind found $(cat "$work/found") of the 4 planted lines whole"
awk -v r="$(ratio "$four_s" "$read_s")" 'BEGIN { exit !(r <= 1.5) }' || miss "4 lines over 1.5 times the plain read"
awk -v r="$(ratio "$four_s" "$python_s")" 'BEGIN { exit !(r <= 0.25) }' || miss "4 lines over 0.25 times bytes.find"
awk -v r="$(ratio "$many_s" "$four_s")" 'BEGIN { exit !(r <= 1.5) }' || miss "256 lines over 1.5 times 4 lines"
[ $(( peak_kib / 1024 )) -le 64 ] || miss "peak memory over 64 MiB"
exit "$missed"

#!/usr/bin/env bash
# palfind on a 1 GiB image with 4 lines (one save state's palettes) planted
# near its end, from the page cache, against the limit of the machine (as
# many threads as palfind uses pread the file in 2 MiB parts), a plain read
# loop and a Python script of bytes.find calls; then 256 lines in one file,
# the .smd of the same image, the image as standard input and through a
# pipe. Each comparison is a run of interleaved pairs, its ratio the median
# of the pairs' ratios; the script fails when a goal is missed. A run of
# 30 ms swings by a third on a shared machine, so the comparisons of such
# runs take three times the pairs of the slower ones. Given another palfind
# (an earlier build), each layout is compared with it too, in the same
# run, and a change beyond the noise fails; each processor kernel that the
# machine has is timed on its own, forced by PALFIND_KERNEL.
# Usage: bench/palfind.sh [path/to/palfind [path/to/another/palfind]]
#        (default: build/palfind)
#        PAIRS=N sets the pairs of each slow comparison (default 5).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
tool="${1:-$root/build/palfind}"
before="${2:-}"
pairs="${PAIRS:-5}"
fast_pairs=$(( 3 * pairs ))
[ -x "$tool" ] || { echo "bench: no palfind at $tool; run 'make build' first" >&2; exit 2; }
[ -z "$before" ] || [ -x "$before" ] || { echo "bench: no palfind at $before" >&2; exit 2; }
for need in cc python3 /usr/bin/time nproc; do
  command -v "$need" >/dev/null || { echo "bench: $need is needed" >&2; exit 2; }
done
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# palfind's own default: the processors this process may run on, at most 8.
threads=$(nproc)
[ "$threads" -le 8 ] || threads=8
has_threads=0
"$tool" --help | grep -q -- '--threads' && has_threads=1

cc -O2 -o "$work/read_loop" "$root/bench/read_loop.c"
cc -O2 -pthread -o "$work/pread_parts" "$root/bench/pread_parts.c"
python3 - "$work" <<'PY'
import os, random, sys
work = sys.argv[1]
random.seed(5)
lines = [bytes(b for _ in range(16) for b in random.getrandbits(12).to_bytes(2, "big")) for _ in range(256)]
lines = [bytes(b & m for b, m in zip(l, b"\x0e\xee" * 16)) for l in lines]
def interleaved(data):
    return b"".join(data[i + 1:i + 16384:2] + data[i:i + 16384:2] for i in range(0, len(data), 16384))
block = os.urandom(1 << 20)
tail = bytearray(os.urandom(1 << 20))
for i, line in enumerate(lines[:4]):
    tail[0x80000 + 0x100 * i:0x80000 + 0x100 * i + 32] = line
with open(os.path.join(work, "rom.bin"), "wb") as rom, open(os.path.join(work, "rom.smd"), "wb") as smd:
    smd.write(bytes(8) + b"\xaa\xbb" + bytes(502))
    smd_block = interleaved(block)
    for _ in range(1023):
        rom.write(block)
        smd.write(smd_block)
    rom.write(tail)
    smd.write(interleaved(bytes(tail)))
open(os.path.join(work, "four.bin"), "wb").write(b"".join(lines[:4]))
open(os.path.join(work, "many.bin"), "wb").write(b"".join(lines))
PY
# The images written out first: their writeback would otherwise run under the first runs.
sync "$work/rom.bin" "$work/rom.smd"
cat >"$work/find.py" <<'PY'
import sys
data = open(sys.argv[1], "rb").read()
palettes = open(sys.argv[2], "rb").read()
for i in range(0, len(palettes), 32):
    print(data.find(palettes[i:i + 32]))
PY

rom="$work/rom.bin"
limit() { "$work/pread_parts" "$rom" "$threads"; }
read_loop() { "$work/read_loop" "$rom"; }
python_find() { python3 "$work/find.py" "$rom" "$work/four.bin"; }
four() { "$tool" "$rom" "$work/four.bin"; }
many() { "$tool" "$rom" "$work/many.bin"; }
smd() { "$tool" "$work/rom.smd" "$work/four.bin"; }
standard_input() { "$tool" - "$work/four.bin" <"$rom"; }
piped() { cat "$rom" | "$tool" - "$work/four.bin"; }
piped_loop() { cat "$rom" | "$work/read_loop" -; }
before_four() { "$before" "$rom" "$work/four.bin"; }
before_many() { "$before" "$rom" "$work/many.bin"; }
before_smd() { "$before" "$work/rom.smd" "$work/four.bin"; }
before_standard_input() { "$before" - "$work/four.bin" <"$rom"; }
before_piped() { cat "$rom" | "$before" - "$work/four.bin"; }

# Nanoseconds of one run of a function, its output dropped.
nanoseconds() {
  local start end
  start=$(date +%s%N); "$@" >/dev/null 2>&1 || true; end=$(date +%s%N)
  echo $(( end - start ))
}
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }
# "A_SECONDS B_SECONDS RATIO" of COUNT interleaved runs of A and B, after
# one run of each that warms the cache: medians of each and of the ratios.
compare() {
  "$1" >/dev/null 2>&1 || true; "$2" >/dev/null 2>&1 || true
  local a b i
  : >"$work/pairs"
  for i in $(seq "$3"); do
    a=$(nanoseconds "$1"); b=$(nanoseconds "$2")
    echo "$a $b" >>"$work/pairs"
  done
  echo "$(awk '{ print $1 / 1e9 }' "$work/pairs" | median) $(awk '{ print $2 / 1e9 }' "$work/pairs" | median)" \
       "$(awk '{ print $1 / $2 }' "$work/pairs" | median)"
}
peak_mib() { local kib; kib=$( (/usr/bin/time -f %M bash -c "$1" 2>&1 >/dev/null || true) | tail -n 1); echo $(( kib / 1024 )); }

read -r four_s limit_s four_limit < <(compare four limit "$fast_pairs")
read -r many_s limit2_s many_limit < <(compare many limit "$fast_pairs")
read -r _ read_s four_read < <(compare four read_loop "$pairs")
read -r _ python_s four_python < <(compare four python_find "$pairs")
read -r _ _ many_four < <(compare many four "$fast_pairs")
read -r smd_s plain_s smd_plain < <(compare smd four "$fast_pairs")
read -r stdin_s name_s stdin_name < <(compare standard_input four "$fast_pairs")
read -r pipe_s loop_s pipe_loop < <(compare piped piped_loop "$pairs")
export tool work
peak=0
for run in '"$tool" "$work/rom.bin" "$work/many.bin"' '"$tool" "$work/rom.smd" "$work/many.bin"' \
           '"$tool" - "$work/many.bin" <"$work/rom.bin"' 'cat "$work/rom.bin" | "$tool" - "$work/many.bin"'; do
  mib=$(peak_mib "$run")
  [ "$mib" -le "$peak" ] || peak=$mib
done

# The same hits in every layout, and the 4 lines found whole.
four >"$work/by_name" 2>/dev/null || true
smd >"$work/by_smd" 2>/dev/null || true
standard_input >"$work/by_stdin" 2>/dev/null || true
piped >"$work/by_pipe" 2>/dev/null || true
found=$(grep -c ' colours 0-15$' "$work/by_name" || true)
[ -z "$before" ] || { before_four >"$work/by_before" 2>/dev/null || true; }

printf 'machine: %s processors, palfind on %s threads; %s\n' "$(nproc)" "$threads" "$(uptime | sed 's/.*load/load/')"
printf 'medians of %s interleaved pairs (%s for the plain read, python and the pipe), seconds:\n' "$fast_pairs" "$pairs"
printf '  limit, %s threads pread 2 MiB parts:  %.3f\n' "$threads" "$limit_s"
printf '  plain read (1 MiB read calls):       %.3f\n' "$read_s"
printf '  python bytes.find, 4 lines:          %.3f\n' "$python_s"
printf '  palfind, 4 lines:                    %.3f  (%s of 4 found whole)\n' "$four_s" "$found"
printf '  palfind, 256 lines in one file:      %.3f\n' "$many_s"
printf '  palfind, the .smd, 4 lines:          %.3f  (the plain image %.3f)\n' "$smd_s" "$plain_s"
printf '  palfind, - < image, 4 lines:         %.3f  (by name %.3f)\n' "$stdin_s" "$name_s"
printf '  palfind, a pipe, 4 lines:            %.3f  (a read loop on the pipe %.3f)\n' "$pipe_s" "$loop_s"
printf 'ratios (median of the pairs):\n'
printf '  4 lines / limit:         %.2f   (goal: at most 1.5)\n' "$four_limit"
printf '  256 lines / limit:       %.2f   (goal: at most 1.5)\n' "$many_limit"
printf '  .smd / plain image:      %.2f   (goal: at most 1.2)\n' "$smd_plain"
printf '  - < image / by name:     %.2f   (goal: at most 1.2)\n' "$stdin_name"
printf '  pipe / read loop:        %.2f   (goal: at most 1.3)\n' "$pipe_loop"
printf '  4 lines / plain read:    %.2f   (goal: at most 1.5)\n' "$four_read"
printf '  4 lines / python:        %.2f   (goal: at most 0.25)\n' "$four_python"
printf '  256 lines / 4 lines:     %.2f   (goal: at most 1.5)\n' "$many_four"
printf 'peak memory, 256 lines, any layout: %s MiB   (goal: at most 64)\n' "$peak"

if [ "$has_threads" = 1 ]; then
  printf 'scaling, 4 lines (median of 3):\n'
  for n in 1 2 4 8; do
    for _ in 1 2 3; do nanoseconds "$tool" --threads="$n" "$rom" "$work/four.bin"; done >"$work/scale"
    s=$(awk '{ print $1 / 1e9 }' "$work/scale" | median)
    for _ in 1 2 3; do nanoseconds "$work/pread_parts" "$rom" "$n"; done >"$work/scale"
    l=$(awk '{ print $1 / 1e9 }' "$work/scale" | median)
    printf '  --threads=%s  %.3f s  %.2f GB/s   (limit %.3f s, ratio %.2f)\n' "$n" "$s" \
      "$(awk -v s="$s" 'BEGIN { print 1.073741824 / s }')" "$l" "$(awk -v a="$s" -v b="$l" 'BEGIN { print a / b }')"
  done
fi

# The kernels this palfind has, as its refusal of an unknown one names them.
kernels=$("$tool" --kernel=? "$rom" "$work/four.bin" 2>&1 | sed -n "s/.*': use //p" | sed 's/,//g; s/ or / /' || true)
if [ -n "$kernels" ]; then
  printf 'each processor kernel, forced (median of 3), seconds:\n'
  for k in $kernels; do
    status=0
    PALFIND_KERNEL=$k "$tool" "$rom" "$work/four.bin" >/dev/null 2>&1 || status=$?
    if [ "$status" = 2 ]; then
      printf '  %-12s not on this processor\n' "$k"
      continue
    fi
    for lines in four many; do
      for _ in 1 2 3; do PALFIND_KERNEL=$k nanoseconds "$tool" "$rom" "$work/$lines.bin"; done >"$work/scale"
      printf -v "kernel_$lines" '%.3f' "$(awk '{ print $1 / 1e9 }' "$work/scale" | median)"
    done
    printf '  %-12s 4 lines %s, 256 lines %s\n' "$k" "$kernel_four" "$kernel_many"
  done
fi

changes=()
if [ -n "$before" ]; then
  printf 'against %s, medians of %s interleaved pairs (%s for the pipe):\n' "$before" "$fast_pairs" "$pairs"
  for layout in four many smd standard_input piped; do
    n=$fast_pairs
    [ "$layout" != piped ] || n=$pairs
    read -r now_s then_s ratio < <(compare "$layout" "before_$layout" "$n")
    printf '  %-16s %.3f s, before %.3f s: ratio %.2f   (goal: at most 1.10)\n' "$layout" "$now_s" "$then_s" "$ratio"
    changes+=("$layout $ratio")
  done
fi

missed=0
miss() { echo "bench: $*" >&2; missed=1; }
goal() { awk -v r="$1" -v g="$2" 'BEGIN { exit !(r <= g) }' || miss "$3 over $2 times $4"; }
[ -z "$before" ] || cmp -s "$work/by_name" "$work/by_before" || miss "the hits differ from the earlier palfind's"
for change in "${changes[@]}"; do
  read -r layout ratio <<<"$change"
  goal "$ratio" 1.10 "$layout" "the earlier palfind"
done
[ "$found" = 4 ] || miss "palfind found $found of the 4 planted lines whole"
for layout in by_smd by_stdin by_pipe; do
  cmp -s "$work/by_name" "$work/$layout" || miss "the hits differ $layout from by name"
done
goal "$four_limit" 1.5 "4 lines" "the limit"
goal "$many_limit" 1.5 "256 lines" "the limit"
goal "$smd_plain" 1.2 "the .smd" "the plain image"
goal "$stdin_name" 1.2 "standard input" "the file by name"
goal "$pipe_loop" 1.3 "a pipe" "a read loop over the same pipe"
goal "$four_read" 1.5 "4 lines" "the plain read"
goal "$four_python" 0.25 "4 lines" "bytes.find"
goal "$many_four" 1.5 "256 lines" "4 lines"
[ "$peak" -le 64 ] || miss "peak memory over 64 MiB"
exit "$missed"

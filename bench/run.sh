#!/usr/bin/env bash
# Cost of a run: system calls per palette file and bytes read from the input.
# Usage: bench/run.sh [path/to/zelvorin]   (default: build/zelvorin, built by `make build`)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
tool="${1:-$root/build/zelvorin}"
tool="$(cd "$(dirname "$tool")" && pwd)/$(basename "$tool")"
command -v strace >/dev/null || { echo "bench: strace is needed (Debian package strace)" >&2; exit 2; }
[ -x "$tool" ] || { echo "bench: no tool at $tool; run 'make build' first" >&2; exit 2; }

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

head -c 32 /dev/urandom >"$work/one.bin"
head -c 4096 /dev/urandom >"$work/4k.bin"
truncate -s 1G "$work/1g.bin"

# Total system calls of a run in a fresh folder, standard output to a file.
syscalls() {
  local input="$1" dir="$work/run-$(basename "$1")"
  rm -rf "$dir" && mkdir "$dir"
  (cd "$dir" && strace -f -c -o "$work/count" "$tool" "$input" >"$work/out")
  awk '$NF == "total" { print $4 }' "$work/count"
}
files() { ls "$work/run-$(basename "$1")" | grep -c '^megpal'; }

# Bytes that read() returned on the input's descriptor.
bytes_read() {
  local input="$1" dir="$work/read"
  rm -rf "$dir" && mkdir "$dir"
  (cd "$dir" && strace -e trace=openat,read,close -o "$work/trace" "$tool" "$input" >/dev/null)
  awk -v name="\"$input\"" '
    $0 ~ /^openat\(/ && index($0, name) { fd = $NF }
    fd != "" && $0 ~ "^read\\(" fd "," { total += $NF }
    fd != "" && $0 ~ "^close\\(" fd "\\)" { fd = "" }
    END { print total + 0 }' "$work/trace"
}

one=$(syscalls "$work/one.bin"); one_files=$(files "$work/one.bin")
big=$(syscalls "$work/4k.bin"); big_files=$(files "$work/4k.bin")
per=$(awk -v a="$one" -v b="$big" -v fa="$one_files" -v fb="$big_files" 'BEGIN { printf "%.2f", (b - a) / (fb - fa) }')

start=$(date +%s%N)
for _ in $(seq 20); do (cd "$work/run-4k.bin" && "$tool" "$work/4k.bin" >/dev/null); done
ms=$(awk -v ns=$(( $(date +%s%N) - start )) 'BEGIN { printf "%.2f", ns / 20 / 1e6 }')

echo "one-palette run (32 B): $one system calls, $one_files files"
echo "4 KiB run:              $big system calls, $big_files files"
echo "system calls per palette file (marginal): $per   (target: at most 3.1)"
echo "bytes read from a 4 KiB input: $(bytes_read "$work/4k.bin")"
big_read=$(bytes_read "$work/1g.bin")
echo "bytes read from a 1 GiB input: $big_read   (target: at most 8192)"
echo "wall time of a 4 KiB run: $ms ms (mean of 20)"
awk -v p="$per" 'BEGIN { exit !(p <= 3.1) }' || { echo "bench: over the target of 3.1 system calls per palette" >&2; exit 1; }
[ "$big_read" -le 8192 ] || { echo "bench: over the target of 8192 bytes read from a 1 GiB input" >&2; exit 1; }

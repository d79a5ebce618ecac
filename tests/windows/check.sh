#!/usr/bin/env bash
# Cross-builds the programs, the library and the portable suite for Windows
# with mingw-w64, runs the suite under wine, then runs the Windows programs
# under wine on a table of inputs and compares their messages, statuses and
# files byte for byte with the Linux build's.
# Usage: tests/windows/check.sh [linux build folder, default build]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
linux="$(cd "${1:-$root/build}" && pwd)"
win="$linux-win"
werror="${WERROR:-OFF}"
fail() { echo "windows check FAILED: $*" >&2; exit 1; }
for tool in x86_64-w64-mingw32-g++-posix wine wineserver; do
  command -v "$tool" >/dev/null || fail "$tool is needed (Debian: g++-mingw-w64-x86-64-posix wine wine64)"
done
[ -x "$linux/zelvorin" ] || fail "no Linux build in $linux; run 'make build' first"

start=$(date +%s)
cmake -S "$root" -B "$win" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" \
      -DCMAKE_COMPILE_WARNING_AS_ERROR="$werror" >/dev/null
cmake --build "$win" -j "$(nproc)" >/dev/null

# A prefix of the build's own, no debugger, and no wine process left behind.
export WINEPREFIX="$win/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="winedbg.exe=d"
trap 'wineserver -k 2>/dev/null || true' EXIT
# Persistent, so that each test does not wait for the server to wind down;
# the first program sets the prefix up.
wineserver -p
wine cmd /c exit >/dev/null 2>&1 || true

echo "== the portable suite under wine"
ctest --test-dir "$win" -j "$(nproc)" --output-on-failure --timeout 300 | tail -n 3

work="$(mktemp -d)"
trap 'wineserver -k 2>/dev/null || true; rm -rf "$work"' EXIT
cases=0

# Runs one program on both builds in fresh folders prepared by `setup` and
# compares standard output, exit status and every file left.
compare() {
  local name="$1" program="$2" setup="$3"; shift 3
  local l="$work/$name.linux" w="$work/$name.windows" ls ws
  mkdir -p "$l" "$w"
  (cd "$l" && eval "$setup")
  (cd "$w" && eval "$setup")
  set +e
  (cd "$l" && "$linux/$program" "$@" >"$work/$name.linux.out" 2>/dev/null); ls=$?
  (cd "$w" && wine "$win/$program.exe" "$@" >"$work/$name.windows.out" 2>/dev/null); ws=$?
  set -e
  [ "$ls" = "$ws" ] || fail "$name: status $ws on Windows, $ls on Linux"
  cmp -s "$work/$name.linux.out" "$work/$name.windows.out" \
    || { diff <(od -c "$work/$name.linux.out") <(od -c "$work/$name.windows.out") | head; fail "$name: messages differ"; }
  diff -r "$l" "$w" >/dev/null || fail "$name: files differ"
  cases=$((cases + 1))
  echo "same on both: $name (status $ls, $(find "$l" -type f | wc -l) files)"
}

# The same bytes for both builds.
head -c 8192 /dev/urandom >"$work/random"
pattern() { head -c "$1" "$work/random"; }
sample="cp '$root/examples/sample.bin' in.bin"
compare sample zelvorin "$sample" in.bin
compare control-bytes zelvorin "for i in \$(seq 40); do printf '\\032\\015\\012\\015\\012\\032'; done >in.bin" in.bin
compare empty zelvorin ": >in.bin" in.bin
compare bytes-64 zelvorin "pattern 64 >in.bin" in.bin
compare bytes-4096 zelvorin "pattern 4096 >in.bin" in.bin
compare bytes-5000 zelvorin "pattern 5000 >in.bin" in.bin
compare missing zelvorin ":" nothere.bin
compare no-argument zelvorin ":"
compare output-taken-by-a-folder zelvorin "pattern 100 >in.bin; mkdir megpal01.pal" in.bin
compare sparse-5-GiB zelvorin "truncate -s 5G in.bin" in.bin
compare non-ascii-name zelvorin "pattern 40 >日本.bin" 日本.bin
compare input-is-an-output zelvorin "pattern 40 >megpal00.pal" megpal00.pal

compare palsheet-sample palsheet "$sample" --shadow-highlight --values in.bin
compare palsheet-state palsheet "pattern 500 >s.gs0" --state --levels=linear s.gs0 sheet.bmp
compare palsheet-no-word palsheet ": >in.bin" in.bin
compare palsheet-usage palsheet ":" --count=0 in.bin
compare palsheet-non-ascii palsheet "pattern 90 >日本.bin" 日本.bin 日本.bmp
for format in gpl act hex jasc megpal md-le; do
  compare "palconv-$format" palconv "$sample" --to="$format" in.bin "out.$format"
done
compare palconv-back palconv "$sample; '$linux/palconv' in.bin in.gpl" --to=md in.gpl back.bin
compare palconv-bad-byte palconv "printf '\\000\\010\\011' >bad.pal" --from=megpal bad.pal out.gpl
compare palconv-output-taken palconv "$sample; mkdir out.gpl" in.bin out.gpl
compare palconv-replaces palconv "$sample; echo old >out.hex" in.bin out.hex

echo "windows check passed: $cases cases the same on both builds, in $(( $(date +%s) - start )) s"

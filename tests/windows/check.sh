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
jobs="${JOBS:-$(nproc)}"
fail() { echo "windows check FAILED: $*" >&2; exit 1; }
for tool in x86_64-w64-mingw32-g++-posix wine wineserver; do
  command -v "$tool" >/dev/null || fail "$tool is needed (Debian: g++-mingw-w64-x86-64-posix wine wine64)"
done
[ -x "$linux/zelvorin" ] || fail "no Linux build in $linux; run 'make build' first"

start=$(date +%s)
cmake -S "$root" -B "$win" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" \
      -DCMAKE_COMPILE_WARNING_AS_ERROR="$werror" >/dev/null
cmake --build "$win" -j "$jobs" >/dev/null

# A prefix of the build's own, no debugger, and no wine process left behind.
export WINEPREFIX="$win/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="winedbg.exe=d"
trap 'wineserver -k 2>/dev/null || true' EXIT
# Persistent, so that each test does not wait for the server to wind down;
# the first program sets the prefix up.
mkdir -p "$WINEPREFIX"
wineserver -p
wine cmd /c exit >/dev/null 2>&1 || true

echo "== the portable suite under wine"
suite_log="$win/suite.log"
# A wine process started in a fresh prefix is now and then lost before its
# first instruction, failing with no output at all; a test that fails is run
# again, so that only a test that fails three times in a row fails the check.
if ! ctest --test-dir "$win" -j "$jobs" --output-on-failure --timeout 300 --repeat until-pass:3 \
       >"$suite_log" 2>&1; then
  grep -v -e ' Passed ' -e '^ *Start ' "$suite_log" >&2
  fail "the portable suite under wine"
fi
grep -E 'tests passed|\(Skipped\)' "$suite_log"

work="$(mktemp -d)"
trap 'wineserver -k 2>/dev/null || true; rm -rf "$work"' EXIT
cases=0

# Runs a Windows program under wine: `run_wine OUT ERR PROGRAM ARGS...`.
# Now and then wine loses a process before it starts, which ends with a
# status and no output at all; every failure of these programs prints a
# message, so a run that fails silently is run again, twice at most, and
# said so. Another result, failure or not, stands as it is.
run_wine() {
  local out="$1" err="$2" status attempt; shift 2
  for attempt in 1 2 3; do
    set +e
    wine "$@" >"$out" 2>"$err"; status=$?
    set -e
    if [ "$status" = 0 ] || [ -s "$out" ] || [ -n "$(grep -v '^wine: ' "$err" | tr -d '\r\n')" ]; then
      return "$status"
    fi
    [ "$attempt" = 3 ] || echo "wine lost $(basename "$1") (status $status, no output): run $((attempt + 1))" >&2
  done
  return "$status"
}

# The PNG files of two folders hold the same pictures: the same names, and
# for each the same mode, size, palette and pixels as Pillow decodes them.
# The bytes may differ, since each build has its own PNG library.
same_pictures() {
  /usr/bin/python3 - "$1" "$2" <<'PY'
import os, sys
from PIL import Image
left, right = sys.argv[1], sys.argv[2]
names = lambda d: sorted(n for n in os.listdir(d) if n.lower().endswith('.png'))
if names(left) != names(right):
    sys.exit('PNG files differ: %s and %s' % (names(left), names(right)))
for name in names(left):
    a, b = Image.open(os.path.join(left, name)), Image.open(os.path.join(right, name))
    if (a.mode, a.size, a.getpalette(), list(a.getdata())) != (b.mode, b.size, b.getpalette(), list(b.getdata())):
        sys.exit('%s: the pictures differ (%s %s, %s %s)' % (name, a.mode, a.size, b.mode, b.size))
PY
}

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
  (cd "$w" && run_wine "$work/$name.windows.out" "$work/$name.windows.err" "$win/$program.exe" "$@"); ws=$?
  set -e
  [ "$ls" = "$ws" ] || fail "$name: status $ws on Windows, $ls on Linux"
  if [ "$(head -c 4 "$work/$name.linux.out" | od -An -tx1 | tr -d ' ')" = 89504e47 ]; then
    # A picture on standard output: the same picture, not the same bytes.
    mkdir -p "$work/$name.out.linux" "$work/$name.out.windows"
    cp "$work/$name.linux.out" "$work/$name.out.linux/stdout.png"
    cp "$work/$name.windows.out" "$work/$name.out.windows/stdout.png"
    same_pictures "$work/$name.out.linux" "$work/$name.out.windows" || fail "$name: the pictures on standard output differ"
  else
    cmp -s "$work/$name.linux.out" "$work/$name.windows.out" \
      || { diff <(od -c "$work/$name.linux.out") <(od -c "$work/$name.windows.out") | head; fail "$name: messages differ"; }
  fi
  diff -r -x '*.png' -x '*.PNG' "$l" "$w" >/dev/null || fail "$name: files differ"
  same_pictures "$l" "$w" || fail "$name: PNG pictures differ"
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
compare palsheet-state palsheet "{ printf 'GST\\100\\340'; pattern 495; } >s.gs0" --state --levels=linear s.gs0 sheet.bmp
compare palconv-compressed-state palconv "{ printf 'GST\\100\\340'; pattern 495; } >s.gs0; python3 -c 'import sys,zlib,struct; d=open(\"s.gs0\",\"rb\").read(); z=zlib.compress(d); sys.stdout.buffer.write(b\"#RZIPv\\x01#\"+struct.pack(\"<IQI\",65536,len(d),len(z))+z)' >s.rzip" s.rzip out.hex
compare palsheet-bmp palsheet "$sample" --levels=console,blastem in.bin sheet.bmp
compare palsheet-png-name-case palsheet "$sample" --swatch=4 in.bin SHEET.PNG
compare palsheet-unknown-picture palsheet "$sample" in.bin sheet.gif
compare palconv-to-png palconv "$sample" in.bin out.png
compare palconv-to-png-16 palconv "$sample" --palettes=1 in.bin out.png
compare palconv-png-back palconv "$sample; '$linux/palconv' in.bin in.png" --to=md in.png back.bin
compare palconv-png-sheet palconv "$sample; '$linux/palsheet' in.bin sheet.png" --strict sheet.png out.hex
compare palconv-png-capacity palconv "pattern 1024 >in.bin" in.bin out.png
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
compare palconv-to-standard-output palconv "$sample" --to=hex in.bin -
compare palfind-sample palfind "$sample; head -c 96 in.bin >pal.bin" --odd --min=4 in.bin pal.bin
compare palfind-tsv palfind "pattern 8192 >rom.bin; tail -c 64 rom.bin >pal.bin" --tsv rom.bin pal.bin
for output in rom.bin out.ips out.bps; do
  compare "palpatch-$output" palpatch "pattern 8192 >rom.bin; head -c 32 '$root/examples/sample.bin' >pal.bin" \
    rom.bin "$output" 0x400=pal.bin 0x1000=pal.bin:0
done
compare palsheet-to-standard-output palsheet "$sample" in.bin -
# gzip is read through zlib on Windows, through libarchive on Linux.
gzipped_rom="pattern 8192 >rom.bin; tail -c 64 rom.bin >pal.bin; gzip -n rom.bin"
compare palfind-gzip palfind "$gzipped_rom" rom.bin.gz pal.bin
compare palconv-gzip palconv "$sample; gzip in.bin" --to=hex in.bin.gz out.hex
compare palpatch-gzip palpatch "$gzipped_rom" rom.bin.gz out.bin 0x400=pal.bin
compare palsheet-gzip palsheet "$sample; gzip in.bin" in.bin.gz sheet.bmp
compare palfit-art palfit "'$linux/palsheet' '$root/examples/sample.bin' in.png" --pad --palette-out=pal.s in.png out.png
compare palfit-check palfit "'$linux/palsheet' '$root/examples/sample.bin' in.png; '$linux/palfit' --pad in.png art.png" \
  --check art.png
compare palfit-several palfit "'$linux/palsheet' '$root/examples/sample.bin' in.png; mkdir -p 日本/sub; '$linux/palfit' --pad in.png 日本/sub/art.png" \
  --pad --palette-out=pal.s in.png 日本/sub/art.png 日本
# An RGB or grey PNG of DEPTH bits with a tRNS colour key on every fourth
# pixel, and one pixel a sample off the key: `keyed_png DEPTH GREY >FILE`.
keyed_png() {
  /usr/bin/python3 - "$1" "$2" <<'PY'
import struct, sys, zlib
depth, grey = int(sys.argv[1]), sys.argv[2] == 'grey'
top = (1 << depth) - 1
key = [0x2424 & top] if grey else [0x1234 & top, 0x5678 & top, 0x9ABC & top]
shown = [top] if grey else [0, 0, top]
near = [key[0] + 1] + key[1:]
pack = lambda v: struct.pack('>H' if depth == 16 else 'B', v)
rows = b''.join(b'\0' + b''.join(pack(v) for i in range(8 * y, 8 * y + 8)
                                 for v in (key if i % 4 == 1 else near if i == 2 else shown)) for y in range(8))
chunk = lambda t, d: struct.pack('>I', len(d)) + t + d + struct.pack('>I', zlib.crc32(t + d))
sys.stdout.buffer.write(b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', 8, 8, depth, 0 if grey else 2, 0, 0, 0))
                        + chunk(b'tRNS', b''.join(struct.pack('>H', v) for v in key))
                        + chunk(b'IDAT', zlib.compress(rows)) + chunk(b'IEND', b''))
PY
}
for keyed in "8 rgb" "16 rgb" "8 grey" "16 grey"; do
  compare "palfit-key-${keyed/ /-}" palfit "keyed_png $keyed >in.png" --preview=seen.png in.png out.png
done

echo "== archives but gzip: this build reads none, and says so"
zipped="$work/zipped" && mkdir "$zipped"
(cd "$zipped" && pattern 8192 >rom.bin && head -c 32 rom.bin >pal.bin &&
  python3 -c 'import zipfile; zipfile.ZipFile("rom.zip", "w").write("rom.bin")')
set +e
(cd "$zipped" && run_wine "$work/zip.out" "$work/zip.err" "$win/palfind.exe" rom.zip pal.bin); status=$?
set -e
[ "$status" = 2 ] || fail "palfind.exe on a ZIP: status $status, not 2"
grep -qF "palfind: rom.zip: a ZIP archive, and this build reads no such archives (gzip only); unpack it first" \
  "$work/zip.err" || { cat "$work/zip.err" >&2; fail "palfind.exe on a ZIP does not say it reads none"; }
echo "a ZIP is refused with its message; gzip is read as on Linux"

echo "== Windows doors: device names, and -h and /? for --help"
doors="$work/doors" && mkdir "$doors" && cp "$root/examples/sample.bin" "$doors/in.bin"
(cd "$doors" && run_wine "$work/nul.out" "$work/nul.err" "$win/palconv.exe" --to=hex in.bin NUL) \
  || { cat "$work/nul.err" >&2; fail "palconv to NUL failed"; }
# CON is the console: under wine there is one only on a terminal, so the run gets a pty.
"$linux/palconv" --to=hex "$doors/in.bin" "$work/con.linux"
(cd "$doors" && script -qec "wine '$win/palconv.exe' --to=hex in.bin con" /dev/null </dev/null >"$work/con.windows") \
  || fail "palconv to con failed"
# Into a file first: under pipefail, a grep that stops at its match could kill the writer of a pipe.
tr -d '\r' <"$work/con.windows" >"$work/con.text"
grep -qF "$(sed -n 3p "$work/con.linux")" "$work/con.text" || fail "palconv to con showed no colour"
[ "$(ls "$doors")" = "in.bin" ] || fail "writing to NUL or con left a file: $(ls "$doors" | tr '\n' ' ')"
for program in palconv palsheet; do
  "$linux/$program" --help >"$work/help.linux"
  for word in -h '/?'; do
    (cd "$doors" && run_wine "$work/help.windows" "$work/help.err" "$win/$program.exe" "$word") \
      || { cat "$work/help.err" >&2; fail "$program $word failed"; }
    cmp -s "$work/help.linux" "$work/help.windows" || fail "$program $word is not its --help"
  done
done
echo "NUL and con are written to, never replaced; -h and /? give the help"

echo "== the library as a DLL (-DBUILD_SHARED_LIBS=ON)"
cmake -S "$root" -B "$win-shared" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" -DBUILD_SHARED_LIBS=ON \
      -DBUILD_TESTING=OFF -DCMAKE_COMPILE_WARNING_AS_ERROR="$werror" >/dev/null
cmake --build "$win-shared" -j "$jobs" >/dev/null
mkdir "$work/shared"
cp "$root/examples/sample.bin" "$work/shared/in.bin"
(cd "$work/shared" && run_wine ../shared.out ../shared.err "$win-shared/zelvorin.exe" in.bin) || true
cmp -s "$work/shared.out" "$work/sample.linux.out" && diff -r "$work/shared" "$work/sample.linux" >/dev/null \
  || fail "zelvorin.exe with libtavcommn.dll does not decode the sample as the Linux build does"
echo "zelvorin.exe runs with libtavcommn.dll beside it and decodes the sample as the Linux build does"

echo "== the zip"
(cd "$win" && cpack -G ZIP >/dev/null)
version="$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$win/CMakeCache.txt")"
zip="$win/zelvorin-$version-win64.zip"
[ -f "$zip" ] || fail "no $(basename "$zip")"
listing="$(cmake -E tar tf "$zip")"
for path in bin/zelvorin.exe bin/palsheet.exe bin/palconv.exe bin/palfind.exe bin/palpatch.exe bin/palfit.exe \
            bin/libtavcommn.dll lib/libtavcommn.a \
            lib/libtavcommn.dll.a include/tavcommn.h lib/cmake/tavcommn/tavcommnConfig.cmake \
            share/doc/zelvorin/README.md share/doc/zelvorin/LICENSE share/doc/zelvorin/zelvorin.txt \
            share/doc/zelvorin/palsheet.txt share/doc/zelvorin/palconv.txt share/doc/zelvorin/palfind.txt \
            share/doc/zelvorin/palpatch.txt share/doc/zelvorin/palfit.txt lib/pkgconfig/tavcommn.pc \
            share/man/man1/zelvorin.1 share/man/man1/palsheet.1 share/man/man1/palconv.1 share/man/man1/palfind.1 \
            share/man/man1/palpatch.1 share/man/man1/palfit.1; do
  grep -q "^zelvorin-$version-win64/$path\$" <<<"$listing" || fail "$path is not in the zip"
done
mkdir "$work/unzipped"
(cd "$work/unzipped" && cmake -E tar xf "$zip")
unzipped="$work/unzipped/zelvorin-$version-win64"
for program in zelvorin palsheet palconv palfind palpatch palfit; do
  x86_64-w64-mingw32-objdump -p "$unzipped/bin/$program.exe" | sed -n 's/^\s*DLL Name: //p' >"$work/dlls"
  system='^(kernel32|msvcrt|user32|shell32|advapi32|ws2_32|ole32|windowscodecs)\.dll$'
  grep -qviE "$system" "$work/dlls" && fail "$program.exe needs $(grep -viE "$system" "$work/dlls" | tr '\n' ' ')"
done
linux_run="$work/zip.linux" && win_run="$work/zip.windows" && mkdir "$linux_run" "$win_run"
(cd "$linux_run" && "$linux/zelvorin" "$root/examples/sample.bin" >../zip.linux.out)
(cd "$win_run" && run_wine ../zip.windows.out ../zip.windows.err "$unzipped/bin/zelvorin.exe" "$root/examples/sample.bin") || true
cmp -s "$work/zip.linux.out" "$work/zip.windows.out" && diff -r "$linux_run" "$win_run" >/dev/null \
  || fail "the zelvorin.exe of the zip does not decode the sample as the Linux build does"
echo "the zip holds the programs, the static library and the DLL, the header, the CMake package and the documents"

echo "== a consumer of the zip's library, static and through the DLL"
cmake -S "$root/tests/consumer" -B "$work/consumer" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" \
      -Dtavcommn_DIR="$unzipped/lib/cmake/tavcommn" >/dev/null
cmake --build "$work/consumer" >/dev/null
(cd "$work/consumer" && wine ./consumer.exe 2>/dev/null) | tr -d '\r'
x86_64-w64-mingw32-g++-posix -std=c++17 -static "$root/tests/consumer/main.cpp" -I"$unzipped/include" \
  "$unzipped/lib/libtavcommn.dll.a" -o "$work/consumer-dll.exe"
cp "$unzipped/bin/libtavcommn.dll" "$work/"
(cd "$work" && wine ./consumer-dll.exe 2>/dev/null) | tr -d '\r'
imports="$(x86_64-w64-mingw32-objdump -p "$work/consumer-dll.exe")"
grep -qi 'DLL Name: libtavcommn.dll' <<<"$imports" || fail "the DLL consumer does not use libtavcommn.dll"

echo "windows check passed: $cases cases the same on both builds, in $(( $(date +%s) - start )) s"

#!/usr/bin/env bash
# The demo of the quick start: run into a scratch folder, every file it names
# there, README's picture the sheet it draws, palfind finding the planted
# palettes at their offsets, and the samples as make_sample.py writes them.
# Usage: check_demo.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
source_dir="$1"
build_dir="$2"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail() { echo "demo: $*" >&2; exit 1; }

"$source_dir/examples/demo.sh" "$build_dir" "$work/demo" >"$work/log" 2>&1 || { cat "$work/log"; fail "the demo failed"; }

expected="edited.gpl edited.ips fitted.png fitted.s megpal00.pal megpal01.pal megpal02.pal patched-rom.bin sample-rom.bin sample-sheet.png sample.bin sample.gpl"
listed="$(sed -n '/^Everything is in /,$p' "$work/log" | tail -n +2 | tr '\n' ' ' | sed 's/ $//')"
[ "$listed" = "$expected" ] || fail "it lists '$listed', not '$expected'"
for name in $expected; do
  [ -s "$work/demo/$name" ] || fail "$name is missing or empty"
done

found="$(sed -n '/^\$ palfind --min=4 sample-rom.bin sample.bin$/,/^$/p' "$work/log" | sed 1d | sed '/^$/d')"
want="sample.bin palette 00: 0x001000 colours 0-15
sample.bin palette 01: 0x002400 colours 0-15 (unused bits set)
sample.bin palette 02: 0x003A00 colours 0-4"
[ "$found" = "$want" ] || fail "palfind printed:
$found"

# README shows the demo's sheet: the committed picture is the one the demo
# draws, pixel for pixel (another zlib may pack the same pixels otherwise).
if command -v pngtopnm >/dev/null 2>&1; then
  pngtopnm "$work/demo/sample-sheet.png" >"$work/demo-sheet.ppm"
  pngtopnm "$source_dir/examples/sample-sheet.png" >"$work/readme-sheet.ppm"
  cmp -s "$work/demo-sheet.ppm" "$work/readme-sheet.ppm" \
    || fail "the demo draws another sheet than examples/sample-sheet.png, which README shows"
elif [ "${CI:-}" = true ]; then
  fail "pngtopnm (netpbm) is needed in CI"
fi

# The patched ROM differs from the sample in the edited word and the checksum alone.
changed="$( (cmp -l "$work/demo/sample-rom.bin" "$work/demo/patched-rom.bin" || true) | awk '{ printf "%X ", $1 - 1 }')"
[ "$changed" = "18E 18F 2400 2401 " ] || fail "the patched ROM differs at $changed"

if command -v python3 >/dev/null 2>&1; then
  cp "$source_dir/examples/make_sample.py" "$work/"
  python3 "$work/make_sample.py"
  cmp "$work/sample.bin" "$source_dir/examples/sample.bin" || fail "make_sample.py writes another sample.bin"
  cmp "$work/sample-rom.bin" "$source_dir/examples/sample-rom.bin" || fail "make_sample.py writes another sample-rom.bin"
elif [ "${CI:-}" = true ]; then
  fail "python3 is needed in CI"
fi
echo "the demo's files are all there and palfind finds the planted palettes"

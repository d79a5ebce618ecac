#!/usr/bin/env bash
# The whole loop on the shipped samples, each step printed as it runs:
# palettes split, drawn, converted for an editor, found in a ROM, edited
# and written back as a patch and as a patched ROM; a picture made into
# console-ready tiles and palettes.
# Usage: examples/demo.sh BUILD_DIR OUTPUT_DIR
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "${1:?the build folder}" && pwd)"
out="${2:?the folder for the results}"
rm -rf "$out" && mkdir -p "$out"
cp "$here/sample.bin" "$here/sample-rom.bin" "$out/"
cd "$out"

step() {
  printf '\n$ %s\n' "$*"
  "$build/$@"
}

echo "The sample: sample.bin holds three palettes (a grey ramp, a rainbow, one cut short);"
echo "sample-rom.bin is a small ROM with the same palettes planted in it."
step zelvorin sample.bin
step palsheet --shadow-highlight --values sample.bin sample-sheet.png
step palconv sample.bin sample.gpl
# A line of 5 colours is the cut palette's whole.
step palfind --min=4 sample-rom.bin sample.bin

printf '\nEditing sample.gpl as a palette editor would: palette 01 colour 0, red, becomes blue.\n'
sed 's/^255   0   0\tpalette 01 colour 0$/  0   0 255\tpalette 01 colour 0/' sample.gpl >edited.gpl
cmp -s sample.gpl edited.gpl && { echo "demo: the edit changed nothing" >&2; exit 1; }

step palpatch sample-rom.bin edited.ips 0x2400=edited.gpl:1
step palpatch sample-rom.bin patched-rom.bin 0x2400=edited.gpl:1
step palfind --min=4 patched-rom.bin edited.gpl

printf '\nAn artist'"'"'s picture (here the sheet) made into tiles and palettes that SGDK'"'"'s rescomp takes:\n'
step palfit --pad --palette-out=fitted.s sample-sheet.png fitted.png
step palfit --check fitted.png

printf '\nEverything is in %s:\n' "$(pwd)"
ls

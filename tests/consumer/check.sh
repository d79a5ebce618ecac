#!/usr/bin/env bash
# Installs the project into a scratch prefix and builds the consumer against
# it twice: with find_package and with pkg-config. Each build runs.
# Usage: tests/consumer/check.sh [extra cmake arguments, e.g. -DBUILD_SHARED_LIBS=ON]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

cmake -S "$root" -B "$work/build" -DBUILD_TESTING=OFF "$@" >/dev/null
cmake --build "$work/build" -j "$(nproc)" >/dev/null
cmake --install "$work/build" --prefix "$work/prefix" >/dev/null
echo "installed into a scratch prefix:"
(cd "$work/prefix" && find . -type f | sort)

echo "== the installed programs"
for program in zelvorin palsheet palconv palfind palpatch; do
  [ -x "$work/prefix/bin/$program" ] || { echo "bin/$program is not installed" >&2; exit 1; }
  [ -f "$work/prefix/share/man/man1/$program.1" ] || { echo "$program.1 is not installed" >&2; exit 1; }
done
"$work/prefix/bin/palsheet" --version
(cd "$work" && "$work/prefix/bin/palsheet" "$root/examples/sample.bin" "$work/sheet.bmp")
[ -s "$work/sheet.bmp" ] || { echo "the installed palsheet drew nothing" >&2; exit 1; }
"$work/prefix/bin/palconv" "$root/examples/sample.bin" "$work/sample.hex"
[ "$(wc -l <"$work/sample.hex")" -eq 37 ] || { echo "the installed palconv did not write 37 colours" >&2; exit 1; }

echo "== find_package"
cmake -S "$root/tests/consumer" -B "$work/consumer" -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
cmake --build "$work/consumer" >/dev/null
(cd "$work" && "$work/consumer/consumer")

echo "== pkg-config"
pcdir="$(dirname "$(find "$work/prefix" -name tavcommn.pc)")"
flags="$(PKG_CONFIG_PATH="$pcdir" pkg-config --cflags --libs tavcommn)"
echo "pkg-config --cflags --libs tavcommn: $flags"
# shellcheck disable=SC2086 # the flags are separate words
g++ -std=c++17 "$root/tests/consumer/main.cpp" -o "$work/consumer-pc" $flags -Wl,-rpath,"$(PKG_CONFIG_PATH="$pcdir" pkg-config --variable=libdir tavcommn)"
(cd "$work" && "$work/consumer-pc")

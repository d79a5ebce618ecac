#!/usr/bin/env bash
# Builds the .deb and .tar.gz with CPack, unpacks the .deb into a scratch
# folder (no system install), checks its metadata and contents, and runs the
# unpacked tool on the sample input.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail() { echo "package check FAILED: $*" >&2; exit 1; }

cmake -S "$root" -B "$work/build" -DCMAKE_INSTALL_PREFIX=/usr -DBUILD_TESTING=OFF >/dev/null
cmake --build "$work/build" -j "$(nproc)" >/dev/null
(cd "$work/build" && cpack -G "DEB;TGZ" >/dev/null)
version="$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$work/build/CMakeCache.txt")"

deb="$(ls "$work"/build/*.deb)"
tgz="$(ls "$work"/build/*.tar.gz)"
echo "built $(basename "$deb") and $(basename "$tgz")"

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = zelvorin ] || fail "Package is '$(field Package)'"
[ "$(field Version)" = "$version" ] || fail "Version is '$(field Version)', not $version"
[ "$(field Architecture)" = "$(dpkg --print-architecture)" ] || fail "Architecture is '$(field Architecture)'"
description="$(field Description)"
summary="${description%%$'\n'*}"
[ -n "$summary" ] && [ "${#summary}" -le 80 ] || fail "no one-line description: '$summary'"
echo "Package: $(field Package)  Version: $(field Version)  Architecture: $(field Architecture)"
echo "Description: $summary"
echo "Depends: $(field Depends)"
# The libraries the programs load: archives through libarchive.
grep -q 'libarchive13' <<<"$(field Depends)" || fail "Depends does not name libarchive13"

contents="$(dpkg-deb -c "$deb")"
programs=(zelvorin palsheet palconv palfind palpatch palfit)
for program in "${programs[@]}"; do
  for path in "./usr/bin/$program" "./usr/share/man/man1/$program.1" "./usr/share/bash-completion/completions/$program"; do
    grep -q " $path\$" <<<"$contents" || fail "$path is not in the package"
  done
done
grep -q " ./usr/include/tavcommn.h\$" <<<"$contents" || fail "the header is not in the package"
grep -q " ./usr/share/doc/zelvorin/LICENSE\$" <<<"$contents" || fail "the LICENSE is not in the package"
grep -q '/cmake/tavcommn/tavcommnConfig.cmake$' <<<"$contents" || fail "no CMake package inside"
grep -q '/pkgconfig/tavcommn.pc$' <<<"$contents" || fail "no pkg-config file inside"
# Listings are captured whole before they are searched: under pipefail, a
# grep -q that stops at its match can kill the lister with SIGPIPE.
tar_contents="$(tar -tzf "$tgz")"
for program in "${programs[@]}"; do
  grep -q "/bin/$program\$" <<<"$tar_contents" || fail "no bin/$program in the tar.gz"
  grep -q "/man1/$program.1\$" <<<"$tar_contents" || fail "no $program.1 in the tar.gz"
  grep -q "/bash-completion/completions/$program\$" <<<"$tar_contents" || fail "no completion of $program in the tar.gz"
done
grep -q '/doc/zelvorin/LICENSE$' <<<"$tar_contents" || fail "no LICENSE in the tar.gz"

dpkg-deb -x "$deb" "$work/unpacked"
mkdir "$work/run" "$work/reference"
(cd "$work/run" && "$work/unpacked/usr/bin/zelvorin" "$root/examples/sample.bin" >"$work/run.out") \
  || fail "the unpacked tool failed on the sample"
(cd "$work/reference" && "$work/build/zelvorin" "$root/examples/sample.bin" >"$work/reference.out")
cmp "$work/run.out" "$work/reference.out" || fail "messages differ from the built tool's"
diff -r "$work/run" "$work/reference" || fail "palette files differ from the built tool's"
[ "$(ls "$work/run" | wc -l)" -eq 3 ] || fail "expected 3 palette files from the sample"
grep -q '^End of input file reached\.$' "$work/run.out" || fail "no end message"
echo "the unpacked zelvorin decoded the sample into $(ls "$work/run" | tr '\n' ' ')"

"$work/unpacked/usr/bin/palsheet" "$root/examples/sample.bin" "$work/unpacked.bmp" || fail "the unpacked palsheet failed"
"$work/build/palsheet" "$root/examples/sample.bin" "$work/built.bmp"
cmp "$work/unpacked.bmp" "$work/built.bmp" || fail "the unpacked palsheet draws another picture"
echo "the unpacked palsheet drew the sample as the built one does"

"$work/unpacked/usr/bin/palconv" "$root/examples/sample.bin" "$work/sample.gpl" || fail "the unpacked palconv failed"
"$work/unpacked/usr/bin/palconv" --to=md "$work/sample.gpl" "$work/sample.md" || fail "the unpacked palconv failed"
cmp "$work/sample.md" <(head -c 74 "$root/examples/sample.bin") || fail "the sample's words did not come back"
echo "the unpacked palconv took the sample to a GIMP palette and back"

completed="$(PATH="$work/unpacked/usr/bin:$PATH" bash --norc -c \
  'source "$1/usr/share/bash-completion/completions/palsheet" && COMP_WORDS=(palsheet --sh) COMP_CWORD=1 &&
   _zelvorin_complete palsheet --sh palsheet && echo "${COMPREPLY[*]}"' bash "$work/unpacked")"
[ "$completed" = --shadow-highlight ] || fail "the unpacked completion gives '$completed' for palsheet --sh"
echo "the unpacked completion completes palsheet's options"
echo "package check passed"

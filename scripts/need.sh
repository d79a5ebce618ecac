#!/usr/bin/env bash
# Installs the Debian packages that a step needs and this machine lacks.
#
#   scripts/need.sh programs          what building the programs takes
#   scripts/need.sh programs suite    and what building and running every test takes
#   scripts/need.sh suite -- PKG...   and further packages of the caller's own (CI's lint, fuzzers, Windows)
#
# Packages are checked with dpkg-query and installed with apt-get, directly as
# root and through sudo otherwise; where neither can be had it stops, before
# anything is built, with the apt-get line to run. On a system without apt-get
# it names what it cannot find and stops: it never guesses another package manager.
set -euo pipefail

# One row a package: its group, its Debian name, and how to see it without dpkg.
rows=(
  "programs cmake         command:cmake"
  "programs make          command:make"
  "programs g++           command:c++"
  "programs pkg-config    command:pkg-config"
  "programs zlib1g-dev    pkg-config:zlib"
  "programs libspng-dev   pkg-config:spng"
  "programs libarchive-dev pkg-config:libarchive"
  "suite    libgtest-dev  pkg-config:gtest"
  "suite    netpbm        command:pngtopnm"
  "suite    python3-pil   python:PIL"
  "suite    strace        command:strace"
  "suite    groff-base    command:groff"
  "suite    libarchive-tools command:bsdtar"
)

groups=()
extra=()
while (($#)); do
  case "$1" in
    --) shift; extra+=("$@"); break ;;
    programs | suite) groups+=("$1") ;;
    *) echo "need.sh: unknown group '$1' (programs or suite, then -- and package names)" >&2; exit 2 ;;
  esac
  shift
done

wanted=()
probes=()
for row in "${rows[@]}"; do
  read -r group package probe <<<"$row"
  for g in "${groups[@]}"; do
    if [[ "$g" == "$group" ]]; then wanted+=("$package"); probes+=("$probe"); fi
  done
done
for package in "${extra[@]}"; do wanted+=("$package"); probes+=(""); done

present() {
  case "$1" in
    command:*) command -v "${1#command:}" >/dev/null 2>&1 ;;
    pkg-config:*) command -v pkg-config >/dev/null 2>&1 && pkg-config --exists "${1#pkg-config:}" ;;
    python:*) command -v python3 >/dev/null 2>&1 && python3 -c "import ${1#python:}" 2>/dev/null ;;
    *) return 1 ;;
  esac
}

if ! command -v apt-get >/dev/null 2>&1 || ! command -v dpkg-query >/dev/null 2>&1; then
  unseen=()
  for i in "${!wanted[@]}"; do
    present "${probes[$i]}" || unseen+=("${wanted[$i]}")
  done
  ((${#unseen[@]} == 0)) && exit 0
  echo "This system has no apt-get. Not found here (Debian's names): ${unseen[*]}." >&2
  echo "Install their equivalents with your system's package manager, then run this again." >&2
  exit 1
fi

missing=()
for package in "${wanted[@]}"; do
  # Captured first: a grep that stops at its match would cut the pipe short.
  status="$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)"
  [[ "$status" == *'install ok installed'* ]] || missing+=("$package")
done
((${#missing[@]} == 0)) && exit 0

if [[ "$(id -u)" == 0 ]]; then
  as_root=()
elif command -v sudo >/dev/null 2>&1; then
  as_root=(sudo)
else
  echo "Missing Debian packages: ${missing[*]}. As root, run:" >&2
  echo "  apt-get install ${missing[*]}" >&2
  exit 1
fi

echo "Installing the missing Debian packages: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
if ! "${as_root[@]}" apt-get update -qq || ! "${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"; then
  echo "Could not install them. As root, run:" >&2
  echo "  apt-get install ${missing[*]}" >&2
  exit 1
fi

#!/bin/sh
# A program's library search path holds no empty entry, which the loader
# would read as the current folder.
# Usage: check_search_path.sh PROGRAM...
for program in "$@"; do
  path=$(readelf -d "$program" | sed -n 's/.*(\(RUNPATH\|RPATH\)).*\[\(.*\)\]$/\2/p')
  case ":$path:" in
    ::) ;;
    *::*) echo "$program searches an empty library path: [$path]"; exit 1 ;;
  esac
  echo "$program: [$path]"
done

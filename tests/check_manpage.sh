#!/bin/sh
# check_manpage.sh PAGE: renders a manual page and fails on any warning.
# check_manpage.sh PAGE PROGRAM: the items of the page's OPTIONS section are
# the options that PROGRAM's --help lists, no more and no fewer.
page="$1"
if [ -n "$2" ]; then
  # The rows of --help start "  --name"; the page's items are the lines after .TP or .TQ.
  help=$("$2" --help) || { echo "$2 --help failed"; exit 1; }
  in_help=$(printf '%s\n' "$help" | sed -n 's/^  \(--[a-z0-9][a-z0-9-]*\).*/\1/p' | sort -u)
  in_page=$(awk '/^\.SH/ { options = ($2 == "OPTIONS") }
                 options && item { print; item = 0; next }
                 options && /^\.(TP|TQ)/ { item = 1 }' "$page" |
            sed 's/\\-/-/g; s/\\f.//g' | grep -o -- '--[a-z0-9][a-z0-9-]*' | sort -u)
  if [ -z "$in_help" ]; then echo "$2 --help lists no option"; exit 1; fi
  missing=$(printf '%s\n' "$in_help" | grep -vxF -- "$in_page")
  extra=$(printf '%s\n' "$in_page" | grep -vxF -- "$in_help")
  [ -z "$missing" ] || echo "in $2 --help, not an item of OPTIONS in $page:" $missing
  [ -z "$extra" ] || echo "an item of OPTIONS in $page, not in $2 --help:" $extra
  [ -z "$missing$extra" ] || exit 1
  echo "$page has every option of $2 --help"
  exit 0
fi
if ! command -v groff >/dev/null 2>&1; then
  if [ "$CI" = true ]; then echo "groff is needed in CI (Debian package groff-base)"; exit 1; fi
  echo "groff is not installed: skipped"
  exit 77
fi
warnings=$(groff -t -man -ww -z "$page" 2>&1)
status=$?
if [ $status -ne 0 ] || [ -n "$warnings" ]; then
  echo "$warnings"
  exit 1
fi
echo "$page renders with no warning"

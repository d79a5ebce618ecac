#!/bin/sh
# Renders a manual page and fails on any warning.
page="$1"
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

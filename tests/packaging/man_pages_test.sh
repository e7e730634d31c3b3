#!/usr/bin/env bash
# The man pages render without a single warning, both through groff with every warning on and
# through man itself as a user reads them, and name the version they describe.
#   man_pages_test.sh VERSION PAGE...
set -euo pipefail
version="$1"
shift
status=0
for page in "$@"; do
  warnings="$(groff -ww -man -z "$page" 2>&1)"
  # man's own run adds its preprocessors and its line length.
  warnings+="$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings=w -l "$page" 2>&1 >/dev/null)"
  if [ -n "$warnings" ]; then
    echo "FAIL: $page: $warnings"
    status=1
  fi
  text="$(LC_ALL=C.UTF-8 MANWIDTH=80 man -l "$page" 2>/dev/null)"
  [[ $text == *"vandelor $version"* ]] || { echo "FAIL: $page does not name version $version"; status=1; }
  [[ $text != *@*@* ]] || { echo "FAIL: $page holds an unfilled @...@"; status=1; }
done
[ $status -eq 0 ] && echo PASS
exit $status

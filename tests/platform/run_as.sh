#!/bin/sh
# Runs a test program once more in a setting the suite's own run does not have:
#   run_as.sh nobody PROGRAM ARGS...   as the user nobody (the suite runs as root)
#   run_as.sh dotted-host PROGRAM ARGS... under a host name with dots, in a UTS namespace
# Both need root; a suite that does not run as root runs the program as it is.
set -eu
mode=$1
program=$2
shift 2
if [ "$(id -u)" -ne 0 ]; then
  exec "$program" "$@"
fi
case "$mode" in
  nobody)
    # A copy in a directory of its own, so that nobody can reach it whatever the modes of the
    # build tree above it.
    dir=$(mktemp -d)
    trap 'rm -rf "$dir"' EXIT
    cp "$program" "$dir/"
    chmod 755 "$dir" "$dir/$(basename "$program")"
    cd "$dir"
    status=0
    setpriv --reuid=nobody --regid=nogroup --clear-groups "$dir/$(basename "$program")" "$@" ||
      status=$?
    exit "$status"
    ;;
  dotted-host)
    exec unshare --uts sh -c 'hostname vandelor-test.example.org && exec "$0" "$@"' \
      "$program" "$@"
    ;;
  *)
    echo "run_as.sh: unknown mode $mode" >&2
    exit 2
    ;;
esac

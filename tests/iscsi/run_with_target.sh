#!/usr/bin/env bash
# Runs one command against a vandelor target of its own and reports the command's result.
#   run_with_target.sh VANDELOR_BINARY [--in-place] [--as USER] [--low-port] [--cu]
#                      [--all-but PATTERNS] COMMAND ARGS... [--then COMMAND ARGS...]...
# The target gets a fresh directory with its own config.xml and a sparse 64 MiB image, on a
# free port of 127.0.0.1. In the arguments @URL@ becomes iscsi://127.0.0.1:PORT/vandelor/0,
# @PORT@ the port and @IQN@ the initiator name the target lets in. Options:
#   --in-place  the target runs where it lies, and its config.xml is written there (and
#               removed after)
#   --as USER   the target runs as USER (from root), who can then read and write the image
#   --low-port  a port below 1024, which needs the cap_net_bind_service capability
#   --cu        the command is iscsi-test-cu, whose exit status does not tell failures: its
#               summary is read instead
#   --all-but PATTERNS
#               @TESTS@ becomes a file listing every test of iscsi-test-cu's ALL family, in its
#               order, except those matching one of the comma-separated shell patterns (the
#               tool's -t takes such a file; it has no way to leave tests out)
#   --lun N     the image is served as LUN N (not 0), with another image as LUN 0 beside it;
#               @URL@ names LUN N
#   --image rbd:POOL/IMAGE
#               the target serves that Ceph image (at its own size: the LUN has no capacity
#               attribute) in place of a file; the cluster is the one CEPH_CONF names
#   --limit SECONDS
#               the time all commands together may take (default 540, under the test's own
#               TIMEOUT): a command still running then is ended, and the run fails saying so
set -uo pipefail

binary="$1"
shift
in_place=0
run_as=()
low_port=0
cu=0
all_but=""
limit=540
lun=0
image=""
while :; do
  case "${1:-}" in
    --in-place) in_place=1 ;;
    --as)
      run_as=(setpriv --reuid="$2" --regid="$(id -g "$2")" --clear-groups)
      user="$2"
      shift
      ;;
    --low-port) low_port=1 ;;
    --cu) cu=1 ;;
    --lun)
      lun="$2"
      shift
      ;;
    --image)
      image="$2"
      shift
      ;;
    --all-but)
      all_but="$2"
      shift
      ;;
    --limit)
      limit="$2"
      shift
      ;;
    *) break ;;
  esac
  shift
done
iqn="iqn.2026-01.test.vandelor:initiator"
deadline=$((SECONDS + limit))

dir="$(mktemp -d "${TMPDIR:-/tmp}/vandelor-target.XXXXXX")"
app_dir="$dir"
pid=""
cleanup() {
  if [ -n "$pid" ]; then
    kill -TERM "$pid" 2>/dev/null
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  fi
  [ $in_place -eq 1 ] && rm -f "$app_dir/config.xml"
  rm -rf "$dir"
}
trap cleanup EXIT

if [ $in_place -eq 1 ]; then
  app_dir="$(cd "$(dirname "$binary")" && pwd)"
  if [ -e "$app_dir/config.xml" ]; then
    echo "$app_dir/config.xml exists already; --in-place would overwrite it"
    in_place=0  # not ours to remove
    exit 1
  fi
else
  ln "$binary" "$dir/vandelor" 2>/dev/null || cp "$binary" "$dir/vandelor"
fi
truncate -s 64M "$dir/disk.img"
served="path=\"$dir/disk.img\" capacity=\"131072\""
[ -z "$image" ] || served="path=\"$image\""
other_lun=""
if [ "$lun" != 0 ]; then
  truncate -s 1M "$dir/other.img"
  other_lun="<lun id=\"0\" type=\"0\" path=\"$dir/other.img\" capacity=\"2048\"/>"
fi
# The target's state folder goes with the rest, not beside a program that may lie in the build
# tree or an unpacked archive.
mkdir -m 700 "$dir/state"
if [ ${#run_as[@]} -gt 0 ]; then
  chmod 755 "$dir"
  chown "$user" "$dir/disk.img" "$dir/state"
fi

started=0
for _ in $(seq 20); do
  if [ $low_port -eq 1 ]; then
    port=$((700 + RANDOM % 300))
  else
    port=$((20000 + RANDOM % 40000))
  fi
  cat >"$app_dir/config.xml" <<XML
<?xml version="1.0" encoding="UTF-8"?>
<root app="vandelor" time="test">
  <console ip="" port="3260" debug_level="1"/>
  <target name="vandelor" ip="127.0.0.1" port="$port" portal="1">
    <host name="$iqn" target_pwd="" initiator_pwd="">
      $other_lun<lun id="$lun" type="0" $served/>
    </host>
  </target>
</root>
XML
  "${run_as[@]}" "$app_dir/vandelor" --state-dir "$dir/state" >"$dir/console.txt" 2>&1 &
  pid=$!
  listening_by=$((SECONDS + 15))
  while [ $SECONDS -lt $listening_by ]; do
    if grep -q "listening on" "$dir/console.txt" 2>/dev/null; then started=1; break; fi
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  grep -q "listening on" "$dir/console.txt" 2>/dev/null && started=1
  [ $started -eq 1 ] && break
  if kill -0 "$pid" 2>/dev/null; then
    # Neither listening nor ended: waiting for it would be waiting for good (cleanup ends it).
    echo "the target neither said it listens nor ended within 15 s:"
    cat "$dir/console.txt"
    exit 1
  fi
  wait "$pid" 2>/dev/null
  pid=""
  grep -q "cannot be bound" "$dir/console.txt" || break  # only a taken port is worth a retry
done
if [ $started -ne 1 ]; then
  echo "the target did not start:"
  cat "$dir/console.txt"
  exit 1
fi

url="iscsi://127.0.0.1:$port/vandelor/$lun"
tests="$dir/tests.txt"
if [ -n "$all_but" ]; then
  # A suite none of whose tests is left out runs as one, as with -t ALL (one login for all its
  # tests); the others run test by test, a line each (the tool reads lines of at most 255
  # characters).
  IFS=, read -ra excluded <<<"$all_but"
  order=()
  declare -A kept=() dropped=()
  count=0
  while read -r suite name; do
    [[ -v kept[$suite] || -v dropped[$suite] ]] || order+=("$suite")
    keep=1
    for pattern in "${excluded[@]}"; do
      # shellcheck disable=SC2053  # the pattern is meant to match as a glob
      [[ $name == $pattern ]] && keep=0
    done
    if [ $keep -eq 1 ]; then
      kept[$suite]="${kept[$suite]:-}${kept[$suite]:+ }$name"
      count=$((count + 1))
    else
      dropped[$suite]=1
    fi
  done < <(timeout -k 10 60 iscsi-test-cu -l | awk -F. 'NF == 3 && $1 == "ALL" { print $2, $0 }')
  for suite in "${order[@]}"; do
    if [ -z "${dropped[$suite]:-}" ]; then
      echo "ALL.$suite"
    elif [ -n "${kept[$suite]:-}" ]; then
      # shellcheck disable=SC2086  # one test name a word
      printf '%s\n' ${kept[$suite]}
    fi
  done >"$tests"
  echo "running $count tests of iscsi-test-cu's ALL family in one process"
fi
# Runs one command with the placeholders filled in; with --cu, judges it by its summary.
status=0
run_one() {
  local args=() a out failed
  for a in "$@"; do
    a="${a//@URL@/$url}"
    a="${a//@PORT@/$port}"
    a="${a//@TESTS@/$tests}"
    args+=("${a//@IQN@/$iqn}")
  done
  local left=$((deadline - SECONDS)) rc=0
  if [ $left -le 0 ]; then
    echo "no time left of the run's $limit s for: ${args[*]}"
    status=1
    return
  fi
  if [ $cu -eq 1 ]; then
    out="$(timeout -k 10 "$left" "${args[@]}" 2>&1)" || rc=$?
    echo "$out"
    # "tests  TOTAL RAN PASSED FAILED INACTIVE" and "asserts ..." in the run summary
    failed="$(echo "$out" | awk '$1 == "tests" || $1 == "asserts" { s += $5 } END { print s + 0 }')"
    # Not "echo | grep -q": grep ends at the first match, echo then dies of SIGPIPE, and under
    # pipefail a long run's summary would read as missing.
    if [ $rc -ne 0 ]; then status=1; fi
    if ! grep -q "Run Summary" <<<"$out"; then
      echo "no test summary"
      status=1
    elif [ "$failed" != "0" ]; then
      echo "$failed failures"
      status=1
    fi
  else
    timeout -k 10 "$left" "${args[@]}" || rc=$?
    [ $rc -ne 0 ] && status=1
  fi
  # 124: ended by timeout's SIGTERM, 137: by its SIGKILL.
  if [ $rc -eq 124 ] || [ $rc -eq 137 ]; then
    echo "${args[0]} did not end within the $left s left of the run's $limit s: ${args[*]}"
  fi
}

# Commands separated by --then run one after the other against the same target, so what one
# leaves on the disk is what the next finds.
command=()
for a in "$@"; do
  if [ "$a" = "--then" ]; then
    run_one "${command[@]}"
    command=()
  else
    command+=("$a")
  fi
done
run_one "${command[@]}"
if ! kill -0 "$pid" 2>/dev/null; then
  echo "the target ended during the run:"
  status=1
fi
if [ $status -ne 0 ]; then
  echo "---- target console ----"
  tail -n 40 "$dir/console.txt"
fi
exit $status

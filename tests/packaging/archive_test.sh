#!/usr/bin/env bash
# The portable archive as a user meets it: cpack makes it, it unpacks into one folder named
# after it, the target runs from that folder with a config.xml beside it, and real initiators
# (libiscsi's iscsi-ls, qemu-io) list, write and read its disk over 127.0.0.1.
#   archive_test.sh CPACK BUILD_DIR VERSION RUN_WITH_TARGET
set -euo pipefail
cpack="$1" build="$2" version="$3" run_with_target="$4"

work="$(mktemp -d "${TMPDIR:-/tmp}/vandelor-archive.XXXXXX")"
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
# Runs a program of the archive, which must end within 30 s; says so when it does not.
bounded() {
  local rc=0
  timeout -k 5 30 "$@" || rc=$?
  [ $rc -eq 124 ] || [ $rc -eq 137 ] && echo "FAIL: $* did not end within 30 s" >&2
  return $rc
}

name="vandelor-$version-linux-$(uname -m)"
"$cpack" -G TGZ --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; fail "cpack failed"; }
archive="$work/out/$name.tar.gz"
[ -f "$archive" ] || { ls -l "$work/out"; fail "no $name.tar.gz"; }

# One folder holding both programs directly, so the panel finds the target and config.xml.
listing="$(tar -tzf "$archive" | sort)"
echo "$listing"
[ -z "$(echo "$listing" | grep -v "^$name/")" ] || fail "files outside $name/"
for f in vandelor vandelor_gui README.md vandelor.svg vandelor.png man/man8/vandelor.8 \
  man/man1/vandelor_gui.1; do
  [[ $'\n'$listing$'\n' == *$'\n'"$name/$f"$'\n'* ]] || fail "$f is not in its place in the folder"
done
[[ $listing != *config.xml* ]] || fail "the archive carries a config.xml"

mkdir "$work/unpacked"
tar -xzf "$archive" -C "$work/unpacked"
app="$work/unpacked/$name"
[ -x "$app/vandelor" ] && [ -x "$app/vandelor_gui" ] || fail "the programs are not executable"
# Debian's own libraries at run time: nothing may point back into the build tree, which a user
# does not have (and which a capability-holding target would ignore anyway).
for p in vandelor vandelor_gui; do
  if readelf -d "$app/$p" | grep -E "R(UN)?PATH"; then fail "$p carries a library path"; fi
done
[ "$(bounded "$app/vandelor" --version)" = "vandelor $version" ] || fail "vandelor --version"
[ "$(bounded "$app/vandelor_gui" --version)" = "vandelor_gui $version" ] ||
  fail "vandelor_gui --version"

# The target from the unpacked folder: a listing, then a write and a read in separate sessions.
qemu="driver=iscsi,transport=tcp,portal=127.0.0.1:@PORT@,target=vandelor,lun=0,initiator-name=@IQN@"
"$run_with_target" "$app/vandelor" --in-place --limit 100 bash -c '
  set -e
  l="$(iscsi-ls -s -i "$1" "iscsi://127.0.0.1:$2")"
  echo "$l"
  [[ $l == *"Lun:0"* ]]
  w="$(qemu-io --image-opts "$3" -c "write -P 0x5a 1M 1M")"
  echo "$w"
  r="$(qemu-io --image-opts "$3" -c "read -P 0x5a 1M 1M" -c "read -P 0 0 1M")"
  echo "$r"
  case "$w$r" in *fail* | *rror*) exit 1 ;; esac
  [ "$(echo "$r" | grep -c "^read 1048576/1048576 bytes")" = 2 ]
' _ @IQN@ @PORT@ "$qemu" || fail "the unpacked target did not serve its disk"
[ -e "$app/config.xml" ] && fail "config.xml was left behind"

# As the README tells: the capability lets an ordinary user's target bind a port below 1024
# (3260 in use), and a program that holds one runs with Debian's libraries as they are.
if [ "$(id -u)" -eq 0 ]; then
  chmod 755 "$work" "$work/unpacked" "$app"
  setcap cap_net_bind_service=+ep "$app/vandelor" || fail "setcap"
  "$run_with_target" "$app/vandelor" --in-place --as nobody --low-port --limit 60 bash -c '
    l="$(iscsi-ls -s -i "$1" "iscsi://127.0.0.1:$2")" && echo "$l" && [[ $l == *"Lun:0"* ]]
  ' _ @IQN@ @PORT@ || fail "the target with cap_net_bind_service did not serve on a low port"
else
  echo "not root: the capability is not checked"
fi
echo "PASS"

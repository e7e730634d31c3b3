#!/usr/bin/env bash
# The server's .deb as dpkg sees it: the target in /usr/sbin, the unit, the man page and a
# commented config.xml that is a conffile only root may read; dependencies found by
# dpkg-shlibdeps; nothing of the panel. The packed unit passes systemd-analyze verify, and the
# packed config.xml, given an image, starts the packed target.
#   deb_test.sh CPACK BUILD_DIR VERSION
set -euo pipefail
cpack="$1" build="$2" version="$3"

work="$(mktemp -d "${TMPDIR:-/tmp}/vandelor-deb.XXXXXX")"
pid=""
cleanup() {
  if [ -n "$pid" ]; then
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

"$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; fail "cpack -G DEB failed"; }
deb="$work/out/vandelor_${version}_$(dpkg --print-architecture).deb"
[ -f "$deb" ] || { ls -l "$work/out"; fail "no $(basename "$deb")"; }

# "MODE OWNER PATH" of every file, as dpkg will install it.
files="$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $1, $2, $6 }' | sort -k3)"
echo "$files"
expected="-rw------- root/root ./etc/vandelor/config.xml
-rw-r--r-- root/root ./lib/systemd/system/vandelor.service
-rwxr-xr-x root/root ./usr/sbin/vandelor
-rw-r--r-- root/root ./usr/share/doc/vandelor/README.md
-rw-r--r-- root/root ./usr/share/man/man8/vandelor.8"
[ "$files" = "$expected" ] || fail "the files differ from: $expected"

mkdir "$work/control"
dpkg-deb -e "$deb" "$work/control"
[ "$(cat "$work/control/conffiles")" = "/etc/vandelor/config.xml" ] || fail "conffiles"
dpkg-deb -f "$deb" Package Version Depends
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "Version"
depends="$(dpkg-deb -f "$deb" Depends)"
for lib in libsystemd0 libpugixml1v5 libssl3 liburing2 libc6; do
  [[ $depends == *"$lib"* ]] || fail "Depends lacks $lib: $depends"
done
[[ $depends != *qt6* && $depends != *libQt6* ]] || fail "the server's package needs Qt: $depends"

root="$work/root"
dpkg-deb -x "$deb" "$root"
unit="$root/lib/systemd/system/vandelor.service"
grep -qx "Type=notify" "$unit" || fail "not Type=notify"
grep -qx "ExecStart=/usr/sbin/vandelor --config /etc/vandelor/config.xml --state-dir /var/lib/vandelor" \
  "$unit" || fail "ExecStart"
# verify looks for the program and the man page where the unit names them: in the unpacked tree.
mkdir "$work/unit"
sed "s|/usr/sbin/vandelor|$root/usr/sbin/vandelor|" "$unit" >"$work/unit/vandelor.service"
out="$(MANPATH="$root/usr/share/man" systemd-analyze verify "$work/unit/vandelor.service" 2>&1)" ||
  { echo "$out"; fail "systemd-analyze verify"; }
[ -z "$out" ] || { echo "$out"; fail "systemd-analyze verify warns"; }

# The conffile as shipped, given an image and a free port, is one the target starts with.
truncate -s 1G "$work/disk.img"
port=$((20000 + RANDOM % 40000))
sed -e "s|/srv/vandelor/disk.img|$work/disk.img|" -e "s|port=\"3260\" portal|port=\"$port\" portal|" \
  "$root/etc/vandelor/config.xml" >"$work/config.xml"
"$root/usr/sbin/vandelor" --config "$work/config.xml" --state-dir "$work/state" >"$work/console.txt" 2>&1 &
pid=$!
for _ in $(seq 100); do
  grep -q "listening on 127.0.0.1:$port" "$work/console.txt" && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
cat "$work/console.txt"
grep -q "listening on 127.0.0.1:$port" "$work/console.txt" || fail "the shipped config.xml did not start"
kill -TERM "$pid"
rc=0
timeout 15 tail --pid="$pid" -f /dev/null || fail "the target did not end within 15 s of SIGTERM"
wait "$pid" || rc=$?
pid=""
[ $rc -eq 0 ] || fail "the target ended with status $rc on SIGTERM"
echo PASS

#!/usr/bin/env bash
# `cmake --install` into a fresh prefix: both programs in one folder, reached through
# PREFIX/bin, a desktop entry that names the panel's real path and passes
# desktop-file-validate, and the icons and README where desktops and users look.
#   install_test.sh CMAKE BUILD_DIR VERSION
set -euo pipefail
cmake="$1" build="$2" version="$3"

work="$(mktemp -d "${TMPDIR:-/tmp}/vandelor install.XXXXXX")"  # a space, as in many homes
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
# Runs an installed program, which must end within 30 s; says so when it does not.
bounded() {
  local rc=0
  timeout -k 5 30 "$@" || rc=$?
  [ $rc -eq 124 ] || [ $rc -eq 137 ] && echo "FAIL: $* did not end within 30 s" >&2
  return $rc
}

prefix="$work/pre fix"
"$cmake" --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1 ||
  { cat "$work/install.log"; fail "cmake --install failed"; }
(cd "$prefix" && find . | sort)

app="$prefix/lib/vandelor"
for p in vandelor vandelor_gui; do
  [ -x "$app/$p" ] && [ ! -L "$app/$p" ] || fail "$app/$p is not an executable file"
  [ -L "$prefix/bin/$p" ] || fail "bin/$p is not a symbolic link"
  [ "$(readlink -f "$prefix/bin/$p")" = "$(readlink -f "$app/$p")" ] || fail "bin/$p points elsewhere"
  [ "$(bounded "$prefix/bin/$p" --version)" = "$p $version" ] || fail "$p --version through bin/"
done
# Through the links the programs still find their real folder: the target looks for its
# config.xml there, and the panel for the target.
help="$(bounded "$prefix/bin/vandelor" --help)"
[[ $help == *" $app/config.xml"* ]] || fail "vandelor --help names another config.xml: $help"
help="$(bounded "$prefix/bin/vandelor_gui" --help)"
[[ $help == *" $app/vandelor"$'\n'* ]] || fail "vandelor_gui --help names another target: $help"
[ -e "$prefix/config.xml" ] || [ -e "$prefix/bin/config.xml" ] && fail "a config.xml outside $app"
[ -z "$(find "$prefix" -name 'vandelor-*')" ] || fail "the portable folder was installed too"

entry="$prefix/share/applications/vandelor.desktop"
[ -f "$entry" ] || fail "no desktop entry"
cat "$entry"
grep -qxF "Exec=\"$app/vandelor_gui\"" "$entry" || fail "Exec does not name $app/vandelor_gui"
grep -qxF "TryExec=$app/vandelor_gui" "$entry" || fail "TryExec does not name $app/vandelor_gui"
grep -qx "Icon=vandelor" "$entry" || fail "Icon"
desktop-file-validate "$entry" || fail "desktop-file-validate"
[ -s "$prefix/share/icons/hicolor/scalable/apps/vandelor.svg" ] || fail "no SVG icon"
file_head="$(head -c 24 "$prefix/share/icons/hicolor/256x256/apps/vandelor.png" | od -An -tx1 | tr -d ' \n')"
# PNG signature, then the IHDR chunk whose width and height are 256.
[ "${file_head:0:16}" = "89504e470d0a1a0a" ] || fail "the 256x256 icon is no PNG"
[ "$(head -c 24 "$prefix/share/icons/hicolor/256x256/apps/vandelor.png" | tail -c 8 | od -An -tx1 | tr -d ' \n')" = "0000010000000100" ] ||
  fail "the PNG icon is not 256x256"
[ -s "$prefix/share/doc/vandelor/README.md" ] || fail "no README"
# Where man finds them from PREFIX/bin on the PATH.
[ -s "$prefix/share/man/man8/vandelor.8" ] || fail "no vandelor(8)"
[ -s "$prefix/share/man/man1/vandelor_gui.1" ] || fail "no vandelor_gui(1)"
echo "PASS"

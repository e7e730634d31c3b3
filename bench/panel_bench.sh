#!/usr/bin/env bash
# The control panel's own costs, under the offscreen platform:
#   start-up  time from exec to a shown window, the panel against a bare Qt window (hyperfine,
#             many runs, medians);
#   mirror    the window thread's busy time per mirror pass, its longest event and the panel's
#             CPU share while the target prints 100 lines a second into a full console history
#             (bench/panel/panel_mirror.cpp).
# Usage: bench/panel_bench.sh BUILD_DIR   (bench/run.sh passes its Release tree)
set -euo pipefail

BUILD_DIR="${1:?usage: $0 BUILD_DIR}"
RUNS="${PANEL_RUNS:-60}"
export QT_QPA_PLATFORM=offscreen

work="$(mktemp -d /var/tmp/vandelor-panel-XXXXXX)"
trap 'rm -rf "$work"' EXIT
export XDG_RUNTIME_DIR="$work/xdg"
mkdir -m 700 "$XDG_RUNTIME_DIR"

# A clean directory of their own: the panel reads config.xml from beside itself, and a file
# left there by another run would change what start-up does.
cp "$BUILD_DIR/bench_bare_window" "$BUILD_DIR/bench_panel_window" "$work/"

hyperfine -N --style basic --warmup 5 --runs "$RUNS" --export-json "$work/startup.json" \
  -n "bare Qt window" "$work/bench_bare_window" \
  -n "panel window" "$work/bench_panel_window" > "$work/hyperfine.txt"

python3 - "$work/startup.json" << 'EOF'
import json, sys
results = json.load(open(sys.argv[1]))["results"]
med = {r["command"]: r["median"] * 1000 for r in results}
print()
print("| Start-up to a shown window (offscreen) | median ms | mean ± σ ms | min ms | max ms |")
print("|---|---|---|---|---|")
for r in results:
    print(f"| {r['command']} | {r['median'] * 1000:.1f} | {r['mean'] * 1000:.1f} ± "
          f"{r['stddev'] * 1000:.1f} | {r['min'] * 1000:.1f} | {r['max'] * 1000:.1f} |")
bare, panel = med["bare Qt window"], med["panel window"]
print(f"\nThe panel's own start-up work: {panel - bare:.1f} ms over the bare window "
      f"({panel / bare:.2f}×), {len(results[0]['times'])} runs each.")
EOF

# The mirror: the panel runs "vandelor" from its own directory, so there the printer takes its
# name. tmux keeps its sockets under TMUX_TMPDIR: a private one keeps this run's console server
# apart from any panel the user has open.
mirror="$work/mirror"
mkdir "$mirror"
cp "$BUILD_DIR/bench_panel_mirror" "$mirror/"
cp "$BUILD_DIR/bench_console_printer" "$mirror/vandelor"
truncate -s 64M "$mirror/disk.img"
export TMUX_TMPDIR="$work/tmux"
mkdir -m 700 "$TMUX_TMPDIR"
echo
MIRROR_IMAGE="$mirror/disk.img" MIRROR_SECONDS="${MIRROR_SECONDS:-20}" \
  "$mirror/bench_panel_mirror" || echo "mirror: not measured (see above)"
# Whatever the panel left running in its private console server ends with this run.
for sock in "$TMUX_TMPDIR"/tmux-*/*; do
  [[ -S $sock ]] && tmux -S "$sock" kill-server 2> /dev/null || true
done

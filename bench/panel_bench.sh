#!/usr/bin/env bash
# The control panel's own costs, under the offscreen platform:
#   start-up  time from exec to a shown window, the panel against a bare Qt window (hyperfine,
#             many runs, medians);
#   mirror    the window thread's busy time per mirror pass, its longest event and the panel's
#             CPU share while the target prints 100 lines a second into a full console history
#             (bench/panel/panel_mirror.cpp);
#   flood     the real target at debug levels 1 and 3 under the panel while an initiator reads
#             at full speed (bench/panel/panel_flood.cpp), once more with the console server
#             stopped for a while, and the target alone with its console going to a file.
# Usage: bench/panel_bench.sh BUILD_DIR   (bench/run.sh passes its Release tree)
# Environment: PANEL_RUNS (start-up runs, 60), MIRROR_SECONDS (20), FLOOD_SECONDS (15),
# FLOOD_STALL_SECONDS (4), PANEL_RESULTS (a file that gets the flood's figures as JSON lines).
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

# The flood: the real target under the panel, which writes config.xml for 127.0.0.1:3260.
flood="$work/flood"
mkdir "$flood"
cp "$BUILD_DIR/bench_panel_flood" "$BUILD_DIR/bin/vandelor" "$flood/"
head -c 256M /dev/urandom > "$flood/disk.img"
cat "$flood/disk.img" > /dev/null
FLOOD_SECONDS="${FLOOD_SECONDS:-15}"
results="$work/flood.jsonl"
: > "$results"
initiator="iqn.2026-12.net.vandelor.bench:initiator"
kill_servers() {
  for sock in "$TMUX_TMPDIR"/tmux-*/*; do
    [[ -S $sock ]] && tmux -S "$sock" kill-server 2> /dev/null || true
  done
}
echo
for run in "1 0" "3 0" "3 ${FLOOD_STALL_SECONDS:-4}"; do
  read -r level stall <<< "$run"
  if ! (cd "$flood" && FLOOD_IMAGE="$flood/disk.img" FLOOD_LEVEL="$level" \
    FLOOD_SECONDS="$FLOOD_SECONDS" FLOOD_STALL_SECONDS="$stall" FLOOD_INITIATOR="$initiator" \
    timeout $((FLOOD_SECONDS + 60)) ./bench_panel_flood 2> "$flood/stderr.txt") \
    | grep '^{' >> "$results"; then
    echo "flood: level $level not measured: $(tail -3 "$flood/stderr.txt")"
  fi
  kill_servers
  sleep 1
done

# The target alone, its console going to a file: what the lines cost the target itself.
alone="$flood/alone"
mkdir "$alone"
cp "$BUILD_DIR/bin/vandelor" "$alone/"
for level in 1 3; do
  printf '%s\n' '<?xml version="1.0" encoding="UTF-8"?>' '<root app="vandelor" time="">' \
    "  <console ip=\"\" port=\"3260\" debug_level=\"$level\"/>" \
    '  <target name="vandelor" ip="127.0.0.1" port="3260" portal="1">' \
    "    <host name=\"$initiator\" target_pwd=\"\" initiator_pwd=\"\">" \
    "      <lun id=\"0\" type=\"0\" path=\"$flood/disk.img\" capacity=\"524288\"/>" \
    '    </host>' '  </target>' '</root>' > "$alone/config.xml"
  (cd "$alone" && exec ./vandelor > console.txt 2>&1 < /dev/null) &
  target=$!
  for _ in $(seq 50); do
    grep -q "listening on" "$alone/console.txt" 2> /dev/null && break
    sleep 0.1
  done
  out="$(iscsi-perf -i "$initiator" -m 16 -b 8 -r -t "$FLOOD_SECONDS" \
    iscsi://127.0.0.1:3260/vandelor/0 2>&1 | tr '\r' '\n')"
  kill -TERM "$target"
  wait "$target" || true
  iops="$(grep -o 'iops average [0-9]*' <<< "$out" | tail -1 | grep -o '[0-9]*$' || true)"
  lines="$(wc -l < "$alone/console.txt")"
  echo "{\"level\": $level, \"alone\": true, \"seconds\": $FLOOD_SECONDS, \"iops\": ${iops:-0}, \"console_lines\": $lines}" >> "$results"
done

if [[ -n ${PANEL_RESULTS:-} ]]; then cp "$results" "$PANEL_RESULTS"; fi
python3 - "$results" << 'PYEOF'
import json, sys
rows = [json.loads(line) for line in open(sys.argv[1]) if line.strip()]
print("| Flood: random 4 KiB reads at QD16 | target IOPS | lowest second (seconds reported) | "
      "panel: longest event, "
      "longest loop gap | panel CPU | console server CPU | target CPU |")
print("|---|---|---|---|---|---|---|")
for r in rows:
    if r.get("alone"):
        continue
    what = f"debug level {r['level']} under the panel"
    if r["stall_s"]:
        what += f", console server stopped for {r['stall_s']} s"
    # The initiator reports a second only when commands came back in it.
    print(f"| {what} | {r['iops']:,} | {min(r['iops_per_second'] or [0]):,} "
          f"({len(r['iops_per_second'])} of {r['seconds']:.0f}) | "
          f"{r['event_max_ms']:.1f} ms, {r['loop_gap_max_ms']:.1f} ms | "
          f"{r['panel_cpu_pct']:.2f} % | {r['server_cpu_pct']:.2f} % | "
          f"{r['target_cpu_pct']:.1f} % |")
for r in rows:
    if r.get("alone"):
        print(f"| debug level {r['level']} alone, console to a file "
              f"({r['console_lines'] / r['seconds']:,.0f} lines/s) | {r['iops']:,} | | | | | |")
PYEOF

#!/usr/bin/env bash
# One command for the benchmarks: checks the tools, builds a Release tree without sanitizers,
# then runs
#   iscsi  vandelor against tgtd and istgt on 127.0.0.1 (bench/iscsi_bench.py), with fio and
#          iperf3 as the machine's ceilings, a table of the goals and a chart of the ratios;
#   cold   vandelor against tgtd and istgt on an image that is not in the page cache
#          (bench/cold_bench.py), with fio O_DIRECT on the same file as the disk's ceiling;
#   rbd    vandelor serving a Ceph RBD image against `rbd bench` and tgtd's rbd backing store,
#          on a one-node test cluster started for the run (bench/rbd_bench.py);
#   failover  two gateways in front of one Ceph RBD image: the time from killing the one that
#          writes to the first write through the other (bench/failover_bench.py);
#   panel  the control panel's start-up time against a bare Qt window, and what mirroring a
#          busy target console costs the window (bench/panel_bench.sh).
#
# Usage: bench/run.sh [iscsi|cold|rbd|failover|panel|all] [options for the benchmark's script ...]
#   e.g. bench/run.sh iscsi --reps 5 --seconds 20
# Environment: BUILD_DIR (default build/bench), JOBS (default 2), BENCH_NICE (default -10 when
# root: the runs get ahead of unrelated work on the machine, the same for both targets).
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${BUILD_DIR:-$ROOT/build/bench}"
JOBS="${JOBS:-2}"
WHAT="${1:-all}"
usage() { sed -n '2,/^set -euo/p' "${BASH_SOURCE[0]}" | sed -e '$d' -e 's/^# \{0,1\}//'; }
case "$WHAT" in
  -h | --help) usage; exit 0 ;;
  iscsi | cold | rbd | failover | panel | all) [[ $# -gt 0 ]] && shift ;;
  -*) WHAT=all ;;
  *) usage >&2; exit 2 ;;
esac

SUDO=""
[[ $(id -u) -eq 0 ]] || SUDO="sudo"

# The Debian 12 packages this needs (the two targets' clients and references, the panel's
# measuring tools, and what the project builds with) are listed once, in scripts/install-deps.
"$ROOT/scripts/install-deps" --bench
# The Ceph daemons of the test cluster the rbd and failover runs start.
[[ $WHAT != rbd && $WHAT != failover ]] || "$ROOT/scripts/install-deps" --ceph

cmake -S "$ROOT/bench" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release > /dev/null
BUILD_TARGETS=(vandelor bench_bare_window bench_panel_window bench_panel_mirror
  bench_console_printer bench_panel_flood)
# The Ceph runs need the target alone.
[[ $WHAT != rbd && $WHAT != failover ]] || BUILD_TARGETS=(vandelor)
cmake --build "$BUILD_DIR" -j "$JOBS" --target "${BUILD_TARGETS[@]}"

NICE=()
if [[ $(id -u) -eq 0 ]]; then NICE=(nice -n "${BENCH_NICE:--10}"); fi

if [[ $WHAT == iscsi || $WHAT == all ]]; then
  # tgtd needs root for its control socket under /run/tgtd. Debian's own python3, which the
  # install step gives matplotlib, not whichever python3 comes first on the PATH.
  $SUDO "${NICE[@]}" /usr/bin/python3 "$ROOT/bench/iscsi_bench.py" \
    --vandelor "$BUILD_DIR/bin/vandelor" "$@"
fi
if [[ $WHAT == cold ]]; then
  $SUDO "${NICE[@]}" /usr/bin/python3 "$ROOT/bench/cold_bench.py" \
    --vandelor "$BUILD_DIR/bin/vandelor" "$@"
fi
if [[ $WHAT == rbd ]]; then
  $SUDO "${NICE[@]}" /usr/bin/python3 "$ROOT/bench/rbd_bench.py" \
    --vandelor "$BUILD_DIR/bin/vandelor" "$@"
fi
if [[ $WHAT == failover ]]; then
  "${NICE[@]}" /usr/bin/python3 "$ROOT/bench/failover_bench.py" \
    --vandelor "$BUILD_DIR/bin/vandelor" "$@"
fi
if [[ $WHAT == panel || $WHAT == all ]]; then
  "${NICE[@]}" "$ROOT/bench/panel_bench.sh" "$BUILD_DIR"
fi

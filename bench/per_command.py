#!/usr/bin/env python3
"""What one command costs the target: CPU microseconds and system calls per command, for one
or more builds of vandelor run back to back, so that a change can be judged on a machine whose
load moves the throughput figures more than the change does.

    bench/per_command.py --build before=/tmp/old/vandelor --build after=build/bench/bin/vandelor
    bench/per_command.py --build now=build/bench/bin/vandelor --reps 5 --workloads rr4k16,rw4k16

Each repetition starts every build fresh (the order alternates between repetitions) and runs
each workload once against it: reads with libiscsi's iscsi-perf, writes with qemu-img bench
(libiscsi as well), on 127.0.0.1 only. While a workload runs, `perf stat` counts the target's
system calls (the raw_syscalls:sys_enter tracepoint, so it needs root or a permissive
perf_event_paranoid) and /proc/PID/stat gives its CPU time. The table shows medians over the
repetitions. Nothing here is part of the tests.
"""
from __future__ import annotations

import argparse
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass
from pathlib import Path

from iscsi_bench import INITIATOR_IQN, TARGET_IQN, stop_process, wait_port

IMAGE_BYTES = 256 << 20
SECTOR = 512
CLK_TCK = os.sysconf("SC_CLK_TCK")
# qemu-img bench has no random mode: an odd step of 4 KiB blocks wraps around the image and
# visits every block once per cycle, never two neighbours in a row.
RANDOM_STEP = 40503 * 4096


@dataclass(frozen=True)
class Workload:
    key: str
    op: str  # read / write
    random: bool
    block: int
    depth: int


WORKLOADS = {
    w.key: w
    for w in [
        Workload("rr4k16", "read", True, 4096, 16),
        Workload("rr4k1", "read", True, 4096, 1),
        Workload("rw4k16", "write", True, 4096, 16),
        Workload("rw4k1", "write", True, 4096, 1),
        Workload("sr1m16", "read", False, 1 << 20, 16),
        Workload("sr1m1", "read", False, 1 << 20, 1),
        Workload("sw1m16", "write", False, 1 << 20, 16),
        Workload("sw1m1", "write", False, 1 << 20, 1),
    ]
}


def cpu_seconds(pid: int) -> float:
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLK_TCK


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Target:
    def __init__(self, binary: Path, image: Path, work: Path):
        self.dir = work
        self.dir.mkdir(parents=True, exist_ok=True)
        shutil.copy2(binary, self.dir / "vandelor")
        self.image = image
        self.port = free_port()
        self.proc: subprocess.Popen | None = None

    def start(self) -> None:
        (self.dir / "config.xml").write_text(
            '<?xml version="1.0" encoding="UTF-8"?>\n<root app="vandelor" time="">\n'
            '  <console ip="" port="3260" debug_level="0"/>\n'
            f'  <target name="{TARGET_IQN}" ip="127.0.0.1" port="{self.port}" portal="1">\n'
            f'    <host name="{INITIATOR_IQN}" target_pwd="" initiator_pwd="">\n'
            f'      <lun id="0" type="0" path="{self.image}" capacity="{IMAGE_BYTES // SECTOR}"/>\n'
            "    </host>\n  </target>\n</root>\n")
        log = open(self.dir / "log", "ab")
        self.proc = subprocess.Popen([str(self.dir / "vandelor")], cwd=self.dir,
                                     stdin=subprocess.PIPE, stdout=log, stderr=log)
        wait_port(self.port, 10, self.proc, self.dir / "log")

    def stop(self) -> None:
        assert self.proc
        stop_process(self.proc)

    def url(self) -> str:
        return f"iscsi://127.0.0.1:{self.port}/{TARGET_IQN}/0"

    def image_opts(self) -> str:
        return ("driver=raw,file.driver=iscsi,file.transport=tcp,"
                f"file.portal=127.0.0.1:{self.port},file.target={TARGET_IQN},file.lun=0,"
                f"file.initiator-name={INITIATOR_IQN}")


_PERF_COUNT = re.compile(r"^\s*([\d,]+)\s+raw_syscalls:sys_enter", re.M)


def measure(t: Target, w: Workload, seconds: float, write_rate: dict) -> dict:
    assert t.proc
    if w.op == "read":
        cmd = ["iscsi-perf", "-i", INITIATOR_IQN, "-m", str(w.depth), "-b",
               str(w.block // SECTOR), "-t", str(int(seconds))]
        if w.random:
            cmd.append("-r")
        cmd.append(t.url())
    else:
        rate = write_rate.get(w.key, 20000 if w.random else 1500)
        count = max(64, int(rate * seconds))
        step = RANDOM_STEP if w.random else w.block
        cmd = ["qemu-img", "bench", "-w", "-c", str(count), "-d", str(w.depth), "-s",
               str(w.block), "-S", str(step), "--image-opts", t.image_opts()]
    perf = subprocess.Popen(["perf", "stat", "-e", "raw_syscalls:sys_enter", "-p",
                             str(t.proc.pid)], stderr=subprocess.PIPE, text=True)
    time.sleep(0.3)
    cpu0 = cpu_seconds(t.proc.pid)
    start = time.monotonic()
    out = subprocess.run(cmd, capture_output=True, text=True, timeout=seconds * 10 + 60).stdout
    elapsed = time.monotonic() - start
    cpu1 = cpu_seconds(t.proc.pid)
    perf.send_signal(signal.SIGINT)
    _, err = perf.communicate(timeout=10)
    m = _PERF_COUNT.search(err)
    syscalls = int(m.group(1).replace(",", "")) if m else float("nan")
    if w.op == "read":
        m = re.findall(r"iops average (\d+)", out)
        if not m:
            raise RuntimeError(f"iscsi-perf gave no result:\n{out[-1500:]}")
        commands = int(m[-1]) * int(seconds)
        secs = float(int(seconds))
    else:
        m = re.search(r"Run completed in ([0-9.]+) seconds", out)
        if not m:
            raise RuntimeError(f"qemu-img bench gave no result:\n{out[-1500:]}")
        secs = float(m.group(1))
        commands = count
        write_rate[w.key] = count / max(secs, 1e-3)
    # Session set-up and the client's start are small next to a run of many thousand commands.
    return {
        "cpu_us": (cpu1 - cpu0) * 1e6 / commands,
        "syscalls": syscalls / commands,
        "rate": commands / secs if w.random else commands * w.block / secs / (1 << 20),
        "cpu_pct": (cpu1 - cpu0) / elapsed * 100,
    }


def make_image(path: Path) -> None:
    if not path.exists() or path.stat().st_size != IMAGE_BYTES:
        with open(path, "wb") as f:
            for _ in range(IMAGE_BYTES >> 20):
                f.write(os.urandom(1 << 20))
    with open(path, "rb") as f:  # into the page cache
        while f.read(1 << 22):
            pass


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build", action="append", required=True, metavar="NAME=PATH")
    ap.add_argument("--workloads", default="rr4k16,rw4k16,sr1m16,sw1m16")
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--seconds", type=float, default=8)
    ap.add_argument("--image", default="/var/tmp/vandelor-per-command.img")
    args = ap.parse_args()
    builds = [b.split("=", 1) for b in args.build]
    workloads = [WORKLOADS[k] for k in args.workloads.split(",")]
    image = Path(args.image)
    make_image(image)
    work = Path(tempfile.mkdtemp(prefix="vandelor-per-command-"))
    results: dict[tuple[str, str], list[dict]] = {}
    write_rate: dict = {}
    try:
        for rep in range(args.reps):
            order = builds if rep % 2 == 0 else list(reversed(builds))
            for name, path in order:
                t = Target(Path(path), image, work / name)
                t.start()
                try:
                    for w in workloads:
                        r = measure(t, w, args.seconds, write_rate)
                        results.setdefault((name, w.key), []).append(r)
                        print(f"rep {rep + 1} {name:>10} {w.key:>7}: {r['cpu_us']:7.2f} us/cmd "
                              f"{r['syscalls']:6.2f} syscalls/cmd {r['rate']:10.0f} "
                              f"{'IOPS' if w.random else 'MiB/s'} target {r['cpu_pct']:.0f} %",
                              flush=True)
                finally:
                    t.stop()
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print()
    print("| workload | build | CPU µs/command | system calls/command | IOPS or MiB/s |")
    print("|---|---|---|---|---|")
    for w in workloads:
        for name, _ in builds:
            rs = results[(name, w.key)]
            med = {k: statistics.median(r[k] for r in rs) for k in rs[0]}
            lo = min(r["rate"] for r in rs)
            hi = max(r["rate"] for r in rs)
            print(f"| {w.key} | {name} | {med['cpu_us']:.2f} | {med['syscalls']:.2f} | "
                  f"{med['rate']:,.0f} ({lo:,.0f}–{hi:,.0f}) |")
    return 0


if __name__ == "__main__":
    sys.exit(main())

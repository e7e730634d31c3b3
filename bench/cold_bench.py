#!/usr/bin/env python3
"""Cold-cache iSCSI benchmark: what each target gets out of the disk itself.

The image holds at least 4 GiB of written data and is dropped from the page cache
(posix_fadvise DONTNEED) before every run, so each 4 KiB random read goes to the disk; random
4 KiB writes with FUA must each reach stable storage before their status. A target that keeps
one command at a time at the disk gains little from the initiator's deeper queue here, whatever
it does against a cached image. vandelor, tgtd and istgt run in turn on the same file (rotating
which goes first each repetition); fio on the file with O_DIRECT, at the same depth, is the
disk's own ceiling. A second vandelor binary ("vandelor-before") may run beside the first, for
a change's effect in one run.

Reads are driven by libiscsi's iscsi-perf, FUA writes by qemu-img bench in writethrough mode
(its iSCSI driver sets FUA on each write once the target says it honours it). Run through
bench/run.sh cold, which builds vandelor first; needs root for tgtd.
"""

from __future__ import annotations

import argparse
import json
import os
import platform
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import iscsi_bench as ib  # noqa: E402

WORKLOADS = [
    ib.Workload("cold-read-rand-4k-qd1", "read", "rand", 4096, 1),
    ib.Workload("cold-read-rand-4k-qd16", "read", "rand", 4096, 16),
    ib.Workload("cold-fua-write-rand-4k-qd16", "write", "rand", 4096, 16),
]


def drop_cache(path: Path) -> None:
    """Writes back what is dirty, then drops the file's pages: the next run starts cold."""
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fdatasync(fd)
        os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
    finally:
        os.close(fd)


def make_image(path: Path, size: int) -> None:
    # Written data, not a sparse file: reads of holes never reach the disk. One random 1 MiB
    # pattern with the offset stamped in every 4 KiB block keeps it quick to write and no two
    # blocks alike.
    pattern = bytearray(os.urandom(1 << 20))
    with open(path, "wb") as f:
        for mib in range(size >> 20):
            for block in range(0, 1 << 20, 4096):
                pattern[block:block + 8] = ((mib << 20) + block).to_bytes(8, "little")
            f.write(pattern)
        f.flush()
        os.fsync(f.fileno())
    drop_cache(path)


def fio_direct(image: Path, w: ib.Workload, seconds: float) -> float:
    rw = "randread" if w.op == "read" else "randwrite"
    cmd = ["fio", "--name=disk", f"--filename={image}", "--direct=1", f"--rw={rw}",
           f"--bs={w.block}", f"--iodepth={w.depth}", "--ioengine=io_uring",
           "--time_based", f"--runtime={int(seconds)}", "--output-format=json"]
    if w.op == "write":
        cmd.append("--sync=dsync")  # each write on stable storage before it counts, as FUA
    out = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout
    job = json.loads(out[out.index("{"):])["jobs"][0][w.op]
    return job["io_bytes"] / w.block / (job["runtime"] / 1000.0)


class WritethroughRunner(ib.Runner):
    """qemu-img bench with the writethrough cache mode: every write carries FUA."""

    def _qemu_bench(self, t: ib.Target, w: ib.Workload, count: int):
        step = ib.RANDOM_STEP_BLOCKS * 4096
        cmd = ["qemu-img", "bench", "-w", "-t", "writethrough", "-c", str(count), "-d",
               str(w.depth), "-s", str(w.block), "-S", str(step), "--image-opts",
               t.image_opts()]
        cpu0, ccpu0 = ib.tree_cpu_seconds(t.pid), ib.children_cpu()
        out = ib.run_client(cmd, self.seconds * 10 + 120)
        cpu1, ccpu1 = ib.tree_cpu_seconds(t.pid), ib.children_cpu()
        m = ib._QEMU_TIME.search(out)
        if not m:
            raise RuntimeError(f"qemu-img bench gave no result:\n{out[-2000:]}")
        return float(m.group(1)), cpu1 - cpu0, ccpu1 - ccpu0


class VandelorBefore(ib.Vandelor):
    name = "vandelor-before"


def table(data: dict) -> str:
    names = data["targets"]
    head = "| workload | " + " | ".join(names) + " | fio O_DIRECT |"
    rows = [head, "|" + "---|" * (len(names) + 2)]
    for w in WORKLOADS:
        if w.key not in data["results"]:
            continue
        res = data["results"][w.key]
        cells = [ib.spread([r["value"] for r in res.get(n, [])]) for n in names]
        rows.append(f"| {w.label} (IOPS) | " + " | ".join(cells) + " | "
                    + ib.spread(data["fio"].get(w.key, [])) + " |")
    rows.append("")
    rows.append("| workload | " + " | ".join(f"{n} / fio" for n in names) + " | vandelor / tgtd |")
    rows.append("|" + "---|" * (len(names) + 2))
    for w in WORKLOADS:
        if w.key not in data["results"]:
            continue
        res = data["results"][w.key]
        fio = ib.med(data["fio"].get(w.key, []))
        meds = {n: ib.med([r["value"] for r in res.get(n, [])]) for n in names}
        rows.append(f"| {w.label} | " + " | ".join(ib.ratio(meds[n], fio) for n in names)
                    + " | " + ib.ratio(meds.get("vandelor", float("nan")),
                                       meds.get("tgtd", float("nan"))) + " |")
    depth = {}
    for n in names:
        q1 = data["results"].get("cold-read-rand-4k-qd1", {}).get(n, [])
        q16 = data["results"].get("cold-read-rand-4k-qd16", {}).get(n, [])
        if q1 and q16:
            depth[n] = ib.ratio(ib.med([r["value"] for r in q16]), ib.med([r["value"] for r in q1]))
    if depth:
        rows.append("")
        rows.append("Depth 16 over depth 1, cold reads: "
                    + ", ".join(f"{n} {v}" for n, v in depth.items())
                    + ", fio " + ib.ratio(ib.med(data["fio"].get("cold-read-rand-4k-qd16", [])),
                                          ib.med(data["fio"].get("cold-read-rand-4k-qd1", []))))
    return "\n".join(rows)


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--vandelor", type=Path, required=True)
    ap.add_argument("--before", type=Path, help="another vandelor binary to run beside it")
    ap.add_argument("--targets", default="vandelor,tgtd,istgt")
    ap.add_argument("--reps", type=int, default=2)
    ap.add_argument("--seconds", type=float, default=10)
    ap.add_argument("--image-gib", type=int, default=4)
    ap.add_argument("--workloads", default="")
    ap.add_argument("--port", type=int, default=34260, help="first of six loopback ports")
    ap.add_argument("--tgtd-control", type=int, default=7327)
    ap.add_argument("--out", type=Path, help="results JSON")
    ap.add_argument("--report", type=Path, help="print the tables of an earlier run")
    args = ap.parse_args()
    if args.report:
        print(table(json.loads(args.report.read_text())))
        return 0
    global WORKLOADS
    if args.workloads:
        WORKLOADS = [w for w in WORKLOADS if w.key in args.workloads.split(",")]
    names = [n for n in args.targets.split(",") if n]
    if args.before:
        names.insert(1, "vandelor-before")
    if "tgtd" in names and os.geteuid() != 0:
        ap.error("tgtd needs root; run with sudo")
    ports = [args.port + i for i in range(6)]
    for p in ports:
        if not ib.port_is_free(p):
            ap.error(f"127.0.0.1:{p} is in use; pick another --port")

    # The target classes size their LUN from the module's image size.
    ib.IMAGE_BYTES = args.image_gib << 30
    work = Path(tempfile.mkdtemp(prefix="vandelor-cold-", dir="/var/tmp"))
    image = work / "disk.img"
    ib.log(f"work directory {work}; writing the {args.image_gib} GiB image")
    make_image(image, ib.IMAGE_BYTES)

    targets: dict[str, ib.Target] = {}
    if "vandelor" in names:
        targets["vandelor"] = ib.Vandelor(ports[0], image, work, args.vandelor.resolve(), "0")
    if args.before:
        targets["vandelor-before"] = VandelorBefore(ports[5], image, work, args.before.resolve(),
                                                    "0")
    if "tgtd" in names:
        targets["tgtd"] = ib.Tgtd(ports[1], image, work, control_port=args.tgtd_control)
    if "istgt" in names:
        targets["istgt"] = ib.Istgt(ports[3], image, work, control_port=ports[4])

    data: dict = {"machine": {"kernel": platform.release(), "cpus": str(os.cpu_count()),
                              "commit": ib.tree_version(), "image_gib": str(args.image_gib),
                              "seconds": str(args.seconds)},
                  "targets": list(targets), "results": {}, "fio": {}}
    runner = WritethroughRunner(args.seconds)
    try:
        for t in targets.values():
            t.start()
        for rep in range(args.reps):
            order = list(targets)
            order = order[rep % len(order):] + order[:rep % len(order)]
            for w in WORKLOADS:
                drop_cache(image)
                v = fio_direct(image, w, args.seconds)
                data["fio"].setdefault(w.key, []).append(v)
                ib.log(f"rep {rep + 1} {w.key} fio O_DIRECT {v:,.0f}")
                for n in order:
                    drop_cache(image)
                    r = runner.run(targets[n], w)
                    data["results"].setdefault(w.key, {}).setdefault(n, []).append(
                        {"value": r.value, "target_cpu_s": r.target_cpu_s,
                         "seconds": r.seconds})
                    ib.log(f"rep {rep + 1} {w.key} {n} {r.value:,.0f} IOPS")
    finally:
        for t in targets.values():
            t.stop()
        image.unlink(missing_ok=True)
    out = args.out or work / "cold.json"
    out.write_text(json.dumps(data, indent=1))
    ib.log(f"results in {out}")
    print(table(data))
    return 0


if __name__ == "__main__":
    sys.exit(main())

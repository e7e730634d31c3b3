#!/usr/bin/env python3
"""Ceph RBD benchmark: vandelor serving an RBD image against `rbd bench` and tgtd's rbd store.

One throwaway one-node cluster (scripts/ceph-test-cluster: a monitor, a manager and a memstore
OSD) is started for the run, with one image written in full first so that reads hit data. On it,
in turn and rotating which goes first each repetition:

  rbd-bench  `rbd bench` itself: librbd with nothing between it and the cluster, the ceiling a
             target built on librbd can approach;
  vandelor   serving `rbd:rbd/IMAGE` on 127.0.0.1;
  tgt-rbd    tgtd with Debian's tgt-rbd backing store (`--bstype rbd`), handed the cluster's
             config file and client through `--bsopts conf=...;id=...`.

Both targets are driven by the same initiators as bench/iscsi_bench.py: libiscsi's iscsi-perf
for reads, qemu-img bench for writes. librbd's cache is off for all three (vandelor turns it off
itself; the others get `--rbd_cache=false` through CEPH_ARGS), so that every write answered is in
the cluster: with it on, tgtd's librbd would turn to write-back at the initiator's first
SYNCHRONIZE CACHE and then answer writes from memory.

For every run the CPU time of the target (or of `rbd bench`) and of the OSD is sampled from
/proc: on a small machine they share the cores, and what the target spends the OSD lacks.

Run through bench/run.sh rbd, which installs the tools and builds vandelor first. Needs root for
tgtd (its control socket lives under /run/tgtd).
"""

from __future__ import annotations

import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
from dataclasses import dataclass
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import iscsi_bench as ib  # noqa: E402

ROOT = Path(__file__).resolve().parent.parent
POOL = "rbd"
IMAGE = "bench"
CLIENT_ID = "admin"
# Every librbd in the run gets this; vandelor sets the same itself.
CEPH_ARGS = "--rbd_cache=false"


@dataclass(frozen=True)
class Workload:
    key: str
    op: str  # "read" or "write"
    pattern: str  # "seq" or "rand"
    block: int
    depth: int

    @property
    def as_iscsi(self) -> ib.Workload:
        return ib.Workload(self.key, self.op, self.pattern, self.block, self.depth)

    @property
    def label(self) -> str:
        return self.as_iscsi.label

    @property
    def unit(self) -> str:
        return self.as_iscsi.unit


WORKLOADS = [
    Workload(f"{op}-rand-4k-qd{qd}", op, "rand", 4096, qd)
    for op in ("read", "write") for qd in (1, 16)
] + [
    Workload(f"{op}-seq-1m-qd{qd}", op, "seq", 1 << 20, qd)
    for op in ("read", "write") for qd in (1, 16)
]
DEFAULT_WORKLOADS = ("read-rand-4k-qd1", "read-rand-4k-qd16", "write-rand-4k-qd1",
                     "write-rand-4k-qd16", "read-seq-1m-qd16", "write-seq-1m-qd16")
SYSTEMS = ("rbd-bench", "vandelor", "tgt-rbd")


# ---------------------------------------------------------------------------------------------
# The cluster


class Cluster:
    def __init__(self, directory: Path):
        self.dir = directory
        self.conf = directory / "ceph.conf"

    def start(self) -> None:
        ib.log(f"starting the test cluster in {self.dir}")
        subprocess.run([str(ROOT / "scripts" / "ceph-test-cluster"), "start", str(self.dir)],
                       check=True, stdout=subprocess.DEVNULL)

    def stop(self) -> None:
        subprocess.run([str(ROOT / "scripts" / "ceph-test-cluster"), "stop", str(self.dir)],
                       check=False)

    def osd_pid(self) -> int:
        return int((self.dir / "run" / "osd.0.pid").read_text().split()[0])

    def rbd(self, *args: str, timeout: float = 600) -> str:
        return ib.run_client(["rbd", "--conf", str(self.conf), "--id", CLIENT_ID, *args],
                             timeout)

    def make_image(self, gib: int) -> None:
        pool_image = f"{POOL}/{IMAGE}"
        self.rbd("create", "--size", f"{gib}G", pool_image)
        self.gib = gib
        ib.log(f"writing all of {pool_image} ({gib} GiB)")
        self.rewrite()

    def rewrite(self) -> None:
        """Writes the image in full, an object at a time.

        Reads of never-written objects are answered without touching data, so the image is
        written before any run. And before every run again: memstore keeps an object as a list
        of the buffers written to it, so small random writes leave it ever more fragmented, and
        each later read or write of the object slower; whole-object writes make every object
        one buffer again, so each run starts from the same store whatever ran before it.
        """
        self.rbd("bench", "--io-type", "write", "--io-size", "4M", "--io-threads", "16",
                 "--io-pattern", "seq", "--io-total", f"{self.gib}G", f"{POOL}/{IMAGE}")


# ---------------------------------------------------------------------------------------------
# The systems measured


class VandelorRbd(ib.Vandelor):
    """vandelor with its LUN on the RBD image, configured as the README shows."""

    name = "vandelor"

    def config_xml(self) -> str:
        lines = [
            '<?xml version="1.0" encoding="UTF-8"?>',
            '<root app="vandelor" time="">',
            f'  <console ip="" port="3260" debug_level="{self.debug_level}"/>',
            f'  <target name="{ib.TARGET_IQN}" ip="127.0.0.1" port="{self.port}" portal="1">',
            f'    <host name="{ib.INITIATOR_IQN}" target_pwd="" initiator_pwd="">',
            f'      <lun id="0" type="0" path="rbd:{POOL}/{IMAGE}"/>',
            "    </host>",
            "  </target>",
            "</root>",
        ]
        return "\r\n".join(lines) + "\r\n"


class TgtdRbd(ib.Tgtd):
    name = "tgt-rbd"

    def __init__(self, port: int, work: Path, control_port: int, conf: Path):
        super().__init__(port, Path(f"{POOL}/{IMAGE}"), work, control_port)
        self.conf = conf

    def start(self) -> None:
        logf = open(self.work / "tgtd.log", "ab")
        self.proc = subprocess.Popen(
            ["tgtd", "-f", "-C", str(self.control_port),
             "--iscsi", f"portal=127.0.0.1:{self.port}"],
            stdin=subprocess.DEVNULL, stdout=logf, stderr=logf)
        ib.wait_port(self.port, 10, self.proc, self.work / "tgtd.log")
        self.adm("--lld", "iscsi", "--op", "new", "--mode", "target", "--tid", "1",
                 "-T", ib.TARGET_IQN)
        self.adm("--lld", "iscsi", "--op", "new", "--mode", "logicalunit", "--tid", "1",
                 "--lun", "1", "--bstype", "rbd", "--bsopts", f"conf={self.conf};id={CLIENT_ID}",
                 "--backing-store", f"{POOL}/{IMAGE}")
        self.adm("--lld", "iscsi", "--op", "bind", "--mode", "target", "--tid", "1",
                 "-I", "ALL")


# Its summary line; bytes/sec comes rounded and with a unit, so the rate is taken from ops/sec.
_RBD_BENCH = re.compile(r"elapsed:\s*[0-9.]+\s+ops:\s*\d+\s+ops/sec:\s*([0-9.]+)")


class RbdBench:
    """`rbd bench` sized to run about as long as the targets' runs (it counts bytes, not time)."""

    name = "rbd-bench"

    def __init__(self, cluster: Cluster, seconds: float):
        self.cluster = cluster
        self.seconds = seconds
        self.rate: dict[str, float] = {}  # bytes per second seen last, per workload

    def _bench(self, w: Workload, total: int) -> tuple[float, float, float]:
        """Runs it once: (ops per second, bytes per second, the client's CPU seconds)."""
        cpu0 = ib.children_cpu()
        out = self.cluster.rbd("bench", "--io-type", w.op, "--io-size", str(w.block),
                               "--io-threads", str(w.depth), "--io-pattern", w.pattern,
                               "--io-total", str(total), f"{POOL}/{IMAGE}",
                               timeout=self.seconds * 10 + 120)
        cpu = ib.children_cpu() - cpu0
        m = _RBD_BENCH.findall(out)
        if not m:
            raise RuntimeError(f"rbd bench gave no result:\n{out[-2000:]}")
        ops = float(m[-1])
        return ops, ops * w.block, cpu

    def run(self, w: Workload, osd_pid: int) -> dict:
        rate = self.rate.get(w.key)
        if rate is None:
            # A short sizing run, also a warm-up; its figures are not kept.
            probe = (256 if w.pattern == "seq" else 4000) * w.block
            _, rate, _ = self._bench(w, probe)
        total = max(64 * w.block, int(rate * self.seconds) // w.block * w.block)
        osd0 = ib.tree_cpu_seconds(osd_pid)
        ops, byts, cpu = self._bench(w, total)
        osd = ib.tree_cpu_seconds(osd_pid) - osd0
        self.rate[w.key] = byts
        secs = total / byts if byts else float("nan")
        value = byts / (1 << 20) if w.pattern == "seq" else ops
        return {"value": value, "bytes_moved": total, "seconds": secs, "target_cpu_s": cpu,
                "client_cpu_s": 0.0, "osd_cpu_s": osd}


# ---------------------------------------------------------------------------------------------
# Report


def medians(data: dict, system: str, key: str, field: str = "value") -> float:
    return ib.med([r[field] for r in data["results"].get(system, {}).get(key, [])])


def share(data: dict, system: str, key: str, field: str) -> float:
    """A run's CPU seconds over its length, in % of one core: the median of the repetitions."""
    rs = data["results"].get(system, {}).get(key, [])
    return ib.med([100 * r[field] / r["seconds"] for r in rs if r["seconds"] == r["seconds"]])


def report(data: dict) -> str:
    names = [n for n in SYSTEMS if n in data["results"]]
    wls = [w for w in WORKLOADS if any(w.key in data["results"][n] for n in names)]
    rows = ["| Workload | " + " | ".join(names) + " | vandelor / rbd bench | vandelor / tgt-rbd |",
            "|---" * (len(names) + 3) + "|"]
    for w in wls:
        cells = [ib.spread([r["value"] for r in data["results"][n].get(w.key, [])])
                 for n in names]
        v = medians(data, "vandelor", w.key)
        rows.append(f"| {w.label} ({w.unit}) | " + " | ".join(cells) + " | "
                    + ib.ratio(v, medians(data, "rbd-bench", w.key)) + " | "
                    + ib.ratio(v, medians(data, "tgt-rbd", w.key)) + " |")
    rows.append("")
    rows.append("CPU, % of one core during the run (median): the target process (for rbd bench, "
                "the rbd program itself, which is client and target in one) / the initiator "
                "(iscsi-perf or qemu-img) / the OSD.")
    rows.append("")
    rows.append("| Workload | " + " | ".join(f"{n} target/initiator/OSD %" for n in names) + " |")
    rows.append("|---" * (len(names) + 1) + "|")
    for w in wls:
        rows.append(f"| {w.label} | " + " | ".join(
            f"{ib.fmt(share(data, n, w.key, 'target_cpu_s'))}/"
            f"{ib.fmt(share(data, n, w.key, 'client_cpu_s'))}/"
            f"{ib.fmt(share(data, n, w.key, 'osd_cpu_s'))}" for n in names) + " |")
    rows.append("")
    rows.append("| Goal | figure | met |")
    rows.append("|---|---|---|")
    for w in wls:
        v = medians(data, "vandelor", w.key)
        for peer, goal, what in (("rbd-bench", 0.9, "≥ 90 % of rbd bench"),
                                 ("tgt-rbd", 2.0, "≥ 2× tgt-rbd")):
            p = medians(data, peer, w.key)
            if v != v or p != p or not p:
                continue
            rows.append(f"| {w.label}: {what} | {v / p:.2f}× | "
                        f"{'yes' if v / p >= goal else 'no'} |")
    rows.append("")
    rows.append(f"Repetitions: {data['reps']}, about {data['seconds']:.0f} s per run; medians "
                "shown, the lowest and highest run in brackets. Load average before/after: "
                f"{data['load_before']} / {data.get('load_after', '?')}")
    return "\n".join(rows)


def machine_info() -> dict[str, str]:
    info = ib.machine_info()

    def pkg(name: str) -> str:
        r = subprocess.run(["dpkg-query", "-W", "-f=${Version}", name], capture_output=True,
                           text=True)
        return r.stdout.strip() or "?"

    for k in ("istgt", "fio", "iperf3"):
        info.pop(k, None)
    info["tgt-rbd"] = pkg("tgt-rbd")
    info["ceph (librbd1, ceph-osd)"] = f"{pkg('librbd1')}, {pkg('ceph-osd')}"
    info["commit"] = ib.tree_version()
    return info


# ---------------------------------------------------------------------------------------------


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--vandelor", type=Path, help="the vandelor binary (Release build)")
    ap.add_argument("--systems", default=",".join(SYSTEMS),
                    help=f"comma-separated, of {', '.join(SYSTEMS)}")
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--seconds", type=float, default=10, help="length of each run")
    ap.add_argument("--image-gib", type=int, default=1)
    ap.add_argument("--workloads", default=",".join(DEFAULT_WORKLOADS),
                    help=f"comma-separated keys, of {', '.join(w.key for w in WORKLOADS)}")
    ap.add_argument("--port", type=int, default=35260, help="first of two loopback ports used")
    ap.add_argument("--tgtd-control", type=int, default=7328,
                    help="tgtd's management channel number (-C), keeps it apart from others")
    ap.add_argument("--out", type=Path, help="results JSON")
    ap.add_argument("--keep", action="store_true", help="keep the work directory (cluster logs)")
    ap.add_argument("--report", type=Path, metavar="RESULTS_JSON",
                    help="print the tables of an earlier run and leave")
    args = ap.parse_args()
    if args.report:
        data = json.loads(args.report.read_text())
        print("Machine: " + ", ".join(f"{k} {v}" for k, v in data["machine"].items()) + "\n")
        print(report(data))
        return 0

    keys = args.workloads.split(",")
    unknown = set(keys) - {w.key for w in WORKLOADS}
    if unknown:
        ap.error(f"unknown workloads: {', '.join(sorted(unknown))}")
    wls = [w for w in WORKLOADS if w.key in keys]
    names = [n for n in args.systems.split(",") if n]
    if set(names) - set(SYSTEMS):
        ap.error(f"unknown systems: {', '.join(sorted(set(names) - set(SYSTEMS)))}")
    if "vandelor" in names and (args.vandelor is None or not args.vandelor.is_file()):
        ap.error(f"vandelor binary not found: {args.vandelor}")
    if "tgt-rbd" in names and os.geteuid() != 0:
        ap.error("tgtd needs root (its control socket lives under /run/tgtd); run with sudo")
    ports = [args.port, args.port + 1]
    for p in ports:
        if not ib.port_is_free(p):
            ap.error(f"127.0.0.1:{p} is in use; pick another --port")

    work = Path(tempfile.mkdtemp(prefix="vandelor-rbd-", dir="/var/tmp"))
    cluster = Cluster(work / "ceph")
    # Every client started from here (rbd, tgtd, vandelor) finds the cluster the way Ceph's own
    # tools do; tgtd is told the config file in --bsopts as well.
    os.environ["CEPH_CONF"] = str(cluster.conf)
    os.environ["CEPH_ARGS"] = CEPH_ARGS
    ib.IMAGE_BYTES = args.image_gib << 30
    data: dict = {"machine": {}, "systems": names, "reps": args.reps, "seconds": args.seconds,
                  "image_gib": args.image_gib, "ceph_args": CEPH_ARGS,
                  "results": {n: {} for n in names},
                  "load_before": Path("/proc/loadavg").read_text().split()[0]}
    targets: dict[str, ib.Target] = {}
    try:
        cluster.start()
        cluster.make_image(args.image_gib)
        osd = cluster.osd_pid()
        data["machine"] = machine_info()
        if "vandelor" in names:
            targets["vandelor"] = VandelorRbd(ports[0], Path(f"rbd:{POOL}/{IMAGE}"), work,
                                              args.vandelor.resolve(), "0")
        if "tgt-rbd" in names:
            targets["tgt-rbd"] = TgtdRbd(ports[1], work, args.tgtd_control, cluster.conf)
        rbd_bench = RbdBench(cluster, args.seconds)
        runner = ib.Runner(args.seconds)
        for rep in range(args.reps):
            order = names[rep % len(names):] + names[:rep % len(names)]
            for n in order:
                ib.log(f"rep {rep + 1}/{args.reps}: {n}")
                t = targets.get(n)
                if t is not None:
                    t.start()
                try:
                    for w in wls:
                        cluster.rewrite()
                        if t is None:
                            r = rbd_bench.run(w, osd)
                        else:
                            osd0 = ib.tree_cpu_seconds(osd)
                            res = runner.run(t, w.as_iscsi)
                            assert res is not None
                            r = dict(res.__dict__, osd_cpu_s=ib.tree_cpu_seconds(osd) - osd0)
                        data["results"][n].setdefault(w.key, []).append(r)
                        ib.log(f"  {n:9} {w.label:28} {ib.fmt(r['value']):>8} {w.unit:5} "
                               f"target {r['target_cpu_s']:5.2f} s CPU, "
                               f"OSD {r['osd_cpu_s']:5.2f} s")
                finally:
                    if t is not None:
                        t.stop()
    finally:
        for t in targets.values():
            t.stop()
        cluster.stop()
    data["load_after"] = Path("/proc/loadavg").read_text().split()[0]
    out = args.out or work / "rbd.json"
    out.write_text(json.dumps(data, indent=1) + "\n")
    print("\nMachine: " + ", ".join(f"{k} {v}" for k, v in data["machine"].items()) + "\n")
    print(report(data))
    ib.log(f"results in {out}")
    if not args.keep and args.out:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())

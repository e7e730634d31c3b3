#!/usr/bin/env python3
"""Side-by-side iSCSI benchmark: vandelor against tgtd and istgt on 127.0.0.1.

All targets serve the same 256 MiB image, which sits in the page cache. Reads are driven by
libiscsi's iscsi-perf, writes by qemu-img bench (its iSCSI block driver is libiscsi too), so the
initiator side is identical for every target. Two workloads run four iscsi-perf sessions at once
and add up their rates; two more run eight, either all on one host's one LUN or spread over
eight LUNs of four hosts, of eight images or of the one (vandelor only: the others are set up
with one LUN). A
"vandelor-metrics" target is vandelor writing its metrics file, for what counting costs. For every run the target's CPU time is sampled from /proc and divided by
the bytes moved (and, for 4 KiB requests, by the commands); its peak resident memory is read
once per session. fio on the plain file and one iperf3 TCP stream over loopback give the
ceilings the machine allows.

Run through bench/run.sh, which checks the tools and builds vandelor first. Needs root only for
tgtd (it creates its control socket under /run/tgtd).
"""

from __future__ import annotations

import argparse
import json
import os
import platform
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass, field
from pathlib import Path

IMAGE_BYTES = 256 * 1024 * 1024
SECTOR = 512
TARGET_IQN = "iqn.2026-12.net.vandelor.bench:disk"
INITIATOR_IQN = "iqn.2026-12.net.vandelor.bench:initiator"
CLK_TCK = os.sysconf("SC_CLK_TCK")
GIB = 1024**3

# qemu-img bench has no random mode. It advances the offset by a fixed step and wraps it modulo
# the image size, so an odd number of 4 KiB blocks as the step visits every block of the image
# once per cycle (the block count is a power of two) with no two neighbours close together:
# a full-coverage pseudo-random walk. 40503 blocks is about 0.62 of the image.
RANDOM_STEP_BLOCKS = 40503


@dataclass(frozen=True)
class Workload:
    key: str
    op: str  # "read" or "write"
    pattern: str  # "seq" or "rand"
    block: int  # bytes per request
    depth: int  # per session
    sessions: int = 1  # clients at once, each with a session of its own; their rates add up
    # Above 1: the sessions are spread over this many hosts (initiator names) of vandelor's,
    # each seeing `luns_per_host` LUNs of images of their own, one session per host and LUN;
    # with `one_image`, every one of those LUNs is the bench image. The hosts are numbered from
    # `first_host`, so that workloads with other LUNs have hosts of their own.
    hosts: int = 1
    luns_per_host: int = 1
    one_image: bool = False
    first_host: int = 0

    @property
    def label(self) -> str:
        size = "1 MiB" if self.block == 1 << 20 else f"{self.block // 1024} KiB"
        kind = "sequential" if self.pattern == "seq" else "random"
        if self.hosts > 1:
            images = "1 image" if self.one_image else f"{self.sessions} images"
            return (f"{self.sessions} sessions on {self.hosts} hosts × {self.luns_per_host} "
                    f"LUNs ({images}): {self.op} {kind} {size} QD{self.depth} each")
        if self.sessions > 1:
            return f"{self.sessions} sessions: {self.op} {kind} {size} QD{self.depth} each"
        return f"{self.op} {kind} {size} QD{self.depth}"

    @property
    def unit(self) -> str:
        return "MiB/s" if self.pattern == "seq" else "IOPS"


WORKLOADS = [
    Workload(f"{op}-{pat}-{'1m' if pat == 'seq' else '4k'}-qd{qd}", op, pat,
             (1 << 20) if pat == "seq" else 4096, qd)
    for op in ("read", "write") for pat in ("seq", "rand") for qd in (1, 16)
] + [
    # Several initiators at once, as several hosts (or one host's several sessions) would use a
    # target. Reads only: iscsi-perf is the one client that starts this cleanly in numbers.
    Workload("read-seq-1m-qd16-x4", "read", "seq", 1 << 20, 16, 4),
    Workload("read-rand-4k-qd16-x4", "read", "rand", 4096, 16, 4),
    # The per-host LUN maps under load: eight sessions on one host's one LUN, and the same
    # eight spread over 4 hosts with 2 LUNs (8 images) each; per session, the second should
    # do no worse than the first. The same 8 LUNs on the one image tell the LUN maps' share
    # from that of reading eight times the data.
    Workload("read-rand-4k-qd16-x8", "read", "rand", 4096, 16, 8),
    Workload("read-rand-4k-qd16-8luns", "read", "rand", 4096, 16, 8, hosts=4, luns_per_host=2),
    Workload("read-rand-4k-qd16-8luns-1img", "read", "rand", 4096, 16, 8, hosts=4,
             luns_per_host=2, one_image=True, first_host=4),
]
ALL_WORKLOADS = list(WORKLOADS)
# The ratio each workload's goal asks for (against tgtd for random QD16, the best peer otherwise).
GOAL_RATIOS = {"read-rand-4k-qd16": 3.0, "write-rand-4k-qd16": 3.0,
               "read-seq-1m-qd1": 1.5, "read-seq-1m-qd16": 1.5,
               "write-seq-1m-qd1": 1.5, "write-seq-1m-qd16": 1.5,
               "read-seq-1m-qd16-x4": 2.0, "read-rand-4k-qd16-x4": 2.0}
TARGET_NAMES = ("vandelor", "vandelor-metrics", "vandelor-before", "tgtd", "istgt")
PEERS = ("tgtd", "istgt")
DEFAULT_TARGETS = ("vandelor", "tgtd", "istgt")


def host_iqn(host: int) -> str:
    """The initiator name of the multi-LUN workloads' host number `host`."""
    return f"iqn.2026-12.net.vandelor.bench:host-{host}"


def log(msg: str) -> None:
    print(f"[{time.strftime('%H:%M:%S')}] {msg}", file=sys.stderr, flush=True)


# ---------------------------------------------------------------------------------------------
# Process accounting


def _stat_fields(pid: int) -> list[str]:
    text = Path(f"/proc/{pid}/stat").read_text()
    # The command name may contain spaces and parentheses; the fields start after the last ')'.
    return text[text.rindex(")") + 2:].split()


def _children(pid: int) -> list[int]:
    out: list[int] = []
    task_dir = Path(f"/proc/{pid}/task")
    try:
        for tid in task_dir.iterdir():
            try:
                out += [int(c) for c in (tid / "children").read_text().split()]
            except OSError:
                pass
    except OSError:
        pass
    return out


def tree_cpu_seconds(pid: int) -> float:
    """utime+stime of a process, its reaped children and its live descendants."""
    total = 0
    stack = [pid]
    first = True
    while stack:
        p = stack.pop()
        try:
            f = _stat_fields(p)
        except OSError:
            continue
        # Fields after the name: state=0, ..., utime=11, stime=12, cutime=13, cstime=14.
        total += int(f[11]) + int(f[12])
        if first:
            total += int(f[13]) + int(f[14])
            first = False
        stack += _children(p)
    return total / CLK_TCK


def tree_peak_rss_kib(pid: int) -> int:
    peak = 0
    stack = [pid]
    while stack:
        p = stack.pop()
        try:
            for line in Path(f"/proc/{p}/status").read_text().splitlines():
                if line.startswith("VmHWM:"):
                    peak = max(peak, int(line.split()[1]))
        except OSError:
            continue
        stack += _children(p)
    return peak


def run_client(cmd: list[str], timeout: float) -> str:
    """Runs a client to completion and returns its output; its CPU time lands in
    children_cpu() once it is reaped."""
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    return finish_client(proc, cmd, timeout)


def finish_client(proc: subprocess.Popen, cmd: list[str], timeout: float) -> str:
    try:
        out, _ = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        out, _ = proc.communicate()
        raise RuntimeError(f"timed out after {timeout:.0f} s: {' '.join(cmd)}\n"
                           f"{out.decode(errors='replace')[-2000:]}")
    text = out.decode(errors="replace")
    if proc.returncode != 0:
        raise RuntimeError(f"exit {proc.returncode}: {' '.join(cmd)}\n{text[-2000:]}")
    return text


def children_cpu() -> float:
    t = os.times()
    return t.children_user + t.children_system


def wait_port(port: int, deadline_s: float, proc: subprocess.Popen | None = None,
              log_path: Path | None = None) -> None:
    end = time.monotonic() + deadline_s
    while time.monotonic() < end:
        if proc is not None and proc.poll() is not None:
            tail = log_path.read_text(errors="replace")[-1500:] if log_path else ""
            raise RuntimeError(f"{proc.args[0]} exited with {proc.returncode} before listening"
                               f" on 127.0.0.1:{port}\n{tail}")
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.2):
                return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"nothing listens on 127.0.0.1:{port} after {deadline_s:.0f} s")


def stop_process(proc: subprocess.Popen) -> None:
    """SIGTERM, and SIGKILL if the process has not ended within 10 s."""
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(timeout=10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def port_is_free(port: int) -> bool:
    with socket.socket() as s:
        # As a listening server would bind: connections of an earlier run in TIME_WAIT are fine.
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(("127.0.0.1", port))
            return True
        except OSError:
            return False


# ---------------------------------------------------------------------------------------------
# Targets


class Target:
    name = ""
    lun = 0
    proc: subprocess.Popen | None = None

    def __init__(self, port: int, image: Path, work: Path):
        self.port = port
        self.image = image
        self.work = work

    @property
    def pid(self) -> int:
        assert self.proc is not None
        return self.proc.pid

    def url(self, lun: int | None = None) -> str:
        return f"iscsi://127.0.0.1:{self.port}/{TARGET_IQN}/{self.lun if lun is None else lun}"

    def image_opts(self) -> str:
        return ("driver=raw,file.driver=iscsi,file.transport=tcp,"
                f"file.portal=127.0.0.1:{self.port},file.target={TARGET_IQN},"
                f"file.lun={self.lun},file.initiator-name={INITIATOR_IQN}")


class Tgtd(Target):
    name = "tgtd"
    lun = 1  # tgtd keeps LUN 0 for its controller

    def __init__(self, port: int, image: Path, work: Path, control_port: int):
        super().__init__(port, image, work)
        self.control_port = control_port

    def adm(self, *args: str) -> None:
        subprocess.run(["tgtadm", "-C", str(self.control_port), *args], check=True,
                       stdout=subprocess.DEVNULL)

    def start(self) -> None:
        logf = open(self.work / "tgtd.log", "ab")
        self.proc = subprocess.Popen(
            ["tgtd", "-f", "-C", str(self.control_port),
             "--iscsi", f"portal=127.0.0.1:{self.port}"],
            stdin=subprocess.DEVNULL, stdout=logf, stderr=logf)
        wait_port(self.port, 10, self.proc, self.work / "tgtd.log")
        self.adm("--lld", "iscsi", "--op", "new", "--mode", "target", "--tid", "1",
                 "-T", TARGET_IQN)
        self.adm("--lld", "iscsi", "--op", "new", "--mode", "logicalunit", "--tid", "1",
                 "--lun", "1", "--backing-store", str(self.image))
        self.adm("--lld", "iscsi", "--op", "bind", "--mode", "target", "--tid", "1",
                 "-I", "ALL")

    def stop(self) -> None:
        if self.proc is None:
            return
        # SIGTERM is ignored while a target exists: take it offline, remove it, end the daemon.
        for args in (("--op", "update", "--mode", "sys", "--name", "State", "-v", "offline"),
                     ("--lld", "iscsi", "--op", "delete", "--mode", "target", "--tid", "1",
                      "--force"),
                     ("--op", "delete", "--mode", "system")):
            try:
                self.adm(*args)
            except subprocess.CalledProcessError:
                pass
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.proc = None


class Istgt(Target):
    name = "istgt"
    lun = 0

    def __init__(self, port: int, image: Path, work: Path, control_port: int):
        super().__init__(port, image, work)
        self.control_port = control_port
        self.dir = work / "istgt"
        self.dir.mkdir(parents=True, exist_ok=True)

    def config(self) -> str:
        # The example configuration's session settings; QueueDepth turns on command queuing,
        # without which istgt serves one command at a time whatever depth the initiator asks.
        # The unit control portal (istgtcontrol's) gets a private loopback port too.
        d = self.dir
        return f"""[Global]
  NodeBase "iqn.2026-12.net.vandelor.bench"
  PidFile {d}/istgt.pid
  AuthFile {d}/auth.conf
  MediaDirectory {d}
  LogFacility "local7"
  Timeout 30
  NopInInterval 20
  DiscoveryAuthMethod None
  MaxSessions 16
  MaxConnections 4
  MaxR2T 32
  MaxOutstandingR2T 16
  DefaultTime2Wait 2
  DefaultTime2Retain 60
  FirstBurstLength 262144
  MaxBurstLength 1048576
  MaxRecvDataSegmentLength 262144
  InitialR2T Yes
  ImmediateData Yes
  DataPDUInOrder Yes
  DataSequenceInOrder Yes
  ErrorRecoveryLevel 0
[UnitControl]
  AuthMethod None
  Portal UC1 127.0.0.1:{self.control_port}
  Netmask 127.0.0.1
[PortalGroup1]
  Portal DA1 127.0.0.1:{self.port}
[InitiatorGroup1]
  InitiatorName "ALL"
  Netmask 127.0.0.1/32
[LogicalUnit1]
  TargetName {TARGET_IQN}
  Mapping PortalGroup1 InitiatorGroup1
  AuthMethod None
  UseDigest Auto
  UnitType Disk
  QueueDepth 32
  LUN0 Storage {self.image} {IMAGE_BYTES // (1 << 20)}MB
"""

    def start(self) -> None:
        conf = self.dir / "istgt.conf"
        conf.write_text(self.config())
        (self.dir / "auth.conf").write_text("")
        logf = open(self.work / "istgt.log", "ab")
        # -D: stays in the foreground, so the process started here is the daemon itself.
        self.proc = subprocess.Popen(
            ["istgt", "-D", "-c", str(conf), "-p", str(self.dir / "istgt.pid")],
            stdin=subprocess.DEVNULL, stdout=logf, stderr=logf)
        wait_port(self.port, 10, self.proc, self.work / "istgt.log")

    def stop(self) -> None:
        if self.proc is None:
            return
        stop_process(self.proc)
        self.proc = None


class Vandelor(Target):
    name = "vandelor"
    lun = 0

    def __init__(self, port: int, image: Path, work: Path, binary: Path, debug_level: str,
                 extra_hosts: dict[str, list[Path]] | None = None):
        super().__init__(port, image, work)
        self.binary = binary
        self.debug_level = debug_level
        # Besides the bench initiator with its LUN 0: more hosts, by name, with the images of
        # their LUNs 0, 1, ...
        self.extra_hosts = extra_hosts or {}
        # The program reads config.xml from its own directory: give it a private one. Copied
        # once, so that a rebuild during the run cannot change the program between repetitions.
        self.dir = work / self.name
        self.dir.mkdir(parents=True, exist_ok=True)
        self.exe = self.dir / "vandelor"
        shutil.copy2(binary, self.exe)

    def config_xml(self) -> str:
        def attr(v: str) -> str:
            return (v.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
                    .replace('"', "&quot;"))

        now = time.strftime("%x %X")
        lines = [
            '<?xml version="1.0" encoding="UTF-8"?>',
            f'<root app="vandelor" time="{now}">',
            f'  <console ip="" port="3260" debug_level="{attr(self.debug_level)}"/>',
            f'  <target name="{TARGET_IQN}" ip="127.0.0.1" port="{self.port}" portal="1">',
            f'    <host name="{INITIATOR_IQN}" target_pwd="" initiator_pwd="">',
            f'      <lun id="0" type="0" path="{attr(str(self.image))}" '
            f'capacity="{IMAGE_BYTES // SECTOR}"/>',
            "    </host>",
        ]
        for iqn, images in self.extra_hosts.items():
            lines.append(f'    <host name="{iqn}" target_pwd="" initiator_pwd="">')
            for i, img in enumerate(images):
                lines.append(f'      <lun id="{i}" type="0" path="{attr(str(img))}" '
                             f'capacity="{IMAGE_BYTES // SECTOR}"/>')
            lines.append("    </host>")
        lines += [
            "  </target>",
            "</root>",
        ]
        return "\r\n".join(lines) + "\r\n"

    def start(self) -> None:
        exe = self.exe
        (self.dir / "config.xml").write_bytes(self.config_xml().encode())
        logf = open(self.work / "vandelor.log", "ab")
        # stdin stays an open pipe: a console program may take end-of-input as a request to quit.
        self.proc = subprocess.Popen([str(exe), *self.extra_args()], cwd=self.dir,
                                     stdin=subprocess.PIPE, stdout=logf, stderr=logf)
        wait_port(self.port, 10, self.proc, self.work / "vandelor.log")

    def extra_args(self) -> list[str]:
        return []

    def stop(self) -> None:
        if self.proc is None:
            return
        stop_process(self.proc)
        if self.proc.stdin:
            self.proc.stdin.close()
        self.proc = None


class VandelorBefore(Vandelor):
    """Another vandelor binary (--before), for a change's effect within one run."""

    name = "vandelor-before"


class VandelorMetrics(Vandelor):
    """vandelor writing its metrics file: every command is timed and counted."""

    name = "vandelor-metrics"

    @property
    def metrics_file(self) -> Path:
        return self.dir / "vandelor.prom"

    def extra_args(self) -> list[str]:
        return ["--metrics-file", str(self.metrics_file)]

    def stop(self) -> None:
        if self.proc is None:
            return
        super().stop()
        # Written at the stop: proof that the runs were counted, so the figures are the cost.
        text = self.metrics_file.read_text() if self.metrics_file.exists() else ""
        done = sum(float(line.rsplit(" ", 1)[1]) for line in text.splitlines()
                   if line.startswith("vandelor_scsi_commands_total{"))
        if not done:
            raise RuntimeError(f"{self.metrics_file} counts no commands:\n{text[:1000]}")
        log(f"  {self.name}: the metrics file counts {done:,.0f} commands")


# ---------------------------------------------------------------------------------------------
# Clients


@dataclass
class Result:
    value: float  # MiB/s for sequential, IOPS for random
    bytes_moved: float
    seconds: float
    target_cpu_s: float
    client_cpu_s: float

    @property
    def cpu_per_gib(self) -> float:
        return self.target_cpu_s / (self.bytes_moved / GIB) if self.bytes_moved else float("nan")


def as_value(w: Workload, bytes_moved: float, seconds: float) -> float:
    if w.pattern == "seq":
        return bytes_moved / seconds / (1 << 20)
    return bytes_moved / w.block / seconds


_IOPS_AVG = re.compile(r"iops average (\d+)")
_QEMU_TIME = re.compile(r"Run completed in ([0-9.]+) seconds")


class Runner:
    def __init__(self, seconds: float):
        self.seconds = seconds
        # Requests per second seen last time, per (target, workload): sizes the next write run.
        self.write_rate: dict[tuple[str, str], float] = {}

    def run(self, t: Target, w: Workload) -> Result | None:
        if w.hosts > 1 and not isinstance(t, Vandelor):
            return None  # the peers are set up with one host and one LUN
        if w.op == "read":
            return self._read(t, w)
        return self._write(t, w)

    def _read(self, t: Target, w: Workload) -> Result:
        def command(initiator: str, url: str) -> list[str]:
            cmd = ["iscsi-perf", "-i", initiator, "-m", str(w.depth), "-b",
                   str(w.block // SECTOR), "-t", str(int(self.seconds))]
            if w.pattern == "rand":
                cmd.append("-r")
            cmd.append(url)
            # -t ends the run by itself; the outer timeout is a guard against a stalled target.
            return ["timeout", "-s", "INT", "-k", "5", str(int(self.seconds) + 20), *cmd]

        if w.hosts > 1:
            assert w.sessions == w.hosts * w.luns_per_host
            cmds = [command(host_iqn(w.first_host + h), t.url(lun)) for h in range(w.hosts)
                    for lun in range(w.luns_per_host)]
        else:
            cmds = [command(INITIATOR_IQN, t.url())] * w.sessions
        cpu0, ccpu0 = tree_cpu_seconds(t.pid), children_cpu()
        # Every client is its own libiscsi context, which picks a random ISID: the sessions are
        # distinct initiator ports under the one allowed name. A clash would end the older
        # session (reinstatement), and that client would fail below.
        procs = [subprocess.Popen(c, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
                 for c in cmds]
        try:
            outs = [finish_client(p, c, self.seconds + 60) for p, c in zip(procs, cmds)]
        finally:
            for p in procs:
                if p.poll() is None:
                    p.kill()
                    p.wait()
        cpu1, ccpu1 = tree_cpu_seconds(t.pid), children_cpu()
        iops = 0
        for out in outs:
            m = _IOPS_AVG.findall(out)
            if not m or "finished." not in out:
                raise RuntimeError(f"iscsi-perf gave no result:\n{out[-2000:]}")
            iops += int(m[-1])
        moved = iops * w.block * self.seconds
        return Result(as_value(w, moved, self.seconds), moved, self.seconds, cpu1 - cpu0,
                      ccpu1 - ccpu0)

    def _qemu_bench(self, t: Target, w: Workload, count: int) -> tuple[float, float, float]:
        step = w.block if w.pattern == "seq" else RANDOM_STEP_BLOCKS * 4096
        cmd = ["qemu-img", "bench", "-w", "-c", str(count), "-d", str(w.depth),
               "-s", str(w.block), "-S", str(step), "--image-opts", t.image_opts()]
        cpu0, ccpu0 = tree_cpu_seconds(t.pid), children_cpu()
        out = run_client(cmd, self.seconds * 10 + 120)
        cpu1, ccpu1 = tree_cpu_seconds(t.pid), children_cpu()
        m = _QEMU_TIME.search(out)
        if not m:
            raise RuntimeError(f"qemu-img bench gave no result:\n{out[-2000:]}")
        return float(m.group(1)), cpu1 - cpu0, ccpu1 - ccpu0

    def _write(self, t: Target, w: Workload) -> Result:
        key = (t.name, w.key)
        rate = self.write_rate.get(key)
        if rate is None:
            # A short sizing run, also a warm-up; its figures are not kept.
            probe = 256 if w.pattern == "seq" else 4000
            secs, _, _ = self._qemu_bench(t, w, probe)
            rate = probe / max(secs, 1e-3)
        count = max(64, int(rate * self.seconds))
        secs, tcpu, ccpu = self._qemu_bench(t, w, count)
        self.write_rate[key] = count / max(secs, 1e-3)
        moved = count * w.block
        return Result(as_value(w, moved, secs), moved, secs, tcpu, ccpu)


# ---------------------------------------------------------------------------------------------
# Physical references


def fio_reference(image: Path, w: Workload, seconds: float) -> float:
    rw = {("read", "seq"): "read", ("read", "rand"): "randread",
          ("write", "seq"): "write", ("write", "rand"): "randwrite"}[(w.op, w.pattern)]
    cmd = ["fio", "--name=ref", f"--filename={image}", f"--size={IMAGE_BYTES}",
           "--invalidate=0", "--direct=0", f"--rw={rw}", f"--bs={w.block}",
           f"--iodepth={w.depth}", "--ioengine=" + ("psync" if w.depth == 1 else "io_uring"),
           f"--numjobs={w.sessions}", "--group_reporting",
           "--time_based", f"--runtime={int(seconds)}", "--output-format=json"]
    out = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout
    job = json.loads(out[out.index("{"):])["jobs"][0][w.op]
    moved = job["io_bytes"]
    secs = job["runtime"] / 1000.0
    return as_value(w, moved, secs)


def iperf_reference(port: int, seconds: float) -> float:
    """Single-stream TCP over loopback, MiB/s."""
    # No readiness probe: a probe connection would use up the one-off server's single client.
    server = subprocess.Popen(["iperf3", "-s", "-B", "127.0.0.1", "-p", str(port)],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        for _ in range(50):
            r = subprocess.run(["iperf3", "-c", "127.0.0.1", "-p", str(port), "-t",
                                str(int(seconds)), "-J"], capture_output=True, text=True)
            # iperf3 -J may report a failed connection in the JSON with exit status 0.
            if r.returncode == 0 and '"sum_received"' in r.stdout:
                break
            time.sleep(0.1)
        else:
            raise RuntimeError(f"iperf3 client failed:\n{r.stdout[-2000:]}{r.stderr[-2000:]}")
    finally:
        server.terminate()
        server.wait()
    bps = json.loads(r.stdout)["end"]["sum_received"]["bits_per_second"]
    return bps / 8 / (1 << 20)


# ---------------------------------------------------------------------------------------------
# Report


def med(xs: list[float]) -> float:
    xs = [x for x in xs if x == x]
    return statistics.median(xs) if xs else float("nan")


def fmt(x: float, digits: int = 0) -> str:
    if x != x:
        return "–"
    return f"{x:,.{digits}f}"


def spread(xs: list[float]) -> str:
    """The median with the lowest and highest run beside it."""
    if not xs:
        return "–"
    if len(xs) == 1:
        return fmt(xs[0])
    return f"{fmt(med(xs))} ({fmt(min(xs))}–{fmt(max(xs))})"


def ratio(a: float, b: float) -> str:
    if a != a or b != b or b == 0:
        return "–"
    return f"{a / b:.2f}×"


def tree_version() -> str:
    """The commit this script's tree is at, marked when it has changes on top."""
    root = Path(__file__).resolve().parent.parent
    try:
        head = subprocess.run(["git", "-C", str(root), "rev-parse", "--short", "HEAD"],
                              capture_output=True, text=True).stdout.strip()
        dirty = subprocess.run(["git", "-C", str(root), "status", "--porcelain",
                                "--untracked-files=no"], capture_output=True, text=True).stdout
    except OSError:
        return "?"
    return (head or "?") + (" with changes" if dirty.strip() else "")


def machine_info() -> dict[str, str]:
    def first(cmd: list[str]) -> str:
        try:
            r = subprocess.run(cmd, capture_output=True, text=True)
            return (r.stdout + r.stderr).strip().splitlines()[0]
        except (OSError, IndexError):
            return "?"

    cpu = "?"
    for line in Path("/proc/cpuinfo").read_text().splitlines():
        if line.startswith("model name"):
            cpu = line.split(":", 1)[1].strip()
            break
    mem_kib = int(Path("/proc/meminfo").read_text().split()[1])
    perf_line = "?"
    try:
        r = subprocess.run(["iscsi-perf"], capture_output=True, text=True)
        perf_line = (r.stdout + r.stderr).strip().splitlines()[0]
    except (OSError, IndexError):
        pass

    def pkg(name: str) -> str:
        r = subprocess.run(["dpkg-query", "-W", "-f=${Version}", name], capture_output=True,
                           text=True)
        return r.stdout.strip() or "?"

    return {
        "nproc": str(os.cpu_count()),
        "cpu": cpu,
        "memory": f"{mem_kib / 1024 / 1024:.1f} GiB",
        "kernel": platform.release(),
        "tgt": pkg("tgt"),
        "istgt": pkg("istgt"),
        "libiscsi-bin": pkg("libiscsi-bin") + f" ({perf_line})",
        "qemu-utils": pkg("qemu-utils"),
        "fio": pkg("fio"),
        "iperf3": pkg("iperf3"),
        "python3": platform.python_version(),
        "python3-matplotlib": pkg("python3-matplotlib"),
        "vandelor": tree_version(),
    }


def workloads_of(data: dict) -> list[Workload]:
    """The workloads a run holds, in the table's order (older runs lack the newer ones)."""
    present = {k for per in data["results"].values() for k in per}
    return [w for w in ALL_WORKLOADS if w.key in present]


def per_rep(data: dict, name: str, key: str) -> list[dict]:
    return data["results"].get(name, {}).get(key, [])


def values(data: dict, name: str, key: str) -> list[float]:
    return [r["value"] for r in per_rep(data, name, key)]


def us_per_command(r: dict, w: Workload) -> float:
    commands = r["bytes_moved"] / w.block
    return 1e6 * r["target_cpu_s"] / commands if commands else float("nan")


def iperf_share(data: dict, name: str, w: Workload) -> list[float]:
    """Each repetition's figure over the iperf3 stream of the same repetition."""
    iperf = data["references"].get("iperf3", [])
    return [r["value"] / iperf[i] for i, r in enumerate(per_rep(data, name, w.key))
            if i < len(iperf) and iperf[i] > 0]


def peers_of(names: list[str]) -> list[str]:
    return [n for n in names if n in PEERS] if "vandelor" in names else []


def ratios(data: dict) -> dict[str, dict[str, float]]:
    """vandelor's median over each peer's median, per workload."""
    names = data["targets"]
    out: dict[str, dict[str, float]] = {}
    for p in peers_of(names):
        out[p] = {}
        for w in workloads_of(data):
            a, b = med(values(data, "vandelor", w.key)), med(values(data, p, w.key))
            out[p][w.key] = a / b if b == b and b > 0 and a == a else float("nan")
    return out


def goals(data: dict, budget_mib: float | None) -> list[tuple[str, str, str]]:
    """(goal, figure, met) for the performance goals, from one run."""
    rows: list[tuple[str, str, str]] = []
    if "vandelor" not in data["targets"]:
        return rows
    wl = {w.key: w for w in workloads_of(data)}
    rat = ratios(data)
    peers = list(rat)

    def verdict(ok: bool | None) -> str:
        return "–" if ok is None else ("**met**" if ok else "**not met**")

    if "read-rand-4k-qd16" in wl:
        us = med([us_per_command(r, wl["read-rand-4k-qd16"])
                  for r in per_rep(data, "vandelor", "read-rand-4k-qd16")])
        rows.append(("target CPU per 4 KiB random read at QD16: 4 µs or less",
                     f"{us:.1f} µs", verdict(us <= 4.0 if us == us else None)))
    if "tgtd" in rat:
        keys = [k for k in ("read-rand-4k-qd16", "write-rand-4k-qd16") if k in wl]
        if keys:
            rs = [rat["tgtd"][k] for k in keys]
            fig = ", ".join(f"{wl[k].op}s {rat['tgtd'][k]:.2f}×" for k in keys)
            rows.append(("random 4 KiB reads and writes at QD16: at least 3× tgtd", fig,
                         verdict(all(r >= 3.0 for r in rs))))
    seq = [k for k in ("read-seq-1m-qd1", "read-seq-1m-qd16", "write-seq-1m-qd1",
                       "write-seq-1m-qd16") if k in wl]
    if seq and peers:
        best = {k: min(rat[p][k] for p in peers) for k in seq}
        fig = ", ".join(f"{wl[k].label} {best[k]:.2f}×" for k in seq)
        rows.append(("sequential 1 MiB reads and writes: at least 1.5× the best peer", fig,
                     verdict(all(best[k] >= 1.5 for k in seq))))
    if seq and data["references"].get("iperf3"):
        share = {k: med(iperf_share(data, "vandelor", wl[k])) for k in seq}
        fig = ", ".join(f"{wl[k].label} {100 * share[k]:.0f} %" for k in seq)
        rows.append(("sequential 1 MiB reads and writes: at least 90 % of the same "
                     "repetition's iperf3 single stream", fig,
                     verdict(all(share[k] >= 0.9 for k in seq))))
    multi = [k for k in wl if wl[k].sessions == 4]
    if multi and peers:
        best = {k: min(rat[p][k] for p in peers) for k in multi}
        fig = ", ".join(f"{wl[k].label} {best[k]:.2f}×" for k in multi)
        rows.append(("four sessions at once: aggregate at least 2× the best peer's", fig,
                     verdict(all(best[k] >= 2.0 for k in multi))))
    for key in ("read-rand-4k-qd16-8luns", "read-rand-4k-qd16-8luns-1img"):
        # Runs scatter by several per cent on this machine: no lower means not below the lowest
        # one-LUN run.
        one = values(data, "vandelor", "read-rand-4k-qd16-x8")
        many = values(data, "vandelor", key)
        if one and many:
            fig = (f"{fmt(med(many) / 8)} against {fmt(med(one) / 8)} "
                   f"({fmt(min(one) / 8)}–{fmt(max(one) / 8)}) IOPS per session, "
                   f"{ratio(med(many), med(one))}")
            what = "1 image" if key.endswith("1img") else "8 images"
            rows.append((f"8 LUNs ({what}) over 4 hosts: per-session random 4 KiB reads at QD16 "
                         "no lower than 8 sessions on 1 host and 1 LUN", fig,
                         verdict(med(many) >= min(one))))
    peak = data["peak_rss_kib"].get("vandelor", [])
    if peak:
        mib = max(peak) / 1024
        if budget_mib:
            rows.append((f"peak memory inside the budget ({budget_mib:.0f} MiB)",
                         f"{mib:.1f} MiB (VmHWM, highest session)", verdict(mib <= budget_mib)))
        else:
            rows.append(("peak memory inside the budget", f"{mib:.1f} MiB (VmHWM, highest "
                         "session); no budget given (--memory-budget-mib)", verdict(None)))
    return rows


def spread_rows(data: dict) -> list[str]:
    """Per session: one host's one LUN against eight LUNs of four hosts, and one session alone."""
    wl = {w.key: w for w in workloads_of(data)}
    alone, same = "read-rand-4k-qd16", "read-rand-4k-qd16-x8"
    spread_k, one_k = "read-rand-4k-qd16-8luns", "read-rand-4k-qd16-8luns-1img"
    if spread_k not in wl and one_k not in wl:
        return []
    rows = ["", "Per session (each session's average IOPS, median over the repetitions):", "",
            "| Target | 1 session, 1 host, 1 LUN | 8 sessions, 1 host, 1 LUN | "
            "8 sessions, 4 hosts × 2 LUNs, 8 images | the same, 1 image | "
            "8 images over 1 host × 1 LUN | 1 image over 1 host × 1 LUN |",
            "|---|---|---|---|---|---|---|"]
    keys = (alone, same, spread_k, one_k)
    for n in data["targets"]:
        per = {k: [v / wl[k].sessions for v in values(data, n, k)] if k in wl else []
               for k in keys}
        if not per[spread_k] and not per[one_k]:
            continue
        base = med(per[same])
        rows.append(f"| {n} | " + " | ".join(spread(per[k]) for k in keys) +
                    f" | {ratio(med(per[spread_k]), base)} | {ratio(med(per[one_k]), base)} |")
    return rows


def variant_rows(data: dict, base: str = "vandelor", other: str = "vandelor-metrics",
                 title: str = "vandelor with `--metrics-file` against without",
                 without: str = "without", with_: str = "with") -> list[str]:
    """One vandelor against another (with its metrics file, or an earlier binary)."""
    if not {base, other} <= set(data["targets"]):
        return []
    rows = ["", f"{title} (medians):", "",
            f"| Workload | unit | {without} | {with_} | {with_}/{without} | µs/command {without} | "
            f"µs/command {with_} | CPU s/GiB {without} | CPU s/GiB {with_} |",
            "|---|---|---|---|---|---|---|---|---|"]
    for w in workloads_of(data):
        a = med(values(data, base, w.key))
        b = med(values(data, other, w.key))
        cpg = [med([r["target_cpu_s"] / (r["bytes_moved"] / GIB) for r in per_rep(data, n, w.key)])
               for n in (base, other)]
        upc = [med([us_per_command(r, w) for r in per_rep(data, n, w.key)])
               if w.block == 4096 else float("nan") for n in (base, other)]
        rows.append(f"| {w.label} | {w.unit} | {fmt(a)} | {fmt(b)} | {ratio(b, a)} | "
                    f"{fmt(upc[0], 1)} | {fmt(upc[1], 1)} | {fmt(cpg[0], 2)} | {fmt(cpg[1], 2)} |")
    return rows


def report(data: dict, budget_mib: float | None = None) -> str:
    names = data["targets"]
    peers = peers_of(names)
    wls = workloads_of(data)
    rat = ratios(data)
    iperf = data["references"].get("iperf3", [])
    rows = []
    rows.append("| Workload | unit | " + " | ".join(names) + "".join(
        f" | vandelor/{p}" for p in peers) + " | iperf3, same repetition | vandelor/iperf3 |"
        " fio on the file |")
    rows.append("|---" * (5 + len(names) + len(peers)) + "|")
    for w in wls:
        line = f"| {w.label} | {w.unit} | " + " | ".join(
            spread(values(data, n, w.key)) for n in names)
        line += "".join(f" | {fmt(rat[p][w.key], 2)}×" if rat[p][w.key] == rat[p][w.key]
                        else " | –" for p in peers)
        if w.pattern == "seq" and iperf:
            share = med(iperf_share(data, "vandelor", w)) if "vandelor" in names else float("nan")
            line += f" | {spread(iperf)} | {fmt(100 * share)} %"
        else:
            line += " | | "
        line += f" | {fmt(med(data['references'].get(w.key, [])))} |"
        rows.append(line)
    rows.append("")
    rows.append(f"Single TCP stream over loopback (iperf3): {fmt(med(iperf))} MiB/s "
                "(every repetition's run sits beside the sequential rows; the share is the "
                "median of each repetition's figure over its own iperf3 run)")
    rows.append("")
    rows.append("Target CPU: seconds per GiB moved, microseconds per command for 4 KiB "
                "requests (lower is better), and the target's and the client's share of one "
                "core:")
    rows.append("")
    rows.append("| Workload | " + " | ".join(f"{n} CPU s/GiB" for n in names) + " | " +
                " | ".join(f"{n} µs/command" for n in names) + " | " +
                " | ".join(f"{n} target/client CPU %" for n in names) + " |")
    rows.append("|---" * (1 + 3 * len(names)) + "|")
    for w in wls:
        cpg = [med([r["target_cpu_s"] / (r["bytes_moved"] / GIB) for r in
                    per_rep(data, n, w.key)]) for n in names]
        upc = [med([us_per_command(r, w) for r in per_rep(data, n, w.key)])
               if w.block == 4096 else float("nan") for n in names]
        shares = []
        for n in names:
            rs = per_rep(data, n, w.key)
            shares.append(f"{fmt(med([100 * r['target_cpu_s'] / r['seconds'] for r in rs]))}/"
                          f"{fmt(med([100 * r['client_cpu_s'] / r['seconds'] for r in rs]))}")
        rows.append(f"| {w.label} | " + " | ".join(fmt(c, 2) for c in cpg) + " | " +
                    " | ".join(fmt(u, 1) for u in upc) + " | " + " | ".join(shares) + " |")
    rows.append("")
    rows.append("| Peak memory (VmHWM, median of the sessions; highest) | " + " | ".join(
        f"{n}: {fmt(med(data['peak_rss_kib'].get(n, [])) / 1024, 1)} MiB; "
        f"{fmt(max(data['peak_rss_kib'].get(n, [0]) or [0]) / 1024, 1)} MiB"
        for n in names) + " |")
    rows += spread_rows(data)
    rows += variant_rows(data)
    rows += variant_rows(data, "vandelor-before", "vandelor", "vandelor against the earlier binary",
                         "before", "after")
    gs = goals(data, budget_mib)
    if gs:
        rows.append("")
        rows.append("| Goal | this run | |")
        rows.append("|---|---|---|")
        rows += [f"| {g} | {f} | {m} |" for g, f, m in gs]
    rows.append("")
    loads = data.get("load_per_rep")
    rows.append(f"Repetitions: {data['reps']}, {data['seconds']:.0f} s per run; medians shown, "
                "throughput with the lowest and highest run in brackets. "
                f"Load average before/after: {data['load_before']} / {data['load_after']}" +
                (f"; at the start of each repetition: {', '.join(loads)}" if loads else ""))
    return "\n".join(rows)


def draw_chart(data: dict, path: Path) -> None:
    """A bar per peer and workload: vandelor's median over the peer's."""
    rat = ratios(data)
    if not rat:
        return
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        log("matplotlib is missing (python3-matplotlib): no chart drawn")
        return
    wls = workloads_of(data)
    peers = list(rat)
    width = 0.8 / len(peers)
    fig, ax = plt.subplots(figsize=(14, 6), dpi=100)
    for i, p in enumerate(peers):
        xs = [j + (i - (len(peers) - 1) / 2) * width for j in range(len(wls))]
        ys = [rat[p][w.key] for w in wls]
        bars = ax.bar(xs, ys, width, label=f"vandelor / {p}")
        for b, y in zip(bars, ys):
            if y == y:
                ax.annotate(f"{y:.1f}×", (b.get_x() + b.get_width() / 2, y), ha="center",
                            va="bottom", fontsize=7, xytext=(0, 2), textcoords="offset points")
    ax.axhline(1.0, color="black", linewidth=0.8)
    # The goal each group is held to, as a dashed line across the bars it applies to: random
    # reads and writes at depth 16 against tgtd, the others against the best peer (every bar).
    labelled = False
    for j, w in enumerate(wls):
        goal = GOAL_RATIOS.get(w.key)
        if not goal:
            continue
        lo, hi = j - 0.4, j + 0.4
        if "rand-4k-qd16" in w.key and w.sessions == 1:
            if "tgtd" not in peers:
                continue
            i = peers.index("tgtd")
            lo = j + (i - (len(peers) - 1) / 2) * width - width / 2
            hi = lo + width
        ax.hlines(goal, lo, hi, colors="black", linestyles="dashed", linewidth=1,
                  label=None if labelled else "goal")
        labelled = True
    ax.set_yscale("log")
    ticks = [t for t in (0.5, 1, 1.5, 2, 3, 5, 10, 20, 50) if t <= max(
        (y for r in rat.values() for y in r.values() if y == y), default=1) * 1.5]
    ax.set_yticks(ticks, [f"{t:g}×" for t in ticks])
    ax.minorticks_off()
    ax.set_ylabel("vandelor's figure over the peer's (log scale; 1 = equal)")
    ax.set_xticks(range(len(wls)))
    ax.set_xticklabels([w.label.replace(": ", ":\n").replace(" QD", "\nQD")
                        .replace("sequential ", "sequential\n").replace("random ", "random\n")
                        for w in wls], fontsize=8)
    ax.legend()
    ax.set_title(f"vandelor against its peers, medians of {data['reps']} repetitions "
                 f"({data['seconds']:.0f} s runs)")
    fig.tight_layout()
    fig.savefig(path)
    plt.close(fig)
    log(f"chart in {path}")


# ---------------------------------------------------------------------------------------------


def make_image(path: Path) -> None:
    with open(path, "wb") as f:
        chunk = 1 << 20
        for _ in range(IMAGE_BYTES // chunk):
            f.write(os.urandom(chunk))
        # On disk and clean before the first run, like an image that has been in use: otherwise
        # the file system is still allocating and writing back the fresh file during the runs.
        f.flush()
        os.fsync(f.fileno())
    # Read it through once so that both targets start from a fully cached image.
    with open(path, "rb") as f:
        while f.read(1 << 22):
            pass


def copy_image(src: Path, dst: Path) -> None:
    shutil.copyfile(src, dst)
    with open(dst, "rb+") as f:
        os.fsync(f.fileno())
        while f.read(1 << 22):
            pass


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--vandelor", type=Path, help="the vandelor binary (Release build)")
    ap.add_argument("--targets", default=",".join(DEFAULT_TARGETS),
                    help="comma-separated: vandelor, vandelor-metrics (vandelor writing its "
                    "metrics file), tgtd, istgt (default vandelor, tgtd and istgt)")
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--seconds", type=float, default=10, help="length of each target run")
    ap.add_argument("--ref-seconds", type=float, default=5, help="length of each fio/iperf3 run")
    ap.add_argument("--no-references", action="store_true")
    ap.add_argument("--workloads", default="", help="comma-separated keys, e.g. read-seq-1m-qd16")
    ap.add_argument("--before", type=Path,
                    help="an earlier vandelor binary, run as the target vandelor-before")
    ap.add_argument("--port", type=int, default=33260, help="first of seven loopback ports used")
    ap.add_argument("--tgtd-control", type=int, default=7326,
                    help="tgtd's management channel number (-C), keeps it apart from others")
    ap.add_argument("--debug-level", default="0", help="vandelor console debug_level")
    ap.add_argument("--out", type=Path,
                    help="directory for results.md, results.json and the chart ratios.png")
    ap.add_argument("--memory-budget-mib", type=float,
                    help="the target's memory budget, for the goals table")
    ap.add_argument("--keep", action="store_true", help="keep the work directory (image, logs)")
    ap.add_argument("--report", type=Path, metavar="RESULTS_JSON",
                    help="print the tables of an earlier run and leave")
    args = ap.parse_args()

    if args.report:
        data = json.loads(args.report.read_text())
        print("Machine: " + ", ".join(f"{k} {v}" for k, v in data["machine"].items()) + "\n")
        print(report(data, args.memory_budget_mib))
        if args.out:
            args.out.mkdir(parents=True, exist_ok=True)
            draw_chart(data, args.out / "ratios.png")
        return 0

    global WORKLOADS
    if args.workloads:
        keys = args.workloads.split(",")
        unknown = set(keys) - {w.key for w in WORKLOADS}
        if unknown:
            ap.error(f"unknown workloads: {', '.join(sorted(unknown))}; "
                     f"known: {', '.join(w.key for w in WORKLOADS)}")
        WORKLOADS = [w for w in WORKLOADS if w.key in keys]

    names = [n.strip() for n in args.targets.split(",") if n.strip()]
    for n in names:
        if n not in TARGET_NAMES:
            ap.error(f"unknown target {n!r}")
    if ({"vandelor", "vandelor-metrics"} & set(names)
            and (args.vandelor is None or not args.vandelor.is_file())):
        ap.error(f"vandelor binary not found: {args.vandelor}")
    if "tgtd" in names and os.geteuid() != 0:
        ap.error("tgtd needs root (its control socket lives under /run/tgtd); run with sudo")
    # vandelor, tgtd, iperf3, istgt, istgt's unit control, vandelor-metrics, vandelor-before
    ports = [args.port + i for i in range(7)]
    for p in ports:
        if not port_is_free(p):
            ap.error(f"127.0.0.1:{p} is in use; pick another --port")

    work = Path(tempfile.mkdtemp(prefix="vandelor-bench-", dir="/var/tmp"))
    out_dir = args.out or work
    out_dir.mkdir(parents=True, exist_ok=True)
    image = work / "disk.img"
    log(f"work directory {work}; writing the 256 MiB image")
    make_image(image)
    # The multi-LUN workloads' hosts, and their images: one per host and LUN, copies of the
    # first, unless they all are the first.
    extra_hosts: dict[str, list[Path]] = {}
    for w in WORKLOADS:
        for h in range(w.first_host, w.first_host + w.hosts if w.hosts > 1 else 0):
            extra_hosts[host_iqn(h)] = [
                image if w.one_image else work / f"lun-{h * w.luns_per_host + i}.img"
                for i in range(w.luns_per_host)]
    lun_images = sorted({p for imgs in extra_hosts.values() for p in imgs if p != image})
    if lun_images:
        log(f"copying the image for {len(lun_images)} LUNs")
        for path in lun_images:
            copy_image(image, path)

    targets: dict[str, Target] = {}
    for n, cls, port in (("vandelor", Vandelor, ports[0]),
                         ("vandelor-metrics", VandelorMetrics, ports[5])):
        if n in names:
            targets[n] = cls(port, image, work, args.vandelor.resolve(), args.debug_level,
                             extra_hosts)
    if "vandelor-before" in names:
        if args.before is None or not args.before.is_file():
            ap.error(f"the target vandelor-before needs --before BINARY (got {args.before})")
        targets["vandelor-before"] = VandelorBefore(ports[6], image, work, args.before.resolve(),
                                                    args.debug_level, extra_hosts)
    if "tgtd" in names:
        targets["tgtd"] = Tgtd(ports[1], image, work, control_port=args.tgtd_control)
    if "istgt" in names:
        targets["istgt"] = Istgt(ports[3], image, work, control_port=ports[4])

    data: dict = {
        "machine": machine_info(),
        "targets": names,
        "reps": args.reps,
        "seconds": args.seconds,
        "ref_seconds": args.ref_seconds,
        "results": {n: {} for n in names},
        "references": {},
        "peak_rss_kib": {n: [] for n in names},
        "load_before": Path("/proc/loadavg").read_text().split()[0],
        "load_per_rep": [],
    }
    runner = Runner(args.seconds)
    try:
        for rep in range(args.reps):
            # Each target goes first once every len(names) repetitions, so none always meets
            # the machine fresh or tired.
            order = names[rep % len(names):] + names[:rep % len(names)]
            data["load_per_rep"].append(Path("/proc/loadavg").read_text().split()[0])
            for n in order:
                t = targets[n]
                log(f"rep {rep + 1}/{args.reps}: starting {n}")
                t.start()
                try:
                    for w in WORKLOADS:
                        r = runner.run(t, w)
                        if r is None:
                            continue
                        data["results"][n].setdefault(w.key, []).append(r.__dict__)
                        log(f"  {n:8} {w.label:28} {fmt(r.value):>10} {w.unit:5}  "
                            f"target {r.target_cpu_s:5.2f} s CPU ({fmt(r.cpu_per_gib, 2)} s/GiB)"
                            f", client {r.client_cpu_s:5.2f} s")
                    data["peak_rss_kib"][n].append(tree_peak_rss_kib(t.pid))
                finally:
                    t.stop()
            if not args.no_references:
                log(f"rep {rep + 1}/{args.reps}: references")
                for w in WORKLOADS:
                    v = fio_reference(image, w, args.ref_seconds)
                    data["references"].setdefault(w.key, []).append(v)
                    log(f"  fio      {w.label:28} {fmt(v):>10} {w.unit}")
                v = iperf_reference(ports[2], args.ref_seconds)
                data["references"].setdefault("iperf3", []).append(v)
                log(f"  iperf3   single TCP stream            {fmt(v):>10} MiB/s")
    finally:
        for t in targets.values():
            t.stop()

    data["load_after"] = Path("/proc/loadavg").read_text().split()[0]
    text = report(data, args.memory_budget_mib)
    (out_dir / "results.json").write_text(json.dumps(data, indent=1))
    draw_chart(data, out_dir / "ratios.png")
    (out_dir / "results.md").write_text(text + "\n")
    print("\nMachine: " + ", ".join(f"{k} {v}" for k, v in data["machine"].items()))
    print()
    print(text)
    log(f"results in {out_dir}/results.md and results.json")
    if not args.keep:
        if out_dir.resolve() != work.resolve():
            shutil.rmtree(work, ignore_errors=True)
        else:
            image.unlink(missing_ok=True)
            for path in lun_images:
                path.unlink(missing_ok=True)
            shutil.rmtree(work / "vandelor", ignore_errors=True)
            shutil.rmtree(work / "vandelor-metrics", ignore_errors=True)
            shutil.rmtree(work / "vandelor-before", ignore_errors=True)
            shutil.rmtree(work / "istgt", ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())

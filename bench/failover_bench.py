#!/usr/bin/env python3
"""Failover time of two vandelor gateways in front of one Ceph RBD image.

A one-node cluster (scripts/ceph-test-cluster) holds one image; two vandelor processes serve it
on two ports of 127.0.0.1, each its own portal group. Each repetition loads the gateway that
writes the image with qemu-img bench writes (depth 16), kills it with SIGKILL in the middle of
them, and times how long until a write through the other gateway completes (qemu-io, a fresh
session per try, as an initiator whose path to the dead gateway broke at once: a killed
process's connections are reset, so no initiator timeout adds to the figure). The killed
gateway is started again before the next repetition, which kills the other one.

Run through bench/run.sh failover, which builds vandelor first.
"""

from __future__ import annotations

import argparse
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import iscsi_bench as ib  # noqa: E402

ROOT = Path(__file__).resolve().parent.parent
IMAGE = "rbd/failover"
TARGET_IQN = ib.TARGET_IQN
INITIATOR_IQN = ib.INITIATOR_IQN


class Gateway:
    def __init__(self, binary: Path, work: Path, portal: int, port: int):
        self.portal = portal
        self.port = port
        self.dir = work / f"gateway{portal}"
        self.dir.mkdir(parents=True, exist_ok=True)
        shutil.copy2(binary, self.dir / "vandelor")
        self.log = self.dir / "console.log"
        self.proc: subprocess.Popen | None = None
        (self.dir / "config.xml").write_text(
            '<?xml version="1.0" encoding="UTF-8"?>\n'
            '<root app="vandelor" time="">\n'
            '  <console ip="" port="3260" debug_level="1"/>\n'
            f'  <target name="{TARGET_IQN}" ip="127.0.0.1" port="{port}" portal="{portal}">\n'
            f'    <host name="{INITIATOR_IQN}" target_pwd="" initiator_pwd="">\n'
            f'      <lun id="0" type="0" path="rbd:{IMAGE}" capacity="0"/>\n'
            "    </host>\n  </target>\n</root>\n")

    def start(self) -> None:
        logf = open(self.log, "ab")
        self.proc = subprocess.Popen([str(self.dir / "vandelor"), "--state-dir",
                                      str(self.dir / "state")], cwd=self.dir,
                                     stdin=subprocess.PIPE, stdout=logf, stderr=logf)
        ib.wait_port(self.port, 60, self.proc, self.log)

    def kill(self) -> None:
        assert self.proc is not None
        self.proc.kill()
        self.proc.wait()
        self.proc = None

    def stop(self) -> None:
        if self.proc is not None:
            ib.stop_process(self.proc)
            self.proc = None

    def image_opts(self) -> str:
        return ("driver=raw,file.driver=iscsi,file.transport=tcp,"
                f"file.portal=127.0.0.1:{self.port},file.target={TARGET_IQN},"
                f"file.lun=0,file.initiator-name={INITIATOR_IQN}")


def write_once(gateway: Gateway) -> bool:
    r = subprocess.run(["qemu-io", "--image-opts", gateway.image_opts(), "-c",
                        "write -P 0x5a 0 4k"], capture_output=True, text=True, timeout=120)
    return r.returncode == 0 and "error" not in (r.stdout + r.stderr).lower()


def one_failover(dying: Gateway, other: Gateway, load_seconds: float) -> float:
    load = subprocess.Popen(["qemu-img", "bench", "-w", "-t", "none", "-d", "16", "-s", "4096",
                             "-c", "100000000", "--image-opts", dying.image_opts()],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(load_seconds)
    if load.poll() is not None:
        raise RuntimeError("the write load ended before the kill")
    dying.kill()
    killed = time.monotonic()
    # Its path is dead; qemu would only keep trying to log in again there.
    load.kill()
    load.wait()
    deadline = killed + 120
    while not write_once(other):
        if time.monotonic() > deadline:
            raise RuntimeError("no write through the other gateway within 120 s")
        time.sleep(0.05)
    return time.monotonic() - killed


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--vandelor", type=Path, required=True)
    parser.add_argument("--reps", type=int, default=5)
    parser.add_argument("--load-seconds", type=float, default=3.0)
    parser.add_argument("--json", type=Path)
    args = parser.parse_args()

    work = Path(tempfile.mkdtemp(prefix="vandelor-failover-"))
    cluster = work / "cluster"
    script = ROOT / "scripts" / "ceph-test-cluster"
    subprocess.run([str(script), "start", str(cluster)], check=True, stdout=subprocess.DEVNULL)
    os.environ["CEPH_CONF"] = str(cluster / "ceph.conf")
    gateways: list[Gateway] = []
    times: list[float] = []
    try:
        subprocess.run(["rbd", "create", "--size", "1G", IMAGE], check=True)
        ports = []
        port = 3300
        while len(ports) < 2:
            port += 1
            if ib.port_is_free(port):
                ports.append(port)
        gateways = [Gateway(args.vandelor, work, i + 1, ports[i]) for i in range(2)]
        for g in gateways:
            g.start()
        if not write_once(gateways[0]):
            raise RuntimeError("no write through the first gateway")
        for rep in range(args.reps):
            dying, other = gateways[rep % 2], gateways[(rep + 1) % 2]
            took = one_failover(dying, other, args.load_seconds)
            times.append(took)
            ib.log(f"rep {rep + 1}: gateway {dying.portal} killed, first write through "
                   f"gateway {other.portal} after {took:.2f} s")
            dying.start()
    finally:
        for g in gateways:
            g.stop()
        subprocess.run([str(script), "stop", str(cluster)], stdout=subprocess.DEVNULL)
    print(f"failover: median {statistics.median(times):.2f} s, "
          f"min {min(times):.2f} s, max {max(times):.2f} s over {len(times)} kills")
    if args.json:
        args.json.write_text(json.dumps({"tree": ib.tree_version(), "machine": ib.machine_info(),
                                         "failover_seconds": times}, indent=2) + "\n")
    shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Peak memory of vandelor while peers pin write data, on 127.0.0.1.

Each connection logs in as the allowed initiator (a session of its own) with the largest burst
lengths it may offer and InitialR2T=No, then sends every 4 MiB WRITE(10) the command window
admits, plus immediate ones, and sends all the data the target lets it send (immediate,
unsolicited and every R2T) except the last 512 bytes of each command: nothing ever completes,
and the target holds what arrived. Once nothing more is asked for, the target's peak resident
memory (VmHWM) is read from /proc. The runs are 1 to N connections, each with a fresh target.

A last run shows what a session keeps once it is quiet: one connection makes 16 complete 4 MiB
writes, stays logged in, and after 3 s without traffic the target's resident memory (VmRSS) is
read.

    bench/write_pin.py --binary build/bench/vandelor/iscsi/vandelor [--connections 4]
                       [--args "--write-memory 64"] [--json out.json]

The image is sparse and the writes all go to its first blocks, so the disk is never touched in
a way that matters.
"""

from __future__ import annotations

import argparse
import json
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time
from pathlib import Path

TARGET_IQN = "iqn.2026-12.net.vandelor.bench:pin"
INITIATOR_IQN = "iqn.2026-12.net.vandelor.bench:initiator"
WRITE_BYTES = 4 << 20
WITHHELD = 512
QUIET_SECONDS = 2.0


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def pad(data: bytes) -> bytes:
    return data + b"\0" * (-len(data) % 4)


def text(keys: list[tuple[str, str]]) -> bytes:
    return b"".join(f"{k}={v}".encode() + b"\0" for k, v in keys)


def bhs(byte0: int, byte1: int, data_len: int, rest: dict[int, bytes]) -> bytearray:
    b = bytearray(48)
    b[0], b[1] = byte0, byte1
    b[5:8] = data_len.to_bytes(3, "big")
    for offset, value in rest.items():
        b[offset : offset + len(value)] = value
    return b


class Pinner:
    """One connection that pins as much write data as the target lets it send."""

    def __init__(self, port: int, isid_last: int, withheld: int = WITHHELD):
        self.withheld = withheld
        self.done = 0  # commands answered with their status
        self.sock = socket.create_connection(("127.0.0.1", port))
        self.sock.setblocking(True)
        self.isid_last = isid_last
        self.cmd_sn = 1
        self.max_cmd_sn = 0
        self.exp_stat_sn = 0
        self.segment = 8192  # the target's MaxRecvDataSegmentLength, from its login answer
        self.first_burst = 65536
        self.next_itt = 1
        self.immediate_left = 8
        self.asked = 0  # bytes the target asked for or let come unasked
        self.buffer = b""

    def send(self, header: bytearray, data: bytes = b"") -> None:
        self.sock.settimeout(None)
        self.sock.sendall(bytes(header) + pad(data))

    def receive(self, timeout: float) -> tuple[bytes, bytes] | None:
        self.sock.settimeout(timeout)
        try:
            while len(self.buffer) < 48:
                chunk = self.sock.recv(65536)
                if not chunk:
                    return None
                self.buffer += chunk
            length = int.from_bytes(self.buffer[5:8], "big")
            total = 48 + length + (-length % 4)
            while len(self.buffer) < total:
                chunk = self.sock.recv(65536)
                if not chunk:
                    return None
                self.buffer += chunk
        except (socket.timeout, BlockingIOError):
            return None
        header, data = self.buffer[:48], self.buffer[48 : 48 + length]
        self.buffer = self.buffer[total:]
        if header[0] & 0x3F != 0x23:  # every target PDU but the login answer carries MaxCmdSN
            self.max_cmd_sn = max(self.max_cmd_sn, struct.unpack(">I", header[32:36])[0])
        return header, data

    def login(self) -> bool:
        """False when the target refuses the session (out of resources, say)."""
        keys = text([
            ("InitiatorName", INITIATOR_IQN), ("SessionType", "Normal"), ("TargetName", TARGET_IQN),
            ("ImmediateData", "Yes"), ("InitialR2T", "No"), ("FirstBurstLength", "16776192"),
            ("MaxBurstLength", "16776192"), ("MaxOutstandingR2T", "65535"),
            ("MaxRecvDataSegmentLength", "1048576"),
        ])
        isid = bytes([0x80, 0x12, 0x34, 0x56, 0x00, self.isid_last])
        header = bhs(0x43, 0x87, len(keys), {8: isid, 16: struct.pack(">I", 0x1000),
                                             24: struct.pack(">I", self.cmd_sn)})
        self.send(header, keys)
        answer = self.receive(10)
        if answer is None:
            raise SystemExit("no answer to a login")
        if answer[0][36] != 0:
            return False
        header, data = answer
        self.max_cmd_sn = struct.unpack(">I", header[32:36])[0]
        self.exp_stat_sn = struct.unpack(">I", header[24:28])[0] + 1
        for item in data.split(b"\0"):
            if b"=" in item:
                k, v = item.decode().split("=", 1)
                if k == "MaxRecvDataSegmentLength":
                    self.segment = int(v)
                if k == "FirstBurstLength":
                    self.first_burst = int(v)
        return True

    def data_out(self, itt: int, ttt: int, start: int, end: int, final_at: int) -> None:
        """Sends [start, end) of a command's data, never its last `withheld` bytes."""
        end = min(end, WRITE_BYTES - self.withheld)
        data_sn = 0
        offset = start
        while offset < end:
            n = min(self.segment, end - offset)
            final = 0x80 if offset + n == final_at else 0
            header = bhs(0x05, final, n, {16: struct.pack(">I", itt), 20: struct.pack(">I", ttt),
                                          28: struct.pack(">I", self.exp_stat_sn),
                                          36: struct.pack(">I", data_sn),
                                          40: struct.pack(">I", offset)})
            self.send(header, b"\xAB" * n)
            offset += n
            data_sn += 1

    def write(self, immediate: bool) -> None:
        itt = self.next_itt
        self.next_itt += 1
        cdb = bytes([0x2A, 0, 0, 0, 0, 0, 0]) + (WRITE_BYTES // 512).to_bytes(2, "big") + b"\0"
        unsolicited = min(self.first_burst, WRITE_BYTES)
        first = min(self.segment, unsolicited)
        more = first < unsolicited
        header = bhs(0x41 if immediate else 0x01, 0x20 | (0 if more else 0x80) | 1, first,
                     {16: struct.pack(">I", itt), 20: struct.pack(">I", WRITE_BYTES),
                      24: struct.pack(">I", self.cmd_sn), 28: struct.pack(">I", self.exp_stat_sn),
                      32: cdb.ljust(16, b"\0")})
        if not immediate:
            self.cmd_sn += 1
        self.send(header, b"\xCD" * first)
        self.asked += unsolicited
        if more:
            self.data_out(itt, 0xFFFFFFFF, first, unsolicited, unsolicited)

    def pump(self, timeout: float) -> int:
        """Sends what may be sent, then handles what came; returns how many PDUs came."""
        while self.cmd_sn <= self.max_cmd_sn:
            self.write(False)
        while self.immediate_left > 0:
            self.immediate_left -= 1
            self.write(True)
        count = 0
        while got := self.receive(timeout if count == 0 else 0.001):
            count += 1
            self.handle(*got)
        return count

    def handle(self, header: bytes, data: bytes) -> None:
        if header[0] & 0x3F == 0x21:  # SCSI Response
            self.done += 1
        if header[0] & 0x3F == 0x3F and data[:1] and data[0] & 0x3F == 0x01:
            # A write turned away (an immediate one the target has no room for): its data,
            # sent already, is dropped, not kept.
            self.asked -= min(self.first_burst, WRITE_BYTES)
        if header[0] & 0x3F == 0x31:  # R2T
            itt, ttt = struct.unpack(">II", header[16:24])
            offset, length = struct.unpack(">II", header[40:48])
            self.asked += length
            self.data_out(itt, ttt, offset, offset + length, offset + length)
        ttt = struct.unpack(">I", header[20:24])[0]
        if header[0] & 0x3F == 0x20 and ttt != 0xFFFFFFFF:  # a ping: the session stays alive
            self.send(bhs(0x40, 0x80, 0, {8: header[8:16], 16: struct.pack(">I", 0xFFFFFFFF),
                                          20: header[20:24], 24: struct.pack(">I", self.cmd_sn),
                                          28: struct.pack(">I", self.exp_stat_sn)}))


def peak_rss_kib(pid: int) -> tuple[int, int]:
    fields = {}
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        k, _, v = line.partition(":")
        fields[k] = v
    return int(fields["VmHWM"].split()[0]), int(fields["VmRSS"].split()[0])


def complete_writes(p: Pinner, count: int) -> None:
    """Writes `count` commands whole, one at a time."""
    p.immediate_left = 0
    for _ in range(count):
        p.write(False)
        target = p.done + 1
        while p.done < target:
            got = p.receive(10)
            if got is None:
                raise SystemExit("a write got no status")
            header, _ = got
            if header[0] & 0x3F == 0x21:
                p.done += 1
            elif header[0] & 0x3F == 0x31:
                itt, ttt = struct.unpack(">II", header[16:24])
                offset, length = struct.unpack(">II", header[40:48])
                p.data_out(itt, ttt, offset, offset + length, offset + length)


def run(binary: Path, extra_args: list[str], connections: int, idle: bool = False) -> dict:
    work = Path(tempfile.mkdtemp(prefix="vandelor-pin."))
    try:
        exe = work / "vandelor"
        shutil.copy2(binary, exe)
        image = work / "disk.img"
        with open(image, "wb") as f:
            f.truncate(256 << 20)
        port = free_port()
        (work / "config.xml").write_text(
            '<?xml version="1.0" encoding="UTF-8"?>\r\n'
            '<root app="vandelor" time="13.12.2026 22:00:00">\r\n'
            '  <console ip="" port="3260" debug_level="0"/>\r\n'
            f'  <target name="{TARGET_IQN}" ip="127.0.0.1" port="{port}" portal="1">\r\n'
            f'    <host name="{INITIATOR_IQN}" target_pwd="" initiator_pwd="">\r\n'
            f'      <lun id="0" type="0" path="{image}" capacity="{(256 << 20) // 512}"/>\r\n'
            "    </host>\r\n  </target>\r\n</root>\r\n")
        log = open(work / "console.log", "wb")
        proc = subprocess.Popen([str(exe), *extra_args], cwd=work, stdin=subprocess.PIPE,
                                stdout=log, stderr=log)
        try:
            for _ in range(100):
                if b"listening" in (work / "console.log").read_bytes():
                    break
                time.sleep(0.05)
            start_kib, _ = peak_rss_kib(proc.pid)
            if idle:
                p = Pinner(port, 1, withheld=0)
                if not p.login():
                    raise SystemExit("login refused")
                complete_writes(p, 16)
                time.sleep(3)
                peak_kib, now_kib = peak_rss_kib(proc.pid)
                p.sock.close()
                return {"start_mib": round(start_kib / 1024, 1), "peak_mib": round(peak_kib / 1024, 1),
                        "idle_rss_mib": round(now_kib / 1024, 1)}
            pinners = []
            refused = 0
            for i in range(connections):
                p = Pinner(port, i + 1)
                if p.login():
                    pinners.append(p)
                else:
                    p.sock.close()
                    refused += 1
            quiet_since = time.monotonic()
            while time.monotonic() - quiet_since < QUIET_SECONDS:
                if sum(p.pump(0.01) for p in pinners) > 0:
                    quiet_since = time.monotonic()
            peak_kib, now_kib = peak_rss_kib(proc.pid)
            asked = sum(p.asked for p in pinners)
            for p in pinners:
                p.sock.close()
            return {"connections": connections, "start_mib": round(start_kib / 1024, 1),
                    "peak_mib": round(peak_kib / 1024, 1), "rss_mib": round(now_kib / 1024, 1),
                    "asked_mib": round(asked / (1 << 20), 1), "refused": refused}
        finally:
            proc.terminate()
            proc.wait(timeout=30)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--binary", type=Path, required=True)
    parser.add_argument("--connections", type=int, default=4)
    parser.add_argument("--only", action="store_true",
                        help="only the run with --connections connections, not 1 to N")
    parser.add_argument("--args", default="", help="arguments for the target, e.g. --write-memory 64")
    parser.add_argument("--json", type=Path)
    opts = parser.parse_args()
    results = []
    for n in (opts.connections,) if opts.only else range(1, opts.connections + 1):
        r = run(opts.binary.resolve(), opts.args.split(), n)
        results.append(r)
        print(f"{n} connection(s): peak RSS {r['peak_mib']} MiB (at start {r['start_mib']} MiB), "
              f"data let in {r['asked_mib']} MiB"
              + (f", {r['refused']} login(s) refused" if r["refused"] else ""), flush=True)
    idle = run(opts.binary.resolve(), opts.args.split(), 1, idle=True)
    print(f"a quiet session after 16 complete 4 MiB writes: RSS {idle['idle_rss_mib']} MiB "
          f"(at start {idle['start_mib']} MiB, peak {idle['peak_mib']} MiB)", flush=True)
    if opts.json:
        opts.json.write_text(json.dumps({"binary": str(opts.binary), "args": opts.args,
                                         "results": results, "idle": idle}, indent=2) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())

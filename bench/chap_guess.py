#!/usr/bin/env python3
"""How fast a CHAP secret can be guessed against vandelor, on 127.0.0.1.

Each guesser logs in as the allowed initiator with AuthMethod CHAP, takes the target's MD5
challenge and answers it with a wrong secret, then starts over on a new connection as soon as the
answer comes. For a fixed window the answers are counted: refused as wrong (the target checked
the guess) and refused unchecked ("target error, service unavailable": too many wrong answers
lately). Guesses checked per second is the figure that matters. Each run has a fresh target, so
no run inherits another's failures. With --allowed, the allowed initiator logs in with the right
secret from 127.0.0.2 in the middle of each run, and the time its CHAP answer took is shown.

    bench/chap_guess.py --binary build/bench/vandelor/iscsi/vandelor [--connections 1,16]
                        [--seconds 10] [--allowed] [--json out.json]
"""

from __future__ import annotations

import argparse
import hashlib
import json
import shutil
import socket
import struct
import subprocess
import tempfile
import threading
import time
from pathlib import Path

TARGET_IQN = "iqn.2026-12.net.vandelor.bench:chap"
INITIATOR_IQN = "iqn.2026-12.net.vandelor.bench:initiator"
SECRET = "bench-target-secret"
WRONG = "bench-wrong-guess"


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def text(keys: list[tuple[str, str]]) -> bytes:
    return b"".join(f"{k}={v}".encode() + b"\0" for k, v in keys)


def login_pdu(flags: int, keys: bytes) -> bytes:
    b = bytearray(48)
    b[0], b[1] = 0x43, flags  # Login request, immediate
    b[5:8] = len(keys).to_bytes(3, "big")
    b[8:14] = bytes([0x80, 0x12, 0x34, 0x56, 0x00, 0x01])
    b[16:20] = struct.pack(">I", 0x1000)
    return bytes(b) + keys + b"\0" * (-len(keys) % 4)


def receive(sock: socket.socket) -> tuple[bytes, dict[str, str]] | None:
    buf = b""
    while len(buf) < 48:
        chunk = sock.recv(65536)
        if not chunk:
            return None
        buf += chunk
    length = int.from_bytes(buf[5:8], "big")
    total = 48 + length + (-length % 4)
    while len(buf) < total:
        chunk = sock.recv(65536)
        if not chunk:
            return None
        buf += chunk
    keys = {}
    for item in buf[48 : 48 + length].split(b"\0"):
        if b"=" in item:
            k, v = item.decode().split("=", 1)
            keys[k] = v
    return buf[:48], keys


def attempt(port: int, secret: str, source: str = "127.0.0.1") -> tuple[int, int] | None:
    """(status class, detail) of the answer to one CHAP response; None when none came."""
    with socket.socket() as s:
        s.settimeout(15)
        s.bind((source, 0))
        s.connect(("127.0.0.1", port))
        security_to_operational = 0x81  # T, CSG security, NSG operational
        s.sendall(login_pdu(security_to_operational, text([
            ("InitiatorName", INITIATOR_IQN), ("SessionType", "Normal"),
            ("TargetName", TARGET_IQN), ("AuthMethod", "CHAP")])))
        if receive(s) is None:
            return None
        s.sendall(login_pdu(0x00, text([("CHAP_A", "5")])))
        got = receive(s)
        if got is None or "CHAP_C" not in got[1]:
            return None
        identifier = int(got[1]["CHAP_I"])
        challenge = bytes.fromhex(got[1]["CHAP_C"][2:])
        digest = hashlib.md5(bytes([identifier]) + secret.encode() + challenge).hexdigest()
        s.sendall(login_pdu(security_to_operational,
                            text([("CHAP_N", INITIATOR_IQN), ("CHAP_R", "0x" + digest)])))
        got = receive(s)
        if got is None:
            return None
        return got[0][36], got[0][37]


def start_target(binary: Path, work: Path) -> tuple[subprocess.Popen, int]:
    exe = work / "vandelor"
    shutil.copy2(binary, exe)
    image = work / "disk.img"
    with open(image, "wb") as f:
        f.truncate(64 << 20)
    port = free_port()
    (work / "config.xml").write_text(
        '<?xml version="1.0" encoding="UTF-8"?>\r\n'
        '<root app="vandelor" time="14.12.2026 03:00:00">\r\n'
        '  <console ip="" port="3260" debug_level="0"/>\r\n'
        f'  <target name="{TARGET_IQN}" ip="127.0.0.1" port="{port}" portal="1">\r\n'
        f'    <host name="{INITIATOR_IQN}" target_pwd="{SECRET}" initiator_pwd="">\r\n'
        f'      <lun id="0" type="0" path="{image}" capacity="{(64 << 20) // 512}"/>\r\n'
        "    </host>\r\n  </target>\r\n</root>\r\n")
    (work / "config.xml").chmod(0o600)
    log = open(work / "console.log", "wb")
    proc = subprocess.Popen([str(exe)], cwd=work, stdin=subprocess.PIPE, stdout=log, stderr=log)
    for _ in range(200):
        if b"listening" in (work / "console.log").read_bytes():
            return proc, port
        if proc.poll() is not None:
            break
        time.sleep(0.05)
    raise SystemExit("the target did not start:\n" + (work / "console.log").read_text())


def run(binary: Path, connections: int, seconds: float, allowed: bool) -> dict:
    work = Path(tempfile.mkdtemp(prefix="vandelor-chap."))
    proc, port = start_target(binary, work)
    counts = {"checked": 0, "not_now": 0, "other": 0, "unanswered": 0}
    lock = threading.Lock()
    start = time.monotonic()
    end = start + seconds

    def guess() -> None:
        while time.monotonic() < end:
            try:
                r = attempt(port, WRONG)
            except OSError:
                r = None
            if time.monotonic() > end:
                return  # answered after the window: not counted
            kind = ("unanswered" if r is None else "checked" if r == (0x02, 0x01)
                    else "not_now" if r == (0x03, 0x01) else "other")
            with lock:
                counts[kind] += 1

    try:
        threads = [threading.Thread(target=guess) for _ in range(connections)]
        for t in threads:
            t.start()
        result = {"connections": connections, "seconds": seconds}
        if allowed:
            time.sleep(seconds / 2)
            t0 = time.monotonic()
            r = attempt(port, SECRET, "127.0.0.2")
            result["allowed_ms"] = round((time.monotonic() - t0) * 1000, 1)
            result["allowed_status"] = "success" if r == (0, 0) else repr(r)
        for t in threads:
            t.join()
        result.update(counts)
        result["checked_per_s"] = round(counts["checked"] / seconds, 2)
        result["answered_per_s"] = round((counts["checked"] + counts["not_now"]) / seconds, 1)
        return result
    finally:
        proc.terminate()
        proc.wait(timeout=30)
        shutil.rmtree(work, ignore_errors=True)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--binary", type=Path, required=True)
    parser.add_argument("--connections", default="1,16")
    parser.add_argument("--seconds", type=float, default=10)
    parser.add_argument("--allowed", action="store_true")
    parser.add_argument("--json", type=Path)
    args = parser.parse_args()
    results = []
    for n in (int(x) for x in args.connections.split(",")):
        r = run(args.binary, n, args.seconds, args.allowed)
        print(json.dumps(r), flush=True)
        results.append(r)
    if args.json:
        args.json.write_text(json.dumps(results, indent=2) + "\n")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())

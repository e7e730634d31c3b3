#!/usr/bin/python3
"""The metrics file as Prometheus reads it: parsed by prometheus_client's own text parser after
a known workload from real initiators on 127.0.0.1, its counters match what was done.

    metrics_test.py VANDELOR_BINARY
"""
import os
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import time
import unittest

from prometheus_client.parser import text_string_to_metric_families

BINARY = None
IQN = "iqn.2026-01.test.vandelor:allowed"
CONFIG = """<?xml version="1.0" encoding="UTF-8"?>
<root app="vandelor" time="test">
  <console ip="" port="3260" debug_level="1"/>
  <target name="vandelor" ip="127.0.0.1" port="{port}" portal="1">
    <host name="{iqn}" target_pwd="" initiator_pwd="">
      <lun id="3" type="0" path="{image}" capacity="131072"/>
    </host>
  </target>
</root>
"""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def samples(path):
    """{(name, frozenset(labels)): value} of every sample in the file."""
    with open(path, encoding="utf-8") as f:
        text = f.read()
    found = {}
    for family in text_string_to_metric_families(text):
        for s in family.samples:
            found[(s.name, frozenset(s.labels.items()))] = s.value
    return found


def value(found, name, **labels):
    """The one sample of `name` whose labels include `labels`."""
    wanted = frozenset(labels.items())
    matches = [v for (n, have), v in found.items() if n == name and wanted <= have]
    assert len(matches) == 1, f"{len(matches)} samples of {name} with {labels}"
    return matches[0]


class Target:
    """vandelor in a folder of its own, with --metrics-file."""

    def __init__(self, folder, metrics):
        self.folder = folder
        self.port = free_port()
        image = os.path.join(folder, "disk.img")
        with open(image, "wb") as f:
            f.truncate(64 << 20)
        self.config = os.path.join(folder, "config.xml")
        with open(self.config, "w", encoding="utf-8") as f:
            f.write(CONFIG.format(port=self.port, iqn=IQN, image=image))
        self.console = os.path.join(folder, "console.txt")
        self.args = [BINARY, "--config", self.config, "--state-dir",
                     os.path.join(folder, "state"), "--metrics-file", metrics]
        self.process = None

    def start(self):
        with open(self.console, "w") as out:
            self.process = subprocess.Popen(self.args, stdout=out, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline:
            if "listening on" in self.text():
                return True
            if self.process.poll() is not None:
                return False
            time.sleep(0.05)
        raise AssertionError("the target neither listened nor ended within 15 s")

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        return self.process.wait(timeout=20)

    def text(self):
        with open(self.console, encoding="utf-8", errors="replace") as f:
            return f.read()

    def kill(self):
        if self.process and self.process.poll() is None:
            self.process.kill()
            self.process.wait(timeout=10)


def run(args):
    return subprocess.run(args, capture_output=True, text=True, timeout=60)


class MetricsFileTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory(prefix="vandelor-metrics.")
        self.metrics_dir = os.path.join(self.dir.name, "textfile")
        os.mkdir(self.metrics_dir)
        self.metrics = os.path.join(self.metrics_dir, "vandelor.prom")
        self.target = Target(self.dir.name, self.metrics)

    def tearDown(self):
        self.target.kill()
        self.dir.cleanup()

    def test_counters_match_a_known_workload(self):
        self.assertTrue(self.target.start(), self.target.text())
        # Written before the first initiator comes: a scrape never finds it missing.
        first = samples(self.metrics)
        self.assertEqual(value(first, "vandelor_build_info", version=self.version()), 1)
        self.assertEqual(value(first, "vandelor_scsi_commands_total", lun="3", kind="read"), 0)

        writes, reads = 5, 3
        options = (f"driver=iscsi,transport=tcp,portal=127.0.0.1:{self.target.port},"
                   f"target=vandelor,lun=3,initiator-name={IQN}")
        commands = []
        for i in range(writes):
            commands += ["-c", f"write -P 0x5a {i * 64}k 64k"]
        for i in range(reads):
            commands += ["-c", f"read -P 0x5a {i * 32}k 32k"]
        io = run(["qemu-io", "--image-opts", options] + commands)
        self.assertEqual(io.returncode, 0, io.stdout + io.stderr)
        self.assertNotIn("fail", io.stdout + io.stderr)
        refused = run(["iscsi-inq", "-i", "iqn.2026-01.test.vandelor:stranger",
                       f"iscsi://127.0.0.1:{self.target.port}/vandelor/3"])
        self.assertNotEqual(refused.returncode, 0)

        self.assertEqual(self.target.stop(), 0, self.target.text())
        found = samples(self.metrics)
        lun = {"lun": "3"}
        self.assertEqual(value(found, "vandelor_scsi_commands_total", kind="write", **lun), writes)
        self.assertEqual(value(found, "vandelor_scsi_commands_total", kind="read", **lun), reads)
        self.assertEqual(value(found, "vandelor_written_bytes_total", **lun), writes * 65536)
        self.assertEqual(value(found, "vandelor_read_bytes_total", **lun), reads * 32768)
        refusals = {dict(labels)["reason"]: v for (name, labels), v in found.items()
                    if name == "vandelor_logins_refused_total"}
        self.assertEqual(refusals.pop("authorization_failure"), 1)
        self.assertEqual(set(refusals.values()), {0}, refusals)
        # qemu's first command meets the unit attention of a new nexus; nothing else fails.
        errors = {dict(labels)["sense_key"]: v for (name, labels), v in found.items()
                  if name == "vandelor_scsi_errors_total"}
        self.assertGreaterEqual(errors.pop("unit_attention"), 1)
        self.assertEqual(set(errors.values()), {0}, errors)
        self.check_histogram(found)
        # Everyone has left: nothing is open and no write memory is taken.
        self.assertEqual(value(found, "vandelor_sessions"), 0)
        self.assertEqual(value(found, "vandelor_connections"), 0)
        self.assertEqual(value(found, "vandelor_connections_accepted_total"), 2)
        self.assertEqual(value(found, "vandelor_write_memory_used_bytes"), 0)
        self.assertEqual(value(found, "vandelor_write_memory_budget_bytes"), 256 << 20)
        # Replaced whole each time: no temporary is left, and any user may read it.
        self.assertEqual(os.listdir(self.metrics_dir), ["vandelor.prom"])
        self.assertEqual(stat.S_IMODE(os.stat(self.metrics).st_mode), 0o644)

    def check_histogram(self, found):
        commands = sum(v for (name, labels), v in found.items()
                       if name == "vandelor_scsi_commands_total")
        buckets = sorted((float(dict(labels)["le"]), v) for (name, labels), v in found.items()
                         if name == "vandelor_scsi_command_duration_seconds_bucket")
        counts = [v for _, v in buckets]
        self.assertEqual(counts, sorted(counts), "buckets are cumulative")
        self.assertEqual(buckets[-1], (float("inf"), commands))
        self.assertEqual(value(found, "vandelor_scsi_command_duration_seconds_count", lun="3"),
                         commands)
        self.assertGreater(value(found, "vandelor_scsi_command_duration_seconds_sum", lun="3"), 0)

    def test_sessions_and_connections_while_logged_in(self):
        self.assertTrue(self.target.start(), self.target.text())
        options = (f"driver=iscsi,transport=tcp,portal=127.0.0.1:{self.target.port},"
                   f"target=vandelor,lun=3,initiator-name={IQN}")
        # A session kept open while the file is written again (every 5 s).
        qemu = subprocess.Popen(["qemu-io", "--image-opts", options], stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        try:
            deadline = time.monotonic() + 20
            found = {}
            while time.monotonic() < deadline:
                found = samples(self.metrics)
                if value(found, "vandelor_sessions") == 1:
                    break
                time.sleep(0.2)
            self.assertEqual(value(found, "vandelor_sessions"), 1)
            self.assertEqual(value(found, "vandelor_connections"), 1)
            # The session's reservation of write memory.
            self.assertGreater(value(found, "vandelor_write_memory_used_bytes"), 0)
        finally:
            qemu.communicate("quit\n", timeout=30)

    def test_a_metrics_file_that_cannot_be_written_stops_the_start(self):
        os.rmdir(self.metrics_dir)
        self.assertFalse(self.target.start())
        self.assertEqual(self.target.process.wait(timeout=10), 1)
        self.assertIn("the metrics file " + self.metrics + " cannot be written", self.target.text())

    def version(self):
        return run([BINARY, "--version"]).stdout.split()[-1]


if __name__ == "__main__":
    BINARY = sys.argv.pop(1)
    unittest.main(verbosity=2)

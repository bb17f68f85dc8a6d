"""What the attack benchmarks of orvelo-relay and orvelo-server share: the figures of the
program under test from /proc, its stop, a free loopback port (the tests' own) and the
Markdown table."""
import os
import subprocess
import sys
import time

# The free loopback port is the tests' own (tests/support/ports.py).
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support"))
from ports import free_port  # noqa: E402,F401

TICK = os.sysconf("SC_CLK_TCK")


def status_mib(pid, field="VmHWM"):
    """A memory field of /proc/PID/status (VmHWM: the peak, VmRSS: now) in MiB."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) / 1024
    return float("nan")


def cpu_s(pid):
    """User + system CPU seconds the process has used."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


class Watch:
    """A process's CPU time and peak memory from now on."""

    def __init__(self, pid):
        self.pid = pid
        self.peak_before = status_mib(pid)
        self.cpu_before = cpu_s(pid)
        self.start = time.monotonic()

    def peak(self):
        return status_mib(self.pid)

    def cpu(self):
        return cpu_s(self.pid) - self.cpu_before

    def cpu_per_s(self):
        return self.cpu() / (time.monotonic() - self.start)


def stop(proc):
    """Asks the process to end, and ends it when it has not within 20 s."""
    proc.terminate()
    try:
        proc.wait(20)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def table_head(*columns):
    print("| " + " | ".join(columns) + " |")
    print("|" + "---|" * len(columns))


def table_row(*cells):
    print("| " + " | ".join(str(c) for c in cells) + " |", flush=True)

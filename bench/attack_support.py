"""What the attack benchmarks of orvelo-relay and orvelo-server share: the figures of the
program under test from /proc, its stop, a free loopback port and the Markdown table."""
import os
import random
import socket
import subprocess
import time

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


def free_port():
    """A port free a moment ago on every local address, drawn below the kernel's range
    for outgoing connections: the client sockets of tests running beside this one never
    hold it when the program under test binds it."""
    with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
        low = int(f.read().split()[0])
    while True:
        port = random.randint(max(1024, low - 12000), low - 1)
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
            s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
            try:
                s.bind(("::", port))
            except OSError:
                continue
            return port


def table_head(*columns):
    print("| " + " | ".join(columns) + " |")
    print("|" + "---|" * len(columns))


def table_row(*cells):
    print("| " + " | ".join(str(c) for c in cells) + " |", flush=True)

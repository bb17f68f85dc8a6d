#!/usr/bin/env python3
"""The media server's peak memory (VmHWM) with K ffmpeg readers, run as orvelo-server
of a package installs it: amd64 natively and a board's architecture under qemu user
emulation (whose figure includes the emulator's own memory). Loopback only.

Usage: relay_memory.py DIST_DIR [--readers K] [--seconds S] [ARCH...]   (default: amd64 arm64)
Example: tests/packaging/relay_memory.py dist --readers 10 amd64 arm64"""

import argparse
import glob
import os
import subprocess
import sys
import tempfile
import time

import debs


def status_kib(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    raise KeyError(key)


def measure(deb, arch, readers, seconds):
    debs.ensure_emulation(arch)
    with tempfile.TemporaryDirectory(prefix=f"orvelo-mem-{arch}-") as root:
        debs.unpack(deb, root)
        with debs.Server(root) as server:
            if not debs.wait_until(lambda: debs.accepting(server.rtmp_port), 60):
                sys.exit(f"{arch}: the media server did not start: {server.relay_log()}")
            pid = server.relay_pid()
            url = server.play_url()
            pub = debs.publisher(url, seconds + 120, os.path.join(server.tmp.name, "publisher.log"))
            procs = []
            try:
                frames, out = debs.read_frames(url, 10)
                if frames < 10:
                    sys.exit(f"{arch}: no stream reached a first reader: {out}")
                idle = status_kib(pid, "VmHWM")
                frames_each = seconds * 25
                procs = [subprocess.Popen(debs.reader_command(url, frames_each), stdout=subprocess.PIPE,
                                          stderr=subprocess.DEVNULL, text=True)
                         for _ in range(readers)]
                outs = [p.communicate(timeout=seconds + 90)[0] for p in procs]
                got = [sum(1 for line in o.splitlines() if line.startswith("0,")) for o in outs]
                return idle, status_kib(pid, "VmHWM"), got, frames_each
            finally:
                for p in procs + [pub]:
                    p.kill()
                    p.wait()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("dist")
    ap.add_argument("--readers", type=int, default=10)
    ap.add_argument("--seconds", type=int, default=20)
    ap.add_argument("archs", nargs="*", default=["amd64", "arm64"])
    a = ap.parse_intermixed_args()
    print(f"{'arch':6} {'VmHWM before readers':>21} {'VmHWM with readers':>19}  frames per reader")
    for arch in a.archs:
        [deb] = glob.glob(os.path.join(a.dist, f"orvelo-server_*_{arch}.deb"))
        idle, peak, got, wanted = measure(deb, arch, a.readers, a.seconds)
        print(f"{arch:6} {idle:>17} KiB {peak:>15} KiB  {min(got)}..{max(got)} of {wanted}"
              f" ({a.readers} readers)")
        time.sleep(1)


if __name__ == "__main__":
    main()

"""Time from launching `orvelo` to the first frame that shows the painted panel, under
a private Xvfb, beside the same panel opened from files in WebKitGTK's MiniBrowser.

Each run uses a fresh user (HOME, XDG_RUNTIME_DIR, LOCALAPPDATA), so the program
installs its media server and writes its settings as on a first start. Prints each
run, the medians and their ratio.

    ORVELO_BIN_DIR=build/bin python3 bench/shell/launch_bench.py [runs]
"""

import os
import shutil
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "shell"))

import harness  # noqa: E402
from harness import Desktop  # noqa: E402

MINIBROWSER = "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser"
# MiniBrowser's tool bar is light; only the page below it is looked at.
PEER_SKIP_TOP = 120


def time_to_paint(desk, argv, skip_top=0):
    started = time.monotonic()
    p = subprocess.Popen(argv, env=desk.env(), cwd=desk.home, stdin=subprocess.DEVNULL,
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    desk.processes.append(p)
    rc, _ = desk.xwin("wait-painted", "Orvelo", 60000, skip_top, timeout=120)
    elapsed = time.monotonic() - started
    p.terminate()
    try:
        p.wait(timeout=60)
    except subprocess.TimeoutExpired:
        p.kill()
    if rc != 0:
        raise RuntimeError(f"{argv[0]} never painted the panel")
    return elapsed


def one(kind):
    desk = Desktop()
    try:
        if kind == "orvelo":
            return time_to_paint(desk, [harness.ORVELO])
        pages = os.path.join(desk.tmp.name, "frontend")
        shutil.copytree(os.path.join(ROOT, "frontend"), pages)
        return time_to_paint(desk, [MINIBROWSER, "file://" + os.path.join(pages, "index.html")],
                             PEER_SKIP_TOP)
    finally:
        desk.close()


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    harness.become_subreaper()  # so that the web processes left behind can be reaped
    results = {"orvelo": [], "MiniBrowser": []}
    for i in range(runs):
        for kind in results:  # interleaved, so that load on the machine hits both alike
            t = one(kind)
            results[kind].append(t)
            print(f"run {i + 1} {kind:12s} {t * 1000:7.0f} ms", flush=True)
    medians = {k: statistics.median(v) for k, v in results.items()}
    for kind, m in medians.items():
        print(f"median {kind:12s} {m * 1000:7.0f} ms")
    print(f"ratio orvelo / MiniBrowser: {medians['orvelo'] / medians['MiniBrowser']:.2f}")


if __name__ == "__main__":
    main()

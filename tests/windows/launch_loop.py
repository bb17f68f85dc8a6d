#!/usr/bin/env python3
"""orvelo.exe launched again and again under Wine, as a user starts it:
    launch_loop.py ORVELO_EXE STANDIN_RUNTIME WINE_PREFIX [--launches N] [--within SECONDS]

Each launch gets a fresh data folder with a free RTMP port, opens its window with the
stand-in WebView2 runtime, and must have its media server accepting connections on
127.0.0.1 at that port within SECONDS (10 by default); then its window is closed with
Alt+F4, and the program must end with status 0 and leave no media server behind. The
prefix is made anew once and then reused by every launch. A launch that fails is told
with what was left to see (the server's log, the media servers, the program's standard
error) and the loop goes on; the exit status is 1 when any launch failed."""
import argparse
import os
import subprocess
import sys
import time

from wine_desktop import WineDesktop, wait_until
from ports import accepting  # noqa: E402  (wine_desktop puts tests/support on the path)


def one_launch(desk, exe, within):
    """None when the launch did all it should, else what went wrong."""
    desk.fresh_settings()
    log = os.path.join(desk.local, "Orvelo", "mediamtx.log")
    started = time.monotonic()
    program = desk.launch(exe)
    listening = wait_until(lambda: accepting(desk.rtmp_port), within, 0.1)
    took = time.monotonic() - started
    problems = []
    if not listening:
        size = os.path.getsize(log) if os.path.exists(log) else None
        problems.append(f"nothing listened on {desk.rtmp_port} within {within} s (mediamtx.log: "
                        f"{'missing' if size is None else f'{size} bytes'}; media servers: {desk.media_servers()})")
    window = desk.find_window(timeout=30)
    if window is None:
        ended = program.poll()
        problems.append("no window" + ("" if ended is None else f" (the program had ended with status {ended})"))
        program.kill()
    else:
        desk.key(window, "alt+F4")
    try:
        rc = program.wait(timeout=60)
        if rc != 0 and window is not None:
            problems.append(f"ended with status {rc}")
    except subprocess.TimeoutExpired:
        problems.append("did not end after its window closed")
        program.kill()
        program.wait()
    if not wait_until(lambda: not desk.media_servers(), 10):
        problems.append(f"media servers left: {desk.media_servers()}")
    if problems:
        stderr = WineDesktop.stderr_of(program).strip()
        return took, "; ".join(problems) + (f"\n    standard error:\n{stderr}" if stderr else "")
    return took, None


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("exe")
    parser.add_argument("standin")
    parser.add_argument("prefix")
    parser.add_argument("--launches", type=int, default=20)
    parser.add_argument("--within", type=float, default=10.0)
    args = parser.parse_args()

    desk = WineDesktop(os.path.abspath(args.prefix), os.path.abspath(args.standin))
    failed = 0
    try:
        for n in range(1, args.launches + 1):
            took, problem = one_launch(desk, os.path.abspath(args.exe), args.within)
            if problem:
                failed += 1
                print(f"launch {n}: FAILED: {problem}", flush=True)
            else:
                print(f"launch {n}: listening after {took:.1f} s", flush=True)
    finally:
        desk.close()
    print(f"{args.launches - failed} of {args.launches} launches listened within {args.within:g} s")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())

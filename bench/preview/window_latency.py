"""How far behind live the panel's preview plays in the desktop window (WebKitGTK),
and how soon it shows, against an RTMP reader (ffmpeg) of the same stream.

A real ffmpeg publisher (-re, 1280x720 at 25 fps, a key frame every second) sends to
the window's own media server. The relay passes the publisher's timestamps on
unchanged; the page plays them from 0 (a SourceBuffer in sequence mode), and its
buffer's timestampOffset turns the video's time back into the stream's. The live edge
is where an RTMP reader of the same stream (ffprobe, packet by packet as they arrive)
finds it: the smallest wall time less timestamp of its packets. The preview's delay
behind live is then the wall time less that edge less the picture's stream time,
sampled every second over a minute, with the page's own lag (the newest buffered
picture less the current time) beside it.
Time to picture: the page opened (loaded again) until its video shows a decoded frame;
the peer: `ffmpeg -i rtmp://... -frames:v 1` until its first decoded frame.

    cmake --build build --target orvelo xwin
    ORVELO_BIN_DIR=build/bin python3 bench/preview/window_latency.py [SECONDS] [TRIES]
"""

import os
import statistics
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "shell"))
import harness  # noqa: E402
from harness import Desktop  # noqa: E402
from webdriver_test import WebDriver  # noqa: E402

KEY = "clave-de-prueba"


def ffmpeg_first_frame(url):
    started = time.monotonic()
    subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-i", url, "-frames:v", "1", "-f", "null", "-"],
                   stdin=subprocess.DEVNULL, capture_output=True, timeout=30)
    return time.monotonic() - started


class LiveEdge:
    """The smallest wall time less timestamp of the stream's video packets, as an RTMP
    reader gets them."""

    def __init__(self, url):
        self.offset = None
        self.proc = subprocess.Popen(
            ["stdbuf", "-oL", "ffprobe", "-v", "error", "-select_streams", "v", "-show_entries",
             "packet=pts_time", "-of", "csv=p=0", "-i", url],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            try:
                offset = time.time() - float(line.strip().rstrip(","))
            except ValueError:
                continue
            if self.offset is None or offset < self.offset:
                self.offset = offset

    def close(self):
        self.proc.kill()
        self.proc.wait()


def main():
    seconds = int(sys.argv[1]) if len(sys.argv) > 1 else 60
    tries = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    harness.become_subreaper()
    desk = Desktop()
    driver = None
    publisher = None
    edge = None
    try:
        driver = WebDriver(desk)
        driver.start()
        url = f"rtmp://127.0.0.1:{desk.rtmp_port}/live/{KEY}"
        publisher = subprocess.Popen(
            ["ffmpeg", "-hide_banner", "-loglevel", "error", "-re",
             "-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=25", "-f", "lavfi", "-i", "sine=sample_rate=48000",
             "-c:v", "libx264", "-preset", "veryfast", "-tune", "zerolatency", "-g", "25", "-b:v", "3M",
             "-c:a", "aac", "-t", str(seconds + 120), "-f", "flv", url],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        def state():
            return driver.run("""
                const video = document.getElementById('previewVideo');
                const ranges = video.buffered;
                return {state: document.getElementById('previewFrame').dataset.state,
                        time: video.currentTime, decoded: video.readyState >= 2 && video.videoWidth > 0,
                        streamTime: preview.buffer ? video.currentTime - preview.buffer.timestampOffset : null,
                        newest: ranges.length ? ranges.end(ranges.length - 1) : null,
                        now: Date.now() / 1000};""")["value"]

        if not harness.wait_until(lambda: state()["state"] == "playing", 60, 0.2):
            sys.exit(f"the preview did not play: {state()}")
        edge = LiveEdge(url)
        if not harness.wait_until(lambda: edge.offset is not None, 30, 0.1):
            sys.exit("ffprobe did not read the stream")

        behind, lag = [], []
        for _ in range(seconds):
            time.sleep(1)
            s = state()
            behind.append(s["now"] - edge.offset - s["streamTime"])
            if s["newest"] is not None:
                lag.append(s["newest"] - s["time"])

        page, peer = [], []
        for _ in range(tries):
            opened = time.monotonic()
            driver.refresh()
            harness.wait_until(lambda: state()["decoded"] and state()["time"] > 0, 30, 0.02)
            page.append(time.monotonic() - opened)
            peer.append(ffmpeg_first_frame(url))

        def line(name, values):
            values = sorted(values)
            p95 = values[min(len(values) - 1, int(0.95 * len(values)))]
            return (f"| {name} | {statistics.median(values):.2f} | {p95:.2f} | {values[-1]:.2f} | "
                    f"{len(values)} |")

        print("| desktop window (WebKitGTK) | median s | p95 s | max s | samples |")
        print("|---|---|---|---|---|")
        print(line(f"preview behind live over {seconds} s", behind))
        print(line("the page's own lag (newest buffered - current)", lag))
        print(line("page opened -> preview's first picture", page))
        print(line("peer: ffmpeg RTMP reader -> first decoded frame", peer))
        print(f"\nfirst picture, preview / ffmpeg (medians): {statistics.median(page) / statistics.median(peer):.2f}")
    finally:
        if edge:
            edge.close()
        if publisher:
            publisher.kill()
            publisher.wait()
        if driver:
            driver.close()
        desk.close()


if __name__ == "__main__":
    main()

"""Running the programs of Orvelo's Debian packages from temporary roots: unpacking,
emulating a board's architecture with qemu user emulation, orvelo-server with a data
folder of its own, and ffmpeg publishing to and reading from its RTMP server on
loopback. Shared by packaging_test.py and relay_memory.py."""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from ports import accepting, free_port  # noqa: E402,F401  (accepting: the package tests use it from here)

# Debian architecture -> (ELF class, ELF machine, binfmt_misc entry of qemu-user-static).
ARCHS = {
    "amd64": (2, 0x3E, None),
    "arm64": (2, 0xB7, "qemu-aarch64"),
    "armhf": (1, 0x28, "qemu-arm"),
}
BINFMT = "/proc/sys/fs/binfmt_misc"


def elf_arch(path):
    """The Debian architecture an ELF executable was built for, or None."""
    with open(path, "rb") as f:
        head = f.read(20)
    if head[:4] != b"\x7fELF":
        return None
    machine = int.from_bytes(head[18:20], "little")
    return next((a for a, (cls, m, _) in ARCHS.items() if (cls, m) == (head[4], machine)), None)


def unpack(deb, root):
    subprocess.run(["dpkg-deb", "-x", deb, root], check=True)


def field(deb, name):
    return subprocess.run(["dpkg-deb", "-f", deb, name], check=True, capture_output=True,
                          text=True).stdout.strip()


def ensure_emulation(arch):
    """Makes the kernel run `arch` executables through qemu-user-static. Raises
    RuntimeError with the reason when that cannot be done."""
    entry = ARCHS[arch][2]
    if entry is None:
        return
    if not os.path.exists(os.path.join(BINFMT, "status")):
        if os.geteuid() != 0:
            raise RuntimeError(f"binfmt_misc is not mounted at {BINFMT} and mounting it needs root")
        r = subprocess.run(["mount", "-t", "binfmt_misc", "binfmt_misc", BINFMT],
                           capture_output=True, text=True)
        if r.returncode != 0:
            raise RuntimeError(f"cannot mount binfmt_misc: {r.stderr.strip()}")
    path = os.path.join(BINFMT, entry)
    if not _enabled(path):
        if shutil.which("update-binfmts") is None or not os.path.exists(f"/usr/share/binfmts/{entry}"):
            raise RuntimeError(f"{entry} is not registered and qemu-user-static/binfmt-support "
                               "are not installed")
        r = subprocess.run(["update-binfmts", "--enable", entry], capture_output=True, text=True)
        if not _enabled(path):
            raise RuntimeError(f"cannot register {entry} with binfmt_misc: "
                               f"{(r.stdout + r.stderr).strip() or 'no reason given'}")


def _enabled(path):
    try:
        with open(path) as f:
            return f.readline().strip() == "enabled"
    except OSError:
        return False


def wait_until(check, seconds, step=0.2):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if check():
            return True
        time.sleep(step)
    return check()


class Server:
    """orvelo-server from an unpacked root, on loopback, with its own data folder whose
    config.json names a free RTMP port. Use as a context manager."""

    def __init__(self, root, start_seconds=90):
        self.root = root
        self.start_seconds = start_seconds
        self.tmp = tempfile.TemporaryDirectory(prefix="orvelo-pkg-")
        self.data = os.path.join(self.tmp.name, "data")
        os.mkdir(self.data)
        self.rtmp_port = free_port()
        self.key = "clave-de-prueba"
        with open(os.path.join(self.data, "config.json"), "w") as f:
            json.dump({"rtmp_port": self.rtmp_port, "stream_key": self.key}, f)
        self.port = free_port()
        self.log_path = os.path.join(self.tmp.name, "server.log")
        self.proc = None

    def __enter__(self):
        with open(self.log_path, "wb") as log:
            self.proc = subprocess.Popen(
                [os.path.join(self.root, "usr/bin/orvelo-server"),
                 "--listen", f"127.0.0.1:{self.port}", "--data-dir", self.data],
                stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
        wait_until(lambda: "escuchando" in self.log() or self.proc.poll() is not None,
                   self.start_seconds)
        if "escuchando" not in self.log():
            log, code = self.log(), self.proc.poll()
            self.__exit__()
            raise RuntimeError(f"orvelo-server did not start (exit status {code}): {log}")
        return self

    def __exit__(self, *exc):
        self.proc.terminate()
        try:
            self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.tmp.cleanup()

    def log(self):
        with open(self.log_path, errors="replace") as f:
            return f.read()

    def relay_log(self):
        try:
            with open(os.path.join(self.data, "mediamtx.log"), errors="replace") as f:
                return f.read()
        except OSError:
            return "(no mediamtx.log)"

    def get(self, path):
        """(status, content type, body) of a GET on the server."""
        with urllib.request.urlopen(f"http://127.0.0.1:{self.port}{path}", timeout=30) as r:
            return r.status, r.headers.get("Content-Type", ""), r.read()

    def play_url(self):
        """The status's playback URL, pointed at loopback."""
        status = json.loads(self.get("/api/status")[2])
        return re.sub(r"^rtmp://[^:/]+:", "rtmp://127.0.0.1:", status["rtmp_play"])

    def relay_pid(self):
        """The pid of the media server this server started, or None."""
        runtime = os.path.join(self.data, "runtime")
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                with open(f"/proc/{pid}/cmdline", "rb") as f:
                    args = f.read().split(b"\0")
            except OSError:
                continue
            if any(a.startswith(runtime.encode()) for a in args):
                return int(pid)
        return None


def publisher(url, seconds, log_path):
    """ffmpeg publishing a test picture and tone (H.264/AAC) to `url` in real time."""
    with open(log_path, "wb") as log:
        return subprocess.Popen(
            ["ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-re",
             "-f", "lavfi", "-i", "testsrc=size=320x240:rate=25",
             "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100", "-t", str(seconds),
             "-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-g", "25",
             "-pix_fmt", "yuv420p", "-c:a", "aac", "-f", "flv", url],
            stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)


def reader_command(url, frames):
    """ffmpeg reading `frames` video frames from `url`, one framemd5 line each."""
    return ["timeout", "60", "ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error",
            "-rw_timeout", "30000000", "-i", url, "-map", "0:v:0", "-frames:v", str(frames),
            "-f", "framemd5", "-"]


def read_frames(url, frames, attempts=20):
    """How many video frames a reader got from `url` (the best of a few attempts while
    the publisher connects), and the last attempt's output."""
    best, out = 0, ""
    for _ in range(attempts):
        r = subprocess.run(reader_command(url, frames), capture_output=True, text=True)
        out = r.stdout + r.stderr
        best = max(best, sum(1 for line in r.stdout.splitlines() if line.startswith("0,")))
        if best >= frames:
            break
        time.sleep(0.5)
    return best, out

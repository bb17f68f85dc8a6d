"""What the desktop tests share: a private X server, an isolated user, the program,
and a look at the media server processes it starts.

Each Desktop has its own Xvfb (display picked by the server itself), HOME,
XDG_RUNTIME_DIR and LOCALAPPDATA, and a settings file with a free RTMP port, so
that tests can run in parallel.
"""

import ctypes
import json
import os
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from ports import free_port  # noqa: E402

BIN_DIR = os.path.abspath(os.environ.get("ORVELO_BIN_DIR", "."))
ORVELO = os.path.join(BIN_DIR, "orvelo")
XWIN = os.path.join(BIN_DIR, "xwin")
SCREEN_W, SCREEN_H = 1280, 900

PR_SET_CHILD_SUBREAPER = 36
_subreaper = False


def become_subreaper():
    """Orphans of our children become ours: a media server left behind by the
    program shows up as our child instead of vanishing into init."""
    global _subreaper
    if not _subreaper:
        libc = ctypes.CDLL(None, use_errno=True)
        if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
            raise OSError(ctypes.get_errno(), "prctl(PR_SET_CHILD_SUBREAPER)")
        _subreaper = True


def wait_until(predicate, timeout, interval=0.02):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            return value
        time.sleep(interval)


def proc_state(pid):
    """The process's state letter ("R", "S", "Z", ...), or None when it is gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            stat = f.read()
    except OSError:
        return None
    return stat[stat.rindex(")") + 2]


def proc_ppid(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            stat = f.read()
    except OSError:
        return None
    return int(stat[stat.rindex(")") + 2:].split()[1])


def alive(pid):
    state = proc_state(pid)
    return state is not None and state != "Z"


class Desktop:
    def __init__(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="orvelo-desktop-")
        root = self.tmp.name
        self.home = os.path.join(root, "home")
        self.runtime = os.path.join(root, "run")
        self.appdata = os.path.join(root, "appdata")
        self.data = os.path.join(self.appdata, "Orvelo")
        for d in (self.home, self.runtime, self.appdata):
            os.makedirs(d, mode=0o700)
        os.chmod(self.runtime, 0o700)
        self.rtmp_port = free_port()
        os.makedirs(self.data, mode=0o700)
        with open(os.path.join(self.data, "config.json"), "w") as f:
            json.dump({"rtmp_port": self.rtmp_port, "stream_key": "clave-de-prueba"}, f)
        self.processes = []
        self.xvfb = None
        self.display = None
        self._start_xvfb()

    def _start_xvfb(self):
        read_fd, write_fd = os.pipe()
        self.xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", f"{SCREEN_W}x{SCREEN_H}x24",
             "-nolisten", "tcp", "-noreset"],
            pass_fds=(write_fd,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_fd)
        number = b""
        with os.fdopen(read_fd, "rb") as r:
            deadline = time.monotonic() + 30
            while not number.endswith(b"\n") and time.monotonic() < deadline:
                chunk = r.read(1)
                if not chunk:
                    break
                number += chunk
        if not number.strip():
            raise RuntimeError("Xvfb did not start")
        self.display = ":" + number.decode().strip()

    def env(self, display=True, **extra):
        env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": self.home,
            "XDG_RUNTIME_DIR": self.runtime,
            "XDG_CONFIG_HOME": os.path.join(self.home, ".config"),
            "XDG_DATA_HOME": os.path.join(self.home, ".local", "share"),
            "XDG_CACHE_HOME": os.path.join(self.home, ".cache"),
            "LOCALAPPDATA": self.appdata,
            "NO_AT_BRIDGE": "1",
            "LANG": "C.UTF-8",
        }
        if display:
            env["DISPLAY"] = self.display
        env.update(extra)
        return env

    def launch(self, args=(), env=None, cwd=None):
        errlog = tempfile.TemporaryFile(dir=self.tmp.name)
        p = subprocess.Popen([ORVELO, *args], env=env or self.env(), cwd=cwd or self.home,
                             stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=errlog)
        p.errlog = errlog
        self.processes.append(p)
        return p

    @staticmethod
    def stderr_of(p):
        p.errlog.seek(0)
        return p.errlog.read().decode("utf-8", "replace")

    def xwin(self, *args, timeout=60):
        r = subprocess.run([XWIN, *map(str, args)], env=self.env(), capture_output=True, text=True,
                           timeout=timeout)
        return r.returncode, r.stdout.strip()

    def find_window(self, timeout_ms=60000):
        rc, out = self.xwin("find", "Orvelo", timeout_ms, timeout=timeout_ms / 1000 + 30)
        if rc != 0:
            return None
        wid, w, h, x, y = out.split()
        return {"id": wid, "width": int(w), "height": int(h), "x": int(x), "y": int(y)}

    def media_servers(self):
        """Live processes running this test's installed media server."""
        exe = os.path.realpath(os.path.join(self.data, "runtime", "mediamtx"))
        found = []
        for name in os.listdir("/proc"):
            if not name.isdigit():
                continue
            try:
                if os.readlink(f"/proc/{name}/exe") == exe and alive(int(name)):
                    found.append(int(name))
            except OSError:
                pass
        return found

    def media_server_of(self, pid, timeout=60):
        """Waits for the media server that process `pid` runs as its child."""
        def look():
            return [m for m in self.media_servers() if proc_ppid(m) == pid]
        found = wait_until(look, timeout, 0.1)
        return found[0] if found else None

    def close(self):
        for p in self.processes:
            if p.poll() is None:
                p.kill()
                try:
                    p.wait(timeout=30)
                except subprocess.TimeoutExpired:
                    pass
        for m in self.media_servers():
            try:
                os.kill(m, signal.SIGKILL)
            except OSError:
                pass
        self.reap_orphans()
        if self.xvfb and self.xvfb.poll() is None:
            self.xvfb.terminate()
            try:
                self.xvfb.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.xvfb.kill()
        self.tmp.cleanup()

    def reap_orphans(self):
        """Ends what the program's processes left to us (its web processes, which end by
        themselves once their parent is gone) so that nothing writes into the
        temporary folder while it is removed."""
        keep = {self.xvfb.pid} if self.xvfb else set()
        keep.update(p.pid for p in self.processes)

        def orphans():
            return [int(n) for n in os.listdir("/proc")
                    if n.isdigit() and proc_ppid(int(n)) == os.getpid() and int(n) not in keep]

        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            found = orphans()
            if not found:
                return
            for pid in found:
                if time.monotonic() > deadline - 5:
                    try:
                        os.kill(pid, signal.SIGKILL)
                    except OSError:
                        pass
                try:
                    os.waitpid(pid, os.WNOHANG)
                except ChildProcessError:
                    pass
            time.sleep(0.05)


def read_ppm(path):
    with open(path, "rb") as f:
        data = f.read()
    parts = data.split(b"\n", 3)
    if parts[0] != b"P6":
        raise ValueError("not a binary PPM")
    width, height = map(int, parts[1].split())
    return width, height, parts[3]

"""A private X server and a Wine prefix for driving the desktop program (orvelo.exe) under
Wine: its settings and log, launching it with a WebView2 runtime, finding and reading its
windows, pressing keys, and the media servers it runs."""
import glob
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from ports import free_port  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
WINE = "/usr/lib/wine/wine64"
BACKGROUND = bytes([0x0A, 0x0D, 0x12])
SCREEN = (2400, 1600)
KEY = "clave_de-prueba0123456789"
# launch()'s default runtime: the stand-in that the WineDesktop was given.
STANDIN_RUNTIME = object()


def wait_until(predicate, timeout, interval=0.1):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value or time.monotonic() > deadline:
            return value
        time.sleep(interval)


def windows_path(path):
    """A Linux path as Wine's Z: drive shows it."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


class WineDesktop:
    """A private X server and the Wine prefix `prefix`, made anew with that display;
    `standin` is the folder of the stand-in WebView2 runtime that launch() gives a program."""

    def __init__(self, prefix, standin, dpi=96):
        for tool in ("Xvfb", "xdotool", "xwininfo", "import", "ffmpeg"):
            if not shutil.which(tool):
                raise AssertionError(f"{tool} is needed (scripts/install-deps.sh installs it)")
        self.tmp = tempfile.mkdtemp(prefix="orvelo-desktop-")
        read, write = os.pipe()
        self.xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write), "-screen", "0", f"{SCREEN[0]}x{SCREEN[1]}x24", "-nolisten", "tcp"],
            pass_fds=[write], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write)
        with os.fdopen(read) as f:
            number = f.readline().strip()
        if not number:
            raise AssertionError("Xvfb did not start")
        self.display = ":" + number
        self.prefix = prefix
        self.standin = standin
        self.programs = []
        try:
            self.make_prefix(dpi)
        except BaseException:
            self.close()
            raise

    def make_prefix(self, dpi):
        # Wine's menu builder would copy shortcuts that programs make into this machine's menus.
        self.env = dict(os.environ, DISPLAY=self.display, WINEPREFIX=self.prefix, WINEDEBUG="-all",
                        WINEDLLOVERRIDES="mscoree=;mshtml=;winemenubuilder.exe=d")
        self.env.pop("WEBVIEW2_BROWSER_EXECUTABLE_FOLDER", None)
        shutil.rmtree(self.prefix, ignore_errors=True)
        subprocess.run([os.path.join(HERE, "wine_prefix.sh"), "make", self.prefix], env=self.env, check=True)
        self.reg_add(r"HKCU\Software\Wine\X11 Driver", "Managed", "REG_SZ", "N")
        self.reg_add(r"HKCU\Control Panel\Desktop", "LogPixels", "REG_DWORD", str(dpi))
        users = [d for d in glob.glob(os.path.join(self.prefix, "drive_c", "users", "*")) if not d.endswith("Public")]
        if len(users) != 1:
            raise AssertionError(f"no user folder in {self.prefix}: {users}")
        self.local = os.path.join(users[0], "AppData", "Local")
        self.roaming = os.path.join(users[0], "AppData", "Roaming")

    def reg_add(self, key, name, kind, value):
        # Just after the prefix is made, Wine's own start-up tasks may still hold the
        # registry for a moment: tried a few times.
        for _ in range(10):
            if subprocess.run([WINE, "reg", "add", key, "/v", name, "/t", kind, "/d", value, "/f"], env=self.env,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0:
                return
            time.sleep(1)
        raise AssertionError(f"could not set {key}\\{name} in {self.prefix}")

    def fresh_settings(self):
        """A data folder of the test's with a free RTMP port, in local mode (no device
        address), and no web view profile."""
        data = os.path.join(self.local, "Orvelo")
        shutil.rmtree(data, ignore_errors=True)
        shutil.rmtree(os.path.join(self.roaming, "orvelo.exe"), ignore_errors=True)
        os.makedirs(data)
        self.rtmp_port = free_port()
        with open(os.path.join(data, "config.json"), "w") as f:
            f.write(f'{{\n  "rtmp_port": {self.rtmp_port},\n  "stream_key": "{KEY}",\n  "remote_url": ""\n}}\n')

    def launch(self, exe, args=(), runtime=STANDIN_RUNTIME, cwd=None, unset=()):
        """Runs the desktop program `exe` with the fixed-version runtime in the folder
        `runtime` (by default the stand-in; None: none), without the environment variables
        named in `unset`."""
        if not os.path.isfile(exe):
            raise AssertionError(f"no {exe}: build the Windows programs with scripts/build-windows.sh")
        if runtime is STANDIN_RUNTIME:
            runtime = self.standin
        env = dict(self.env)
        if runtime:
            if not os.path.isfile(os.path.join(runtime, "EBWebView", "x64", "EmbeddedBrowserWebView.dll")):
                raise AssertionError(f"no stand-in WebView2 runtime in {runtime}: build the Windows test programs")
            env["WEBVIEW2_BROWSER_EXECUTABLE_FOLDER"] = windows_path(runtime)
        command = [WINE, exe, *args]
        if unset:
            # Wine gives a program started from Linux its profile's folders (%AppData%...)
            # whatever the environment says; one started by cmd gets cmd's environment.
            command = [WINE, "cmd", "/c",
                       "".join(f"set {name}=&& " for name in unset) + subprocess.list2cmdline([windows_path(exe), *args])]
        err = open(os.path.join(self.tmp, f"run{len(self.programs)}.err"), "w+")
        p = subprocess.Popen(command, env=env, cwd=cwd or self.tmp, stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, stderr=err)
        p.err_file = err
        self.programs.append(p)
        return p

    @staticmethod
    def stderr_of(p):
        p.err_file.seek(0)
        return p.err_file.read()

    def failure_log(self):
        """The lines of the program's orvelo.log in its data folder (none when it is missing)."""
        try:
            with open(os.path.join(self.local, "Orvelo", "orvelo.log"), encoding="utf-8") as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def x(self, *args):
        return subprocess.run(list(args), env=self.env, capture_output=True, text=True, timeout=30)

    def windows(self, name):
        out = self.x("xdotool", "search", "--name", f"^{name}$").stdout
        return [int(w) for w in out.split()]

    def find_window(self, name="Orvelo", timeout=90):
        found = wait_until(lambda: self.windows(name), timeout)
        return found[0] if found else None

    def geometry(self, window):
        """x, y, width, height of the X window: the whole Windows window."""
        info = {}
        for line in self.x("xwininfo", "-id", str(window)).stdout.splitlines():
            key, _, value = line.strip().partition(":")
            info[key] = value.strip()
        return (int(info["Absolute upper-left X"]), int(info["Absolute upper-left Y"]), int(info["Width"]),
                int(info["Height"]))

    def screenshot(self, x, y, w, h):
        """The pixels of that area of the screen: rows of bytes, three (RGB) a pixel."""
        data = subprocess.run(["import", "-window", "root", "-crop", f"{w}x{h}+{x}+{y}", "-depth", "8", "rgb:-"],
                              env=self.env, capture_output=True, check=True, timeout=60).stdout
        return [data[r * w * 3:(r + 1) * w * 3] for r in range(h)]

    @staticmethod
    def dark_columns(row):
        return [i // 3 for i in range(0, len(row), 3) if row[i:i + 3] == BACKGROUND]

    def dark_area(self, window):
        """The area of the window painted in the background colour, as x, y, width, height
        on the screen: the client area, which the window and the web view paint dark."""
        gx, gy, gw, gh = self.geometry(window)
        rows = self.screenshot(gx, gy, gw, gh)
        ys = [r for r, row in enumerate(rows) if BACKGROUND in row]
        if not ys:
            return None
        xs = [c for r in (ys[0], ys[len(ys) // 2], ys[-1]) for c in self.dark_columns(rows[r])]
        return gx + min(xs), gy + ys[0], max(xs) - min(xs) + 1, ys[-1] - ys[0] + 1

    def key(self, window, *keys):
        self.x("xdotool", "windowfocus", "--sync", str(window))
        time.sleep(0.3)
        for k in keys:
            self.x("xdotool", "key", k)
            time.sleep(0.5)

    def processes(self, name):
        """The processes running in this prefix whose command line holds `name`."""
        out = []
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                with open(f"/proc/{pid}/environ", "rb") as f:
                    if f"WINEPREFIX={self.prefix}".encode() not in f.read().split(b"\0"):
                        continue
                with open(f"/proc/{pid}/cmdline", "rb") as f:
                    if name.encode() in f.read():
                        out.append(int(pid))
            except OSError:
                continue
        return out

    def media_servers(self):
        """The media servers running in this prefix (the engine's runtime\\mediamtx.exe)."""
        return self.processes("mediamtx.exe")

    def close(self):
        for p in self.programs:
            if p.poll() is None:
                p.kill()
                p.wait()
            p.err_file.close()
        # The script finds what still runs by the prefix in each process's environment.
        env = {k: v for k, v in self.env.items() if k != "WINEPREFIX"}
        subprocess.run([os.path.join(HERE, "wine_prefix.sh"), "end", self.prefix], env=env)
        self.xvfb.send_signal(signal.SIGTERM)
        self.xvfb.wait()
        shutil.rmtree(self.tmp, ignore_errors=True)

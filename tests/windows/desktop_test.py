#!/usr/bin/env python3
"""orvelo.exe under Wine on a private X server:
    desktop_test.py ORVELO_EXE STANDIN_RUNTIME WINE_PREFIXES [unittest arguments]

STANDIN_RUNTIME is the folder of the stand-in WebView2 runtime (the test programs' build
makes it, and beside it webview2-old, the same as a runtime too old; the program finds
them through WEBVIEW2_BROWSER_EXECUTABLE_FOLDER); each test class makes its own Wine
prefix inside WINE_PREFIXES.

Wine leaves a managed window's frame to the X window manager and tells it no minimum
size, so the window is run unmanaged: Wine draws the frame itself and runs Windows' own
sizing and minimising, and the X window is the whole window (frame included)."""
import os
import subprocess
import sys
import tempfile
import time
import unittest

from wine_desktop import KEY, SCREEN, WINE, WineDesktop, wait_until, windows_path

EXE, STANDIN, PREFIXES = map(os.path.abspath, sys.argv[1:4])
DIALOG_TITLE = "Orvelo necesita WebView2"


def publish_and_read(port):
    """Publishes a test stream to the relay and reads ten frames of it back; True when
    the reader got them. The media server may still be starting: a publisher that could
    not connect is started again."""
    url = f"rtmp://127.0.0.1:{port}/live/{KEY}"

    def publish():
        return subprocess.Popen(
            ["ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-re", "-f", "lavfi", "-i",
             "testsrc=size=320x240:rate=25", "-t", "30", "-c:v", "libx264", "-preset", "ultrafast", "-tune",
             "zerolatency", "-g", "25", "-pix_fmt", "yuv420p", "-f", "flv", url],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    publisher = publish()
    try:
        for _ in range(20):  # the reader may come before the stream is published
            if publisher.poll() is not None:
                publisher = publish()
            read = subprocess.run(
                ["ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-rw_timeout", "15000000", "-i", url,
                 "-map", "0:v:0", "-frames:v", "10", "-f", "framemd5", "-"],
                capture_output=True, text=True, timeout=90)
            if read.returncode == 0 and read.stdout.count("\n0,") == 10:
                return True
            time.sleep(0.5)
        return False
    finally:
        publisher.kill()
        publisher.wait()


class WindowChecks:
    """The window with the stand-in runtime at the scale DPI: opened, then closed as a
    user does by each test."""

    DPI = 96

    @classmethod
    def setUpClass(cls):
        cls.desk = WineDesktop(os.path.join(PREFIXES, f"desktop{cls.DPI}"), STANDIN, cls.DPI)

    @classmethod
    def tearDownClass(cls):
        cls.desk.close()

    def scaled(self, n):
        return n * self.DPI // 96

    def setUp(self):
        self.desk.fresh_settings()
        started = time.monotonic()
        self.program = self.desk.launch(EXE)
        self.window = self.desk.find_window()
        self.assertIsNotNone(self.window, "no window; stderr:\n" + WineDesktop.stderr_of(self.program))
        # The client area turns dark once the window is shown.
        self.assertTrue(wait_until(lambda: self.desk.dark_area(self.window), 30), "the window never painted")
        print(f"\nlaunch to window: {time.monotonic() - started:.2f} s", file=sys.stderr)

    def tearDown(self):
        if self.program.poll() is None:
            self.close_window()

    def close_window(self):
        """Closes the window as a user does (Alt+F4) and expects the program to end with 0."""
        self.desk.key(self.window, "alt+F4")
        try:
            rc = self.program.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self.fail("the program did not end after its window closed")
        self.assertEqual(rc, 0, WineDesktop.stderr_of(self.program))

    def test_title_size_centring_and_colour(self):
        self.assertEqual(self.desk.windows("Orvelo"), [self.window])
        x, y, w, h = self.desk.geometry(self.window)
        # Centred on the work area (the whole screen: no task bar here).
        self.assertLessEqual(abs(x + w / 2 - SCREEN[0] / 2), 1, (x, y, w, h))
        self.assertLessEqual(abs(y + h / 2 - SCREEN[1] / 2), 1, (x, y, w, h))
        # The client area, painted 0A0D12 all over, at the window's size in pixels.
        cx, cy, cw, ch = self.desk.dark_area(self.window)
        self.assertEqual((cw, ch), (self.scaled(1080), self.scaled(760)))
        self.assertTrue(x < cx and cx + cw < x + w and y < cy and cy + ch < y + h, "a frame around it")
        rows = self.desk.screenshot(cx, cy, cw, ch)
        painted = sum(len(WineDesktop.dark_columns(row)) for row in rows[::8])
        self.assertGreater(painted, 0.95 * cw * len(rows[::8]), "the client area is not all dark")

    def test_window_cannot_be_made_smaller_than_its_minimum(self):
        x, y, w, h = self.desk.geometry(self.window)
        # Drag the bottom-right corner of the frame far up and to the left.
        self.desk.x("xdotool", "mousemove", str(x + w - 2), str(y + h - 2), "mousedown", "1", "sleep", "0.3",
                    "mousemove", str(x + w // 2), str(y + h // 2), "sleep", "0.3", "mousemove", str(x + 50),
                    str(y + 50), "sleep", "0.5", "mouseup", "1")
        self.assertTrue(wait_until(lambda: self.desk.geometry(self.window)[2] < w, 10), "the drag did not resize")
        time.sleep(0.5)
        _, _, cw, ch = self.desk.dark_area(self.window)
        self.assertEqual((cw, ch), (self.scaled(720), self.scaled(560)))



class WindowTest(WindowChecks, unittest.TestCase):
    """At 96 dpi (100 %), and what does not depend on the scale."""

    def test_second_launch_restores_the_minimised_window_and_ends(self):
        x, y, w, h = self.desk.geometry(self.window)
        self.desk.key(self.window, "alt+space", "n")  # the system menu's Minimize
        self.assertTrue(wait_until(lambda: self.desk.geometry(self.window)[3] < h / 4, 10), "not minimised")
        other = tempfile.mkdtemp(dir=self.desk.tmp)
        started = time.monotonic()
        second = self.desk.launch(EXE, ["--algo", "con espacios"], cwd=other)
        try:
            rc = second.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.fail("the second launch did not end")
        self.assertEqual(rc, 0, WineDesktop.stderr_of(second))
        print(f"\nsecond launch: {time.monotonic() - started:.2f} s", file=sys.stderr)
        self.assertTrue(wait_until(lambda: self.desk.geometry(self.window) == (x, y, w, h), 10),
                        f"not restored: {self.desk.geometry(self.window)}")
        self.assertEqual(self.desk.windows("Orvelo"), [self.window], "a second window")
        self.assertIsNone(self.program.poll(), "the first instance ended")

    def test_relays_while_open_and_closing_stops_the_media_server(self):
        servers = wait_until(self.desk.media_servers, 60)
        self.assertTrue(servers, "no media server; stderr:\n" + WineDesktop.stderr_of(self.program))
        self.assertTrue(publish_and_read(self.desk.rtmp_port), "the relay did not carry the stream")
        self.close_window()
        self.assertEqual(self.desk.media_servers(), [], "a media server outlived the program")
        self.assertEqual(WineDesktop.stderr_of(self.program).count("Error al abrir Orvelo"), 0)


class HighDpiWindowTest(WindowChecks, unittest.TestCase):
    """At 144 dpi (150 %): every size in pixels half as large again."""

    DPI = 144


def local_time():
    return time.strftime("%Y-%m-%d %H:%M:%S")


class FailureLogChecks:
    def assert_logged(self, line, before, after):
        """orvelo.log holds `line` alone, after the local date and time (between `before`
        and `after`) when it was written."""
        log = self.desk.failure_log()
        self.assertEqual(len(log), 1, log)
        stamp, said = log[0][:len(before)], log[0][len(before):]
        self.assertTrue(before <= stamp <= after, (before, log[0], after))
        self.assertEqual(said, " " + line)


class MissingRuntimeTest(FailureLogChecks, unittest.TestCase):
    """Without a WebView2 runtime, or with one older than the minimum: the dialog, then,
    declined, one line on standard error and in orvelo.log, no second dialog, status 0,
    and neither window nor media server."""

    @classmethod
    def setUpClass(cls):
        cls.desk = WineDesktop(os.path.join(PREFIXES, "no-runtime"), STANDIN)

    @classmethod
    def tearDownClass(cls):
        cls.desk.close()

    def decline(self, keys, expected, runtime=None):
        self.desk.fresh_settings()
        before = local_time()
        p = self.desk.launch(EXE, runtime=runtime)
        dialog = self.desk.find_window(DIALOG_TITLE, timeout=60)
        self.assertIsNotNone(dialog, "no dialog; stderr:\n" + WineDesktop.stderr_of(p))
        self.assertEqual(self.desk.windows("Orvelo"), [], "a window before the runtime was found")
        self.desk.key(dialog, *keys)
        try:
            rc = p.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.fail("the program did not end once the dialog was declined")
        self.assertEqual(rc, 0)
        lines = WineDesktop.stderr_of(p).splitlines()
        self.assertEqual(len(lines), 1, lines)
        self.assertTrue(lines[0].startswith("Error al abrir Orvelo: "), lines)
        self.assertIn(expected, lines[0])
        self.assert_logged(lines[0], before, local_time())
        self.assertEqual(self.desk.media_servers(), [])
        self.assertFalse(os.path.exists(os.path.join(self.desk.local, "Orvelo", "runtime")),
                         "the media server was provisioned")

    def test_declined_with_escape_or_by_closing(self):
        for keys in (["Escape"], ["alt+F4"]):
            with self.subTest(keys=keys):
                self.decline(keys, "no está instalado")

    def test_runtime_older_than_the_minimum(self):
        # A fixed-version runtime of version 90.
        self.decline(["Escape"], "90.0.818.66", os.path.join(os.path.dirname(STANDIN), "webview2-old"))
        # An Evergreen registration of version 90 for this user, with its client DLL.
        location = os.path.join(self.desk.tmp, "EdgeWebView")
        dll = os.path.join(location, "90.0.818.66", "EBWebView", "x64", "EmbeddedBrowserWebView.dll")
        os.makedirs(os.path.dirname(dll))
        open(dll, "wb").close()
        key = r"HKCU\Software\Microsoft\EdgeUpdate\Clients\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}"
        self.desk.reg_add(key, "pv", "REG_SZ", "90.0.818.66")
        self.desk.reg_add(key, "location", "REG_SZ", windows_path(location))
        try:
            self.decline(["Escape"], "90.0.818.66")
        finally:
            subprocess.run([WINE, "reg", "delete", key, "/f"], env=self.desk.env, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)


class StartFailureTest(FailureLogChecks, unittest.TestCase):
    """A start that fails once the runtime is found (here without %AppData%, where the web
    view keeps its profile): the line on standard error, in orvelo.log with the local date
    and time, and in a message box "Orvelo" that holds the program until it is closed;
    then status 0, and neither window nor media server."""

    @classmethod
    def setUpClass(cls):
        cls.desk = WineDesktop(os.path.join(PREFIXES, "start-failure"), STANDIN)

    @classmethod
    def tearDownClass(cls):
        cls.desk.close()

    def test_told_in_a_message_box_and_the_log(self):
        expected = "Error al abrir Orvelo: %AppData% no está definida"
        self.desk.fresh_settings()
        before = local_time()
        p = self.desk.launch(EXE, unset=["APPDATA"])
        dialog = self.desk.find_window("Orvelo", timeout=60)
        self.assertIsNotNone(dialog, "no message box; stderr:\n" + WineDesktop.stderr_of(p))
        self.assertLess(self.desk.geometry(dialog)[2], 720, "the window, not a message box")
        self.assertEqual(self.desk.windows("Orvelo"), [dialog])
        # Told on standard error and in the log before the box, which holds the program.
        self.assertEqual(WineDesktop.stderr_of(p).splitlines(), [expected])
        self.assert_logged(expected, before, local_time())
        time.sleep(1)
        self.assertIsNone(p.poll(), "the program ended before its message box was closed")

        self.desk.key(dialog, "Return")
        try:
            rc = p.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.fail("the program did not end once its message box was closed")
        self.assertEqual(rc, 0)
        self.assertEqual(WineDesktop.stderr_of(p).splitlines(), [expected])
        self.assertEqual(self.desk.windows("Orvelo"), [])
        self.assertEqual(self.desk.media_servers(), [])


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + sys.argv[4:], verbosity=2)

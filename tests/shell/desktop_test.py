"""The desktop program under a private X server: its window and panel, one instance
per user, and the media server's life tied to the program's."""

import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest

import harness
from harness import Desktop, alive, proc_state, wait_until

BACKGROUND = (0x0A, 0x0D, 0x12)


def light(px):
    return px[0] > 200 and px[1] > 200 and px[2] > 200


class DesktopTest(unittest.TestCase):
    def setUp(self):
        harness.become_subreaper()
        self.desk = Desktop()
        self.addCleanup(self.desk.close)

    def start(self, args=()):
        p = self.desk.launch(args)
        win = self.desk.find_window()
        self.assertIsNotNone(win, "no window appeared; stderr:\n" + Desktop.stderr_of(p))
        server = self.desk.media_server_of(p.pid)
        self.assertIsNotNone(server, "no media server started; stderr:\n" + Desktop.stderr_of(p))
        return p, win, server

    def assert_stopped_in_order(self, p, server):
        """The program ends with status 0, and the media server ended before it: a
        server that outlived the program would have been handed to us (we are a
        subreaper) instead of being reaped by the program."""
        try:
            rc = p.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self.fail("the program did not end")
        self.assertEqual(rc, 0, Desktop.stderr_of(p))
        self.assertFalse(alive(server), "media server still running")
        try:
            pid, _ = os.waitpid(server, os.WNOHANG)
            orphaned = pid == server
        except ChildProcessError:
            orphaned = False
        self.assertFalse(orphaned, "the media server outlived the program")
        self.assertEqual(self.desk.media_servers(), [])

    def test_window_shows_panel_on_dark_background(self):
        p = self.desk.launch()
        # Watch every frame from the moment the window is viewable until the page paints.
        rc, out = self.desk.xwin("wait-painted", "Orvelo", 60000, timeout=120)
        self.assertEqual(rc, 0, "the panel never painted; stderr:\n" + Desktop.stderr_of(p))
        frames, worst_light = out.split()
        self.assertLess(float(worst_light), 0.2,
                        f"a frame was mostly light ({worst_light} of {frames} frames' pixels)")

        win = self.desk.find_window()
        self.assertEqual((win["width"], win["height"]), (1080, 760))
        self.assertEqual((win["x"], win["y"]),
                         ((harness.SCREEN_W - 1080) // 2, (harness.SCREEN_H - 760) // 2))
        self.assertIsNotNone(self.desk.media_server_of(p.pid))
        info = dict(line.split(" ", 1) for line in self.desk.xwin("info", win["id"])[1].splitlines())
        self.assertEqual(info["class"], "orvelo Orvelo")  # matches the desktop entry
        self.assertEqual(info["min"], "720 560")
        self.assertEqual(info["max"], "0 0")
        self.assertNotEqual(info["icon"], "0 0", "no window icon")

        shot = os.path.join(self.desk.tmp.name, "window.ppm")
        self.assertEqual(self.desk.xwin("shot", win["id"], shot)[0], 0)
        width, height, data = harness.read_ppm(shot)
        pixels = [tuple(data[i:i + 3]) for i in range(0, len(data), 3)]
        self.assertEqual(len(pixels), width * height)
        dark = sum(1 for px in pixels if max(px) < 0x40)
        bright = sum(1 for px in pixels if light(px))
        distinct = len(set(pixels))
        # A dark page with the panel's light text and its many shades on it.
        self.assertGreater(dark / len(pixels), 0.5)
        self.assertGreater(bright, 200)
        self.assertLess(bright / len(pixels), 0.2)
        self.assertGreater(distinct, 50)
        for corner in (0, width - 1, (height - 1) * width, height * width - 1):
            self.assertLess(max(pixels[corner]), 0x40, f"corner pixel {pixels[corner]}")

    def test_second_launch_hands_over_and_restores_the_window(self):
        p, win, server = self.start()
        # Minimised by a window manager: unmapped.
        self.desk.xwin("unmap", win["id"])
        self.assertTrue(wait_until(lambda: self.desk.xwin("mapped", win["id"])[1] == "0", 10))

        # A second launch with arguments, another working folder and its own (empty)
        # data folder, which it must not touch.
        other_data = tempfile.mkdtemp(dir=self.desk.tmp.name)
        started = time.monotonic()
        token = "orvelo-menu-7_TIME4242"
        r = subprocess.run([harness.ORVELO, "--otra", "cosa"],
                           env=self.desk.env(LOCALAPPDATA=other_data, DESKTOP_STARTUP_ID=token),
                           cwd="/", capture_output=True, text=True, timeout=60)
        took = time.monotonic() - started
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(os.listdir(other_data), [])
        print(f"second launch ended after {took:.3f} s", file=sys.stderr)

        self.assertTrue(wait_until(lambda: self.desk.xwin("mapped", win["id"])[1] == "1", 20),
                        "the first window was not restored")
        self.assertEqual(self.desk.xwin("count", "Orvelo")[1], "1")
        # Presented with the launcher's token, which ends its startup notification.
        info = dict(line.split(" ", 1) for line in self.desk.xwin("info", win["id"])[1].splitlines())
        self.assertEqual(info.get("startup"), token)
        self.assertIsNone(p.poll())
        self.assertEqual(self.desk.media_servers(), [server])

    def web_processes(self, pid):
        """The program's web content processes (children, or grandchildren through a
        sandbox launcher)."""
        found = []
        for n in os.listdir("/proc"):
            if not n.isdigit():
                continue
            try:
                with open(f"/proc/{n}/comm") as f:
                    comm = f.read().strip()
            except OSError:
                continue
            parent = harness.proc_ppid(int(n))
            if comm.startswith("WebKitWebProces") and pid in (parent, harness.proc_ppid(parent or 1)):
                found.append(int(n))
        return found

    def accent_pixels(self, win):
        """How many pixels of the window show the panel's accent colour (its buttons)."""
        shot = os.path.join(self.desk.tmp.name, "crash.ppm")
        if self.desk.xwin("shot", win["id"], shot)[0] != 0:
            return -1
        _, _, data = harness.read_ppm(shot)
        return sum(1 for i in range(0, len(data) - 2, 3)
                   if abs(data[i] - 0xD4) < 12 and abs(data[i + 1] - 0xA5) < 12 and abs(data[i + 2] - 0x93) < 12)

    def test_crashed_panel_is_loaded_again_once_then_explained(self):
        p, win, _ = self.start()
        self.assertEqual(self.desk.xwin("wait-painted", "Orvelo", 60000, timeout=120)[0], 0)
        self.assertTrue(wait_until(lambda: self.accent_pixels(win) > 500, 30), "the panel never showed")
        first = wait_until(lambda: self.web_processes(p.pid), 30)
        self.assertEqual(len(first), 1, first)
        os.kill(first[0], signal.SIGKILL)
        second = wait_until(lambda: [w for w in self.web_processes(p.pid) if w != first[0]], 30)
        self.assertTrue(second, "the panel was not loaded again after its web process crashed")
        self.assertTrue(wait_until(lambda: self.accent_pixels(win) > 500, 30), "the panel did not show again")
        time.sleep(3)  # the reloaded panel settles (a crash while it still loads is a load failure)

        # A second crash soon after: a message in place of the panel, and no more loads.
        os.kill(second[0], signal.SIGKILL)
        def message_shown():
            shot = os.path.join(self.desk.tmp.name, "message.ppm")
            if self.desk.xwin("shot", win["id"], shot)[0] != 0:
                return False
            _, _, data = harness.read_ppm(shot)
            pixels = [data[i:i + 3] for i in range(0, len(data) - 2, 3)]
            return (sum(1 for px in pixels if light(px)) > 200 and
                    not any(abs(px[0] - 0xD4) < 12 and abs(px[1] - 0xA5) < 12 and abs(px[2] - 0x93) < 12
                            for px in pixels))
        self.assertTrue(wait_until(message_shown, 30, 0.5), "no message in place of the panel")
        self.assertIsNone(p.poll(), "the program ended")

    def test_closing_the_window_stops_the_media_server_first(self):
        p, win, server = self.start()
        self.assertEqual(self.desk.xwin("close", win["id"])[0], 0)
        self.assert_stopped_in_order(p, server)

    def test_termination_signals_close_in_order(self):
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=sig.name):
                p, _, server = self.start()
                p.send_signal(sig)
                self.assert_stopped_in_order(p, server)
                self.assertEqual(self.desk.xwin("count", "Orvelo")[1], "0")

    def test_killed_program_leaves_no_media_server(self):
        p, _, server = self.start()
        p.kill()
        p.wait(timeout=30)
        self.assertTrue(wait_until(lambda: not alive(server), 30), "media server survived")
        if proc_state(server) == "Z":
            os.waitpid(server, 0)
        self.assertEqual(self.desk.media_servers(), [])
        # The next launch takes over the lock the killed instance held.
        p2, _, _ = self.start()
        self.assertIsNone(p2.poll())

    def test_right_click_opens_no_context_menu(self):
        # The web view's own menu is the one way to its developer tools here.
        p = self.desk.launch()
        self.assertEqual(self.desk.xwin("wait-painted", "Orvelo", 60000, timeout=120)[0], 0)
        win = self.desk.find_window()
        for x, y in ((540, 700), (160, 60)):  # the page's background, the heading's text
            self.assertEqual(self.desk.xwin("click", win["id"], x, y, 3)[0], 0)
            time.sleep(1.5)
            self.assertEqual(self.desk.xwin("popups")[1], "0", f"a context menu opened at {x},{y}")
        self.assertIsNone(p.poll())

    def test_without_a_display_one_line_and_status_0(self):
        env = self.desk.env(display=False)
        env.pop("WAYLAND_DISPLAY", None)
        r = subprocess.run([harness.ORVELO], env=env, capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 0)
        lines = r.stderr.splitlines()
        self.assertEqual(len(lines), 1, r.stderr)
        self.assertTrue(lines[0].startswith("Error al abrir Orvelo: "), r.stderr)
        self.assertGreater(len(lines[0]), len("Error al abrir Orvelo: "))
        # No hook ran: the settings and the media server were never touched.
        self.assertEqual(sorted(os.listdir(self.desk.data)), ["config.json"])


if __name__ == "__main__":
    unittest.main()

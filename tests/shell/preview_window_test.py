"""The live preview in the real desktop window (WebKitGTK with Debian's GStreamer
decoders), driven through WebKitWebDriver, with a real ffmpeg publisher: to the window's
own media server, where it plays at the stream's size, freezes under its mark when the
publisher is killed and plays again when the publisher is back; and in device mode, to
an orvelo-server on loopback, whose stream the window shows."""

import json
import os
import subprocess
import time
import unittest

import harness
from harness import Desktop
from panel_window_test import DEVICE_KEY, DeviceServer
from webdriver_test import WebDriver

KEY = "clave-de-prueba"


class PreviewWindowTest(unittest.TestCase):
    def setUp(self):
        harness.become_subreaper()
        self.desk = Desktop()
        self.addCleanup(self.desk.close)
        self.publisher = None
        self.addCleanup(self.stop_publishing)

    def open_window(self):
        self.driver = WebDriver(self.desk)
        self.addCleanup(self.driver.close)
        self.driver.start()

    def publish(self, port=None, key=KEY):
        port = port or self.desk.rtmp_port
        self.publisher = subprocess.Popen(
            ["ffmpeg", "-hide_banner", "-loglevel", "error", "-re",
             "-f", "lavfi", "-i", "testsrc=size=640x360:rate=25", "-f", "lavfi", "-i", "sine=sample_rate=48000",
             "-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-g", "25", "-b:v", "1M",
             "-c:a", "aac", "-t", "120", "-f", "flv", f"rtmp://127.0.0.1:{port}/live/{key}"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def stop_publishing(self):
        if self.publisher and self.publisher.poll() is None:
            self.publisher.kill()
            self.publisher.wait(timeout=10)

    def preview(self):
        return self.driver.run("""
            const video = document.getElementById('previewVideo');
            const note = document.getElementById('previewNote');
            return {
              url: window.orvelo.PreviewURL === undefined ? null : window.orvelo.PreviewURL,
              state: document.getElementById('previewFrame').dataset.state,
              note: note.textContent,
              noteShown: getComputedStyle(note).display !== 'none',
              time: video.currentTime,
              width: video.videoWidth,
              height: video.videoHeight,
            };""")["value"]

    def wait_preview(self, predicate, timeout):
        return harness.wait_until(lambda: predicate(self.preview()), timeout, 0.2)

    def assert_plays(self, timeout):
        self.assertTrue(self.wait_preview(lambda p: p["state"] == "playing", timeout), self.preview())
        start = self.preview()["time"]
        self.assertTrue(self.wait_preview(lambda p: p["time"] > start + 1, 10),
                        f"the picture moves on from {start} s: {self.preview()}")

    def test_preview_plays_freezes_under_its_mark_and_plays_again(self):
        self.open_window()
        self.assertEqual(self.preview()["url"], "preview", "the program offers its preview on the page's origin")
        self.assertTrue(self.wait_preview(lambda p: p["state"] == "waiting", 60), self.preview())
        self.publish()
        self.assert_plays(30)
        shown = self.preview()
        self.assertEqual((shown["width"], shown["height"]), (640, 360))
        self.assertFalse(shown["noteShown"], "no note over a playing picture")

        self.stop_publishing()
        self.assertTrue(self.wait_preview(lambda p: p["state"] == "frozen", 15), self.preview())
        shown = self.preview()
        self.assertEqual(shown["note"], "Imagen congelada \u00b7 sin se\u00f1al")
        self.assertTrue(shown["noteShown"])
        self.assertEqual((shown["width"], shown["height"]), (640, 360), "the last picture stays")

        self.publish()
        self.assert_plays(30)

    def test_preview_joins_a_stream_already_live(self):
        """A page loaded again joins the stream where it is, seconds into it."""
        self.open_window()
        self.publish()
        self.assert_plays(30)
        time.sleep(3)
        self.driver.refresh()
        self.assert_plays(30)

    def test_device_mode_shows_the_devices_stream(self):
        device = DeviceServer()
        self.addCleanup(device.close)
        config = os.path.join(self.desk.data, "config.json")
        with open(config) as f:
            settings = json.load(f)
        settings["remote_url"] = "http://" + device.address
        with open(config, "w") as f:
            json.dump(settings, f)
        self.open_window()
        self.publish(device.rtmp_port, DEVICE_KEY)
        self.assert_plays(30)
        shown = self.preview()
        self.assertEqual((shown["width"], shown["height"]), (640, 360))
        self.assertEqual(self.desk.media_servers(), [], "no media server of the window's own")


if __name__ == "__main__":
    unittest.main()

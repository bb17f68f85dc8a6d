"""The panel's device card in the real desktop window, driven through
WebKitWebDriver: switching to an orvelo-server on loopback and back to the
local engine by typing in the card."""

import json
import os
import re
import subprocess
import tempfile
import threading
import time
import unittest

import harness
from harness import Desktop
from webdriver_test import WebDriver

ELEMENT = "element-6066-11e4-a52e-4f735466cecf"
ENTER = "\ue007"
DEVICE_KEY = "clave-del-equipo-remoto"


class DeviceServer:
    """orvelo-server on a free loopback port with its own data folder and RTMP port."""

    def __init__(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="orvelo-device-")
        self.rtmp_port = harness.free_port()
        with open(os.path.join(self.tmp.name, "config.json"), "w") as f:
            json.dump({"rtmp_port": self.rtmp_port, "stream_key": DEVICE_KEY}, f)
        self.proc = subprocess.Popen(
            [os.path.join(harness.BIN_DIR, "orvelo-server"), "--listen", "127.0.0.1:0",
             "--data-dir", self.tmp.name],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.address = None
        found = threading.Event()

        def read():
            for line in self.proc.stdout:
                m = re.search(r"escuchando en (127\.0\.0\.1:\d+)", line)
                if m and not found.is_set():
                    self.address = m.group(1)
                    found.set()

        threading.Thread(target=read, daemon=True).start()
        if not found.wait(30):
            self.close()
            raise RuntimeError("orvelo-server did not start")

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=10)
        self.proc.stdout.close()
        self.tmp.cleanup()


class PanelWindowTest(unittest.TestCase):
    def setUp(self):
        harness.become_subreaper()
        self.desk = Desktop()
        self.addCleanup(self.desk.close)
        self.device = DeviceServer()
        self.addCleanup(self.device.close)
        self.driver = WebDriver(self.desk)
        self.addCleanup(self.driver.close)
        self.driver.start()
        self.assertTrue(self.wait_panel(lambda p: p["badge"] == "Servidor activo"),
                        f"the local engine did not start: {self.panel()}")
        children = harness.wait_until(lambda: [
            int(n) for n in os.listdir("/proc")
            if n.isdigit() and harness.proc_ppid(int(n)) == self.driver.proc.pid], 10)
        self.assertTrue(children)
        self.orvelo = children[0]

    def panel(self):
        return self.driver.run("""
            const $ = (id) => document.getElementById(id);
            const toast = $('toast');
            return {
              badge: $('serviceState').querySelector('strong').textContent,
              cardShown: !$('deviceCard').hidden && $('deviceCard').getBoundingClientRect().height > 0,
              mode: $('deviceMode').textContent,
              field: $('deviceUrl').value,
              key: $('streamKey').value,
              server: $('serverUrl').value,
              toast: toast.classList.contains('show') ? toast.textContent : null,
            };""")["value"]

    def wait_panel(self, predicate, timeout=60):
        return harness.wait_until(lambda: predicate(self.panel()), timeout, 0.2)

    def element(self, css):
        status, body = self.driver.request(
            "POST", f"/session/{self.driver.session}/element", {"using": "css selector", "value": css})
        self.assertEqual(status, 200, body)
        return body["value"][ELEMENT]

    def element_command(self, element, command, body=None):
        status, answer = self.driver.request(
            "POST", f"/session/{self.driver.session}/element/{element}/{command}", body or {})
        self.assertEqual(status, 200, answer)

    def hide_toast(self):
        self.driver.run("document.getElementById('toast').classList.remove('show');")

    def test_device_address_switches_to_the_device_and_back(self):
        p = self.panel()
        self.assertTrue(p["cardShown"], "the device card shows in the desktop window")
        self.assertEqual((p["mode"], p["field"], p["key"]), ("Motor local", "", "clave-de-prueba"))
        self.assertIsNotNone(self.desk.media_server_of(self.orvelo), "the local media server runs")

        field = self.element("#deviceUrl")
        self.element_command(field, "value", {"text": self.device.address + ENTER})
        self.assertTrue(self.wait_panel(lambda p: p["toast"] == "Direcci\u00f3n guardada"), self.panel())
        self.assertTrue(self.wait_panel(lambda p: p["mode"] == "Equipo remoto"), self.panel())
        self.assertTrue(harness.wait_until(lambda: self.desk.media_servers() == [], 30, 0.1),
                        "the local media server stopped")
        # The status now comes from the device: its key, its RTMP port, its engine.
        self.assertTrue(self.wait_panel(lambda p: p["key"] == DEVICE_KEY), self.panel())
        p = self.panel()
        self.assertTrue(p["server"].endswith(f":{self.device.rtmp_port}/live"), p)
        self.assertEqual(p["badge"], "Servidor activo")
        self.assertEqual(p["field"], self.device.address, "the field keeps what was typed")

        self.hide_toast()
        self.element_command(field, "clear")
        self.element_command(field, "value", {"text": ENTER})
        self.assertTrue(self.wait_panel(lambda p: p["toast"] == "Direcci\u00f3n guardada"), self.panel())
        self.assertTrue(self.wait_panel(lambda p: p["mode"] == "Motor local" and p["key"] == "clave-de-prueba"),
                        self.panel())
        self.assertIsNotNone(self.desk.media_server_of(self.orvelo), "the local media server runs again")
        self.assertTrue(self.wait_panel(lambda p: p["badge"] == "Servidor activo"
                                        and p["server"].endswith(f":{self.desk.rtmp_port}/live")), self.panel())


if __name__ == "__main__":
    unittest.main()

"""The bound application object as page script sees it, in the real program driven
by WebKitWebDriver (W3C WebDriver over loopback HTTP)."""

import http.client
import http.server
import json
import subprocess
import threading
import time
import unittest

import harness
from harness import Desktop


class WebDriver:
    def __init__(self, desk):
        self.desk = desk
        self.port = harness.free_port()
        self.proc = subprocess.Popen(["WebKitWebDriver", f"--port={self.port}", "--host=127.0.0.1"],
                                     env=desk.env(), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.session = None
        ready = harness.wait_until(self._ready, 60, 0.1)
        if not ready:
            raise RuntimeError("WebKitWebDriver did not start")

    def _ready(self):
        try:
            status, body = self.request("GET", "/status", timeout=5)
            return status == 200 and body["value"]["ready"]
        except OSError:
            return False

    def request(self, method, path, body=None, timeout=120):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        try:
            data = None if body is None else json.dumps(body)
            headers = {} if body is None else {"Content-Type": "application/json"}
            conn.request(method, path, data, headers)
            r = conn.getresponse()
            return r.status, json.loads(r.read() or b"null")
        finally:
            conn.close()

    def start(self, args=("--automation",)):
        caps = {"capabilities": {"alwaysMatch": {
            "webkitgtk:browserOptions": {"binary": harness.ORVELO, "args": list(args)},
            "timeouts": {"script": 60000},
        }}}
        status, body = self.request("POST", "/session", caps)
        if status != 200:
            raise RuntimeError(f"new session failed: {status} {body}")
        self.session = body["value"]["sessionId"]

    def run(self, script, *args):
        """Runs an async function body in the page; its resolution (or rejection,
        as {"rejected": reason, "type": typeof reason}) comes back as JSON."""
        wrapped = (
            "const done = arguments[arguments.length - 1];"
            "(async (...args) => {" + script + "})(...Array.from(arguments).slice(0, -1))"
            ".then((value) => done({value: value === undefined ? '<undefined>' : value}),"
            "      (reason) => done({rejected: String(reason), type: typeof reason}));")
        status, body = self.request("POST", f"/session/{self.session}/execute/async",
                                    {"script": wrapped, "args": list(args)})
        if status != 200:
            raise RuntimeError(f"script failed: {status} {body}")
        return body["value"]

    def refresh(self):
        """Loads the page again, as the window does after its web process crashed."""
        status, body = self.request("POST", f"/session/{self.session}/refresh", {})
        if status != 200:
            raise RuntimeError(f"refresh failed: {status} {body}")

    def end(self):
        if self.session:
            self.request("DELETE", f"/session/{self.session}")
            self.session = None

    def close(self):
        try:
            self.end()
        except OSError:
            pass
        self.proc.terminate()
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()


class SlowDevice(http.server.ThreadingHTTPServer):
    """A device on loopback whose status answers wait until `expected` status requests are
    in flight together (or 20 s pass), so they resolve only if the calls overlap, and
    hold at least a second after the first arrived, so that calls which need no device
    answer before them however the machine schedules its threads."""

    def __init__(self, expected):
        self.expected = expected
        self.lock = threading.Condition()
        self.in_flight = 0
        self.most = 0
        self.first = None
        super().__init__(("127.0.0.1", 0), SlowDeviceHandler)

    @property
    def url(self):
        return f"http://127.0.0.1:{self.server_address[1]}"


class SlowDeviceHandler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_GET(self):
        server = self.server
        if self.path != "/api/status":
            # The panel also asks the device for its live preview, which it has none of.
            body = b'{"error":"no encontrado"}'
            self.send_response(404)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        with server.lock:
            server.in_flight += 1
            server.most = max(server.most, server.in_flight)
            if server.first is None:
                server.first = time.monotonic()
            server.lock.notify_all()
            server.lock.wait_for(lambda: server.in_flight >= server.expected, timeout=20)
        time.sleep(max(0.0, server.first + 1.0 - time.monotonic()))
        body = json.dumps({"running": True, "error": "", "stream_key": "k", "local_ip": "127.0.0.1",
                           "server_url": "rtmp://127.0.0.1:1935/live", "rtmp_play": "rtmp://127.0.0.1:1935/live/k",
                           "version": "9.9.9", "remote_url": ""}).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
        with server.lock:
            server.in_flight -= 1


class BridgeTest(unittest.TestCase):
    def setUp(self):
        harness.become_subreaper()
        self.desk = Desktop()
        self.addCleanup(self.desk.close)
        self.driver = WebDriver(self.desk)
        self.addCleanup(self.driver.close)
        self.driver.start()
        # The panel has loaded and the engine runs.
        ok = harness.wait_until(
            lambda: self.driver.run("return (await window.orvelo.App.GetStatus()).running;")
            .get("value") is True, 60, 0.2)
        self.assertTrue(ok, f"the engine did not start: {self.call('GetStatus')}")

    def call(self, method, *args):
        return self.driver.run(f"return await window.orvelo.App.{method}(...args);", *args)

    def test_bound_object_is_the_programs_and_present_before_page_scripts(self):
        r = self.driver.run("""
            const app = window.orvelo.App;
            return {
              names: Object.keys(app).sort(),
              functions: Object.values(app).every((f) => typeof f === 'function'),
              deviceCardShown: !document.getElementById('deviceCard').hidden,
              protocol: location.protocol,
              logo: document.querySelector('img.logo').naturalWidth,
            };""")["value"]
        # SetRemoteURL exists only on the program's object, not on the browser shim's.
        self.assertEqual(r["names"], ["GetStatus", "QRCode", "SetRemoteURL", "StartService", "StopService"])
        self.assertTrue(r["functions"])
        self.assertTrue(r["deviceCardShown"])
        self.assertEqual(r["protocol"], "orvelo:")
        self.assertGreater(r["logo"], 0, "Orvelo Logo.png was not served")

    def test_panel_files_served_with_types_and_nothing_else(self):
        r = self.driver.run("""
            const out = {};
            for (const path of ['index.html', 'styles.css', 'api-shim.js', 'app.js', 'Orvelo%20Logo.png',
                                'missing.js', '../CMakeLists.txt', '%2e%2e/panel.h']) {
              try {
                const res = await fetch(path);
                out[path] = res.ok ? res.headers.get('Content-Type') : 'status ' + res.status;
              } catch (e) {
                out[path] = 'failed';
              }
            }
            return out;""")["value"]
        self.assertEqual(r["index.html"], "text/html; charset=utf-8")
        self.assertEqual(r["styles.css"], "text/css; charset=utf-8")
        self.assertEqual(r["api-shim.js"], "text/javascript; charset=utf-8")
        self.assertEqual(r["app.js"], "text/javascript; charset=utf-8")
        self.assertEqual(r["Orvelo%20Logo.png"], "image/png")
        for path in ("missing.js", "../CMakeLists.txt", "%2e%2e/panel.h"):
            self.assertIn(r[path], ("failed", "status 404"), path)

    def test_each_operation_resolves_or_rejects_with_a_plain_string(self):
        # Key order as page script sees it (the driver's own JSON does not keep it).
        keys = self.driver.run("return Object.keys(await window.orvelo.App.GetStatus());")["value"]
        status = self.call("GetStatus")["value"]
        self.assertEqual(keys, ["running", "error", "stream_key", "local_ip", "server_url",
                                        "rtmp_play", "version", "remote_url", "stream"])
        self.assertEqual(status["version"], "1.3.0")
        self.assertEqual(status["stream_key"], "clave-de-prueba")
        self.assertTrue(status["server_url"].endswith(f":{self.desk.rtmp_port}/live"))

        self.assertEqual(self.call("StopService"), {"value": None})
        self.assertFalse(self.call("GetStatus")["value"]["running"])
        self.assertEqual(self.call("StartService"), {"value": None})
        self.assertTrue(self.call("GetStatus")["value"]["running"])

        qr = self.call("QRCode", "rtmp://127.0.0.1/live")["value"]
        self.assertTrue(qr.startswith("data:image/png;base64,"), qr[:40])

        rejections = [
            (("SetRemoteURL", "ftp://equipo"), "dirección no válida: "),
            (("QRCode", "   "), "no hay texto que codificar"),
            (("QRCode",), "App.QRCode "),  # wrong number of arguments
            (("SetRemoteURL", 5), "App.SetRemoteURL: "),  # not a text
        ]
        for (method, *args), prefix in rejections:
            with self.subTest(method=method, args=args):
                r = self.call(method, *args)
                self.assertEqual(r.get("type"), "string", r)
                self.assertTrue(r["rejected"].startswith(prefix), r)
        # The refused address changed nothing.
        self.assertEqual(self.call("GetStatus")["value"]["remote_url"], "")

    def test_concurrent_calls_resolve_independently(self):
        device = SlowDevice(expected=3)
        threading.Thread(target=device.serve_forever, daemon=True).start()
        self.addCleanup(device.server_close)
        self.addCleanup(device.shutdown)
        self.assertEqual(self.call("SetRemoteURL", device.url), {"value": None})

        r = self.driver.run("""
            const app = window.orvelo.App;
            const order = [];
            const track = (name, p) => p.then((v) => { order.push(name); return v; },
                                              (e) => { order.push(name); throw e; });
            const slow = [1, 2, 3].map((i) => track('status' + i, app.GetStatus()));
            // These answer while the three device requests are still waiting for each other.
            const quick = await Promise.all([track('qr', app.QRCode('hola')),
                                             track('bad', app.QRCode('')).catch((e) => e)]);
            const statuses = await Promise.all(slow);
            return {order, quick, versions: statuses.map((s) => s.version), remote: statuses[0].remote_url};
            """)["value"]
        self.assertEqual(device.most, 3, "the status calls did not overlap")
        self.assertEqual(sorted(r["order"][:2]), ["bad", "qr"], r["order"])
        self.assertTrue(r["quick"][0].startswith("data:image/png;base64,"))
        self.assertEqual(r["quick"][1], "no hay texto que codificar")
        self.assertEqual(r["versions"], ["1.3.0"] * 3)
        self.assertEqual(r["remote"], device.url)

    def test_ending_the_session_closes_the_program(self):
        pid = harness.wait_until(lambda: [
            p for p in map(int, filter(str.isdigit, __import__("os").listdir("/proc")))
            if harness.proc_ppid(p) == self.driver.proc.pid and p != self.driver.proc.pid], 10)
        self.assertTrue(pid)
        orvelo = pid[0]
        self.driver.end()
        self.assertTrue(harness.wait_until(lambda: not harness.alive(orvelo), 60))
        self.assertEqual(self.desk.media_servers(), [])


if __name__ == "__main__":
    unittest.main()

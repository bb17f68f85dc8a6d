#!/usr/bin/env python3
"""What hostile peers cost orvelo-server: each attack against a fresh server on loopback.

Usage: bench/server/attack.py BUILD_DIR [SERVER_BINARY]

SERVER_BINARY defaults to BUILD_DIR/bin/orvelo-server; give another build's binary to
compare. Every attack is bounded in count and time and speaks only to 127.0.0.0/8.
Prints a Markdown table (see README.md for the columns).
"""
import http.client
import json
import os
import re
import resource
import selectors
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

from attack_support import Watch, free_port, stop, table_head, table_row  # noqa: E402


class Server:
    """orvelo-server on a free loopback port with its own data folder."""

    def __init__(self, binary):
        self.tmp = tempfile.TemporaryDirectory(prefix="orvelo-attack-")
        with open(os.path.join(self.tmp.name, "config.json"), "w") as f:
            json.dump({"rtmp_port": free_port(), "stream_key": "clave_de-prueba0123456789"}, f)
        self.proc = subprocess.Popen(
            [binary, "--listen", "127.0.0.1:0", "--data-dir", self.tmp.name],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL, text=True)
        line = self.proc.stdout.readline()
        m = re.search(r"escuchando en \S+:(\d+)", line)
        if not m:
            raise RuntimeError(f"orvelo-server did not start: {line!r}")
        self.port = int(m.group(1))

    def close(self):
        stop(self.proc)
        self.tmp.cleanup()

    def request(self, method, path, headers=None, timeout=5):
        """(status, body) of one request from 127.0.0.1; (0, error) when none came."""
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        try:
            c.request(method, path, headers=headers or {})
            r = c.getresponse()
            return r.status, r.read()
        except OSError as e:
            return 0, str(e).encode()
        finally:
            c.close()

    def status_time(self):
        """Seconds the status takes, or None when it does not answer within 5 s."""
        t0 = time.monotonic()
        status, _ = self.request("GET", "/api/status")
        return time.monotonic() - t0 if status == 200 else None


def connect_from(address, port):
    return socket.create_connection(("127.0.0.1", port), timeout=5, source_address=(address, 0))


def send_flood(port, head, piece, total, limit):
    """Sends head then pieces up to `total` bytes for at most `limit` s; bytes taken."""
    sent = 0
    end = time.monotonic() + limit
    with connect_from("127.0.0.2", port) as s:
        s.settimeout(2)
        try:
            s.sendall(head)
            while sent < total and time.monotonic() < end:
                s.sendall(piece)
                sent += len(piece)
        except OSError:
            pass
    return sent


def flood_chunked(srv):
    body = b" " * 65536
    return "taken MiB", send_flood(
        srv.port, b"POST /api/qr HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                  b"Transfer-Encoding: chunked\r\n\r\n", b"10000\r\n" + body + b"\r\n", 256 << 20, 10) / 2**20


def flood_headers(srv):
    piece = b"".join(b"X-Filler-%d: %s\r\n" % (i, b"a" * 48) for i in range(1000))
    return "taken MiB", send_flood(
        srv.port, b"GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\n", piece, 256 << 20, 10) / 2**20


def many_ranges(srv):
    request = (b"GET /Orvelo%20Logo.png HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: bytes=0-" +
               b",0-" * 2599 + b"\r\nConnection: close\r\n\r\n")
    socks = []
    for _ in range(8):
        s = connect_from("127.0.0.2", srv.port)
        s.sendall(request)
        socks.append(s)
    time.sleep(3)  # slow readers: nothing read yet
    largest = 0
    for s in socks:
        s.settimeout(10)
        got = 0
        try:
            while True:
                chunk = s.recv(1 << 16)
                if not chunk:
                    break
                got += len(chunk)
        except OSError:
            pass
        largest = max(largest, got)
        s.close()
    return "largest answer KiB", largest / 1024


def hold_connections(srv, addresses, count, trickle):
    """`count` connections spread over `addresses`, held 15 s; sends a header byte a
    second on each when `trickle`. Returns the slowest status answer meanwhile and how
    many connections the server had closed after the 15 s."""
    socks = []
    for i in range(count):
        try:
            s = connect_from(addresses[i % len(addresses)], srv.port)
        except OSError:
            continue
        if trickle:
            s.sendall(b"GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ")
        socks.append(s)
    slowest = 0.0
    end = time.monotonic() + 15
    while time.monotonic() < end:
        for s in socks if trickle else []:
            try:
                s.send(b"b")
            except OSError:
                pass
        t = srv.status_time()
        slowest = max(slowest, t if t is not None else float("inf"))
        time.sleep(1)
    closed = 0
    for s in socks:
        s.setblocking(False)
        try:
            closed += s.recv(1 << 16) == b""
        except BlockingIOError:
            pass
        except OSError:
            closed += 1
        s.close()
    return f"slowest status s; closed of {count}", f"{slowest:.2f}; {closed}"


def slowloris(srv):
    return hold_connections(srv, ["127.0.0.2", "127.0.0.3", "127.0.0.4"], 70, True)


def idle(srv):
    return hold_connections(srv, [f"127.0.0.{10 + i}" for i in range(10)], 700, False)


def hold_slots(srv, head):
    """Every connection slot held from 16 addresses, 32 each (the per-address limit): each
    sends `head`, then a header byte every 2 s, and is made again as soon as the server
    closes it. The honest client asks for the status every second for 25 s meanwhile,
    waiting up to 10 s for each answer. Returns how many it got and the slowest."""
    addresses = [f"127.0.0.{2 + i}" for i in range(16)]
    done = threading.Event()
    closed_by_server = [0]

    def attack():
        sel = selectors.DefaultSelector()

        def open_from(address):
            try:
                s = connect_from(address, srv.port)
                s.sendall(head)
                s.setblocking(False)
                sel.register(s, selectors.EVENT_READ, address)
            except OSError:
                pass  # tried again on the next byte's turn

        for address in addresses:
            for _ in range(32):
                open_from(address)
        next_byte = time.monotonic() + 2
        while not done.is_set():
            for key, _ in sel.select(0.05):
                try:
                    closed = key.fileobj.recv(1 << 16) == b""
                except BlockingIOError:
                    closed = False
                except OSError:
                    closed = True
                if closed:
                    sel.unregister(key.fileobj)
                    key.fileobj.close()
                    closed_by_server[0] += 1
                    open_from(key.data)
            if time.monotonic() >= next_byte:
                next_byte += 2
                held = {}
                for key in list(sel.get_map().values()):
                    held[key.data] = held.get(key.data, 0) + 1
                    try:
                        key.fileobj.send(b"b")
                    except OSError:
                        pass  # seen as closed when read
                for address in addresses:  # connections that could not be made before
                    for _ in range(32 - held.get(address, 0)):
                        open_from(address)
        for key in list(sel.get_map().values()):
            key.fileobj.close()

    attacker = threading.Thread(target=attack)
    attacker.start()
    time.sleep(2)  # every slot taken
    answered, asked, slowest = 0, 0, 0.0
    end = time.monotonic() + 25
    while time.monotonic() < end:
        t0 = time.monotonic()
        status, _ = srv.request("GET", "/api/status", timeout=10)
        took = time.monotonic() - t0
        asked += 1
        answered += status == 200
        slowest = max(slowest, took if status == 200 else float("inf"))
        time.sleep(max(0.0, 1 - took))
    done.set()
    attacker.join()
    return ("status answered of asked; slowest s; connections the server closed",
            f"{answered} of {asked}; {slowest:.2f}; {closed_by_server[0]}")


def held_slots(srv):
    return hold_slots(srv, b"GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ")


def held_slots_pipelined(srv):
    body = b'{"text": "rtmp://192.168.1.20:1935/live/clave"}'
    qr = (b"POST /api/qr HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
          b"Content-Length: %d\r\n\r\n%s" % (len(body), body))
    return hold_slots(srv, qr * 8 + b"GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ")


def cross_site(srv):
    foreign = 0
    for _ in range(100):
        status, _ = srv.request("POST", "/api/stop", {"Origin": "http://evil.example",
                                                       "Content-Type": "text/plain"})
        foreign += status == 200
        status, _ = srv.request("GET", "/api/status", {"Host": "evil.example"})
        foreign += status == 200
    return "foreign requests served of 200", foreign


def start_stop(srv):
    errors = []

    def calls(n):
        for i in range(250):
            status, body = srv.request("POST", "/api/start" if (i + n) % 2 else "/api/stop", timeout=60)
            if status != 200:
                errors.append(body)

    threads = [threading.Thread(target=calls, args=(n,)) for n in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return "failed of 2000", len(errors)


ATTACKS = [
    ("chunked body, 256 MiB in 10 s", flood_chunked),
    ("header lines, 256 MiB in 10 s", flood_headers),
    ("8 requests x 2600 ranges, read late", many_ranges),
    ("70 slowloris, 1 byte/s for 15 s", slowloris),
    ("700 idle from 10 addresses, 15 s", idle),
    ("all slots held from 16 addresses, 1 byte/2 s, 25 s", held_slots),
    ("same, after 8 whole /api/qr pipelined on each", held_slots_pipelined),
    ("cross-site stop and rebound status x100", cross_site),
    ("2000 start/stop from 8 threads", start_stop),
]


def main():
    if len(sys.argv) not in (2, 3):
        sys.exit(__doc__)
    binary = sys.argv[2] if len(sys.argv) == 3 else os.path.join(sys.argv[1], "bin", "orvelo-server")
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(4096, hard), hard))
    table_head("attack", "result", "peak RSS MiB (before)", "CPU s", "status back after s")
    for name, attack in ATTACKS:
        srv = Server(binary)
        try:
            srv.status_time()
            watch = Watch(srv.proc.pid)
            what, value = attack(srv)
            if isinstance(value, float):
                value = f"{value:.1f}"
            cpu = watch.cpu()
            t0 = time.monotonic()
            while srv.status_time() is None and time.monotonic() - t0 < 60:
                pass
            back = time.monotonic() - t0
            table_row(name, f"{what}: {value}", f"{watch.peak():.1f} ({watch.peak_before:.1f})", f"{cpu:.2f}",
                      f"{back:.2f}")
        finally:
            srv.close()


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""What hostile peers cost orvelo-relay, and what honest clients get meanwhile: each
attack against a fresh relay on loopback.

Usage: bench/relay/churn_attack.py BUILD_DIR [RELAY_BINARY]

RELAY_BINARY defaults to BUILD_DIR/bin/orvelo-relay; give another build's binary to
compare. Every attack is bounded in time and speaks only to 127.0.0.0/8: hostile peers
from 127.0.0.2 and up, honest clients (ffmpeg, ffprobe) from 127.0.0.1. Prints a
Markdown table (see README.md for the columns). Environment: RATE (churn connections
a second, default 14000).
"""
import json
import multiprocessing
import os
import random
import re
import resource
import signal
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

TICK = os.sysconf("SC_CLK_TCK")
RATE = int(os.environ.get("RATE", "14000"))
KEY = "AttackBench-" + "".join(random.choice("abcdefghijklmnopqrstuvwxyz0123456789") for _ in range(12))


def free_port():
    """A loopback port free a moment ago, below the kernel's range for outgoing ports."""
    with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
        low = int(f.read().split()[0])
    while True:
        port = random.randint(max(1024, low - 12000), low - 1)
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
            return port


def hostile_address(i):
    """127.0.0.2, 127.0.0.3, ... 127.0.1.0, ...: the i-th hostile source address."""
    n = 2 + i
    return f"127.0.{n // 256}.{n % 256}"


def make_clip(build):
    """4 s of 320x240 H.264 (a key frame each second) with AAC, made once in the build folder."""
    clip = os.path.join(build, "attack-clip.flv")
    if not os.path.exists(clip):
        subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                        "testsrc=size=320x240:rate=25", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100",
                        "-t", "4", "-c:v", "libx264", "-preset", "ultrafast", "-g", "25", "-pix_fmt", "yuv420p",
                        "-c:a", "aac", "-b:a", "64k", clip + ".tmp.flv"], check=True)
        os.rename(clip + ".tmp.flv", clip)
    return clip


class Relay:
    """orvelo-relay on a port the system picked, with its control API, in its own folder."""

    def __init__(self, binary):
        self.tmp = tempfile.TemporaryDirectory(prefix="orvelo-relay-attack-")
        config = os.path.join(self.tmp.name, "mediamtx.yml")
        with open(config, "w") as f:
            f.write("logLevel: info\nlogDestinations: [stdout]\nrtmp: yes\nrtmpAddress: \":0\"\n"
                    f"paths:\n  '~^live/{KEY}$':\n    source: publisher\n")
        self.api = free_port()
        self.log = os.path.join(self.tmp.name, "relay.log")
        env = dict(os.environ, MTX_API="yes", MTX_APIADDRESS=f"127.0.0.1:{self.api}")
        with open(self.log, "w") as out:
            self.proc = subprocess.Popen([binary, config], stdout=out, stderr=subprocess.STDOUT,
                                         stdin=subprocess.DEVNULL, env=env)
        end = time.monotonic() + 10
        while time.monotonic() < end:
            m = re.search(r"listener opened on \S+:(\d+) ", open(self.log).read())
            if m:
                self.port = int(m.group(1))
                self.url = f"rtmp://127.0.0.1:{self.port}/live/{KEY}"
                return
            time.sleep(0.02)
        self.close()
        raise RuntimeError("orvelo-relay did not start")

    def close(self):
        self.proc.terminate()
        try:
            self.proc.wait(20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.tmp.cleanup()

    def peak_mib(self):
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) / 1024
        return float("nan")

    def cpu_s(self):
        with open(f"/proc/{self.proc.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / TICK

    def publisher_address(self):
        """The address of the path's publisher as the control API shows it, or None."""
        try:
            with urllib.request.urlopen(f"http://127.0.0.1:{self.api}/v3/paths/get/live/{KEY}", timeout=2) as r:
                return json.load(r)["orvelo"]["publisherAddress"]
        except (OSError, ValueError, KeyError):
            return None


# --- a minimal RTMP client: enough to publish a synthetic stream and to read one ---

def amf(*values):
    out = b""
    for v in values:
        if v is None:
            out += b"\x05"
        elif isinstance(v, str):
            out += b"\x02" + struct.pack(">H", len(v)) + v.encode()
        elif isinstance(v, dict):
            out += b"\x03" + b"".join(struct.pack(">H", len(k)) + k.encode() + amf(x) for k, x in v.items())
            out += b"\x00\x00\x09"
        else:
            out += b"\x00" + struct.pack(">d", v)
    return out


def chunks(csid, mtype, ts, msid, body, size=128):
    """One message in chunks of `size` (the size a client starts with)."""
    out = bytes([csid]) + ts.to_bytes(3, "big") + len(body).to_bytes(3, "big") + bytes([mtype])
    out += struct.pack("<I", msid)
    for i in range(0, max(len(body), 1), size):
        out += (bytes([0xC0 | csid]) if i else b"") + body[i:i + size]
    return out


class RtmpClient:
    def __init__(self, port, source="127.0.0.1", timeout=5):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout, source_address=(source, 0))
        self.buf = bytearray()
        self.size = 128
        self.streams = {}
        self.sock.sendall(b"\x03" + bytes(1536))
        self.take(3073)
        self.sock.sendall(bytes(1536))

    def close(self):
        self.sock.close()

    def take(self, n):
        while len(self.buf) < n:
            data = self.sock.recv(65536)
            if not data:
                raise EOFError
            self.buf += data
        out = bytes(self.buf[:n])
        del self.buf[:n]
        return out

    def command(self, *values, msid=0):
        self.sock.sendall(chunks(3, 20, 0, msid, amf(*values)))

    def start(self, verb, name):
        self.command("connect", 1, {"app": "live"})
        self.command("createStream", 2, None)
        self.command(verb, 3, None, name, *(["live"] if verb == "publish" else []), msid=1)

    def status(self):
        """The code of the next onStatus."""
        while True:
            mtype, body = self.message()
            if mtype == 20 and body.startswith(amf("onStatus")):
                m = re.search(rb"\x00\x04code\x02..(NetStream\.[A-Za-z.]+)", body, re.S)
                return m.group(1).decode() if m else ""

    def message(self):
        """(type, body) of the next whole message; EOFError when the connection ends."""
        while True:
            b0 = self.take(1)[0]
            fmt, csid = b0 >> 6, b0 & 0x3F
            if csid == 0:
                csid = 64 + self.take(1)[0]
            elif csid == 1:
                x = self.take(2)
                csid = 64 + x[0] + 256 * x[1]
            st = self.streams.setdefault(csid, {"len": 0, "type": 0, "ext": False, "body": bytearray()})
            if fmt < 3:
                h = self.take((11, 7, 3)[fmt])
                st["ext"] = h[0:3] == b"\xff\xff\xff"
                if fmt < 2:
                    st["len"], st["type"] = int.from_bytes(h[3:6], "big"), h[6]
            if st["ext"]:
                self.take(4)
            part = self.take(min(self.size, st["len"] - len(st["body"])))
            st["body"] += part
            if len(st["body"]) >= st["len"]:
                body, st["body"] = bytes(st["body"]), bytearray()
                if st["type"] == 1 and len(body) >= 4:
                    self.size = struct.unpack(">I", body[:4])[0] & 0x7FFFFFFF
                return st["type"], body


def is_key_frame(mtype, body):
    return mtype == 9 and len(body) > 1 and body[0] >> 4 == 1 and body[1] == 1


# --- honest clients ---

def probe(relay):
    """(ok, seconds) of one ffprobe of the stream, as OBS and VLC read it."""
    t0 = time.monotonic()
    try:
        r = subprocess.run(["ffprobe", "-v", "error", "-rw_timeout", "10000000", "-show_entries", "stream=codec_name",
                            "-of", "csv=p=0", relay.url], capture_output=True, text=True, timeout=20)
        ok = r.returncode == 0 and "h264" in r.stdout
    except subprocess.TimeoutExpired:
        ok = False
    return ok, time.monotonic() - t0


def first_key_frame(relay):
    """(ok, seconds) from a reader's TCP connect to its first video key frame."""
    t0 = time.monotonic()
    try:
        c = RtmpClient(relay.port, timeout=10)
        c.start("play", KEY)
        while not is_key_frame(*c.message()):
            pass
        c.close()
        return True, time.monotonic() - t0
    except (OSError, EOFError):
        return False, time.monotonic() - t0


def publish_once(relay, clip):
    """(ok, seconds) of a new publisher sending 1 s of the clip in real time."""
    t0 = time.monotonic()
    try:
        r = subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-re", "-i", clip, "-t", "1", "-c", "copy",
                            "-f", "flv", relay.url], capture_output=True, timeout=20)
        ok = r.returncode == 0
    except subprocess.TimeoutExpired:
        ok = False
    return ok, time.monotonic() - t0


def drone(relay, clip):
    """ffmpeg publishing the clip in a loop, as the drone does."""
    return subprocess.Popen(["ffmpeg", "-hide_banner", "-loglevel", "error", "-re", "-stream_loop", "-1", "-i", clip,
                             "-c", "copy", "-f", "flv", relay.url],
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def summary(results):
    ok = [t for good, t in results if good]
    times = f" ({statistics.median(ok):.2f}/{max(ok):.2f} s)" if ok else ""
    return f"{len(ok)}/{len(results)}{times}"


# --- attacks ---

def churn_worker(port, addresses, c1_bytes, rate, stop, count):
    """Connections from `addresses` hostile addresses at `rate` a second, each sending the
    first `c1_bytes` of C0+C1 and nothing more; the newest 4,000 are kept open."""
    resource.setrlimit(resource.RLIMIT_NOFILE, (resource.getrlimit(resource.RLIMIT_NOFILE)[1],) * 2)
    head = b"\x03" + bytes(c1_bytes - 1)
    ring = []
    t0 = time.monotonic()
    n = 0
    while not stop.is_set():
        due = int((time.monotonic() - t0) * rate)
        if n >= due:
            time.sleep(0.001)
            continue
        s = socket.socket()
        try:
            s.bind((hostile_address(n % addresses), 0))
            s.setblocking(False)
            s.connect_ex(("127.0.0.1", port))
            s.send(head)
        except OSError:
            pass
        ring.append(s)
        if len(ring) > 4000:
            ring.pop(0).close()
        n += 1
        if n % 1000 == 0:
            count.value = n
    count.value = n
    for s in ring:
        s.close()


def churn(addresses, c1_bytes):
    def attack(relay, clip):
        stop, count = multiprocessing.Event(), multiprocessing.Value("q", 0)
        worker = multiprocessing.Process(target=churn_worker, args=(relay.port, addresses, c1_bytes, RATE, stop, count))
        pub = drone(relay, clip)
        time.sleep(2)
        worker.start()
        t0 = time.monotonic()
        time.sleep(1)
        honest = honest_clients(relay, clip, pub)
        stop.set()
        worker.join()
        rate = count.value / (time.monotonic() - t0)
        return f"{honest}; {rate:,.0f} connections/s"
    return attack


def honest_clients(relay, clip, pub):
    """8 ffprobes and 8 readers of the drone's stream, then (the drone gone) 8 new publishers."""
    probes = [probe(relay) for _ in range(8)]
    readers = [first_key_frame(relay) for _ in range(8)]
    pub.kill()
    pub.wait()
    publishers = [publish_once(relay, clip) for _ in range(8)]
    return f"ffprobe {summary(probes)}, first key frame {summary(readers)}, publishers {summary(publishers)}"


def baseline(relay, clip):
    pub = drone(relay, clip)
    time.sleep(2)
    return honest_clients(relay, clip, pub)


def synthetic_publisher(relay, stop, source):
    """Publishes from `source` whenever it can, sending a key frame every 40 ms while it
    holds the path and publishing again at once when it is refused or replaced.
    Returns the number of publishes accepted."""
    accepted = 0
    config = bytes([0x17, 0, 0, 0, 0, 1, 0x42, 0, 0x1E, 0xFF, 0xE1, 0, 4]) + b"\x67\x42\x00\x1e"
    frame = bytes([0x17, 1, 0, 0, 0]) + bytes(200)
    while not stop.is_set():
        try:
            c = RtmpClient(relay.port, source)
            c.start("publish", KEY)
            if c.status() != "NetStream.Publish.Start":
                c.close()
                continue
            accepted += 1
            c.sock.sendall(chunks(6, 9, 0, 1, config))
            ts = 0
            while not stop.is_set():
                c.sock.sendall(chunks(6, 9, ts, 1, frame))
                ts += 40
                time.sleep(0.04)
                c.sock.setblocking(False)
                try:
                    if c.sock.recv(65536) == b"":
                        break
                except BlockingIOError:
                    pass
                finally:
                    c.sock.setblocking(True)
            c.close()
        except (OSError, EOFError):
            pass
    return accepted


def takeover(relay, clip):
    """The drone's encoder publishing (restarted 0.5 s after it ends) against a peer with
    the key that publishes again whenever it is replaced; who holds the path, sampled
    every 0.5 s for 30 s."""
    stop = threading.Event()
    restarts = [0]

    def encoder():
        while not stop.is_set():
            p = drone(relay, clip)
            while p.poll() is None and not stop.is_set():
                time.sleep(0.05)
            if p.poll() is None:
                p.kill()
            p.wait()
            if not stop.is_set():
                restarts[0] += 1
                time.sleep(0.5)

    accepted = [0]
    enc = threading.Thread(target=encoder)
    enc.start()
    time.sleep(2)
    att = threading.Thread(target=lambda: accepted.__setitem__(0, synthetic_publisher(relay, stop, "127.0.0.2")))
    att.start()
    held = {"drone": 0, "attacker": 0, "nobody": 0}
    for _ in range(60):
        time.sleep(0.5)
        who = relay.publisher_address() or ""
        held["drone" if who.startswith("127.0.0.1:") else "attacker" if who.startswith("127.0.0.2:") else "nobody"] += 1
    stop.set()
    att.join()
    enc.join()
    return (f"drone held {held['drone']}/60 half-seconds, attacker {held['attacker']}, nobody {held['nobody']}; "
            f"drone restarts {restarts[0]}; attacker publishes accepted {accepted[0]}")


def handover(relay, clip):
    """A reader plays; the drone's publisher is stopped (SIGSTOP: its connection goes
    silent, as after a Wi-Fi drop) and once the reader has had nothing for 2.5 s a new
    publisher starts: the seconds from its start until the reader's next key frame,
    five times."""
    waits = []
    reader = RtmpClient(relay.port)
    reader.start("play", KEY)
    reader.sock.settimeout(10)
    old = drone(relay, clip)
    for _ in range(5):
        new = None
        try:
            while not is_key_frame(*reader.message()):
                pass
            old.send_signal(signal.SIGSTOP)
            reader.sock.settimeout(2.5)  # takes what the stopped one sent
            try:
                while True:
                    reader.message()
            except socket.timeout:
                pass
            reader.sock.settimeout(10)
            new = drone(relay, clip)
            t0 = time.monotonic()
            while not is_key_frame(*reader.message()):
                pass
            waits.append((True, time.monotonic() - t0))
        except (OSError, EOFError):
            waits.append((False, 0))
        new = new or drone(relay, clip)
        old.kill()
        old.wait()
        old = new
    old.kill()
    old.wait()
    reader.close()
    return f"reader's stream back {summary(waits)} after the new publisher started"


ATTACKS = [
    ("none", baseline),
    ("churn from 500 addresses, part of C1", churn(500, 700)),
    ("churn from 40 addresses, part of C1", churn(40, 700)),
    ("churn from 500 addresses, all of C0+C1", churn(500, 1537)),
    ("peer with the key publishing again when replaced, 30 s", takeover),
    ("drone's connection silent (SIGSTOP), new publisher", handover),
]


def main():
    if len(sys.argv) not in (2, 3):
        sys.exit(__doc__)
    build = sys.argv[1]
    binary = sys.argv[2] if len(sys.argv) == 3 else os.path.join(build, "bin", "orvelo-relay")
    clip = make_clip(build)
    print("| attack | result | relay CPU s/s | peak RSS MiB |")
    print("|---|---|---|---|")
    for name, attack in ATTACKS:
        relay = Relay(binary)
        try:
            cpu0, t0 = relay.cpu_s(), time.monotonic()
            result = attack(relay, clip)
            cpu = (relay.cpu_s() - cpu0) / (time.monotonic() - t0)
            print(f"| {name} | {result} | {cpu:.2f} | {relay.peak_mib():.1f} |", flush=True)
        finally:
            relay.close()


if __name__ == "__main__":
    main()

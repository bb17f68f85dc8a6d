#!/usr/bin/env python3
"""What a publisher with the stream key costs orvelo-relay through its readers' queues
and its cache of the current group of pictures: each attack against a fresh relay on
loopback.

Usage: bench/relay/cache_attack.py BUILD_DIR [RELAY_BINARY]

RELAY_BINARY defaults to BUILD_DIR/bin/orvelo-relay; give another build's binary to
compare. Every attack is bounded in count and time and speaks only to 127.0.0.0/8.
Prints a Markdown table (see README.md for the columns).
"""
import os
import re
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

TICK = os.sysconf("SC_CLK_TCK")
KEY = "AttackKey0123456789abcdef"


def amf_str(s):
    b = s.encode()
    return b"\x02" + struct.pack(">H", len(b)) + b


def amf_num(x):
    return b"\x00" + struct.pack(">d", x)


AMF_NULL = b"\x05"


def amf_obj(fields):
    out = b"\x03"
    for k, v in fields.items():
        out += struct.pack(">H", len(k)) + k.encode() + v
    return out + b"\x00\x00\x09"


def chunked(csid, mtype, ts, msid, payload, size=128):
    """One message in chunks of `size`: a full header, then continuation headers."""
    out = bytearray([csid]) + ts.to_bytes(3, "big") + len(payload).to_bytes(3, "big") + bytes([mtype])
    out += msid.to_bytes(4, "little") + payload[:size]
    for at in range(size, len(payload), size):
        out += bytes([0xC0 | csid]) + payload[at:at + size]
    return bytes(out)


def command(*values, msid=0):
    return chunked(3, 20, 0, msid, b"".join(values))


SET_CHUNK_SIZE = chunked(2, 1, 0, 0, struct.pack(">I", 1 << 20))
CONNECT = command(amf_str("connect"), amf_num(1), amf_obj({"app": amf_str("live")}))
CREATE_STREAM = command(amf_str("createStream"), amf_num(2), AMF_NULL)


class Client:
    """A raw RTMP client from 127.0.0.1 with a plain handshake."""

    def __init__(self, port, rcvbuf=0, timeout=10):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if rcvbuf:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        self.sock.settimeout(timeout)
        self.sock.connect(("127.0.0.1", port))

    def handshake(self):
        self.sock.sendall(b"\x03" + bytes(1536))
        got = 0
        while got < 3073:
            data = self.sock.recv(3073 - got)
            if not data:
                raise OSError("closed during the handshake")
            got += len(data)
        self.sock.sendall(bytes(1536))

    def publish(self):
        self.handshake()
        self.sock.sendall(CONNECT + CREATE_STREAM + command(
            amf_str("publish"), amf_num(3), AMF_NULL, amf_str(KEY), amf_str("live"), msid=1))
        seen = b""
        while b"Publish.Start" not in seen:
            data = self.sock.recv(65536)
            if not data:
                raise OSError("publish refused")
            seen = seen[-64:] + data
        self.sock.sendall(SET_CHUNK_SIZE)

    def play(self):
        self.handshake()
        self.sock.sendall(CONNECT + CREATE_STREAM + command(
            amf_str("play"), amf_num(3), AMF_NULL, amf_str(KEY), msid=1))

    def close(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)  # wakes a thread blocked in a send
        except OSError:
            pass
        self.sock.close()


class Relay:
    """orvelo-relay on a free loopback port, its log in a file."""

    def __init__(self, binary, work):
        self.dir = tempfile.mkdtemp(prefix="relay-", dir=work)
        config = os.path.join(self.dir, "mediamtx.yml")
        with open(config, "w") as f:
            f.write("logLevel: info\nlogDestinations: [stdout]\napi: no\nrtmp: yes\n"
                    'rtmpAddress: "127.0.0.1:0"\n'
                    f"paths:\n  '~^live/{KEY}$':\n    source: publisher\n")
        self.log = os.path.join(self.dir, "relay.log")
        with open(self.log, "w") as out:
            self.proc = subprocess.Popen([binary, config], stdout=out, stderr=subprocess.STDOUT,
                                         stdin=subprocess.DEVNULL)
        end = time.monotonic() + 20
        while time.monotonic() < end:
            m = re.search(r"listener opened on \S+:(\d+) ", self.read_log())
            if m:
                self.port = int(m.group(1))
                return
            time.sleep(0.05)
        raise RuntimeError("orvelo-relay did not start: " + self.read_log())

    def url(self):
        return f"rtmp://127.0.0.1:{self.port}/live/{KEY}"

    def read_log(self):
        with open(self.log, errors="replace") as f:
            return f.read()

    def log_bytes(self):
        return os.path.getsize(self.log)

    def status_mib(self, field):
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1]) / 1024
        return float("nan")

    def cpu_s(self):
        with open(f"/proc/{self.proc.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / TICK

    def close(self):
        self.proc.kill()
        self.proc.wait()


def make_clip(work):
    clip = os.path.join(work, "clip.flv")
    subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                    "testsrc=size=320x240:rate=25", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100",
                    "-t", "4", "-c:v", "libx264", "-preset", "ultrafast", "-g", "25", "-pix_fmt", "yuv420p",
                    "-c:a", "aac", "-b:a", "64k", clip], check=True)
    return clip


def honest_probe(relay, clip):
    """Seconds from a real publisher's start until ffprobe finds its H.264 video
    (None: not within 30 s)."""
    pub = subprocess.Popen(["ffmpeg", "-hide_banner", "-loglevel", "error", "-re", "-stream_loop", "-1", "-i", clip,
                            "-c", "copy", "-f", "flv", relay.url()], stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    t0 = time.monotonic()
    try:
        while time.monotonic() - t0 < 30:
            try:
                r = subprocess.run(["ffprobe", "-v", "error", "-rw_timeout", "10000000", "-show_entries",
                                    "stream=codec_name", "-of", "csv=p=0", relay.url()],
                                   capture_output=True, text=True, timeout=max(1, 30 - (time.monotonic() - t0)))
                if "h264" in r.stdout:
                    return time.monotonic() - t0
            except subprocess.TimeoutExpired:
                break
            time.sleep(0.2)
        return None
    finally:
        pub.kill()
        pub.wait()


def handshake_time(relay, limit=5):
    """Seconds a new client waits for its handshake (None: not within `limit`)."""
    t0 = time.monotonic()
    try:
        c = Client(relay.port, timeout=limit)
        c.handshake()
        c.close()
        return time.monotonic() - t0
    except OSError:
        return None


def slow_reader(relay, stop):
    """A reader that takes 4 KiB every 3 s."""
    c = Client(relay.port, rcvbuf=4096)
    c.play()

    def run():
        while not stop.wait(3):
            try:
                c.sock.recv(4096, socket.MSG_DONTWAIT)
            except BlockingIOError:
                pass
            except OSError:
                break
        c.close()

    t = threading.Thread(target=run)
    t.start()
    return t


def show(x):
    return "timed out" if x is None else f"{x:.2f}"


def gop_flood(relay, clip):
    """A key frame and 2.5 million 1-byte frames; 4 readers join and never read, and
    get a key frame and 2,000 frames of 4 KiB; the attacker leaves and the drone
    publishes; then the readers leave."""
    pub = Client(relay.port)
    pub.publish()
    key = chunked(6, 9, 0, 1, b"\x17\x01\x00\x00\x00" + bytes(1000), 1 << 20)
    pub.sock.sendall(key + chunked(6, 9, 0, 1, b"\x27", 1 << 20) + b"\xc6\x27" * 2_500_000)
    time.sleep(1)
    readers = []
    for _ in range(4):
        r = Client(relay.port, rcvbuf=4096)
        r.play()
        readers.append(r)
        time.sleep(0.5)
    frame = b"\x27\x01\x00\x00\x00" + bytes(4091)
    pub.sock.sendall(key + chunked(6, 9, 0, 1, frame, 1 << 20) + (b"\xc6" + frame) * 1999)
    time.sleep(1)
    pub.close()
    time.sleep(0.5)
    probe = honest_probe(relay, clip)
    with_readers = relay.status_mib("VmRSS")
    for r in readers:
        r.close()
    time.sleep(2)
    return {"honest ffprobe s": show(probe),
            "RSS MiB with readers, after": f"{with_readers:.0f}, {relay.status_mib('VmRSS'):.0f}"}


def config_flood(size, count):
    """`count` video sequence headers of `size` bytes to a reader that takes 4 KiB every
    3 s, while new clients shake hands every half second for 10 s."""

    def attack(relay, clip):
        stop = threading.Event()
        reader = slow_reader(relay, stop)
        pub = Client(relay.port)
        pub.publish()
        body = b"\x17\x00" + bytes(size - 2)
        first, repeat = chunked(6, 9, 0, 1, body, 1 << 20), b"\xc6" + body  # then type 3 headers
        batch = max(1, (64 << 10) // len(repeat))

        def send():
            try:
                pub.sock.sendall(first)
                for _ in range(0, count - 1, batch):
                    pub.sock.sendall(repeat * batch)
            except OSError:
                pass

        sender = threading.Thread(target=send, daemon=True)
        sender.start()
        t0, slowest = time.monotonic(), 0.0
        while time.monotonic() - t0 < 10:
            took = handshake_time(relay)
            slowest = max(slowest, float("inf") if took is None else took)
            time.sleep(0.5)
        stop.set()
        reader.join()
        pub.close()
        return {"slowest handshake s": show(None if slowest == float("inf") else slowest),
                "log KiB": f"{relay.log_bytes() / 1024:.0f}"}

    return attack


ATTACKS = [
    ("key frame + 2.5 M 1-byte frames, 4 readers never read", gop_flood),
    ("100,000 4-byte sequence headers, slow reader", config_flood(4, 100_000)),
    ("3,000 64 KiB sequence headers, slow reader", config_flood(64 << 10, 3000)),
]


def main():
    if len(sys.argv) not in (2, 3):
        sys.exit(__doc__)
    binary = sys.argv[2] if len(sys.argv) == 3 else os.path.join(sys.argv[1], "bin", "orvelo-relay")
    with tempfile.TemporaryDirectory(prefix="orvelo-relay-attack-") as work:
        clip = make_clip(work)
        print("| attack | result | peak RSS MiB | CPU s |")
        print("|---|---|---|---|")
        for name, attack in ATTACKS:
            relay = Relay(binary, work)
            try:
                cpu0 = relay.cpu_s()
                try:
                    what = "; ".join(f"{k}: {v}" for k, v in attack(relay, clip).items())
                except OSError as e:
                    what = f"failed: {e}"
                cpu = relay.cpu_s() - cpu0
                print(f"| {name} | {what} | {relay.status_mib('VmHWM'):.0f} | {cpu:.2f} |", flush=True)
            finally:
                relay.close()


if __name__ == "__main__":
    main()

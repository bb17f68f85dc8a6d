"""What the relay's attack program speaks with: orvelo-relay started from a generated
mediamtx.yml, a raw RTMP client with its AMF0 and chunk writing, and ffmpeg as the drone."""
import json
import os
import re
import socket
import struct
import subprocess
import tempfile
import time
import urllib.request

from attack_support import free_port, stop

KEY = "AttackKey0123456789abcdef"
SET_CHUNK_SIZE, VIDEO, DATA_AMF0, COMMAND_AMF0 = 1, 9, 18, 20
BIG_CHUNK = 1 << 20  # the chunk size a publisher sets


class Relay:
    """orvelo-relay on a loopback port the system picked, with its control API, in a folder
    of its own that holds its log."""

    def __init__(self, binary):
        self.tmp = tempfile.TemporaryDirectory(prefix="orvelo-relay-attack-")
        config = os.path.join(self.tmp.name, "mediamtx.yml")
        with open(config, "w") as f:
            f.write("logLevel: info\nlogDestinations: [stdout]\nrtmp: yes\nrtmpAddress: \"127.0.0.1:0\"\n"
                    f"paths:\n  '~^live/{KEY}$':\n    source: publisher\n")
        self.api = free_port()
        self.log = os.path.join(self.tmp.name, "relay.log")
        env = dict(os.environ, MTX_API="yes", MTX_APIADDRESS=f"127.0.0.1:{self.api}")
        with open(self.log, "w") as out:
            self.proc = subprocess.Popen([binary, config], stdout=out, stderr=subprocess.STDOUT,
                                         stdin=subprocess.DEVNULL, env=env)
        end = time.monotonic() + 20
        while time.monotonic() < end:
            m = re.search(r"listener opened on \S+:(\d+) ", self.read_log())
            if m:
                self.port = int(m.group(1))
                self.url = f"rtmp://127.0.0.1:{self.port}/live/{KEY}"
                return
            time.sleep(0.02)
        log = self.read_log()
        self.close()
        raise RuntimeError("orvelo-relay did not start: " + log)

    def read_log(self):
        with open(self.log, errors="replace") as f:
            return f.read()

    def log_bytes(self):
        return os.path.getsize(self.log)

    def close(self):
        stop(self.proc)
        self.tmp.cleanup()

    def publisher_address(self):
        """The address of the path's publisher as the control API shows it, or None."""
        try:
            with urllib.request.urlopen(f"http://127.0.0.1:{self.api}/v3/paths/get/live/{KEY}", timeout=2) as r:
                return json.load(r)["orvelo"]["publisherAddress"]
        except (OSError, ValueError, KeyError):
            return None


# --- AMF0 and the chunk stream, as much as a client needs ---

def amf(*values):
    """AMF0 of None (null), text, numbers and dicts (objects); bytes are taken as already
    encoded."""
    out = []
    for v in values:
        if isinstance(v, bytes):
            out.append(v)
        elif v is None:
            out.append(b"\x05")
        elif isinstance(v, str):
            out.append(b"\x02" + struct.pack(">H", len(v)) + v.encode())
        elif isinstance(v, dict):
            out.append(b"\x03" + b"".join(struct.pack(">H", len(k)) + k.encode() + amf(x) for k, x in v.items()) +
                       b"\x00\x00\x09")
        else:
            out.append(b"\x00" + struct.pack(">d", v))
    return b"".join(out)


def amf_nulls(count):
    """A strict array of `count` nulls: one byte each."""
    return b"\x0a" + struct.pack(">I", count) + b"\x05" * count


def chunks(csid, mtype, ts, msid, body, size=128):
    """One message in chunks of `size` (128: the size a client starts with): a full header,
    then continuation headers."""
    out = [bytes([csid]) + ts.to_bytes(3, "big") + len(body).to_bytes(3, "big") + bytes([mtype]) +
           struct.pack("<I", msid)]
    for at in range(0, max(len(body), 1), size):
        out.append((bytes([0xC0 | csid]) if at else b"") + body[at:at + size])
    return b"".join(out)


def command(*values, msid=0):
    return chunks(3, COMMAND_AMF0, 0, msid, amf(*values))


CONNECT = command("connect", 1, {"app": "live"})


class RtmpClient:
    """A connection from `source` to the relay, through the plain handshake: enough to
    publish a synthetic stream and to read one."""

    def __init__(self, port, source="127.0.0.1", timeout=5, rcvbuf=0):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            if rcvbuf:
                self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
            self.sock.settimeout(timeout)
            self.sock.bind((source, 0))
            self.sock.connect(("127.0.0.1", port))
            self.buf = bytearray()
            self.size = 128
            self.streams = {}
            self.sock.sendall(b"\x03" + bytes(1536))
            self.take(3073)
            self.sock.sendall(bytes(1536))
        except (OSError, EOFError):
            self.sock.close()
            raise

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)  # wakes a thread blocked in a send
        except OSError:
            pass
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

    def start(self, verb, name):
        """connect, createStream and `verb` (publish or play) of `name`, not waiting for answers."""
        self.sock.sendall(CONNECT + command("createStream", 2, None) +
                          command(verb, 3, None, name, *(["live"] if verb == "publish" else []), msid=1))

    def publish(self):
        """Publishes with the key and sets the chunk size to BIG_CHUNK."""
        self.start("publish", KEY)
        if self.status() != "NetStream.Publish.Start":
            raise OSError("publish refused")
        self.sock.sendall(chunks(2, SET_CHUNK_SIZE, 0, 0, struct.pack(">I", BIG_CHUNK)))

    def status(self):
        """The code of the next onStatus."""
        while True:
            mtype, body = self.message()
            if mtype == COMMAND_AMF0 and body.startswith(amf("onStatus")):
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
                if st["type"] == SET_CHUNK_SIZE and len(body) >= 4:
                    self.size = struct.unpack(">I", body[:4])[0] & 0x7FFFFFFF
                return st["type"], body


def is_key_frame(mtype, body):
    return mtype == VIDEO and len(body) > 1 and body[0] >> 4 == 1 and body[1] == 1


# --- ffmpeg and ffprobe, as the drone and OBS or VLC ---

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


def drone(relay, clip):
    """ffmpeg publishing the clip in a loop, as the drone does."""
    return subprocess.Popen(["ffmpeg", "-hide_banner", "-loglevel", "error", "-re", "-stream_loop", "-1", "-i", clip,
                             "-c", "copy", "-f", "flv", relay.url],
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def probe(relay, timeout=20):
    """(ok, seconds) of one ffprobe of the stream, as OBS and VLC read it."""
    t0 = time.monotonic()
    try:
        r = subprocess.run(["ffprobe", "-v", "error", "-rw_timeout", "10000000", "-show_entries", "stream=codec_name",
                            "-of", "csv=p=0", relay.url], capture_output=True, text=True, timeout=timeout)
        ok = r.returncode == 0 and "h264" in r.stdout
    except subprocess.TimeoutExpired:
        ok = False
    return ok, time.monotonic() - t0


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

#!/usr/bin/env python3
"""What hostile peers cost orvelo-relay, and what honest clients get meanwhile: each
attack against a fresh relay on loopback.

Usage: bench/relay/attack.py BUILD_DIR [RELAY_BINARY] [GROUP...]

RELAY_BINARY defaults to BUILD_DIR/bin/orvelo-relay; give another build's binary to
compare. GROUP is amf (AMF messages made costly to decode), cache (a publisher with the
key against the readers' queues and the cache) or churn (connection churn, a peer with
the key taking the path over, a drone whose connection goes silent); all three when none
is given. Every attack is bounded in count and time and speaks only to 127.0.0.0/8:
hostile peers from 127.0.0.2 and up, honest clients from 127.0.0.1. Prints a Markdown
table a group (see README.md for the columns). Environment: RATE (churn connections a
second, default 14000).
"""
import multiprocessing
import os
import resource
import signal
import socket
import statistics
import struct
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

from attack_rtmp import (BIG_CHUNK, CONNECT, DATA_AMF0, KEY, VIDEO, Relay, RtmpClient, amf, amf_nulls,  # noqa: E402
                         chunks, command, drone, is_key_frame, make_clip, probe, publish_once)
from attack_support import Watch, status_mib, table_head, table_row  # noqa: E402

RATE = int(os.environ.get("RATE", "14000"))


def honest_wait(relay, connect):
    """Seconds a new client from 127.0.0.1 waits for its handshake and, with `connect`, for
    the first answer to its connect; None when not within 5 s."""
    t0 = time.monotonic()
    try:
        with RtmpClient(relay.port) as c:
            if connect:
                c.sock.sendall(CONNECT)
                c.take(1)
        return time.monotonic() - t0
    except (OSError, EOFError):
        return None


def slowest_wait(relay, seconds, connect):
    """The slowest honest_wait of a new client every half second for `seconds`; inf when
    one got no answer."""
    slowest = 0.0
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        t = honest_wait(relay, connect)
        slowest = max(slowest, float("inf") if t is None else t)
        time.sleep(0.5)
    return slowest


# --- amf: AMF messages made costly to decode ---

def metadata(body):
    """A publisher with the key from 127.0.0.2 sends one onMetaData message `body` (after
    its name); honest clients connect while the relay takes it in."""

    def attack(relay, clip):
        with RtmpClient(relay.port, "127.0.0.2") as pub:
            pub.publish()
            pub.sock.sendall(chunks(4, DATA_AMF0, 0, 1, amf("onMetaData", body), BIG_CHUNK))
            return f"slowest honest connect s: {slowest_wait(relay, 2, connect=True):.3f}"

    return attack


def command_flood(first, repeated, seconds=15, threads=4):
    """`threads` key-less connections from 127.0.0.2 and up, each sending `first` and then
    `repeated` until the relay closes it, and connecting again, for `seconds`; meanwhile
    an honest client connects every half second."""

    def attack(relay, clip):
        end = time.monotonic() + seconds
        sent = [0] * threads
        conns = [0] * threads

        def flood(i):
            burst = repeated * 16
            while time.monotonic() < end:
                try:
                    with RtmpClient(relay.port, f"127.0.0.{2 + i}") as c:
                        conns[i] += 1
                        c.sock.sendall(first)
                        while time.monotonic() < end:
                            c.sock.sendall(burst)
                            sent[i] += 16
                except (OSError, EOFError):
                    pass

        workers = [threading.Thread(target=flood, args=(i,)) for i in range(threads)]
        for w in workers:
            w.start()
        slowest = slowest_wait(relay, seconds, connect=True)
        for w in workers:
            w.join()
        return f"connections; commands sent; slowest honest connect s: {sum(conns)}; {sum(sent)}; {slowest:.3f}"

    return attack


ECMA_ARRAY_OF_NULLS = b"\x08\x00\x00\x00\x01" + struct.pack(">H", 1) + b"a" + amf_nulls(4_000_000) + b"\x00\x00\x09"
BIG_CONNECT = command("connect", 1, {"app": "live"}, amf_nulls(65_000))

AMF_ATTACKS = [
    ("onMetaData: strict array of 4M nulls (3.8 MiB)", metadata(amf_nulls(4_000_000))),
    ("onMetaData: {a: strict array of 4M nulls} (3.8 MiB)", metadata(ECMA_ARRAY_OF_NULLS)),
    ("key-less connect of 64 KiB (65,000 nulls), 4 conns, 15 s",
     command_flood(BIG_CONNECT, BIG_CONNECT)),
    ("key-less 64 KiB FCPublish after connect, 4 conns, 15 s",
     command_flood(CONNECT, command("FCPublish", 0, None, amf_nulls(65_000)))),
]


# --- cache: a publisher with the key against the readers' queues and the cache ---

def show(seconds):
    return "timed out" if seconds is None or seconds == float("inf") else f"{seconds:.2f}"


def drone_seen(relay, clip):
    """Seconds from the drone's start until ffprobe finds its H.264 video (None: not
    within 30 s)."""
    pub = drone(relay, clip)
    t0 = time.monotonic()
    try:
        while time.monotonic() - t0 < 30:
            if probe(relay, timeout=max(1, 30 - (time.monotonic() - t0)))[0]:
                return time.monotonic() - t0
            time.sleep(0.2)
        return None
    finally:
        pub.kill()
        pub.wait()


def slow_reader(relay, stop):
    """A reader that takes 4 KiB every 3 s until `stop`."""
    c = RtmpClient(relay.port, timeout=10, rcvbuf=4096)
    c.start("play", KEY)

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


def gop_flood(relay, clip):
    """A key frame and 2.5 million 1-byte frames; 4 readers join and never read, and
    get a key frame and 2,000 frames of 4 KiB; the attacker leaves and the drone
    publishes; then the readers leave."""
    pub = RtmpClient(relay.port, timeout=10)
    pub.publish()
    key = chunks(6, VIDEO, 0, 1, b"\x17\x01\x00\x00\x00" + bytes(1000), BIG_CHUNK)
    pub.sock.sendall(key + chunks(6, VIDEO, 0, 1, b"\x27", BIG_CHUNK) + b"\xc6\x27" * 2_500_000)
    time.sleep(1)
    readers = []
    for _ in range(4):
        r = RtmpClient(relay.port, timeout=10, rcvbuf=4096)
        r.start("play", KEY)
        readers.append(r)
        time.sleep(0.5)
    frame = b"\x27\x01\x00\x00\x00" + bytes(4091)
    pub.sock.sendall(key + chunks(6, VIDEO, 0, 1, frame, BIG_CHUNK) + (b"\xc6" + frame) * 1999)
    time.sleep(1)
    pub.close()
    time.sleep(0.5)
    seen = drone_seen(relay, clip)
    with_readers = status_mib(relay.proc.pid, "VmRSS")
    for r in readers:
        r.close()
    time.sleep(2)
    return (f"honest ffprobe s: {show(seen)}; "
            f"RSS MiB with readers, after: {with_readers:.0f}, {status_mib(relay.proc.pid, 'VmRSS'):.0f}")


def config_flood(size, count):
    """`count` video sequence headers of `size` bytes to a reader that takes 4 KiB every
    3 s, while new clients shake hands every half second for 10 s."""

    def attack(relay, clip):
        stop = threading.Event()
        reader = slow_reader(relay, stop)
        pub = RtmpClient(relay.port, timeout=10)
        pub.publish()
        body = b"\x17\x00" + bytes(size - 2)
        first, repeat = chunks(6, VIDEO, 0, 1, body, BIG_CHUNK), b"\xc6" + body  # then type 3 headers
        batch = max(1, (64 << 10) // len(repeat))

        def send():
            try:
                pub.sock.sendall(first)
                for _ in range(0, count - 1, batch):
                    pub.sock.sendall(repeat * batch)
            except OSError:
                pass

        threading.Thread(target=send, daemon=True).start()
        slowest = slowest_wait(relay, 10, connect=False)
        stop.set()
        reader.join()
        pub.close()
        return f"slowest handshake s: {show(slowest)}; log KiB: {relay.log_bytes() / 1024:.0f}"

    return attack


CACHE_ATTACKS = [
    ("key frame + 2.5 M 1-byte frames, 4 readers never read", gop_flood),
    ("100,000 4-byte sequence headers, slow reader", config_flood(4, 100_000)),
    ("3,000 64 KiB sequence headers, slow reader", config_flood(64 << 10, 3000)),
]


# --- churn: connection churn, a peer with the key, a silent drone ---

def hostile_address(i):
    """127.0.0.2, 127.0.0.3, ... 127.0.1.0, ...: the i-th hostile source address."""
    n = 2 + i
    return f"127.0.{n // 256}.{n % 256}"


def first_key_frame(relay):
    """(ok, seconds) from a reader's TCP connect to its first video key frame."""
    t0 = time.monotonic()
    try:
        with RtmpClient(relay.port, timeout=10) as c:
            c.start("play", KEY)
            while not is_key_frame(*c.message()):
                pass
        return True, time.monotonic() - t0
    except (OSError, EOFError):
        return False, time.monotonic() - t0


def summary(results):
    ok = [t for good, t in results if good]
    times = f" ({statistics.median(ok):.2f}/{max(ok):.2f} s)" if ok else ""
    return f"{len(ok)}/{len(results)}{times}"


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


def synthetic_publisher(relay, stop, source):
    """Publishes from `source` whenever it can, sending a key frame every 40 ms while it
    holds the path and publishing again at once when it is refused or replaced.
    Returns the number of publishes accepted."""
    accepted = 0
    config = bytes([0x17, 0, 0, 0, 0, 1, 0x42, 0, 0x1E, 0xFF, 0xE1, 0, 4]) + b"\x67\x42\x00\x1e"
    frame = bytes([0x17, 1, 0, 0, 0]) + bytes(200)
    while not stop.is_set():
        try:
            with RtmpClient(relay.port, source) as c:
                c.publish()
                accepted += 1
                c.sock.sendall(chunks(6, VIDEO, 0, 1, config, BIG_CHUNK))
                ts = 0
                while not stop.is_set():
                    c.sock.sendall(chunks(6, VIDEO, ts, 1, frame, BIG_CHUNK))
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


CHURN_ATTACKS = [
    ("none", baseline),
    ("churn from 500 addresses, part of C1", churn(500, 700)),
    ("churn from 40 addresses, part of C1", churn(40, 700)),
    ("churn from 500 addresses, all of C0+C1", churn(500, 1537)),
    ("peer with the key publishing again when replaced, 30 s", takeover),
    ("drone's connection silent (SIGSTOP), new publisher", handover),
]


# Each group: its attacks, and the relay's figures over an attack as its table's last columns.
GROUPS = {
    "amf": (AMF_ATTACKS, ("peak RSS MiB (before)", "CPU s"),
            lambda w: (f"{w.peak():.1f} ({w.peak_before:.1f})", f"{w.cpu():.2f}")),
    "cache": (CACHE_ATTACKS, ("peak RSS MiB", "CPU s"), lambda w: (f"{w.peak():.0f}", f"{w.cpu():.2f}")),
    "churn": (CHURN_ATTACKS, ("relay CPU s/s", "peak RSS MiB"), lambda w: (f"{w.cpu_per_s():.2f}", f"{w.peak():.1f}")),
}


def run(group, binary, clip):
    attacks, columns, figures = GROUPS[group]
    table_head("attack", "result", *columns)
    for name, attack in attacks:
        relay = Relay(binary)
        try:
            honest_wait(relay, connect=True)
            watch = Watch(relay.proc.pid)
            try:
                result = attack(relay, clip)
            except (OSError, EOFError) as e:
                result = f"failed: {e!r}"
            table_row(name, result, *figures(watch))
        finally:
            relay.close()


def main():
    args = sys.argv[1:]
    if not args:
        sys.exit(__doc__)
    build = args.pop(0)
    binary = args.pop(0) if args and args[0] not in GROUPS else os.path.join(build, "bin", "orvelo-relay")
    groups = args or list(GROUPS)
    if any(g not in GROUPS for g in groups):
        sys.exit(__doc__)
    clip = make_clip(build) if groups != ["amf"] else None
    for i, group in enumerate(groups):
        print(f"{group}:\n" if i == 0 else f"\n{group}:\n")
        run(group, binary, clip)


if __name__ == "__main__":
    main()

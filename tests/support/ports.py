"""Loopback ports for the Python tests and benchmarks (tests/support/test_support.h's
freePort for the C++ ones)."""

import random
import socket


def free_port():
    """A port free a moment ago on every local address, drawn below the kernel's range
    for outgoing connections: the client sockets of tests running beside this one never
    hold it when the program under test binds it."""
    with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
        low = int(f.read().split()[0])
    while True:
        port = random.randint(max(1024, low - 12000), low - 1)
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
            s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
            try:
                s.bind(("::", port))
            except OSError:
                continue
            return port


def accepting(port, timeout=2):
    """Whether something accepts TCP connections on 127.0.0.1 at `port`."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout):
            return True
    except OSError:
        return False

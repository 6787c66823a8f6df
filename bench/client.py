#!/usr/bin/env python3
"""Sends N GET /health requests one after another to 127.0.0.1:PORT and checks each reply's
status and body; exits non-zero on a bad reply. Kept alive on one connection by default; with
"close", each on a new connection that asks to close.
Usage: client.py PORT N [close]"""
import socket
import sys

port, count = int(sys.argv[1]), int(sys.argv[2])
close = len(sys.argv) > 3 and sys.argv[3] == "close"
request = b"GET /health HTTP/1.1\r\nHost: bench\r\n" + (b"Connection: close\r\n" if close else b"") + b"\r\n"


def reply(sock, pending):
    """Reads one reply; returns what was read past it."""
    while b"\r\n\r\n" not in pending:
        chunk = sock.recv(65536)
        if not chunk:
            sys.exit("connection closed early")
        pending += chunk
    head, _, rest = pending.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    while len(rest) < length:
        chunk = sock.recv(65536)
        if not chunk:
            sys.exit("connection closed early")
        rest += chunk
    if not head.startswith(b"HTTP/1.1 200") or rest[:length] != b'{"status":"ok"}\n':
        sys.exit("unexpected reply: %r" % (head + rest[:length]))
    return rest[length:]


if close:
    for _ in range(count):
        with socket.create_connection(("127.0.0.1", port), timeout=30) as sock:
            sock.sendall(request)
            reply(sock, b"")
else:
    sock = socket.create_connection(("127.0.0.1", port), timeout=30)
    pending = b""
    for _ in range(count):
        sock.sendall(request)
        pending = reply(sock, pending)
    sock.close()

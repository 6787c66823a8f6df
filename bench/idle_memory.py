#!/usr/bin/env python3
"""Resident memory of a server holding N idle kept-alive connections.

Usage: idle_memory.py PID PORT N. Opens N connections to 127.0.0.1:PORT, sends one GET /health
on each and reads the reply, waits WAIT seconds (so idle connections settle), then prints the
server's resident memory (its own and its children's) before and after, in KiB.
SHAPE picks the request and what follows it: plain (default); exact-fill, a head of exactly
4,096 bytes, sent a moment after the connect (so it reaches a connection already waiting for it,
and fills the server's read); three-bytes, the first 3 bytes of a next request sent after the
reply."""
import os
import socket
import sys
import time

pid, port, count = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
wait = float(os.environ.get("WAIT", "8"))
shape = os.environ.get("SHAPE", "plain")
request = b"GET /health HTTP/1.1\r\nHost: bench\r\n\r\n"
if shape == "exact-fill":
    start = b"GET /health HTTP/1.1\r\nHost: bench\r\nX-Fill: "
    request = start + b"a" * (4096 - len(start) - 4) + b"\r\n\r\n"
after_reply = b"GET" if shape == "three-bytes" else b""


def rss_kib(root):
    pids = [root]
    try:
        pids += [int(p) for p in open(f"/proc/{root}/task/{root}/children").read().split()]
    except OSError:
        pass
    total = 0
    for p in pids:
        for line in open(f"/proc/{p}/status"):
            if line.startswith("VmRSS:"):
                total += int(line.split()[1])
    return total


before = rss_kib(pid)
conns = []
for _ in range(count):
    s = socket.create_connection(("127.0.0.1", port))
    if shape == "exact-fill":
        time.sleep(0.002)
    s.sendall(request)
    got = b""
    while not got.endswith(b"}\n"):
        chunk = s.recv(4096)
        if not chunk:
            sys.exit("closed early")
        got += chunk
    if after_reply:
        s.sendall(after_reply)
    conns.append(s)
time.sleep(wait)
after = rss_kib(pid)
print(f"{before} {after} {(after - before) * 1024 / count:.0f}")

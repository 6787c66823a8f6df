#!/usr/bin/env python3
"""What single requests of two expensive kinds cost the server, in CPU time.

Usage: bench/costs.py scrape|head|all   (SERVER_BINARY picks the binary)

  scrape  CPU per metrics scrape with IDLE_COUNTS ("10 10000") idle connections open: SCRAPES
          (500) scrapes, one after another on one kept-alive connection.
  head    CPU per request head of HEAD_BYTES (1,100,000: past the limit, answered 431), HEADS
          (200) of them, PARALLEL (4) at a time, each on a new connection; beside it the CPU a
          receiver spends taking the same bytes into a warm buffer (recv_into a buffer it
          reuses), the floor for any server. Then the resident memory 3 s after the last head,
          as the memory given back after a burst must stay.

Each case starts the server on 127.0.0.1 (`PORT`, metrics on `PORT`+1) with one worker pinned
to SERVER_CPU (0), the client on LOAD_CPU (1), and prints figures per request; ROUNDS (3) runs
each, and their median. Traffic goes to 127.0.0.1 only and stops by itself.
"""
import os
import resource
import socket
import statistics
import subprocess
import sys
import threading
import time

BIN = os.environ.get("SERVER_BINARY", "build/release/cmd/server/server")
PORT = int(os.environ.get("PORT", "18420"))
SERVER_CPU = os.environ.get("SERVER_CPU", "0")
LOAD_CPU = int(os.environ.get("LOAD_CPU", "1"))
ROUNDS = int(os.environ.get("ROUNDS", "3"))

resource.setrlimit(resource.RLIMIT_NOFILE, (resource.getrlimit(resource.RLIMIT_NOFILE)[1],) * 2)
os.sched_setaffinity(0, {LOAD_CPU})


def cpu_of(pid):
    """CPU seconds of a process's threads so far, to the nanosecond (their schedstat): /proc's
    user and system times count in ticks of 10 ms, coarse beside a scrape's."""
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            total += int(open(f"/proc/{pid}/task/{task}/schedstat").read().split()[0])
        except OSError:
            pass  # a thread that ended meanwhile
    return total / 1e9


def rss_mb(pid):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) / 1024
    return 0.0


class Server:
    def __init__(self):
        env = dict(os.environ, ADDR=f"127.0.0.1:{PORT}", METRICS_ADDR=f"127.0.0.1:{PORT + 1}")
        self.proc = subprocess.Popen(["taskset", "-c", SERVER_CPU, BIN], env=env,
                                     stderr=subprocess.DEVNULL)
        for _ in range(200):
            try:
                socket.create_connection(("127.0.0.1", PORT + 1), timeout=1).close()
                break
            except OSError:
                time.sleep(0.02)
        self.pid = self.proc.pid

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.proc.kill()
        self.proc.wait()


def read_reply(s):
    """One reply with a Content-Length, read whole."""
    got = b""
    while b"\r\n\r\n" not in got:
        chunk = s.recv(65536)
        if not chunk:
            return got
        got += chunk
    head, _, body = got.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n"):
        if line.lower().startswith(b"content-length:"):
            length = int(line.split(b":")[1])
    while len(body) < length:
        chunk = s.recv(65536)
        if not chunk:
            break
        body += chunk
    return head + b"\r\n\r\n" + body


def scrape_cost(idle, scrapes):
    with Server() as server:
        conns = []
        for _ in range(idle):
            c = socket.create_connection(("127.0.0.1", PORT))
            c.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n")
            conns.append(c)
        for c in conns:
            read_reply(c)
        time.sleep(0.5)
        s = socket.create_connection(("127.0.0.1", PORT + 1))
        request = b"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n"
        s.sendall(request)
        first = read_reply(s)
        assert first.startswith(b"HTTP/1.1 200"), first[:80]
        cpu0 = cpu_of(server.pid)
        for _ in range(scrapes):
            s.sendall(request)
            read_reply(s)
        cpu = cpu_of(server.pid) - cpu0
        for c in conns:
            c.close()
        return cpu / scrapes


def head_of(size):
    return b"GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + b"b" * (size - 40) + b"\r\n\r\n"


def send_heads(port, head, count, parallel, want=b"HTTP/1.1 431"):
    left = [count]
    lock = threading.Lock()
    failures = []

    def client():
        while True:
            with lock:
                if left[0] == 0:
                    return
                left[0] -= 1
            s = socket.create_connection(("127.0.0.1", port))
            try:
                s.sendall(head)
            except OSError:
                pass  # the server may answer and close before it has read everything
            got = b""
            try:
                while True:
                    chunk = s.recv(65536)
                    if not chunk:
                        break
                    got += chunk
            except OSError:
                pass
            s.close()
            if want and not got.startswith(want):
                failures.append(got[:60])

    threads = [threading.Thread(target=client) for _ in range(parallel)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return failures


def head_cost(size, heads, parallel):
    head = head_of(size)
    with Server() as server:
        send_heads(PORT, head, 4, 1)  # warm up: the first heads grow what any later one reuses
        cpu0 = cpu_of(server.pid)
        failures = send_heads(PORT, head, heads, parallel)
        cpu = cpu_of(server.pid) - cpu0
        time.sleep(3)
        after = rss_mb(server.pid)
    if failures:
        print(f"  {len(failures)} heads not answered 431, e.g. {failures[0]!r}")
    return cpu / heads, after


def warm_receiver_cost(size, heads, parallel):
    """The floor: a process that takes each head's bytes into one buffer it reuses, then
    closes, with the same clients."""
    head = head_of(size)
    size = len(head)
    code = f"""
import os, socket, sys, threading
os.sched_setaffinity(0, {{{SERVER_CPU.split(",")[0]}}})
l = socket.socket(); l.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
l.bind(("127.0.0.1", {PORT + 2})); l.listen(128)
print("ready", flush=True)
buf = bytearray({size + 65536})
while True:
    c, _ = l.accept()
    n = 0
    while n < {size}:
        got = c.recv_into(memoryview(buf)[n:], {size} - n)
        if got == 0:
            break
        n += got
    c.close()
"""
    proc = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE)
    proc.stdout.readline()
    send_heads(PORT + 2, head, 4, 1, want=None)
    cpu0 = cpu_of(proc.pid)
    send_heads(PORT + 2, head, heads, parallel, want=None)
    cpu = cpu_of(proc.pid) - cpu0
    proc.kill()
    proc.wait()
    return cpu / heads


def median_of(f, *args):
    runs = [f(*args) for _ in range(ROUNDS)]
    return runs, statistics.median(r if not isinstance(r, tuple) else r[0] for r in runs)


def main():
    what = sys.argv[1] if len(sys.argv) > 1 else "all"
    print(f"# {BIN}, {ROUNDS} rounds, median (each round)")
    if what in ("scrape", "all"):
        scrapes = int(os.environ.get("SCRAPES", "500"))
        for idle in [int(n) for n in os.environ.get("IDLE_COUNTS", "10 10000").split()]:
            runs, med = median_of(scrape_cost, idle, scrapes)
            print(f"scrape with {idle:>6} connections open: {med * 1e6:8.0f} us CPU per scrape  "
                  f"({', '.join(f'{r * 1e6:.0f}' for r in runs)})")
    if what in ("head", "all"):
        size = int(os.environ.get("HEAD_BYTES", "1100000"))
        heads = int(os.environ.get("HEADS", "200"))
        parallel = int(os.environ.get("PARALLEL", "4"))
        runs, med = median_of(head_cost, size, heads, parallel)
        print(f"{size}-byte head (431): {med * 1e6:8.0f} us CPU per head  "
              f"({', '.join(f'{r[0] * 1e6:.0f}' for r in runs)}); RSS 3 s after: "
              f"{', '.join(f'{r[1]:.1f}' for r in runs)} MB")
        runs, med = median_of(warm_receiver_cost, size, heads, parallel)
        print(f"the same bytes into a warm buffer: {med * 1e6:8.0f} us CPU per head  "
              f"({', '.join(f'{r * 1e6:.0f}' for r in runs)})")


if __name__ == "__main__":
    main()

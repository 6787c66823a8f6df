#!/usr/bin/env python3
"""Hostile loads against the server, each with a well-behaved client measured meanwhile.

Usage: bench/attacks.py [SCENARIO ...]   (default: all; SERVER_BINARY picks the binary)

Each scenario starts the server on 127.0.0.1 (some under a descriptor limit), runs the attack
for a bounded time, and prints the server's CPU time and resident memory during and after, and
what a well-behaved client got meanwhile: one GET /health on a new connection every 100 ms,
each given 1 s. Traffic goes to 127.0.0.1 only; every scenario stops by itself.
"""
import os
import resource
import selectors
import socket
import subprocess
import sys
import threading
import time

BIN = os.environ.get("SERVER_BINARY", "build/release/cmd/server/server")
PORT = int(os.environ.get("PORT", "18390"))
HEALTH = b"GET /health HTTP/1.1\r\nHost: attack\r\n\r\n"
BUDGET = 1_052_672

resource.setrlimit(resource.RLIMIT_NOFILE, (resource.getrlimit(resource.RLIMIT_NOFILE)[1],) * 2)


def memory_group(limit):
    """A memory control group of its own with the limit in bytes (cgroup v2 where the root
    hands out the memory controller, else v1), or None where none can be made."""
    name = f"bench-attacks-{os.getpid()}"
    for root, limit_file in (("/sys/fs/cgroup", "memory.max"),
                             ("/sys/fs/cgroup/memory", "memory.limit_in_bytes")):
        if limit_file == "memory.max":
            try:
                if "memory" not in open(os.path.join(root, "cgroup.subtree_control")).read():
                    continue
            except OSError:
                continue
        path = os.path.join(root, name)
        try:
            os.mkdir(path)
            with open(os.path.join(path, limit_file), "w") as f:
                f.write(str(limit))
            return path
        except OSError:
            continue
    return None


class Server:
    def __init__(self, fd_limit=None, memory_limit=None):
        cmd = [BIN]
        if fd_limit:
            cmd = ["prlimit", f"--nofile={fd_limit}:{fd_limit}", "--"] + cmd
        self.group = memory_group(memory_limit) if memory_limit else None
        if memory_limit and not self.group:
            print("no memory control group can be made here: running without the limit",
                  flush=True)
        if self.group:
            cmd = ["sh", "-c", f'echo $$ > {self.group}/cgroup.procs && exec "$@"', "sh"] + cmd
        env = dict(os.environ, ADDR=f"127.0.0.1:{PORT}")
        self.proc = subprocess.Popen(cmd, env=env, stderr=subprocess.PIPE)
        for _ in range(100):
            try:
                socket.create_connection(("127.0.0.1", PORT), timeout=1).close()
                break
            except OSError:
                time.sleep(0.05)
        self.pid = self.proc.pid
        self.ticks0 = self.ticks()

    def ticks(self):
        f = open(f"/proc/{self.pid}/stat").read().rsplit(")", 1)[1].split()
        return int(f[11]) + int(f[12])

    def cpu_seconds(self):
        return (self.ticks() - self.ticks0) / os.sysconf("SC_CLK_TCK")

    def rss_mb(self, field="VmRSS"):
        for line in open(f"/proc/{self.pid}/status"):
            if line.startswith(field + ":"):
                return int(line.split()[1]) / 1024
        return 0.0

    def peak_rss_mb(self):
        return self.rss_mb("VmHWM")

    def stop(self):
        self.proc.kill()
        self.proc.wait()
        if self.group:
            for _ in range(50):
                try:
                    os.rmdir(self.group)
                    break
                except OSError:
                    time.sleep(0.1)


class Prober(threading.Thread):
    """The well-behaved client: a GET /health on a new connection every 100 ms."""

    def __init__(self):
        super().__init__(daemon=True)
        self.stopping = threading.Event()
        self.ok = 0
        self.failed = 0
        self.latencies = []

    def run(self):
        while not self.stopping.is_set():
            start = time.monotonic()
            try:
                s = socket.create_connection(("127.0.0.1", PORT), timeout=1)
                s.settimeout(1)
                s.sendall(HEALTH)
                got = b""
                while not got.endswith(b"}\n"):
                    chunk = s.recv(4096)
                    if not chunk:
                        break
                    got += chunk
                s.close()
                if got.startswith(b"HTTP/1.1 200 OK") and got.endswith(b"}\n"):
                    self.ok += 1
                    self.latencies.append(time.monotonic() - start)
                else:
                    self.failed += 1
            except OSError:
                self.failed += 1
            time.sleep(max(0.0, 0.1 - (time.monotonic() - start)))

    def report(self):
        lat = sorted(self.latencies)
        p99 = lat[int(len(lat) * 0.99) - 1] * 1000 if lat else float("nan")
        worst = lat[-1] * 1000 if lat else float("nan")
        return f"good client: {self.ok} ok, {self.failed} failed, p99 {p99:.1f} ms, max {worst:.1f} ms"


def connect_many(n):
    conns = []
    for _ in range(n):
        try:
            s = socket.create_connection(("127.0.0.1", PORT), timeout=2)
        except OSError:
            break
        s.setblocking(False)
        conns.append(s)
    return conns


def trickle(conns, first, byte, seconds):
    """Sends `first` on every connection, then one byte a second for `seconds`."""
    for s in conns:
        try:
            s.send(first)
        except OSError:
            pass
    open_at_end = 0
    for _ in range(int(seconds)):
        time.sleep(1)
        open_at_end = 0
        for s in conns:
            try:
                s.send(byte)
                open_at_end += 1
            except OSError:
                pass
    return open_at_end


def replies_of(conns, wait=1.0):
    """What each connection has received, read until it closes or `wait` passes."""
    sel = selectors.DefaultSelector()
    got = {s: b"" for s in conns}
    for s in conns:
        sel.register(s, selectors.EVENT_READ)
    end = time.monotonic() + wait
    while sel.get_map() and time.monotonic() < end:
        for key, _ in sel.select(0.1):
            try:
                chunk = key.fileobj.recv(65536)
            except OSError:
                chunk = b""
            if chunk:
                got[key.fileobj] += chunk
            else:
                sel.unregister(key.fileobj)
    return got


def run(name, fd_limit, attack, memory_limit=None):
    server = Server(fd_limit, memory_limit)
    prober = Prober()
    prober.start()
    t0 = time.monotonic()
    detail = attack(server)
    elapsed = time.monotonic() - t0
    prober.stopping.set()
    prober.join()
    print(f"{name}: {detail}; {elapsed:.1f} s, server CPU {server.cpu_seconds():.2f} s, "
          f"RSS {server.rss_mb():.1f} MB at the end; {prober.report()}", flush=True)
    server.stop()


def slow_heads(n, seconds=12):
    def attack(server):
        conns = connect_many(n)
        still = trickle(conns, b"GET / HTTP/1.1\r\n", b"X", seconds)
        for s in conns:
            s.close()
        return f"{len(conns)} connections, {still} still open after {seconds} s"
    return attack


def slow_bodies(n, seconds=12):
    def attack(server):
        conns = connect_many(n)
        head = b"POST / HTTP/1.1\r\nHost: attack\r\nContent-Length: 100\r\n\r\n"
        still = trickle(conns, head, b"b", seconds)
        replies = replies_of(conns, 0.5)
        answered = sum(1 for r in replies.values() if b" 405 " in r)
        for s in conns:
            s.close()
        return f"{len(conns)} connections, {answered} answered, {still} still open after {seconds} s"
    return attack


def pipelined(count=1000, clients=4, seconds=8):
    """Clients that each send 1,000 requests in one send, read the replies, and again."""
    def flood(result):
        s = socket.create_connection(("127.0.0.1", PORT))
        s.settimeout(5)
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            s.sendall(HEALTH * count)
            got = 0
            tail = b""
            while got < count:
                chunk = s.recv(1 << 20)
                if not chunk:
                    return
                got += (tail + chunk).count(b"}\n")
                tail = chunk[-1:]
            result.append(got)
        s.close()

    def attack(server):
        results = [[] for _ in range(clients)]
        threads = [threading.Thread(target=flood, args=(r,)) for r in results]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        answered = sum(sum(r) for r in results)
        return f"{clients} clients pipelining {count} requests per send: {answered} answered"
    return attack


def carried_heads(step=int(os.environ.get("CARRY_STEP", "1")), parallel=64):
    """A ~9 KB head and the start of a second in one send, then the second goes on past its
    budget; the carried-over part takes every size from 0 to 8 KB."""
    first = b"GET / HTTP/1.1\r\nHost: attack\r\nX-Fill: " + b"a" * 9000 + b"\r\n\r\n"
    line = b"X-More: " + b"m" * 8000 + b"\r\n"
    rest = line * (BUDGET // len(line) + 2)

    def attack(server):
        ok = 0
        total = 0
        sizes = list(range(0, 8193, step))
        for i in range(0, len(sizes), parallel):
            conns = []
            for carry in sizes[i:i + parallel]:
                s = socket.create_connection(("127.0.0.1", PORT))
                second = b"GET / HTTP/1.1\r\nHost: attack\r\nX-C: " + b"c" * carry
                s.sendall(first + second)
                conns.append(s)
            for s in conns:
                try:
                    s.sendall(rest)
                except OSError:
                    pass
                s.setblocking(False)
            for r in replies_of(conns, 5).values():
                total += 1
                ok += r.endswith(b"431 Request Header Fields Too Large") and b" 200 OK" in r
            for s in conns:
                s.close()
        return f"{total} carry-over sizes from 0 to 8192 bytes: {ok} got their reply and the 431"
    return attack


def big_heads(n=3000, size=1_000_000):
    def attack(server):
        conns = connect_many(n)
        chunk = b"GET / HTTP/1.1\r\nHost: attack\r\nX-Big: " + b"b" * (size - 64)
        for s in conns:
            s.setblocking(True)
            s.sendall(chunk)
        for s in conns:
            s.close()
        time.sleep(3)
        return (f"{len(conns)} connections with {size} bytes of unfinished head: peak RSS "
                f"{server.peak_rss_mb():.0f} MB, {server.rss_mb():.0f} MB 3 s after they closed")
    return attack


def big_then_idle(n=300, size=1_000_000):
    def attack(server):
        conns = connect_many(n)
        head = b"GET / HTTP/1.1\r\nHost: attack\r\nX-Big: " + b"b" * size + b"\r\n\r\n"
        for s in conns:
            s.setblocking(True)
            s.sendall(head)
        replies_of(conns, 2)
        for s in conns:
            s.send(b"GET")
        time.sleep(3)
        held = server.rss_mb()
        for s in conns:
            s.close()
        return f"{len(conns)} connections that sent one {size}-byte head, then 3 bytes: RSS {held:.0f} MB"
    return attack


def head_flood(clients=int(os.environ.get("HEAD_CLIENTS", "500")), seconds=10, size=1_100_000):
    """Clients that each send a head of `size` bytes (past the limit, answered 431) on a new
    connection, read the answer, and again, for `seconds`."""
    head = b"GET / HTTP/1.1\r\nHost: attack\r\nX-Big: " + b"b" * size + b"\r\n\r\n"

    def attack(server):
        sel = selectors.DefaultSelector()
        answered = otherwise = 0

        def start():
            s = socket.socket()
            s.setblocking(False)
            s.connect_ex(("127.0.0.1", PORT))
            sel.register(s, selectors.EVENT_WRITE, [0, b""])

        for _ in range(clients):
            start()
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            for key, events in sel.select(0.1):
                s, state = key.fileobj, key.data
                try:
                    if events & selectors.EVENT_WRITE:
                        state[0] += s.send(memoryview(head)[state[0]:state[0] + 262144])
                        if state[0] == len(head):
                            sel.modify(s, selectors.EVENT_READ, state)
                        continue
                    chunk = s.recv(65536)
                    state[1] += chunk
                    if chunk and b"\r\n\r\n" not in state[1]:
                        continue
                except BlockingIOError:
                    continue
                except OSError:
                    pass  # reset: a 431 sent before the whole head, then the close
                if state[1].startswith(b"HTTP/1.1 431"):
                    answered += 1
                else:
                    otherwise += 1
                sel.unregister(s)
                s.close()
                start()
        for key in list(sel.get_map().values()):
            key.fileobj.close()
        return (f"{clients} clients sending {size}-byte heads: {answered} answered 431, "
                f"{otherwise} ended otherwise; peak RSS {server.peak_rss_mb():.0f} MB")
    return attack


def idle_crowd(n=10000):
    def attack(server):
        start = server.rss_mb()
        conns = []
        for _ in range(n):
            s = socket.create_connection(("127.0.0.1", PORT))
            s.sendall(HEALTH)
            conns.append(s)
        replies_of(conns, 3)
        time.sleep(3)
        during = server.rss_mb()
        for s in conns:
            s.close()
        time.sleep(3)
        return (f"{n} idle kept-alive connections: RSS {start:.1f} MB at start, {during:.1f} MB "
                f"with them, {server.rss_mb():.1f} MB 3 s after they closed")
    return attack


SCENARIOS = {
    "slow-heads": lambda: run("slow heads, 1,000", None, slow_heads(1000)),
    "slow-heads-1024": lambda: run("slow heads, 1,100 at 1,024 descriptors", 1024, slow_heads(1100)),
    "slow-bodies": lambda: run("slow bodies, 1,000", None, slow_bodies(1000)),
    "slow-bodies-1024": lambda: run("slow bodies, 1,100 at 1,024 descriptors", 1024,
                                    slow_bodies(1100)),
    "pipelined": lambda: run("pipelined", None, pipelined()),
    "carried-heads": lambda: run("1 MB heads carried over", None, carried_heads()),
    "big-heads": lambda: run("3,000 big heads", None, big_heads()),
    "big-then-idle": lambda: run("big head, then idle", None, big_then_idle()),
    "idle-crowd": lambda: run("idle crowd", None, idle_crowd()),
    "head-flood": lambda: run("1.1 MB heads from HEAD_CLIENTS (500) clients, MEMORY_LIMIT (128 MiB)",
                              None, head_flood(),
                              int(os.environ.get("MEMORY_LIMIT", str(128 << 20)))),
}

if __name__ == "__main__":
    for name in sys.argv[1:] or SCENARIOS:
        SCENARIOS[name]()

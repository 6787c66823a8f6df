#!/usr/bin/env python3
"""A rolling restart behind HAProxy, under load, that must lose no request.

Starts three instances of the server and HAProxy in front of them with deploy/haproxy/haproxy.cfg
(only its addresses and its stats socket changed), then runs a load through HAProxy for the whole
test: clients on kept-alive connections and clients that open a new connection per request.
Meanwhile each instance in turn gets SIGTERM, must exit with status 0 well inside its 10-s drain,
and is started again; the next is stopped only once HAProxy's health check has taken the new one
back. Every request must get a complete 200: any other status, reset, early close or time-out
fails the test. It prints a line per run with its counts and PASS or FAIL, and a last line with
the verdict; what each run measured goes to build/rolling/<configuration>.json.

Usage: rolling_test.py SERVER_BINARY [--config FILE] [--runs N] [--expect-errors]
  --config         another HAProxy configuration (e.g. tests/rolling/naive.cfg) in its place
  --expect-errors  report the errors of that configuration instead of failing on them
Traffic goes to 127.0.0.1 only; every step is bounded in time.
"""
import argparse
import glob
import http.client
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SHIPPED = os.path.join(ROOT, "deploy/haproxy/haproxy.cfg")
# The addresses in the configuration files, in this order: the front end, then the replicas.
CONFIG_ADDRESSES = ["127.0.0.1:8080", "127.0.0.1:8081", "127.0.0.1:8082", "127.0.0.1:8083"]
KEPT_CLIENTS = 4
NEW_CONN_CLIENTS = 4
DRAIN_S = 10
STOP_LIMIT_S = 5  # "well inside" the drain
HEALTH_BODY = b'{"status":"ok"}\n'


def free_ports(n):
    socks = [socket.socket() for _ in range(n)]
    for s in socks:
        s.bind(("127.0.0.1", 0))
    ports = [s.getsockname()[1] for s in socks]
    for s in socks:
        s.close()
    return ports


def wait_until(pred, timeout, step=0.05):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if pred():
            return True
        time.sleep(step)
    return False


class Instance:
    """One server process on its own port."""

    def __init__(self, binary, port, logdir, name):
        self.binary, self.port, self.logdir, self.name = binary, port, logdir, name
        self.proc = None
        self.starts = 0

    def start(self):
        self.starts += 1
        self.log = os.path.join(self.logdir, f"{self.name}.{self.starts}.log")
        with open(self.log, "wb") as err:
            self.proc = subprocess.Popen([self.binary], env=dict(os.environ, ADDR=f"127.0.0.1:{self.port}"),
                                         stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err)

    def stop(self):
        """SIGTERM; returns (exit status, seconds to exit)."""
        t0 = time.monotonic()
        self.proc.send_signal(signal.SIGTERM)
        try:
            code = self.proc.wait(timeout=DRAIN_S + 5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            code = "killed"
        return code, time.monotonic() - t0


class HAProxy:
    def __init__(self, config_text, logdir):
        self.sock = os.path.join(logdir, "haproxy.sock")
        text = re.sub(r"stats socket \S+", f"stats socket {self.sock}", config_text)
        self.cfg = os.path.join(logdir, "haproxy.cfg")
        with open(self.cfg, "w") as f:
            f.write(text)
        self.log = open(os.path.join(logdir, "haproxy.log"), "wb")
        self.proc = subprocess.Popen(["haproxy", "-db", "-f", self.cfg], stdin=subprocess.DEVNULL,
                                     stdout=self.log, stderr=subprocess.STDOUT)

    def command(self, line):
        try:
            with socket.socket(socket.AF_UNIX) as s:
                s.settimeout(2)
                s.connect(self.sock)
                s.sendall(line.encode() + b"\n")
                out = b""
                while chunk := s.recv(65536):
                    out += chunk
                return out.decode()
        except OSError:
            return ""

    def rows(self):
        """The backend's rows of "show stat", by server name (and "BACKEND")."""
        lines = self.command("show stat").splitlines()
        if not lines:
            return {}
        header = lines[0].lstrip("# ").split(",")
        rows = {}
        for line in lines[1:]:
            row = dict(zip(header, line.split(",")))
            if row.get("pxname") == "replicas" and row.get("svname"):
                rows[row["svname"]] = row
        return rows

    def server_status(self):
        """{server name: status} of the backend."""
        return {n: r.get("status", "") for n, r in self.rows().items() if n != "BACKEND"}

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
        self.log.close()


class Load:
    """Clients that send GET /health until told to stop, and count what they get."""

    def __init__(self, port):
        self.port = port
        self.stopping = threading.Event()
        self.lock = threading.Lock()
        self.ok = {"kept-alive": 0, "new connection": 0}
        self.errors = {}
        self.statuses = {}  # every reply's status, whatever its kind
        self.latencies = []
        self.threads = [threading.Thread(target=self.kept, daemon=True) for _ in range(KEPT_CLIENTS)]
        self.threads += [threading.Thread(target=self.fresh, daemon=True) for _ in range(NEW_CONN_CLIENTS)]

    def count(self, kind, status, what, seconds):
        with self.lock:
            self.latencies.append(seconds)
            if status is not None:
                self.statuses[status] = self.statuses.get(status, 0) + 1
            if what is None:
                self.ok[kind] += 1
            else:
                key = f"{kind}: {what}"
                self.errors[key] = self.errors.get(key, 0) + 1

    def one(self, conn):
        """One request on conn: its reply's status (None without a reply), and None when it got a
        complete 200, else what went wrong."""
        status = None
        try:
            conn.request("GET", "/health")
            r = conn.getresponse()
            status = r.status
            body = r.read()
            if r.status != 200:
                return status, f"status {r.status}"
            if body != HEALTH_BODY:
                return status, "wrong body"
            return status, None
        except socket.timeout:
            return status, "time-out"
        except ConnectionResetError:
            return status, "reset"
        except ConnectionRefusedError:
            return status, "refused"
        except http.client.RemoteDisconnected:
            return status, "closed without a reply"
        except (http.client.HTTPException, OSError) as e:
            return status, type(e).__name__

    def kept(self):
        conn = None
        while not self.stopping.is_set():
            if conn is None:
                conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=5)
            t0 = time.monotonic()
            status, what = self.one(conn)
            self.count("kept-alive", status, what, time.monotonic() - t0)
            if what is not None:
                conn.close()
                conn = None
        if conn is not None:
            conn.close()

    def fresh(self):
        while not self.stopping.is_set():
            t0 = time.monotonic()
            conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=5)
            status, what = self.one(conn)
            self.count("new connection", status, what, time.monotonic() - t0)
            conn.close()

    def start(self):
        self.t0 = time.monotonic()
        for t in self.threads:
            t.start()

    def stop(self):
        self.stopping.set()
        for t in self.threads:
            t.join(timeout=10)
        self.seconds = time.monotonic() - self.t0


def run_once(binary, config_text, logdir):
    ports = free_ports(4)
    text = config_text
    for old, port in zip(CONFIG_ADDRESSES, ports):
        text = text.replace(old, f"127.0.0.1:{port}")
    names = ["a", "b", "c"]
    instances = [Instance(binary, p, logdir, n) for n, p in zip(names, ports[1:])]
    for i in instances:
        i.start()
    lb = HAProxy(text, logdir)
    result = {"stops": [], "failures": []}
    load = None
    try:
        if not wait_until(lambda: all(s == "UP" for s in lb.server_status().values())
                          and len(lb.server_status()) == 3, 15):
            result["failures"].append(f"the replicas did not come up: {lb.server_status()}")
            return result
        load = Load(ports[0])
        load.start()
        time.sleep(1)
        for inst in instances:
            code, took = inst.stop()
            result["stops"].append({"instance": inst.name, "status": code, "seconds": round(took, 4)})
            if code != 0:
                result["failures"].append(f"{inst.name} exited with {code}")
            if took > STOP_LIMIT_S:
                result["failures"].append(f"{inst.name} took {took:.1f} s to stop")
            # As a new version takes a while to start: the balancer sees it down first.
            if not wait_until(lambda: lb.server_status().get(inst.name, "").startswith("DOWN"), 5):
                result["failures"].append(f"the balancer did not see {inst.name} down")
            inst.start()
            # The next one stops only once the balancer sends this one traffic again.
            if not wait_until(lambda: lb.server_status().get(inst.name) == "UP", 15):
                result["failures"].append(f"{inst.name} did not come back: {lb.server_status()}")
                break
            time.sleep(0.5)
        time.sleep(1)
        # What the balancer did for the clients: requests sent again, and sent to another replica.
        backend = lb.rows().get("BACKEND", {})
        result["balancer"] = {k: int(backend.get(k) or 0) for k in ("wretr", "wredis", "econ", "eresp")}
    finally:
        if load is not None:
            load.stop()
            total = sum(load.ok.values()) + sum(load.errors.values())
            lat = sorted(load.latencies) or [0]
            result.update(ok=load.ok, errors=load.errors, statuses=load.statuses,
                          requests=total,
                          seconds=round(load.seconds, 2),
                          rate=round(total / load.seconds),
                          p99_ms=round(lat[len(lat) * 99 // 100] * 1000, 1),
                          max_ms=round(lat[-1] * 1000, 1))
        lb.stop()
        for i in instances:
            if i.proc.poll() is None:
                code, _ = i.stop()
                if code != 0:
                    result["failures"].append(f"{i.name} exited with {code} at the end")
    return result


def problems(r, expect_errors):
    """Why run r fails, beyond the errors its line shows: empty when it passes."""
    reasons = list(r["failures"])
    if not expect_errors:
        reasons += [f"no {kind} request got its 200" for kind, n in r.get("ok", {}).items() if n == 0]
        if r.get("errors"):
            reasons.append(f"{sum(r['errors'].values()):,} requests did not get a complete 200")
    return reasons


def summary(r):
    """Run r's counts in one line: requests, replies by status, what went wrong how often, and
    what the balancer sent again."""
    if "requests" not in r:
        return "no load ran"
    statuses = ", ".join(f"{s}: {n:,}" for s, n in sorted(r["statuses"].items()))
    errors = {}
    for key, n in r["errors"].items():
        what = key.split(": ", 1)[1]
        errors[what] = errors.get(what, 0) + n
    line = (f"{r['requests']:,} requests (status {statuses or 'none'}); "
            f"errors {sum(errors.values()):,}")
    if errors:
        line += " (" + ", ".join(f"{w} {n:,}" for w, n in sorted(errors.items())) + ")"
    b = r.get("balancer")
    if b:
        line += f"; retries {b['wretr']:,}, redispatches {b['wredis']:,}"
    return line


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binary")
    ap.add_argument("--config", default=SHIPPED)
    ap.add_argument("--runs", type=int, default=1)
    ap.add_argument("--expect-errors", action="store_true")
    args = ap.parse_args()
    with open(args.config) as f:
        config_text = f.read()
    config = os.path.relpath(os.path.abspath(args.config), ROOT)
    outdir = os.path.join(ROOT, "build/rolling")
    os.makedirs(outdir, exist_ok=True)
    stem = os.path.splitext(os.path.basename(args.config))[0]
    details = os.path.join(outdir, f"{stem}.json")
    for old in glob.glob(os.path.join(outdir, f"{stem}-run*-logs")):
        shutil.rmtree(old)
    report = {"config": config, "binary": args.binary, "expect_errors": args.expect_errors,
              "runs": []}
    passed = "PASS (errors allowed)" if args.expect_errors else "PASS"
    runs = f"{args.runs} run" + ("s" if args.runs != 1 else "")
    print(f"rolling restart behind HAProxy with {config}, {runs}", flush=True)
    failed = 0
    for run in range(1, args.runs + 1):
        with tempfile.TemporaryDirectory(prefix="rolling-") as logdir:
            r = run_once(os.path.abspath(args.binary), config_text, logdir)
            reasons = problems(r, args.expect_errors)
            r = dict(run=run, verdict="FAIL" if reasons else "PASS", **r)
            print(f"run {run}/{args.runs}: {'FAIL' if reasons else passed}  {summary(r)}", flush=True)
            if reasons:
                failed += 1
                for reason in reasons:
                    print(f"  {reason}", flush=True)
                # The logs of a failed run: kept, and their ends shown for a CI log.
                r["logs"] = os.path.join(outdir, f"{stem}-run{run}-logs")
                shutil.copytree(logdir, r["logs"], ignore=shutil.ignore_patterns("*.sock"))
                print(f"  logs: {os.path.relpath(r['logs'])}", flush=True)
                for name in sorted(os.listdir(logdir)):
                    if name.endswith(".log"):
                        with open(os.path.join(logdir, name), errors="replace") as f:
                            print(f"--- {name}\n{f.read()[-3000:]}", file=sys.stderr)
            report["runs"].append(r)
            report["verdict"] = "FAIL" if failed else "PASS"
            with open(details, "w") as f:
                json.dump(report, f, indent=2)
                f.write("\n")
    verdict = f"FAIL: {failed} of {runs} failed" if failed else f"{passed}: {runs}"
    print(f"{verdict}; details: {os.path.relpath(details)}", flush=True)
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()

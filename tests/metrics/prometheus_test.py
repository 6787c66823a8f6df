#!/usr/bin/env python3
"""The metrics endpoint against the real tools: promtool and a Prometheus server.

Starts the server with METRICS_ADDR on loopback, makes requests the scrape must then count,
checks a scrape with `promtool check metrics`, lets a Prometheus scrape it every second (with
deploy/prometheus/alerts.yml loaded) and asks its HTTP API until the target is up and the
counters hold the values the requests caused; then runs the alert rules' unit tests with
`promtool test rules`. Everything listens on 127.0.0.1 and stops by itself.
Usage: prometheus_test.py SERVER_BINARY
"""
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.parse
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
RULES = os.path.join(ROOT, "deploy/prometheus")
HEALTH_REQUESTS = 7
BAD_HEADS = 3
DEADLINE_S = 90


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, proc, timeout=15):
    until = time.monotonic() + timeout
    while time.monotonic() < until:
        if proc.poll() is not None:
            sys.exit(f"FAIL: process ended with {proc.returncode} before port {port} opened")
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    sys.exit(f"FAIL: nothing listens on port {port} after {timeout} s")


def exchange(port, request):
    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        s.sendall(request)
        s.shutdown(socket.SHUT_WR)
        reply = b""
        while chunk := s.recv(65536):
            reply += chunk
    return reply


def query(port, expr):
    """The instant vector of expr as {its labels but the name, as JSON: value}."""
    url = f"http://127.0.0.1:{port}/api/v1/query?" + urllib.parse.urlencode({"query": expr})
    try:
        with urllib.request.urlopen(url, timeout=5) as r:
            body = json.load(r)
    except urllib.error.HTTPError as e:
        if e.code == 503:  # listening, not ready yet
            return {}
        raise
    assert body["status"] == "success", body
    return {json.dumps({k: v for k, v in s["metric"].items() if k != "__name__"}, sort_keys=True):
            float(s["value"][1]) for s in body["data"]["result"]}


def main():
    server_binary = os.path.abspath(sys.argv[1])
    for tool in ("prometheus", "promtool"):
        if shutil.which(tool) is None:
            sys.exit(f"FAIL: {tool} not found (scripts/setup.sh --metrics installs it)")
    work = tempfile.mkdtemp(prefix="metrics-test-")
    procs = []
    started = time.monotonic()
    try:
        port, metrics_port, prom_port = free_port(), free_port(), free_port()
        env = dict(os.environ, ADDR=f"127.0.0.1:{port}", METRICS_ADDR=f"127.0.0.1:{metrics_port}")
        server_log = open(os.path.join(work, "server.log"), "w+")
        server = subprocess.Popen([server_binary], env=env, stderr=server_log)
        procs.append(server)
        wait_port(port, server)
        wait_port(metrics_port, server)

        for _ in range(HEALTH_REQUESTS):
            assert exchange(port, b"GET /health HTTP/1.0\r\n\r\n").startswith(b"HTTP/1.0 200 OK")
        for _ in range(BAD_HEADS):
            reply = exchange(port, b"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n")
            assert reply.startswith(b"HTTP/1.1 400 "), reply

        # One scrape through promtool's linter: names, types, help, units.
        scrape = exchange(metrics_port, b"GET /metrics HTTP/1.0\r\n\r\n")
        head, _, body = scrape.partition(b"\r\n\r\n")
        assert head.startswith(b"HTTP/1.0 200 OK"), head
        check = subprocess.run(["promtool", "check", "metrics"], input=body, capture_output=True)
        print("promtool check metrics:", check.returncode,
              (check.stdout + check.stderr).decode().strip() or "(no problems)")
        if check.returncode != 0:
            sys.exit("FAIL: promtool check metrics")

        # A Prometheus scraping it every second, with the shipped alert rules loaded.
        shutil.copy(os.path.join(RULES, "alerts.yml"), work)
        with open(os.path.join(work, "prometheus.yml"), "w") as f:
            f.write(f"""global:
  scrape_interval: 1s
  evaluation_interval: 1s
rule_files: [alerts.yml]
scrape_configs:
  - job_name: hello-service
    static_configs:
      - targets: ["127.0.0.1:{metrics_port}"]
""")
        prom_log = open(os.path.join(work, "prometheus.log"), "w+")
        prom = subprocess.Popen(
            ["prometheus", f"--config.file={work}/prometheus.yml", f"--storage.tsdb.path={work}/data",
             f"--web.listen-address=127.0.0.1:{prom_port}"], stdout=prom_log, stderr=prom_log)
        procs.append(prom)
        wait_port(prom_port, prom, timeout=30)

        target = f'job="hello-service",instance="127.0.0.1:{metrics_port}"'
        want = {
            f'up{{{target}}}': 1,
            f'http_replies_total{{{target},code="200"}}': HEALTH_REQUESTS,
            f'http_direct_replies_total{{{target},code="400"}}': BAD_HEADS,
            f'http_connection_closes_total{{{target},reason="head_error"}}': BAD_HEADS,
            f'http_reply_duration_seconds_count{{{target}}}': HEALTH_REQUESTS,
            f'hello_service_build_info{{{target}}}': 1,
        }
        got = {}
        until = time.monotonic() + 60
        while time.monotonic() < until:
            got = {}
            for expr in want:
                v = query(prom_port, f"sum({expr})")
                got[expr] = v.get("{}")
            if all(got[e] == w for e, w in want.items()):
                break
            time.sleep(0.5)
        for expr, w in want.items():
            print(f"prometheus: {expr} = {got.get(expr)} (want {w})")
        if any(got.get(e) != w for e, w in want.items()):
            prom_log.seek(0)
            sys.exit("FAIL: Prometheus did not see the values the test caused\n" + prom_log.read()[-3000:])
        with urllib.request.urlopen(f"http://127.0.0.1:{prom_port}/api/v1/rules", timeout=5) as r:
            rules = [rule["name"] for g in json.load(r)["data"]["groups"] for rule in g["rules"]]
        print("prometheus: rules loaded:", ", ".join(rules))
        assert len(rules) == 3, rules
        firing = query(prom_port, 'ALERTS{alertstate="firing"}')
        assert not firing, f"alerts firing on a healthy server: {firing}"

        server.terminate()
        assert server.wait(timeout=15) == 0, server.returncode
        server_log.seek(0)
        lines = [l.split(" ", 2)[2] for l in server_log.read().splitlines()]
        assert lines == [f"listening on 127.0.0.1:{port}", f"metrics listening on 127.0.0.1:{metrics_port}"], lines
    finally:
        for p in procs:
            if p.poll() is None:
                p.kill()
                p.wait()
        shutil.rmtree(work, ignore_errors=True)

    rules = subprocess.run(["promtool", "test", "rules", "alerts_test.yml"], cwd=RULES,
                           capture_output=True, text=True)
    print("promtool test rules:", (rules.stdout + rules.stderr).strip())
    if rules.returncode != 0:
        sys.exit("FAIL: promtool test rules")
    print(f"metrics test passed in {time.monotonic() - started:.1f} s")


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""The benchmark of `make bench`: our server, the floor instrument and the peer servers, one at
a time, each pinned to SERVER_CPU with one worker, the load pinned to LOAD_CPU, in six modes:

  keepalive  wrk, CONNECTIONS kept-alive connections, GET /health for DURATION seconds, as fast
             as the server answers (closed loop: the client's own queue is in the latency)
  fixed      bench/openloop.c, the same connections at a fixed offered rate (open loop: a
             request falls due when its time comes, and its latency counts from then): RATE
             requests a second, or 70 % of the slowest peer's (nginx's or h2o's) kept-alive
             throughput at these connections in this run; the first second is left out
  close      the same with "Connection: close": a new connection per request
  idle       IDLE kept-alive connections that sent one request each: resident bytes each adds
  start      from the start of the process to its first reply, and its memory then
  stop       the graceful stop with STOP_IDLE idle connections open

It prints the figures and their ratios to nginx and to the floor as tables of under 100
columns, and writes into OUT (default build/bench): bench.csv, bench.txt (the tables, the
settings, what went wrong and each wrk output) and, when gnuplot is installed, bench.svg.
SERVERS picks the servers (default: all that are installed), arguments the modes. SWEEP (e.g.
"50 500 2000 10000") runs keepalive, fixed and close at each of those connection counts in place
of CONNECTIONS, and prints a table per count. Traffic goes to 127.0.0.1 only; every step is
bounded in time.

  run.py --plot-only   draws OUT/bench.svg again from OUT/bench.csv and bench.txt, runs nothing
"""
import os
import platform
import re
import resource
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BIN = os.environ.get("SERVER_BINARY", os.path.join(ROOT, "build/release/cmd/server/server"))
DURATION = int(os.environ.get("DURATION", "10"))
CONNECTIONS = int(os.environ.get("CONNECTIONS", "50"))
SWEEP = [int(c) for c in os.environ.get("SWEEP", "").split()]
RATE = float(os.environ.get("RATE", "0"))
IDLE = int(os.environ.get("IDLE", "10000"))
STOP_IDLE = int(os.environ.get("STOP_IDLE", "1000"))
SERVER_CPU = os.environ.get("SERVER_CPU", "0")
LOAD_CPU = os.environ.get("LOAD_CPU", "1")
PORT = int(os.environ.get("PORT", "18180"))
OUT = os.environ.get("OUT", os.path.join(ROOT, "build/bench"))
HEALTH = b"GET /health HTTP/1.1\r\nHost: bench\r\n\r\n"

resource.setrlimit(resource.RLIMIT_NOFILE, (resource.getrlimit(resource.RLIMIT_NOFILE)[1],) * 2)
work = tempfile.mkdtemp(prefix="bench-")
notes = []  # what went wrong, and each wrk output, for bench.txt


def peer_command(name, close=False):
    """The command that runs a server on PORT, from bench/peers.sh for the peers."""
    if name == "ours":
        return [BIN]
    if name.startswith("/"):
        return [name]  # another build of ours, to compare two in the same rounds
    if name == "floor":
        return [os.path.join(work, "floor"), str(PORT)] + (["close"] if close else [])
    out = subprocess.run(["bash", "-c", f'source bench/peers.sh; peers_setup; peer_command {name} {PORT}'],
                         cwd=ROOT, env=dict(os.environ, work=work), capture_output=True, text=True,
                         check=True).stdout
    return out.split()


def port_free():
    try:
        socket.create_connection(("127.0.0.1", PORT), timeout=0.2).close()
        return False
    except OSError:
        return True


class Server:
    """One server, started on PORT for one measurement; use it in a with block."""

    def __init__(self, name, close=False):
        self.name = name
        deadline = time.monotonic() + 10
        while not port_free():
            if time.monotonic() > deadline:
                raise RuntimeError(f"port {PORT} still taken")
            time.sleep(0.05)
        cmd = ["taskset", "-c", SERVER_CPU] + peer_command(name, close)
        env = dict(os.environ, ADDR=f"127.0.0.1:{PORT}")
        self.started = time.monotonic()
        self.proc = subprocess.Popen(cmd, env=env, cwd=ROOT, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL, start_new_session=True)
        self.first_reply = None
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            try:
                with socket.create_connection(("127.0.0.1", PORT), timeout=1) as s:
                    s.sendall(HEALTH)
                    if s.recv(4096).startswith(b"HTTP/1.1 200"):
                        self.first_reply = time.monotonic() - self.started
                        return
            except OSError:
                time.sleep(0.002)
            if self.proc.poll() is not None:
                raise RuntimeError(f"{name} ended at start")
        self.stop()
        raise RuntimeError(f"{name} did not answer within 10 s")

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()

    def pids(self):
        """The server's processes: every one of the session it was started in."""
        out = subprocess.run(["pgrep", "-s", str(self.proc.pid)], capture_output=True, text=True)
        return sorted(set([self.proc.pid] + [int(p) for p in out.stdout.split()]))

    def cpu_seconds(self):
        total = 0
        for p in self.pids():
            try:
                f = open(f"/proc/{p}/stat").read().rsplit(")", 1)[1].split()
                total += int(f[11]) + int(f[12])
            except OSError:
                pass
        return total / os.sysconf("SC_CLK_TCK")

    def memory_kib(self, field):
        """Summed over the server's processes: VmRSS from status, or a field of smaps_rollup."""
        total = 0
        for p in self.pids():
            path = f"/proc/{p}/status" if field == "VmRSS" else f"/proc/{p}/smaps_rollup"
            try:
                for line in open(path):
                    if line.startswith(field + ":"):
                        total += int(line.split()[1])
            except OSError:
                pass
        return total

    def stop(self):
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.proc.wait()


# The graceful stop of each server: ours on SIGTERM, nginx on SIGQUIT, lighttpd on SIGINT.
GRACEFUL = {"ours": signal.SIGTERM, "nginx": signal.SIGQUIT, "lighttpd": signal.SIGINT,
            "h2o": signal.SIGTERM, "node": signal.SIGTERM, "floor": signal.SIGTERM}


def wrk(close, conns):
    cmd = ["taskset", "-c", LOAD_CPU, "wrk", "-t1", f"-c{conns}", f"-d{DURATION}s",
           "--latency", f"http://127.0.0.1:{PORT}/health"]
    if close:
        cmd[5:5] = ["-H", "Connection: close"]
    out = subprocess.run(cmd, capture_output=True, text=True, timeout=DURATION + 30).stdout
    notes.append(" ".join(cmd[3:]) + "\n" + out)
    requests = int(re.search(r"(\d+) requests in", out).group(1))
    p99 = re.search(r"^\s+99%\s+([\d.]+)(us|ms|s)", out, re.M)
    scale = {"us": 0.001, "ms": 1.0, "s": 1000.0}[p99.group(2)]
    errors = re.search(r"Socket errors: (.*)", out)
    return requests, float(p99.group(1)) * scale, errors.group(1) if errors else ""


def load(name, close, conns=CONNECTIONS):
    with Server(name, close) as server:
        time.sleep(0.3)
        cpu0 = server.cpu_seconds()
        requests, p99, errors = wrk(close, conns)
        cpu = server.cpu_seconds() - cpu0
    if errors:
        note(f"{name}: wrk reported {errors}")
    return {"rps": requests / DURATION, "cpu_us": cpu * 1e6 / requests, "p99_ms": p99}


def openloop(conns, rate):
    """bench/openloop.c at rate requests a second over conns kept-alive connections: the
    latencies of the requests that fell due after the first second."""
    cmd = ["taskset", "-c", LOAD_CPU, os.path.join(work, "openloop"), str(PORT), str(conns),
           str(rate), str(DURATION), "1"]
    out = subprocess.run(cmd, capture_output=True, text=True, timeout=DURATION + 60)
    notes.append(" ".join(cmd[3:]) + "\n" + out.stdout + out.stderr)
    if out.returncode != 0:
        raise RuntimeError(out.stderr.strip() or "openloop failed")
    return {k: float(v) for k, v in re.findall(r"(\w+)=([\d.]+)", out.stdout)}


def fixed(name, conns, rate):
    with Server(name, False) as server:
        time.sleep(0.3)
        cpu0 = server.cpu_seconds()
        figures = openloop(conns, rate)
        cpu = server.cpu_seconds() - cpu0
    if figures["unanswered"] or figures["overflow"]:
        note(f"{name}: {figures['unanswered']:.0f} of {figures['due']:.0f} requests unanswered at a "
             "fixed rate")
    answered = figures["answered"] / (DURATION - 1)
    # The CPU time spans the whole run, its first second and the drain included.
    return {"rate": rate, "answered": answered, "p50_ms": figures["p50_ms"],
            "p99_ms": figures["p99_ms"], "max_ms": figures["max_ms"],
            "cpu_us": cpu * 1e6 / (rate * DURATION)}


def note(line):
    print(f"  {line}", file=sys.stderr)
    notes.append(line)


def open_idle(count):
    conns = []
    for _ in range(count):
        s = socket.create_connection(("127.0.0.1", PORT), timeout=5)
        s.sendall(HEALTH)
        conns.append(s)
    for s in conns:
        got = b""
        while not got.endswith(b"}\n"):
            chunk = s.recv(4096)
            if not chunk:
                raise RuntimeError("closed early")
            got += chunk
    return conns


def still_open(sock):
    """True when the server has not closed sock: nothing to read yet, and no end of input."""
    sock.setblocking(False)
    try:
        return sock.recv(1) != b""
    except BlockingIOError:
        return True
    except OSError:
        return False


def idle(name):
    with Server(name) as server:
        time.sleep(0.5)
        before = server.memory_kib("VmRSS")
        conns = open_idle(IDLE)
        try:
            time.sleep(8)  # long enough for a server to settle its idle connections
            after = server.memory_kib("VmRSS")
            closed = sum(1 for s in conns if not still_open(s))
            if closed:
                raise RuntimeError(f"{closed} of {IDLE} idle connections closed before the measurement")
        finally:
            for s in conns:
                s.close()
    return {"idle_bytes": (after - before) * 1024 / IDLE}


def start(name):
    firsts = []
    anon = rss = 0
    for _ in range(5):
        with Server(name) as server:
            firsts.append(server.first_reply)
            time.sleep(0.2)
            anon = server.memory_kib("Anonymous")
            rss = server.memory_kib("VmRSS")
    firsts.sort()
    return {"start_ms": firsts[len(firsts) // 2] * 1000, "anon_kib": anon, "rss_kib": rss}


def stop(name):
    with Server(name) as server:
        conns = open_idle(STOP_IDLE)
        try:
            time.sleep(0.5)
            # The end seen through a pidfd, when it happens: Popen.wait(timeout) looks 1, 3, 7,
            # 15, 31 ms... after it starts, and would read each stop as the next look after it.
            ended = os.pidfd_open(server.proc.pid)
            try:
                t0 = time.monotonic()
                os.killpg(server.proc.pid, GRACEFUL[name])
                done = select.select([ended], [], [], 20)[0]
                took = (time.monotonic() - t0) * 1000 if done else float("nan")
            finally:
                os.close(ended)
        finally:
            for s in conns:
                s.close()
    return {"stop_ms": took}


COLUMNS = [
    ("keepalive", "rps", "kept-alive req/s", "{:.0f}"),
    ("keepalive", "cpu_us", "kept-alive CPU µs/req", "{:.2f}"),
    ("keepalive", "p99_ms", "kept-alive p99 ms", "{:.2f}"),
    ("fixed", "rate", "fixed rate: offered req/s", "{:.0f}"),
    ("fixed", "answered", "fixed rate: answered req/s", "{:.0f}"),
    ("fixed", "cpu_us", "fixed rate: CPU µs/req", "{:.2f}"),
    ("fixed", "p50_ms", "fixed rate: p50 ms", "{:.2f}"),
    ("fixed", "p99_ms", "fixed rate: p99 ms", "{:.2f}"),
    ("fixed", "max_ms", "fixed rate: max ms", "{:.2f}"),
    ("close", "rps", "new-conn req/s", "{:.0f}"),
    ("close", "cpu_us", "new-conn CPU µs/req", "{:.2f}"),
    ("close", "p99_ms", "new-conn p99 ms", "{:.2f}"),
    ("idle", "idle_bytes", "bytes per idle conn", "{:.0f}"),
    ("start", "start_ms", "start to first reply ms", "{:.1f}"),
    ("start", "anon_kib", "anonymous KiB at start", "{:.0f}"),
    ("start", "rss_kib", "resident KiB at start", "{:.0f}"),
    ("stop", "stop_ms", f"stop with {STOP_IDLE} idle ms", "{:.1f}"),
]
MODES = {"keepalive": lambda n, c: load(n, False, c), "fixed": None,
         "close": lambda n, c: load(n, True, c), "idle": lambda n, c: idle(n),
         "start": lambda n, c: start(n), "stop": lambda n, c: stop(n)}


def offered_rate(names, results):
    """RATE, or 70 % of the slowest peer's kept-alive throughput in these results."""
    if RATE:
        return RATE
    measured = [n for n in names if results[n].get("keepalive.rps")]
    peers = [n for n in ("nginx", "h2o") if n in measured] or measured
    if not peers:
        raise RuntimeError("no kept-alive throughput to take the fixed rate from: run keepalive "
                           "before fixed, or set RATE")
    return 0.7 * min(results[n]["keepalive.rps"] for n in peers)


def run_modes(names, modes, conns):
    """Each mode for each server, at conns connections where a mode has connections."""
    results = {n: {} for n in names}
    for mode in modes:
        try:
            rate = offered_rate(names, results) if mode == "fixed" else None
        except RuntimeError as e:
            note(f"fixed: {e}")
            continue
        for name in names:
            print(f"bench: {mode} {name} ({conns} connections)", file=sys.stderr, flush=True)
            try:
                figures = fixed(name, conns, rate) if mode == "fixed" else MODES[mode](name, conns)
                results[name].update({f"{mode}.{k}": v for k, v in figures.items()})
            except Exception as e:  # a peer that cannot do a mode leaves its cell empty
                note(f"{mode} {name} at {conns} connections: {e}")
    return results


def tables(names, results, columns):
    """The figures, then their ratios to nginx and to the floor: one row per figure, one column
    per server, so that six servers fit in 100 columns."""
    def table(title, servers, cell):
        rows = [[label] + [cell(n, f"{mode}.{key}", fmt) for n in servers]
                for mode, key, label, fmt in columns]
        head = [title] + servers
        widths = [max(len(r[i]) for r in [head] + rows) for i in range(len(head))]
        line = lambda r: "| " + " | ".join(c.ljust(w) if i == 0 else c.rjust(w)
                                           for i, (c, w) in enumerate(zip(r, widths))) + " |"
        rule = "|" + "|".join("-" * (w + 2) if i == 0 else "-" * (w + 1) + ":"
                              for i, w in enumerate(widths)) + "|"
        return [line(head), rule] + [line(r) for r in rows]

    def value(name, key, fmt):
        v = results[name].get(key)
        return "–" if v is None else fmt.format(v)

    lines = table("", names, value)
    for base in ("nginx", "floor"):
        if base in names and len(names) > 1:
            def ratio(name, key, _, base=base):
                v, b = results[name].get(key), results[base].get(key)
                return "–" if v is None or not b else f"{v / b:.2f}"
            lines += [""] + table(f"× {base}", [n for n in names if n != base], ratio)
    return lines


def main():
    if sys.argv[1:] == ["--plot-only"]:
        return plot_only()
    for tool in ("floor", "openloop"):
        subprocess.run(["cc", "-O2", "-o", os.path.join(work, tool), os.path.join(ROOT, f"bench/{tool}.c"),
                        "-lm"], check=True)
    names = ["ours", "floor"] + [n for n in ("nginx", "lighttpd", "h2o", "node") if shutil.which(n)]
    names = [n for n in names if n in os.environ.get("SERVERS", " ".join(names)).split()]
    modes = sys.argv[1:] or (["keepalive", "fixed", "close"] if SWEEP else list(MODES))
    if SWEEP:
        return sweep(names, modes)
    results = run_modes(names, modes, CONNECTIONS)
    columns = [c for c in COLUMNS if c[0] in modes]
    os.makedirs(OUT, exist_ok=True)
    when = time.strftime("%Y-%m-%d %H:%M")
    machine = f"{platform.node()}, {os.cpu_count()} CPUs, {platform.processor() or platform.machine()}"
    head = f"bench run {when} on {machine}; server on CPU {SERVER_CPU}, load on CPU {LOAD_CPU}"
    figures = tables(names, results, columns)
    print("\n" + head + "\n\n" + "\n".join(figures) + "\n")
    csv = os.path.join(OUT, "bench.csv")
    with open(csv, "w") as f:
        f.write("server," + ",".join(f"{m}.{k}" for m, k, _, _ in columns) + "\n")
        for name in names:
            f.write(name + "," + ",".join(str(results[name].get(f"{m}.{k}", "")) for m, k, _, _ in columns)
                    + "\n")
    details = os.path.join(OUT, "bench.txt")
    with open(details, "w") as f:
        settings = (f"DURATION={DURATION} CONNECTIONS={CONNECTIONS} IDLE={IDLE} "
                    f"STOP_IDLE={STOP_IDLE}, modes: {' '.join(modes)}")
        f.write("\n\n".join([head, settings, "\n".join(figures)] + notes) + "\n")
    print(f"figures: {csv}\ndetails (settings, errors, wrk output): {details}")
    if shutil.which("gnuplot") and "keepalive" in modes and "close" in modes:
        chart(names, results, f"{when}, {machine}")


def sweep(names, modes):
    """The load modes at each connection count of SWEEP: a table per count, sweep.csv and, with
    gnuplot, sweep.svg (CPU per request and p99 against connections)."""
    columns = [c for c in COLUMNS if c[0] in modes]
    points = {}
    for conns in SWEEP:
        points[conns] = run_modes(names, modes, conns)
        print(f"\nat {conns} connections\n\n" + "\n".join(tables(names, points[conns], columns)),
              flush=True)
    os.makedirs(OUT, exist_ok=True)
    csv = os.path.join(OUT, "sweep.csv")
    with open(csv, "w") as f:
        f.write("connections,server," + ",".join(f"{m}.{k}" for m, k, _, _ in columns) + "\n")
        for conns, results in points.items():
            for name in names:
                f.write(f"{conns},{name}," + ",".join(str(results[name].get(f"{m}.{k}", ""))
                                                     for m, k, _, _ in columns) + "\n")
    details = os.path.join(OUT, "sweep.txt")
    with open(details, "w") as f:
        f.write(f"SWEEP={' '.join(map(str, SWEEP))} DURATION={DURATION} RATE={RATE or '70 %'}, "
                f"modes: {' '.join(modes)}\n\n" + "\n".join(notes) + "\n")
    print(f"figures: {csv}\ndetails (settings, errors, tool output): {details}")
    if shutil.which("gnuplot"):
        sweep_chart(names, points)


def sweep_chart(names, points):
    """CPU per request (kept-alive at saturation) and p99 (at the fixed rate) against
    connections, a line per server, connections on a log scale."""
    svg = os.path.join(OUT, "sweep.svg")
    plots = []
    for panel, key in (("cpu", "keepalive.cpu_us"), ("p99", "fixed.p99_ms")):
        for name in names:
            data = os.path.join(OUT, f"sweep-{panel}-{name}.dat")
            with open(data, "w") as f:
                for conns, results in points.items():
                    v = results[name].get(key)
                    f.write(f"{conns} {v}\n" if v is not None else "\n")
            plots.append((panel, name, data))
    lines = lambda panel: ", ".join(f'"{d}" using 1:2 with linespoints title "{n}"'
                                    for p, n, d in plots if p == panel)
    script = f"""
set terminal svg size 960,400 font "sans,12"
set output "{svg}"
set multiplot layout 1,2
set logscale x
set grid
set key top left
set xlabel "connections"
set title "kept-alive at saturation: CPU µs per request"
plot {lines("cpu")}
set title "kept-alive at a fixed rate: p99 ms"
set logscale y
plot {lines("p99")}
unset multiplot
"""
    subprocess.run(["gnuplot"], input=script, text=True, check=True)
    print(f"chart: {svg}")


def plot_only():
    """The chart again from the CSV and the caption in bench.txt of an earlier run."""
    csv = os.path.join(OUT, "bench.csv")
    with open(csv) as f:
        rows = [line.rstrip("\n").split(",") for line in f if line.strip()]
    keys, names = rows[0][1:], [r[0] for r in rows[1:]]
    if not {"keepalive.cpu_us", "close.cpu_us"} <= set(keys):
        sys.exit(f"{csv} has no CPU figures of both load modes to draw")
    results = {r[0]: {k: float(v) for k, v in zip(keys, r[1:]) if v} for r in rows[1:]}
    with open(os.path.join(OUT, "bench.txt")) as f:
        m = re.match(r"bench run (.+?) on (.+?); server on CPU", f.readline())
    if not m:
        sys.exit(f"{OUT}/bench.txt does not say when and where the run was")
    chart(names, results, f"{m.group(1)}, {m.group(2)}")


def enhanced_literal(text):
    """text for gnuplot's enhanced mode in a double-quoted string, printed as it is: unescaped,
    the "_6" of "x86_64" would be a subscript."""
    return re.sub(r"([_^@&~{}])", r"\\\\\1", text)


def chart(names, results, caption):
    """CPU per request in both load modes, one bar group per server."""
    data = os.path.join(OUT, "cpu.dat")
    with open(data, "w") as f:
        for name in names:
            ka = results[name].get("keepalive.cpu_us", 0)
            cl = results[name].get("close.cpu_us", 0)
            f.write(f"{name} {ka} {cl}\n")
    svg = os.path.join(OUT, "bench.svg")
    script = f"""
set terminal svg size 720,400 font "sans,12"
set output "{svg}"
set title "Server CPU per request, µs (lower is better)\\n{{/*0.8 {enhanced_literal(caption)}}}"
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.8 border -1
set boxwidth 0.9
set yrange [0:*]
set grid ytics
set key top left
plot "{data}" using 2:xtic(1) title "kept-alive", "" using 3 title "new connection per request"
"""
    subprocess.run(["gnuplot"], input=script, text=True, check=True)
    print(f"chart: {svg}")


if __name__ == "__main__":
    try:
        main()
    finally:
        shutil.rmtree(work, ignore_errors=True)

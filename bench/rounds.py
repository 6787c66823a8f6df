#!/usr/bin/env python3
"""Interleaved rounds: the servers measured in turn, ROUNDS times (default 5), so that what the
machine does meanwhile falls on every server alike. Each round measures, at each connection
count of CONNS (default "50"), kept-alive GET /health (wrk) and a new connection per request,
for DURATION seconds (default 5), each server pinned to SERVER_CPU with one worker and the load
to LOAD_CPU (bench/run.py's Server and wrk). The order of the servers turns by one each round.

Per measurement: the server's CPU time per request, and the whole machine's (all CPUs, from
/proc/stat, idle and iowait left out), since on loopback a server is charged for part of its
peer's packet work and the client for part of the server's.

Writes OUT/rounds.csv (every measurement) and OUT/rounds.txt (per cell: the median and range
over the rounds; and ours divided by each other server, the ratio taken round by round),
headed by the date and the machine. SERVERS picks the servers (default ours, floor, nginx, h2o:
those installed); a path there is another build of ours, measured beside the first. Traffic goes to 127.0.0.1 only.

  rounds.py --report FILE.csv   writes the tables again from a rounds.csv, measuring nothing
"""
import csv
import os
import platform
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
os.environ.setdefault("DURATION", "5")
import run  # noqa: E402  (the servers, wrk and the temporary folder of bench/run.py)

ROUNDS = int(os.environ.get("ROUNDS", "5"))
CONNS = [int(c) for c in os.environ.get("CONNS", "50").split()]
MODES = ("keepalive", "close")
FIELDS = ["round", "connections", "mode", "server", "requests", "server_cpu_us", "machine_cpu_us",
          "p99_ms"]


def machine_busy_seconds():
    """CPU time of the whole machine so far, every CPU, idle and iowait left out."""
    with open("/proc/stat") as f:
        values = [int(v) for v in f.readline().split()[1:]]
    busy = sum(values[:8]) - values[3] - values[4]  # user..steal, without idle and iowait
    return busy / os.sysconf("SC_CLK_TCK")


def measure(name, mode, conns):
    close = mode == "close"
    with run.Server(name, close) as server:
        time.sleep(0.3)
        cpu0, busy0 = server.cpu_seconds(), machine_busy_seconds()
        requests, p99, errors = run.wrk(close, conns)
        cpu, busy = server.cpu_seconds() - cpu0, machine_busy_seconds() - busy0
    if errors:
        run.note(f"{name} {mode} at {conns}: wrk reported {errors}")
    return {"requests": requests, "server_cpu_us": cpu * 1e6 / requests,
            "machine_cpu_us": busy * 1e6 / requests, "p99_ms": p99}


def machine_text():
    model = ""
    try:
        for line in open("/proc/cpuinfo"):
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    return (f"{platform.node()}: {os.cpu_count()} CPUs, {model or platform.machine()}, "
            f"kernel {platform.release()}")


def spread(values):
    """median (lowest–highest)"""
    return f"{statistics.median(values):.2f} ({min(values):.2f}–{max(values):.2f})"


def report(rows, head):
    """The tables of rounds.txt from the measurements."""
    lines = [head, ""]
    servers = list(dict.fromkeys(r["server"] for r in rows))
    rounds = sorted({int(r["round"]) for r in rows})
    for conns in sorted({int(r["connections"]) for r in rows}):
        for mode in MODES:
            cell = [r for r in rows if int(r["connections"]) == conns and r["mode"] == mode]
            if not cell:
                continue
            title = "kept-alive" if mode == "keepalive" else "a new connection per request"
            lines += [f"{title}, {conns} connections, {len(rounds)} rounds: CPU µs per request, "
                      "median (range)", "",
                      "| server | server CPU | whole machine CPU | p99 ms |", "|---|---:|---:|---:|"]
            for s in servers:
                got = [r for r in cell if r["server"] == s]
                if got:
                    lines.append(f"| {s} | {spread([float(r['server_cpu_us']) for r in got])} | "
                                 f"{spread([float(r['machine_cpu_us']) for r in got])} | "
                                 f"{spread([float(r['p99_ms']) for r in got])} |")
            ours = {int(r["round"]): r for r in cell if r["server"] == "ours"}
            if ours:
                lines += ["", "| ours ÷ | server CPU | whole machine CPU |", "|---|---:|---:|"]
                for s in servers:
                    if s == "ours":
                        continue
                    other = {int(r["round"]): r for r in cell if r["server"] == s}
                    both = [k for k in ours if k in other]
                    if both:
                        ratio = lambda key: spread([float(ours[k][key]) / float(other[k][key])
                                                    for k in both])
                        lines.append(f"| {s} | {ratio('server_cpu_us')} | "
                                     f"{ratio('machine_cpu_us')} |")
            lines.append("")
    return "\n".join(lines)


def main():
    if sys.argv[1:2] == ["--report"]:
        with open(sys.argv[2]) as f:
            text = f.read()
        head = text.splitlines()[0].lstrip("# ") if text.startswith("#") else ""
        rows = list(csv.DictReader(line for line in text.splitlines() if not line.startswith("#")))
        print(report(rows, head))
        return
    names = [n for n in ("ours", "floor", "nginx", "h2o", "lighttpd")
             if n in ("ours", "floor") or run.shutil.which(n)]
    wanted = os.environ.get("SERVERS", "ours floor nginx h2o").split()
    names = [n for n in names if n in wanted] + [n for n in wanted if n.startswith("/")]
    subprocess.run(["cc", "-O2", "-o", os.path.join(run.work, "floor"),
                    os.path.join(run.ROOT, "bench/floor.c"), "-lm"], check=True)
    head = (f"rounds of {time.strftime('%Y-%m-%d %H:%M')} on {machine_text()}; DURATION="
            f"{run.DURATION} s, server on CPU {run.SERVER_CPU} with one worker, load on CPU "
            f"{run.LOAD_CPU}")
    rows = []
    for r in range(1, ROUNDS + 1):
        order = names[r % len(names):] + names[:r % len(names)]
        for conns in CONNS:
            for mode in MODES:
                for name in order:
                    print(f"rounds: round {r}, {mode} {name} at {conns}", file=sys.stderr, flush=True)
                    try:
                        figures = measure(name, mode, conns)
                    except Exception as e:  # a server that cannot do a cell leaves it out
                        run.note(f"round {r}: {mode} {name} at {conns}: {e}")
                        continue
                    rows.append({"round": r, "connections": conns, "mode": mode, "server": name,
                                 **figures})
    os.makedirs(run.OUT, exist_ok=True)
    with open(os.path.join(run.OUT, "rounds.csv"), "w", newline="") as f:
        f.write(f"# {head}\n")
        writer = csv.DictWriter(f, fieldnames=FIELDS)
        writer.writeheader()
        writer.writerows(rows)
    text = report([{k: str(v) for k, v in row.items()} for row in rows], head)
    with open(os.path.join(run.OUT, "rounds.txt"), "w") as f:
        # What went wrong, without wrk's own outputs.
        f.write(text + "\n" + "\n".join(n for n in run.notes if "\n" not in n) + "\n")
    print(text)
    print(f"measurements: {run.OUT}/rounds.csv\ntables: {run.OUT}/rounds.txt")


if __name__ == "__main__":
    try:
        main()
    finally:
        run.shutil.rmtree(run.work, ignore_errors=True)

#!/usr/bin/env python3
"""The capacity figures of the read-me and the Deployment, against the measurements they come
from: docs/rounds.csv, written by bench/rounds.py (interleaved rounds on the build machine).

From the median server CPU per request of ours (kept-alive, and a new connection per request,
at 50 connections) it derives what one CPU serves a second, and what a pod serves at the
autoscaler's target (its averageUtilization of the pod's CPU request), each to two significant
figures; and checks that the read-me and deploy/kubernetes/deployment.yaml say exactly that,
and name the day and the machine of the measurement (white space and YAML comment marks do not
count). Usage: check_figures.py [--print]   (--print: the sentences to write, and nothing else)
"""
import csv
import math
import os
import re
import statistics
import sys

import yaml

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ROUNDS = os.path.join(ROOT, "docs/rounds.csv")
PLACES = ["README.md", "deploy/kubernetes/deployment.yaml"]


def two_figures(x):
    """x to two significant figures, with thousands separated by commas."""
    digits = 1 - int(math.floor(math.log10(abs(x))))
    rounded = round(x, digits)
    return f"{rounded:,.0f}" if digits <= 0 else f"{rounded:,.{digits}f}"


def cpu_quantity(text):
    text = str(text)
    return int(text[:-1]) / 1000 if text.endswith("m") else float(text)


def sentences():
    with open(ROUNDS) as f:
        head = f.readline().lstrip("# ").strip()
        rows = list(csv.DictReader(f))
    when = re.search(r"rounds of (\d{4}-\d{2}-\d{2})", head).group(1)
    machine = re.search(r" on (.*?): ", head).group(1)
    cpus = re.search(r": (\d+ CPUs, [^;]*?), kernel", head).group(1)

    def median(mode):
        got = [float(r["server_cpu_us"]) for r in rows
               if r["server"] == "ours" and r["mode"] == mode and r["connections"] == "50"]
        if not got:
            sys.exit(f"check-figures: no measurement of ours, {mode}, at 50 connections in {ROUNDS}")
        return statistics.median(got)

    kept, new = median("keepalive"), median("close")
    with open(os.path.join(ROOT, "deploy/kubernetes/deployment.yaml")) as f:
        dep = next(d for d in yaml.safe_load_all(f) if d and d.get("kind") == "Deployment")
    with open(os.path.join(ROOT, "deploy/kubernetes/hpa.yaml")) as f:
        hpa = next(d for d in yaml.safe_load_all(f) if d and d.get("kind") == "HorizontalPodAutoscaler")
    request = cpu_quantity(dep["spec"]["template"]["spec"]["containers"][0]["resources"]["requests"]["cpu"])
    target = hpa["spec"]["metrics"][0]["resource"]["target"]["averageUtilization"] / 100
    per_pod = request * target
    return [
        f"measured on {when} on the build machine ({cpus}; docs/rounds.txt)",
        f"about {two_figures(kept)} µs of CPU per kept-alive request and {two_figures(new)} µs per "
        "request on a new connection",
        f"one CPU serves about {two_figures(1e6 / kept)} kept-alive or {two_figures(1e6 / new)} "
        "new-connection requests a second",
        f"about {two_figures(per_pod * 1e6 / kept)} or {two_figures(per_pod * 1e6 / new)} requests "
        f"a second per pod at the autoscaler's {target * 100:.0f} % of the {request * 1000:.0f}m request",
    ], machine


def flat(text):
    """The text with YAML comment marks and line breaks gone, runs of white space made one."""
    return re.sub(r"\s+", " ", re.sub(r"(?m)^\s*# ?", " ", text))


def main():
    wanted, machine = sentences()
    if sys.argv[1:] == ["--print"]:
        print("\n".join(wanted))
        return 0
    missing = []
    for place in PLACES:
        with open(os.path.join(ROOT, place)) as f:
            text = flat(f.read())
        missing += [f"{place} does not say: {s}" for s in wanted if s not in text]
    for line in missing:
        print(f"check-figures: {line}", file=sys.stderr)
    if missing:
        print("check-figures: FAIL: the figures must be those of docs/rounds.csv "
              f"(measured on {machine}); bench/check_figures.py --print gives them", file=sys.stderr)
        return 1
    print(f"check-figures: the read-me and the Deployment give the figures of docs/rounds.csv: "
          f"{wanted[1]}")
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""The Kubernetes manifests against the program and the image they run.

Reads deploy/kubernetes/*.yaml and checks them against what the sources say: the port and the
user of the Containerfile, the default address, the route the probes ask for, the graceful
drain of cmd/server, and the sandbox the image is built for. Then proves that each check fails
when its manifest drifts. Usage: manifests_test.py (run from anywhere; needs PyYAML).
"""
import copy
import os
import re
import unittest

import yaml

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
K8S = os.path.join(ROOT, "deploy/kubernetes")


def read(path):
    with open(os.path.join(ROOT, path)) as f:
        return f.read()


def source_facts():
    """What the program and the image say, read from their sources."""
    containerfile = read("deploy/container/Containerfile")
    user = re.search(r"^USER (\d+):(\d+)$", containerfile, re.M)
    expose = re.search(r"^EXPOSE (\d+)$", containerfile, re.M)
    addr = re.search(r"^ENV ADDR=(\S*)$", containerfile, re.M)
    drain = re.search(r"kShutdownTimeout\{(\d+)\}", read("cmd/server/main.cpp"))
    routes = re.findall(r'add\("GET (/[^"]*)"', read("internal/server/server.cpp"))
    assert user and expose and addr and drain and routes, "a source no longer says what is checked"
    return {
        "uid": int(user.group(1)), "gid": int(user.group(2)), "port": int(expose.group(1)),
        "image_addr": addr.group(1), "drain_s": int(drain.group(1)), "routes": routes,
    }


def load_manifests():
    docs = {}
    for name in sorted(os.listdir(K8S)):
        if name.endswith(".yaml"):
            with open(os.path.join(K8S, name)) as f:
                docs[name] = [d for d in yaml.safe_load_all(f) if d]
    return docs


def by_kind(docs, kind):
    found = [d for ds in docs.values() for d in ds if d.get("kind") == kind]
    return found[0] if len(found) == 1 else None


def addr_port(addr):
    return int(addr.rsplit(":", 1)[1]) if ":" in addr else None


def check(docs, facts):
    """Every way the manifests disagree with the program, the image or each other."""
    errors = []
    dep, svc = by_kind(docs, "Deployment"), by_kind(docs, "Service")
    pdb, hpa = by_kind(docs, "PodDisruptionBudget"), by_kind(docs, "HorizontalPodAutoscaler")
    if not all((dep, svc, pdb, hpa)):
        return ["want exactly one Deployment, Service, PodDisruptionBudget and HorizontalPodAutoscaler"]
    pod = dep["spec"]["template"]["spec"]
    labels = dep["spec"]["template"]["metadata"]["labels"]
    if dep["spec"]["selector"]["matchLabels"].items() - labels.items():
        errors.append("the Deployment's selector does not match its pods")
    if dep["spec"].get("replicas") != 3:
        errors.append("want 3 replicas")
    (c,) = pod["containers"]

    # Ports: ADDR, the container port, the image's EXPOSE and ENV, the Service.
    env = {e["name"]: e.get("value") for e in c.get("env", [])}
    ports = {p.get("name"): p["containerPort"] for p in c.get("ports", [])}
    if addr_port(env.get("ADDR", facts["image_addr"])) != facts["port"]:
        errors.append(f"ADDR {env.get('ADDR')!r} does not listen on the image's port {facts['port']}")
    if list(ports.values()) != [facts["port"]]:
        errors.append(f"container ports {ports} are not the image's {facts['port']}")

    def resolves(port):
        return port == facts["port"] or ports.get(port) == facts["port"]

    for svc_port in svc["spec"]["ports"]:
        if not resolves(svc_port.get("targetPort")):
            errors.append(f"the Service's targetPort {svc_port.get('targetPort')!r} is not the container's")
    if svc["spec"]["selector"].items() - labels.items():
        errors.append("the Service selects no pod of the Deployment")

    # Probes: a route the program serves, on its port.
    for probe in ("readinessProbe", "livenessProbe"):
        get = c.get(probe, {}).get("httpGet")
        if not get:
            errors.append(f"no {probe} with httpGet")
            continue
        if get.get("path") not in facts["routes"] or get.get("path") != "/health":
            errors.append(f"{probe} asks for {get.get('path')!r}, not /health")
        if not resolves(get.get("port")):
            errors.append(f"{probe} port {get.get('port')!r} is not the container's")

    # The stop: preStop covers endpoint removal, then the drain, within the grace period.
    sleep = c.get("lifecycle", {}).get("preStop", {}).get("sleep", {}).get("seconds", 0)
    grace = pod.get("terminationGracePeriodSeconds", 30)
    if sleep < 3:
        errors.append(f"preStop sleeps {sleep} s: endpoints need a few seconds to drop the pod")
    if grace <= sleep + facts["drain_s"]:
        errors.append(f"grace period {grace} s is not longer than preStop {sleep} s + drain {facts['drain_s']} s")

    # The user and the sandbox the image is built for.
    psc, csc = pod.get("securityContext", {}), c.get("securityContext", {})
    if (psc.get("runAsUser"), psc.get("runAsGroup")) != (facts["uid"], facts["gid"]) or not psc.get("runAsNonRoot"):
        errors.append(f"pods do not run as the image's user {facts['uid']}:{facts['gid']}, non-root")
    if psc.get("seccompProfile", {}).get("type") != "RuntimeDefault":
        errors.append("no default seccomp profile")
    if not csc.get("readOnlyRootFilesystem") or csc.get("allowPrivilegeEscalation") is not False:
        errors.append("root file system not read-only, or privilege escalation allowed")
    if csc.get("capabilities", {}).get("drop") != ["ALL"] or csc.get("capabilities", {}).get("add"):
        errors.append("capabilities not all dropped")
    res = c.get("resources", {})
    if not all(res.get(k, {}).get(r) for k in ("requests", "limits") for r in ("cpu", "memory")):
        errors.append("cpu and memory requests and limits not all set")

    # The budget and the autoscaler act on this Deployment.
    if pdb["spec"]["selector"]["matchLabels"].items() - labels.items():
        errors.append("the PodDisruptionBudget selects no pod of the Deployment")
    target = hpa["spec"]["scaleTargetRef"]
    if (target.get("kind"), target.get("name")) != ("Deployment", dep["metadata"]["name"]):
        errors.append("the HorizontalPodAutoscaler scales something else")
    if not (hpa["spec"].get("minReplicas", 1) >= 3 and hpa["spec"].get("metrics")):
        errors.append("the HorizontalPodAutoscaler goes below 3 replicas or has no metric")

    # The kustomization ties every manifest together.
    kust = docs.get("kustomization.yaml", [{}])[0]
    listed = set(kust.get("resources", []))
    present = set(docs) - {"kustomization.yaml"}
    if listed != present:
        errors.append(f"the kustomization lists {sorted(listed)}, the folder has {sorted(present)}")
    return errors


def container(docs):
    return by_kind(docs, "Deployment")["spec"]["template"]["spec"]["containers"][0]


def pod_spec(docs):
    return by_kind(docs, "Deployment")["spec"]["template"]["spec"]


# Drifts that must each be caught: (what, change to the loaded manifests).
DRIFTS = [
    ("ADDR on another port", lambda d: container(d)["env"].__setitem__(0, {"name": "ADDR", "value": ":9090"})),
    ("container port", lambda d: container(d)["ports"][0].__setitem__("containerPort", 9090)),
    ("Service target port", lambda d: by_kind(d, "Service")["spec"]["ports"][0].__setitem__("targetPort", "web")),
    ("probe path", lambda d: container(d)["readinessProbe"]["httpGet"].__setitem__("path", "/healthz")),
    ("probe port", lambda d: container(d)["livenessProbe"]["httpGet"].__setitem__("port", 8081)),
    ("grace period shorter than preStop + drain", lambda d: pod_spec(d).__setitem__("terminationGracePeriodSeconds", 15)),
    ("no preStop pause", lambda d: container(d).pop("lifecycle")),
    ("another user", lambda d: pod_spec(d)["securityContext"].__setitem__("runAsUser", 1000)),
    ("writable root", lambda d: container(d)["securityContext"].__setitem__("readOnlyRootFilesystem", False)),
    ("a capability kept", lambda d: container(d)["securityContext"]["capabilities"].__setitem__("add", ["NET_RAW"])),
    ("no seccomp profile", lambda d: pod_spec(d)["securityContext"].pop("seccompProfile")),
    ("no memory limit", lambda d: container(d)["resources"]["limits"].pop("memory")),
    ("a manifest left out", lambda d: d["kustomization.yaml"][0]["resources"].remove("hpa.yaml")),
    ("autoscaler on another target", lambda d: by_kind(d, "HorizontalPodAutoscaler")["spec"]["scaleTargetRef"].__setitem__("name", "other")),
]


class ManifestsTest(unittest.TestCase):
    def test_manifests_agree_with_the_program_and_the_image(self):
        self.assertEqual(check(load_manifests(), source_facts()), [])

    def test_each_drift_is_caught(self):
        docs, facts = load_manifests(), source_facts()
        for what, change in DRIFTS:
            with self.subTest(what):
                drifted = copy.deepcopy(docs)
                change(drifted)
                self.assertNotEqual(check(drifted, facts), [])

    def test_a_changed_program_is_caught(self):
        docs = load_manifests()
        for what, fact, value in [("a longer drain", "drain_s", 20), ("another image port", "port", 9090),
                                  ("another image user", "uid", 1000), ("no health route", "routes", ["/"])]:
            with self.subTest(what):
                self.assertNotEqual(check(docs, dict(source_facts(), **{fact: value})), [])


if __name__ == "__main__":
    unittest.main(verbosity=2)

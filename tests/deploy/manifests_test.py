#!/usr/bin/env python3
"""The Kubernetes manifests against the program and the image they run.

Reads deploy/kubernetes/*.yaml and checks them against what the sources say: the port and the
user of the Containerfile, the default address, the route the probes ask for, the graceful
drain of cmd/server, the sandbox the image is built for, and the image's tag against the
project's version. The metrics: METRICS_ADDR's port, the container port named metrics and the
scrape annotations agree, on the route the program serves them at; the PodMonitor of
monitoring/ (applied on its own, so not in the kustomization) scrapes that port of these pods
under the job the alerts of deploy/prometheus select, checked by its own shape (the API check
knows no custom resources). Renders the kustomization as kubectl would and validates what it
prints against the API of Kubernetes 1.30 (validate_api.js). Then proves that each check fails
when its manifest drifts. Usage: manifests_test.py (run from anywhere; needs PyYAML, Node.js
and the packages that scripts/setup.sh --rolling installs into build/manifest-check).
"""
import copy
import json
import os
import re
import subprocess
import unittest

import yaml

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
K8S = os.path.join(ROOT, "deploy/kubernetes")
VALIDATOR_MODULES = os.path.join(ROOT, "build/manifest-check")
APP_LABEL = "app.kubernetes.io/name"
# Examples applied on their own, for clusters that have what they need: not in the kustomization.
MONITORING = "monitoring"
PODMONITOR_API = "monitoring.coreos.com/v1"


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
    routes = re.findall(r'Add\(\s*"GET (/[^"]*)"', read("internal/server/server.cpp"))
    version = re.search(r"^project\(hello_service VERSION (\S+)", read("CMakeLists.txt"), re.M)
    metrics_env = re.search(r'"(METRICS_ADDR)"', read("cmd/server/main.cpp"))
    metrics_routes = re.findall(r'Add\(\s*"GET (/[^"]*)"', read("internal/metrics/metrics.cpp"))
    # The jobs the alerts select: only the rules on the service's own series name one.
    alert_jobs = set(re.findall(r'job="([^"]+)"', read("deploy/prometheus/alerts.yml")))
    assert user and expose and addr and drain and routes and version, "a source no longer says what is checked"
    assert metrics_env and metrics_routes and alert_jobs, "a source no longer says what is checked"
    return {
        "uid": int(user.group(1)), "gid": int(user.group(2)), "port": int(expose.group(1)),
        "image_addr": addr.group(1), "drain_s": int(drain.group(1)), "routes": routes,
        "version": version.group(1), "metrics_env": metrics_env.group(1),
        "metrics_routes": metrics_routes, "alert_jobs": alert_jobs,
    }


def load_manifests():
    """The manifests by their path under deploy/kubernetes: the folder's own, and MONITORING's."""
    docs = {}
    for folder in ("", MONITORING):
        for name in sorted(os.listdir(os.path.join(K8S, folder))):
            if name.endswith(".yaml"):
                with open(os.path.join(K8S, folder, name)) as f:
                    docs[os.path.join(folder, name)] = [d for d in yaml.safe_load_all(f) if d]
    return docs


def by_kind(docs, kind):
    found = [d for ds in docs.values() for d in ds if d.get("kind") == kind]
    return found[0] if len(found) == 1 else None


def addr_port(addr):
    return int(addr.rsplit(":", 1)[1]) if ":" in addr else None


def split_image(ref):
    """Name, tag and digest of an image reference; a registry's port belongs to the name."""
    rest, _, digest = ref.partition("@")
    colon = rest.rfind(":")
    if colon > rest.rfind("/"):
        return rest[:colon], rest[colon + 1:], digest
    return rest, "", digest


def containers_of(obj):
    """Every container of every pod template in obj, wherever the template sits."""
    if isinstance(obj, list):
        return [c for item in obj for c in containers_of(item)]
    if not isinstance(obj, dict):
        return []
    found = []
    for key, value in obj.items():
        if key in ("containers", "initContainers", "ephemeralContainers") and isinstance(value, list):
            found += [c for c in value if isinstance(c, dict)]
        else:
            found += containers_of(value)
    return found


# What render() knows how to apply; a kustomization using anything else fails the check rather
# than being validated as something kubectl would not print.
RENDERED = {"apiVersion", "kind", "resources", "images"}
IMAGE_FIELDS = {"name", "newName", "newTag", "digest"}
# The PodMonitor fields this check knows (those of the Prometheus operator's API that the example
# uses); anything else fails the check rather than passing unread.
PODMONITOR_FIELDS = {"apiVersion", "kind", "metadata", "spec"}
PODMONITOR_SPEC_FIELDS = {"selector", "jobLabel", "podMetricsEndpoints"}
PODMONITOR_ENDPOINT_FIELDS = {"port", "path", "interval", "scrapeTimeout"}


def render(docs):
    """The objects `kubectl kustomize deploy/kubernetes` prints, and what kept them from it.

    Only what the kustomization uses is rendered: its resources, in order, and its images
    entries, which rewrite every container image whose name (tag and digest aside) is the
    entry's name. A new tag or digest replaces both the old tag and the old digest."""
    kust = docs.get("kustomization.yaml", [{}])[0]
    errors = [f"the kustomization uses {key!r}, which this check does not render" for key in sorted(set(kust) - RENDERED)]
    objects = [copy.deepcopy(d) for name in kust.get("resources", []) for d in docs.get(name, [])]
    for entry in kust.get("images", []):
        errors += [f"the kustomization's images entry uses {key!r}, which this check does not render"
                   for key in sorted(set(entry) - IMAGE_FIELDS)]
        matched = False
        for c in (c for o in objects for c in containers_of(o)):
            name, tag, digest = split_image(c.get("image", ""))
            if name != entry.get("name"):
                continue
            matched = True
            if entry.get("newTag") or entry.get("digest"):
                tag, digest = entry.get("newTag", ""), entry.get("digest", "")
            name = entry.get("newName") or name
            c["image"] = name + (f":{tag}" if tag else "") + (f"@{digest}" if digest else "")
        if not matched:
            errors.append(f"the kustomization's image {entry.get('name')!r} is no container's image: the "
                          "containers keep theirs, which a cluster may pull from a public registry")
    return objects, errors


def api_errors(objects):
    """What the Kubernetes API would refuse in these objects, by the pinned schemas (validate_api.js)."""
    try:
        run = subprocess.run(["node", os.path.join(HERE, "validate_api.js"), VALIDATOR_MODULES],
                             input=json.dumps(objects), capture_output=True, text=True, timeout=60)
    except OSError as e:
        return [f"the API check cannot run: {e}"]
    if run.returncode != 0:
        return [f"the API check failed: {run.stderr.strip()}"]
    return json.loads(run.stdout)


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
    if "replicas" in dep["spec"]:
        errors.append("the Deployment sets replicas, which the HorizontalPodAutoscaler owns: every apply resets them")
    (c,) = pod["containers"]

    # Ports: ADDR, the container port, the image's EXPOSE and ENV, the Service; METRICS_ADDR and
    # the container port named metrics.
    env = {e["name"]: e.get("value") for e in c.get("env", [])}
    ports = {p.get("name"): p["containerPort"] for p in c.get("ports", [])}
    if addr_port(env.get("ADDR", facts["image_addr"])) != facts["port"]:
        errors.append(f"ADDR {env.get('ADDR')!r} does not listen on the image's port {facts['port']}")
    metrics_port = addr_port(env.get(facts["metrics_env"]) or "")
    if metrics_port is None:
        errors.append(f"no port in {facts['metrics_env']} {env.get(facts['metrics_env'])!r}: the pods serve no metrics")
    elif metrics_port == facts["port"]:
        errors.append(f"{facts['metrics_env']} on the service's port {metrics_port}: the second listener cannot bind it")
    if ports != {"http": facts["port"], "metrics": metrics_port}:
        errors.append(f"container ports {ports} are not http: the image's {facts['port']} and "
                      f"metrics: {facts['metrics_env']}'s {metrics_port}")

    # The scrape annotations name the metrics port and the route the program serves them at.
    annotations = dep["spec"]["template"]["metadata"].get("annotations", {})
    if annotations.get("prometheus.io/scrape") != "true":
        errors.append("the pods do not ask to be scraped (prometheus.io/scrape)")
    if annotations.get("prometheus.io/port") != str(metrics_port):
        errors.append(f"prometheus.io/port {annotations.get('prometheus.io/port')!r} is not "
                      f"{facts['metrics_env']}'s port {metrics_port}")
    if annotations.get("prometheus.io/path") not in facts["metrics_routes"]:
        errors.append(f"prometheus.io/path {annotations.get('prometheus.io/path')!r} is not where the program "
                      f"serves its metrics ({facts['metrics_routes']})")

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

    # Replicas spread over nodes and zones, without a rule that could leave a pod pending.
    spread = pod.get("topologySpreadConstraints", [])
    if {t.get("topologyKey") for t in spread} != {"kubernetes.io/hostname", "topology.kubernetes.io/zone"}:
        errors.append("the pods are not spread over both nodes and zones")
    for t in spread:
        selects = t.get("labelSelector", {}).get("matchLabels", {})
        if not selects or selects.items() - labels.items():
            errors.append(f"the spread over {t.get('topologyKey')} does not count the Deployment's pods")
        if t.get("whenUnsatisfiable") != "ScheduleAnyway":
            errors.append(f"the spread over {t.get('topologyKey')} may refuse to schedule a pod")

    # The budget and the autoscaler act on this Deployment.
    if pdb["spec"]["selector"]["matchLabels"].items() - labels.items():
        errors.append("the PodDisruptionBudget selects no pod of the Deployment")
    target = hpa["spec"]["scaleTargetRef"]
    if (target.get("kind"), target.get("name")) != ("Deployment", dep["metadata"]["name"]):
        errors.append("the HorizontalPodAutoscaler scales something else")
    if not (hpa["spec"].get("minReplicas", 1) >= 3 and hpa["spec"].get("metrics")):
        errors.append("the HorizontalPodAutoscaler goes below 3 replicas or has no metric")

    # The PodMonitor scrapes these pods' metrics port, under the job the alerts select.
    errors += check_podmonitor(docs, facts, labels, ports)
    errors += check_networkpolicy(docs, labels, ports)

    # The kustomization ties every manifest of the folder together (those of MONITORING stay
    # out), each labelled as the pods are.
    kust = docs.get("kustomization.yaml", [{}])[0]
    listed = set(kust.get("resources", []))
    present = {name for name in docs if os.path.dirname(name) == ""} - {"kustomization.yaml"}
    if listed != present:
        errors.append(f"the kustomization lists {sorted(listed)}, the folder has {sorted(present)}")
    for entry in sorted(listed):
        entry = os.path.normpath(entry)
        if entry == MONITORING or entry.startswith(MONITORING + os.sep):
            errors.append(f"the kustomization applies {entry}: a cluster without the Prometheus operator "
                          "refuses its PodMonitor, and with it the whole kustomization")
    for name in sorted(set(docs) - {"kustomization.yaml"}):
        for d in docs[name]:
            if d.get("metadata", {}).get("labels", {}).get(APP_LABEL) != labels.get(APP_LABEL):
                errors.append(f"{d.get('kind')} in {name} lacks the label {APP_LABEL}: {labels.get(APP_LABEL)}")

    # What kubectl would send: its images, tagged with the project's version, and the API's
    # verdict on every object.
    objects, render_errors = render(docs)
    errors += render_errors
    for image in sorted({c.get("image", "") for o in objects for c in containers_of(o)}):
        if split_image(image)[1] != facts["version"]:
            errors.append(f"the image {image!r} is not tagged with the project's version {facts['version']}")
    errors += api_errors(objects)
    return errors


def check_podmonitor(docs, facts, labels, ports):
    """The PodMonitor by its own shape: the API check knows no custom resources."""
    found = [(name, d) for name, ds in docs.items() for d in ds if d.get("kind") == "PodMonitor"]
    if len(found) != 1 or os.path.dirname(found[0][0]) != MONITORING:
        return [f"want exactly one PodMonitor, in {MONITORING}/"]
    pm = found[0][1]
    errors = []
    if pm.get("apiVersion") != PODMONITOR_API:
        errors.append(f"the PodMonitor's apiVersion {pm.get('apiVersion')!r} is not {PODMONITOR_API}")
    spec = pm.get("spec", {})
    endpoints = spec.get("podMetricsEndpoints", [])
    unknown = (set(pm) - PODMONITOR_FIELDS) | (set(spec) - PODMONITOR_SPEC_FIELDS)
    unknown |= {key for e in endpoints for key in set(e) - PODMONITOR_ENDPOINT_FIELDS}
    errors += [f"the PodMonitor uses {key!r}, which this check does not know" for key in sorted(unknown)]
    if not pm.get("metadata", {}).get("name"):
        errors.append("the PodMonitor has no name")
    selects = spec.get("selector", {}).get("matchLabels", {})
    if not selects or selects.items() - labels.items():
        errors.append("the PodMonitor selects no pod of the Deployment")
    job = labels.get(spec.get("jobLabel"))
    if job is None or {job} != facts["alert_jobs"]:
        errors.append(f"the PodMonitor's job is {job!r} (the pods' label {spec.get('jobLabel')!r}), the alerts "
                      f"select {sorted(facts['alert_jobs'])}")
    if len(endpoints) != 1:
        return errors + [f"the PodMonitor has {len(endpoints)} endpoints, not one"]
    (e,) = endpoints
    if e.get("port") != "metrics" or "metrics" not in ports:
        errors.append(f"the PodMonitor scrapes port {e.get('port')!r}, not the container's port named metrics")
    if e.get("path") not in facts["metrics_routes"]:
        errors.append(f"the PodMonitor's path {e.get('path')!r} is not where the program serves its metrics")
    if not re.fullmatch(r"([0-9]+(ms|s|m|h|d|w|y))+", str(e.get("interval", ""))):
        errors.append(f"the PodMonitor's interval {e.get('interval')!r} is not a duration")
    return errors


def check_networkpolicy(docs, labels, ports):
    """The service's port open to all, the metrics port only to the scrapers it names."""
    policy = by_kind(docs, "NetworkPolicy")
    if policy is None:
        return ["want exactly one NetworkPolicy"]
    errors = []
    spec = policy.get("spec", {})
    selects = spec.get("podSelector", {}).get("matchLabels", {})
    if not selects or selects.items() - labels.items():
        errors.append("the NetworkPolicy selects no pod of the Deployment")
    if spec.get("policyTypes") != ["Ingress"]:
        errors.append(f"the NetworkPolicy's policyTypes {spec.get('policyTypes')!r} are not [Ingress]")

    def port_number(p):
        return ports.get(p) if isinstance(p, str) else p

    open_to_all, restricted = set(), set()
    for rule in spec.get("ingress", []):
        to = {port_number(p.get("port")) for p in rule.get("ports", [])}
        if None in to or not to:
            errors.append(f"a NetworkPolicy rule names no port of the container: {rule.get('ports')!r}")
        (restricted if rule.get("from") else open_to_all).update(to)
    if ports.get("http") not in open_to_all:
        errors.append("the NetworkPolicy keeps clients (and the probes) from the service's port")
    if ports.get("metrics") in open_to_all:
        errors.append("the NetworkPolicy lets anyone reach the metrics port")
    if ports.get("metrics") not in restricted:
        errors.append("the NetworkPolicy lets no scraper reach the metrics port")
    return errors


def container(docs):
    return by_kind(docs, "Deployment")["spec"]["template"]["spec"]["containers"][0]


def pod_spec(docs):
    return by_kind(docs, "Deployment")["spec"]["template"]["spec"]


def kustomization(docs):
    return docs["kustomization.yaml"][0]


def pod_metadata(docs):
    return by_kind(docs, "Deployment")["spec"]["template"]["metadata"]


def env_var(docs, name):
    return next(e for e in container(docs)["env"] if e["name"] == name)


def port_named(docs, name):
    return next(p for p in container(docs)["ports"] if p["name"] == name)


def podmonitor(docs):
    return by_kind(docs, "PodMonitor")


def networkpolicy(docs):
    return by_kind(docs, "NetworkPolicy")


def scrape_endpoint(docs):
    return podmonitor(docs)["spec"]["podMetricsEndpoints"][0]


def rename(mapping, old, new):
    mapping[new] = mapping.pop(old)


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
    ("replicas beside the autoscaler", lambda d: by_kind(d, "Deployment")["spec"].__setitem__("replicas", 3)),
    ("spread counting other pods", lambda d: pod_spec(d)["topologySpreadConstraints"][0]["labelSelector"].__setitem__("matchLabels", {APP_LABEL: "other"})),
    ("spread as a hard rule", lambda d: pod_spec(d)["topologySpreadConstraints"][1].__setitem__("whenUnsatisfiable", "DoNotSchedule")),
    ("no spread over zones", lambda d: pod_spec(d)["topologySpreadConstraints"].pop(1)),
    ("an unlabelled autoscaler", lambda d: by_kind(d, "HorizontalPodAutoscaler")["metadata"].pop("labels")),
    # Caught only once the kustomization is rendered and what it prints is checked.
    ("an images entry naming no container", lambda d: kustomization(d)["images"][0].__setitem__("name", "hello")),
    ("an unknown field", lambda d: rename(container(d)["readinessProbe"], "periodSeconds", "periodSecond")),
    ("a removed API version", lambda d: by_kind(d, "PodDisruptionBudget").__setitem__("apiVersion", "policy/v1beta1")),
    ("an image tag other than the version", lambda d: kustomization(d)["images"][0].__setitem__("newTag", "latest")),
    ("a field of the wrong type", lambda d: by_kind(d, "HorizontalPodAutoscaler")["spec"].__setitem__("maxReplicas", "12")),
    ("a kustomization field the check does not render", lambda d: kustomization(d).__setitem__("namePrefix", "x-")),
    # The metrics listener, its port, the scrape annotations and the PodMonitor.
    ("METRICS_ADDR on another port", lambda d: env_var(d, "METRICS_ADDR").__setitem__("value", ":9091")),
    ("METRICS_ADDR on the service's port", lambda d: env_var(d, "METRICS_ADDR").__setitem__("value", ":8080")),
    ("no METRICS_ADDR", lambda d: container(d)["env"].remove(env_var(d, "METRICS_ADDR"))),
    ("metrics container port", lambda d: port_named(d, "metrics").__setitem__("containerPort", 9091)),
    ("metrics port renamed", lambda d: port_named(d, "metrics").__setitem__("name", "prometheus")),
    ("the Service on the metrics port", lambda d: by_kind(d, "Service")["spec"]["ports"][0].__setitem__("targetPort", "metrics")),
    ("scrape annotation off", lambda d: pod_metadata(d)["annotations"].__setitem__("prometheus.io/scrape", "false")),
    ("annotated port", lambda d: pod_metadata(d)["annotations"].__setitem__("prometheus.io/port", "8080")),
    ("annotated port as a number", lambda d: pod_metadata(d)["annotations"].__setitem__("prometheus.io/port", 8081)),
    ("annotated path", lambda d: pod_metadata(d)["annotations"].__setitem__("prometheus.io/path", "/metric")),
    ("no scrape annotations", lambda d: pod_metadata(d).pop("annotations")),
    ("PodMonitor on the service's port", lambda d: scrape_endpoint(d).__setitem__("port", "http")),
    ("PodMonitor path", lambda d: scrape_endpoint(d).__setitem__("path", "/")),
    ("PodMonitor interval not a duration", lambda d: scrape_endpoint(d).__setitem__("interval", 15)),
    ("PodMonitor selecting other pods", lambda d: podmonitor(d)["spec"]["selector"].__setitem__("matchLabels", {APP_LABEL: "other"})),
    ("PodMonitor job from another label", lambda d: podmonitor(d)["spec"].__setitem__("jobLabel", "app")),
    ("PodMonitor of another API", lambda d: podmonitor(d).__setitem__("apiVersion", "monitoring.coreos.com/v1alpha1")),
    ("a PodMonitor field the check does not know", lambda d: rename(scrape_endpoint(d), "interval", "intervall")),
    ("an unlabelled PodMonitor", lambda d: podmonitor(d)["metadata"].pop("labels")),
    ("the PodMonitor in the kustomization", lambda d: kustomization(d)["resources"].append("monitoring/podmonitor.yaml")),
    ("the monitoring folder in the kustomization", lambda d: kustomization(d)["resources"].append("monitoring")),
    # Who may reach the pods.
    ("metrics open to all", lambda d: networkpolicy(d)["spec"]["ingress"][1].pop("from")),
    ("the service's port closed", lambda d: networkpolicy(d)["spec"]["ingress"].pop(0)),
    ("NetworkPolicy selecting other pods", lambda d: networkpolicy(d)["spec"]["podSelector"].__setitem__("matchLabels", {APP_LABEL: "other"})),
    ("NetworkPolicy on a port the pods lack", lambda d: networkpolicy(d)["spec"]["ingress"][1]["ports"][0].__setitem__("port", "prometheus")),
]


class ManifestsTest(unittest.TestCase):
    def test_manifests_agree_with_the_program_and_the_image(self):
        self.assertEqual(check(load_manifests(), source_facts()), [])

    # A drift counts as caught when it adds a problem to those of the manifests as they are
    # (none, when the test above passes), not merely when some problem is found.
    def test_each_drift_is_caught(self):
        docs, facts = load_manifests(), source_facts()
        before = set(check(docs, facts))
        for what, change in DRIFTS:
            with self.subTest(what):
                drifted = copy.deepcopy(docs)
                change(drifted)
                self.assertTrue(set(check(drifted, facts)) - before, "no new problem found")

    def test_a_changed_program_is_caught(self):
        docs, facts = load_manifests(), source_facts()
        before = set(check(docs, facts))
        for what, fact, value in [("a longer drain", "drain_s", 20), ("another image port", "port", 9090),
                                  ("another image user", "uid", 1000), ("no health route", "routes", ["/"]),
                                  ("another version", "version", "0.0.0-other"),
                                  ("metrics on another variable", "metrics_env", "STATS_ADDR"),
                                  ("metrics on another route", "metrics_routes", ["/stats"]),
                                  ("alerts on another job", "alert_jobs", {"hello"})]:
            with self.subTest(what):
                self.assertTrue(set(check(docs, dict(facts, **{fact: value}))) - before, "no new problem found")

    def test_images_are_rewritten_as_kustomize_does(self):
        def rendered(image, entry):
            docs = {"kustomization.yaml": [{"resources": ["d.yaml"], "images": [entry]}],
                    "d.yaml": [{"spec": {"template": {"spec": {"initContainers": [{"image": image}]}}}}]}
            objects, errors = render(docs)
            return containers_of(objects)[0]["image"], errors

        for image, entry, want in [
            ("hello-service", {"name": "hello-service", "newName": "r.example/hello-service", "newTag": "1.0"},
             "r.example/hello-service:1.0"),
            ("hello-service:dev", {"name": "hello-service", "newTag": "1.0"}, "hello-service:1.0"),
            ("localhost:5000/hello-service", {"name": "localhost:5000/hello-service", "newTag": "1.0"},
             "localhost:5000/hello-service:1.0"),
            ("hello-service:1.0@sha256:aa", {"name": "hello-service", "digest": "sha256:bb"},
             "hello-service@sha256:bb"),
            ("hello-service@sha256:aa", {"name": "hello-service", "newTag": "1.0"}, "hello-service:1.0"),
            ("hello-service:dev", {"name": "hello-service", "newName": "r.example/h"}, "r.example/h:dev"),
        ]:
            with self.subTest(image):
                self.assertEqual(rendered(image, entry), (want, []))
        image, errors = rendered("hello-service-old", {"name": "hello-service", "newTag": "1.0"})
        self.assertEqual(image, "hello-service-old")
        self.assertEqual(len(errors), 1)


if __name__ == "__main__":
    unittest.main(verbosity=2)

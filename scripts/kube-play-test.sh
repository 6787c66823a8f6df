#!/usr/bin/env bash
# The Kubernetes manifests run by a real runtime: the Deployment of deploy/kubernetes, with the
# image `make image` built, played by `podman kube play`. A test overlay only pins the one pod
# Podman makes (in a cluster the autoscaler owns the count) and publishes the two container
# ports on 127.0.0.1 (hostPort, hostIP). Checks, as the cluster would see the pod:
#   - the security context from the process itself (/proc/PID/status and mountinfo): the user,
#     no capability, no new privileges, a seccomp filter, a read-only root;
#   - the probes' paths and ports from outside (Podman ignores the readiness probe, and would
#     run the liveness probe as a shell command, which the image has no shell for);
#   - the metrics port, and what the limits make of the server there: one worker for the CPU
#     limit of 1, and half the memory limit as the budget of request heads;
#   - `podman pod stop` within the grace period: exit status 0 and only the two listening lines;
#     then `podman kube down` removes the pod.
# Usage: scripts/kube-play-test.sh [image, default localhost/hello-service:<version>]
set -euo pipefail
cd "$(dirname "$0")/.."
version=$(bash scripts/project-version.sh)
image=${1:-localhost/hello-service:$version}
work=build/kube-play
mkdir -p "$work"
play=$work/deployment.yaml
fail() { echo "kube-play: FAIL: $*" >&2; exit 1; }
podman image exists "$image" || fail "no image $image: run make image first"

freePort() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
port=$(freePort)
metricsPort=$(freePort)

# The Deployment as the kustomization renders it, with the test overlay; and what the checks
# compare against, read from it.
facts=$(python3 - "$image" "$port" "$metricsPort" "$play" <<'PY'
import sys
import yaml

image, port, metrics_port, out = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
with open("deploy/kubernetes/deployment.yaml") as f:
    (dep,) = [d for d in yaml.safe_load_all(f) if d and d.get("kind") == "Deployment"]
dep["spec"]["replicas"] = 1
pod = dep["spec"]["template"]["spec"]
(c,) = pod["containers"]
c["image"] = image
published = {"http": port, "metrics": metrics_port}
for p in c["ports"]:
    p["hostIP"] = "127.0.0.1"
    p["hostPort"] = published[p["name"]]
with open(out, "w") as f:
    yaml.safe_dump(dep, f)
probes = {c[k]["httpGet"]["path"] + "@" + str(c[k]["httpGet"]["port"]) for k in ("readinessProbe", "livenessProbe")}
sc = pod["securityContext"]
print(dep["metadata"]["name"], sc["runAsUser"], sc["runAsGroup"], pod["terminationGracePeriodSeconds"],
      c["resources"]["limits"]["cpu"], c["resources"]["limits"]["memory"], " ".join(sorted(probes)))
PY
)
read -r name uid gid grace cpuLimit memLimit probes <<<"$facts"

source scripts/podman-ways.sh
cleanup() { podman kube down "$play" >/dev/null 2>&1 || true; }
trap cleanup EXIT
started=""
for way in "${podmanWays[@]}"; do
  usePodmanWay "$way"
  cleanup
  if out=$(podman kube play "$play" 2>&1); then
    for _ in $(seq 50); do
      curl -fsS -m 1 "http://127.0.0.1:$port/health" >/dev/null 2>&1 && break
      sleep 0.1
    done
    if curl -fsS -m 2 "http://127.0.0.1:$port/health" >/dev/null 2>&1; then
      started=$podmanWayText
      break
    fi
    echo "kube-play: with $podmanWayText the pod started, but does not answer" >&2
  else
    echo "kube-play: with $podmanWayText podman kube play failed: $(echo "$out" | grep -m 1 -i error)" >&2
  fi
done
[ -n "$started" ] || fail "no way of running the pod worked"
echo "kube-play: podman $(podman version --format '{{.Client.Version}}') kube play, with $started"

# Podman names the pod of a Deployment <name>-pod-0 (older releases <name>-pod).
pod=$(podman pod ps --format '{{.Name}}' | grep -m 1 -E "^$name-pod(-0)?$") ||
  fail "no pod of the Deployment $name"
container=$(podman ps --filter "pod=$pod" --format '{{.Names}} {{.IsInfra}}' |
  awk '$2 == "false" { print $1; exit }')
[ -n "$container" ] || fail "no container in pod $pod"
pid=$(podman inspect --format '{{.State.Pid}}' "$container")
status=/proc/$pid/status
field() { awk -v f="$1:" '$1 == f { print $2 }' "$status"; }

# The security context, as the process has it.
[ "$(field Uid)" = "$uid" ] && [ "$(field Gid)" = "$gid" ] ||
  fail "runs as $(field Uid):$(field Gid), not $uid:$gid"
for cap in CapEff CapPrm CapBnd CapAmb; do
  [ "$(field "$cap")" = 0000000000000000 ] || fail "$cap is $(field "$cap"), not none"
done
[ "$(field NoNewPrivs)" = 1 ] || fail "NoNewPrivs is $(field NoNewPrivs)"
[ "$(field Seccomp)" = 2 ] || fail "Seccomp is $(field Seccomp), not a filter (2)"
rootOptions=$(awk '$5 == "/" { print $6 }' "/proc/$pid/mountinfo" | tail -1)
[[ ,$rootOptions, == *,ro,* ]] || fail "the root is mounted $rootOptions, not read-only"
echo "kube-play: the process runs as $uid:$gid, with no capability, no new privileges, a seccomp" \
  "filter and a read-only root ($rootOptions)"

# The probes' paths, from outside.
for probe in $probes; do
  path=${probe%@*} on=${probe#*@}
  [ "$on" = http ] || fail "a probe asks port $on, not http"
  body=$(curl -fsS -m 2 "http://127.0.0.1:$port$path") || fail "GET $path on the http port failed"
  [ "$body" = '{"status":"ok"}' ] || fail "GET $path answered $body"
done
echo "kube-play: the probes' GET $(echo "$probes" | sed 's/@http//g') on the http port: {\"status\":\"ok\"}"

# The metrics port, and what the limits made of the server.
scrape=$(curl -fsS -m 2 "http://127.0.0.1:$metricsPort/metrics") || fail "no scrape on the metrics port"
gauge() { awk -v n="$1" '$1 == n { print $2 }' <<<"$scrape"; }
workers=$(gauge http_server_workers)
budget=$(gauge http_head_memory_budget_bytes)
memBytes=$(python3 -c "
import sys
units = {'Ki': 1 << 10, 'Mi': 1 << 20, 'Gi': 1 << 30}
v = sys.argv[1]
print(int(v[:-2]) * units[v[-2:]] if v[-2:] in units else int(v))" "$memLimit")
[ "$cpuLimit" = 1 ] || fail "the check expects a CPU limit of 1, the Deployment says $cpuLimit"
[ "$workers" = 1 ] || fail "the CPU limit of 1 gives $workers workers"
[ "$budget" = $((memBytes / 2)) ] || fail "the memory limit $memLimit gives a head budget of $budget bytes"
echo "kube-play: metrics on port $metricsPort: $workers worker for a CPU limit of $cpuLimit, a head" \
  "budget of $budget bytes for a memory limit of $memLimit"

# The stop, within the grace period.
start=$(date +%s%N)
podman pod stop -t "$grace" "$pod" >/dev/null 2>&1
took=$((($(date +%s%N) - start) / 1000000))
code=$(podman inspect --format '{{.State.ExitCode}}' "$container")
[ "$code" = 0 ] || fail "exit status $code after podman pod stop"
lines=$(podman logs "$container" 2>&1 | sed 's/^[0-9/]* [0-9:]* //')
[ "$lines" = "listening on :8080
metrics listening on :8081" ] || fail "log lines: $lines"
echo "kube-play: podman pod stop -t $grace: exit status 0 in $took ms, and only the two listening lines"
podman kube down "$play" >/dev/null 2>&1
! podman pod exists "$pod" || fail "podman kube down left the pod $pod"
trap - EXIT
echo "kube-play: podman kube down removed the pod"
echo "kube-play: PASS"

#!/usr/bin/env bash
# Runs the image (`make image`) under Podman and checks what an operator relies on: /health
# through the published port, the image's health check, resident memory after the first reply,
# names resolved inside the image (ADDR=localhost:http-alt), one worker thread under --cpus=1,
# the files in the image, and a `podman stop` that ends with exit status 0 and the expected log
# lines.
#
# Each way of running (scripts/podman-ways.sh) is tried in turn, and with the fallback also host
# networking; the first that serves is used, and the script says which.
# Usage: scripts/test-image.sh [image name, default localhost/hello-service:latest]
set -euo pipefail
cd "$(dirname "$0")/.."
image=${1:-localhost/hello-service:latest}
name=hello-service-test-$$
fail() { echo "test-image: FAIL: $*" >&2; exit 1; }
cleanup() { podman rm -f -i -t 0 "$name" "$name-names" "$name-cpus" >/dev/null 2>&1 || true; }
trap cleanup EXIT

# A port that no socket uses (/proc/net/tcp*), below the range the system hands out to
# outgoing connections, so none takes it meanwhile.
freePort() {
  local p
  for _ in $(seq 100); do
    p=$((20000 + RANDOM % 12000))
    if ! awk -v p="$(printf ':%04X' "$p")" 'substr($2, length($2) - 4) == p { f = 1 }
         END { exit !f }' /proc/net/tcp /proc/net/tcp6 2>/dev/null; then
      echo "$p"
      return
    fi
  done
  fail "no free port"
}

source scripts/podman-ways.sh

port=$(freePort)
url=http://127.0.0.1:$port/health
# Each way of podman-ways.sh with the published port; the last one's also with host networking.
attempts=()
for way in "${podmanWays[@]}"; do attempts+=("$way|-p 127.0.0.1:$port:8080"); done
attempts+=("$way|--network host -e ADDR=127.0.0.1:$port")
started=""
for attempt in "${attempts[@]}"; do
  IFS='|' read -r way net <<<"$attempt"
  usePodmanWay "$way"
  label="$podmanWayText, $net"
  cleanup
  # shellcheck disable=SC2086  # the network options are words
  # As deploy/container/compose.yaml runs it: read-only, no capability, no new privileges.
  if ! out=$(podman run -d --name "$name" --stop-timeout 15 --read-only --cap-drop ALL \
    --security-opt no-new-privileges $net "$image" 2>&1); then
    echo "test-image: with $label podman cannot start the container:" >&2
    echo "$out" | grep -m 1 '^Error' | sed 's/^/  /' >&2
    continue
  fi
  for _ in $(seq 50); do
    curl -fsS -m 1 "$url" >/dev/null 2>&1 && break
    sleep 0.1
  done
  if curl -fsS -m 2 "$url" >/dev/null 2>&1; then
    started=$label
    break
  fi
  echo "test-image: with $label the container started, but $url does not answer" >&2
done
[ -n "$started" ] || fail "no way of running the container worked"
echo "test-image: running with $started"

body=$(curl -fsS -m 2 "$url")
[ "$body" = '{"status":"ok"}' ] || fail "GET /health answered '$body'"
echo "test-image: GET /health through port $port: $body"

pid=$(podman inspect --format '{{.State.Pid}}' "$name")
rss=$(awk '/^VmRSS:/ { print $2 }' "/proc/$pid/status")
echo "test-image: resident memory after the first reply: $rss kB"
[ "$rss" -lt 2048 ] || fail "resident memory $rss kB, 2 MB at most"

# Without systemd (as here) Podman cannot schedule the periodic check, which uses systemd timers,
# and says so on its standard error; the check runs on demand all the same.
podman healthcheck run "$name" || fail "health check failed"
status=$(podman inspect --format '{{.State.Health.Status}}' "$name")
[ "$status" = healthy ] || fail "health status '$status'"
echo "test-image: health status: $status"

# Workers: one per CPU the program may use, its CPU quota counting, each a thread beside a fixed
# few. The static program on the host gives both counts: pinned to one CPU, and on all of ours.
threads() { find "/proc/$1/task" -mindepth 1 -maxdepth 1 | wc -l; }
hostThreads() { # [CPU to pin to]
  local port pid n pin=()
  [ $# -eq 0 ] || pin=(taskset -c "$1")
  port=$(freePort)
  ADDR=127.0.0.1:$port "${pin[@]}" build/static/cmd/server/server >/dev/null 2>&1 &
  pid=$!
  for _ in $(seq 50); do
    curl -fsS -m 1 "http://127.0.0.1:$port/health" >/dev/null 2>&1 && break
    sleep 0.1
  done
  n=$(threads "$pid")
  kill -TERM "$pid"
  wait "$pid" || fail "the static program on the host ($*) did not stop with status 0"
  echo "$n"
}
# The CPU quota as the container sees it: cgroup v2, else the v1 cpu controller.
cpuQuota() {
  local cg=/proc/$1/root/sys/fs/cgroup
  if [ -r "$cg/cpu.max" ]; then
    cat "$cg/cpu.max"
  elif [ -r "$cg/cpu/cpu.cfs_quota_us" ]; then
    echo "$(cat "$cg/cpu/cpu.cfs_quota_us") per $(cat "$cg/cpu/cpu.cfs_period_us")"
  else
    echo unknown
  fi
}
cpus=$(nproc)
firstCpu=$(taskset -pc $$ | sed 's/.*: *//; s/[-,].*//')
oneWorker=$(hostThreads "$firstCpu")
allWorkers=$(hostThreads)
[ $((allWorkers - oneWorker)) -eq $((cpus - 1)) ] ||
  fail "on the host: $oneWorker threads on 1 CPU, $allWorkers on $cpus: not one more per CPU"
echo "test-image: on the host: $oneWorker threads on 1 CPU, $allWorkers on $cpus CPUs"
seen=$(threads "$pid")
[ "$seen" -eq "$allWorkers" ] || fail "no CPU limit: $seen threads, $allWorkers wanted"
echo "test-image: no CPU limit: $seen threads ($cpus workers)"

if [ "$cpus" -lt 2 ]; then
  echo "test-image: --cpus=1: not checked, this machine has one CPU"
else
  # A way that starts containers may still fail to set a CPU limit (crun on hybrid cgroups):
  # each way again, until one applies --cpus.
  limited=""
  for cpuWay in "${podmanWays[@]}"; do
    usePodmanWay "$cpuWay"
    podman rm -f -i -t 0 "$name-cpus" >/dev/null 2>&1 || true
    if out=$(podman run -d --name "$name-cpus" --cpus=1 --read-only --cap-drop ALL \
      --security-opt no-new-privileges --network none "$image" 2>&1); then
      limited=$podmanWayText
      break
    fi
    echo "test-image: --cpus=1 with $podmanWayText: $(echo "$out" | grep -m 1 '^Error')" >&2
  done
  [ -n "$limited" ] || fail "no way of running the container applied --cpus=1"
  for _ in $(seq 50); do
    podman healthcheck run "$name-cpus" >/dev/null 2>&1 && break
    sleep 0.1
  done
  podman healthcheck run "$name-cpus" >/dev/null 2>&1 ||
    fail "--cpus=1: not healthy; log: $(podman logs "$name-cpus" 2>&1)"
  cpuPid=$(podman inspect --format '{{.State.Pid}}' "$name-cpus")
  quota=$(cpuQuota "$cpuPid")
  seen=$(threads "$cpuPid")
  [ "$seen" -eq "$oneWorker" ] ||
    fail "--cpus=1 (quota $quota): $seen threads, $oneWorker wanted (1 worker)"
  echo "test-image: --cpus=1: $seen threads (1 worker); CPU quota $quota; with $limited"
  podman rm -f -t 0 "$name-cpus" >/dev/null 2>&1 || true
  # Back to the way the first container runs with, for its stop.
  usePodmanWay "$way"
fi

start=$(date +%s%N)
out=$(podman stop "$name" 2>&1) || fail "podman stop: $out"
took=$((($(date +%s%N) - start) / 1000000))
code=$(podman inspect --format '{{.State.ExitCode}}' "$name")
[ "$code" = 0 ] || fail "exit status $code after podman stop"
echo "test-image: podman stop: exit status $code after $took ms"
logs=$(podman logs "$name" 2>&1)
addr=$(podman inspect --format '{{range .Config.Env}}{{println .}}{{end}}' "$name" | sed -n 's/^ADDR=//p')
if ! echo "$logs" | grep -Eqx "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} listening on $addr" ||
  [ "$(echo "$logs" | wc -l)" -ne 1 ]; then
  fail "log lines: $logs"
fi
echo "test-image: log: $logs"

# Names inside the image: the program and the probe resolve localhost and the service name
# http-alt (8080) from the image's files alone, in a network of their own.
podman run -d --name "$name-names" --network none -e ADDR=localhost:http-alt "$image" \
  >/dev/null 2>&1 || fail "the container for ADDR=localhost:http-alt did not start"
for _ in $(seq 50); do
  podman healthcheck run "$name-names" >/dev/null 2>&1 && break
  sleep 0.1
done
podman healthcheck run "$name-names" ||
  fail "ADDR=localhost:http-alt: not healthy; log: $(podman logs "$name-names" 2>&1)"
echo "test-image: ADDR=localhost:http-alt: listening and healthy inside the image"

# The image holds the two programs and the resolver's files, nothing else.
dir=build/podman/saved
rm -rf "$dir"
podman save -q --format docker-dir -o "$dir" "$image" >/dev/null
files=$(for layer in "$dir"/*; do tar -tf "$layer" 2>/dev/null || true; done | sort | tr '\n' ' ')
want="etc/ etc/hosts etc/nsswitch.conf etc/services hello-service probe "
[ "$files" = "$want" ] || fail "files in the image: $files"
size=$(podman image inspect --format '{{.Size}}' "$image")
[ "$size" -lt 3000000 ] || fail "image size $size bytes, under 3 MB wanted"
echo "test-image: image $image: $size bytes: $files"

# The manifest list of the version: an amd64 and an arm64 image, each for its platform and with
# its labels; the arm64 program answers GET /health under the user-mode emulator.
repo=${image%:*}
version=$(bash scripts/project-version.sh)
platforms=$(podman manifest inspect "$repo:$version" | python3 -c 'import json, sys
print(" ".join(sorted(m["platform"]["os"] + "/" + m["platform"]["architecture"]
                      for m in json.load(sys.stdin)["manifests"])))')
[ "$platforms" = "linux/amd64 linux/arm64" ] || fail "manifest list $repo:$version: $platforms"
revision=$(git rev-parse HEAD 2>/dev/null || echo unknown)
for arch in amd64 arm64; do
  got=$(podman image inspect --format '{{.Os}}/{{.Architecture}} {{index .Labels "org.opencontainers.image.version"}} {{index .Labels "org.opencontainers.image.revision"}} {{index .Labels "org.opencontainers.image.licenses"}}' "$repo:$version-$arch")
  [ "$got" = "linux/$arch $version $revision MIT" ] || fail "$repo:$version-$arch: $got"
done
echo "test-image: manifest list $repo:$version: $platforms; labels: version $version, revision $revision"
rm -rf "$dir"
podman save -q --format docker-dir -o "$dir" "$repo:$version-arm64" >/dev/null
mkdir "$dir/root"
for layer in "$dir"/*; do tar -xf "$layer" -C "$dir/root" 2>/dev/null || true; done
kind=$(file -b "$dir/root/hello-service")
[[ $kind == *"ARM aarch64"*"statically linked"* ]] || fail "the arm64 image's program: $kind"
armPort=$(freePort)
ADDR=127.0.0.1:$armPort qemu-aarch64 "$dir/root/hello-service" 2>/dev/null &
armPid=$!
for _ in $(seq 100); do
  body=$(curl -fsS -m 1 "http://127.0.0.1:$armPort/health" 2>/dev/null) && break
  sleep 0.1
done
kill "$armPid"; wait "$armPid" 2>/dev/null || true
[ "${body:-}" = '{"status":"ok"}' ] || fail "the arm64 image's program under qemu-aarch64 answered '${body:-}'"
echo "test-image: the arm64 image's program answered GET /health under qemu-aarch64"

# The archives for Docker load into an empty store with their name, platform and health check.
store=$(mktemp -d)
for arch in amd64 arm64; do
  archive=build/image/hello-service_${version}_$arch.docker.tar
  podman --root "$store/root" --runroot "$store/run" load -q -i "$archive" >/dev/null ||
    fail "$archive does not load"
  got=$(podman --root "$store/root" --runroot "$store/run" image inspect --format \
    '{{.Os}}/{{.Architecture}} {{index .Config.Healthcheck.Test 1}}' "$repo:$version-$arch")
  [ "$got" = "linux/$arch /probe" ] || fail "$archive loaded as: $got"
done
podman --root "$store/root" --runroot "$store/run" rmi -a -f >/dev/null 2>&1 || true
rm -rf "$store"
echo "test-image: the archives for docker load hold $repo:$version-amd64 and -arm64 with the health check"
echo "test-image: PASS"

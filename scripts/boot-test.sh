#!/usr/bin/env bash
# Boots a Debian root where the package is installed (test-package.sh makes it) with systemd
# under Podman, in a network of its own, and checks the unit as systemd runs it with its whole
# sandbox: started at boot (enabled), serving /health, as a dynamic user with no capabilities,
# no new privileges and a system-call filter; an ADDR override in a drop-in, as
# `systemctl edit` writes it, with a host name and a service name resolved under the unit's
# restrictions; `systemctl stop` ending in exit status 0; and port 80 with the override the
# README gives.
# Usage: scripts/boot-test.sh <root>
set -euo pipefail
root=$(realpath "$1")
cd "$(dirname "$0")/.."
name=hello-service-boot-$$
dropIn=/etc/systemd/system/hello-service.service.d
fail() { echo "boot-test: FAIL: $*" >&2; exit 1; }
cleanup() { podman rm -f -i -t 0 "$name" >/dev/null 2>&1 || true; }
trap cleanup EXIT
source scripts/podman-ways.sh

# Boots the root with the extra podman options given, in the first way that starts it.
boot() {
  local way out
  for way in "${podmanWays[@]}"; do
    usePodmanWay "$way"
    cleanup
    if out=$(podman run -d --name "$name" --systemd=always --network none "$@" \
      --rootfs "$root" /sbin/init 2>&1); then
      local state=""
      for _ in $(seq 50); do
        state=$(inside timeout 30 systemctl is-system-running --wait 2>/dev/null || true)
        [ -n "$state" ] && break
        sleep 0.1
      done
      echo "boot-test: booted ($podmanWayText${*:+, $*}): system $state"
      return
    fi
    echo "boot-test: with $podmanWayText podman cannot start the container:" >&2
    echo "$out" | grep -m 1 '^Error' | sed 's/^/  /' >&2
  done
  fail "no way of running the container worked"
}
inside() { podman exec "$name" "$@"; }
# Writes the drop-in (the lines given; none: no drop-in) and restarts the service.
override() {
  inside rm -rf "$dropIn"
  if [ $# -gt 0 ]; then
    inside mkdir -p "$dropIn"
    printf '%s\n' '[Service]' "$@" | podman exec -i "$name" tee "$dropIn/override.conf" >/dev/null
  fi
  inside systemctl daemon-reload
  inside systemctl restart hello-service || true
}
# GET url inside the container, once it answers; fails naming what the journal says.
get() {
  for _ in $(seq 50); do
    inside curl -fsS -m 1 "$1" >/dev/null 2>&1 && break
    sleep 0.1
  done
  inside curl -fsS -m 2 "$1" || fail "GET $1: $(inside journalctl -u hello-service -o cat | tail -2)"
}
mainStatus() {
  inside grep -E '^(Uid|CapEff|CapBnd|NoNewPrivs|Seccomp):' \
    "/proc/$(inside systemctl show -p MainPID --value hello-service)/status" |
    tr -s '\t' ' ' | tr '\n' ' '
}
lastListening() { inside journalctl -u hello-service -o cat | grep 'listening on' | tail -1; }

boot
body=$(get http://127.0.0.1:8080/health)
[ "$(inside systemctl is-active hello-service)" = active ] || fail "not started at boot"
[ "$body" = '{"status":"ok"}' ] || fail "GET /health answered '$body'"
status=$(mainStatus)
echo "boot-test: started at boot, GET /health: $body; $status"
[[ $status =~ Uid:\ ([0-9]+) ]] && [ "${BASH_REMATCH[1]}" -ne 0 ] || fail "runs as root"
[[ $status == *"CapEff: 0000000000000000"*"CapBnd: 0000000000000000"* ]] || fail "capabilities"
[[ $status == *"NoNewPrivs: 1"*"Seccomp: 2"* ]] || fail "no new privileges or system-call filter"

override Environment=ADDR=localhost:http-alt
body=$(get http://localhost:8080/)
[[ $(lastListening) == *"listening on localhost:http-alt" ]] || fail "the drop-in was not used"
echo "boot-test: drop-in ADDR=localhost:http-alt: GET / answered $body"

inside systemctl stop hello-service
result=$(inside systemctl show -p Result -p ExecMainStatus hello-service | tr '\n' ' ')
echo "boot-test: systemctl stop: $result"
[ "$result" = "Result=success ExecMainStatus=0 " ] || fail "stop: $result"

# Port 80: the capability, and no user namespace, in which it would not count for the host's
# network. systemd then sets up the sandbox's mounts with CAP_SYS_ADMIN of its own, which a
# container's init has only when given it (on a host it has it).
boot --cap-add SYS_ADMIN
override Environment=ADDR=:80 AmbientCapabilities=CAP_NET_BIND_SERVICE \
  CapabilityBoundingSet=CAP_NET_BIND_SERVICE PrivateUsers=no
body=$(get http://127.0.0.1:80/health)
status=$(mainStatus)
echo "boot-test: drop-in ADDR=:80 with CAP_NET_BIND_SERVICE: GET /health answered $body; $status"
[[ $status == *"CapEff: 0000000000000400"*"CapBnd: 0000000000000400"* ]] ||
  fail "expected CAP_NET_BIND_SERVICE alone"

# The override is the operator's: dpkg leaves it on purge, so the test takes its own away.
inside rm -r "$dropIn"
echo "boot-test: PASS"

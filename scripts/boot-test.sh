#!/usr/bin/env bash
# Boots a Debian root where the package is installed (test-package.sh makes it) with systemd
# under Podman, in a network of its own, and checks the unit as systemd runs it with its whole
# sandbox: started at boot (enabled), serving /health, as a dynamic user with no capabilities,
# no new privileges and a system-call filter; an ADDR override in a drop-in, as
# `systemctl edit` writes it, with a host name and a service name resolved under the unit's
# restrictions; and `systemctl stop` ending in exit status 0.
# Usage: scripts/boot-test.sh <root>
set -euo pipefail
root=$(realpath "$1")
cd "$(dirname "$0")/.."
name=hello-service-boot-$$
fail() { echo "boot-test: FAIL: $*" >&2; exit 1; }
cleanup() { podman rm -f -i -t 0 "$name" >/dev/null 2>&1 || true; }
trap cleanup EXIT
source scripts/podman-ways.sh

booted=""
for way in "${podmanWays[@]}"; do
  usePodmanWay "$way"
  cleanup
  if out=$(podman run -d --name "$name" --systemd=always --network none --rootfs "$root" \
    /sbin/init 2>&1); then
    booted=$podmanWayText
    break
  fi
  echo "boot-test: with $podmanWayText podman cannot start the container:" >&2
  echo "$out" | grep -m 1 '^Error' | sed 's/^/  /' >&2
done
[ -n "$booted" ] || fail "no way of running the container worked"
inside() { podman exec "$name" "$@"; }
state=$(inside timeout 30 systemctl is-system-running --wait || true)
echo "boot-test: booted with $booted: system $state"

for _ in $(seq 50); do
  inside curl -fsS -m 1 http://127.0.0.1:8080/health >/dev/null 2>&1 && break
  sleep 0.1
done
[ "$(inside systemctl is-active hello-service)" = active ] || fail "not started at boot"
body=$(inside curl -fsS -m 2 http://127.0.0.1:8080/health) || fail "GET /health"
[ "$body" = '{"status":"ok"}' ] || fail "GET /health answered '$body'"
pid=$(inside systemctl show -p MainPID --value hello-service)
status=$(inside grep -E '^(Uid|CapEff|CapBnd|NoNewPrivs|Seccomp):' "/proc/$pid/status" | tr -s '\t' ' ' |
  tr '\n' ' ')
echo "boot-test: started at boot, GET /health: $body; $status"
[[ $status =~ Uid:\ ([0-9]+) ]] && [ "${BASH_REMATCH[1]}" -ne 0 ] || fail "runs as root"
[[ $status == *"CapEff: 0000000000000000"*"CapBnd: 0000000000000000"* ]] || fail "capabilities"
[[ $status == *"NoNewPrivs: 1"*"Seccomp: 2"* ]] || fail "no new privileges or system-call filter"

inside mkdir -p /etc/systemd/system/hello-service.service.d
printf '[Service]\nEnvironment=ADDR=localhost:http-alt\n' |
  inside tee /etc/systemd/system/hello-service.service.d/override.conf >/dev/null
inside systemctl daemon-reload
inside systemctl restart hello-service
for _ in $(seq 50); do
  inside curl -fsS -m 1 http://localhost:8080/ >/dev/null 2>&1 && break
  sleep 0.1
done
body=$(inside curl -fsS -m 2 http://localhost:8080/) ||
  fail "ADDR=localhost:http-alt: $(inside journalctl -u hello-service --no-pager | tail -3)"
echo "boot-test: drop-in ADDR=localhost:http-alt: GET / answered $body"

inside systemctl stop hello-service
result=$(inside systemctl show -p Result -p ExecMainStatus hello-service | tr '\n' ' ')
echo "boot-test: systemctl stop: $result"
[ "$result" = "Result=success ExecMainStatus=0 " ] || fail "stop: $result"
log=$(inside journalctl -u hello-service --no-pager -o cat | grep -c 'listening on' || true)
[ "$log" = 2 ] || fail "expected two listening lines in the journal, saw $log"
# The override is the operator's: dpkg leaves it on purge, so the test takes its own away.
inside rm -r /etc/systemd/system/hello-service.service.d
echo "boot-test: PASS"

#!/usr/bin/env bash
# Boots a Debian root where the package is installed (test-package.sh makes it) with systemd
# under Podman, in a network of its own, and checks the unit as an operator meets it and as
# systemd runs it with its whole sandbox:
#  - installed and booted, it is neither enabled nor running and nothing listens on 8080; a
#    reinstallation leaves it so;
#  - ADDR set in a drop-in as `systemctl edit` writes it (a host name and a service name, resolved
#    under the unit's restrictions), `systemctl enable --now` starts it: it serves, as a dynamic
#    user with no capabilities, no new privileges and a system-call filter, and again after a
#    reboot;
#  - an upgrade (the package with a higher version) restarts it on the new program, on its
#    address, still enabled; `systemctl stop` ends in exit status 0;
#  - an ADDR that comes up 15 s after the start is served within one restart interval, and one
#    that never comes ends in "failed" (the unit's start limit scaled down to seconds);
#  - port 80 with the override the README gives.
# Usage: scripts/boot-test.sh <root> <package file>
set -euo pipefail
root=$(realpath "$1")
deb=$(realpath "$2")
cd "$(dirname "$0")/.."
name=hello-service-boot-$$
dropIn=/etc/systemd/system/hello-service.service.d
# Inside the root: Podman puts a file system of its own on the container's /tmp.
debs=/var/tmp/boot-test
fail() { echo "boot-test: FAIL: $*" >&2; exit 1; }
cleanup() { podman rm -f -i -t 0 "$name" >/dev/null 2>&1 || true; }
trap 'cleanup; rm -rf "${root:?}$debs"' EXIT
source scripts/podman-ways.sh

# Waits until systemd in the container has finished booting, and says so.
booted() {
  local state=""
  for _ in $(seq 50); do
    state=$(inside timeout 30 systemctl is-system-running --wait 2>/dev/null || true)
    [ -n "$state" ] && break
    sleep 0.1
  done
  echo "boot-test: $1: system $state"
}
# Boots the root with the extra podman options given, in the first way that starts it.
boot() {
  local way out
  for way in "${podmanWays[@]}"; do
    usePodmanWay "$way"
    cleanup
    if out=$(podman run -d --name "$name" --systemd=always --network none "$@" \
      --rootfs "$root" /sbin/init 2>&1); then
      booted "booted ($podmanWayText${*:+, $*})"
      return
    fi
    echo "boot-test: with $podmanWayText podman cannot start the container:" >&2
    echo "$out" | grep -m 1 '^Error' | sed 's/^/  /' >&2
  done
  fail "no way of running the container worked"
}
# Shuts systemd down in the container and boots it again, as a reboot of a host does.
reboot() {
  podman restart -t 30 "$name" >/dev/null || fail "podman restart"
  booted rebooted
}
inside() { podman exec "$name" "$@"; }
# Writes the drop-in (the lines given, after [Service]; none: no drop-in) and reloads systemd.
writeDropIn() {
  inside rm -rf "$dropIn"
  if [ $# -gt 0 ]; then
    inside mkdir -p "$dropIn"
    printf '%s\n' '[Service]' "$@" | podman exec -i "$name" tee "$dropIn/override.conf" >/dev/null
  fi
  inside systemctl daemon-reload
}
# GET url inside the container, once it answers; fails naming what the journal says.
get() {
  for _ in $(seq 50); do
    inside curl -fsS -m 1 "$1" >/dev/null 2>&1 && break
    sleep 0.1
  done
  inside curl -fsS -m 2 "$1" || fail "GET $1: $(inside journalctl -u hello-service -o cat | tail -2)"
}
show() { inside systemctl show -p "$1" --value hello-service; }
# "enabled active", "disabled inactive", ...
unitState() {
  echo "$(inside systemctl is-enabled hello-service || true)" \
    "$(inside systemctl is-active hello-service || true)"
}
mainStatus() {
  inside grep -E '^(Uid|CapEff|CapBnd|NoNewPrivs|Seccomp):' "/proc/$(show MainPID)/status" |
    tr -s '\t' ' ' | tr '\n' ' '
}
lastListening() { inside journalctl -b -u hello-service -o cat | grep 'listening on' | tail -1; }
seconds() { systemd-analyze timespan "$1" | awk '$1 ~ /^(μ|u)s:$/ { print int($2 / 1000000) }'; }

# The package as it is, and with a higher version for the upgrade.
mkdir -p "$root$debs"
cp "$deb" "$root$debs/current.deb"
version=$(dpkg-deb -f "$deb" Version)
dpkg-deb -R "$deb" "$root$debs/unpacked"
sed -i "s/^Version: .*/Version: $version+1/" "$root$debs/unpacked/DEBIAN/control"
dpkg-deb --root-owner-group -b "$root$debs/unpacked" "$root$debs/upgrade.deb" >/dev/null

# Installed, booted: off, and nothing on the port it would take; a reinstallation (an upgrade
# to the same version) changes nothing.
boot
state=$(unitState)
listeners=$(inside ss -Hltn 'sport = :8080')
echo "boot-test: installed and booted: $state; listening on port 8080: ${listeners:-nothing}"
[ "$state" = "disabled inactive" ] && [ -z "$listeners" ] || fail "expected it off, the port free"
inside dpkg -i "$debs/current.deb" >/dev/null || fail "dpkg -i of the same package"
state=$(unitState)
echo "boot-test: reinstalled: $state"
[ "$state" = "disabled inactive" ] || fail "a reinstallation turned it on"

# The operator's way: ADDR first, then enable --now.
writeDropIn Environment=ADDR=localhost:http-alt
inside systemctl enable --now hello-service 2>/dev/null || fail "systemctl enable --now"
body=$(get http://localhost:8080/)
[[ $(lastListening) == *"listening on localhost:http-alt" ]] || fail "the drop-in was not used"
status=$(mainStatus)
echo "boot-test: drop-in ADDR=localhost:http-alt, enable --now: $(unitState)," \
  "GET / answered $body; $status"
[[ $status =~ Uid:\ ([0-9]+) ]] && [ "${BASH_REMATCH[1]}" -ne 0 ] || fail "runs as root"
[[ $status == *"CapEff: 0000000000000000"*"CapBnd: 0000000000000000"* ]] || fail "capabilities"
[[ $status == *"NoNewPrivs: 1"*"Seccomp: 2"* ]] || fail "no new privileges or system-call filter"

reboot
body=$(get http://localhost:8080/health)
state=$(unitState)
echo "boot-test: after the reboot: $state, $(lastListening | grep -o 'listening on.*')," \
  "GET /health answered $body"
[ "$state" = "enabled active" ] || fail "not started at boot once enabled"
[[ $(lastListening) == *"listening on localhost:http-alt" ]] || fail "the drop-in was not used"

# The upgrade restarts it on the new program, with the same drop-in.
pid=$(show MainPID)
inside dpkg -i "$debs/upgrade.deb" >/dev/null || fail "dpkg -i of the upgrade"
body=$(get http://localhost:8080/health)
state=$(unitState)
newPid=$(show MainPID)
installed=$(inside dpkg-query -W -f '${Version}' hello-service)
echo "boot-test: upgraded $version to $installed: $state, main process $pid then $newPid," \
  "$(lastListening | grep -o 'listening on.*'), GET /health answered $body"
[ "$installed" = "$version+1" ] || fail "the upgrade was not installed"
[ "$state" = "enabled active" ] && [ "$newPid" != "$pid" ] || fail "not restarted by the upgrade"
[[ $(lastListening) == *"listening on localhost:http-alt" ]] || fail "the drop-in was not used"

inside systemctl stop hello-service
result=$(inside systemctl show -p Result -p ExecMainStatus hello-service | tr '\n' ' ')
echo "boot-test: systemctl stop: $result"
[ "$result" = "Result=success ExecMainStatus=0 " ] || fail "stop: $result"

# An address that comes up late: the bind fails until it is there, and the restarts go on until
# then (systemd's default limit gave up after 5 starts in 10 s). NET_ADMIN to add the address.
boot --cap-add NET_ADMIN
writeDropIn Environment=ADDR=10.213.0.7:8080
inside systemctl restart hello-service
sleep 15
state=$(unitState)
error=$(inside journalctl -b -u hello-service -o cat | grep -m 1 -o 'bind: .*' || true)
echo "boot-test: ADDR=10.213.0.7:8080 not there for 15 s: $state, $(show NRestarts) restarts," \
  "'$error'"
[ "$state" = "enabled activating" ] && [ "$error" = "bind: Cannot assign requested address" ] ||
  fail "expected restarts after the failed bind"
restartSec=$(seconds "$(show RestartUSec)")
inside ip addr add 10.213.0.7/32 dev lo
start=$(date +%s%N)
body=""
while [ $(($(date +%s%N) - start)) -lt $(((restartSec + 2) * 1000000000)) ]; do
  body=$(inside curl -fsS -m 1 http://10.213.0.7:8080/health 2>/dev/null) && break
  sleep 0.2
done
took=$((($(date +%s%N) - start) / 1000000))
echo "boot-test: address added: GET /health answered '$body' after $took ms" \
  "(RestartSec=${restartSec}s), $(unitState)"
[ "$body" = '{"status":"ok"}' ] || fail "not served within RestartSec and 2 s"

# An address that never comes: the restarts stop, the unit fails. The unit's rule (60 starts
# 5 s apart, 5 minutes, inside a 10-minute limit) scaled down: 4 starts 1 s apart, inside 8 s.
writeDropIn Environment=ADDR=10.213.0.8:8080 RestartSec=1 \
  '[Unit]' StartLimitIntervalSec=8 StartLimitBurst=4
inside systemctl reset-failed hello-service
inside systemctl restart hello-service
start=$(date +%s)
for _ in $(seq 100); do
  [ "$(inside systemctl is-active hello-service || true)" = failed ] && break
  sleep 0.2
done
took=$(($(date +%s) - start))
restarts=$(show NRestarts)
# Failed for good: no restart after another RestartSec, and systemd names its start limit.
sleep 2
state=$(inside systemctl is-active hello-service || true)
limit=$(inside journalctl -b -u hello-service -o cat |
  grep -c 'Start request repeated too quickly' || true)
echo "boot-test: ADDR=10.213.0.8:8080 never there, 4 starts in 8 s: $state after $took s and" \
  "$restarts restarts, $(show NRestarts) restarts 2 s later; 'Start request repeated too quickly'" \
  "logged $limit times"
[ "$state" = failed ] && [ "$(show NRestarts)" = "$restarts" ] && [ "$limit" -ge 1 ] ||
  fail "the restarts did not stop at the start limit"
writeDropIn
inside systemctl reset-failed hello-service

# Port 80: the capability, and no user namespace, in which it would not count for the host's
# network. systemd then sets up the sandbox's mounts with CAP_SYS_ADMIN of its own, which a
# container's init has only when given it (on a host it has it).
boot --cap-add SYS_ADMIN
writeDropIn Environment=ADDR=:80 AmbientCapabilities=CAP_NET_BIND_SERVICE \
  CapabilityBoundingSet=CAP_NET_BIND_SERVICE PrivateUsers=no
inside systemctl restart hello-service
body=$(get http://127.0.0.1:80/health)
status=$(mainStatus)
echo "boot-test: drop-in ADDR=:80 with CAP_NET_BIND_SERVICE: GET /health answered $body; $status"
[[ $status == *"CapEff: 0000000000000400"*"CapBnd: 0000000000000400"* ]] ||
  fail "expected CAP_NET_BIND_SERVICE alone"

# The override is the operator's: dpkg leaves it on purge, so the test takes its own away. The
# unit stays enabled: the purge must remove the link.
inside rm -r "$dropIn"
echo "boot-test: PASS"

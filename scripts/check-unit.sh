#!/usr/bin/env bash
# Checks the systemd unit against systemd's own tools and against the program it starts:
#  - systemd-analyze verify passes (ExecStart pointed at the built program, manual pages not
#    looked up: neither is installed here);
#  - systemd-analyze security rates its exposure 1.5 or lower ("OK");
#  - the program, started with the unit's Environment= and ExecStart= arguments as an
#    unprivileged user with no capabilities, in a network namespace of its own (so the unit's
#    port is free), serves /health and exits with status 0 on the unit's KillSignal=, and the
#    unit's stop timeout outlasts the program's 10-second drain.
# Usage: scripts/check-unit.sh <built program> <configured unit file>
set -euo pipefail
program=$(realpath "$1")
unit=$2
fail() { echo "check-unit: FAIL: $*" >&2; exit 1; }
setting() { sed -n "s/^$1=//p" "$unit"; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
exec_line=$(setting ExecStart)
[ -n "$exec_line" ] || fail "no ExecStart= in $unit"
read -r -a exec_words <<<"$exec_line"
# The same unit, starting the built program.
sed "s|^ExecStart=[^ ]*|ExecStart=$program|" "$unit" >"$work/$(basename "$unit")"

# verify only warns about a setting it cannot parse, with exit status 0: any output fails.
if ! out=$(systemd-analyze verify --man=no "$work/$(basename "$unit")" 2>&1) || [ -n "$out" ]; then
  fail "systemd-analyze verify: $out"
fi
echo "check-unit: systemd-analyze verify: passed, nothing to say"
rating=$(systemd-analyze security --offline=true --threshold=15 --no-pager \
  "$work/$(basename "$unit")" 2>&1) || fail "exposure above 1.5: $(echo "$rating" | tail -1)"
echo "check-unit: systemd-analyze security: $(echo "$rating" | grep -o 'Overall exposure.*')"

drain=10
stop=$(setting TimeoutStopSec)
[ "${stop:-0}" -gt "$drain" ] || fail "TimeoutStopSec=${stop:-unset}, the drain takes up to ${drain}s"

# The restarts outlast an address that comes minutes late, and then stop: StartLimitBurst=
# restarts RestartSec= apart must take 2 minutes at least and end inside StartLimitIntervalSec=,
# or the interval runs out first and they never stop. (Microseconds are "us" in the C locale.)
seconds() { systemd-analyze timespan "$1" | awk '$1 ~ /^(μ|u)s:$/ { print int($2 / 1000000) }'; }
restart=$(setting RestartSec)
interval=$(setting StartLimitIntervalSec)
burst=$(setting StartLimitBurst)
[ -n "$restart" ] && [ -n "$interval" ] && [ -n "$burst" ] ||
  fail "RestartSec=, StartLimitIntervalSec= and StartLimitBurst= must all be set"
tries=$((burst * $(seconds "$restart")))
[ "$tries" -ge 120 ] && [ "$tries" -lt "$(seconds "$interval")" ] ||
  fail "$burst restarts $restart apart take ${tries}s: want 120s or more, and less than" \
    "StartLimitIntervalSec=$interval"
echo "check-unit: restarts: every $restart, given up after $burst in $interval (${tries}s of tries)"

signal=$(setting KillSignal)
signal=${signal#SIG}
environment=()
while read -r -a words; do environment+=("${words[@]}"); done < <(setting Environment)
addr=""
for e in "${environment[@]}"; do [[ $e == ADDR=* ]] && addr=${e#ADDR=}; done
port=${addr##*:}
[ -n "$port" ] || fail "no port in the unit's ADDR ('$addr')"

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
# In the namespace: loopback up, the program as user and group 61234 with no capabilities and
# no way to gain any, as DynamicUser=, CapabilityBoundingSet= and NoNewPrivileges= leave it.
result=$($sudo unshare --net env -i PATH="$PATH" bash -s -- "$work/log" "$program" "$signal" "$port" \
  "${exec_words[@]:1}" -- "${environment[@]}" <<'INNER'
set -u
log=$1 program=$2 signal=$3 port=$4
shift 4
args=()
while [ "$1" != -- ]; do args+=("$1"); shift; done
shift
ip link set lo up
env -i "$@" setpriv --reuid=61234 --regid=61234 --clear-groups --inh-caps=-all \
  --bounding-set=-all --no-new-privs "$program" "${args[@]}" 2>"$log" &
pid=$!
body=""
for _ in $(seq 50); do
  body=$(curl -sS -m 1 "http://127.0.0.1:$port/health" 2>/dev/null) && break
  sleep 0.1
done
kill -s "$signal" "$pid"
wait "$pid"
echo "status=$? body=$body log=$(cat "$log")"
INNER
)
echo "check-unit: program run as the unit says: $result"
[[ $result == 'status=0 body={"status":"ok"} log='*" listening on $addr" ]] ||
  fail "expected exit status 0, the /health body and the listening line"
echo "check-unit: PASS"

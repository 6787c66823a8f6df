#!/usr/bin/env bash
# Checks the Debian package (`make package`): the files it holds, its dependencies, lintian, and
# an installation into a fresh Debian 12 root with systemd, made with mmdebstrap from Debian's
# mirror: the unit is not enabled, the installed program serves /health and stops with status 0
# on SIGTERM, the root boots with systemd and the unit behaves as an operator meets it
# (boot-test.sh: off until enabled, then at every boot, through an upgrade, a late address), and
# a purge leaves nothing behind, not even the operator's enable link.
# Usage: scripts/test-package.sh <package file>
set -euo pipefail
deb=$(realpath "$1")
cd "$(dirname "$0")/.."
fail() { echo "test-package: FAIL: $*" >&2; exit 1; }

echo "test-package: $(basename "$deb"): $(stat -c %s "$deb") bytes"
listing=$(dpkg-deb -c "$deb" | awk '{ print $1, $2, $6 }')
want="drwxr-xr-x root/root ./usr/
drwxr-xr-x root/root ./usr/bin/
-rwxr-xr-x root/root ./usr/bin/hello-service
drwxr-xr-x root/root ./usr/lib/
drwxr-xr-x root/root ./usr/lib/systemd/
drwxr-xr-x root/root ./usr/lib/systemd/system/
-rw-r--r-- root/root ./usr/lib/systemd/system/hello-service.service
drwxr-xr-x root/root ./usr/share/
drwxr-xr-x root/root ./usr/share/doc/
drwxr-xr-x root/root ./usr/share/doc/hello-service/
-rw-r--r-- root/root ./usr/share/doc/hello-service/README.md
-rw-r--r-- root/root ./usr/share/doc/hello-service/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/hello-service/copyright
drwxr-xr-x root/root ./usr/share/doc/hello-service/examples/
-rw-r--r-- root/root ./usr/share/doc/hello-service/examples/alerts.yml
-rw-r--r-- root/root ./usr/share/doc/hello-service/examples/metrics.conf.example
-rw-r--r-- root/root ./usr/share/doc/hello-service/examples/prometheus.yml
drwxr-xr-x root/root ./usr/share/man/
drwxr-xr-x root/root ./usr/share/man/man8/
-rw-r--r-- root/root ./usr/share/man/man8/hello-service.8.gz"
[ "$listing" = "$want" ] || fail "unexpected contents:$(diff <(echo "$want") <(echo "$listing"))"
echo "test-package: dpkg-deb -c: the program, the unit, the manual page, README, changelog, copyright, metrics examples"
depends=$(dpkg-deb -f "$deb" Depends)
[[ $depends == *libc6* ]] || fail "Depends: '$depends'"
echo "test-package: Depends: $depends"

# Lintian reports no error and no warning; its notes for information are shown.
clean=yes
report=$(lintian --fail-on error,warning --display-info "$deb" 2>&1) || clean=no
echo "$report" | grep -v 'running with root privileges' | sed 's/^/test-package: lintian: /'
[ "$clean" = yes ] || fail "lintian reports errors or warnings"
echo "test-package: lintian: no error, no warning"

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
root=build/package-root
$sudo rm -rf "$root"
# A minimal root with systemd, and netbase (which the package recommends) as any standard
# installation has it; iproute2 for the boot test's sockets and addresses.
$sudo mmdebstrap --quiet --variant=apt --include=systemd,systemd-sysv,curl,netbase,iproute2 \
  bookworm "$root" >/dev/null
$sudo cp "$deb" "$root/tmp/"
$sudo chroot "$root" apt-get install -qq -y "/tmp/$(basename "$deb")" >/dev/null 2>&1 ||
  fail "apt-get install in the fresh root"
link=$root/etc/systemd/system/multi-user.target.wants/hello-service.service
[ ! -L "$link" ] || fail "the package enabled the unit: $link"
echo "test-package: installed into a fresh root; unit not enabled (no ${link#"$root"})"

# The installed program, in the root and a network namespace of its own.
result=$($sudo unshare --net bash -s -- "$root" <<'INNER'
root=$1
ip link set lo up
chroot "$root" env -i ADDR=127.0.0.1:8080 /usr/bin/hello-service 2>"$root/tmp/log" &
pid=$!
body=""
for _ in $(seq 50); do
  body=$(curl -sS -m 1 http://127.0.0.1:8080/health 2>/dev/null) && break
  sleep 0.1
done
kill -TERM "$pid"
wait "$pid"
echo "status=$? body=$body log=$(cat "$root/tmp/log")"
INNER
)
echo "test-package: installed program: $result"
[[ $result == 'status=0 body={"status":"ok"} log='*' listening on 127.0.0.1:8080' ]] ||
  fail "expected exit status 0, the /health body and the listening line"

$sudo bash scripts/boot-test.sh "$root" "$deb"

$sudo chroot "$root" dpkg --purge hello-service >/dev/null 2>&1 || fail "dpkg --purge"
left=$($sudo find "$root" -name 'hello-service*' ! -path "$root/tmp/*" ! -path "$root/var/*")
[ -z "$left" ] || fail "left after purge: $left"
echo "test-package: purged, nothing left"
$sudo rm -rf "$root"
echo "test-package: PASS"

#!/usr/bin/env bash
# The read-me's first command where a newcomer meets it: a bare Debian 12 (a minimal root made
# with mmdebstrap, plus git and ca-certificates, and the /etc/hosts Debian's installer writes),
# a clone of this commit in it, and the first line of the read-me's first sh block run there as
# root, with ADDR on a loopback port, until GET /health answers. Prints how long that took.
# Usage: scripts/bare-debian-test.sh
set -euo pipefail
cd "$(dirname "$0")/.."
fail() { echo "bare-debian: FAIL: $*" >&2; exit 1; }
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
root=$PWD/build/bare-root
log=$PWD/build/bare-debian.log

# Every process whose root is the bare root (the command, make, the server) gets sig.
signalAll() {
  for p in /proc/[0-9]*; do
    [ "$($sudo readlink "$p/root" 2>/dev/null)" = "$root" ] && $sudo kill "-$1" "${p#/proc/}" 2>/dev/null
  done
  return 0
}
trap 'signalAll KILL' EXIT

$sudo rm -rf "$root"
start=$SECONDS
$sudo mmdebstrap --quiet --variant=minbase --include=git,ca-certificates bookworm "$root" \
  >/dev/null
echo "bare-debian: minimal Debian 12 root made in $((SECONDS - start)) s"
printf '127.0.0.1\tlocalhost\n::1\t\tlocalhost ip6-localhost ip6-loopback\nff02::1\t\tip6-allnodes\nff02::2\t\tip6-allrouters\n' |
  $sudo tee "$root/etc/hosts" >/dev/null
$sudo cp /etc/resolv.conf "$root/etc/resolv.conf"
$sudo git clone --quiet "$PWD" "$root/root/hello-service"

command=$(awk '/^```sh$/ { inside = 1; next } inside { print; exit }' README.md |
  sed 's/[[:space:]]*#.*$//')
[ -n "$command" ] || fail "README.md has no sh block"
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
echo "bare-debian: running '$command' with ADDR=127.0.0.1:$port in the root"

# A mount namespace of its own: /proc is there for the build, and goes with it.
start=$SECONDS
$sudo unshare --mount --propagation private bash -c '
  mount -t proc proc "$1/proc"
  exec chroot "$1" env -i HOME=/root PATH=/usr/sbin:/usr/bin:/sbin:/bin TERM=dumb ADDR="$2" \
    sh -c "cd /root/hello-service && $3"' _ "$root" "127.0.0.1:$port" "$command" >"$log" 2>&1 &
runner=$!
body=""
while [ $((SECONDS - start)) -lt 1800 ] && kill -0 "$runner" 2>/dev/null; do
  body=$(curl -sS -m 2 "http://127.0.0.1:$port/health" 2>/dev/null) && break
  sleep 1
done
took=$((SECONDS - start))
[ "$body" = '{"status":"ok"}' ] || { tail -30 "$log" >&2; fail "no reply to GET /health after $took s"; }
echo "bare-debian: GET /health answered $took s after the command started: $body"
signalAll TERM
wait "$runner" || true
grep -E '^(setup|make\.sh):' "$log" | sed 's/^/bare-debian: /' || true
$sudo rm -rf "$root"
echo "bare-debian: PASS"

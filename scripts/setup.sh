#!/usr/bin/env bash
# Installs the Debian packages a command needs, and only those that are missing.
# Usage: scripts/setup.sh [--test | --bench | --windows | --unit | --deploy | --rolling]
#   (none)     building and running the server
#   --test     also the tests: GoogleTest, clang and its fuzzing runtime, clang-format, curl
#   --bench    also the peer servers and load tools of bench/
#   --windows  also the mingw-w64 cross compiler, GoogleTest's sources for it, and Wine
#   --unit     also what checks the systemd unit: systemd-analyze, ip for a network namespace, curl
#   --deploy   also what builds and checks every shipped form: those of --unit, the static C
#              library and /etc/services for the image, dpkg's package tools and lintian,
#              mmdebstrap for a fresh root, Podman and runc
#   --rolling  also the load balancer of the rolling-restart test, and YAML for the check of the
#              Kubernetes manifests
set -euo pipefail

packages=(g++ cmake ninja-build make libasio-dev)
case "${1:-}" in
  --test) packages+=(libgtest-dev libgmock-dev clang libclang-rt-14-dev clang-format curl) ;;
  --bench) packages+=(wrk nginx-light lighttpd h2o nodejs valgrind strace gnuplot-nox) ;;
  --rolling) packages+=(haproxy python3-yaml) ;;
  --windows) packages+=(libgtest-dev libgmock-dev g++-mingw-w64-x86-64-posix googletest wine wine64) ;;
  --unit) packages+=(systemd iproute2 curl) ;;
  --deploy) packages+=(systemd iproute2 curl libc6-dev netbase dpkg-dev file lintian mmdebstrap
    podman runc) ;;
  "") ;;
  *) echo "setup: unknown option $1" >&2; exit 2 ;;
esac

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "setup: installing ${missing[*]}" >&2
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null

#!/usr/bin/env bash
# Installs the Debian packages a command needs, and only those that are missing.
# Usage: scripts/setup.sh [--test | --bench | --windows | --arm64 | --unit | --deploy | --rolling |
#                          --metrics]
#   (none)     building and running the server
#   --test     also the tests: Asio (for the server's Asio loop, built on Linux to test it),
#              GoogleTest, clang and its fuzzing runtime, clang-format, curl
#   --bench    also the peer servers and load tools of bench/
#   --windows  also Asio, the mingw-w64 cross compiler, GoogleTest's sources for it, and Wine
#   --arm64    also the arm64 (aarch64) cross compiler with its C and C++ libraries, static ones
#              included, the user-mode emulator that runs what it builds (qemu-aarch64), and
#              arm64's own C and C++ runtime packages (arm64 added as a foreign architecture),
#              whose dependency information names the arm64 package's dependencies
#   --unit     also what checks the systemd unit: systemd-analyze, ip for a network namespace, curl
#   --deploy   also what builds and checks every shipped form: those of --unit, the static C
#              library and /etc/services for the image, dpkg's package tools and lintian,
#              mmdebstrap for a fresh root, Podman and runc (and catatonit, the init of the
#              pause container that `podman kube play` makes for a pod), diffoscope (minimal) to explain how
#              two builds differ
#   --rolling  also the load balancer of the rolling-restart test, and for the check of the
#              Kubernetes manifests YAML, Node.js and the locked npm packages of tests/deploy
#              (installed into build/manifest-check)
#   --metrics  also Prometheus and promtool, for the test of the metrics endpoint and the alert
#              rules (the Prometheus service the package would start is left disabled)
set -euo pipefail

packages=(g++ cmake ninja-build make)
case "${1:-}" in
  --test) packages+=(libasio-dev libgtest-dev libgmock-dev clang libclang-rt-14-dev clang-format curl) ;;
  --bench) packages+=(wrk nginx-light lighttpd h2o nodejs valgrind strace gnuplot-nox) ;;
  --rolling) packages+=(haproxy python3-yaml nodejs)
    # npm comes with some builds of nodejs, and is Debian's own package with Debian's.
    command -v npm >/dev/null || packages+=(npm)
    # Once the packages are in: the locked schema packages of the Kubernetes manifests' check.
    trap '[ $? -ne 0 ] || bash "$(dirname "$0")/../tests/deploy/install-validator.sh"' EXIT ;;
  --windows) packages+=(libasio-dev libgtest-dev libgmock-dev g++-mingw-w64-x86-64-posix googletest wine
    wine64) ;;
  --arm64) packages+=(g++-aarch64-linux-gnu qemu-user libc6:arm64 libgcc-s1:arm64 libstdc++6:arm64)
    dpkg --print-foreign-architectures | grep -qx arm64 || {
      echo "setup: adding arm64 as a foreign architecture" >&2
      $([ "$(id -u)" -ne 0 ] && echo sudo) dpkg --add-architecture arm64
    } ;;
  --unit) packages+=(systemd iproute2 curl) ;;
  --metrics) packages+=(prometheus) ;;
  --deploy) packages+=(systemd iproute2 curl libc6-dev netbase dpkg-dev file lintian mmdebstrap
    podman runc catatonit diffoscope-minimal) ;;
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
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null; then
    echo "setup: installing packages needs root: run this as root, or as a user who may use sudo" >&2
    exit 1
  fi
  sudo="sudo"
fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
# Installed, these would start at once and at every boot (the peer servers on port 80, Prometheus
# on 9090); only the bench or the tests run them, on ports of their own.
case "${1:-}" in
  --bench) services="nginx lighttpd h2o" ;;
  --metrics) services="prometheus" ;;
  *) services="" ;;
esac
if [ -n "$services" ]; then
  # Debian's policy-rc.d hook (exit 101: action forbidden) keeps every service from starting
  # while apt runs; a hook that was there before comes back after, and a service the install
  # enabled is disabled again (and stopped, under systemd).
  hook=/usr/sbin/policy-rc.d mark="left by scripts/setup.sh"
  enabled() {
    if command -v systemctl >/dev/null; then systemctl --quiet is-enabled "$1" 2>/dev/null
    else compgen -G "/etc/rc[2-5].d/S??$1" >/dev/null; fi
  }
  was_enabled=" "
  for s in $services; do
    if enabled "$s"; then was_enabled+="$s "; fi
  done
  # Our own hook still in place means a run was cut short: the copy saved then is the one to keep.
  if [ -e "$hook" ] && ! grep -q "$mark" "$hook"; then $sudo cp -a "$hook" "$hook.saved"; fi
  printf '#!/bin/sh\n# %s: no service starts while it installs\nexit 101\n' "$mark" |
    $sudo tee "$hook" >/dev/null
  $sudo chmod 755 "$hook"
  after_install() {
    if [ -e "$hook.saved" ]; then $sudo mv "$hook.saved" "$hook"; else $sudo rm -f "$hook"; fi
    for s in $services; do
      if [[ $was_enabled != *" $s "* ]] && enabled "$s"; then
        echo "setup: disabling $s: only the bench or the tests run it" >&2
        if [ -d /run/systemd/system ]; then $sudo systemctl disable --now --quiet "$s"
        elif command -v systemctl >/dev/null; then $sudo systemctl disable --quiet "$s"
        else $sudo update-rc.d "$s" disable >/dev/null; fi
      fi
    done
  }
  trap after_install EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
fi
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null

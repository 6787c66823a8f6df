#!/bin/sh
# The read-me's two commands on a bare Debian 12 machine that has only git: installs make when
# it is missing (as root, or through sudo), then runs make with the arguments given. Each make
# target installs the rest of what it needs itself (scripts/setup.sh).
# Usage: sh make.sh run | sh make.sh test | sh make.sh <any target of the Makefile>
set -eu
cd "$(dirname "$0")"
if ! command -v make >/dev/null 2>&1; then
  if [ "$(id -u)" -eq 0 ]; then
    sudo=""
  elif command -v sudo >/dev/null 2>&1; then
    sudo="sudo"
  else
    echo "make.sh: make is missing and installing packages needs root: run this as root," \
      "or as a user who may use sudo" >&2
    exit 1
  fi
  echo "make.sh: installing make" >&2
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends make \
    >/dev/null
fi
exec make "$@"

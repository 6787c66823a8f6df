#!/usr/bin/env bash
# Builds the container image from the static build (`make static`): stages the two programs and
# the files the resolver reads in build/image, and builds deploy/container/Containerfile there.
# The Docker image format keeps HEALTHCHECK, which the OCI format has no field for.
# Usage: scripts/build-image.sh [image name, default localhost/hello-service:latest]
set -euo pipefail
cd "$(dirname "$0")/.."
image=${1:-localhost/hello-service:latest}
stage=build/image

rm -rf "$stage"
mkdir -p "$stage/etc"
install -m 0755 build/static/cmd/server/server "$stage/hello-service"
install -m 0755 build/static/cmd/probe/probe "$stage/probe"
# /etc/services is Debian's (netbase); the runtime mounts its own /etc/hosts and resolv.conf.
install -m 0644 deploy/container/nsswitch.conf deploy/container/hosts /etc/services "$stage/etc/"

podman build --quiet --format docker -f deploy/container/Containerfile -t "$image" "$stage" >/dev/null
size=$(podman image inspect --format '{{.Size}}' "$image")
echo "image $image: $size bytes"

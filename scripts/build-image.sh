#!/usr/bin/env bash
# Builds the container image for amd64 and arm64 from the static builds (`make static`, and the
# arm64-static preset): for each architecture it stages the two programs and the files the
# resolver reads in build/image/<arch> and builds deploy/container/Containerfile there for that
# platform (FROM scratch: nothing runs during the build, so no emulation is needed). Both go
# into one manifest list, tagged with the project's version and `latest`; each architecture's
# image is also tagged <version>-<arch>, and written to build/image/hello-service_<version>_<arch>
# .docker.tar for Docker.
#
# Reproducible: the image's time (its `created`, its history and every file's time in its layer)
# is SOURCE_DATE_EPOCH, by default the time of the last commit, so two builds of one commit give
# the same image IDs and digests. Nothing is taken from the layer cache (a cached layer keeps its
# build's time; intermediate images' IDs would name themselves in the history): the build
# makes one layer. OCI labels: version, revision (the commit), source, licence,
# created. The Docker image format keeps HEALTHCHECK, which the OCI format has no field for.
# Usage: scripts/build-image.sh [repository, default localhost/hello-service]
#   IMAGE_ARCHES: the architectures (default "amd64 arm64"); the manifest list holds those.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=${1:-localhost/hello-service}
version=$(bash scripts/project-version.sh)
revision=$(git rev-parse HEAD 2>/dev/null || echo unknown)
epoch=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct 2>/dev/null || echo 0)}
created=$(date -u -d "@$epoch" +%Y-%m-%dT%H:%M:%SZ)
declare -A programs=([amd64]=build/static/cmd [arm64]=build/arm64-static/cmd)

labels=(--label "org.opencontainers.image.title=hello-service"
  --label "org.opencontainers.image.version=$version"
  --label "org.opencontainers.image.revision=$revision"
  --label "org.opencontainers.image.source=${SERVICE_SOURCE_URL:-https://example.org/hello-service}"
  --label "org.opencontainers.image.licenses=MIT"
  --label "org.opencontainers.image.created=$created")

for list in "$repo:$version" "$repo:latest"; do
  podman manifest exists "$list" 2>/dev/null && podman manifest rm "$list" >/dev/null
  podman image exists "$list" 2>/dev/null && podman rmi "$list" >/dev/null
  podman manifest create "$list" >/dev/null
done
arches=${IMAGE_ARCHES:-amd64 arm64}
for arch in $arches; do
  stage=build/image/$arch
  rm -rf "$stage"
  mkdir -p "$stage/etc"
  install -m 0755 "${programs[$arch]}/server/server" "$stage/hello-service"
  install -m 0755 "${programs[$arch]}/probe/probe" "$stage/probe"
  # /etc/services is Debian's (netbase); the runtime mounts its own /etc/hosts and resolv.conf.
  install -m 0644 deploy/container/nsswitch.conf deploy/container/hosts /etc/services "$stage/etc/"
  image=$repo:$version-$arch
  podman build --quiet --layers=false --format docker --platform "linux/$arch" --timestamp "$epoch" \
    "${labels[@]}" -f deploy/container/Containerfile -t "$image" "$stage" >/dev/null
  # The Docker format records the ID and host name of the container that built the image, new in
  # every build: stored again without them.
  rm -rf "$stage.saved"
  podman save -q --format docker-dir -o "$stage.saved" "$image" >/dev/null
  podman rmi "$image" >/dev/null
  id=$(python3 scripts/settle-image-config.py "$stage.saved")
  podman load -q -i "$stage.saved" >/dev/null
  podman tag "$id" "$image"
  rm -rf "$stage.saved"
  for list in "$repo:$version" "$repo:latest"; do
    podman manifest add "$list" "containers-storage:$image" >/dev/null
  done
  # For Docker, which has a store of its own: the image in Docker's archive format, which every
  # docker load takes, keeping the name and the health check. One architecture each.
  rm -f "build/image/hello-service_${version}_$arch.docker.tar"
  podman save -q --format docker-archive -o "build/image/hello-service_${version}_$arch.docker.tar" \
    "$image" >/dev/null
  echo "image $image: $(podman image inspect --format '{{.Size}} bytes, {{.Os}}/{{.Architecture}}, ID {{.Id}}' "$image")"
done
echo "manifest list $repo:$version and $repo:latest: $arches"
for arch in $arches; do
  echo "for docker load: build/image/hello-service_${version}_$arch.docker.tar"
done

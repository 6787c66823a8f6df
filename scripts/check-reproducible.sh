#!/usr/bin/env bash
# Builds everything shipped twice from the last commit, in two fresh clones in folders of
# different names and lengths, one after the other, and compares: the amd64 and arm64 packages
# and the static programs byte for byte, and the images' IDs and digests for both
# architectures. A difference fails it; diffoscope, when installed, says where the packages
# differ. Prints the hashes.
# Usage: scripts/check-reproducible.sh
set -euo pipefail
cd "$(dirname "$0")/.."
commit=$(git rev-parse HEAD)
work=$(mktemp -d /tmp/reproducible.XXXXXX)
trap 'rm -rf "$work"' EXIT
fail() { echo "check-reproducible: FAIL: $*" >&2; exit 1; }

build() { # folder image-repository
  git clone -q --no-local "$PWD" "$1"
  git -C "$1" checkout -q "$commit"
  echo "check-reproducible: building $commit in $1"
  make -C "$1" package package-arm64 image IMAGE_REPO="$2" >"$1.log" 2>&1 ||
    { tail -20 "$1.log"; fail "the build in $1"; }
}

# What each build gives: "<name> <sha256>" lines.
hashes() { # folder image-repository
  local f
  for f in build/package/packages/*.deb build/arm64/packages/*.deb build/static/cmd/server/server \
    build/arm64-static/cmd/server/server; do
    (cd "$1" && sha256sum $f) | awk '{ print $2, $1 }'
  done
  for arch in amd64 arm64; do
    podman image inspect --format "image-$arch-id {{.Id}}
image-$arch-digest {{.Digest}}" "$2:$version-$arch"
  done
  echo "manifest-list $(podman manifest inspect "$2:$version" | sha256sum | cut -d' ' -f1)"
}

# Untags what a build tagged; images that other tags name stay.
untag() { # image-repository
  podman manifest rm "$1:$version" "$1:latest" >/dev/null 2>&1 || true
  podman rmi "$1:$version-amd64" "$1:$version-arm64" >/dev/null 2>&1 || true
}

build "$work/a" localhost/reproducible-a
version=$(bash scripts/project-version.sh "$work/a")
sleep 2  # a second build at another time: nothing may take the clock
build "$work/second-build-elsewhere" localhost/reproducible-b
hashes "$work/a" localhost/reproducible-a >"$work/a.sums"
hashes "$work/second-build-elsewhere" localhost/reproducible-b >"$work/b.sums"
untag localhost/reproducible-a
untag localhost/reproducible-b

sed 's/^/check-reproducible: /' "$work/a.sums"
if ! diff "$work/a.sums" "$work/b.sums" >"$work/diff"; then
  cat "$work/diff"
  if command -v diffoscope >/dev/null; then
    for deb in build/package/packages/*.deb build/arm64/packages/*.deb; do
      diffoscope "$work/a/$deb" "$work/second-build-elsewhere/$deb" | head -60 || true
    done
  fi
  fail "the two builds differ"
fi
echo "check-reproducible: two builds of $commit are identical"

#!/usr/bin/env python3
"""Takes out of an image saved as a docker-dir what differs from one build to the next: the ID and
host name of the container that built it, which the Docker image format records. The config is
rewritten without them under its new digest, and the manifest names it.
Usage: settle-image-config.py DIR   (DIR from `podman save --format docker-dir`)"""
import hashlib
import json
import os
import sys

folder = sys.argv[1]
manifest_path = os.path.join(folder, "manifest.json")
with open(manifest_path) as f:
    manifest = json.load(f)
old = manifest["config"]["digest"].split(":", 1)[1]
with open(os.path.join(folder, old)) as f:
    config = json.load(f)
config.pop("container", None)
for part in ("config", "container_config"):
    if part in config:
        config[part]["Hostname"] = ""
raw = json.dumps(config, separators=(",", ":"), sort_keys=True).encode()
new = hashlib.sha256(raw).hexdigest()
os.remove(os.path.join(folder, old))
with open(os.path.join(folder, new), "wb") as f:
    f.write(raw)
manifest["config"].update(digest="sha256:" + new, size=len(raw))
with open(manifest_path, "w") as f:
    json.dump(manifest, f, separators=(",", ":"), sort_keys=True)
print(new)

# Sourced by the scripts that run containers. Podman's defaults do not start containers on every
# machine: in some VMs the runtime may not raise the open-file limit to Podman's default, or
# (crun on hybrid cgroups) set resource limits at all. Such scripts try each way in turn:
#   for way in "${podmanWays[@]}"; do usePodmanWay "$way"; podman run ... && break; done
# Podman's defaults first, then runc with no default ulimits and the cgroupfs cgroup manager.
podmanWays=(defaults runc)
podmanFallbackConf=$(pwd)/build/podman/containers.conf
mkdir -p "$(dirname "$podmanFallbackConf")"
cat >"$podmanFallbackConf" <<'CONF'
[containers]
default_ulimits = []

[engine]
cgroup_manager = "cgroupfs"
runtime = "runc"
CONF

# Describes the way in words and sets CONTAINERS_CONF for it.
usePodmanWay() {
  case $1 in
    defaults) unset CONTAINERS_CONF; podmanWayText="Podman's defaults" ;;
    runc) export CONTAINERS_CONF=$podmanFallbackConf
      podmanWayText="runc, no default ulimits, cgroupfs ($podmanFallbackConf)" ;;
  esac
}

# Sourced by the scripts that run podman. podman_workarounds DIR: podman
# reads DIR/containers.conf, which works around hosts where its defaults
# fail, and nothing of it goes into an image: runc where crun cannot handle
# the kernel's cgroups, and no default ulimits where they cannot be set.
podman_workarounds() {
    {
        echo '[containers]'
        echo 'default_ulimits = []'
        if command -v runc >/dev/null; then
            echo '[engine]'
            echo 'runtime = "runc"'
        fi
    } >"$1/containers.conf"
    export CONTAINERS_CONF=$1/containers.conf
}

# Sourced by the tests that work in a fresh Debian root: a copy of the
# tarball scripts/minbase.sh makes, unpacked into a folder of the test's,
# and commands run in it with a /proc of their own (gone when they end).

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# new_root TARBALL DIR: DIR becomes a fresh root that reaches Debian's
# packages as this machine does.
new_root() {
    [[ -f $1 ]] || fail "no minimal root tarball at $1 (scripts/minbase.sh makes it)"
    mkdir -p "$2"
    tar -C "$2" -xf "$1" || fail "cannot unpack $1"
    cp /etc/resolv.conf "$2/etc/resolv.conf"
}

# in_root DIR COMMAND...: runs COMMAND as root in DIR, in a clean environment.
in_root() {
    local dir=$1
    shift
    unshare --mount --pid --fork --mount-proc="$dir/proc" \
        chroot "$dir" /usr/bin/env -i PATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin \
        HOME=/root LC_ALL=C.UTF-8 DEBIAN_FRONTEND=noninteractive "$@"
}

# installed DIR: the packages installed in DIR with their installed size
# (KiB), one "name size" a line, sorted.
installed() {
    in_root "$1" dpkg-query -W -f '${db:Status-Abbrev} ${Package} ${Installed-Size}\n' |
        awk '$1 == "ii" { print $2, $3 }' | sort
}

# the_deb PATH: PATH itself when it is the package, else the one package in
# the folder PATH.
the_deb() {
    if [[ -f $1 ]]; then
        realpath "$1"
        return
    fi
    local debs=("$1"/mosaic-tools_*_amd64.deb)
    [[ ${#debs[@]} -eq 1 && -f ${debs[0]} ]] || fail "not one package in $1: ${debs[*]}"
    realpath "${debs[0]}"
}

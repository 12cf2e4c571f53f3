#!/bin/sh
# Runs a command in a fresh minimal Debian root of another release, made here
# with debootstrap, with a copy of this project in it: by default the two
# test commands, as a new user of that release would run them, as root in a
# bare shell with nothing installed but make.
#
#   release-root.sh RELEASE DIRECTORY [COMMAND]
#
# RELEASE is a Debian code name (bookworm, trixie, forky) or testing. DIRECTORY is made anew
# (whatever was there is removed first) unless VARNEL_REUSE_ROOT=1 and it
# holds a root of that release already (a quicker run for trying changes: it
# keeps what was installed and built there). The archive is the one this
# machine's apt already uses, read from its sources now. The root is entered
# with chroot in a mount namespace of its own, with /proc, /sys, /dev, and a
# fresh /tmp and /run, as a booted system has them; nothing it mounts outlives
# the command. Needs root.
set -eu

if [ $# -lt 2 ]; then
    echo "usage: $0 RELEASE DIRECTORY [COMMAND]" >&2
    exit 2
fi
release=$1
root=$2
command=${3:-make test && make test-sanitize}
project=$(cd "$(dirname "$0")/.." && pwd)

if [ "$(id -u)" -ne 0 ]; then
    echo "$0 needs root: debootstrap, chroot and mounts do" >&2
    exit 1
fi
sh "$project/tools/ensure-packages.sh" debootstrap debian-archive-keyring util-linux git

# The archive this machine's apt uses: the sites that serve its own release
# and its security updates, as apt read them from its sources.
host=$(. /etc/os-release && echo "$VERSION_CODENAME")
sites() {
    apt-get indextargets --format '$(CODENAME) $(SITE)' 'Identifier: Packages' | sort -u
}
if [ -z "$(sites)" ]; then
    apt-get update -qq
fi
mirror=$(sites | awk -v suite="$host" '$1 == suite { print $2; exit }')
security=$(sites | awk -v suite="$host-security" '$1 == suite { print $2; exit }')
if [ -z "$mirror" ]; then
    echo "no archive for $host in this machine's apt sources" >&2
    exit 1
fi

if [ "${VARNEL_REUSE_ROOT:-0}" = 1 ] && [ "$(cat "$root/.varnel-release" 2>/dev/null || true)" = "$release" ]; then
    echo "Reusing the $release root in $root"
else
    rm -rf "$root"
    mkdir -p "$root"
    echo "Making a minimal $release root in $root from $mirror"
    # A debootstrap older than the release has no script of its name; the
    # releases after it are made as unstable is.
    script=/usr/share/debootstrap/scripts/$release
    if [ ! -e "$script" ]; then
        script=/usr/share/debootstrap/scripts/sid
    fi
    debootstrap --variant=minbase "$release" "$root" "$mirror" "$script" >"$root.debootstrap.log" 2>&1 || {
        tail -n 20 "$root.debootstrap.log" >&2
        exit 1
    }
    {
        echo "deb $mirror $release main"
        echo "deb $mirror $release-updates main"
        if [ -n "$security" ]; then
            echo "deb $security $release-security main"
        fi
    } >"$root/etc/apt/sources.list"
    # The archive these roots are made from may be a snapshot: a release that
    # is still moving (testing) then has Release files whose Valid-Until is
    # long past, which apt would refuse. This root is made here from that
    # snapshot and thrown away after, so its apt alone is told to accept them.
    cat >"$root/etc/apt/apt.conf.d/99varnel-snapshot" <<'EOF'
// A root made from an archive snapshot by tools/release-root.sh.
Acquire::Check-Valid-Until "false";
EOF
    echo "$release" >"$root/.varnel-release"
fi
cp -L /etc/resolv.conf "$root/etc/resolv.conf"

# The project as a fresh clone would have it, with any changes not yet
# committed. A reused root keeps its build trees, for a quicker next run.
sh "$project/tools/export-tree.sh" "$root/root/varnel-engine"

# Nothing mounted in the namespace may reach the machine's own: its mounts
# are made private first. The root becomes the namespace's own root
# (pivot_root), not a chroot: the kernel lets no chrooted process make a user
# namespace, which sandboxes need (bubblewrap, which GNOME's image loaders run
# in, as they do on a booted system). Where / is no mount point, this runs
# in a chroot itself, whose mounts are whatever its maker made them, and
# whose root can only be changed with chroot again.
# shellcheck disable=SC2016 # expanded inside the namespace
unshare --mount --propagation unchanged --fork sh -eu -c '
    root=$1
    command=$2
    set -- chroot "$root"
    if mountpoint -q /; then
        mount --make-rprivate /
        # pivot_root takes a mount point only.
        mount --rbind "$root" "$root"
        set --
    fi
    mount -t proc proc "$root/proc"
    mount -t sysfs sysfs "$root/sys"
    mount --rbind /dev "$root/dev"
    mount -t tmpfs -o mode=1777 tmpfs "$root/tmp"
    mount -t tmpfs -o mode=755 tmpfs "$root/run"
    if [ $# -eq 0 ]; then
        # The old root goes on top of the new one and is then detached,
        # which leaves the new one alone at /.
        cd "$root"
        pivot_root . .
        umount -l .
        cd /
    fi
    exec "$@" /usr/bin/env -i HOME=/root TERM=dumb LANG=C.UTF-8 \
        PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
        sh -euc "$command"
' sh "$root" "
    export DEBIAN_FRONTEND=noninteractive
    if ! command -v make >/dev/null 2>&1; then
        apt-get update -qq
        apt-get install -y -qq make >/dev/null
    fi
    cd /root/varnel-engine
    $command
"

#!/bin/sh
# Installs the Debian packages named as arguments that are not installed yet:
# as root directly, else through sudo; otherwise says what to run and stops.
#
#   ensure-packages.sh [--dependencies-of PACKAGE [--but NAME]...]
#                      [--recommends-of PACKAGE]... [--where-offered PACKAGE]...
#                      [--build-dependencies-of DIRECTORY] PACKAGE...
#
# --dependencies-of adds what PACKAGE depends on, as this release's archive
# has it, but for the names given with --but: the libraries of a program that
# the tests unpack privately rather than install, whose names change from one
# release to the next.
# --recommends-of adds what PACKAGE recommends, once PACKAGE is installed
# (whether asked for or brought in by another): what apt's usual install
# would have brought with it, where the installs here leave recommends out
# to stay small.
# --where-offered adds PACKAGE where this release's archive has it, and
# passes over it where it has not: a program that came with a later release.
# --build-dependencies-of adds what the Debian source package in DIRECTORY
# (its debian/control) needs to build, build-essential among it, as apt-get
# build-dep resolves it, and dpkg-dev, which checks them.
# Of alternatives, the first is taken, and of a virtual package, its first
# provider.
set -eu

of=""
but=" "
recommended_by=""
offered_only=""
source_tree=""
while [ $# -gt 0 ]; do
    case "$1" in
        --dependencies-of) of="$of $2"; shift 2 ;;
        --but) but="$but$2 "; shift 2 ;;
        --recommends-of) recommended_by="$recommended_by $2"; shift 2 ;;
        --where-offered) offered_only="$offered_only $2"; shift 2 ;;
        --build-dependencies-of) source_tree=$(cd "$2" && pwd); shift 2 ;;
        *) break ;;
    esac
done

if [ "$(id -u)" -eq 0 ]; then
    as_root=""
elif command -v sudo >/dev/null 2>&1 && sudo -n true 2>/dev/null; then
    as_root="sudo"
else
    as_root="none"
fi
export DEBIAN_FRONTEND=noninteractive

# Right after boot a desktop's own updates or software centre may hold apt's
# locks for a while: wait for them (apt-get alone would fail at once), and
# say so, since the wait can be long.
LOCK_WAIT=600
lock_held() {
    for lock in /var/lib/dpkg/lock-frontend /var/lib/apt/lists/lock; do
        [ -e "$lock" ] || continue
        # apt's locks are POSIX record locks, which /proc/locks lists by
        # device:inode.
        inode=$(stat -c %i "$lock")
        if awk -v inode="$inode" '{ n = split($6, id, ":"); if (n == 3 && id[3] == inode) held = 1 }
                                  END { exit !held }' /proc/locks; then
            return 0
        fi
    done
    return 1
}
apt_get() {
    if lock_held; then
        echo "Another package manager is busy: waiting up to $((LOCK_WAIT / 60)) minutes for it to finish"
        waited=0
        while lock_held; do
            if [ "$waited" -ge "$LOCK_WAIT" ]; then
                echo "apt is still locked by another program after $((LOCK_WAIT / 60)) minutes: let it finish, then try again" >&2
                exit 1
            fi
            sleep 2
            waited=$((waited + 2))
        done
    fi
    # Should another take the lock again meanwhile, install waits for it
    # itself (update does not).
    $as_root apt-get -o DPkg::Lock::Timeout=$LOCK_WAIT "$@"
}

updated=no
update() {
    if [ "$updated" = no ] && [ "$as_root" != none ]; then
        apt_get update -qq
        updated=yes
    fi
}

# related KIND PACKAGE: the packages PACKAGE names in its KIND field
# (Depends, Recommends) in the archive.
related() {
    apt-cache depends "$2" 2>/dev/null | awk -v kind="$1" '
        provider { provider = 0; if ($0 ~ /^    [^ ]/) { print $1; next } }
        $1 ~ "^[|]?" kind ":$" {
            if (!alternative) { if ($2 ~ /^</) provider = 1; else print $2 }
            alternative = ($1 ~ /^[|]/)
        }'
}

installed() {
    case "$(dpkg-query -W -f='${Status}' "$1" 2>/dev/null || true)" in
        *" installed") return 0 ;;
        *) return 1 ;;
    esac
}

install() {
    missing=""
    for package in "$@"; do
        installed "$package" || missing="$missing $package"
    done
    [ -z "$missing" ] && return 0

    echo "Installing Debian packages:$missing"
    if [ "$as_root" = none ]; then
        echo "Cannot install packages without root. Run this, then try again:" >&2
        echo "  sudo apt-get update && sudo apt-get install -y$missing" >&2
        exit 1
    fi
    update
    # shellcheck disable=SC2086 # one word per package
    apt_get install -y -qq --no-install-recommends $missing >/dev/null
}

# A fresh machine may not have read the archive's package lists yet.
for package in $of $recommended_by; do
    apt-cache show "$package" >/dev/null 2>&1 || update
done
# A package a release does not offer is missing from up-to-date lists too:
# only lists never read are read here for it.
if [ -n "$offered_only" ] && [ -z "$(apt-cache pkgnames 2>/dev/null | head -n 1)" ]; then
    update
fi

wanted="$*"
for package in $offered_only; do
    if apt-cache show "$package" >/dev/null 2>&1; then
        wanted="$wanted $package"
    fi
done
if [ -n "$source_tree" ]; then
    wanted="$wanted dpkg-dev"
fi
for package in $of; do
    dependencies=$(related Depends "$package")
    if [ -z "$dependencies" ]; then
        echo "$package is not in this machine's package lists: run apt-get update, then try again" >&2
        exit 1
    fi
    for dependency in $dependencies; do
        case "$but" in
            *" $dependency "*) ;;
            *) wanted="$wanted $dependency" ;;
        esac
    done
done
# shellcheck disable=SC2086 # one word per package
install $wanted

recommended=""
for package in $recommended_by; do
    if installed "$package"; then
        recommended="$recommended $(related Recommends "$package" | head -n 1)"
    fi
done
# shellcheck disable=SC2086
install $recommended

# dpkg-checkbuilddeps says nothing and succeeds when all is there.
if [ -n "$source_tree" ] && ! (cd "$source_tree" && dpkg-checkbuilddeps >/dev/null 2>&1); then
    echo "Installing what $source_tree/debian/control needs to build"
    if [ "$as_root" = none ]; then
        echo "Cannot install packages without root. Run this, then try again:" >&2
        echo "  sudo apt-get update && sudo apt-get build-dep -y $source_tree" >&2
        exit 1
    fi
    update
    apt_get build-dep -y -qq --no-install-recommends "$source_tree" >/dev/null
fi

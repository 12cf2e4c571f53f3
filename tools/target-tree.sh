#!/bin/sh
# Unpacks Debian packages of another architecture, with all they depend on,
# into a directory of their own: a tree of that architecture's programs and
# libraries, which user-mode emulation runs them from (qemu-ARCH -L TREE) and
# a cross build links against. Nothing is installed and no maintainer script
# runs: the packages come from this machine's archive as seen for that
# architecture alone, each checked against the archive's signed index as apt
# checks what it installs, and are unpacked with dpkg-deb.
#
#   target-tree.sh ARCH TREE PACKAGE...
#
# An archive snapshot may index a version whose file it does not serve. The
# package is then taken at the newest older version the index lists that it
# serves: of this release, else (for the C library) Debian's cross-compiling
# copy of it, libc6-ARCH-cross, which is this release's build moved aside,
# else of the release before. Each such fallback is said in one line, and the
# tree must still satisfy every dependency among its packages.
# TREE is made anew each time.
set -eu

if [ $# -lt 3 ]; then
    echo "usage: $0 ARCH TREE PACKAGE..." >&2
    exit 2
fi
arch=$1
tree=$2
shift 2

release=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
case "$release" in
    bookworm) before=bullseye ;;
    trixie) before=bookworm ;;
    *) before=trixie ;;
esac

# apt as it would be on a machine of that architecture with nothing
# installed, sharing this machine's archive and keys.
state=$(mktemp -d)
trap 'rm -rf "$state"' EXIT
rm -rf "$tree"
mkdir -p "$tree/usr/bin" "$tree/usr/sbin" "$tree/usr/lib" "$tree/etc" "$state/lists/partial" "$state/archives/partial" "$state/debs"
# The tree is laid out as a merged /usr system is: /bin, /lib and /sbin are
# links into /usr, made before anything lands and kept as links while
# packages are unpacked, so that what a package ships in either place ends
# up in one.
for top in bin sbin lib; do
    ln -s "usr/$top" "$tree/$top"
done
: >"$state/status"
apt-get indextargets --format '$(REPO_URI) $(RELEASE)' 'Identifier: Packages' | sort -u |
    awk '{ print "deb " $1 " " $2 " main" }' >"$state/sources.list"
mirror=$(apt-get indextargets --format '$(CODENAME) $(REPO_URI)' 'Identifier: Packages' |
    awk -v release="$release" '$1 == release { print $2; exit }')
echo "deb $mirror $before main" >>"$state/sources.list"
cat >"$state/preferences" <<EOF
Package: *
Pin: release n=$before
Pin-Priority: 100
EOF
cat >"$state/apt.conf" <<EOF
APT::Architecture "$arch";
APT::Architectures { "$arch"; };
APT::Install-Recommends "false";
Dir::State "$state";
Dir::State::status "$state/status";
Dir::Cache "$state";
Dir::Cache::archives "$state/archives";
Dir::Etc::SourceList "$state/sources.list";
Dir::Etc::SourceParts "$state/none";
Dir::Etc::Preferences "$state/preferences";
Dir::Etc::PreferencesParts "$state/none";
// The archive may be a snapshot whose moving release reads as expired.
Acquire::Check-Valid-Until "false";
EOF
mkdir -p "$state/none"
export APT_CONFIG="$state/apt.conf"
# As root apt downloads as its own unprivileged user, which must be able to write here.
if [ "$(id -u)" -eq 0 ] && id _apt >/dev/null 2>&1; then
    chown -R _apt "$state"
fi
apt-get update -qq

# Every package the request needs, at the version apt would pick.
apt-get install -s "$@" | awk '$1 == "Inst" { print $2, substr($3, 2) }' >"$state/wanted"

download() {  # PACKAGE VERSION: into $state/debs, checked against the index
    (cd "$state/debs" && apt-get download -qq "$1:$arch=$2" >/dev/null 2>&1)
}

# older PACKAGE VERSION this|before: the versions older than VERSION that
# the index lists for this release or for the one before, newest first.
older() {
    apt-cache madison "$1" | awk -F ' [|] ' -v before="$before" -v whose="$3" '
        { split($3, where, " "); sub("/.*", "", where[2]) }
        (where[2] == before) == (whose == "before") { print $2 }' |
        sort -u -V -r | while read -r other; do
            if dpkg --compare-versions "$other" lt "$2"; then
                echo "$other"
            fi
        done
}

# served PACKAGE VERSION...: downloads the first of the versions that the
# archive serves, and names it.
served() {
    package=$1
    shift
    for version in "$@"; do
        if download "$package" "$version"; then
            echo "$version"
            return 0
        fi
    done
    return 1
}

# The cross-compiling copy keeps the libraries under /usr/TRIPLET/lib; the
# tree gets them where the native package has them, in /usr/lib/TRIPLET with
# the dynamic loader linked from /usr/lib, and dpkg's record of libc6 at the
# copy's version.
multiarch=$(dpkg-architecture -a "$arch" -qDEB_HOST_MULTIARCH 2>/dev/null)
cross_libc() {
    cross_version=$(apt-cache show --no-all-versions "libc6-$arch-cross" 2>/dev/null | sed -n 's/^Version: //p')
    [ -n "$cross_version" ] || return 1
    mkdir -p "$state/cross"
    (cd "$state/cross" && apt-get download -qq "libc6-$arch-cross:all=$cross_version" >/dev/null 2>&1) || return 1
    dpkg-deb -x "$state/cross"/*.deb "$state/cross/files"
    mkdir -p "$tree/usr/lib/$multiarch"
    cp -a "$state/cross/files/usr/$multiarch/lib/." "$tree/usr/lib/$multiarch/"
    for loader in "$tree/usr/lib/$multiarch"/ld*.so.*; do
        ln -s "$multiarch/${loader##*/}" "$tree/usr/lib/${loader##*/}"
    done
    printf 'Package: libc6\nVersion: %s\nArchitecture: %s\nMulti-Arch: same\nStatus: install ok installed\n\n' \
        "$cross_version" "$arch" >"$state/libc6.status"
}

# shellcheck disable=SC2046 # one word per version
while read -r package version; do
    if download "$package" "$version"; then
        continue
    fi
    if taken=$(served "$package" $(older "$package" "$version" this)); then
        :
    elif [ "$package" = libc6 ] && cross_libc; then
        taken="the C library of libc6-$arch-cross $cross_version"
    elif ! taken=$(served "$package" $(older "$package" "$version" before)); then
        echo "$package:$arch $version is not in the archive, nor any older version of it" >&2
        exit 1
    fi
    echo "$package:$arch $version is not in the archive: took $taken"
done <"$state/wanted"

for deb in "$state/debs"/*.deb; do
    dpkg-deb --fsys-tarfile "$deb" | tar -x --keep-directory-symlink -C "$tree"
done
# The emulator takes a path from the tree only where a file is there
# already, so a file that a program of the tree makes (an X server's compiled
# keymap in /var/lib/xkb) lands in this machine's directory of that name and
# is then sought in the tree's: the tree holds no such directories.
rm -rf "${tree:?}/var"
# dpkg records what is there, as dpkg-deb read it from each package.
for deb in "$state/debs"/*.deb; do
    dpkg-deb -f "$deb"
    echo "Status: install ok installed"
    echo
done >"$state/status"
cat "$state/libc6.status" >>"$state/status" 2>/dev/null || true
if ! apt-get check -q >"$state/check" 2>&1; then
    cat "$state/check" >&2
    echo "the packages unpacked in $tree do not satisfy each other's dependencies" >&2
    exit 1
fi

#!/bin/sh
# Unpacks a Debian package into a private directory without installing it, for
# a package that cannot be installed beside what is (libglfw3-wayland conflicts
# with libglfw3: both ship libglfw.so.3; tests load it with LD_LIBRARY_PATH), or
# whose dependencies would bring far more than the tests use (mutter).
# apt-get download checks the file against the signed archive index, as an
# install would. Done again only when the version wanted changes.
#
#   unpack-package.sh PACKAGE DIRECTORY [INSTALLED]
#
# The version unpacked is the archive's newest, or, with INSTALLED, the one of
# that installed package: a program must match the library it runs with
# (mutter and libmutter come from one source at one version). INSTALLED may
# be a dpkg-query pattern ('libmutter-*'), since the library's name changes
# from one release to the next; one installed package must match it.
set -eu

package=$1
destination=$2
if [ $# -ge 3 ]; then
    version=$(dpkg-query -W -f='${db:Status-Abbrev} ${Version}\n' "$3" 2>/dev/null | awk '$1 == "ii" { print $2 }')
    if [ "$(echo "$version" | wc -w)" -gt 1 ]; then
        echo "more than one installed package matches $3: $(echo "$version" | tr '\n' ' ')" >&2
        exit 1
    fi
    where="as installed $3"
else
    version=$(apt-cache show --no-all-versions "$package" 2>/dev/null | sed -n 's/^Version: //p' | head -n 1)
    where="in the archive"
fi
if [ -z "$version" ]; then
    echo "no version of $package $where: run apt-get update (and install ${3:-it}), then try again" >&2
    exit 1
fi
if [ "$(cat "$destination/.version" 2>/dev/null || true)" = "$version" ]; then
    exit 0
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# As root apt downloads as its own unprivileged user, which must be able to
# write here.
if [ "$(id -u)" -eq 0 ] && id _apt >/dev/null 2>&1; then
    chown _apt "$work"
fi
echo "Unpacking $package $version into $destination (not installed)"
if ! (cd "$work" && apt-get download -qq "$package=$version"); then
    echo "could not download $package $version: run apt-get update${3:+, and upgrade $3 if the archive has moved on}" >&2
    exit 1
fi
rm -rf "$destination"
mkdir -p "$destination"
dpkg-deb -x "$work"/*.deb "$destination"
echo "$version" > "$destination/.version"

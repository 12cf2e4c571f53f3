#!/bin/sh
# Builds the Debian source package and, from it, the binary packages, as
# Debian's own builds do (dpkg-buildpackage, with debhelper and the project's
# install rules), into DIRECTORY: the .dsc and .tar.xz, the .deb and its
# -dbgsym, the .buildinfo and .changes, and the build's log, .build.
# Installs what the build needs first.
#
#   build-package.sh DIRECTORY
#
# The package is built from a copy of the tree as a fresh clone has it, so
# no build tree reaches it; and its bytes depend neither on where nor when
# it is built: dpkg takes every time stamp from the changelog's latest entry.
set -eu

project=$(cd "$(dirname "$0")/.." && pwd)
out=$1

sh "$project/tools/ensure-packages.sh" --build-dependencies-of "$project"
# The time of the package is the changelog's, as on Debian's own builders,
# whatever time a shell around this may ask for.
unset SOURCE_DATE_EPOCH
name=$(dpkg-parsechangelog -l "$project/debian/changelog" -S Source)
version=$(dpkg-parsechangelog -l "$project/debian/changelog" -S Version)
architecture=$(dpkg --print-architecture)

mkdir -p "$out"
out=$(cd "$out" && pwd)
tree=$out/$name-$version
log=$out/${name}_${version}_$architecture.build
# What an earlier build left, of this version or another.
rm -rf "$tree"
rm -f "$out/${name}"_* "$out/${name}"-dbgsym_*
sh "$project/tools/export-tree.sh" "$tree"

echo "Building the Debian packages of $name $version (log: $log)"
if ! (cd "$tree" && dpkg-buildpackage --build=full --no-sign) >"$log" 2>&1; then
    tail -n 40 "$log" >&2
    echo "the package build failed: see $log" >&2
    exit 1
fi
rm -rf "$tree"
(cd "$out" && ls -1 "${name}"_* "${name}"-dbgsym_* 2>/dev/null | sed "s|^|  $out/|")

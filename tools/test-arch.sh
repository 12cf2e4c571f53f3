#!/bin/sh
# The viewer built for another Debian architecture, and the tests that need
# only an X server run against it here, under qemu's user-mode emulation:
# what make test-arch runs in a fresh root of a release
# (tools/release-root.sh). As root, since it installs packages.
#
#   test-arch.sh ARCH             arm64 or s390x
#   test-arch.sh --check ARCH     only says whether ARCH is one of those
#
# No binfmt handler is registered for the emulator (qemu-user-binfmt is not
# installed), and none may be: every program of that architecture is started
# as qemu-ARCH -L ROOT PROGRAM, where ROOT holds its libraries.
set -eu

# The GNU triplet that names an architecture's cross compilers and its
# toolchain file in cmake/toolchains.
triplet() {
    case "$1" in
        arm64) echo aarch64-linux-gnu ;;
        s390x) echo s390x-linux-gnu ;;
        *) return 1 ;;
    esac
}

if [ "${1:-}" = --check ]; then
    if ! triplet "${2:-}" >/dev/null; then
        echo "no cross build for the architecture '${2:-}': name arm64 or s390x (make test-arch ARCH=arm64)" >&2
        exit 2
    fi
    exit 0
fi
if [ $# -ne 1 ] || ! triplet "$1" >/dev/null; then
    echo "usage: $0 arm64|s390x" >&2
    exit 2
fi
arch=$1
triplet=$(triplet "$arch")
cd "$(dirname "$0")/.."
build=$PWD/build-$arch

# This machine's side: the cross compilers, the emulator, what the build
# runs (the loader generator) and the programs the tests run beside the
# viewer (x11-xkb-utils loads the keyboard layouts into the X server).
sh tools/ensure-packages.sh make cmake pkgconf python3 khronos-api libglm-dev dpkg-dev "crossbuild-essential-$arch" qemu-user file \
    xauth x11-utils xdotool apitrace python3-pytest python3-xlib python3-numpy python3-pil x11-xkb-utils xkb-data

# A GL client needs an X server of its own byte order here (docs/architectures.md).
# One of this machine's order uses this machine's Xvfb and takes its
# libraries from the archive beside this machine's own (multiarch); one of
# the other order needs its own Xvfb, which cannot be installed beside this
# machine's, so all its programs and libraries are unpacked into a tree.
libraries="libglfw3-dev libwayland-dev libgl1-mesa-dri libglx-mesa0"
tree=$build-root
if [ "$(dpkg-architecture -a "$arch" -qDEB_HOST_ARCH_ENDIAN)" = "$(dpkg-architecture -qDEB_BUILD_ARCH_ENDIAN)" ]; then
    sh tools/ensure-packages.sh xvfb
    dpkg --add-architecture "$arch"
    # apitrace's tracer is loaded into the viewer too.
    libraries="$libraries apitrace-tracers"
    # shellcheck disable=SC2046,SC2086 # one word per package
    if sh tools/ensure-packages.sh $(printf "%s:$arch " $libraries); then
        root=/
    else
        echo "The archive cannot serve every $arch library beside this machine's own: unpacking them into $tree instead"
        # shellcheck disable=SC2086
        sh tools/target-tree.sh "$arch" "$tree" $libraries libglm-dev
        root=$tree
    fi
else
    # shellcheck disable=SC2086
    sh tools/target-tree.sh "$arch" "$tree" $libraries libglm-dev xvfb x11-xkb-utils
    root=$tree
fi

# Made anew each time, in seconds: in a reused root the sources are copied
# with their own times, which a build left there could take for unchanged.
rm -rf "$build"
cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE="cmake/toolchains/$triplet.cmake" -DVARNEL_TARGET_ROOT="$root" \
    -DVARNEL_BUILD_TESTS=ON
cmake --build "$build" -j "$(nproc)"
file -L "$build/varnel-engine"
VARNEL_BUILD_DIR=$build /usr/bin/python3 -m pytest -v -p no:cacheprovider tests

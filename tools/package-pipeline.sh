#!/bin/sh
# The jobs of Debian's standard package pipeline, as Salsa CI runs them, with
# Debian's own tools of this machine's release: the source package built
# from this tree, then built from source in clean chroots for amd64, for i386
# and across to arm64, and checked with lintian, blhc, piuparts, autopkgtest
# and reprotest.
#
#   package-pipeline.sh DIRECTORY
#
# Meant for a fresh root of a release that it may change at will, made the
# root of its namespace with pivot_root (release-root.sh makes one): it installs
# the tools, adds the users the jobs run as, and makes the chroot tarballs
# with mmdebstrap from the root's own apt sources; sbuild and autopkgtest
# then make user namespaces of their own. DIRECTORY gets the packages, a log
# per job, and `jobs`: a line per job with its name, verdict (pass, fail, or
# skip when what it needs failed) and seconds.
set -eu

project=$(cd "$(dirname "$0")/.." && pwd)
out=$1
release=$(. /etc/os-release && echo "$VERSION_CODENAME")
builder=builder
# reprotest builds its second build as another user.
other_builder=builder2
# The tarballs sbuild finds by the release and architecture it builds for,
# in the builder's home; the base of piuparts and autopkgtest is a minimal
# system, with nothing a build brings.
chroots=/home/$builder/.cache/sbuild
base=$out/$release-base.tar.gz

rm -rf "$out"
mkdir -p "$out/logs"
: >"$out/jobs"
# Where the builder may be, unlike root's home.
cd "$out"
started=$(date +%s)

# job NAME COMMAND...: runs a job, its output to its log, and records how it
# went and how long it took. A job that fails does not stop the others.
job() {
    name=$1
    shift
    log=$out/logs/$(echo "$name" | tr -cs 'a-z0-9\n' '-').log
    echo "$(date +%H:%M:%S) $name"
    begin=$(date +%s)
    # Not as an if's condition, where the shell would ignore set -e.
    set +e
    (set -e; "$@") >"$log" 2>&1
    status=$?
    set -e
    if [ "$status" -eq 0 ]; then
        verdict=pass
    else
        verdict=fail
        tail -n 30 "$log" | sed 's/^/    /'
    fi
    printf '%s\t%s\t%s\n' "$name" "$verdict" "$(($(date +%s) - begin))" >>"$out/jobs"
}

skip() {
    printf '%s\tskip\t0\n' "$1" >>"$out/jobs"
}

passed() {
    grep -q "^$1	pass	" "$out/jobs"
}

as_builder() {
    runuser -u "$builder" -- "$@"
}

setup() {
    if ! unshare --user --map-root-user true 2>/dev/null; then
        echo "no user namespace can be made here (a chroot?), and sbuild's and autopkgtest's unshare modes need one" >&2
        exit 1
    fi
    sh "$project/tools/ensure-packages.sh" sbuild mmdebstrap uidmap arch-test zstd iproute2 \
        lintian blhc piuparts autopkgtest reprotest diffoscope-minimal disorderfs faketime sudo \
        python3 debhelper
    # sbuild and reprotest look the machine's own name up.
    getent hosts "$(hostname)" >/dev/null || echo "127.0.1.1 $(hostname)" >>/etc/hosts
    for user in "$builder" "$other_builder"; do
        id "$user" >/dev/null 2>&1 || useradd --create-home --shell /bin/sh "$user"
    done
    # Debian 12's sbuild wants its users in its group, whatever the chroot
    # mode.
    if getent group sbuild >/dev/null; then
        usermod --append --groups sbuild "$builder"
    fi
    # The ids that sbuild's, autopkgtest's and mmdebstrap's user namespaces map.
    grep -q "^$builder:" /etc/subuid || usermod --add-subuids 100000-165535 --add-subgids 100000-165535 "$builder"
    # reprotest varies the user and the host and domain names through sudo.
    echo "$builder ALL=(ALL:ALL) NOPASSWD: ALL" >/etc/sudoers.d/varnel-builder
    chmod 0440 /etc/sudoers.d/varnel-builder
    # Debian 12's reprotest runs sudo -h localhost, which Debian 12's sudo
    # refuses since its fix for CVE-2025-32462 (-h only lists privileges;
    # Debian bug #1108550); later reprotest leaves the -h out, and so does
    # this sudo, first on PATH (sudo's own secure_path too), for it.
    if python3 -c 'import sys, reprotest.build as b; sys.exit("-h" not in b.SUDO)' 2>/dev/null; then
        cat >/usr/local/bin/sudo <<'SUDO'
#!/bin/sh
if [ "$1" = -h ] && [ "$2" = localhost ]; then
    shift 2
fi
exec /usr/bin/sudo "$@"
SUDO
        chmod 0755 /usr/local/bin/sudo
    fi
    # reprotest's file-ordering variation mounts disorderfs, a FUSE file
    # system, as the builder; the machine's /dev/fuse is root's alone, so
    # this namespace gets a node of its own, of the same device, that anyone
    # may open.
    [ -e /run/varnel-fuse ] ||
        mknod -m 0666 /run/varnel-fuse c "$((0x$(stat -c %t /dev/fuse)))" "$((0x$(stat -c %T /dev/fuse)))"
    mount --bind /run/varnel-fuse /dev/fuse
    # fusermount reads the mounts from /etc/mtab, which a booted system has.
    [ -e /etc/mtab ] || ln -s ../proc/self/mounts /etc/mtab
    chown "$builder:" "$out"

    mkdir -p "$chroots"
    # The root's own archive, with its apt settings (a snapshot's expired
    # Release files accepted) carried into every chroot made from it.
    set --
    for setting in /etc/apt/apt.conf.d/99varnel-snapshot; do
        [ -e "$setting" ] && set -- "$@" --aptopt="$setting"
    done
    mmdebstrap --variant=buildd --skip=output/dev "$@" "$release" "$chroots/$release-amd64.tar" - </etc/apt/sources.list
    mmdebstrap --variant=buildd --skip=output/dev --architectures=i386 "$@" "$release" \
        "$chroots/$release-i386.tar" - </etc/apt/sources.list
    mmdebstrap --variant=minbase "$@" "$release" "$base" - </etc/apt/sources.list
    chown -R "$builder:" "/home/$builder/.cache"
}

job "set-up" setup

name=$(dpkg-parsechangelog -l "$project/debian/changelog" -S Source)
version=$(dpkg-parsechangelog -l "$project/debian/changelog" -S Version)
dsc=$out/source/${name}_$version.dsc
deb=$out/amd64/${name}_${version}_amd64.deb

# sbuild_into DIRECTORY [OPTION...]: sbuild as the builder, for this release,
# its results and log in DIRECTORY, run through $launcher, with Salsa CI's
# settings: the chroot a fresh unpack of the tarball made above, with only
# the build dependencies added, the build in /build/package.
launcher=""
sbuild_into() {
    directory=$out/$1
    shift
    mkdir -p "$directory"
    chown "$builder:" "$directory"
    # shellcheck disable=SC2086 # a command and its arguments
    as_builder $launcher sbuild --chroot-mode=unshare --dist="$release" --build-path=/build/package/ \
        --no-run-lintian --verbose --build-dir="$directory" "$@"
}

# The source package from the tree as a fresh clone has it, as Salsa CI
# makes it from its checkout (without running the clean target outside).
build_source() {
    tree=$out/tree/$name-$version
    sh "$project/tools/export-tree.sh" "$tree"
    chown -R "$builder:" "$out/tree"
    cd "$tree"
    sbuild_into source --source --no-arch-any --no-arch-all --no-clean-source
}
build_amd64() {
    sbuild_into amd64 --arch-any --arch-all "$dsc"
}
# Salsa CI builds for i386 natively, with the personality the kernel reports
# set to i686.
build_i386() {
    launcher="setarch i686"
    sbuild_into i386 --arch=i386 --arch-any --arch-all "$dsc"
}
# A cross build runs no tests.
cross_arm64() {
    launcher="env DEB_BUILD_OPTIONS=nocheck"
    sbuild_into arm64 --host=arm64 --arch-any --no-arch-all "$dsc"
}

build_logs() {
    find "$out/$1" -name '*.build' ! -type l
}
# Salsa CI's arguments. It builds for the release the changelog names; these
# builds are for each supported release, whatever the changelog names, so
# the check that the .changes and the changelog name the same one is left
# out too.
lint() {
    lintian --suppress-tags unreleased-changes,changelog-distribution-does-not-match-changes-file \
        --suppress-tags distribution-and-changes-mismatch \
        --display-info --pedantic --fail-on error --allow-root \
        "$out"/source/*_source.changes "$out"/amd64/*.changes "$out"/i386/*.changes "$out"/arm64/*.changes
}
# Every compiler and linker line of the verbose build logs against the flags
# dpkg-buildflags gives; the cross build's architecture is named, since
# blhc cannot tell it from the log.
check_flags() {
    for architecture in amd64 i386; do
        blhc --debian --line-numbers --all $(build_logs "$architecture")
    done
    blhc --debian --line-numbers --all --arch=arm64 $(build_logs arm64)
}
install_and_purge() {
    piuparts --scriptsdir /etc/piuparts/scripts --allow-database --warn-on-leftovers-after-purge \
        --distribution "$release" --basetgz "$base" --keep-sources-list "$deb"
}
# The source package's tests against the .deb just built, in a fresh
# unpack of the minimal system, whose package lists are read first.
test_installed() {
    as_builder autopkgtest --apt-upgrade --output-dir "$out/autopkgtest" "$dsc" "$deb" -- \
        unshare --release "$release" --arch amd64 --tarball "$base"
}
# Two builds of the source package on this system, the second varied (see
# reprotest's --vary), compared byte for byte: first with the variations
# Salsa CI uses, which leave time and the build path alone, then with all
# of them, the second build as another user. The CPUs it varies over are
# those this run may use.
reproduce() {
    store=$out/$1
    shift
    as_builder reprotest --min-cpus "$(nproc)" --store-dir "$store" --verbosity=1 "$@" "$dsc" -- null
}
reproduce_as_salsa() {
    apt-get build-dep -y -qq "$dsc" >/dev/null
    reproduce reprotest --vary=-time --vary=-build_path \
        --vary=user_group.available+=$builder,domain_host.use_sudo=1
}
reproduce_all() {
    reproduce reprotest-all --vary=user_group.available+=$other_builder,domain_host.use_sudo=1
}

# run_after JOB NAME COMMAND...: the job NAME, if JOB passed.
run_after() {
    if passed "$1"; then
        shift
        job "$@"
    else
        skip "$2"
    fi
}
run_after "set-up" "build source" build_source
run_after "build source" "build amd64" build_amd64
run_after "build source" "build i386" build_i386
run_after "build source" "cross arm64" cross_arm64
run_after "build amd64" "lintian" lint
run_after "build amd64" "blhc" check_flags
run_after "build amd64" "piuparts" install_and_purge
run_after "build amd64" "autopkgtest" test_installed
run_after "build source" "reprotest" reproduce_as_salsa
run_after "reprotest" "reprotest, all variations" reproduce_all

echo
echo "Debian's package pipeline on $release, $(($(date +%s) - started)) s in all:"
awk -F '\t' '{ printf "  %-28s %-6s %5d s\n", $1, $2, $3 }' "$out/jobs"
if [ -e "$out/logs/lintian.log" ]; then
    echo "What lintian said:"
    grep -E '^[EWIPX]: ' "$out/logs/lintian.log" | sed 's/^/  /' || echo "  nothing"
fi
! grep -qv "	pass	" "$out/jobs"

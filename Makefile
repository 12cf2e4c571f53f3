# Two commands from a fresh Debian machine: `make run` opens the viewer,
# `make test` runs the whole test suite. Both install what they need first.

BUILD ?= build
SANITIZE_BUILD ?= build-sanitize
PYTHON := /usr/bin/python3
JOBS ?= $(shell nproc)

# libwayland-dev: where GLFW 3.4 or later is built against, the program asks a
# Wayland compositor whether it has a seat itself.
BUILD_PACKAGES := cmake make g++ gcc python3 libglfw3-dev libglm-dev khronos-api libwayland-dev pkgconf
RUN_PACKAGES := $(BUILD_PACKAGES) libglx-mesa0 libgl1-mesa-dri xvfb python3-xlib python3-pil
# Where GLFW draws its title bar on Wayland through libdecor (GLFW 3.4), the
# plugin that draws it, which apt's usual install brings with libdecor.
DECORATIONS := --recommends-of libdecor-0-0
# GNOME's compositor for the Wayland tests: what the mutter package depends on
# but for zenity (Debian 12's mutter pulls it in; the package itself is
# unpacked privately, see tests/CMakeLists.txt), a session bus to run it in,
# python3-gi for its remote-desktop keyboard and wmctrl for EWMH requests.
MUTTER_PACKAGES := dbus-daemon python3-gi wmctrl
MUTTER_DEPENDENCIES := --dependencies-of mutter --but zenity
TEST_PACKAGES := $(RUN_PACKAGES) libgl-dev xauth x11-utils xdotool apitrace python3-pytest python3-numpy \
	dpkg-dev binutils file desktop-file-utils appstream lintian valgrind python3-matplotlib \
	openbox util-linux
# The sway tests: the compositor and its XWayland, xhost to let the tests' user
# into an XWayland of another user's, and what the virtual keyboard builds with.
TEST_PACKAGES += sway xwayland x11-xserver-utils libwayland-dev libxkbcommon-dev pkgconf
TEST_PACKAGES += $(MUTTER_PACKAGES)
# KDE's compositor for the Wayland tests, with the title bars it draws, a
# session bus to run it in and python3-gi to script it over, and the
# description of its fake-input protocol with wayland-scanner, which makes
# the tests' keyboard client from it.
KWIN_PACKAGES := kwin-wayland kwin-style-breeze dbus-daemon python3-gi plasma-wayland-protocols libwayland-bin
TEST_PACKAGES += $(KWIN_PACKAGES)
# weston, Wayland's reference compositor, which the tests run on its X11 back
# end on Xvfb for a seat; labwc, a stacking wlroots compositor, where the
# release has it (from Debian 13 on; its rows are skipped on 12).
TEST_PACKAGES += weston
LABWC := --where-offered labwc
# xkbcli makes the keymaps the keyboard layout tests type with.
TEST_PACKAGES += libxkbcommon-tools
# The X window managers of Debian's desktops (tests/servers/window_managers.py),
# each in a session bus of its own, with what each needs to start: MATE's
# and Cinnamon's settings schemas, KWin's title bars (kwin-style-breeze,
# above) and KDE's key-binding daemon, which Debian 12's libkf5globalaccel-bin
# is and whose package, kglobalacceld, it leads to since. marco, metacity and
# muffin depend on zenity as mutter does: what else they depend on is
# installed, and they are unpacked privately.
WINDOW_MANAGER_PACKAGES := xfwm4 kwin-x11 libkf5globalaccel-bin i3-wm mate-settings-daemon-common \
	cinnamon-settings-daemon dbus-daemon python3-gi
WINDOW_MANAGER_DEPENDENCIES := $(foreach manager,marco metacity muffin,--dependencies-of $(manager)) --but zenity
TEST_PACKAGES += $(WINDOW_MANAGER_PACKAGES)
# Keyboards that are not US ones for the key tests: the layouts (xkb-data),
# worked out from their rules and loaded into the X server (x11-xkb-utils).
TEST_PACKAGES += xkb-data x11-xkb-utils
# The benchmark builds its two floor programs and shim with gcc, counts
# instructions and calls with valgrind's callgrind and draws its plot with
# matplotlib.
BENCH_PACKAGES := $(RUN_PACKAGES) valgrind python3-matplotlib

.PHONY: all build run test test-sanitize test-release test-arch package check-package bench clean

all: build

# Installs what the build needs first, as run does: a fresh machine may not
# have cmake yet.
build:
	@sh tools/ensure-packages.sh $(BUILD_PACKAGES)
	cmake -S . -B $(BUILD)
	cmake --build $(BUILD) -j $(JOBS)

run:
	@sh tools/ensure-packages.sh $(DECORATIONS) $(RUN_PACKAGES)
	@$(MAKE) --no-print-directory build
	@$(PYTHON) tools/run_viewer.py $(BUILD)/varnel-engine $(BUILD)/screenshot.png $(BUILD)/turn.apng

# The suite is registered with CTest (tests/CMakeLists.txt), one test per test
# file, with the environment its build needs; the install tests build the
# Debian package as make package does.
test:
	@sh tools/ensure-packages.sh $(DECORATIONS) $(MUTTER_DEPENDENCIES) $(WINDOW_MANAGER_DEPENDENCIES) $(LABWC) --build-dependencies-of . $(TEST_PACKAGES)
	cmake -S . -B $(BUILD) -DVARNEL_BUILD_TESTS=ON
	cmake --build $(BUILD) -j $(JOBS)
	ctest --test-dir $(BUILD) --output-on-failure

# The same suite against a build with AddressSanitizer and UBSan: any report
# ends the program with a status and words on stderr, which the tests catch.
test-sanitize:
	@sh tools/ensure-packages.sh $(DECORATIONS) $(MUTTER_DEPENDENCIES) $(WINDOW_MANAGER_DEPENDENCIES) $(LABWC) $(TEST_PACKAGES)
	cmake -S . -B $(SANITIZE_BUILD) -DVARNEL_SANITIZE=ON -DVARNEL_BUILD_TESTS=ON
	cmake --build $(SANITIZE_BUILD) -j $(JOBS)
	ctest --test-dir $(SANITIZE_BUILD) --output-on-failure

# Both test commands again (or those RELEASE_TESTS names), in a fresh minimal
# root of another Debian release (RELEASE=trixie, bookworm, or testing alias
# forky) made with debootstrap in $(BUILD); needs root.
RELEASE_TESTS ?= test test-sanitize
test-release:
	@test -n "$(RELEASE)" || { echo "name a Debian release: make test-release RELEASE=trixie" >&2; exit 2; }
	sh tools/release-root.sh $(RELEASE) $(BUILD)/release-$(RELEASE) 'make $(RELEASE_TESTS)'

# The viewer cross-built for another Debian architecture (ARCH=arm64, or
# s390x, big-endian), and the tests that need only an X server run against it
# under qemu's user-mode emulation, in a fresh root of RELEASE (Debian 13
# unless told) made in $(BUILD); needs root. docs/architectures.md says more.
test-arch: RELEASE ?= trixie
test-arch:
	@sh tools/test-arch.sh --check "$(ARCH)"
	sh tools/release-root.sh $(RELEASE) $(BUILD)/arch-$(ARCH)-$(RELEASE) 'sh tools/test-arch.sh $(ARCH)'

# The Debian source package and the .deb built from it, in $(BUILD); what
# debian/control needs to build them is installed first.
package:
	@sh tools/build-package.sh $(BUILD)

# Debian's package pipeline, the jobs Salsa CI runs (builds from source for
# amd64 and i386 and across to arm64, lintian, blhc, piuparts, autopkgtest,
# reprotest), in a fresh root of each release in RELEASES made in $(BUILD);
# prints each job's verdict and time. Needs root.
RELEASES ?= bookworm trixie forky
check-package:
	sh tools/check-package.sh $(BUILD) $(RELEASES)

# The viewer against a plain C program making the same GL calls, beside a
# window that only clears; results in $(BUILD)/bench.
bench:
	@sh tools/ensure-packages.sh $(BENCH_PACKAGES)
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD) -j $(JOBS)
	$(PYTHON) bench/bench.py --build-dir $(BUILD)

clean:
	rm -rf $(BUILD) $(SANITIZE_BUILD)

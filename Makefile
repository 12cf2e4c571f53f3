# Two commands from a fresh Debian machine: `make run` opens the viewer,
# `make test` runs the whole test suite. Both install what they need first.

BUILD ?= build
SANITIZE_BUILD ?= build-sanitize
PYTHON := /usr/bin/python3
JOBS ?= $(shell nproc)

BUILD_PACKAGES := cmake make g++ gcc python3 libglfw3-dev libglm-dev khronos-api
RUN_PACKAGES := $(BUILD_PACKAGES) libglx-mesa0 libgl1-mesa-dri xvfb python3-xlib python3-pil
# dpkg-shlibdeps (dpkg-dev) works out the .deb's Depends; it reads ELF files
# with binutils and `file`, which CPack calls too.
PACKAGE_PACKAGES := $(BUILD_PACKAGES) dpkg-dev binutils file
TEST_PACKAGES := $(RUN_PACKAGES) libgl-dev xauth x11-utils xdotool apitrace python3-pytest python3-numpy \
	dpkg-dev binutils file desktop-file-utils appstream lintian valgrind python3-matplotlib
# The benchmark builds its two floor programs and shim with gcc, counts
# instructions and calls with valgrind's callgrind and draws its plot with
# matplotlib.
BENCH_PACKAGES := $(RUN_PACKAGES) valgrind python3-matplotlib

.PHONY: all build run test test-sanitize package bench clean

all: build

build:
	cmake -S . -B $(BUILD)
	cmake --build $(BUILD) -j $(JOBS)

run:
	@sh tools/ensure-packages.sh $(RUN_PACKAGES)
	@$(MAKE) --no-print-directory build
	@$(PYTHON) tools/run_viewer.py $(BUILD)/varnel-engine $(BUILD)/screenshot.png

# Debian's Wayland build of GLFW conflicts with the X11 one the viewer is built
# against; the tests run the same binary on it from a private unpack.
GLFW_WAYLAND = sh tools/unpack-package.sh libglfw3-wayland $(1)/glfw-wayland

test:
	@sh tools/ensure-packages.sh $(TEST_PACKAGES)
	@$(call GLFW_WAYLAND,$(BUILD))
	cmake -S . -B $(BUILD) -DVARNEL_BUILD_TESTS=ON
	cmake --build $(BUILD) -j $(JOBS)
	VARNEL_BUILD_DIR=$(abspath $(BUILD)) $(PYTHON) -m pytest -q -p no:cacheprovider tests

# The same suite against a build with AddressSanitizer and UBSan: any report
# ends the program with a status and words on stderr, which the tests catch.
# The test shims and apitrace's wrapper are preloaded, so they come before the
# ASan runtime, which it must not refuse. libkeeploaded keeps the libraries
# GLFW and Mesa unload mapped until exit, so that LeakSanitizer sees what they
# still hold rather than leaks it cannot name.
SANITIZER_ENV := VARNEL_SANITIZED=1 \
	VARNEL_SANITIZER_PRELOAD=$(abspath $(SANITIZE_BUILD))/tests/libkeeploaded.so \
	ASAN_OPTIONS=detect_leaks=1:halt_on_error=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1:verify_asan_link_order=0 \
	UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	LSAN_OPTIONS=suppressions=$(abspath tests/sanitizer.supp):print_suppressions=0

test-sanitize:
	@sh tools/ensure-packages.sh $(TEST_PACKAGES)
	@$(call GLFW_WAYLAND,$(SANITIZE_BUILD))
	cmake -S . -B $(SANITIZE_BUILD) -DVARNEL_SANITIZE=ON -DVARNEL_BUILD_TESTS=ON
	cmake --build $(SANITIZE_BUILD) -j $(JOBS)
	VARNEL_BUILD_DIR=$(abspath $(SANITIZE_BUILD)) $(SANITIZER_ENV) $(PYTHON) -m pytest -q -p no:cacheprovider tests

# The .deb lands in $(BUILD), named by CPack's Debian convention.
package:
	@sh tools/ensure-packages.sh $(PACKAGE_PACKAGES)
	@$(MAKE) --no-print-directory build
	cd $(BUILD) && cpack -G DEB

# The viewer against a plain C program making the same GL calls, beside a
# window that only clears; results in $(BUILD)/bench.
bench:
	@sh tools/ensure-packages.sh $(BENCH_PACKAGES)
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD) -j $(JOBS)
	$(PYTHON) bench/bench.py --build-dir $(BUILD)

clean:
	rm -rf $(BUILD) $(SANITIZE_BUILD)

# Two commands from a fresh Debian machine: `make run` opens the viewer,
# `make test` runs the whole test suite. Both install what they need first.

BUILD ?= build
PYTHON := /usr/bin/python3
JOBS ?= $(shell nproc)

BUILD_PACKAGES := cmake make g++ gcc python3 libglfw3-dev libglm-dev khronos-api
RUN_PACKAGES := $(BUILD_PACKAGES) libglx-mesa0 libgl1-mesa-dri xvfb python3-xlib python3-pil
# dpkg-shlibdeps (dpkg-dev) works out the .deb's Depends; it reads ELF files
# with binutils and `file`, which CPack calls too.
PACKAGE_PACKAGES := $(BUILD_PACKAGES) dpkg-dev binutils file
TEST_PACKAGES := $(RUN_PACKAGES) xauth x11-utils xdotool apitrace python3-pytest python3-numpy \
	dpkg-dev binutils file desktop-file-utils appstream lintian

.PHONY: all build run test package clean

all: build

build:
	cmake -S . -B $(BUILD)
	cmake --build $(BUILD) -j $(JOBS)

run:
	@sh tools/ensure-packages.sh $(RUN_PACKAGES)
	@$(MAKE) --no-print-directory build
	@$(PYTHON) tools/run_viewer.py $(BUILD)/varnel-engine $(BUILD)/screenshot.png

test:
	@sh tools/ensure-packages.sh $(TEST_PACKAGES)
	cmake -S . -B $(BUILD) -DVARNEL_BUILD_TESTS=ON
	cmake --build $(BUILD) -j $(JOBS)
	VARNEL_BUILD_DIR=$(abspath $(BUILD)) $(PYTHON) -m pytest -q -p no:cacheprovider tests

# The .deb lands in $(BUILD), named by CPack's Debian convention.
package:
	@sh tools/ensure-packages.sh $(PACKAGE_PACKAGES)
	@$(MAKE) --no-print-directory build
	cd $(BUILD) && cpack -G DEB

clean:
	rm -rf $(BUILD)

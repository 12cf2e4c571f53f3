# What the toolchain files here share: a build for another architecture with
# Debian's cross compilers (crossbuild-essential-ARCH), against that
# architecture's libraries and headers, installed beside this machine's own
# (dpkg --add-architecture) or unpacked into a tree of their own
# (tools/target-tree.sh), whose root VARNEL_TARGET_ROOT names ("/" when
# installed). Programs that run during the build (the loader generator) are
# this machine's. What is built runs here under qemu's user-mode emulation,
# which CMake knows as the cross-compiling emulator.
#
# Each toolchain file sets CMAKE_SYSTEM_PROCESSOR and VARNEL_TARGET_TRIPLET,
# then includes this one.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${VARNEL_TARGET_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${VARNEL_TARGET_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${VARNEL_TARGET_TRIPLET})

set(VARNEL_TARGET_ROOT / CACHE PATH "Root of the target architecture's libraries and programs")
# CMake reads toolchain files again for the checks it compiles, without the cache.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VARNEL_TARGET_ROOT)

set(CMAKE_FIND_ROOT_PATH ${VARNEL_TARGET_ROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# This machine's pkg-config reads the target's descriptions, and gives their
# paths inside the target's root.
string(REGEX REPLACE "/$" "" varnel_target_prefix "${VARNEL_TARGET_ROOT}")
set(ENV{PKG_CONFIG_LIBDIR}
    "${varnel_target_prefix}/usr/lib/${VARNEL_TARGET_TRIPLET}/pkgconfig:${varnel_target_prefix}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${varnel_target_prefix}")

if(NOT VARNEL_TARGET_ROOT STREQUAL "/")
  # The libraries the program links against need libraries of their own from
  # the tree, which the linker must be able to find to check them.
  foreach(directory lib/${VARNEL_TARGET_TRIPLET} usr/lib/${VARNEL_TARGET_TRIPLET})
    string(APPEND CMAKE_EXE_LINKER_FLAGS_INIT " -Wl,-rpath-link,${VARNEL_TARGET_ROOT}/${directory}")
    string(APPEND CMAKE_SHARED_LINKER_FLAGS_INIT " -Wl,-rpath-link,${VARNEL_TARGET_ROOT}/${directory}")
  endforeach()
endif()

set(CMAKE_CROSSCOMPILING_EMULATOR qemu-${CMAKE_SYSTEM_PROCESSOR} -L ${VARNEL_TARGET_ROOT})

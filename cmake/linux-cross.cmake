# SPDX-License-Identifier: Zlib
# Shared by the toolchain files: a Debian cross compiler, a sysroot made of Debian's own
# packages for the target (harness/machine/sysroot.py), and qemu-user to run what is built.
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake -DCMAKE_SYSROOT=SYSROOT ...
# The toolchain file names DEBIAN_ARCH; the rest comes from the architectures' table.
include(${CMAKE_CURRENT_LIST_DIR}/arches.cmake)
arch_facts(cross DEBIAN ${DEBIAN_ARCH})
set(CROSS_TRIPLE ${cross_TRIPLE})
set(CMAKE_SYSTEM_PROCESSOR ${cross_PROCESSOR})
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${CROSS_TRIPLE}-g++)
if(NOT CMAKE_SYSROOT)
  message(FATAL_ERROR "no sysroot: configure with -DCMAKE_SYSROOT=$(python3 -m harness.sysroot ${DEBIAN_ARCH})")
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# pkg-config reads the target's .pc files and puts the sysroot before their paths.
set(ENV{PKG_CONFIG_LIBDIR} "${CMAKE_SYSROOT}/usr/lib/${CROSS_TRIPLE}/pkgconfig:${CMAKE_SYSROOT}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${CMAKE_SYSROOT}")
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/${cross_QEMU_USER} -L ${CMAKE_SYSROOT})
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${DEBIAN_ARCH})

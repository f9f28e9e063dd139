# SPDX-License-Identifier: Zlib
# armhf: Debian's gcc-arm-linux-gnueabihf, run under qemu-arm.
set(DEBIAN_ARCH armhf)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)

# SPDX-License-Identifier: Zlib
# arm64: Debian's gcc-aarch64-linux-gnu, run under qemu-aarch64.
set(DEBIAN_ARCH arm64)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)

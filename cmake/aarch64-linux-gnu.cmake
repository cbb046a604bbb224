# SPDX-License-Identifier: Apache-2.0
# Cross build for the board (64-bit Arm Linux) with Debian's g++-aarch64-linux-gnu:
#   cmake -S . -B build-aarch64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
# ctest runs the target's programs under qemu-aarch64 (qemu-user-static).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(TETHY_CROSS_TRIPLE aarch64-linux-gnu)
set(TETHY_CROSS_SYSROOT /usr/${TETHY_CROSS_TRIPLE} CACHE PATH "Target libraries of the cross compiler")
set(CMAKE_C_COMPILER ${TETHY_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${TETHY_CROSS_TRIPLE}-g++)

# Libraries and packages come from the target's tree only; "/" adds the host's
# architecture-independent headers (RapidJSON) and Debian's multiarch arm64 packages, which
# sit under <arch> directories that a host build never reads.
set(CMAKE_FIND_ROOT_PATH ${TETHY_CROSS_SYSROOT} /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

find_program(TETHY_QEMU_AARCH64 NAMES qemu-aarch64-static qemu-aarch64)
if(TETHY_QEMU_AARCH64)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${TETHY_QEMU_AARCH64} -L ${TETHY_CROSS_SYSROOT})
endif()

# SPDX-License-Identifier: Apache-2.0
# Cross build for the board (64-bit Arm Linux) with Debian's g++-aarch64-linux-gnu:
#   cmake -S . -B build-aarch64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
# Another cross compiler of the same kind: -DTETHY_CROSS_TRIPLE=... (and -DTETHY_CROSS_SYSROOT
# when its target libraries are not in /usr/TRIPLE). ctest runs the target's programs under
# qemu-aarch64 (qemu-user-static).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(TETHY_CROSS_TRIPLE aarch64-linux-gnu CACHE STRING "Target triple: the prefix of the cross compiler's tools")
set(TETHY_CROSS_SYSROOT /usr/${TETHY_CROSS_TRIPLE} CACHE PATH "Target libraries of the cross compiler")
set(CMAKE_C_COMPILER ${TETHY_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${TETHY_CROSS_TRIPLE}-g++)
# try_compile projects read this file again: they get the same triple and sysroot.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TETHY_CROSS_TRIPLE TETHY_CROSS_SYSROOT)

# The board's kernel uses 4 KiB pages, but the linker aligns aarch64 segments to 64 KiB by
# default: that is up to 60 KiB of zero fill per segment in each program. Linked for 4 KiB
# pages, tethyd shrinks by 36 KiB (a fifth) and isptap by 28 KiB. A kernel with 16 or 64 KiB
# pages could not load these programs. Unused functions and data are dropped as well (one
# section each, collected by the linker): a few bytes today, as nearly all the code is
# reachable, but code that stops being called stays out of the image.
set(CMAKE_C_FLAGS_INIT "-ffunction-sections -fdata-sections")
set(CMAKE_CXX_FLAGS_INIT "-ffunction-sections -fdata-sections")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-Wl,-z,max-page-size=4096 -Wl,-z,common-page-size=4096 -Wl,--gc-sections")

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

# SPDX-License-Identifier: Apache-2.0
# find_package(tethy-peer): the imported static library tethy::peer and its headers
# (#include <tethy/Peer.h>).
include("${CMAKE_CURRENT_LIST_DIR}/tethy-peerTargets.cmake")

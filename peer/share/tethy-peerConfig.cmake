# SPDX-License-Identifier: Apache-2.0
# find_package(tethy-peer): the imported libraries tethy::peer (static) and tethy::peer_shared,
# and their headers (#include <tethy/Peer.h>).
include("${CMAKE_CURRENT_LIST_DIR}/tethy-peerTargets.cmake")

// SPDX-License-Identifier: Apache-2.0
// Reading the link's traffic as the simulated appliance records it in wire.log: socat's hex
// dump (-x -v) of both directions.
#pragma once

#include <istream>
#include <string>
#include <vector>

namespace tethyctl {

struct CaptureBlock {
    bool toDevice = false;  // '>' in the capture: the peer's bytes on their way to the daemon
    std::string time;       // as recorded, e.g. "2026/12/21 03:18:40.000112311"
    std::string bytes;
};

// The blocks of a capture in order. Lines that belong to no block are skipped; a block whose
// dump holds fewer bytes than its header announces keeps what is there and is reported in
// `problems` (one line each), as is a block with more.
std::vector<CaptureBlock> readCapture(std::istream& in, std::vector<std::string>& problems);

}  // namespace tethyctl

// SPDX-License-Identifier: Apache-2.0
// Reading the link's traffic as the simulated appliance records it in wire.log: socat's hex
// dump (-x -v) of both directions.
#pragma once

#include <cstddef>
#include <istream>
#include <string>
#include <vector>

#include "Export.h"

namespace tethy {
namespace peer {

// The longest capture line that is read. socat's lines are under 100 bytes; a longer line is
// no part of a dump and is skipped, read through without being kept.
constexpr std::size_t kMaxCaptureLineBytes = 4096;

struct CaptureBlock {
    bool toDevice = false;  // '>' in the capture: the peer's bytes on their way to the daemon
    std::string time;       // as recorded, e.g. "2026/12/21 03:18:40.000112311"
    std::string bytes;
};

// The blocks of a capture in order, read in one pass: the work is linear in the capture's
// size. Lines that belong to no block are skipped; a block whose dump holds fewer bytes than
// its header announces keeps what is there and is reported in `problems` (one line each), as
// is a block with more. A line longer than kMaxCaptureLineBytes is reported, skipped, and ends
// the block it is in. A stream that fails to read ends the capture there: `readError` (when
// given) is set to why, and what was read before is kept.
TETHY_PEER_API std::vector<CaptureBlock> readCapture(std::istream& in,
                                                     std::vector<std::string>& problems,
                                                     std::string* readError = nullptr);

// The same from a file: false with `error` set ("cannot read PATH: ...") when it cannot be
// opened or read to its end (a directory, no permission, a failed read); `blocks` then holds
// what was read before.
TETHY_PEER_API bool readCaptureFile(const std::string& path, std::vector<CaptureBlock>& blocks,
                                    std::vector<std::string>& problems, std::string& error);

}  // namespace peer
}  // namespace tethy

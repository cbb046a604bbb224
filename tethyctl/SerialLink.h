// SPDX-License-Identifier: Apache-2.0
// The peer's end of the serial link: a TTY in raw 8-bit mode at any bit rate.
#pragma once

#include <cstdint>
#include <string>

namespace tethyctl {

// Opens `path` non-blocking and without making it the controlling terminal, takes it for this
// process alone (flock, then TIOCEXCL for programs that do not lock), and sets raw 8-bit mode,
// no parity, no flow control and `baud` bits per second in both directions. Returns the
// descriptor, or -1 with `error` set (a port that another program holds: "... is busy ...").
// Until closeSerial, SIGINT, SIGTERM and SIGHUP give the port back before they end the process.
int openRawSerial(const std::string& path, uint32_t baud, std::string& error);

// Gives the port back to other programs and closes it. The exclusive mode belongs to the
// terminal, not to the descriptor: a plain close would leave it set.
void closeSerial(int fd);

// Drops bytes that arrived before our request, so that a stale answer is not taken for ours.
void discardInput(int fd);

}  // namespace tethyctl

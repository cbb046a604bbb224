// The peer's end of the serial link: a TTY in raw 8-bit mode at any bit rate.
#pragma once

#include <cstdint>
#include <string>

namespace tethyctl {

// Opens `path` non-blocking and without making it the controlling terminal, and sets raw
// 8-bit mode, no parity, no flow control and `baud` bits per second in both directions.
// Returns the descriptor, or -1 with `error` set.
int openRawSerial(const std::string& path, uint32_t baud, std::string& error);

// Drops bytes that arrived before our request, so that a stale answer is not taken for ours.
void discardInput(int fd);

}  // namespace tethyctl

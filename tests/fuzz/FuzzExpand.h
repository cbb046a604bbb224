// SPDX-License-Identifier: Apache-2.0
// Short fuzz inputs that stand for long hostile streams: deep nesting, huge tokens, floods.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

// The targets that use the expansion are built twice: plain, where every input is taken as
// it is and the decoder runs at its own speed, and as TARGET_expand (TETHY_FUZZ_EXPAND), where
// every input goes through expand() and a few expanded inputs cost as much as a thousand
// plain ones.
#ifdef TETHY_FUZZ_EXPAND
constexpr bool kExpandInputs = true;
#else
constexpr bool kExpandInputs = false;
#endif

// The most bytes one expanded input holds: twice the reply cap, far past the capture line
// limit, and deep enough to overflow the stack of a recursive parser.
constexpr std::size_t kMaxExpandedBytes = std::size_t{1} << 17;

// The input is [E][P][L][P bytes][L bytes][rest] with E = 0xF0 + X: the P bytes, then the L
// bytes repeated 2^X times (128 KiB at most in all), then the rest; any other input is taken as
// it is. scripts/fuzz caps an input at 4096 bytes; this way the fuzzer still reaches a reply
// nested 100,000 levels deep, a header token of 128 KiB or a flood of frames.
inline std::string expand(const uint8_t* data, std::size_t size) {
    if (size < 3 || (data[0] >> 4) != 15) {
        return std::string(reinterpret_cast<const char*>(data), size);
    }
    const unsigned exponent = data[0] % 16;
    const std::size_t prefix = std::min<std::size_t>(data[1], size - 3);
    const std::size_t segment = std::min<std::size_t>(data[2], size - 3 - prefix);
    const char* bytes = reinterpret_cast<const char*>(data) + 3;
    std::string out(bytes, prefix);
    if (segment > 0) {
        const std::size_t times = std::min(std::size_t{1} << exponent, kMaxExpandedBytes / segment);
        out.reserve(prefix + times * segment + size);
        for (std::size_t i = 0; i < times; ++i) {
            out.append(bytes + prefix, segment);
        }
    }
    out.append(bytes + prefix + segment, size - 3 - prefix - segment);
    return out;
}

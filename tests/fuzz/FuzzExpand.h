// SPDX-License-Identifier: Apache-2.0
// Short fuzz inputs that stand for long hostile streams: deep nesting, huge tokens, floods.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

// The most bytes one expanded input holds: far past the reply cap and the capture line limit.
constexpr std::size_t kMaxExpandedBytes = std::size_t{1} << 20;

// With `exponent` 0 the input as it is. Otherwise the input is [P][L][P bytes][L bytes][rest]:
// the P bytes, then the L bytes repeated 2^(exponent + 4) times (1 MiB at most in all), then
// the rest. scripts/fuzz caps an input at 4096 bytes; this way the fuzzer still reaches a
// reply nested half a million levels deep or a flood of frames.
inline std::string expand(const uint8_t* data, std::size_t size, unsigned exponent) {
    const char* bytes = reinterpret_cast<const char*>(data);
    if (exponent == 0 || size < 2) {
        return std::string(bytes, size);
    }
    const std::size_t prefix = std::min<std::size_t>(data[0], size - 2);
    const std::size_t segment = std::min<std::size_t>(data[1], size - 2 - prefix);
    std::string out(bytes + 2, prefix);
    if (segment > 0) {
        const std::size_t times =
            std::min(std::size_t{1} << (exponent + 4), kMaxExpandedBytes / segment);
        out.reserve(prefix + times * segment + size);
        for (std::size_t i = 0; i < times; ++i) {
            out.append(bytes + 2 + prefix, segment);
        }
    }
    out.append(bytes + 2 + prefix + segment, size - 2 - prefix - segment);
    return out;
}

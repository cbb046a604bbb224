// SPDX-License-Identifier: Apache-2.0
// The check of a fuzz target: a property that does not hold stops the run on that input.
#pragma once

#include <cstdlib>

inline void require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

// SPDX-License-Identifier: Apache-2.0
// Where the checked-in files the tests read (documents, captures) live.
#pragma once

#include <string>

namespace tooltest {

// The top of the source tree, found from this header's own path.
inline std::string topDir() {
    std::string here = __FILE__;
    here.resize(here.rfind("/tests/unit/"));
    return here;
}

}  // namespace tooltest

// SPDX-License-Identifier: Apache-2.0
// The shell's export output -> the library search table: always the full table, the
// directories of the first quoted value first (at most 22, each within its capacity), then
// the built-in rows intact, then empty entries.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "DumpVersion.h"
#include "FuzzRequire.h"

using namespace isptap;

namespace {

const std::vector<std::string> kBuiltins = {
    "/lib/", "/lib64/", "/oem/usr/lib", "/usr/lib", "/vendor/lib", "/system/lib", "", ""};
constexpr size_t kFromEnvironment = 22;

// How many non-empty directories the first single-quoted value names.
size_t directoriesIn(const std::string& output) {
    const size_t open = output.find('\'');
    const size_t close = open == std::string::npos ? open : output.find('\'', open + 1);
    if (close == std::string::npos) {
        return 0;
    }
    size_t count = 0;
    size_t length = 0;
    for (size_t i = open + 1; i <= close; ++i) {
        if (i == close || output[i] == ':') {
            count += length > 0 ? 1 : 0;
            length = 0;
        } else {
            ++length;
        }
    }
    return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string output(reinterpret_cast<const char*>(data), size);
    const std::vector<std::string> table = parseSearchPath(output);
    require(table.size() == kSearchPathEntries);

    const size_t n = std::min(directoriesIn(output), kFromEnvironment);
    for (size_t i = 0; i < n; ++i) {
        require(!table[i].empty() && table[i].size() <= kSearchPathEntryLength);
        require(table[i].find_first_of(":'") == std::string::npos);
        require(output.find(table[i]) != std::string::npos);
    }
    for (size_t i = 0; i < kBuiltins.size(); ++i) {
        require(table[n + i] == kBuiltins[i]);
    }
    for (size_t i = n + kBuiltins.size(); i < table.size(); ++i) {
        require(table[i].empty());
    }
    return 0;
}

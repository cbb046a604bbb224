// SPDX-License-Identifier: Apache-2.0
// A service URI -> its parts: every part stays within its capacity, the parts come from the
// places the URI grammar gives them, and a port is either absent or a bounded number.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "DumpClient.h"
#include "FuzzRequire.h"

using namespace isptap;

namespace {

constexpr size_t kPartCapacity = 1023;

bool isBoundedSuffix(const std::string& part, const std::string& text) {
    for (size_t from = 0; from <= text.size(); ++from) {
        if (text.compare(from, part.size(), part) == 0 &&
            (part.size() == kPartCapacity || from + part.size() == text.size())) {
            return true;
        }
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string uri(reinterpret_cast<const char*>(data), size);
    const UriParts parts = splitUri(uri);

    require(parts.scheme.size() <= kPartCapacity && parts.host.size() <= kPartCapacity &&
            parts.path.size() <= kPartCapacity);
    require(parts.port == -1 || (parts.port >= 0 && parts.port <= 1000000));
    require(parts.scheme.find(':') == std::string::npos);
    // The host lies between the authority's start and the first '/' or '?', after any user.
    require(parts.host.find_first_of("/?@") == std::string::npos);
    require(parts.path.empty() || isBoundedSuffix(parts.path, uri));

    const size_t colon = uri.find(':');
    if (colon == std::string::npos) {
        // No scheme: the whole text is a path.
        require(parts.scheme.empty() && parts.host.empty() && parts.port == -1);
        require(parts.path == uri.substr(0, kPartCapacity));
    } else {
        require(parts.scheme == uri.substr(0, std::min(colon, kPartCapacity)));
        require(parts.path.empty() || parts.path[0] == '/' || parts.path[0] == '?');
    }
    // The same text always gives the same parts.
    const UriParts again = splitUri(uri);
    require(again.scheme == parts.scheme && again.host == parts.host && again.port == parts.port &&
            again.path == parts.path);
    return 0;
}

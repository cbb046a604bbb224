// SPDX-License-Identifier: Apache-2.0
// URI splitting: the parts of each form and their length limit.
#include <gtest/gtest.h>

#include <ostream>

#include "DumpClient.h"

namespace {

using namespace isptap;

struct UriCase {
    const char* uri;
    const char* scheme;
    const char* host;
    int port;
    const char* path;
};

void PrintTo(const UriCase& c, std::ostream* out) {
    *out << c.uri;
}

class SplitUri : public testing::TestWithParam<UriCase> {};

TEST_P(SplitUri, Parts) {
    const UriCase& c = GetParam();
    UriParts parts = splitUri(c.uri);
    EXPECT_EQ(parts.scheme, c.scheme);
    EXPECT_EQ(parts.host, c.host);
    EXPECT_EQ(parts.port, c.port);
    EXPECT_EQ(parts.path, c.path);
}

INSTANTIATE_TEST_SUITE_P(
    Uris, SplitUri,
    testing::Values(UriCase{"tcp://127.0.0.1:4894", "tcp", "127.0.0.1", 4894, ""},
                    UriCase{"tcp://[::1]:80/x", "tcp", "::1", 80, "/x"},
                    UriCase{"tcp://[::1]/x", "tcp", "::1", -1, "/x"},
                    UriCase{"tcp://host", "tcp", "host", -1, ""},
                    UriCase{"tcp://host:", "tcp", "host", 0, ""},
                    UriCase{"tcp://user:secret@host:7", "tcp", "host", 7, ""},
                    UriCase{"tcp://a@b@host:7/p", "tcp", "host", 7, "/p"},
                    UriCase{"tcp://host:81?x=@y", "tcp", "host", 81, "?x=@y"},
                    UriCase{"domain:///run/x.sock", "domain", "", -1, "/run/x.sock"},
                    UriCase{"tcp:/h:5", "tcp", "h", 5, ""},
                    UriCase{"no-scheme/path", "", "", -1, "no-scheme/path"}));

TEST(SplitUriLimits, EachPartHoldsAtMost1023Characters) {
    std::string longHost(2000, 'h');
    UriParts parts = splitUri("tcp://" + longHost + ":1/" + std::string(2000, 'p'));
    EXPECT_EQ(parts.host, std::string(1023, 'h'));
    EXPECT_EQ(parts.port, 1);
    EXPECT_EQ(parts.path.size(), 1023u);
    // A port too large for an int must stay out of range rather than wrap into it.
    EXPECT_GT(splitUri("tcp://h:4294967297").port, 65535);
}

}  // namespace

// SPDX-License-Identifier: Apache-2.0
// The link contract both ends share: code bytes, security types as each protocol knows them.
#include "Link.h"

#include <gtest/gtest.h>

namespace {

TEST(Link, CodesTravelLowByteFirstAndRoundTrip) {
    const struct {
        uint16_t code;
        const char bytes[3];
    } cases[] = {{1001, "\xe9\x03"}, {0x0100, {'\0', '\x01', '\0'}}, {0xffff, "\xff\xff"}};
    for (const auto& c : cases) {
        const std::string frame = tethy::protocol::frame(c.code, "#{}");
        ASSERT_EQ(frame.size(), 5u);
        EXPECT_EQ(frame.substr(0, 2), std::string(c.bytes, 2)) << c.code;
        EXPECT_EQ(tethy::protocol::decodeCode(frame.data()), c.code);
        EXPECT_EQ(frame.substr(2), "#{}");
    }
}

TEST(Link, OldProtocolKnowsNoWpa3Types) {
    for (const char* name : {"wpa3sae/aes", "wpa3mix"}) {
        EXPECT_NE(tethy::protocol::findSecurityType(name), nullptr) << name;
        EXPECT_EQ(tethy::protocol::findSecurityType(name, true), nullptr) << name;
    }
    EXPECT_EQ(tethy::protocol::findSecurityType("wpa2psk/aes", true)->key,
              tethy::protocol::KeyMember::Psk);
    EXPECT_EQ(tethy::protocol::findSecurityType("WPA2PSK/AES"), nullptr);
    EXPECT_TRUE(tethy::protocol::isSecretMember("eap_pwd"));
    EXPECT_FALSE(tethy::protocol::isSecretMember("eap_id"));
}

}  // namespace

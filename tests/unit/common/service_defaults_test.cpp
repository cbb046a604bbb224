// SPDX-License-Identifier: Apache-2.0
// The service script and its settings file start the daemon on the link's default device and
// rate, the ones the peer tool assumes.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "Link.h"

namespace {

std::string topDir() {
    std::string here = __FILE__;
    here.resize(here.rfind("/tests/unit/"));
    return here;
}

// The value of the first line that reads NAME=value; empty when there is none.
std::string assignment(const std::string& file, const std::string& name) {
    std::ifstream in(topDir() + "/" + file);
    EXPECT_TRUE(in.is_open()) << file;
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(name + "=", 0) == 0) {
            return line.substr(name.size() + 1);
        }
    }
    return {};
}

TEST(ServiceDefaults, ScriptAndSettingsNameTheLinksDefaults) {
    for (const char* file : {"tethyd/init/S41_tethyd.in", "tethyd/init/tethyd.default"}) {
        SCOPED_TRACE(file);
        EXPECT_EQ(assignment(file, "DEVICE"), tethy::protocol::kDefaultDevice);
        EXPECT_EQ(assignment(file, "BAUD"), std::to_string(tethy::protocol::kDefaultBaud));
    }
}

}  // namespace

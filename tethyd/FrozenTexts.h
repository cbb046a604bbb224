// SPDX-License-Identifier: Apache-2.0
// Log texts that peers and monitoring match byte for byte. They are the device's interface and
// stay exactly as they are, misspellings included ("cmmmand", "Unknow", "compeleted", "pool
// time", "prograss", "qoute", "paring"; elsewhere "faild" in main.cpp, the marker file
// /tmp/pairring, and isptap's "moudle"). Macros, so that the log calls keep their format checks.
#pragma once

#define TEXT_REQUEST "request cmmmand code: %d, data:%s\n"
#define TEXT_UNKNOWN_CODE "Unknow Command code, it's old protocol\n"
#define TEXT_PAIR_COMPLETED "%s - Set LED to pair compeleted status\n"
#define TEXT_PAIRING_FAILED "paring failed\n"
#define TEXT_POLL_TIME "pool time is %d\n"
#define TEXT_UPGRADE_RUNNING "--- upgrade is in prograss\n"
#define TEXT_KEY_UNQUOTED "%s - remove qoute WIFIPWD: %s\n"

// SPDX-License-Identifier: Apache-2.0
// Every log text of the daemon is interface: peers and monitoring match them byte for byte,
// so none is ever reworded, misspellings included. Gathered here are those shared by several
// files and those that look like mistakes ("cmmmand", "Unknow", "compeleted", "pool time",
// "prograss", "qoute", "paring"; elsewhere "faild" in main.cpp, the marker file /tmp/pairring,
// and isptap's "moudle"); the others stay at their log call. The names fixed by the device's
// design that the log lines carry (paring_process, USBCtrlFun, DoUpdateFail, dataReceivedOld,
// kill_zZelkDaemon and the other handlers) are kept on purpose, like the namespace ORLA.
// Macros, so that the log calls keep their format checks.
#pragma once

#define TEXT_REQUEST "request cmmmand code: %d, data:%s\n"
#define TEXT_UNKNOWN_CODE "Unknow Command code, it's old protocol\n"
#define TEXT_PAIR_COMPLETED "%s - Set LED to pair compeleted status\n"
#define TEXT_PAIRING_FAILED "paring failed\n"
#define TEXT_POLL_TIME "pool time is %d\n"
#define TEXT_UPGRADE_RUNNING "--- upgrade is in prograss\n"
#define TEXT_KEY_UNQUOTED "%s - remove qoute WIFIPWD: %s\n"

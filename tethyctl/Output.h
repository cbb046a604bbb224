// SPDX-License-Identifier: Apache-2.0
// Small pieces of what tethyctl prints: times of day, the monitor's JSON lines, and reports
// of frames that were no reply to the request.
#pragma once

#include <string>

#include "Monitor.h"

namespace tethyctl {

// The time of day to the microsecond, "03:23:58.725182", as the monitor and the trace show it.
std::string timeOfDay();

// A capture's time, "2026/12/21 03:23:58.000725182", as the time of day to the microsecond.
// The recorder writes microseconds in a nine-digit field ("000" and six digits); nine digits
// that do not start so are nanoseconds.
std::string captureTime(const std::string& recorded);

// One monitor line as JSON: {"time":...,"direction":"request|reply","form":"coded|text|
// dropped","code":N|null,"command":...|null,"status":...|null,"members":{...},"text":...}.
std::string decodedJson(const std::string& time, const Decoded& decoded);

// A JSON line of replyJson or legacyJson with "unsolicited":true added.
std::string unsolicitedJson(std::string line);

}  // namespace tethyctl

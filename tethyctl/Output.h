// SPDX-License-Identifier: Apache-2.0
// What tethyctl prints: replies and decoded traffic as text, times of day, the monitor's JSON
// lines, the unsolicited mark, and the exit status a reply gives.
#pragma once

#include <string>

#include "tethy/Frames.h"
#include "tethy/Monitor.h"

namespace tethyctl {

using tethy::peer::Decoded;
using tethy::peer::Frame;
using Outcome = tethy::protocol::Outcome;

// "CODE command status" (or "CODE unknown"), then one "key: value" line per JSON member, or one
// "text: ..." line for a text that is not a JSON object, or one "error: ..." line for a refused
// frame. Secrets are shown only on request.
std::string formatReply(const Frame& frame, bool showSecrets);

// "> 1101 pair" / "< 1102 pair ok", then "    key: value" lines.
std::string formatDecoded(const Decoded& decoded);

int exitCodeFor(Outcome outcome);
// A refused frame is a device error, whatever its code.
int exitCodeFor(const Frame& frame);

// The old protocol answers with bare text such as "pair,pair_success".
Outcome legacyOutcome(const std::string& text);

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

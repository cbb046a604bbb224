// SPDX-License-Identifier: Apache-2.0
// The --json form of what tethyctl prints: one compact JSON object per line, for scripts.
#pragma once

#include <string>

#include "Output.h"

namespace tethyctl {

// {"code":N,"command":"...","status":"...","members":{...}}; a text that is no JSON object
// comes as "text", a refused frame with "status":"error" and an "error". Keys hidden as in the
// text form unless showSecrets.
std::string replyJson(const Frame& frame, bool showSecrets);

// An old-protocol reply: {"code":null,"command":"legacy","status":"ok|fail|other",
// "members":{},"text":"pair,pair_success"}.
std::string legacyJson(const std::string& text);

// No reply: {"code":null,"command":"...","status":"timeout|error","members":{},"error":"..."}.
std::string noReplyJson(const std::string& command, const std::string& status,
                        const std::string& error);

// A request that gets no reply: {"code":null,"command":"...","status":"confirmed|sent",
// "members":{}} once the keep-alive confirmed it, or once it was sent (--no-wait, --no-confirm).
std::string sentJson(const std::string& command, const std::string& status);

}  // namespace tethyctl

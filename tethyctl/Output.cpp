// SPDX-License-Identifier: Apache-2.0
// Replies and decoded traffic as text, times of day, the monitor's JSON lines, the unsolicited
// mark and exit statuses.
#include "Output.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <chrono>
#include <cstdio>
#include <ctime>

#include "ExitStatus.h"

namespace tethyctl {

// Everything up to the first space is taken as the date and dropped; with no space the whole
// string is the time. "2026/12/21 03:23:58.000725182" becomes "03:23:58.725182", and a time
// without a dot comes back as it is.
std::string captureTime(const std::string& recorded) {
    const std::size_t space = recorded.find(' ');
    std::string time = space == std::string::npos ? recorded : recorded.substr(space + 1);
    const std::size_t dot = time.find('.');
    if (dot == std::string::npos) {
        return time;
    }
    std::string fraction = time.substr(dot + 1);
    // Only a nine-digit fraction is shortened: "000725182" loses its leading zeros and gives
    // "725182", while "725182345" is cut, not rounded, to "725182". A fraction of another length
    // passes through.
    if (fraction.size() == 9) {
        fraction = fraction.compare(0, 3, "000") == 0 ? fraction.substr(3) : fraction.substr(0, 6);
    }
    return time.substr(0, dot + 1) + fraction;
}

std::string decodedJson(const std::string& time, const Decoded& d) {
    using Writer = rapidjson::Writer<rapidjson::StringBuffer>;
    rapidjson::StringBuffer buffer;
    Writer w(buffer);
    auto string = [&](const std::string& s) {
        w.String(s.data(), static_cast<rapidjson::SizeType>(s.size()));
    };
    // An empty string stands for "not known" here and becomes null, so the command and status keys
    // are present on every line and a script need not test for them.
    auto stringOrNull = [&](const std::string& s) {
        if (s.empty()) {
            w.Null();
        } else {
            string(s);
        }
    };
    w.StartObject();
    w.Key("time");
    string(time);
    w.Key("direction");
    w.String(d.request ? "request" : "reply");
    w.Key("form");
    w.String(d.form == Decoded::Form::Coded  ? "coded"
             : d.form == Decoded::Form::Text ? "text"
                                             : "dropped");
    w.Key("code");
    if (d.form == Decoded::Form::Coded) {
        w.Uint(d.code);
    } else {
        w.Null();
    }
    w.Key("command");
    stringOrNull(d.command);
    w.Key("status");
    stringOrNull(d.status);
    w.Key("members");
    w.StartObject();
    // Inside an object the writer takes strings alternately as name and value, so each member must
    // write exactly two. Values stay strings even when they look like numbers.
    for (const auto& m : d.members) {
        string(m.first);
        string(m.second);
    }
    w.EndObject();
    if (!d.text.empty()) {
        w.Key("text");
        string(d.text);
    }
    w.EndObject();
    return std::string(buffer.GetString(), buffer.GetSize()) + "\n";
}

// The last closing brace in the line ends the outer object, as the braces of "members" and any
// inside strings come before it. The leading comma needs at least one member already in that
// object: {"code":7}, for instance, becomes {"code":7,"unsolicited":true}. A line without a brace
// is returned unchanged.
std::string unsolicitedJson(std::string line) {
    const std::size_t close = line.rfind('}');
    if (close != std::string::npos) {
        line.insert(close, ",\"unsolicited\":true");
    }
    return line;
}

std::string formatReply(const Frame& frame, bool showSecrets) {
    std::string out = std::to_string(frame.code);
    if (const tethy::peer::Meaning info = tethy::peer::meaningOf(frame.code);
        info.command != nullptr) {
        out = out + " " + info.command + " " + info.status + "\n";
    } else {
        out += " unknown\n";
    }
    // Refusal is tested before the text is looked at, so a refused frame prints its reason and
    // none of its content.
    if (frame.refused) {
        return out + "error: " + tethy::peer::refusalReason() + "\n";
    }
    if (frame.text.empty()) {
        return out;
    }
    auto members = tethy::peer::parseReplyText(frame.text);
    if (!members) {
        return out + "text: " + tethy::peer::escapeText(frame.text) + "\n";
    }
    // This changes the parsed members in place and must come before the loop that prints them.
    tethy::peer::hideSecrets(*members, showSecrets);
    for (const auto& m : *members) {
        out += tethy::peer::escapeText(m.first) + ": " + tethy::peer::escapeText(m.second) + "\n";
    }
    return out;
}

std::string formatDecoded(const Decoded& d) {
    std::string out = d.request ? "> " : "< ";
    switch (d.form) {
        case Decoded::Form::Dropped:
            return out + "dropped one byte: " + d.text + "\n";
        case Decoded::Form::Text:
            out += d.request ? "old protocol" : "text";
            break;
        case Decoded::Form::Coded:
            out += std::to_string(d.code) + " " + (d.command.empty() ? "unknown" : d.command);
            if (!d.status.empty()) {
                out += " " + d.status;
            }
            break;
    }
    if (!d.text.empty()) {
        // Bare text with no parsed members follows a colon, as in "> old protocol: pair"; in the
        // other cases only a space separates it from what stands before.
        out += (d.form == Decoded::Form::Text && d.members.empty() ? ": " : " ") + d.text;
    }
    out += "\n";
    for (const auto& m : d.members) {
        out += "    " + tethy::peer::escapeText(m.first) + ": " +
               tethy::peer::escapeText(m.second) + "\n";
    }
    return out;
}

int exitCodeFor(Outcome outcome) {
    switch (outcome) {
        case Outcome::Success:
            return kExitSuccess;
        case Outcome::Failure:
            return kExitFailure;
        case Outcome::Other:
            break;
    }
    return kExitOther;
}
int exitCodeFor(const Frame& frame) {
    if (frame.refused) {
        return kExitDevice;  // what came is no reply: more than any reply holds
    }
    // The null command has to be tested first: a code without a known meaning has no outcome to
    // judge and gives kExitOther.
    const tethy::peer::Meaning info = tethy::peer::meaningOf(frame.code);
    return info.command == nullptr ? kExitOther : exitCodeFor(info.outcome);
}
Outcome legacyOutcome(const std::string& text) {
    // Failure is looked for first, so a text that holds both a failure and a success mark counts
    // as a failure. The marks may stand anywhere in the text.
    if (text.find(tethy::protocol::legacy::kPairFail) != std::string::npos) {
        return Outcome::Failure;
    }
    if (text.find(tethy::protocol::legacy::kPairSuccess) != std::string::npos ||
        text.find(tethy::protocol::legacy::kUpdateAck) != std::string::npos) {
        return Outcome::Success;
    }
    return Outcome::Other;
}

}  // namespace tethyctl

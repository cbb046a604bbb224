// SPDX-License-Identifier: Apache-2.0
// The exchange of one run, and the lines and exit status it ends with.
#include "Session.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "ExitStatus.h"
#include "JsonOutput.h"
#include "Output.h"

namespace tethyctl {

namespace peer = tethy::peer;

namespace {

// Commands whose usual wait is this long show a progress line.
constexpr double kLongWaitSeconds = 20;
// Text shown of old-protocol bytes that were waiting in the port.
constexpr std::size_t kShownTextBytes = 200;
// Frames that came unasked shown one by one; the rest are counted.
constexpr std::size_t kShownFrames = 5;

// A wait of at most waitMs, shortened so that the progress line stays current.
int tick(int waitMs, Progress& progress) {
    // A tick of -1 means that no progress line is drawn, and the wait keeps its full length.
    // Otherwise a wait of 1000 ms is cut to the 200 ms tick, so that the next call can redraw the
    // time.
    progress.update();
    return progress.tickMs() < 0 ? waitMs : std::min(waitMs, progress.tickMs());
}

// One reply on one line: its head, then its members separated by "; ", cut to a line's length.
std::string oneLine(const peer::Frame& frame, bool showSecrets) {
    const std::string text = formatReply(frame, showSecrets);
    std::string out;
    // The loop stops before the last character, the newline that ends formatReply's text, so no ";
    // " trails: "CODE command status\na: b\n" becomes "CODE command status; a: b". A separator
    // added at 199 characters makes 201, which the cut below brings back to 200.
    for (std::size_t i = 0; i + 1 < text.size() && out.size() < kShownTextBytes; ++i) {
        out += text[i] == '\n' ? std::string("; ") : std::string(1, text[i]);
    }
    return out.size() < kShownTextBytes ? out : out.substr(0, kShownTextBytes) + "...";
}

}  // namespace

std::string systemRoot() {
    const char* root = std::getenv("TETHYCTL_SYSROOT");
    return root != nullptr ? root : "";
}

// Notes for the user go to standard error and JSON records to standard output, so a program
// reading the JSON never meets the notes. The notes stop after kShownFrames replies, while the
// JSON carries every frame in u.frames.
void reportWaiting(const peer::Unasked& u, const Settings& s) {
    if (!u.text.empty()) {
        // The cut comes before the escaping, so the limit counts raw bytes and never splits an
        // escape; the printed line can be longer.
        const std::string shown = u.text.substr(0, kShownTextBytes);
        std::fprintf(stderr,
                     "tethyctl: text that was not asked for was waiting in the port: %s%s\n",
                     peer::escapeText(shown).c_str(), shown.size() < u.text.size() ? "..." : "");
        if (s.json) {
            std::fputs(unsolicitedJson(legacyJson(shown)).c_str(), stdout);
        }
    }
    for (std::size_t i = 0; i < u.frames.size(); ++i) {
        if (i < kShownFrames) {
            std::fprintf(stderr,
                         "tethyctl: a reply that was not asked for was waiting in the port: %s\n",
                         oneLine(u.frames[i], s.showSecrets).c_str());
        }
        if (s.json) {
            std::fputs(unsolicitedJson(replyJson(u.frames[i], s.showSecrets)).c_str(), stdout);
        }
    }
    // Adds the replies of which only a count is left to those held but not shown: with 3 pushed
    // out and 7 held, 3 + (7 - 5) = 5 more.
    const std::size_t more =
        u.pushedOut + (u.frames.size() > kShownFrames ? u.frames.size() - kShownFrames : 0);
    if (more != 0) {
        std::fprintf(
            stderr, "tethyctl: %zu more replies that were not asked for were waiting in the port\n",
            more);
    }
    if (u.strayBytes != 0) {
        std::fprintf(stderr, "tethyctl: ignored %zu stray bytes\n", u.strayBytes);
    }
}

// what_ is built from sends_, and progress_ from both. Members are initialised in the order the
// class declares them, so sends_ must be declared before what_, and what_ before progress_. The
// deadline runs from construction and is shared by sending and waiting; the timeout is multiplied
// before the cast to keep fractions, so 1.5 s gives 1500 ms.
Session::Session(peer::Peer& peer, const Command& cmd, const Plan& plan, const Settings& s)
    : peer_(peer),
      cmd_(cmd),
      plan_(plan),
      s_(s),
      sends_(plan.kind != Kind::Listen),
      what_(plan.kind == Kind::Legacy ? std::string("the text request")
            : sends_                  ? std::to_string(plan.code) + " (" + cmd.name + ")"
                                      : std::string("nothing")),
      deadline_(peer::Clock::now() +
                std::chrono::milliseconds(static_cast<long long>(s.timeout * 1000))),
      // Long waits (a pairing's pause, the update report, the LT7911 flash) show how long
      // they have lasted, on a terminal.
      progress_(sends_ ? "the reply to " + what_ : std::string("the update result"),
                cmd.timeout >= kLongWaitSeconds && !s.quiet && !s.trace ? stderr : nullptr) {
    // The peer calls back into this object with each planned wait and gets a possibly shorter one.
    // The lambda holds `this`, so it must not outlive the session.
    peer_.onWait([this](int waitMs) { return tick(waitMs, progress_); });
}

Session::~Session() {
    // The peer is only referenced here and may live on; a callback left in place would reach a
    // destroyed progress_.
    peer_.onWait(nullptr);
}

// Replies that came unasked during the exchange are reported after its result. Without a wait
// nothing has been read for an answer, so that report is left out. The status is settled before
// the report and does not depend on it.
int Session::run(const std::string& request, bool wait, bool confirm) {
    const int status = exchange(request, wait, confirm);
    if (wait) {
        reportUnasked();
    }
    std::fflush(stdout);
    return status;
}

int Session::exchange(const std::string& request, bool wait, bool confirm) {
    // A waiting 1202/1203 is what update-result listens for; before a request, whatever
    // waits is no answer to it.
    if (plan_.kind == Kind::Listen) {
        return reply(peer_.listen(plan_.expect, deadline_));
    }
    // Has to run before the send: afterwards an old reply could not be told from the answer to
    // this request.
    reportWaiting(peer_.waiting(), s_);
    std::string error;
    if (!peer_.send(request, deadline_, error)) {
        return deviceError(error);
    }
    // From here on the request has been written. Without a wait that is all that is known, and it
    // counts as success.
    if (!wait) {
        return sent("sent");
    }
    // A command without a reply of its own gives nothing to wait for; with `confirm`, an answered
    // keep-alive stands in as the sign that the device is still listening.
    if (!plan_.replies) {
        return confirm ? confirmed(peer_.confirm(deadline_)) : sent("sent");
    }
    // These kinds are not matched against plan_.expect: their bytes are gathered whole and
    // interpreted in burst().
    if (plan_.kind == Kind::Raw || plan_.kind == Kind::Legacy) {
        return burst(peer_.awaitBurst(deadline_));
    }
    return reply(peer_.awaitReply(plan_.expect, deadline_));
}

void Session::reportUnasked() {
    const peer::Unasked u = peer_.waiting();
    for (std::size_t i = 0; i < u.frames.size(); ++i) {
        if (i < kShownFrames) {
            std::string line = formatReply(u.frames[i], s_.showSecrets);
            // Keeps only the head line. formatReply ends the head with a newline for known and
            // unknown codes alike, so find() always has a hit; resize() would throw on npos.
            line.resize(line.find('\n'));
            std::fprintf(stderr, "tethyctl: ignored a reply that was not asked for: %s\n",
                         line.c_str());
        }
        if (s_.json) {
            std::fputs(unsolicitedJson(replyJson(u.frames[i], s_.showSecrets)).c_str(), stdout);
        }
    }
    const std::size_t more =
        u.pushedOut + (u.frames.size() > kShownFrames ? u.frames.size() - kShownFrames : 0);
    if (more != 0) {
        std::fprintf(stderr, "tethyctl: ignored %zu more replies that were not asked for\n", more);
    }
    if (u.strayBytes != 0) {
        std::fprintf(stderr, "tethyctl: ignored %zu stray bytes\n", u.strayBytes);
    }
}

// Prints nothing without JSON: the exit status alone tells of the success.
int Session::sent(const char* status) {
    if (s_.json) {
        std::fputs(sentJson(cmd_.name, status).c_str(), stdout);
    }
    return kExitSuccess;
}

int Session::deviceError(const std::string& error) {
    std::fprintf(stderr, "tethyctl: %s: %s\n", s_.device.c_str(), error.c_str());
    if (s_.json) {
        std::fputs(noReplyJson(cmd_.name, "error", error).c_str(), stdout);
    }
    return kExitDevice;
}

// Ends in deviceError, so an oversized reply gives kExitDevice, the same status exitCodeFor gives
// a refused frame.
int Session::tooLong() {
    char text[256];
    std::snprintf(text, sizeof text,
                  "the reply to %s is over %zu bytes, more than any reply may hold; refused",
                  what_.c_str(), peer::kMaxReplyBytes);
    return deviceError(text);
}

// An empty `why` means that the time ran out; otherwise it is the error of a hang-up. The two
// differ in exit status and in the JSON status word, and only the timeout gets the hints.
int Session::timedOut(const std::string& why) {
    char text[256];
    if (!why.empty()) {
        std::snprintf(text, sizeof text, "%s: %s before a reply to %s came", s_.device.c_str(),
                      why.c_str(), what_.c_str());
    } else if (sends_) {
        std::snprintf(text, sizeof text, "no reply to %s within %g s on %s", what_.c_str(),
                      s_.timeout, s_.device.c_str());
    } else {
        std::snprintf(text, sizeof text, "no update result within %g s on %s", s_.timeout,
                      s_.device.c_str());
    }
    std::fprintf(stderr, "tethyctl: %s\n", text);
    if (why.empty()) {
        // When only listening, no request went out, so there is no late reply to warn of.
        if (sends_) {
            std::fprintf(stderr,
                         "  The device may still be busy with an earlier request; its late "
                         "reply then shows up\n  as not asked for in the next run.\n");
        }
        // The rate matters only where bits go over a wire at that rate.
        if (peer_.rateMatters(systemRoot())) {
            // Both branches end in a comma because the line about another program finishes the
            // sentence.
            std::fprintf(stderr,
                         "  Check the rate (-b; %u unless the daemon was started with "
                         "another), whether tethyd runs on the appliance,\n",
                         static_cast<unsigned>(tethy::protocol::kDefaultBaud));
        } else {
            std::fprintf(stderr, "  Check whether tethyd runs on the appliance,\n");
        }
        std::fprintf(stderr,
                     "  and whether another program reads the port (it takes the replies).\n");
    }
    if (s_.json) {
        std::fputs(noReplyJson(cmd_.name, why.empty() ? "timeout" : "error", text).c_str(), stdout);
    }
    return why.empty() ? kExitTimeout : kExitDevice;
}

void Session::show(const peer::Frame& frame) {
    std::fputs(
        (s_.json ? replyJson(frame, s_.showSecrets) : formatReply(frame, s_.showSecrets)).c_str(),
        stdout);
}

// Raw and old-protocol replies: everything from the first byte until a quiet spell.
int Session::burst(const peer::Exchange& e) {
    // The progress line goes first, so that the result does not land on the same terminal line.
    progress_.clear();
    switch (e.result) {
        case peer::Result::TooLong:
            return tooLong();
        case peer::Result::Burst:
            break;
        // Every result but a hang-up is treated as a timeout here, marked by the empty string.
        default:
            return timedOut(e.result == peer::Result::HungUp ? e.error : std::string());
    }
    if (plan_.kind == Kind::Legacy) {
        if (s_.json) {
            std::fputs(legacyJson(e.bytes).c_str(), stdout);
        } else {
            std::printf("reply: %s\n", peer::escapeText(e.bytes).c_str());
        }
        // The old protocol has no codes, so the status comes from words found in the text; a text
        // with none of them gives kExitOther.
        return exitCodeFor(legacyOutcome(e.bytes));
    }
    if (!s_.json) {
        std::printf("bytes: %s\n", peer::hexBytes(e.bytes).c_str());
    }
    // The bytes b2 04 b3 04 split into the bare codes 1202 and 1203, low byte first, and the
    // status comes from 1202. A lone last byte becomes a frame with its own value as the code.
    const std::vector<peer::Frame> frames = peer::splitFrames(e.bytes);
    for (const peer::Frame& f : frames) {
        show(f);
    }
    // The first frame is the answer: its meaning in the command table gives the status.
    return frames.empty() ? kExitOther : exitCodeFor(frames.front());
}

int Session::reply(const peer::Exchange& e) {
    progress_.clear();
    switch (e.result) {
        case peer::Result::TooLong:
            return tooLong();
        case peer::Result::Reply:
            show(e.reply);
            // The status follows the outcome listed for the code, so a reply that arrived in good
            // order can still end the run with a failure.
            return exitCodeFor(e.reply);
        default:
            return timedOut(e.result == peer::Result::HungUp ? e.error : std::string());
    }
}

int Session::confirmed(const peer::Exchange& e) {
    progress_.clear();
    if (e.result == peer::Result::Confirmed) {
        return sent("confirmed");
    }
    if (e.result == peer::Result::WriteFailed) {
        return deviceError(e.error);
    }
    // What is neither confirmed nor a failed write is a hang-up or counts as a timeout. The
    // request had already been written, so the message can only say that the device may not have
    // taken it.
    const bool hungUp = e.result == peer::Result::HungUp;
    char text[256];
    std::snprintf(text, sizeof text,
                  "%s: no reply to the keep-alive after %s within %g s%s%s: the device "
                  "may not have taken the request",
                  s_.device.c_str(), what_.c_str(), s_.timeout, hungUp ? "; " : "",
                  hungUp ? e.error.c_str() : "");
    std::fprintf(stderr, "tethyctl: %s\n", text);
    if (s_.json) {
        std::fputs(noReplyJson(cmd_.name, hungUp ? "error" : "timeout", text).c_str(), stdout);
    }
    return hungUp ? kExitDevice : kExitTimeout;
}

}  // namespace tethyctl

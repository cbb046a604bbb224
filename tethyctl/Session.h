// SPDX-License-Identifier: Apache-2.0
// One exchange of a tethyctl run on an open port, and how its outcome is printed.
#pragma once

#include <cstdint>
#include <string>

#include "CommandTable.h"
#include "Progress.h"
#include "tethy/Peer.h"

namespace tethyctl {

// What a run was told on its command line and in its environment.
struct Settings {
    std::string device = tethy::protocol::kDefaultDevice;
    uint32_t baud = tethy::protocol::kDefaultBaud;
    double timeout = 0;
    bool json = false;
    bool showSecrets = false;
    bool quiet = false;
    bool trace = false;
};

// What was waiting, the request, then its reply or, for a request without one, the keep-alive
// that confirms the device took it alone; then what came meanwhile unasked. Prints it all and
// gives the run's exit status.
class Session {
  public:
    Session(tethy::peer::Peer& peer, const Command& cmd, const Plan& plan, const Settings& s);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    int run(const std::string& request, bool wait, bool confirm);

  private:
    int exchange(const std::string& request, bool wait, bool confirm);
    int deviceError(const std::string& error);
    int tooLong();
    int timedOut(const std::string& why);
    void show(const tethy::peer::Frame& frame);
    int burst(const tethy::peer::Exchange& e);
    int reply(const tethy::peer::Exchange& e);
    int confirmed(const tethy::peer::Exchange& e);
    int sent(const char* status);
    // What came unasked during the exchange: a line on stderr for each of the first few, and a
    // JSON line each with --json.
    void reportUnasked();

    tethy::peer::Peer& peer_;
    const Command& cmd_;
    const Plan& plan_;
    const Settings& s_;
    const bool sends_;
    const std::string what_;
    const tethy::peer::Clock::time_point deadline_;
    Progress progress_;
};

// $TETHYCTL_SYSROOT: a root that /sys and /dev are read below (tests); empty: the system's.
std::string systemRoot();

// What the device sent before this run's request: reports, and answers to requests whose
// sender stopped waiting. Shown, never thrown away.
void reportWaiting(const tethy::peer::Unasked& u, const Settings& s);

}  // namespace tethyctl

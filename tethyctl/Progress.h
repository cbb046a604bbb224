// SPDX-License-Identifier: Apache-2.0
// A one-line indicator on standard error while tethyctl waits long for a reply: what it waits
// for and the time gone by. Drawn only on a terminal, so logs and pipes stay clean.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>

namespace tethyctl {

class Progress {
  public:
    // out: where to draw (standard error); nothing is drawn when it is null, not a terminal,
    // or $TERM is "dumb".
    Progress(std::string what, std::FILE* out);
    ~Progress() { clear(); }
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    // Redraws when the shown time is out of date.
    void update();
    // Removes the line, so that what is printed next starts on a clean line.
    void clear();
    // How long a wait may last at most between two updates, in milliseconds (-1: no limit).
    int tickMs() const { return enabled_ ? kTickMs : -1; }

  private:
    static constexpr int kTickMs = 200;
    // A reply this quick is not worth a line that appears and vanishes.
    static constexpr int kFirstDrawMs = 500;
    std::string what_;
    std::FILE* out_;
    bool enabled_;
    bool drawn_ = false;
    long shownTenths_ = -1;
    std::chrono::steady_clock::time_point start_;
};

}  // namespace tethyctl

// SPDX-License-Identifier: Apache-2.0
// The device's shell for the USB gadget's token files, for tests whose fake device must really
// edit them: the command texts of the gadget switches, carried out on files below a root.
#pragma once

#include <set>
#include <string>

#include "FakePlatform.h"

namespace tethytest {

// Installed as platform.onShell: "sed -i '/T/d' F...", "echo T | tee -a F...", "echo T > F",
// "echo T >> F", "cp -p F G", "mv -f F G" and "rm -f F" change the files below root as
// BusyBox does. A file named in full (by its device path; F.keep lies beside F) is on a full
// file system: sed -i then renames an empty file over it, "echo T > F" truncates it and
// writes nothing, appends write nothing, and cp leaves an empty copy unless copiesFit (the
// last free blocks take the copies). A rename needs no space.
class TokenShell {
  public:
    explicit TokenShell(std::string root) : root_(std::move(root)) {}
    void install(FakePlatform& platform);
    std::set<std::string> full;
    bool copiesFit = false;

  private:
    void run(const std::string& command);
    bool isFull(const std::string& file) const;
    std::string root_;
};

}  // namespace tethytest

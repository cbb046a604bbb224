// SPDX-License-Identifier: Apache-2.0
// The USB gadget's function tokens in its configuration files: the one place that writes them.
#pragma once

#include <optional>
#include <string>

namespace ORLA {

class Platform;

struct GadgetFunction {
    const char* token;  // the line that turns the function on
    const char* enableText;
    const char* disableText;
};

constexpr GadgetFunction GADGET_ADB{"usb_adb_en", "Enable adb", "Disable adb"};
constexpr GadgetFunction GADGET_UMS{"usb_ums_en", "Enable ums", "Disable ums"};
constexpr const char* GADGET_ACM_TOKEN = "usb_acm_en";

// "sed -i '/TOKEN/d' FILE...": the running configuration, with persistent also the one kept
// over a reboot.
std::string removeGadgetToken(const char* token, bool persistent);
// "echo TOKEN >> FILE", or with persistent "echo TOKEN | tee -a FILE FILE".
std::string appendGadgetToken(const char* token, bool persistent);
// "echo TOKEN > FILE": the running configuration holds only this token.
std::string replaceGadgetTokens(const char* token);

// Logs "CALLER - Enable adb" (or the like) and switches the function in both configurations.
void switchGadgetFunction(Platform& platform, const GadgetFunction& function, bool enable,
                          const char* caller);

// An edit of both configuration files by the same command texts, each file checked after
// every command against what the command should have made of it. The tools report nothing
// useful on a full file system (BusyBox's sed -i then renames an empty file over the old
// one), so the content is what tells. Before the first command each existing file is copied
// beside itself (FILE.keep); when the copy cannot be made (no space for it), nothing is
// edited. After the first mismatch no further command runs, and restore() moves the copies
// back, which needs no free space.
class CheckedGadgetEdit {
  public:
    CheckedGadgetEdit(Platform& platform, const char* caller);

    void removeToken(const char* token, bool persistent);
    void appendToken(const char* token, bool persistent);
    void replaceTokens(const char* token);
    // switchGadgetFunction, checked.
    void switchFunction(const GadgetFunction& function, bool enable);
    // A command's result differed from what it should be, or no copy could be kept.
    bool failed() const { return failed_; }
    // The edit is done: the copies go.
    void commit();
    // Puts back every file whose content differs from what it held before the edit; logs
    // which one failed and whether it was restored.
    void restore();

  private:
    // A file as the edit sees it; nullopt while it does not exist.
    struct File {
        const char* fixedPath;
        std::optional<std::string> before;
        std::optional<std::string> expected;
        bool kept;  // FILE.keep holds before
    };
    bool read(const std::string& fixedPath, std::optional<std::string>& content) const;
    // Copies every existing file beside itself, once, before the first command.
    void keep();
    // Runs command unless the edit failed already, then compares both files with expected.
    void run(const std::string& command);
    void fail(const File& file);

    Platform& platform_;
    const char* caller_;
    File running_;
    File persistent_;
    bool started_ = false;
    bool failed_ = false;
    const char* failedPath_ = nullptr;
};

}  // namespace ORLA

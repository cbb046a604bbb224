// SPDX-License-Identifier: Apache-2.0
// The USB gadget's configuration files: the shell commands that edit their function tokens.
#include "platform/UsbConfig.h"

#include <syslog.h>

#include <memory>

#include "platform/DevicePaths.h"
#include "platform/Platform.h"
#include "text/Util.h"

namespace ORLA {

std::string removeGadgetToken(const char* token, bool persistent) {
    return concat({"sed -i '/", token, "/d' ", USB_CONFIG, persistent ? " " : "",
                   persistent ? USB_CONFIG_PERSISTENT : ""});
}

std::string appendGadgetToken(const char* token, bool persistent) {
    if (persistent) {
        return concat({"echo ", token, " | tee -a ", USB_CONFIG, " ", USB_CONFIG_PERSISTENT});
    }
    return concat({"echo ", token, " >> ", USB_CONFIG});
}

std::string replaceGadgetTokens(const char* token) {
    return concat({"echo ", token, " > ", USB_CONFIG});
}

void switchGadgetFunction(Platform& platform, const GadgetFunction& function, bool enable,
                          const char* caller) {
    platform.logf(LOG_NOTICE, "%s - %s\n", caller,
                  enable ? function.enableText : function.disableText);
    // Removing comes first even when enabling, so repeated enabling leaves one line, not
    // duplicates.
    platform.runShell(removeGadgetToken(function.token, true));
    if (enable) {
        platform.runShell(appendGadgetToken(function.token, true));
    }
}

namespace {

// sed '/TOKEN/d': every line that contains the token is gone.
std::string withoutToken(const std::string& text, const char* token) {
    std::string kept;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        end = end == std::string::npos ? text.size() : end + 1;
        const std::string line = text.substr(start, end - start);
        if (line.find(token) == std::string::npos) {
            kept += line;
        }
        start = end;
    }
    return kept;
}

void appendLine(std::optional<std::string>& content, const char* token) {
    content = content.value_or("") + token + "\n";
}

std::string keptCopy(const char* fixedPath) {
    return std::string(fixedPath) + ".keep";
}

}  // namespace

CheckedGadgetEdit::CheckedGadgetEdit(Platform& platform, const char* caller)
    : platform_(platform),
      caller_(caller),
      running_{USB_CONFIG, std::nullopt, std::nullopt, false},
      persistent_{USB_CONFIG_PERSISTENT, std::nullopt, std::nullopt, false} {}

bool CheckedGadgetEdit::read(const std::string& fixedPath,
                             std::optional<std::string>& content) const {
    std::string text;
    switch (platform_.readFile(platform_.path(fixedPath), text)) {
        case FileRead::Complete:
            content = text;
            return true;
        case FileRead::CannotOpen:
            content.reset();
            return true;
        case FileRead::Failed:
            break;
    }
    return false;
}

void CheckedGadgetEdit::fail(const File& file) {
    failed_ = true;
    failedPath_ = file.fixedPath;
}

void CheckedGadgetEdit::keep() {
    started_ = true;
    for (File* file : {&running_, &persistent_}) {
        if (!read(file->fixedPath, file->before)) {
            fail(*file);
            return;
        }
        file->expected = file->before;
        if (!file->before) {
            continue;
        }
        const std::string copy = keptCopy(file->fixedPath);
        platform_.runShell("cp -p " + std::string(file->fixedPath) + " " + copy);
        std::optional<std::string> kept;
        file->kept = read(copy, kept) && kept == file->before;
        if (!file->kept) {
            // No room for the copy, so none for the edit either: nothing is changed.
            platform_.runShell("rm -f " + copy);
            fail(*file);
            return;
        }
    }
}

void CheckedGadgetEdit::run(const std::string& command) {
    if (!started_) {
        keep();
    }
    if (failed_) {
        return;
    }
    platform_.runShell(command);
    for (const File* file : {&running_, &persistent_}) {
        std::optional<std::string> now;
        if (!read(file->fixedPath, now) || now != file->expected) {
            fail(*file);
            return;
        }
    }
}

void CheckedGadgetEdit::removeToken(const char* token, bool persistent) {
    if (!started_) {
        keep();
    }
    for (File* file : {&running_, &persistent_}) {
        if ((file == &running_ || persistent) && file->expected) {
            file->expected = withoutToken(*file->expected, token);
        }
    }
    run(removeGadgetToken(token, persistent));
}

void CheckedGadgetEdit::appendToken(const char* token, bool persistent) {
    if (!started_) {
        keep();
    }
    appendLine(running_.expected, token);
    if (persistent) {
        appendLine(persistent_.expected, token);
    }
    run(appendGadgetToken(token, persistent));
}

void CheckedGadgetEdit::replaceTokens(const char* token) {
    if (!started_) {
        keep();
    }
    running_.expected = std::string(token) + "\n";
    run(replaceGadgetTokens(token));
}

void CheckedGadgetEdit::switchFunction(const GadgetFunction& function, bool enable) {
    if (failed_) {
        return;  // nothing more runs, so nothing is said
    }
    platform_.logf(LOG_NOTICE, "%s - %s\n", caller_,
                   enable ? function.enableText : function.disableText);
    removeToken(function.token, true);
    if (enable) {
        appendToken(function.token, true);
    }
}

void CheckedGadgetEdit::commit() {
    for (File* file : {&running_, &persistent_}) {
        if (file->kept) {
            platform_.runShell("rm -f " + keptCopy(file->fixedPath));
            file->kept = false;
        }
    }
}

void CheckedGadgetEdit::restore() {
    if (!failed_) {
        commit();
        return;
    }
    bool restored = true;
    for (File* file : {&running_, &persistent_}) {
        std::optional<std::string> now;
        const bool unchanged = read(file->fixedPath, now) && now == file->before;
        if (!unchanged && file->kept) {
            // A rename: it needs no free block, and the copy is the old content.
            platform_.runShell("mv -f " + keptCopy(file->fixedPath) + " " + file->fixedPath);
            file->kept = false;
            if (read(file->fixedPath, now) && now == file->before) {
                continue;
            }
        }
        // A file that was not there is left as the command made it: an empty or missing
        // token file both mean no functions.
        if (unchanged || !file->before) {
            continue;
        }
        std::unique_ptr<FileReplacement> replacement =
            platform_.replaceFile(platform_.path(file->fixedPath), 0644);
        if (replacement) {
            replacement->write(*file->before);
        }
        if (!replacement || !replacement->commit()) {
            restored = false;
        }
    }
    commit();
    if (restored) {
        platform_.logf(LOG_ERR, "%s - cannot edit %s, the old tokens are kept\n", caller_,
                       failedPath_);
    } else {
        platform_.logf(LOG_ERR, "%s - cannot edit %s, the old tokens could not be put back\n",
                       caller_, failedPath_);
    }
}

}  // namespace ORLA

// SPDX-License-Identifier: Apache-2.0
// 2301: flashing the LT7911 bridge chip from the shared image on a thread of its own; 2401:
// how that stands.
#include <syslog.h>

#include <cctype>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "DataHandler.h"
#include "FrozenTexts.h"
#include "platform/DevicePaths.h"
#include "platform/Platform.h"
#include "text/Json.h"
#include "text/Util.h"

namespace ORLA {

namespace {

// A path below the shared image's mount point; with an empty name the mount point with its
// trailing slash, as the mount and umount commands name it.
std::string inImage(const std::string& name) {
    return std::string(UMS_MOUNT_POINT) + "/" + name;
}

// The peer names a file of the shared image: nothing that leaves the mount point.
bool namesFileInImage(const std::string& name) {
    if (name.empty() || name[0] == '/' || name.find('\0') != std::string::npos) {
        return false;
    }
    for (const auto& component : splitString(name, "/")) {
        if (component == "..") {
            return false;
        }
    }
    return true;
}

// "fw.md5" -> "fw.bin", "a.b.md5" -> "a.b.bin", "fw" -> "fw.bin".
std::string firmwareFile(const std::string& name) {
    const auto dot = name.rfind('.');
    return (dot == std::string::npos ? name : name.substr(0, dot)) + ".bin";
}

// A name from a check list that md5sum would read outside the image: an absolute path, a
// ".." component, or "-", which makes it read its standard input and hang the request.
bool leavesImage(const std::string& listed) {
    if (listed == "-" || (!listed.empty() && listed[0] == '/')) {
        return true;
    }
    for (const auto& component : splitString(listed, "/")) {
        if (component == "..") {
            return true;
        }
    }
    return false;
}

// Whether md5sum -c could take a file outside the image from this list line. Errs on the
// side of "yes" and reads every form md5sum accepts: "HASH  name", "HASH *name", one blank
// or tab, "MD5 (name) = HASH" (blanks optional), leading blanks, a '\\' before escaped
// names, CRLF.
bool lineLeavesImage(const std::string& line) {
    size_t at = line.find_first_not_of(" \t");
    if (at == std::string::npos) {
        return false;
    }
    if (line[at] == '\\') {
        ++at;
    }
    std::string entry = line.substr(at);
    if (!entry.empty() && entry.back() == '\r') {
        entry.pop_back();  // md5sum reads CRLF lists too
    }
    const auto open = entry.find('(');
    if (entry.compare(0, 3, "MD5") == 0 && open != std::string::npos) {
        const auto close = entry.rfind(')');  // digests hold no ')'
        const auto length =
            close == std::string::npos || close < open ? std::string::npos : close - open - 1;
        if (leavesImage(entry.substr(open + 1, length))) {
            return true;
        }
    }
    const auto blank = entry.find_first_of(" \t");
    if (blank == std::string::npos) {
        return false;
    }
    const std::string rest = entry.substr(blank + 1);
    const bool marked = !rest.empty() && (rest[0] == ' ' || rest[0] == '*');
    return leavesImage(rest) || (marked && leavesImage(rest.substr(1)));
}

// Reads an md5sum check list. False when a line names a file outside the image (md5sum -c
// would read it; a device node can block it for ever). listsFile tells whether a line in
// the text ("HASH  name") or binary ("HASH *name") form names file: md5sum -c only vouches
// for the files that the list names.
bool readCheckList(const std::string& list, const std::string& file, bool& listsFile) {
    listsFile = false;
    for (const std::string& line : splitString(list, "\n")) {
        if (lineLeavesImage(line)) {
            return false;
        }
        const size_t hashLength = 32;
        if (line.size() <= hashLength + 2 || line[hashLength] != ' ' ||
            (line[hashLength + 1] != ' ' && line[hashLength + 1] != '*')) {
            continue;
        }
        bool hex = true;
        for (size_t i = 0; i < hashLength; ++i) {
            hex = hex && std::isxdigit(static_cast<unsigned char>(line[i]));
        }
        if (!hex) {
            continue;
        }
        std::string listed = line.substr(hashLength + 2);
        if (listed.compare(0, 2, "./") == 0) {
            listed.erase(0, 2);
        }
        listsFile = listsFile || listed == file;
    }
    return true;
}

// The firmware file as one shell word for the tool: a name that starts with '-' would read
// as an option, so it goes as a path.
std::string toolArgument(const std::string& firmware) {
    return shellQuote(firmware[0] == '-' ? "./" + firmware : firmware);
}

}  // namespace

bool DataHandler::lt7911Upgrade(const std::string& request) {
    if (upgradeState.load() == UPGRADE_RUNNING) {
        log(LOG_NOTICE, TEXT_UPGRADE_RUNNING);
        return false;
    }
    upgradeState.store(UPGRADE_IDLE);

    if (platform.runShell(IS_UMS_MOUNTED) != 0) {
        log(LOG_NOTICE, "mount ums image.\n");
        if (platform.runShell(std::string("mount ") + UMS_IMAGE + " " + inImage("")) != 0) {
            log(LOG_NOTICE, "upgrade lt7911 failed: mount ums error.\n");
            return false;
        }
    }

    if (request.find(delimiter) != std::string::npos) {
        // One chip, one flash at a time: the first piece that starts an upgrade ends the
        // request's work.
        forEachObjectPiece(request, delimiter, [&](const rapidjson::Document& doc) {
            const std::string name = jsonString(doc, "name");
            const std::string version = jsonString(doc, "version");
            if (name.empty() || version.empty() || !namesFileInImage(name)) {
                return true;
            }

            const std::string list = inImage(name);
            const std::string listPath = platform.path(list);
            const std::string firmware = firmwareFile(name);
            bool listsFirmware = false;
            std::string listText;
            if (platform.readFile(listPath, listText) == FileRead::CannotOpen ||
                !readCheckList(listText, firmware, listsFirmware)) {
                return true;
            }
            const std::string check = "md5sum -c " + shellQuote(list);
            log(LOG_NOTICE, "Find lt7911 fw: %s\n", check.c_str());
            if (platform.runShellIn(check, UMS_MOUNT_POINT) != 0 || !listsFirmware) {
                return true;
            }

            std::string command =
                std::string("lt7911d_update ") + LT7911_I2C_DEVICE + " " + toolArgument(firmware);

            upgradeState.store(UPGRADE_RUNNING);
            ++upgradesRunning;
            try {
                std::thread(&DataHandler::upgradeThread, this, std::move(command)).detach();
            } catch (const std::system_error&) {
                {
                    std::lock_guard<std::mutex> lock(upgradesMutex);
                    --upgradesRunning;
                }
                upgradesEnded.notify_all();
                upgradeState.store(UPGRADE_FAILED);
                return true;
            }
            sleepSeconds(1);
            log(LOG_NOTICE, "lt7911 upgrade request completed.\n");
            return false;
        });
    }

    const uint32_t state = upgradeState.load();
    if (state == UPGRADE_SUCCEEDED || state == UPGRADE_RUNNING) {
        return true;
    }
    platform.runShellIn("umount " + inImage(""), "/");
    return false;
}

Outcome DataHandler::getUpgradeState() {
    switch (upgradeState.load()) {
        case UPGRADE_IDLE:
        case UPGRADE_SUCCEEDED:
            return Outcome::Success;
        case UPGRADE_RUNNING:
            return Outcome::Other;
        default:
            return Outcome::Failure;
    }
}

// A thread's entry: it owns its copy of the command.
// NOLINTNEXTLINE(performance-unnecessary-value-param)
void DataHandler::upgradeThread(std::string command) {
    log(LOG_NOTICE, "lt7911 updating....\n");
    if (platform.runShellIn(command, UMS_MOUNT_POINT) == 0) {
        platform.runShellIn("umount " + inImage(""), "/");
        upgradeState.store(UPGRADE_SUCCEEDED);
    } else {
        upgradeState.store(UPGRADE_FAILED);
    }
    // Last touch of this handler: once the lock is released waitForUpgrades() may return and
    // the owner go away.
    std::lock_guard<std::mutex> lock(upgradesMutex);
    --upgradesRunning;
    upgradesEnded.notify_all();
}

}  // namespace ORLA

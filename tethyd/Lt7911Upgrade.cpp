/*
 * Flashes the LT7911 chip from a firmware file kept in a disk image. lt7911Upgrade mounts the
 * image, splits the request into JSON pieces and, for the first piece whose md5sum check list
 * passes and names the firmware, starts upgradeThread detached and returns without waiting for its
 * end. The two share upgradeState, which holds one of the four states below, and upgradesRunning,
 * which counts threads that still use the handler. The thread unmounts the image after a
 * successful flash; the request does so when it ends idle or failed.
 */
#include <rapidjson/document.h>
#include <syslog.h>

#include <cctype>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "DataHandler.h"
#include "Platform.h"
#include "Util.h"

namespace ORLA {

namespace {

const char* const kImage = "/userdata/ums_shared.img";
const char* const kMountPoint = "/mnt/ums/";
const char* const kWorkDir = "/mnt/ums";
const char* const kI2cDevice = "/dev/i2c-4";

enum : uint32_t { kIdle = 0, kSucceeded = 1, kFailed = 2, kRunning = 3 };

// A string member with its line feeds removed; empty when absent or not a string.
std::string stringMember(const rapidjson::Document& doc, const char* key) {
    const auto it = doc.FindMember(key);
    if (it == doc.MemberEnd() || !it->value.IsString()) {
        return std::string();
    }
    return removeNewlines(std::string(it->value.GetString(), it->value.GetStringLength()));
}

// The peer names a file of the shared image: nothing that leaves the mount point.
bool namesFileInImage(const std::string& name) {
    if (name.empty() || name[0] == '/' || name.find('\0') != std::string::npos) {
        return false;
    }
    // Whole components are compared: "a..b.md5" passes, "x/../fw.md5" does not.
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

// Whether an md5sum check list has a line for file, in its text ("HASH  name") or binary
// ("HASH *name") form; md5sum -c only vouches for files that the list names.
bool listNames(const std::string& listPath, const std::string& file) {
    std::ifstream list(listPath);
    std::string line;
    while (std::getline(list, line)) {
        const size_t hashLength = 32;
        // 32 hash digits, a space and a type mark take 34 characters, so a line needs at least 35
        // to name a file.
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
        if (listed == file) {
            return true;
        }
    }
    return false;
}

}  // namespace

bool DataHandler::lt7911Upgrade(std::string& request) {
    // Leaves before the umount at the end, which would otherwise act on the image the running
    // flash reads from.
    if (upgradeState.load() == kRunning) {
        log(LOG_NOTICE, "--- upgrade is in prograss\n");
        return false;
    }
    // Clears the result of an earlier upgrade, so the state read at the end belongs to this
    // request.
    upgradeState.store(kIdle);

    if (platform.runShell("df | grep /mnt/um") != 0) {
        log(LOG_NOTICE, "mount ums image.\n");
        if (platform.runShell(std::string("mount ") + kImage + " " + kMountPoint) != 0) {
            log(LOG_NOTICE, "upgrade lt7911 failed: mount ums error.\n");
            return false;
        }
    }

    if (request.find(delimiter) != std::string::npos) {
        // One chip, one flash at a time: the first piece that starts an upgrade ends the
        // request's work.
        bool started = false;
        for (const auto& piece : splitString(request, delimiter)) {
            if (started || piece.empty()) {
                continue;
            }
            rapidjson::Document doc;
            doc.Parse(piece.c_str(), piece.size());
            if (doc.HasParseError() || !doc.IsObject()) {
                continue;
            }
            const std::string name = stringMember(doc, "name");
            const std::string version = stringMember(doc, "version");
            if (name.empty() || version.empty() || !namesFileInImage(name)) {
                continue;
            }

            const std::string listPath = platform.path(kMountPoint + name);
            if (!std::ifstream(listPath).is_open()) {
                continue;
            }
            const std::string check = "md5sum -c " + shellQuote(listPath);
            log(LOG_NOTICE, "Find lt7911 fw: %s\n", check.c_str());
            // Names in the list are relative, so the check runs in the mount point. For
            // "sub/fw.md5" the list must name "sub/fw.bin", the same path the flasher gets.
            if (platform.runShellIn(check, kWorkDir) != 0) {
                continue;
            }

            const std::string firmware = firmwareFile(name);
            if (!listNames(listPath, firmware)) {
                continue;
            }
            std::string command =
                std::string("lt7911d_update ") + kI2cDevice + " " + shellQuote(firmware);

            // Set before the thread exists; set afterwards, it could overwrite the result of a
            // thread that had already finished.
            upgradeState.store(kRunning);
            ++upgradesRunning;
            try {
                std::thread(&DataHandler::upgradeThread, this, std::move(command)).detach();
            } catch (const std::system_error&) {
                // No thread runs to count itself down, so the count is taken back here and the
                // next piece may try.
                --upgradesRunning;
                upgradeState.store(kFailed);
                continue;
            }
            started = true;
            // Gives a flash that fails at once time to say so: within this second the answer
            // becomes false, while a slower one is still kRunning and answered with true.
            sleepSeconds(1);
            log(LOG_NOTICE, "lt7911 upgrade request completed.\n");
        }
    }

    const uint32_t state = upgradeState.load();
    if (state == kSucceeded || state == kRunning) {
        return true;
    }
    // Run from "/" because a shell working inside the mount would keep it busy.
    platform.runShellIn(std::string("umount ") + kMountPoint, "/");
    return false;
}

void DataHandler::upgradeThread(std::string command) {
    log(LOG_NOTICE, "lt7911 updating....\n");
    if (platform.runShellIn(command, kWorkDir) == 0) {
        // Unmounts while the state is still kRunning, so a new request is turned away until the
        // mount is gone.
        platform.runShellIn(std::string("umount ") + kMountPoint, "/");
        upgradeState.store(kSucceeded);
    } else {
        upgradeState.store(kFailed);
    }
    // Last touch of this handler: waitForUpgrades() may return and the owner go away.
    --upgradesRunning;
}

}  // namespace ORLA

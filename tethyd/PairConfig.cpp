// 3201, 3301 and start-up: the pairing configuration file target.ini, read back as pair data
// and rewritten atomically.
#include "PairConfig.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "DataHandler.h"
#include "Platform.h"
#include "Util.h"
#include "rapidjson/document.h"
#include "rapidjson/stringbuffer.h"
#include "rapidjson/writer.h"

namespace ORLA {
namespace {

// Shared by escapeSsid and unescapeSsid; both must agree on this set, or an SSID would not come
// back from the file as it was stored.
bool needsSsidEscape(char c) {
    return c == '"' || c == '\\' || c == '`';
}

// Replaces every occurrence of what, searching on behind each inserted text.
void replaceAll(std::string& text, char what, const char* with) {
    const std::string replacement(with);
    std::string::size_type at = 0;
    while ((at = text.find(what, at)) != std::string::npos) {
        text.replace(at, 1, replacement);
        // The inserted text may contain the searched character, as with backslashes, and searching
        // it again would never end.
        at += replacement.size();
    }
}

// The lines of a text file without their line feeds; a last line without one counts.
// False when the file cannot be opened; readError tells whether reading ended early.
bool readLines(const std::string& path, std::vector<std::string>& lines, bool& readError) {
    readError = false;
    FILE* in = std::fopen(path.c_str(), "re");
    if (in == nullptr) {
        return false;
    }
    char* buffer = nullptr;
    size_t capacity = 0;
    ssize_t length;
    // getline grows and reuses one buffer, which is therefore freed once, after the loop. Building
    // the string from the length keeps NUL bytes inside a line.
    while ((length = ::getline(&buffer, &capacity, in)) >= 0) {
        std::string line(buffer, static_cast<size_t>(length));
        if (!line.empty() && line.back() == '\n') {
            line.pop_back();
        }
        lines.push_back(std::move(line));
    }
    // getline returns -1 both at the end of the file and on an error; the stream's error flag
    // tells them apart.
    readError = std::ferror(in) != 0;
    std::free(buffer);
    std::fclose(in);
    return true;
}

std::string directoryOf(const std::string& path) {
    // "/userdata/cfg/target.ini" gives "/userdata/cfg", "/target.ini" gives "/", and "target.ini"
    // gives ".".
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Makes a rename in the directory survive a power cut.
bool syncDirectory(const std::string& directory) {
    const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

// Owner access alone, since the file holds the Wi-Fi password.
constexpr mode_t TARGET_INI_MODE = 0600;

}  // namespace

// Puts a backslash before each of the three characters: a"b is stored as a\"b. In the worst case
// the text doubles, which is what the reserve allows for.
std::string escapeSsid(const std::string& ssid) {
    std::string out;
    out.reserve(ssid.size() * 2);
    for (char c : ssid) {
        if (needsSsidEscape(c)) {
            out.push_back('\\');
        }
        out.push_back(c);
    }
    return out;
}

std::string unescapeSsid(const std::string& stored) {
    std::string out;
    out.reserve(stored.size());
    for (size_t i = 0; i < stored.size(); ++i) {
        // A backslash is dropped only before a character that escapeSsid would have escaped. One
        // before another character, or at the end of the text, stays: a\b is unchanged, while a\\b
        // becomes a\b.
        if (stored[i] == '\\' && i + 1 < stored.size() && needsSsidEscape(stored[i + 1])) {
            ++i;
        }
        out.push_back(stored[i]);
    }
    return out;
}

// Turns each backslash into four and puts one before each of the other six characters: a\b$
// becomes a\\\\b\$. The log gets the length of the result, not its text. A null platform just
// skips the log.
std::string encode_wifipassd(const std::string& password, Platform* platform) {
    std::string out = password;
    // Backslashes first, so the ones inserted by the later passes stay single.
    replaceAll(out, '\\', "\\\\\\\\");
    replaceAll(out, '"', "\\\"");
    replaceAll(out, '`', "\\`");
    replaceAll(out, '$', "\\$");
    replaceAll(out, '&', "\\&");
    replaceAll(out, '/', "\\/");
    replaceAll(out, '|', "\\|");
    if (platform != nullptr) {
        platform->log(LOG_DEBUG, formatText("%s - output: %zu", "encode_wifipassd", out.size()));
    }
    return out;
}

// Stores the value of a known key in its field. Lines with another start are ignored, and a
// repeated key overwrites the earlier value.
void applyTargetIniLine(PairFields& fields, const std::string& line) {
    struct Key {
        const char* prefix;
        std::string PairFields::*field;
    };
    static const Key keys[] = {
        {"WIFISSID=", &PairFields::wifiSsid},     {"WIFISEC=", &PairFields::wifiSec},
        {"KEYMGMT=", &PairFields::keyMgmt},       {"WIFIPWD=", &PairFields::wifiPwd},
        {"TARGETADDR=", &PairFields::targetAddr}, {"AUTO_PRESENTING=", &PairFields::autoPresenting},
    };
    for (const auto& key : keys) {
        // Searching from position 0 makes this a "starts with" test, so an indented key does not
        // match.
        if (line.rfind(key.prefix, 0) != 0) {
            continue;
        }
        // Cuts at the first equals sign, so WIFIPWD="a=b" keeps the whole a=b.
        std::string value = line.substr(line.find('=') + 1);
        // The size test keeps a lone quote from counting as both the opening and the closing one.
        if (value.size() > 1 && value.front() == '"' && value.back() == '"') {
            value = value.substr(1, value.size() - 2);
        }
        // The SSID is unescaped after its outer quotes are gone. The password keeps its stored
        // form, with the escapes it has in the file.
        if (key.field == &PairFields::wifiSsid) {
            value = unescapeSsid(value);
        }
        fields.*key.field = std::move(value);
        return;
    }
}

PairFields parseTargetIni(const std::string& content) {
    PairFields fields;
    for (const auto& line : splitString(content, "\n")) {
        applyTargetIniLine(fields, line);
    }
    return fields;
}

// Writes the non-empty fields as one JSON object behind a "#": an SSID of x alone gives
// #{"WIFISSID":"x"}. Without the password the text is fit for the log.
std::string buildPairData(const PairFields& fields, bool withPassword) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    auto member = [&writer](const char* name, const std::string& value) {
        if (!value.empty()) {
            writer.Key(name);
            writer.String(value.data(), static_cast<rapidjson::SizeType>(value.size()));
        }
    };
    writer.StartObject();
    member("WIFISSID", fields.wifiSsid);
    member("WIFISEC", fields.wifiSec);
    member("KEYMGMT", fields.keyMgmt);
    if (withPassword) {
        member("WIFIPWD", fields.wifiPwd);
    }
    member("TARGETADDR", fields.targetAddr);
    member("AUTO_PRESENTING", fields.autoPresenting);
    writer.EndObject();
    return "#" + std::string(buffer.GetString(), buffer.GetSize());
}

TargetIniWriter::TargetIniWriter(std::string path) : path_(std::move(path)) {}

TargetIniWriter::~TargetIniWriter() {
    // Leaving the scope with the file open commits what was written so far, rename included, and
    // the result is lost. Callers that need to know the outcome call close() themselves.
    if (file_ != nullptr) {
        close();
    }
}

// Normally opens a temporary file beside the target, which close() renames over it, so readers see
// the old or the new content. If that file cannot be created, the target itself is emptied and
// written. Calling it again while open changes nothing and returns true.
bool TargetIniWriter::open() {
    if (file_ != nullptr) {
        return true;
    }
    failed_ = false;
    inPlace_ = false;
    // fopen(path, "w") writes through a symbolic link; the replacement does the same.
    target_ = path_;
    if (char* real = ::realpath(path_.c_str(), nullptr)) {
        target_ = real;
        std::free(real);
    }
    // Whether the existing file opens for writing, without truncating it yet.
    int fd = ::open(target_.c_str(), O_WRONLY | O_CLOEXEC);
    // A missing file is fine, as it will be created. Other errors end here, because a rename needs
    // just directory rights and would replace a file that refuses writing.
    if (fd < 0 && errno != ENOENT) {
        return false;
    }
    const bool existed = fd >= 0;
    struct stat old {};
    if (existed && ::fstat(fd, &old) != 0) {
        // With the owner unknown, the daemon's own ids make the later fchown keep the file as
        // created.
        old.st_uid = ::geteuid();
        old.st_gid = ::getegid();
    }

    // In the same directory as the target, because rename is atomic within one file system and
    // fails across two.
    tempPath_ = target_ + ".tmp";
    const int tempFd = ::open(
        tempPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, TARGET_INI_MODE);
    if (tempFd >= 0) {
        if (existed) {
            ::close(fd);
            // Keep the owner of the file being replaced; root may not own it.
            if (::fchown(tempFd, old.st_uid, old.st_gid) != 0) {
                // The file then belongs to the daemon, which can still read it.
            }
        }
        ::fchmod(tempFd, TARGET_INI_MODE);  // independent of the umask and of a stale file
        // From here the stream owns the descriptor and fclose releases it; when fdopen fails, it
        // must still be closed by hand.
        file_ = ::fdopen(tempFd, "w");
        if (file_ == nullptr) {
            ::close(tempFd);
            ::unlink(tempPath_.c_str());
            return false;
        }
        return true;
    }

    // No temporary file beside it (e.g. the directory is read-only but the file is not):
    // truncate and write in place as a plain fopen would.
    if (existed) {
        if (::ftruncate(fd, 0) != 0) {
            // Old content may remain behind the new, so close() has to report failure even if the
            // writes succeed.
            failed_ = true;
        }
    } else {
        fd = ::open(target_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, TARGET_INI_MODE);
        if (fd < 0) {
            return false;
        }
    }
    ::fchmod(fd, TARGET_INI_MODE);
    file_ = ::fdopen(fd, "w");
    if (file_ == nullptr) {
        ::close(fd);
        return false;
    }
    // Tells close() that there is no temporary file to rename or remove.
    inPlace_ = true;
    return true;
}

bool TargetIniWriter::isOpen() const {
    return file_ != nullptr;
}

void TargetIniWriter::write(const std::string& text) {
    if (file_ == nullptr || text.empty()) {
        return;
    }
    if (std::fwrite(text.data(), 1, text.size(), file_) != text.size()) {
        // A short write is remembered, not returned: later writes go on, and close() then refuses
        // to replace the target.
        failed_ = true;
    }
}

// The prefix brings the opening quote and this method adds the closing one: WIFISSID=" and x give
// WIFISSID="x" and a line feed. The value is written as it is, so escaping is up to the caller.
void TargetIniWriter::writeLine(const char* prefix, const std::string& value) {
    write(prefix);
    write(value);
    write("\"\n");
}

bool TargetIniWriter::close() {
    if (file_ == nullptr) {
        return false;
    }
    FILE* file = file_;
    // Cleared at once, so a second close() returns false and the destructor does not close the
    // stream again.
    file_ = nullptr;
    bool ok = !failed_;
    // The call stands before "&& ok" in each of these steps, so a failure does not skip the rest
    // and the stream is closed in either case.
    ok = std::fflush(file) == 0 && ok;
    ok = ::fsync(fileno(file)) == 0 && ok;
    ok = std::fclose(file) == 0 && ok;
    if (inPlace_) {
        return ok;
    }
    // The data is synced before the rename; the other way round, a power cut could leave an empty
    // file under the final name.
    if (!ok || ::rename(tempPath_.c_str(), target_.c_str()) != 0) {
        ::unlink(tempPath_.c_str());
        return false;
    }
    // False at this point means that the new content is in place but may not survive a power cut.
    return syncDirectory(directoryOf(target_));
}

// --- DataHandler operations on target.ini ----------------------------------------------

bool DataHandler::getPairData(std::string& pairData) {
    PairFields fields;
    std::vector<std::string> lines;
    bool readError = false;
    // A file that cannot be opened leaves no lines, so the missing SSID below makes the call fail.
    if (!readLines(device().path(TARGET_INI), lines, readError)) {
        log(LOG_ERR, "Open /userdata/cfg/target.ini failed\n");
    }
    for (const auto& line : lines) {
        applyTargetIniLine(fields, line);
    }
    if (fields.wifiSsid.empty()) {
        log(LOG_ERR, "Cannot find SSID!\n");
        return false;
    }
    pairData += buildPairData(fields, true);
    // The peer receives the password; the log gets the same data without it.
    log(LOG_NOTICE, "Pair Data: %s\n", buildPairData(fields, false).c_str());
    return true;
}

bool DataHandler::setAutoPresent(const std::string& payload) {
    if (payload.find(delimiter) == std::string::npos) {
        return false;
    }
    std::string value;
    for (const auto& piece : splitString(payload, delimiter)) {
        if (piece.empty()) {
            continue;
        }
        rapidjson::Document document;
        document.Parse(piece.c_str(), piece.size());
        if (document.HasParseError() || !document.IsObject()) {
            continue;
        }
        const auto member = document.FindMember("auto_present");
        if (member == document.MemberEnd() || !member->value.IsString()) {
            continue;
        }
        // A line feed in the value would start a line of its own in target.ini.
        value =
            removeNewlines(std::string(member->value.GetString(), member->value.GetStringLength()));
        log(LOG_NOTICE, "%s - Get auto preset: %s\n", "setAutoPresent", value.c_str());
        // The first piece with a string auto_present decides; setSerNum, in contrast, lets a later
        // piece win.
        break;
    }

    const std::string path = device().path(TARGET_INI);
    std::vector<std::string> lines;
    bool readError = false;
    // A read that ended early would drop the rest of the file on rewrite.
    if (!readLines(path, lines, readError) || readError) {
        log(LOG_ERR, "%s - Cannot open target.ini", "setAutoPresent");
        return false;
    }
    const std::string autoLine = "AUTO_PRESENTING=\"" + value + "\"";
    bool replaced = false;
    for (auto& line : lines) {
        // Each line with this key is replaced where it stands and the others are kept as read.
        // Without such a line the key goes to the end.
        if (line.rfind("AUTO_PRESENTING=", 0) == 0) {
            line = autoLine;
            replaced = true;
        }
    }
    if (!replaced) {
        lines.push_back(autoLine);
    }

    TargetIniWriter out(path);
    if (!out.open()) {
        return false;
    }
    for (const auto& line : lines) {
        out.write(line + "\n");
    }
    // A write that did not reach the disk leaves the old file; the peer must not hear "stored".
    const bool stored = out.close();
    device().runShell("sync");
    return stored;
}

}  // namespace ORLA

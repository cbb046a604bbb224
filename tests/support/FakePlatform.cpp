// SPDX-License-Identifier: Apache-2.0
// The scripted device and the recording channel that the handler tests run on.
#include "FakePlatform.h"

#include "platform/Led.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tethytest {

// The stream that readCommand hands out: it serves the scripted text piece by piece as fgets would
// and reports each read to the platform. It holds a reference, so the platform must outlive it.
class FakeOutput : public ORLA::CommandOutput {
  public:
    FakeOutput(FakePlatform& platform, std::string command, std::string text)
        : platform_(platform), command_(std::move(command)), text_(std::move(text)) {}

    bool readLine(char* buffer, int size) override {
        {
            std::lock_guard<std::mutex> lock(platform_.mutex_);
            // Calls that find the end count too: reading two lines until false gives a count of
            // three.
            ++platform_.reads_[command_];
        }
        if (size <= 0) {
            return false;
        }
        // Only the terminator fits, so no text is consumed; the result tells whether any is left.
        if (size == 1) {
            buffer[0] = '\0';
            return pos_ < text_.size();
        }
        if (pos_ >= text_.size()) {
            return false;
        }
        size_t n = 0;
        // One place stays free for the terminator. With size 3, "ab\ncd" comes out as "ab", then
        // "\n", then "cd".
        while (n + 1 < static_cast<size_t>(size) && pos_ < text_.size()) {
            const char c = text_[pos_++];
            buffer[n++] = c;
            if (c == '\n') {
                break;
            }
        }
        buffer[n] = '\0';
        return true;
    }

    // The status is looked up at closing time, so a test can still set it after the command was
    // opened. A command without an entry closes with 0.
    int close() override {
        std::lock_guard<std::mutex> lock(platform_.mutex_);
        auto it = platform_.closeStatus.find(command_);
        return it == platform_.closeStatus.end() ? 0 : it->second;
    }

  private:
    FakePlatform& platform_;
    std::string command_;
    std::string text_;
    size_t pos_ = 0;
};

// Returns a copy made under the lock, so a caller can walk it while other threads go on recording.
std::vector<std::string> FakePlatform::events() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
}

std::vector<std::pair<int, std::string>> FakePlatform::logs() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return logs_;
}

// Works on the copy from events(), which takes mutex_ itself; holding the lock here as well would
// deadlock.
std::vector<std::string> FakePlatform::eventsWith(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& e : events()) {
        if (e.compare(0, prefix.size(), prefix) == 0) {
            out.push_back(e);
        }
    }
    return out;
}

std::vector<std::string> FakePlatform::logTexts() const {
    std::vector<std::string> out;
    for (const auto& l : logs()) {
        out.push_back(l.second);
    }
    return out;
}

int FakePlatform::readCount(const std::string& command) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = reads_.find(command);
    return it == reads_.end() ? 0 : it->second;
}

void FakePlatform::record(const std::string& event) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(event);
}

// Forgets only what was recorded. Scripted results, outputs and hooks stay in force.
void FakePlatform::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.clear();
    logs_.clear();
    reads_.clear();
}

// The hook runs after the event is recorded and before the result is looked up, so it can still
// change the outcome, and it runs for unstartable commands too. It is called without mutex_ held,
// so it may record events itself.
int FakePlatform::runShell(const std::string& command) {
    record("system: " + command);
    if (onShell) {
        onShell(command, "");
    }
    if (unstartable.count(command)) {
        return -1;
    }
    auto it = results.find(command);
    return it == results.end() ? 0 : it->second;
}

// The directory appears in the event and goes to the hook, but results are keyed by the command
// alone: the same command gives the same result in every directory.
int FakePlatform::runShellIn(const std::string& command, const std::string& workDir) {
    record("system@" + workDir + ": " + command);
    if (onShell) {
        onShell(command, workDir);
    }
    if (unstartable.count(command)) {
        return -1;
    }
    auto it = results.find(command);
    return it == results.end() ? 0 : it->second;
}

// Null stands for a command that could not start. A command without scripted output does start,
// and its first readLine returns false.
std::unique_ptr<ORLA::CommandOutput> FakePlatform::readCommand(const std::string& command) {
    record("popen: " + command);
    if (unstartable.count(command)) {
        return nullptr;
    }
    auto it = outputs.find(command);
    return std::make_unique<FakeOutput>(*this, command,
                                        it == outputs.end() ? std::string() : it->second);
}

// The arguments joined by spaces form the key, so {"ls", "-l"} is looked up as "ls -l" in the same
// tables that the shell calls use.
int FakePlatform::runProgram(const std::vector<std::string>& argv) {
    std::string line;
    for (const auto& a : argv) {
        line += (line.empty() ? "" : " ") + a;
    }
    record("exec: " + line);
    if (onProgram) {
        onProgram(argv);
    }
    if (unstartable.count(line)) {
        return -1;
    }
    auto it = results.find(line);
    return it == results.end() ? 0 : it->second;
}

// Only records the pause, so tests don't wait for it.
void FakePlatform::sleepMs(unsigned milliseconds) {
    record("sleep: " + std::to_string(milliseconds));
}

int FakePlatform::sendSignal(pid_t pid, int signal) {
    record("kill: " + std::to_string(pid) + " " + std::to_string(signal));
    return killResult;
}

// On failure names is left untouched; on success its old content is replaced, not added to.
bool FakePlatform::readDirectory(const std::string& directory, std::vector<std::string>& names) {
    record("opendir: " + directory);
    auto it = directories.find(directory);
    if (it == directories.end()) {
        return false;
    }
    names = it->second;
    return true;
}

// Plain concatenation, so fixedPath needs its leading slash: root "/tmp/x" and "/etc/a" give
// "/tmp/x/etc/a".
std::string FakePlatform::path(const std::string& fixedPath) const {
    return root_.empty() ? fixedPath : root_ + fixedPath;
}

// Works on the real file system with the path as given. The root is not added here, so the caller
// must have passed the path through path() first.
ORLA::FileRead FakePlatform::readFile(const std::string& path, std::string& content) {
    return ORLA::readPosixFile(path, content);
}

std::unique_ptr<ORLA::FileReplacement> FakePlatform::replaceFile(const std::string& path,
                                                                 unsigned mode) {
    return ORLA::replacePosixFile(path, mode);
}

bool FakePlatform::discardUnfinishedReplacement(const std::string& path) {
    return ORLA::discardUnfinishedPosixReplacement(path);
}

// Both lists are filled under one lock: logs_ keeps the priority, while events_ shows where the
// message fell among the other actions.
void FakePlatform::log(int priority, const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    logs_.emplace_back(priority, text);
    events_.push_back("log: " + text);
}

std::vector<std::string> deviceTrace(const FakePlatform& platform,
                                     const std::vector<std::string>& stripPrefixes) {
    std::vector<std::string> out;
    for (const std::string& event : platform.events()) {
        if (event.rfind("log: ", 0) == 0) {
            continue;
        }
        std::string item = event;
        for (ORLA::LedState code : {ORLA::LED_PAIRING, ORLA::LED_UPDATING, ORLA::LED_PAIR_COMPLETED,
                                    ORLA::LED_UPDATE_FAIL, ORLA::LED_DP_CHECK}) {
            // Compares the untouched event, so LED commands are recognised whatever prefixes are
            // to be stripped.
            if (event == "system: " + ORLA::ledSignalCommand(code)) {
                item = "LED " + std::to_string(static_cast<int>(code));
            }
        }
        // Prefixes are tried in order on what the previous one left: "system: " then "sh " turns
        // "system: sh a" into "a", while the reverse order leaves "sh a".
        for (const std::string& prefix : stripPrefixes) {
            if (item.rfind(prefix, 0) == 0) {
                item = item.substr(prefix.size());
            }
        }
        out.push_back(item);
    }
    return out;
}

// The attempt is recorded even when the port is closed; only the return value tells the two apart.
int RecordingChannel::sendCode(uint16_t code) {
    platform_.record("sendCode: " + std::to_string(code));
    return portOpen ? 0 : 1;
}

// Null data or a length of zero or less is recorded as empty text; a negative length would
// otherwise become a huge size.
int RecordingChannel::sendMessage(uint16_t code, char* data, int32_t length) {
    std::string text = data == nullptr || length <= 0
                           ? std::string()
                           : std::string(data, static_cast<size_t>(length));
    platform_.record("sendMessage: " + std::to_string(code) + " " + text);
    return portOpen ? 0 : 1;
}

// Tag 1 with fields a and b is recorded as "sendString: 0x00000001 a,b".
int RecordingChannel::sendString(uint32_t tag, const std::vector<std::string>& fields) {
    char hexTag[16];
    std::snprintf(hexTag, sizeof hexTag, "0x%08x", static_cast<unsigned>(tag));
    std::string text = hexTag;
    for (size_t i = 0; i < fields.size(); ++i) {
        text += (i == 0 ? " " : ",") + fields[i];
    }
    platform_.record("sendString: " + text);
    return portOpen ? 0 : 1;
}

// Closing twice returns 0, then 1, and sends after the first close return 1.
int RecordingChannel::closePort() {
    platform_.record("closePort");
    const int rc = portOpen ? 0 : 1;
    portOpen = false;
    return rc;
}

std::vector<std::string> RecordingChannel::replies() const {
    std::vector<std::string> out;
    for (const auto& e : platform_.events()) {
        if (e.rfind("send", 0) == 0) {
            out.push_back(e);
        }
    }
    return out;
}

TempDir::TempDir() {
    // A writable array, because mkdtemp puts the final name in place of the X characters.
    char tmpl[] = "/tmp/tethytest.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::string command = "rm -rf '" + path_ + "'";
    if (std::system(command.c_str()) != 0) {
        // Leftovers under /tmp are harmless.
    }
}

// Creates one level at a time, since mkdir makes no parents. Its result is ignored, so levels that
// already exist do no harm.
void TempDir::mkdirs(const std::string& rel) const {
    std::string full = path_;
    std::stringstream parts(rel);
    std::string part;
    while (std::getline(parts, part, '/')) {
        if (part.empty()) {
            continue;
        }
        full += "/" + part;
        ::mkdir(full.c_str(), 0755);
    }
}

// rel must start with '/', as it is appended directly to the directory's path. For "/etc/a" the
// parent "/etc" is created first; "/a" needs no parent.
void TempDir::write(const std::string& rel, const std::string& content) const {
    const auto slash = rel.rfind('/');
    if (slash != std::string::npos && slash > 0) {
        mkdirs(rel.substr(0, slash));
    }
    std::ofstream out(path_ + rel, std::ios::binary | std::ios::trunc);
    out << content;
}

// A file that can't be opened reads as empty text; exists() tells it from an empty file.
std::string TempDir::read(const std::string& rel) const {
    std::ifstream in(path_ + rel, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// True for directories as well; stat follows links, so a dangling link counts as absent.
bool TempDir::exists(const std::string& rel) const {
    struct stat st;
    return ::stat((path_ + rel).c_str(), &st) == 0;
}

}  // namespace tethytest

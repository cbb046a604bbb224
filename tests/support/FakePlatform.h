// SPDX-License-Identifier: Apache-2.0
// Test stand-ins for the device seam and the channel, recording every call in order.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "link/DevCommunication.h"
#include "platform/Platform.h"

namespace tethytest {

// A scripted device: records every call as one event line, in order, and answers from
// tables. Event lines:
//   "system: CMD"        runShell
//   "system@DIR: CMD"    runShellIn
//   "popen: CMD"         readCommand (also when it cannot start)
//   "exec: A B C"        runProgram, argv joined by single spaces
//   "sleep: MS"          sleepMs
//   "kill: PID SIG"      sendSignal
//   "opendir: DIR"       readDirectory
//   "log: TEXT"          log (text as given; the priority is in logs)
// A RecordingChannel shares the event list, so replies interleave with device calls.
class FakePlatform : public ORLA::Platform {
  public:
    // root: a directory that stands for "/" for path(); empty maps paths unchanged.
    explicit FakePlatform(std::string root = "") : root_(std::move(root)) {}

    // Output of a command started with readCommand, by exact command text.
    std::map<std::string, std::string> outputs;
    // Commands (shell, popen, or an exec line) that cannot be started.
    std::set<std::string> unstartable;
    // Results by command text (runShell/runShellIn: wait status; runProgram, keyed by the
    // exec line: exit status); a missing entry gives 0.
    std::map<std::string, int> results;
    // pclose status by popen command text; missing gives 0.
    std::map<std::string, int> closeStatus;
    // readDirectory listings; a directory not listed cannot be opened.
    std::map<std::string, std::vector<std::string>> directories;
    // Called after every recorded shell command (text, working directory or ""), for side
    // effects such as a script creating a file. May change results for the command.
    std::function<void(const std::string& command, const std::string& workDir)> onShell;
    // Called after every runProgram.
    std::function<void(const std::vector<std::string>& argv)> onProgram;
    // Result of sendSignal.
    int killResult = 0;

    std::vector<std::string> events() const;
    std::vector<std::pair<int, std::string>> logs() const;
    // Events that start with prefix, in order (e.g. "system: ").
    std::vector<std::string> eventsWith(const std::string& prefix) const;
    // Log texts only, in order.
    std::vector<std::string> logTexts() const;
    // Number of readLine calls made on outputs of this command.
    int readCount(const std::string& command) const;
    void record(const std::string& event);
    void clear();

    int runShell(const std::string& command) override;
    int runShellIn(const std::string& command, const std::string& workDir) override;
    std::unique_ptr<ORLA::CommandOutput> readCommand(const std::string& command) override;
    int runProgram(const std::vector<std::string>& argv) override;
    void sleepMs(unsigned milliseconds) override;
    int sendSignal(pid_t pid, int signal) override;
    bool readDirectory(const std::string& directory, std::vector<std::string>& names) override;
    std::string path(const std::string& fixedPath) const override;
    // The real read, unrecorded: the files lie below the root.
    ORLA::FileRead readFile(const std::string& path, std::string& content) override;
    void log(int priority, const std::string& text) override;
    // The real replacement, unrecorded: paths lie below the root, and the tests look at the
    // files it leaves.
    std::unique_ptr<ORLA::FileReplacement> replaceFile(const std::string& path,
                                                       unsigned mode) override;
    bool discardUnfinishedReplacement(const std::string& path) override;

  private:
    friend class FakeOutput;
    std::string root_;
    mutable std::mutex mutex_;
    std::vector<std::string> events_;
    std::vector<std::pair<int, std::string>> logs_;
    std::map<std::string, int> reads_;
};

// The device calls of platform in order, logs left out: LED signals as "LED n", and the given
// prefixes (e.g. "system: ") cut off the events that start with them.
std::vector<std::string> deviceTrace(const FakePlatform& platform,
                                     const std::vector<std::string>& stripPrefixes);

// A channel that never touches a port: records its sends as events on a FakePlatform.
//   "sendCode: N"
//   "sendMessage: N TEXT"   (TEXT is the first `length` bytes of data)
//   "sendString: 0xTAG A,B" (the tag as a number, then the fields; the channel encodes them)
//   "closePort"
class RecordingChannel : public ORLA::DevCommunication {
  public:
    explicit RecordingChannel(FakePlatform& fake) : platform_(fake) {}
    int sendCode(uint16_t code) override;
    int sendMessage(uint16_t code, char* data, int32_t length) override;
    int sendString(uint32_t tag, const std::vector<std::string>& fields) override;
    int closePort() override;

    // Replies in order, in the event-line form.
    std::vector<std::string> replies() const;
    bool portOpen = true;

  private:
    FakePlatform& platform_;
};

// A fresh directory under /tmp that is removed with the object.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    // Writes a file below the directory (parents created); rel is like "/etc/version".
    void write(const std::string& rel, const std::string& content) const;
    std::string read(const std::string& rel) const;
    bool exists(const std::string& rel) const;
    void mkdirs(const std::string& rel) const;

  private:
    std::string path_;
};

}  // namespace tethytest

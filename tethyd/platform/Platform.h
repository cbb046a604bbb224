// SPDX-License-Identifier: Apache-2.0
// The device seam: everything the daemon's command handling does to the operating system.
#pragma once

#include <sys/types.h>

#include <cstdarg>
#include <memory>
#include <string>
#include <vector>

#include "text/Util.h"

namespace ORLA {

// Output of a command started for reading (popen).
class CommandOutput {
  public:
    virtual ~CommandOutput() = default;
    // fgets semantics: at most size - 1 bytes, stopping after a line feed, always terminated.
    // False when nothing could be read (end of output or error).
    virtual bool readLine(char* buffer, int size) = 0;
    // pclose: the command's wait status, -1 on error.
    virtual int close() = 0;
};

// How a read of a whole file went.
enum class FileRead {
    Complete,
    CannotOpen,  // nothing read
    Failed,      // a read failed; what came before it was kept
};

// A file being replaced: the new content is written, then committed in one step.
class FileReplacement {
  public:
    virtual ~FileReplacement() = default;
    // A failed write makes the commit fail.
    virtual void write(const std::string& text) = 0;
    // The new content takes the old one's place; false when anything failed (the old file
    // then stays, unless it had to be rewritten in place). Dropping the object uncommitted
    // leaves the old file.
    virtual bool commit() = 0;
};

// The only way the daemon's command handling touches the device: shell, programs, time,
// signals, directories, fixed paths, file reads and replacement, and the system log.
// Production talks to the C library; tests script it. (The serial link and its driver use
// their port directly.)
class Platform {
  public:
    virtual ~Platform() = default;

    // Runs the command with /bin/sh -c, like system(3) but without system's process-wide
    // SIGINT ignore (which would swallow a shutdown request): the wait status, -1 when no
    // shell could be started.
    virtual int runShell(const std::string& command) = 0;
    // Like runShell, but the shell runs with workDir as its working directory. The
    // process's own working directory is never changed.
    virtual int runShellIn(const std::string& command, const std::string& workDir) = 0;
    // popen(3) for reading; null when the command cannot be started.
    virtual std::unique_ptr<CommandOutput> readCommand(const std::string& command) = 0;
    // Runs argv[0] (searched on PATH) with no shell: its exit status, -1 when it could not
    // be started or did not exit normally.
    virtual int runProgram(const std::vector<std::string>& argv) = 0;
    // Sleeps the whole time, resuming after signals.
    virtual void sleepMs(unsigned milliseconds) = 0;
    // kill(2).
    virtual int sendSignal(pid_t pid, int signal) = 0;
    // The entry names of a directory in directory order ("." and ".." included, as readdir
    // gives them); false when it cannot be opened.
    virtual bool readDirectory(const std::string& directory, std::vector<std::string>& names) = 0;
    // Where a fixed device path (for example /userdata/cfg/target.ini) really is.
    virtual std::string path(const std::string& fixedPath) const = 0;
    // The bytes of the file at path (already resolved with path()), appended to content.
    virtual FileRead readFile(const std::string& path, std::string& content) = 0;
    // syslog(3) of one finished line.
    virtual void log(int priority, const std::string& text) = 0;
    // Starts replacing the file at path (already resolved with path()) with a new one of the
    // given mode; null when it cannot be opened for writing (a directory, for example).
    virtual std::unique_ptr<FileReplacement> replaceFile(const std::string& path,
                                                         unsigned mode) = 0;
    // Removes the temporary file that a replacement of path left when the process was killed
    // before its commit; true when there was one.
    virtual bool discardUnfinishedReplacement(const std::string& path) = 0;
    // The same for a line still to be formatted. Production hands the format to vsyslog(3),
    // so the line is formatted once, straight into the message; here it is formatted and
    // passed to log.
    virtual void vlog(int priority, const char* format, va_list args)
        __attribute__((format(printf, 3, 0))) {
        std::string text;
        if (formatInto(text, format, args)) {
            log(priority, text);
        }
    }
    // A line still to be formatted, through vlog.
    // NOLINTNEXTLINE(cert-dcl50-cpp): printf-style, the format attribute checks every call
    void logf(int priority, const char* format, ...) __attribute__((format(printf, 3, 4))) {
        va_list args;
        va_start(args, format);
        vlog(priority, format, args);
        va_end(args);
    }
};

// The production file read: open(2) and read(2) to the end.
FileRead readPosixFile(const std::string& path, std::string& content);

// The production file replacement: a temporary file beside it (mode, the old file's owner),
// synced and renamed over it, then the directory synced; through a symbolic link to the file
// it points to. When no temporary file can be made there, the file is truncated and written in
// place.
std::unique_ptr<FileReplacement> replacePosixFile(const std::string& path, unsigned mode);
// The temporary file beside it, when it is a plain file (nothing else is ours to remove).
bool discardUnfinishedPosixReplacement(const std::string& path);

// The production platform: the C library, the real file system and syslog.
std::unique_ptr<Platform> makePosixPlatform();

}  // namespace ORLA

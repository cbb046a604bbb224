// SPDX-License-Identifier: Apache-2.0
// The production side of the device seam: the C library, the real file system, syslog.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "platform/Platform.h"

// <unistd.h> declares it only under _GNU_SOURCE.
extern char** environ;  // NOLINT(readability-redundant-declaration)

namespace ORLA {
namespace {

class PipeOutput final : public CommandOutput {
  public:
    explicit PipeOutput(FILE* pipe) : pipe_(pipe) {}
    // Reaps the child when the caller dropped the object without closing it; after an explicit
    // close this does nothing.
    ~PipeOutput() override { close(); }

    bool readLine(char* buffer, int size) override {
        return pipe_ != nullptr && std::fgets(buffer, size, pipe_) != nullptr;
    }

    int close() override {
        if (pipe_ == nullptr) {
            return -1;
        }
        const int status = pclose(pipe_);
        // Clearing the pointer makes a later readLine return false and a later close return -1, so
        // the stream is never closed twice.
        pipe_ = nullptr;
        return status;
    }

  private:
    FILE* pipe_;
};

// Spawns argv and waits for it; returns the wait status or -1.
int spawnAndWait(const char* file, char* const argv[], const char* workDir, bool searchPath) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Without the chdir the command would run in the daemon's own directory.
    if (workDir != nullptr && posix_spawn_file_actions_addchdir_np(&actions, workDir) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return -1;
    }
    pid_t pid = -1;
    // The null attributes leave the child with the caller's signal mask, and environ hands it the
    // daemon's environment. The search on PATH applies only to a file name without a slash.
    const int rc = searchPath ? posix_spawnp(&pid, file, &actions, nullptr, argv, environ)
                              : posix_spawn(&pid, file, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    // The spawn functions return the error number itself, so a failure is any nonzero value, not
    // just -1.
    if (rc != 0) {
        return -1;
    }
    int status = 0;
    // An interrupted wait is repeated; giving up there would leave the child unreaped and its
    // status lost.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    return status;
}

}  // namespace

FileRead readPosixFile(const std::string& path, std::string& content) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return FileRead::CannotOpen;
    }
    char buffer[4096];
    FileRead result = FileRead::Complete;
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            // Appends only the n bytes just read, so short reads and embedded zero bytes are kept
            // as they are. What the caller already had in content stays in front.
            content.append(buffer, static_cast<size_t>(n));
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            // An interrupted read falls through and is tried again; any other error ends the loop,
            // with the earlier chunks still in content.
            result = FileRead::Failed;
            break;
        }
    }
    ::close(fd);
    return result;
}

namespace {

class PosixPlatform : public Platform {
  public:
    // Not system(3): it ignores SIGINT for the whole process while it waits, so a SIGINT
    // during a command on the receive thread would be lost and the daemon would not stop.
    int runShell(const std::string& command) override {
        char* const argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"),
                              const_cast<char*>(command.c_str()), nullptr};
        // The result is the raw wait status, not the exit code: a command that exits with 3 gives
        // 768 (3 << 8) on Linux.
        return spawnAndWait("/bin/sh", argv, nullptr, false);
    }

    int runShellIn(const std::string& command, const std::string& workDir) override {
        char* const argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"),
                              const_cast<char*>(command.c_str()), nullptr};
        return spawnAndWait("/bin/sh", argv, workDir.c_str(), false);
    }

    std::unique_ptr<CommandOutput> readCommand(const std::string& command) override {
        // The seam's own shell: no peer text reaches it unquoted (shellQuote).
        FILE* pipe = popen(command.c_str(), "r");  // NOLINT(cert-env33-c)
        if (pipe == nullptr) {
            return nullptr;
        }
        return std::make_unique<PipeOutput>(pipe);
    }

    int runProgram(const std::vector<std::string>& argv) override {
        if (argv.empty()) {
            return -1;
        }
        std::vector<char*> args;
        args.reserve(argv.size() + 1);
        for (const auto& arg : argv) {
            args.push_back(const_cast<char*>(arg.c_str()));
        }
        args.push_back(nullptr);
        const int status = spawnAndWait(args[0], args.data(), nullptr, true);
        if (status < 0 || !WIFEXITED(status)) {
            return -1;
        }
        // 127 is what a spawned child reports when the program could not be executed.
        return WEXITSTATUS(status);
    }

    void sleepMs(unsigned milliseconds) override {
        // Split so that the nanoseconds stay below one second, as nanosleep requires: 1500 ms
        // becomes 1 s and 500000000 ns.
        timespec left{static_cast<time_t>(milliseconds / 1000U),
                      static_cast<long>(milliseconds % 1000U) * 1000000L};
        // An interrupted nanosleep writes the remaining time back into left, so the next round
        // sleeps only the rest.
        while (nanosleep(&left, &left) != 0 && errno == EINTR) {
        }
    }

    int sendSignal(pid_t pid, int signal) override { return kill(pid, signal); }

    bool readDirectory(const std::string& directory, std::vector<std::string>& names) override {
        DIR* dir = opendir(directory.c_str());
        if (dir == nullptr) {
            return false;
        }
        // Cleared only once the directory is open, so a failed call leaves the caller's list
        // untouched.
        names.clear();
        while (const dirent* entry = readdir(dir)) {
            names.emplace_back(entry->d_name);
        }
        closedir(dir);
        return true;
    }

    std::string path(const std::string& fixedPath) const override { return fixedPath; }

    FileRead readFile(const std::string& path, std::string& content) override {
        return readPosixFile(path, content);
    }

    std::unique_ptr<FileReplacement> replaceFile(const std::string& path, unsigned mode) override {
        return replacePosixFile(path, mode);
    }

    bool discardUnfinishedReplacement(const std::string& path) override {
        return discardUnfinishedPosixReplacement(path);
    }

    void log(int priority, const std::string& text) override {
        // The text goes in as an argument, so a percent sign in it is logged literally.
        syslog(priority, "%s", text.c_str());
    }

    void vlog(int priority, const char* format, va_list args) override
        __attribute__((format(printf, 3, 0))) {
        vsyslog(priority, format, args);
    }
};

}  // namespace

std::unique_ptr<Platform> makePosixPlatform() {
    return std::make_unique<PosixPlatform>();
}

}  // namespace ORLA

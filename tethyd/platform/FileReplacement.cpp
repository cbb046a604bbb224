// SPDX-License-Identifier: Apache-2.0
// Replacing a file so that a power cut leaves the old or the new content, never a truncated one.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "platform/Platform.h"

namespace ORLA {
namespace {

std::string directoryOf(const std::string& path) {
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

class PosixFileReplacement : public FileReplacement {
  public:
    PosixFileReplacement(FILE* file, std::string target, std::string tempPath, bool inPlace,
                         bool failed)
        : file_(file),
          target_(std::move(target)),
          tempPath_(std::move(tempPath)),
          inPlace_(inPlace),
          failed_(failed) {}

    ~PosixFileReplacement() override {
        if (file_ != nullptr) {
            // Not committed: the old file stays (in place it is already gone).
            std::fclose(file_);
            if (!inPlace_) {
                ::unlink(tempPath_.c_str());
            }
        }
    }

    void write(const std::string& text) override {
        if (file_ == nullptr || text.empty()) {
            return;
        }
        if (std::fwrite(text.data(), 1, text.size(), file_) != text.size()) {
            failed_ = true;
        }
    }

    bool commit() override {
        if (file_ == nullptr) {
            return false;
        }
        FILE* file = file_;
        file_ = nullptr;
        bool ok = !failed_;
        ok = std::fflush(file) == 0 && ok;
        ok = ::fsync(fileno(file)) == 0 && ok;
        ok = std::fclose(file) == 0 && ok;
        if (inPlace_) {
            return ok;
        }
        if (!ok || ::rename(tempPath_.c_str(), target_.c_str()) != 0) {
            ::unlink(tempPath_.c_str());
            return false;
        }
        return syncDirectory(directoryOf(target_));
    }

  private:
    FILE* file_;
    std::string target_;  // the path with symbolic links resolved: the file that is replaced
    std::string tempPath_;
    bool inPlace_;
    bool failed_;  // a write failed
};

// The file a replacement of path replaces: fopen(path, "w") writes through a symbolic link,
// and the replacement does the same.
std::string replacedFile(const std::string& path) {
    std::string target = path;
    if (char* real = ::realpath(path.c_str(), nullptr)) {
        target = real;
        std::free(real);
    }
    return target;
}

std::string temporaryOf(const std::string& target) {
    return target + ".tmp";
}

}  // namespace

bool discardUnfinishedPosixReplacement(const std::string& path) {
    const std::string tempPath = temporaryOf(replacedFile(path));
    struct stat st {};
    return ::lstat(tempPath.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           ::unlink(tempPath.c_str()) == 0;
}

std::unique_ptr<FileReplacement> replacePosixFile(const std::string& path, unsigned mode) {
    const auto fileMode = static_cast<mode_t>(mode);
    std::string target = replacedFile(path);
    // Whether the existing file opens for writing, without truncating it yet.
    int fd = ::open(target.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0 && errno != ENOENT) {
        return nullptr;
    }
    const bool existed = fd >= 0;
    struct stat old {};
    if (existed && ::fstat(fd, &old) != 0) {
        old.st_uid = ::geteuid();
        old.st_gid = ::getegid();
    }

    std::string tempPath = temporaryOf(target);
    const int tempFd =
        ::open(tempPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, fileMode);
    if (tempFd >= 0) {
        if (existed) {
            ::close(fd);
            // Keep the owner of the file being replaced; root may not own it.
            if (::fchown(tempFd, old.st_uid, old.st_gid) != 0) {
                // The file then belongs to the daemon, which can still read it.
            }
        }
        ::fchmod(tempFd, fileMode);  // independent of the umask and of a stale file
        FILE* file = ::fdopen(tempFd, "w");
        if (file == nullptr) {
            ::close(tempFd);
            ::unlink(tempPath.c_str());
            return nullptr;
        }
        return std::make_unique<PosixFileReplacement>(file, std::move(target), std::move(tempPath),
                                                      false, false);
    }

    // No temporary file beside it (e.g. the directory is read-only but the file is not):
    // truncate and write in place as a plain fopen would.
    bool failed = false;
    if (existed) {
        if (::ftruncate(fd, 0) != 0) {
            failed = true;
        }
    } else {
        fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, fileMode);
        if (fd < 0) {
            return nullptr;
        }
    }
    ::fchmod(fd, fileMode);
    FILE* file = ::fdopen(fd, "w");
    if (file == nullptr) {
        ::close(fd);
        return nullptr;
    }
    return std::make_unique<PosixFileReplacement>(file, std::move(target), std::move(tempPath),
                                                  true, failed);
}

}  // namespace ORLA

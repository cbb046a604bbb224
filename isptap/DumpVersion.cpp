// SPDX-License-Identifier: Apache-2.0
// The version probe: the search table, the library scan and its strings(1) fallback.
#include "DumpVersion.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "DumpClient.h"
#include "Shell.h"
#include "ShellQuote.h"

namespace isptap {

namespace {

// The tool's own version text, matched by operators' scripts: not the project version.
const char kToolVersion[] = "v2.2";
const char kLibraryName[] = "librkaiq";
const char kVersionPattern[] = "AIQ v";

// Searched in this order after the environment's directories. A trailing slash does no harm:
// "/lib/" gives "/lib//librkaiq.so", which names the same file as with one slash.
const char* const kBuiltinDirectories[] = {
    "/lib/", "/lib64/", "/oem/usr/lib", "/usr/lib", "/vendor/lib", "/system/lib", "", "",
};
constexpr size_t kBuiltinRows = sizeof kBuiltinDirectories / sizeof kBuiltinDirectories[0];
constexpr size_t kExportOutputLimit = 4095;
constexpr size_t kMaxRun = 4095;
constexpr size_t kMinRun = 4;

// Shared by the whole process: loadSearchPath replaces it and printVersions walks it, without a
// lock.
std::vector<std::string> librarySearchPath(kSearchPathEntries);

// Printable in the C locale, or a tab.
struct RunBytes {
    std::array<bool, 256> table{};
    RunBytes() {
        // Bytes from 0x7f up and control bytes such as newline stay false, so they end a run.
        for (int c = 0x20; c < 0x7f; ++c) {
            table[c] = true;
        }
        table['\t'] = true;
    }
};
const RunBytes kRunBytes;

// Rebuilds text runs from a file read in blocks. The open run is kept in run_ between feed calls,
// so a text split across two blocks is still matched whole. Both pattern and text are held by
// reference and must outlive the collector.
class RunCollector {
  public:
    RunCollector(const char* pattern, std::string& text, bool listAll)
        : pattern_(pattern), text_(text), listAll_(listAll) {
        run_.reserve(kMaxRun);
    }

    // Feeds bytes; true once the scan is done (first match without listAll).
    bool feed(const unsigned char* data, size_t length) {
        size_t i = 0;
        while (i < length) {
            if (!kRunBytes.table[data[i]]) {
                if (!run_.empty() && endRun()) {
                    return true;
                }
                ++i;
                continue;
            }
            size_t spanEnd = i;
            while (spanEnd < length && kRunBytes.table[data[spanEnd]]) {
                ++spanEnd;
            }
            // A run of 5000 bytes shows the split: the first 4095 become one run, the next byte is
            // dropped, and the remaining 904 start a new run. When the run is already full, room
            // is 0 and only the drop happens.
            size_t room = kMaxRun - run_.size();
            if (spanEnd - i <= room) {
                run_.append(reinterpret_cast<const char*>(data + i), spanEnd - i);
                i = spanEnd;
                continue;
            }
            // The byte that would make the run longer than the limit ends it and is lost.
            run_.append(reinterpret_cast<const char*>(data + i), room);
            if (endRun()) {
                return true;
            }
            i += room + 1;
        }
        return false;
    }

    // Call once after the last block: a run that reaches the end of the file has no following byte
    // to close it.
    bool finish() { return !run_.empty() && endRun(); }
    bool matched() const { return matched_; }

  private:
    // The run is cleared whether or not it matched, so the next one starts empty. True asks the
    // caller to stop scanning.
    bool endRun() {
        bool done = false;
        if (run_.size() >= kMinRun && run_.find(pattern_) != std::string::npos) {
            text_ += run_;
            text_ += '\n';
            matched_ = true;
            done = !listAll_;
        }
        run_.clear();
        return done;
    }

    const char* pattern_;
    std::string& text_;
    bool listAll_;
    bool matched_ = false;
    std::string run_;
};

}  // namespace

// For example, '/a::/b' in quotes gives "/a" and "/b", then the 8 built-in rows, then 20 empty
// entries. Without a complete pair of single quotes, only the built-in rows and the padding
// remain.
std::vector<std::string> parseSearchPath(const std::string& exportOutput) {
    std::vector<std::string> entries;
    size_t open = exportOutput.find('\'');
    size_t close = open == std::string::npos ? open : exportOutput.find('\'', open + 1);
    if (close != std::string::npos) {
        // 30 - 8 = 22, which keeps room for every built-in row however long the variable is.
        const size_t fromEnvironment = kSearchPathEntries - kBuiltinRows;
        std::string value = exportOutput.substr(open + 1, close - open - 1);
        size_t start = 0;
        while (start <= value.size() && entries.size() < fromEnvironment) {
            size_t end = value.find(':', start);
            if (end == std::string::npos) {
                end = value.size();
            }
            if (end > start) {
                entries.push_back(
                    value.substr(start, std::min(end - start, kSearchPathEntryLength)));
            }
            start = end + 1;
        }
    }
    for (const char* row : kBuiltinDirectories) {
        entries.emplace_back(row);
    }
    // At most 22 + 8 entries exist here, so this only pads and never cuts off a built-in row.
    entries.resize(kSearchPathEntries);
    return entries;
}

void loadSearchPath() {
    std::string output;
    if (runCommand("export  | grep LD_LIBRARY_PATH", output, true) > 0) {
        // If the cut removes the closing quote, the parser finds no complete value and uses the
        // built-in rows alone.
        if (output.size() > kExportOutputLimit) {
            output.resize(kExportOutputLimit);
        }
        librarySearchPath = parseSearchPath(output);
    } else {
        librarySearchPath = parseSearchPath("");
    }
}

int scanLibrary(const char* file, const char* pattern, std::string& text, bool listAll) {
    int fd = open(file, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        fprintf(stderr, "open %s error.\n", file);
        return 0;
    }
    RunCollector collector(pattern, text, listAll);
    unsigned char buffer[64 * 1024];
    bool done = false;
    while (!done) {
        ssize_t count = read(fd, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            collector.finish();
            break;
        }
        done = collector.feed(buffer, static_cast<size_t>(count));
    }
    close(fd);
    return collector.matched() ? 1 : 0;
}

// The fallback runs only when the direct scan found nothing, so text never receives the same match
// from both. The scan compares pattern literally while grep reads it as a regular expression, so a
// pattern with special characters could match differently in the two.
int DumpVersion::readLibraryVersion(const std::string& file, const char* pattern,
                                    std::string& text) {
    int found = scanLibrary(file.c_str(), pattern, text, listAll);
    if (found != 0) {
        return found;
    }
    // The path comes from the environment: it reaches the shell only as one quoted word, and
    // a relative one gets "./" so that a leading '-' or '@' is not read as options.
    std::string path = file.empty() || file[0] == '/' ? file : "./" + file;
    std::string command =
        "strings " + tethy::shellQuote(path) + " | grep " + tethy::shellQuote(pattern);
    return runCommand(command.c_str(), text, listAll);
}

// Loads the table first, since until then it holds only empty entries. Finding no library is not a
// failure: the tool version and header are still printed, and the result reflects only the final
// write.
bool DumpVersion::printVersions() {
    loadSearchPath();
    std::string text = "isptap version:";
    text += kToolVersion;
    text += "\n\n";
    char header[1024];
    snprintf(header, sizeof header, "----------------- %s version -----------------\n",
             kLibraryName);
    text += header;
    for (const std::string& entry : librarySearchPath) {
        std::string file = entry + "/" + kLibraryName + ".so";
        // The access check passes over absent files without an error message or a shell start. A
        // readable library with no version text does not end the search; the next directory is
        // tried.
        if (access(file.c_str(), R_OK) == 0 &&
            readLibraryVersion(file, kVersionPattern, text) > 0) {
            break;
        }
    }
    text += "\n";
    return writeAll(STDOUT_FILENO, text.data(), text.size());
}

}  // namespace isptap

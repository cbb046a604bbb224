// SPDX-License-Identifier: Apache-2.0
// The version probe: the tool's own version and the camera-engine library's, found on the
// library search path.
#pragma once

#include <string>
#include <vector>

namespace isptap {

// Prints the tool's version and the version text found in the camera-engine library on the
// library search path.
class DumpVersion {
  public:
    DumpVersion() = default;
    virtual ~DumpVersion() = default;

    // false: print only the first matching text of the library; true: every one.
    void setListAll(bool all) { listAll = all; }
    bool printVersions();

    // Scans file for runs holding pattern, then falls back to strings(1); the count found.
    int readLibraryVersion(const std::string& file, const char* pattern, std::string& text);

  private:
    bool listAll = false;
};

constexpr size_t kSearchPathEntries = 30;
constexpr size_t kSearchPathEntryLength = 1023;

// The search table from the output of "export | grep LD_LIBRARY_PATH": the directories of the
// first single-quoted value (at most 22, empty ones skipped), then the built-in rows, then
// empty entries up to 30.
std::vector<std::string> parseSearchPath(const std::string& exportOutput);

// Fills the process's search table from the environment as the shell exports it.
void loadSearchPath();

// Collects runs of at least 4 printable characters or tabs (a run is cut at 4095 characters,
// and the byte that would have made it longer is dropped) and appends each run containing
// pattern, with a line end, to text. Without listAll it stops at the first. Returns 1 when a
// run matched, else 0; a file that cannot be opened is reported on standard error.
int scanLibrary(const char* file, const char* pattern, std::string& text, bool listAll);

}  // namespace isptap

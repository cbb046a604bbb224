// SPDX-License-Identifier: Apache-2.0
// The version probe scans a library of up to 100 MB; its cost is measured against a plain
// buffered read of the same file, so the ratio says what the run collection adds on top of
// the I/O, whatever the machine.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "DumpVersion.h"

namespace {

constexpr size_t kLibrarySize = 100u << 20;

// Binary stretches mixed with printable runs of varying length, roughly like a shared
// library; no run carries the pattern, so every scan reads the whole file.
std::string makeLibrary() {
    char pattern[] = "/tmp/isptap-bench-XXXXXX";
    int fd = mkstemp(pattern);
    if (fd < 0) {
        perror("mkstemp");
        exit(1);
    }
    uint64_t state = 0x9e3779b97f4a7c15u;
    auto next = [&state] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    std::vector<char> block;
    size_t written = 0;
    while (written < kLibrarySize) {
        block.clear();
        while (block.size() < (1u << 20)) {
            for (size_t n = next() % 48; n > 0; --n) {
                block.push_back(static_cast<char>(next() % 32));
            }
            size_t run = next() % 64 == 0 ? 200 + next() % 5000 : 1 + next() % 40;
            for (size_t n = 0; n < run; ++n) {
                block.push_back(static_cast<char>(' ' + next() % 95));
            }
        }
        if (write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) {
            perror("write");
            exit(1);
        }
        written += block.size();
    }
    close(fd);
    return pattern;
}

double plainRead(const std::string& file) {
    auto start = std::chrono::steady_clock::now();
    int fd = open(file.c_str(), O_RDONLY);
    static char buffer[64 * 1024];
    uint64_t sum = 0;
    for (ssize_t got; (got = read(fd, buffer, sizeof buffer)) > 0;) {
        sum += static_cast<unsigned char>(buffer[got - 1]);
    }
    close(fd);
    benchmark::DoNotOptimize(sum);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double scan(const std::string& file) {
    auto start = std::chrono::steady_clock::now();
    std::string text;
    benchmark::DoNotOptimize(isptap::scanLibrary(file.c_str(), "AIQ v", text, true));
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::string libraryFile;

void BM_ScanLibraryVersusRead(benchmark::State& state) {
    const std::string& file = libraryFile;
    plainRead(file);  // into the page cache for both
    double readSeconds = 0;
    double scanSeconds = 0;
    // The library's loop idiom: the variable only steps the iterations.
    for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores)
        double baseline = plainRead(file);
        double scanned = scan(file);
        readSeconds += baseline;
        scanSeconds += scanned;
        state.SetIterationTime(scanned);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kLibrarySize));
    state.counters["scan_over_read"] = scanSeconds / readSeconds;
}
BENCHMARK(BM_ScanLibraryVersusRead)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    libraryFile = makeLibrary();
    benchmark::RunSpecifiedBenchmarks();
    unlink(libraryFile.c_str());
    benchmark::Shutdown();
    return 0;
}

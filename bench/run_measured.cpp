// SPDX-License-Identifier: Apache-2.0
// Starts a program for the bench figures.
//
//   bench_run --stamp FILE PROGRAM [ARG]...   writes CLOCK_MONOTONIC ns to FILE, then execs
//   bench_run PROGRAM [ARG]...                runs it, then prints "wall_ns maxrss_kB status"
//                                             on standard error (its standard output is the
//                                             program's)
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

int64_t nowNs() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 4 && std::strcmp(argv[1], "--stamp") == 0) {
        FILE* stamp = std::fopen(argv[2], "w");
        if (stamp == nullptr) {
            std::perror(argv[2]);
            return 1;
        }
        std::fprintf(stamp, "%lld\n", static_cast<long long>(nowNs()));
        std::fclose(stamp);
        execvp(argv[3], argv + 3);
        std::perror(argv[3]);
        return 127;
    }
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_run [--stamp FILE] PROGRAM [ARG]...\n");
        return 64;
    }
    const int64_t start = nowNs();
    const pid_t pid = fork();
    if (pid == 0) {
        execvp(argv[1], argv + 1);
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    if (pid < 0 || wait4(pid, &status, 0, &usage) != pid) {
        std::perror("bench_run");
        return 1;
    }
    const int64_t wall = nowNs() - start;
    // A pipeline's shell waits for its commands: their peak shows in the shell's children.
    rusage children{};
    getrusage(RUSAGE_CHILDREN, &children);
    std::fprintf(stderr, "%lld %ld %d\n", static_cast<long long>(wall),
                 usage.ru_maxrss > children.ru_maxrss ? usage.ru_maxrss : children.ru_maxrss,
                 WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    return 0;
}

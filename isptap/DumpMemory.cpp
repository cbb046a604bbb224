// SPDX-License-Identifier: Apache-2.0
// The clock-rate and memory-use probes: the commands they run and the text they print.
#include "DumpMemory.h"

#include <unistd.h>

#include <cstdio>
#include <string>

#include "DumpClient.h"
#include "Shell.h"

namespace isptap {

namespace {

// Collects the output of shell commands under headings in one string and writes it in a single
// step. printFrequencies walks a table of headings and commands, while printMemory runs its
// commands in a fixed order. What was gathered before a command came back empty is still written,
// and the result of both methods tells only whether that write succeeded.
struct Section {
    const char* name;
    const char* command;
};

const Section kFrequencySections[] = {
    {" cpu freq ", "cat /sys/devices/system/cpu/cpu1/cpufreq/scaling_cur_freq"},
    {" vpu freq ", "cat /sys/kernel/debug/clk/clk_summary | grep vdec"},
    {" gpu freq ", "cat /sys/kernel/debug/clk/clk_scmi_gpu/clk_rate"},
    {" gpu utils ", "cat /sys/devices/platform/fde60000.gpu/utilisation"},
    {" rga freq ", "cat /sys/kernel/debug/clk/clk_summary | grep -E rga"},
};

bool writeProbe(const std::string& text) {
    if (!writeAll(STDOUT_FILENO, text.data(), text.size())) {
        printf("Failed to write while dumping memory \n");
        return false;
    }
    return true;
}

// The DRM memory counts; the section stops at the first grep that finds nothing.
void appendMemoryDump(std::string& text) {
    appendHeader(" memory dump ", text);
    if (runCommand("cat sys/kernel/debug/dri/0/mm_dump | grep total", text, true) == 0) {
        return;
    }
    // Takes the output of the next two commands, which is not printed; only numbers derived from
    // their return values reach text.
    std::string scratch;
    char line[1024];
    int used = runCommand("cat sys/kernel/debug/dri/0/mm_dump | grep used", scratch, true);
    if (used == 0) {
        return;
    }
    // A return value of 43 prints 42, left-aligned and padded to 20 columns so that the free
    // number can follow on the same line.
    snprintf(line, sizeof line, "used number : %-20d", used - 1);
    text += line;
    int freeCount = runCommand("cat sys/kernel/debug/dri/0/mm_dump | grep free", scratch, true);
    if (freeCount == 0) {
        return;
    }
    snprintf(line, sizeof line, " free number : %-20d", freeCount - 1);
    text += line;
    text += "\n";
}

}  // namespace

bool DumpMemory::printFrequencies() {
    std::string text;
    for (const Section& section : kFrequencySections) {
        appendHeader(section.name, text);
        // The return value is not checked, so a command that yields nothing does not stop the
        // later sections.
        runCommand(section.command, text, true);
        text += "\n";
    }
    return writeProbe(text);
}

bool DumpMemory::printMemory() {
    std::string text;
    appendHeader(" memory info ", text);
    runCommand("free", text, true);
    text += "\n";
    appendMemoryDump(text);
    return writeProbe(text);
}

}  // namespace isptap

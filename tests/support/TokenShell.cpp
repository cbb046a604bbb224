// SPDX-License-Identifier: Apache-2.0
// The token-file commands of the gadget switches, carried out on files below a test's root.
#include "TokenShell.h"

#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <vector>

namespace tethytest {
namespace {

std::vector<std::string> words(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> out;
    for (std::string w; in >> w;) {
        out.push_back(w);
    }
    return out;
}

bool readAll(const std::string& path, std::string& content) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return false;
    }
    std::ostringstream s;
    s << in.rdbuf();
    content = s.str();
    return true;
}

void writeAll(const std::string& path, const std::string& content, bool append) {
    std::ofstream(path, append ? std::ios::binary | std::ios::app : std::ios::binary) << content;
}

}  // namespace

void TokenShell::install(FakePlatform& platform) {
    platform.onShell = [this](const std::string& command, const std::string&) { run(command); };
}

bool TokenShell::isFull(const std::string& file) const {
    const std::string suffix = ".keep";
    if (full.count(file)) {
        return true;
    }
    return file.size() > suffix.size() &&
           file.compare(file.size() - suffix.size(), suffix.size(), suffix) == 0 &&
           full.count(file.substr(0, file.size() - suffix.size()));
}

void TokenShell::run(const std::string& command) {
    static const std::regex copy(R"(cp -p (\S+) (\S+))");
    static const std::regex move(R"(mv -f (\S+) (\S+))");
    static const std::regex remove(R"(rm -f (\S+))");
    static const std::regex sed(R"(sed -i '/(\w+)/d' (.+))");
    static const std::regex tee(R"(echo (\w+) \| tee -a (.+))");
    static const std::regex put(R"(echo (\w+) (>>?) (\S+))");
    std::smatch m;
    if (std::regex_match(command, m, copy)) {
        std::string content;
        if (readAll(root_ + m[1].str(), content)) {
            writeAll(root_ + m[2].str(), isFull(m[2]) && !copiesFit ? "" : content, false);
        }
    } else if (std::regex_match(command, m, move)) {
        std::rename((root_ + m[1].str()).c_str(), (root_ + m[2].str()).c_str());
    } else if (std::regex_match(command, m, remove)) {
        std::remove((root_ + m[1].str()).c_str());
    } else if (std::regex_match(command, m, sed)) {
        for (const std::string& file : words(m[2])) {
            std::string old;
            if (!readAll(root_ + file, old)) {
                continue;  // sed: can't read
            }
            std::string kept;
            std::istringstream lines(old);
            for (std::string line; std::getline(lines, line);) {
                if (line.find(m[1].str()) == std::string::npos) {
                    kept += line + "\n";
                }
            }
            writeAll(root_ + file, isFull(file) ? "" : kept, false);
        }
    } else if (std::regex_match(command, m, tee)) {
        for (const std::string& file : words(m[2])) {
            writeAll(root_ + file, isFull(file) ? "" : m[1].str() + "\n", true);
        }
    } else if (std::regex_match(command, m, put)) {
        const std::string file = m[3];
        writeAll(root_ + file, isFull(file) ? "" : m[1].str() + "\n", m[2] == ">>");
    }
}

}  // namespace tethytest

// SPDX-License-Identifier: Apache-2.0
// The texts for people that list the commands: the protocol reference, the bash completion and
// the man page, each checked against the command tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "CommandTable.h"
#include "Commands.h"
#include "SourceTree.h"

namespace {

using tooltest::topDir;

std::vector<std::string> lines(const std::string& rel) {
    std::ifstream in(topDir() + "/" + rel);
    EXPECT_TRUE(in) << rel;
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) {
        out.push_back(line);
    }
    return out;
}

std::set<uint16_t> codesIn(const std::string& text) {
    static const std::regex code(R"(\b[1-9]\d{3}\b)");
    std::set<uint16_t> out;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), code);
         it != std::sregex_iterator(); ++it) {
        out.insert(static_cast<uint16_t>(std::stoi(it->str())));
    }
    return out;
}

std::vector<std::string> cells(const std::string& row) {
    std::vector<std::string> out;
    std::istringstream in(row);
    std::string cell;
    std::getline(in, cell, '|');  // before the first bar
    while (std::getline(in, cell, '|')) {
        const auto b = cell.find_first_not_of(' ');
        const auto e = cell.find_last_not_of(' ');
        out.push_back(b == std::string::npos ? "" : cell.substr(b, e - b + 1));
    }
    if (!out.empty() && out.back().empty()) {
        out.pop_back();
    }
    return out;
}

struct DocRow {
    std::string tool;
    std::set<uint16_t> replies;
};

TEST(ProtocolDocument, ListsEveryCodeOfTheTableWithItsRepliesAndNothingElse) {
    std::map<uint16_t, DocRow> rows;
    std::set<uint16_t> headed;
    bool inTable = false;
    for (const std::string& line : lines("docs/protocol.md")) {
        if (line.rfind("## ", 0) == 0) {
            inTable = line == "## Command table";
        }
        if (line.rfind("### ", 0) == 0) {
            const auto codes = codesIn(line);
            headed.insert(codes.begin(), codes.end());
        }
        if (!inTable || line.rfind("| ", 0) != 0) {
            continue;
        }
        const auto c = cells(line);
        if (c.size() != 5 || c[0].empty() || !std::isdigit(static_cast<unsigned char>(c[0][0]))) {
            continue;
        }
        const auto code = static_cast<uint16_t>(std::stoi(c[0]));
        EXPECT_EQ(rows.count(code), 0u) << code << " is listed twice";
        std::string tool = c[2];
        tool = tool.substr(1, tool.find_first_of(" `", 1) - 1);
        rows[code] = {tool, codesIn(c[4])};
    }

    for (const protocol::Command& command : protocol::kCommands) {
        SCOPED_TRACE(command.code);
        if (rows.count(command.code) == 0) {
            ADD_FAILURE() << "not in the document's command table";
            continue;
        }
        std::set<uint16_t> replies;
        for (const protocol::Reply& reply : command.replies) {
            if (reply.code != 0) {
                replies.insert(reply.code);
            }
        }
        EXPECT_EQ(rows[command.code].replies, replies);
        EXPECT_EQ(rows[command.code].tool, command.name);
        EXPECT_EQ(headed.count(command.code), 1u) << "no section of the document is headed by it";
    }
    for (const auto& row : rows) {
        EXPECT_NE(protocol::findCommand(row.first), nullptr)
            << row.first << " is documented but not a command";
    }
}

// Every command the tool takes: the protocol's and the tool's own.
std::set<std::string> toolCommands() {
    std::set<std::string> names;
    for (const protocol::Command& command : protocol::kCommands) {
        names.insert(command.name);
    }
    for (const tethyctl::Command& command : tethyctl::kCommands) {
        names.insert(command.name);
    }
    return names;
}

std::string fileText(const std::string& rel) {
    std::string all;
    for (const std::string& line : lines(rel)) {
        all += line + "\n";
    }
    return all;
}

TEST(UserDocs, CompletionOffersEveryCommand) {
    const std::string script = fileText("tethyctl/share/tethyctl.bash");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(script, m, std::regex("local commands=\"([^\"]*)\"")));
    std::set<std::string> offered;
    std::istringstream words(m[1].str());
    for (std::string w; words >> w;) {
        offered.insert(w);
    }
    EXPECT_EQ(offered, toolCommands());
}

// The arguments of a roff request line, quotes removed and \- read as a hyphen.
std::vector<std::string> roffArgs(const std::string& line) {
    std::vector<std::string> out;
    std::string arg;
    bool quoted = false;
    bool any = false;
    for (std::size_t i = line.find(' '); i != std::string::npos && i < line.size(); ++i) {
        const char c = line[i];
        if (c == '"') {
            quoted = !quoted;
            any = true;
        } else if (c == ' ' && !quoted) {
            if (any) {
                out.push_back(arg);
            }
            arg.clear();
            any = false;
        } else if (c == '\\' && i + 1 < line.size() && line[i + 1] == '-') {
            arg += '-';
            any = true;
            ++i;
        } else {
            arg += c;
            any = true;
        }
    }
    if (any) {
        out.push_back(arg);
    }
    return out;
}

TEST(UserDocs, ManPageDescribesEveryCommand) {
    // In COMMANDS each entry is ".TP", then the command in bold: the first argument of .B or
    // .BI, or every other one of .BR (two names of one command).
    std::set<std::string> described;
    bool inCommands = false;
    bool tagNext = false;
    for (const std::string& line : lines("tethyctl/share/tethyctl.1")) {
        if (line.rfind(".SH", 0) == 0) {
            inCommands = line == ".SH COMMANDS";
        }
        if (!inCommands) {
            continue;
        }
        if (tagNext) {
            const auto args = roffArgs(line);
            const std::string macro = line.substr(0, line.find(' '));
            for (std::size_t i = 0; i < args.size(); i += 2) {
                const std::string word = args[i].substr(0, args[i].find_first_of(" \\"));
                described.insert(word);
                if (macro != ".BR") {
                    break;
                }
            }
        }
        tagNext = line == ".TP";
    }
    for (const std::string& name : toolCommands()) {
        EXPECT_EQ(described.count(name), 1u) << name << " has no entry";
    }
}

}  // namespace

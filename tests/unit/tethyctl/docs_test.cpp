// SPDX-License-Identifier: Apache-2.0
// The texts for people that list the commands: the protocol reference, the bash completion and
// the man page, each checked against the command tables.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "CommandTable.h"
#include "SourceTree.h"
#include "protocol/Commands.h"
#include "protocol/Link.h"

namespace {

using tooltest::topDir;

// Compares the texts written for people with the tables the program is built from. The tests read
// a file below topDir() through lines() or fileText(), pull names or codes out of it with small
// parsers, and compare them with what kCommands or kSecurityTypes hold. The completion script is
// also run: completions() starts a real bash on it and collects what it offers. A file that cannot
// be opened is recorded as a failure in lines() and read as empty, and the calling test goes on
// with that.
std::vector<std::string> lines(const std::string& rel) {
    std::ifstream in(topDir() + "/" + rel);
    EXPECT_TRUE(in) << rel;
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) {
        out.push_back(line);
    }
    return out;
}

// Collects the four-digit numbers that stand as words of their own and do not begin with 0. From
// "1802, 1803, 12345" it takes 1802 and 1803; the word boundaries keep 12345 out. Repeats collapse
// in the set, and four digits fit a uint16_t.
std::set<uint16_t> codesIn(const std::string& text) {
    static const std::regex code(R"(\b[1-9]\d{3}\b)");
    std::set<uint16_t> out;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), code);
         it != std::sregex_iterator(); ++it) {
        out.insert(static_cast<uint16_t>(std::stoi(it->str())));
    }
    return out;
}

// Splits a table row at its bars and trims the spaces around each cell. "| 1001 | | alive |" gives
// "1001", "" and "alive": an empty cell in the middle keeps its place, so that later columns keep
// their index.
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
    // Blank text after the last bar would count as a cell of its own and is dropped. When the row
    // ends right at its last bar, an empty last column is dropped instead, and the row then falls
    // short of the five cells asked for below.
    if (!out.empty() && out.back().empty()) {
        out.pop_back();
    }
    return out;
}

// What the document says about one request code: the command name from the third column and the
// reply codes from the fifth.
struct DocRow {
    std::string tool;
    std::set<uint16_t> replies;
};

// Reads the document once for two things: the rows of the command table, keyed by request code,
// and the codes that appear in third-level headings anywhere. The two loops after it check both
// directions, so a code missing on either side fails.
TEST(ProtocolDocument, ListsEveryCodeOfTheTableWithItsRepliesAndNothingElse) {
    std::map<uint16_t, DocRow> rows;
    std::set<uint16_t> headed;
    bool inTable = false;
    for (const std::string& line : lines("docs/protocol.md")) {
        // Only second-level headings open or close the table's section. "### " does not match
        // here, as its third character is not a space, so a subsection leaves inTable as it was.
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
        // Drops the header, the separator and rows of another shape. The empty check must come
        // before c[0][0], and the cast is needed because isdigit is undefined for negative char
        // values.
        if (c.size() != 5 || c[0].empty() || !std::isdigit(static_cast<unsigned char>(c[0][0]))) {
            continue;
        }
        const auto code = static_cast<uint16_t>(std::stoi(c[0]));
        EXPECT_EQ(rows.count(code), 0u) << code << " is listed twice";
        std::string tool = c[2];
        // Cuts the name out of its code quotes: "`usb --adb on`" has its next space at index 4, so
        // three characters from index 1 are kept, "usb".
        tool = tool.substr(1, tool.find_first_of(" `", 1) - 1);
        rows[code] = {tool, codesIn(c[4])};
    }

    for (const tethy::protocol::Command& command : tethy::protocol::kCommands) {
        SCOPED_TRACE(command.code);
        // Tested before rows[] is used, since operator[] would insert an empty row for a missing
        // code and give two misleading mismatches in place of one clear message.
        if (rows.count(command.code) == 0) {
            ADD_FAILURE() << "not in the document's command table";
            continue;
        }
        std::set<uint16_t> replies;
        for (const tethy::protocol::Reply& reply : command.replies) {
            // Entries with code 0 are left out, so a command without replies has to match a cell
            // that names no codes.
            if (reply.code != 0) {
                replies.insert(reply.code);
            }
        }
        EXPECT_EQ(rows[command.code].replies, replies);
        EXPECT_EQ(rows[command.code].tool, command.name);
        EXPECT_EQ(headed.count(command.code), 1u) << "no section of the document is headed by it";
    }
    for (const auto& row : rows) {
        EXPECT_NE(tethy::protocol::findCommand(row.first), nullptr)
            << row.first << " is documented but not a command";
    }
}

// Every command the tool takes: the protocol's and the tool's own.
std::set<std::string> toolCommands() {
    // A set, so a name that stands in both tables counts once.
    std::set<std::string> names;
    for (const tethy::protocol::Command& command : tethy::protocol::kCommands) {
        names.insert(command.name);
    }
    for (const tethyctl::Command& command : tethyctl::kCommands) {
        names.insert(command.name);
    }
    return names;
}

// Joins the lines again for patterns that span several of them. The last line gets a newline even
// if the file has none there, which a pattern ending in a newline relies on.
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
    // Comparing whole sets catches a command that is missing as well as a word that is no command;
    // order and repeats do not matter.
    EXPECT_EQ(offered, toolCommands());
}

// The arguments of a roff request line, quotes removed and \- read as a hyphen.
std::vector<std::string> roffArgs(const std::string& line) {
    std::vector<std::string> out;
    std::string arg;
    bool quoted = false;
    // Tells an empty quoted argument from no argument: "" sets it and yields an empty string,
    // while a run of spaces yields nothing.
    bool any = false;
    // Starts at the first space, which leaves the macro's name out; a line without a space has no
    // arguments. The line .BR a "b c" gives "a" and "b c".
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
            // Steps over the hyphen that follows the backslash, or it would be added a second
            // time.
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
            // Takes arguments 0, 2, 4 and so on, because .BR alternates bold and roman: .BR a ", "
            // b names a and b, with the roman comma between them. Other macros stop after the
            // first argument.
            for (std::size_t i = 0; i < args.size(); i += 2) {
                // Cuts at a space or a backslash, where an option or a font escape begins. Hyphens
                // written \- were already turned into plain ones by roffArgs, so they do not cut a
                // name short.
                const std::string word = args[i].substr(0, args[i].find_first_of(" \\"));
                described.insert(word);
                if (macro != ".BR") {
                    break;
                }
            }
        }
        // Set after the tag was handled, so that .TP marks just the line that follows it.
        tagNext = line == ".TP";
    }
    for (const std::string& name : toolCommands()) {
        EXPECT_EQ(described.count(name), 1u) << name << " has no entry";
    }
}

// What a completion function offers for the words of a command line: COMP_WORDS as readline
// splits them without bash-completion ("--opt=v" as "--opt" "=" "v"), or as bash-completion's
// _init_completion -n = keeps them.
std::set<std::string> completions(const std::vector<std::string>& words, bool bashCompletion) {
    // Builds one bash script that loads the completion, sets the words and the cursor, calls
    // _tethyctl and prints COMPREPLY with one entry a line.
    std::string script = "source '" + topDir() + "/tethyctl/share/tethyctl.bash'\n";
    if (bashCompletion) {
        // Defines _init_completion in the script itself, so the test does not depend on an
        // installed bash-completion. It hands the words on unsplit, which keeps "--opt=v" in one
        // piece.
        script +=
            "_init_completion() { cur=${COMP_WORDS[COMP_CWORD]}; "
            "prev=${COMP_WORDS[COMP_CWORD-1]}; words=(\"${COMP_WORDS[@]}\"); "
            "cword=$COMP_CWORD; }\n";
    }
    script += "COMP_WORDS=(";
    for (const std::string& w : words) {
        // Single quotes stop bash from expanding a word, so a word given here must not contain a
        // single quote.
        script += " '" + w + "'";
    }
    // Puts the cursor on the last word: {"tethyctl", "--"} gives COMP_CWORD=1. An empty list would
    // make size() - 1 wrap around.
    script += ")\nCOMP_CWORD=" + std::to_string(words.size() - 1) +
              "\n_tethyctl\nprintf '%s\\n' \"${COMPREPLY[@]}\"\n";
    // A file of its own: the sanitizer builds run this test at the same time.
    std::string file = ::testing::TempDir() + "/completion.XXXXXX";
    // mkstemp replaces the X's in the string itself, so file holds the real name from here on.
    const int fd = ::mkstemp(file.data());
    EXPECT_GE(fd, 0);
    if (fd >= 0) {
        ::close(fd);
    }
    // The unnamed stream is destroyed at the end of this statement, which writes and closes the
    // file before bash opens it.
    std::ofstream(file) << script;
    std::FILE* out = ::popen(("bash " + file + " 2>&1").c_str(), "r");
    EXPECT_NE(out, nullptr);
    std::vector<std::string> offered;
    char line[4096];
    while (out != nullptr && std::fgets(line, sizeof line, out) != nullptr) {
        std::string l(line);
        // Every line must end in a newline within fgets's 4095 characters: without one, find gives
        // npos and resize throws.
        l.resize(l.find('\n'));
        // printf writes one empty line when COMPREPLY has no entries; that is not an offer.
        if (!l.empty()) {
            offered.push_back(l);
        }
    }
    // Its output has ended, so bash has read the whole script.
    ::unlink(file.c_str());
    if (out != nullptr) {
        ::pclose(out);
    }
    std::set<std::string> unique(offered.begin(), offered.end());
    EXPECT_EQ(unique.size(), offered.size()) << "offered twice";
    return unique;
}

TEST(UserDocs, CompletionOffersWhatAppliesWhereItApplies) {
    struct Case {
        std::vector<std::string> words;
        bool bashCompletion;
        std::set<std::string> has;
        // A case states only what has to be there and what must not. With both sets empty it still
        // runs the check for double offers in completions().
        std::set<std::string> lacks;
    };
    // The form of an offer follows the way the line is split. With "=" as a word of its own the
    // value alone is offered, wpa3mix; for the single word --wifisec=wpa3 the offer repeats the
    // option, --wifisec=wpa3mix, because it replaces the whole word.
    const Case cases[] = {
        {{"tethyctl", "--"}, false, {"--version", "--no-wait", "--json", "--help"}, {"--capture"}},
        {{"tethyctl", "alive", "--"},
         false,
         {"--no-wait", "--json", "--device"},
         {"--version", "--capture", "--no-confirm", "--essid"}},
        {{"tethyctl", "monitor", "--"},
         false,
         {"--capture", "--json", "--device"},
         {"--no-wait", "--no-confirm", "--version"}},
        {{"tethyctl", "update-result", "--"}, false, {"--timeout"}, {"--no-wait", "--no-confirm"}},
        {{"tethyctl", "update-failed", "--"}, false, {"--no-confirm", "--no-wait"}, {}},
        {{"tethyctl", "ports", "--"}, false, {"--json"}, {"--no-wait", "--timeout"}},
        {{"tethyctl", "lt7911-upgrade", "--"}, false, {"--name", "--version"}, {}},
        {{"tethyctl", "--wifisec", "=", "wpa3"}, false, {"wpa3sae/aes", "wpa3mix"}, {"wpaeap"}},
        {{"tethyctl", "--wifisec", "="}, false, {"none", "wpaeap"}, {"=none"}},
        {{"tethyctl", "--wifisec=wpa3"},
         true,
         {"--wifisec=wpa3sae/aes", "--wifisec=wpa3mix"},
         {"wpa3mix"}},
        {{"tethyctl", "--device", "=", "/dev/x", "pair", "--es"}, false, {"--essid"}, {}},
        {{"tethyctl", "--device=/dev/x", "usb", "--adb="}, true, {"--adb=on", "--adb=off"}, {}},
        {{"tethyctl", "po"}, false, {"ports"}, {}},
        // Devices each once: a by-id link and the node it names are both paths, not twins.
        {{"tethyctl", "-d", "/dev/"}, false, {}, {}},
    };
    for (const Case& c : cases) {
        std::string line;
        for (const std::string& w : c.words) {
            line += w + " ";
        }
        SCOPED_TRACE(line + (c.bashCompletion ? "(bash-completion)" : ""));
        const std::set<std::string> offered = completions(c.words, c.bashCompletion);
        for (const std::string& w : c.has) {
            EXPECT_EQ(offered.count(w), 1u) << w;
        }
        for (const std::string& w : c.lacks) {
            EXPECT_EQ(offered.count(w), 0u) << w;
        }
    }
}

TEST(UserDocs, ManPageIsDatedAndNamesOnlyPagesThatExist) {
    const std::vector<std::string> page = lines("tethyctl/share/tethyctl.1");
    // Stays empty when the page has no .TH line, and the date pattern below then fails.
    std::string th;
    bool inSeeAlso = false;
    bool inProgress = false;
    bool legacyHasProgress = false;
    std::vector<std::pair<std::string, std::string>> seeAlso;
    for (const std::string& line : page) {
        if (line.rfind(".TH ", 0) == 0) {
            th = line;
        }
        if (line.rfind(".SH", 0) == 0) {
            inSeeAlso = line == ".SH \"SEE ALSO\"" || line == ".SH SEE ALSO";
        }
        if (line.find("While a long wait runs") != std::string::npos) {
            inProgress = true;
        }
        // The sentence may run over several lines, so the search for "legacy" covers the line that
        // opens it up to and including the first one with a closing parenthesis.
        if (inProgress) {
            legacyHasProgress = legacyHasProgress || line.find("legacy") != std::string::npos;
            inProgress = line.find(')') == std::string::npos;
        }
        std::smatch m;
        // Matches a reference such as ".BR stty (1),": the first group is the page's name, the
        // second its section. The comma is optional, as the last entry needs none.
        static const std::regex ref(R"(^\.BR (\S+) \((\d)\),?$)");
        if (inSeeAlso && std::regex_match(line, m, ref)) {
            seeAlso.emplace_back(m[1], m[2]);
        }
    }
    EXPECT_TRUE(std::regex_match(th, std::regex(R"(\.TH TETHYCTL 1 "\d{4}-\d\d-\d\d" .*)"))) << th;
    EXPECT_TRUE(legacyHasProgress) << "legacy is not among the commands with a progress line";
    // With an empty list the loop at the end would pass without having looked up a single page.
    ASSERT_FALSE(seeAlso.empty());
    // Whether a page exists can be asked only where manual pages are installed.
    if (std::system("man -w 1 stty >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "no manual pages on this machine";
    }
    for (const auto& [name, section] : seeAlso) {
        EXPECT_EQ(std::system(("man -w " + section + " " + name + " >/dev/null 2>&1").c_str()), 0)
            << name << "(" << section << ") does not exist";
    }
}

// The security types the device takes come from protocol/Link.h; the texts that list them for
// people must not drift from it.
TEST(UserDocs, SecurityTypesAreTheDevicesOwn) {
    std::set<std::string> types;
    for (const tethy::protocol::SecurityType& type : tethy::protocol::kSecurityTypes) {
        types.insert(type.name);
    }
    // Splits at white space and drops one comma or full stop from the end of a word, so "none,
    // wpa3mix." gives none and wpa3mix. The stream yields no empty words, so w.back() is valid.
    auto words = [](const std::string& text) {
        std::set<std::string> out;
        std::istringstream in(text);
        for (std::string w; in >> w;) {
            out.insert(w.back() == ',' || w.back() == '.' ? w.substr(0, w.size() - 1) : w);
        }
        return out;
    };
    const std::string script = fileText("tethyctl/share/tethyctl.bash");
    std::smatch m;
    // The raw string needs its own delimiter, since the pattern contains a closing parenthesis
    // followed by a quote, which would end a plain one.
    ASSERT_TRUE(std::regex_search(
        script, m, std::regex(R"re(--wifisec\)\s+mapfile -t reply < <\(compgen -W "([^"]*)")re")));
    EXPECT_EQ(words(m[1].str()), types) << "completion";
    const std::string page = fileText("tethyctl/share/tethyctl.1");
    // The list has to stand on one line of the page: the group stops at the first newline.
    ASSERT_TRUE(std::regex_search(page, m, std::regex(R"(Security types: ([^\n]*)\n)")));
    EXPECT_EQ(words(m[1].str()), types) << "man page";
}

}  // namespace

// SPDX-License-Identifier: Apache-2.0
// target.ini: escaping, pair data, auto-present, and the atomic rewrite on real files.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <memory>

#include "DataHandler.h"
#include "FakePlatform.h"
#include "commands/PairConfig.h"
#include "platform/Platform.h"

namespace {

using tethytest::FakePlatform;
using tethytest::TempDir;
using Logs = std::vector<std::pair<int, std::string>>;

// Checks how values are encoded for target.ini, how pair data is read back out of it, and how the
// file is rewritten. The encoding tests call plain functions. The handler tests run DataHandler on
// a FakePlatform rooted in a temporary directory, so the files are real while log lines and shell
// commands are recorded for comparison. The writer tests go one layer down and run TargetIniWriter
// on the production platform, following open, write and close. Across both layers a rewrite must
// leave either the old or the new content, mode 0600 and no leftover ".tmp" file.
const std::string kIni = "/userdata/cfg/target.ini";

// Uses lstat, so a link would report its own mode and not that of its target. The mask keeps the
// set-id and sticky bits beside the permissions, so a comparison with 0600 also fails if one of
// those is set. The -1 for a missing file can never equal a masked mode.
int modeOf(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        return -1;
    }
    return static_cast<int>(st.st_mode & 07777);
}

// A link to a directory does not count, because lstat does not follow it; a missing path gives
// false.
bool isDirectory(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// --- value encodings --------------------------------------------------------------------

TEST(EncodeWifiPassd, EscapesForTheShellScriptThatReadsTheFile) {
    // The literals are escaped once more for C++: the second case is one backslash that is stored
    // as four. In the fourth case the password \$ becomes those four backslashes followed by \$,
    // five backslashes in all before the dollar sign.
    struct Case {
        std::string password;
        std::string stored;
    } cases[] = {
        {"plain-Pass_123 #~!", "plain-Pass_123 #~!"},
        {"\\", "\\\\\\\\"},
        {"\"", "\\\""},
        {"\\$", "\\\\\\\\\\$"},  // backslashes inserted for '$' are not doubled again
        {"\\\"`$&/|", "\\\\\\\\\\\"\\`\\$\\&\\/\\|"},
        {"a//b||", "a\\/\\/b\\|\\|"},  // each pass resumes behind what it inserted
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ORLA::encode_wifipassd(c.password), c.stored) << c.password;
    }
}

TEST(EncodeWifiPassd, LogsTheLengthNeverTheKey) {
    // The platform argument is optional and serves the log; the table test above calls the
    // function without it.
    FakePlatform platform;
    EXPECT_EQ(ORLA::encode_wifipassd("s3cret/", &platform), "s3cret\\/");
    // The number is the length after encoding: "s3cret/" has 7 bytes and the backslash before the
    // slash makes 8. Comparing the complete log also proves that no second message carries the
    // key.
    EXPECT_EQ(platform.logs(), (Logs{{LOG_DEBUG, "encode_wifipassd - output: 8"}}));
}

TEST(SsidEscaping, EscapesQuoteBackslashAndGraveAndRoundTrips) {
    // An SSID backslash is doubled, not turned into four as in the password, and $ & | / stay as
    // they are. Using the password encoding here would break the way back through unescapeSsid.
    struct Case {
        std::string ssid;
        std::string stored;
    } cases[] = {
        {"Home Net", "Home Net"},       {"a\"b\\c`d", "a\\\"b\\\\c\\`d"},
        {"trailing\\", "trailing\\\\"}, {"\\n$&|/", "\\\\n$&|/"},
        {"\\\\", "\\\\\\\\"},           {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ORLA::escapeSsid(c.ssid), c.stored) << c.ssid;
        EXPECT_EQ(ORLA::unescapeSsid(c.stored), c.ssid) << c.stored;
    }
}

// Covers stored text that escapeSsid would not produce, such as a hand-edited file: an unmatched
// backslash is data and must survive. Three backslashes give two, since the first pair collapses
// to one and the third has nothing to escape.
TEST(SsidEscaping, UnescapeKeepsBackslashesThatEscapeNothing) {
    struct Case {
        std::string stored;
        std::string ssid;
    } cases[] = {
        {"a\\nb", "a\\nb"},  // backslash before another byte
        {"end\\", "end\\"},  // backslash at the very end
        {"\\\\\\", "\\\\"},  // an escaped backslash, then a lone one
        {"\\\\`", "\\`"},    // the escape pairs from the left
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ORLA::unescapeSsid(c.stored), c.ssid) << c.stored;
    }
}

// --- target.ini on a temporary root -----------------------------------------------------

class TargetIniTest : public ::testing::Test {
  protected:
    // The declaration order matters: the platform takes the path of root, and the handler takes
    // the platform, so each must be built after the one it uses and destroyed before it.
    TempDir root;
    FakePlatform platform{root.path()};
    ORLA::DataHandler handler{platform};
    // The full path on the real file system, for direct calls such as chmod and unlink; the
    // TempDir helpers take the path relative to the root instead.
    std::string ini = root.path() + kIni;

    void writeIni(const std::string& content) { root.write(kIni, content); }
    std::string readIni() const { return root.read(kIni); }
};

// The result is "#" plus a JSON object whose key order does not depend on the file. The SSID is
// unescaped before it is escaped for JSON, so the stored \` comes out as a bare grave. The
// password keeps its stored encoding: four backslashes in the file become eight in the JSON.
// Quotes are removed as a pair around the value, so a CR behind the closing quote makes both of
// them stay.
TEST_F(TargetIniTest, PairDataFromFixtureFiles) {
    struct Case {
        const char* name;
        std::string content;
        std::string pairData;  // empty: no SSID found
    } cases[] = {
        {"ssid only", "WIFISSID=\"abc\"\n", "#{\"WIFISSID\":\"abc\"}"},
        {"every key, fixed order, no EAP lines, last line without LF",
         "TARGETADDR=\"t1\"\nEAPMETHOD=\"peap\"\nEAPPHASE2=\"mschapv2\"\nEAPID=\"me\"\n"
         "EAPPW=\"eappw\"\nAUTO_PRESENTING=\"1\"\nWIFIPWD=\"k\\\\\\\\ey\"\nKEYMGMT=\"NONE\"\n"
         "WIFISEC=\"wpaeap\"\nWIFISSID=\"n\\\"et\"\nTARGETADDR=\"t2\"",
         "#{\"WIFISSID\":\"n\\\"et\",\"WIFISEC\":\"wpaeap\",\"KEYMGMT\":\"NONE\","
         "\"WIFIPWD\":\"k\\\\\\\\\\\\\\\\ey\",\"TARGETADDR\":\"t2\",\"AUTO_PRESENTING\":\"1\"}"},
        {"escaped ssid reported unchanged", "WIFISSID=\"a\\\"b\\\\c\\`d\"\n",
         "#{\"WIFISSID\":\"a\\\"b\\\\c`d\"}"},
        {"unquoted value", "WIFISSID=abc\nWIFISEC=wpa2psk/aes\n",
         "#{\"WIFISSID\":\"abc\",\"WIFISEC\":\"wpa2psk/aes\"}"},
        {"leading quote only is kept", "WIFISSID=\"abc\n", "#{\"WIFISSID\":\"\\\"abc\"}"},
        {"one-byte quote stays", "WIFISSID=\"\nTARGETADDR=\"",
         "#{\"WIFISSID\":\"\\\"\",\"TARGETADDR\":\"\\\"\"}"},
        {"value after the first =", "WIFISSID=\"a=b\"\n", "#{\"WIFISSID\":\"a=b\"}"},
        {"control bytes JSON-escaped", "WIFISSID=\"a\tb\r\"\r\n",
         "#{\"WIFISSID\":\"\\\"a\\tb\\r\\\"\\r\"}"},
        {"empty quoted ssid", "WIFISSID=\"\"\nTARGETADDR=\"t\"\n", ""},
        {"last ssid line counts", "WIFISSID=\"x\"\nWIFISSID=\"\"\n", ""},
        {"key must start the line", " WIFISSID=\"x\"\nWIFISSIDX=\"y\"\n", ""},
        {"empty file", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeIni(c.content);
        // Drops the log of the previous case, because the checks below compare the complete log.
        platform.clear();
        std::string pairData;
        // An empty expectation stands for failure: the call returns false and adds nothing to the
        // string.
        EXPECT_EQ(handler.getPairData(pairData), !c.pairData.empty());
        EXPECT_EQ(pairData, c.pairData);
        if (c.pairData.empty()) {
            EXPECT_EQ(platform.logs(), (Logs{{LOG_ERR, "Cannot find SSID!\n"}}));
        } else {
            // Asserted, not expected, since the next check reads the first entry. The text itself
            // is compared in the next test.
            ASSERT_EQ(platform.logs().size(), 1U);
            EXPECT_EQ(platform.logs()[0].first, LOG_NOTICE);
        }
    }
}

TEST_F(TargetIniTest, PairDataLogLeavesOutThePassword) {
    writeIni("WIFISSID=\"net\"\nWIFISEC=\"wpa2psk/aes\"\nWIFIPWD=\"s3cret\"\nTARGETADDR=\"t\"\n");
    // The non-empty start value shows that the pair data is appended and does not replace what the
    // caller already holds.
    std::string pairData = "prefix";
    ASSERT_TRUE(handler.getPairData(pairData));
    EXPECT_EQ(pairData,
              "prefix#{\"WIFISSID\":\"net\",\"WIFISEC\":\"wpa2psk/aes\",\"WIFIPWD\":\"s3cret\","
              "\"TARGETADDR\":\"t\"}");
    // The log line is built without the WIFIPWD member, while the returned string above keeps it.
    // A new member that holds a secret needs the same treatment.
    EXPECT_EQ(platform.logs(),
              (Logs{{LOG_NOTICE,
                     "Pair Data: #{\"WIFISSID\":\"net\",\"WIFISEC\":\"wpa2psk/aes\","
                     "\"TARGETADDR\":\"t\"}\n"}}));
}

// A file that cannot be opened does not end the call early: the SSID check still runs and logs its
// own error. The logged path is the device path, without the temporary root in front.
TEST_F(TargetIniTest, PairDataWithoutAFile) {
    std::string pairData = "untouched";
    EXPECT_FALSE(handler.getPairData(pairData));
    EXPECT_EQ(pairData, "untouched");
    EXPECT_EQ(platform.logs(), (Logs{{LOG_ERR, "Open /userdata/cfg/target.ini failed\n"},
                                     {LOG_ERR, "Cannot find SSID!\n"}}));
}

// The payload is cut at "#", and the first piece that parses to an object with a string
// auto_present supplies the value. In the case with many pieces the array, the broken text, the
// number 2 and the empty piece are passed over, "2" is taken and "3" is ignored. If no piece
// supplies a string the rewrite still happens, with an empty value, and counts as success. Other
// lines keep their bytes, including a CR before the LF.
TEST_F(TargetIniTest, AutoPresentRewritesTheFile) {
    struct Case {
        const char* name;
        std::string before;
        std::string payload;
        std::string after;
    } cases[] = {
        {"no line: appended, others kept", "WIFISSID=\"a\"\nTARGETADDR=\"t\"\n",
         "#{\"auto_present\":\"1\"}", "WIFISSID=\"a\"\nTARGETADDR=\"t\"\nAUTO_PRESENTING=\"1\"\n"},
        {"two lines: both replaced in place",
         "AUTO_PRESENTING=\"0\"\nWIFISSID=\"a\"\nAUTO_PRESENTING=\"x\"\nTARGETADDR=\"t\"\n",
         "#{\"auto_present\":\"1\"}",
         "AUTO_PRESENTING=\"1\"\nWIFISSID=\"a\"\nAUTO_PRESENTING=\"1\"\nTARGETADDR=\"t\"\n"},
        {"last line without LF gets one", "WIFISSID=\"a\"\nEAPID=\"e\"",
         "#{\"auto_present\":\"1\"}", "WIFISSID=\"a\"\nEAPID=\"e\"\nAUTO_PRESENTING=\"1\"\n"},
        {"number gives an empty value", "AUTO_PRESENTING=\"1\"\n", "#{\"auto_present\":1}",
         "AUTO_PRESENTING=\"\"\n"},
        {"line feeds removed", "", "#{\"auto_present\":\"o\\nn\\n\"}", "AUTO_PRESENTING=\"on\"\n"},
        {"first string member of a parsed object wins", "WIFISSID=\"a\"\r\n",
         "#[\"auto_present\"]#{bad#{\"auto_present\":2}##{\"auto_present\":\"2\"}"
         "#{\"auto_present\":\"3\"}",
         "WIFISSID=\"a\"\r\nAUTO_PRESENTING=\"2\"\n"},
        {"two values in one piece do not parse", "", "#{\"auto_present\":\"9\"} {}",
         "AUTO_PRESENTING=\"\"\n"},
        {"piece before the delimiter counts", "", " {\"auto_present\":\"1\"} #",
         "AUTO_PRESENTING=\"1\"\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeIni(c.before);
        ::chmod(ini.c_str(), 0644);
        platform.clear();
        EXPECT_TRUE(handler.setAutoPresent(c.payload));
        EXPECT_EQ(readIni(), c.after);
        // The file was set to 0644 just before, so this shows that the rewrite sets the mode
        // itself and does not carry over the old one.
        EXPECT_EQ(modeOf(ini), 0600);
        EXPECT_FALSE(root.exists(kIni + ".tmp"));
        ASSERT_FALSE(platform.events().empty());
        // The sync has to be the last event, after the new content is in place; an earlier one
        // would not cover the rewrite.
        EXPECT_EQ(platform.events().back(), "system: sync");
    }
}

TEST_F(TargetIniTest, AutoPresentLogsTheValue) {
    writeIni("");
    EXPECT_TRUE(handler.setAutoPresent("#{\"auto_present\":\"on\"}"));
    // The complete event list is compared: one log line, then one sync, and no further command.
    EXPECT_EQ(
        platform.events(),
        (std::vector<std::string>{"log: setAutoPresent - Get auto preset: on\n", "system: sync"}));
    // The event text carries no priority, so the level is checked separately.
    EXPECT_EQ(platform.logs()[0].first, LOG_NOTICE);
}

TEST_F(TargetIniTest, AutoPresentFailuresLeaveTheFileAlone) {
    writeIni("WIFISSID=\"a\"\n");
    // Without a "#" the call gives up before it logs, opens or syncs anything, even though the
    // text is valid JSON.
    EXPECT_FALSE(handler.setAutoPresent("{\"auto_present\":\"1\"}"));  // no delimiter
    EXPECT_TRUE(platform.events().empty());
    EXPECT_EQ(readIni(), "WIFISSID=\"a\"\n");

    const Logs cannotOpen{{LOG_ERR, "setAutoPresent - Cannot open target.ini"}};
    ASSERT_EQ(::unlink(ini.c_str()), 0);
    // The value is found and logged before the file is opened, hence two messages here. A missing
    // target.ini is an error and is not created on the way.
    EXPECT_FALSE(handler.setAutoPresent("#{\"auto_present\":\"1\"}"));
    EXPECT_EQ(platform.logs(),
              (Logs{{LOG_NOTICE, "setAutoPresent - Get auto preset: 1\n"}, cannotOpen[0]}));
    EXPECT_FALSE(root.exists(kIni));

    // A directory in place of the file can be opened but not read, and never written.
    root.mkdirs(kIni);
    platform.clear();
    // An object without the member logs no value, which leaves the open error as the one message.
    EXPECT_FALSE(handler.setAutoPresent("#{}"));
    EXPECT_EQ(platform.logs(), cannotOpen);
    EXPECT_TRUE(isDirectory(ini));
    EXPECT_FALSE(root.exists(kIni + ".tmp"));

    // No cfg directory at all.
    TempDir bare;
    FakePlatform barePlatform{bare.path()};
    ORLA::DataHandler bareHandler{barePlatform};
    EXPECT_FALSE(bareHandler.setAutoPresent("#{}"));
    EXPECT_EQ(barePlatform.logs(), cannotOpen);
    // A failed rewrite must not run sync or any other shell command.
    EXPECT_TRUE(barePlatform.eventsWith("system: ").empty());
}

TEST_F(TargetIniTest, AutoPresentThatCannotBeWrittenOutIsAFailure) {
    const std::string before = "WIFISSID=\"a\"\nTARGETADDR=\"t\"\n";
    writeIni(before);
    // A file size limit makes the write fail the way a full disk does.
    rlimit previous{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &previous), 0);
    rlimit small = previous;
    // The old content is 28 bytes and the new line adds 20, so writing 48 bytes runs into the
    // limit. The soft limit alone is lowered, which lets the test raise it again without
    // privileges.
    small.rlim_cur = before.size();
    // The default action of SIGXFSZ ends the process; when it is ignored, the write fails with an
    // error that the code under test can handle.
    auto* const oldHandler = ::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // The result is kept and checked after the limit and the signal handler are restored, because
    // both apply to the whole process and would also hit the test's own output.
    const bool stored = handler.setAutoPresent("#{\"auto_present\":\"1\"}");
    ::setrlimit(RLIMIT_FSIZE, &previous);
    ::signal(SIGXFSZ, oldHandler);

    EXPECT_FALSE(stored);
    // The failed write hit the temporary file, so target.ini still has its old bytes.
    EXPECT_EQ(readIni(), before);
    EXPECT_FALSE(root.exists(kIni + ".tmp"));
}

TEST_F(TargetIniTest, AutoPresentRewritesInPlaceWhenNoTemporaryFileCanBeMade) {
    writeIni("WIFISSID=\"a\"\nAUTO_PRESENTING=\"0\"\n");
    root.mkdirs(kIni + ".tmp");  // blocks the temporary file even for root
    EXPECT_TRUE(handler.setAutoPresent("#{\"auto_present\":\"1\"}"));
    EXPECT_EQ(readIni(), "WIFISSID=\"a\"\nAUTO_PRESENTING=\"1\"\n");
    EXPECT_EQ(modeOf(ini), 0600);
}

// A kill between creating the temporary file and the rename leaves it, holding the key: start-up
// removes it and nothing else (not the file itself, not what is no plain file of ours).
TEST_F(TargetIniTest, StartUpRemovesTheTemporaryOfAnInterruptedRewrite) {
    writeIni("WIFISSID=\"net\"\n");
    // The leftover differs from target.ini by its password line, so the later check on target.ini
    // would notice if the leftover were renamed into place instead of removed.
    root.write(kIni + ".tmp", "WIFISSID=\"net\"\nWIFIPWD=\"secret\"\n");
    handler.discardUnfinishedPairing();
    EXPECT_FALSE(root.exists(kIni + ".tmp"));
    EXPECT_EQ(readIni(), "WIFISSID=\"net\"\n");
    EXPECT_EQ(
        platform.logTexts(),
        std::vector<std::string>{"Removed the unfinished rewrite of /userdata/cfg/target.ini\n"});

    platform.clear();
    handler.discardUnfinishedPairing();  // nothing left: nothing said
    // A directory under the temporary name is not a leftover of a rewrite, so it stays and nothing
    // is logged.
    root.mkdirs(kIni + ".tmp");
    handler.discardUnfinishedPairing();
    EXPECT_TRUE(isDirectory(ini + ".tmp"));
    EXPECT_TRUE(platform.logTexts().empty());
    EXPECT_EQ(readIni(), "WIFISSID=\"net\"\n");
}

// --- the writer over the production file replacement, in a temporary directory ----------

class TargetIniWriterTest : public ::testing::Test {
  protected:
    TempDir dir;
    // Built from dir, so it must be declared after it.
    std::string path = dir.path() + "/target.ini";
    std::unique_ptr<ORLA::Platform> posix = ORLA::makePosixPlatform();
};

TEST_F(TargetIniWriterTest, OldContentStaysUntilCloseThenNewContentAtomically) {
    dir.write("/target.ini", "WIFISSID=\"old\"\nTARGETADDR=\"t\"\n");
    // A stale temporary file must not block open, and none of its text may end up in the new
    // content.
    dir.write("/target.ini.tmp", "left over from a power cut");
    ::chmod(path.c_str(), 0644);
    ORLA::TargetIniWriter writer(*posix, path);
    ASSERT_TRUE(writer.open());
    // writeLine puts the value in quotes and ends the line; write takes its bytes as they are, so
    // its caller supplies both.
    writer.writeLine("WIFISSID", "new");
    writer.write("KEYMGMT=\"NONE\"\n");
    // Nothing reaches target.ini before close: a reader at this point still sees the complete old
    // file.
    EXPECT_EQ(dir.read("/target.ini"), "WIFISSID=\"old\"\nTARGETADDR=\"t\"\n");
    EXPECT_TRUE(writer.close());
    EXPECT_EQ(dir.read("/target.ini"), "WIFISSID=\"new\"\nKEYMGMT=\"NONE\"\n");
    EXPECT_EQ(modeOf(path), 0600);
    EXPECT_FALSE(dir.exists("/target.ini.tmp"));
    // The first close has already committed, so a second one has nothing to do and reports false.
    EXPECT_FALSE(writer.close());
}

TEST_F(TargetIniWriterTest, NewFileIsPrivateWhateverTheUmask) {
    // With a umask of 0 no permission bit is filtered, so the 0600 checked below has to come from
    // the writer. The umask belongs to the process and is put back before the checks.
    const mode_t previous = ::umask(0);
    {
        ORLA::TargetIniWriter writer(*posix, path);
        ASSERT_TRUE(writer.open());
        writer.writeLine("WIFIPWD", "key");
    }  // the destructor commits
    ::umask(previous);
    EXPECT_EQ(dir.read("/target.ini"), "WIFIPWD=\"key\"\n");
    EXPECT_EQ(modeOf(path), 0600);
    EXPECT_FALSE(dir.exists("/target.ini.tmp"));
}

TEST_F(TargetIniWriterTest, FallsBackToTruncatingInPlace) {
    // The directory makes the temporary file impossible, which forces the in-place path for both
    // rounds.
    dir.mkdirs("/target.ini.tmp");
    // The existing file comes first; the second round removes what the first one left, so the file
    // has to be created.
    for (bool existed : {true, false}) {
        SCOPED_TRACE(existed ? "existing file" : "new file");
        if (existed) {
            dir.write("/target.ini", "a much longer old content\n");
            ::chmod(path.c_str(), 0644);
        } else {
            ::unlink(path.c_str());
        }
        ORLA::TargetIniWriter writer(*posix, path);
        ASSERT_TRUE(writer.open());
        // Unlike the path over a temporary file, the old content is already gone here, before
        // close.
        EXPECT_EQ(dir.read("/target.ini"), "");  // truncated on open, as fopen "w"
        writer.writeLine("TARGETADDR", "t");
        EXPECT_TRUE(writer.close());
        EXPECT_EQ(dir.read("/target.ini"), "TARGETADDR=\"t\"\n");
        EXPECT_EQ(modeOf(path), 0600);
    }
}

TEST_F(TargetIniWriterTest, DoesNotOpenWhatFopenCouldNotOpenForWriting) {
    // The first target becomes a directory, the second lies in a directory that does not exist.
    for (const std::string& target : {dir.path() + "/target.ini", dir.path() + "/no/target.ini"}) {
        if (target == path) {
            dir.mkdirs("/target.ini");
        }
        ORLA::TargetIniWriter writer(*posix, target);
        EXPECT_FALSE(writer.open()) << target;
        // Writing after a failed open must be harmless, and close then reports false, so a caller
        // that checks close alone still notices the failure.
        writer.write("ignored\n");
        EXPECT_FALSE(writer.close());
    }
    EXPECT_TRUE(isDirectory(path));
    // A refused open leaves no temporary file behind, nor does it create the missing directory.
    EXPECT_FALSE(dir.exists("/target.ini.tmp"));
    EXPECT_FALSE(dir.exists("/no"));
}

TEST_F(TargetIniWriterTest, ReplacesTheFileALinkPointsTo) {
    dir.write("/real.ini", "old\n");
    // The link text is relative and resolves from the directory of the link, so it names the
    // real.ini written above.
    ASSERT_EQ(::symlink("real.ini", path.c_str()), 0);
    ORLA::TargetIniWriter writer(*posix, path);
    ASSERT_TRUE(writer.open());
    writer.write("new\n");
    EXPECT_TRUE(writer.close());
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    // A rename onto the link's own path would have turned it into a plain file; the link must stay
    // and its target must change.
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(dir.read("/real.ini"), "new\n");
}

}  // namespace

// Images as their maker shipped them: a SHA256SUMS beside the images,
// signed with minisign by a trusted key, and the policy that requires the
// signature. Lists and signatures are made here by the real sha256sum and
// minisign with throw-away keys; each folder goes through a whole session
// against the simulated panel. A refused image ends before the reset
// request, and the panel's loader hears nothing.
#include <QStringList>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "checksum_list.h"
#include "engine_fixture.h"
#include "image_authenticity.h"
#include "minisign.h"
#include "update_history.h"

using namespace vizor;
using namespace vizor::testing;
namespace fs = std::filesystem;

namespace {

// Runs each authenticity case through a whole update session against the simulated panel. A row's
// make step writes SHA256SUMS and its minisign signature with the real tools, using keys made once
// per suite. RunRow then presses the button and checks one of two outcomes: a refusal logged
// before the reset, or a successful update whose image line says how far the image is vouched for.
// SetUp points the XDG variables into the work folder and trusts only the maker's key. TearDown
// removes lists, signatures and config, so the table tests call both between rows to start each
// row clean. Further tests cover the history record, the checksum-list parser and minisign's file
// formats.
const QString kImageLine = QStringLiteral("FWVXE0VRAKAA0I_2d00");

// Reads the whole file in binary mode, so CR bytes survive for TamperWithImage and the CR LF rows;
// a file that cannot be opened yields an empty string.
std::string ReadText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The parent folders are made first so that config/vizor/vizor.conf can be written after TearDown
// has removed the config folder; binary mode writes CR LF exactly as given.
void WriteText(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// A shell command in the work folder; its status, 0 when it worked.
int Shell(const std::string& command) {
    // The work folder is single-quoted and entered first, so the relative paths the callers pass
    // (Data, keys/...) resolve there; std::system's raw status is what callers compare with 0.
    return std::system(("cd '" + WorkFolder().string() + "' && " + command).c_str());
}

// Data holds the images, the list and its signature; KeyFolder holds the suite's key pairs, named
// by their first argument.
fs::path Data() { return WorkFolder() / "Data"; }
fs::path KeyFolder() { return WorkFolder() / "keys"; }

// The id minisign itself wrote into a public key's comment line.
std::string KeyIdOf(const std::string& name) {
    // Takes the text after the marker up to the end of that line; an empty string when the marker
    // is absent.
    const std::string text = ReadText(KeyFolder() / (name + ".pub"));
    const std::string marker = "minisign public key ";
    const std::size_t at = text.find(marker);
    if (at == std::string::npos) return {};
    const std::size_t from = at + marker.size();
    // When no line end follows, find gives npos and the huge count makes substr take the rest of
    // the file.
    return text.substr(from, text.find('\n', from) - from);
}

// One data byte of the image's second record changed and its checksum made
// good again: a well-formed image that is not the maker's.
void TamperWithImage(const fs::path& path) {
    // Relies on CR LF line ends: the record runs from just after the first LF to the next CR, so
    // its CR LF is left alone.
    std::string text = ReadText(path);
    const std::size_t start = text.find('\n') + 1;
    const std::size_t end = text.find('\r', start);
    std::string record = text.substr(start, end - start);
    const std::size_t digit = 12;  // "S3" count(2) address(8): the first data byte's high digit
    // Either way the high hex digit changes, so the byte's value moves by a multiple of 0x10 and
    // the record's data really differs.
    record[digit] = record[digit] == '0' ? '1' : '0';
    unsigned sum = 0;
    // Sums every byte pair after the "S3" type, up to but not including the last pair, which is
    // the old checksum; for a 14-character record, i takes 2, 4, 6, 8 and 10.
    for (std::size_t i = 2; i + 2 < record.size(); i += 2)
        sum += static_cast<unsigned>(std::stoul(record.substr(i, 2), nullptr, 16));
    char checksum[3];
    // The S-record checksum is the ones' complement of the sum's low byte: a sum of 0x1A3 gives
    // ~0xA3 & 0xFF = 0x5C, written "5C"; the 3-byte buffer holds two digits and the terminator.
    std::snprintf(checksum, sizeof checksum, "%02X", ~sum & 0xFFu);
    record.replace(record.size() - 2, 2, checksum);
    // The record is put back in place with the same length, so the image's line ends and the other
    // records are untouched.
    text.replace(start, end - start, record);
    WriteText(path, text);
}

// Fixture for the image-authenticity rows; each test shares the maker and stranger keys that
// SetUpTestSuite makes once.
class AuthenticityTest : public EngineTest {
protected:
    // -W makes keys without a password, -f overwrites keys left from an earlier run, and stdin
    // from /dev/null keeps minisign from waiting on input; an ASSERT failure here ends only this
    // function.
    static void SetUpTestSuite() {
        fs::create_directories(KeyFolder());
        for (const char* name : {"maker", "stranger"}) {
            const std::string key = (KeyFolder() / name).string();
            ASSERT_EQ(Shell("minisign -G -f -W -p '" + key + ".pub' -s '" + key +
                            ".key' >/dev/null </dev/null"),
                      0)
                << "minisign (Debian's package, scripts/install-deps) makes the test keys";
        }
    }

    void SetUp() override {
        // Only the test's own keys and policy count, whatever the machine has.
        setenv("XDG_CONFIG_HOME", (WorkFolder() / "config").c_str(), 1);
        setenv("XDG_CONFIG_DIRS", (WorkFolder() / "etc").c_str(), 1);
        setenv("XDG_DATA_DIRS", (WorkFolder() / "share").c_str(), 1);
        // Rows set this policy variable, so each row starts without it.
        unsetenv("VIZOR_REQUIRE_SIGNED");
        fs::create_directories(WorkFolder() / "config/vizor/trusted-keys");
        // Only maker.pub is trusted, so the stranger's signature is refused; overwrite_existing
        // keeps the copy from failing if the key is already in place.
        fs::copy_file(KeyFolder() / "maker.pub",
                      WorkFolder() / "config/vizor/trusted-keys/maker.pub",
                      fs::copy_options::overwrite_existing);
        // A fresh image for every row, since rows tamper with it or list a changed copy.
        MakeSRecordImage(kVexaInglese, 1024);
    }

    // The session and the simulated panel are stopped first, then the rows' files are removed; the
    // error_code overloads make a file that was never written no failure.
    void TearDown() override {
        EngineTest::TearDown();
        RemoveImages();
        std::error_code ignored;
        fs::remove(Data() / kChecksumListName, ignored);
        fs::remove(Data() / kListSignatureName, ignored);
        // Removing config drops the trusted key and any vizor.conf; SetUp copies the key back.
        fs::remove_all(WorkFolder() / "config", ignored);
        unsetenv("VIZOR_REQUIRE_SIGNED");
    }

    // Runs in Data so the list holds bare file names; "-b" makes sha256sum write binary markers ("
    // *").
    static void List(const std::string& options = {}) {
        ASSERT_EQ(Shell("cd Data && sha256sum " + options + " *.mot > SHA256SUMS"), 0);
    }
    // Signs Data/SHA256SUMS with keys/<key>.key; minisign writes the signature beside it with
    // .minisig added, and "-l" asks for its legacy form.
    static void Sign(const std::string& key = "maker", const std::string& options = {}) {
        ASSERT_EQ(Shell("minisign -S -W " + options + " -s keys/" + key +
                        ".key -m Data/SHA256SUMS >/dev/null </dev/null"),
                  0);
    }
    // Line `index` of the signature, changed by `change`.
    static void EditSignature(int index, const std::function<void(std::string&)>& change) {
        // Splits on LF with the line ends dropped, then writes each line back with one LF, so a
        // signature that ends in LF round-trips byte for byte apart from the change.
        std::vector<std::string> lines;
        std::string text = ReadText(Data() / kListSignatureName);
        for (std::size_t at = 0; at < text.size();) {
            const std::size_t end = text.find('\n', at);
            lines.push_back(text.substr(at, end - at));
            at = end == std::string::npos ? text.size() : end + 1;
        }
        // at() throws if the signature has fewer lines than index + 1.
        change(lines.at(static_cast<std::size_t>(index)));
        text.clear();
        for (const std::string& line : lines) text += line + "\n";
        WriteText(Data() / kListSignatureName, text);
    }

    // One case of the table; for a sent row, says follows kImageLine on the image line, and for a
    // refused row it must appear in the refusal line.
    struct Row {
        const char* name;
        std::function<void()> make;
        bool sent;     // the update runs to its verdict
        QString says;  // in the image line when sent, else in the refusal line
    };

    void RunRow(const Row& row) {
        SCOPED_TRACE(row.name);
        row.make();
        // ASSERTs inside make (List, Sign) end only the lambda, so the fatal failure is checked
        // here before a session starts.
        if (::testing::Test::HasFatalFailure()) return;
        Open(LoaderAfterReset());
        if (!row.sent) {
            Press();
            const QStringList log = Log();
            // A refusal gives exactly five lines: the refusal at index 2, then an empty line and
            // message 5.
            ASSERT_EQ(log.size(), 5) << log.join('\n').toStdString();
            EXPECT_TRUE(log[2].startsWith(QStringLiteral("Cannot read the firmware image: ")) &&
                        log[2].contains(row.says))
                << log[2].toStdString();
            EXPECT_EQ(log.mid(3), (QStringList{QString(), Msg(5)}));
            // Neither message 11 nor message 12 appears; the sent case takes message 12 as the
            // reset.
            EXPECT_FALSE(log.contains(Msg(11)) || log.contains(Msg(12)));
            EXPECT_EQ(m_log.verdict, Verdict::NoImage);
            // No port handle was opened (-1) and the image file is closed again.
            EXPECT_EQ(UpdateSessionTestPeer::PortHandle(*m_session), -1);
            EXPECT_FALSE(UpdateSessionTestPeer::ImageOpen(*m_session));
            // The panel goes through its reset all the same: once its
            // loader has sent its burst, it must have heard no banner and
            // no record.
            EXPECT_TRUE(m_sim->WaitUntil([](const sim::SimReport& r) { return r.bursts_sent > 0; },
                                         std::chrono::seconds(10)));
            // Half a second of ticks in which the session could have answered the burst; the
            // panel's counters must still be zero after it.
            TickFor(500);
            const sim::SimReport report = m_sim->Report();
            EXPECT_EQ(report.banners_received, 0);
            EXPECT_EQ(report.records_received, 0);
            return;
        }
        Press();
        // A whole update may take up to 60 s; on time-out the full log is printed.
        ASSERT_TRUE(WaitFor([&] { return Over(); }, 60000)) << Log().join('\n').toStdString();
        const QStringList log = LogWithoutDots();
        EXPECT_EQ(m_log.verdict, Verdict::Success) << log.join('\n').toStdString();
        const qsizetype reset = log.indexOf(Msg(12));
        // An empty says (the "no list" row) means the image line is the bare name.
        const qsizetype image = log.indexOf(kImageLine + row.says);
        // reset > 0 rules out both "not found" (-1) and a reset on the first line, and the image
        // line must follow the reset.
        EXPECT_TRUE(reset > 0 && image > reset) << log.join('\n').toStdString();
    }

    // The rows of the table that are refused, and those that go out.
    std::vector<Row> Refused();
    std::vector<Row> Sent();
};

// Each row leaves the folder in a state the engine must refuse before it resets the panel.
std::vector<AuthenticityTest::Row> AuthenticityTest::Refused() {
    const auto data = Data();
    return {
        {"the list has another hash for the image",
         [=] {
             // The list gets the tampered image's hash, then the real image is restored, so the
             // file and its listed hash differ.
             const std::string real = ReadText(data / kVexaInglese);
             TamperWithImage(data / kVexaInglese);
             List();
             WriteText(data / kVexaInglese, real);
         },
         false, QStringLiteral(" is not the file ")},
        {"the image is not listed",
         [=] {
             // Only another image name (the Italiano stem) is listed, with a made-up hash, so this
             // image is absent from the list.
             WriteText(data / kChecksumListName,
                       std::string(64, 'a') + "  FWVXI0VRAKAA0I_2d00.mot\n");
         },
         false,
         QString::fromStdString(std::string(kVexaInglese) + " is not listed in " +
                                (data / kChecksumListName).string())},
        {"a tampered image with a signed list",
         [=] {
             // The signature over the list is good, but the image changed after it was listed.
             List();
             Sign();
             TamperWithImage(data / kVexaInglese);
         },
         false, QStringLiteral(" is not the file ")},
        {"signed by a key that is not trusted",
         [=] {
             List();
             // A valid signature by a key that is not in trusted-keys.
             Sign("stranger");
         },
         false,
         QString::fromStdString("is by key " + KeyIdOf("stranger") + ", which is not trusted")},
        {"a signature with one byte changed",
         [=] {
             List();
             Sign();
             EditSignature(1, [](std::string& line) { line[40] = line[40] == 'A' ? 'B' : 'A'; });
         },
         false, QStringLiteral("the signature does not match the file")},
        {"the list changed after it was signed",
         [=] {
             List();
             Sign();
             // Appending a line after signing leaves the signature over the old list.
             std::ofstream(data / kChecksumListName, std::ios::app)
                 << std::string(64, 'b') << "  extra.mot\n";
         },
         false, QStringLiteral("the signature does not match the file")},
        {"the trusted comment changed",
         [=] {
             List();
             Sign();
             EditSignature(2, [](std::string& line) { line += " (edited)"; });
         },
         false, QStringLiteral("the trusted comment's signature does not match")},
        {"a signature without its list",
         [=] {
             List();
             Sign();
             // A signature with no list beside it is refused rather than treated as no list.
             fs::remove(data / kChecksumListName);
         },
         false, QStringLiteral("SHA256SUMS.minisig is there but SHA256SUMS is not")},
        {"the policy, and no list", [=] { setenv("VIZOR_REQUIRE_SIGNED", "1", 1); }, false,
         QStringLiteral("has no checksum list beside it (SHA256SUMS and SHA256SUMS.minisig), "
                        "and VIZOR_REQUIRE_SIGNED=1 requires a signed one")},
        {"the policy, and a list that is not signed",
         [=] {
             setenv("VIZOR_REQUIRE_SIGNED", "1", 1);
             List();
         },
         false, QStringLiteral("is not signed (no SHA256SUMS.minisig)")},
        {"the policy from vizor.conf, and a list that is not signed",
         [=] {
             WriteText(WorkFolder() / "config/vizor/vizor.conf",
                       "# production line 3\nrequire-signed = yes\n");
             List();
         },
         false,
         QString::fromStdString("require-signed in " +
                                (WorkFolder() / "config/vizor/vizor.conf").string() +
                                " line 2 requires a signed one")},
    };
}

// Each row leaves a folder the engine accepts; says names the degree of vouching shown on the
// image line.
std::vector<AuthenticityTest::Row> AuthenticityTest::Sent() {
    const auto data = Data();
    return {
        {"no list", [] {}, true, QString()},
        {"the list matches", [] { List(); }, true,
         QStringLiteral(" (listed in SHA256SUMS, not signed)")},
        {"CR LF line ends and binary markers",
         [=] {
             // The ASSERT checks that sha256sum really wrote binary markers before every LF is
             // turned into CR LF.
             List("-b");
             std::string text = ReadText(data / kChecksumListName);
             ASSERT_NE(text.find(" *FW"), std::string::npos) << text;
             std::string crlf;
             for (const char c : text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
             WriteText(data / kChecksumListName, crlf);
         },
         true, QStringLiteral(" (listed in SHA256SUMS, not signed)")},
        {"signed by a trusted key, minisign's default (BLAKE2b-512 of the list)",
         [] {
             List();
             Sign();
         },
         true, QString::fromStdString(" (signed by " + KeyIdOf("maker") + ")")},
        {"signed in minisign's legacy form (the list itself)",
         [] {
             List();
             // "-l" signs the list itself rather than its BLAKE2b-512 hash.
             Sign("maker", "-l");
         },
         true, QString::fromStdString(" (signed by " + KeyIdOf("maker") + ")")},
        {"the policy, and a signed list",
         [] {
             setenv("VIZOR_REQUIRE_SIGNED", "1", 1);
             List();
             Sign();
         },
         true, QString::fromStdString(" (signed by " + KeyIdOf("maker") + ")")},
    };
}

TEST_F(AuthenticityTest, RefusedImagesEndBeforeTheReset) {
    // TearDown then SetUp resets files, environment, session and panel between rows; gtest runs
    // TearDown once more after the last row, which is harmless since removals ignore absent files.
    for (const Row& row : Refused()) {
        RunRow(row);
        TearDown();
        SetUp();
    }
}

TEST_F(AuthenticityTest, AcceptedImagesGoOutAndSayHowFarTheyAreVouchedFor) {
    for (const Row& row : Sent()) {
        RunRow(row);
        TearDown();
        SetUp();
    }
}

// The history's start record carries the status beside the SHA-256.
TEST_F(AuthenticityTest, TheHistoryRecordsWhoSignedTheList) {
    List();
    Sign();
    Open(LoaderAfterReset());
    const fs::path folder = WorkFolder() / "history-signed";
    // The history file is written as history.jsonl in its own folder; its first line is the start
    // record.
    UpdateHistoryFile history("test", folder.string());
    m_session->AddObserver(&history);
    Press();
    ASSERT_TRUE(WaitFor([&] { return Over(); }, 60000)) << Log().join('\n').toStdString();
    // The observer is removed before the session ends its life in TearDown, since the history
    // object lives only in this test.
    m_session->RemoveObserver(&history);
    const std::string text = ReadText(folder / "history.jsonl");
    // Only the first line is parsed; find gives npos for a one-line file and substr then takes it
    // all.
    const auto start = nlohmann::json::parse(text.substr(0, text.find('\n')));
    EXPECT_EQ(start["kind"], "start");
    EXPECT_EQ(start["authenticity"]["status"], "signed");
    EXPECT_EQ(start["authenticity"]["key_id"], KeyIdOf("maker"));
    EXPECT_EQ(start["authenticity"]["list"], (Data() / kChecksumListName).string());
}

// The forms sha256sum writes, and lines it would not read.
TEST(ChecksumList, TheFormsOfSha256sum) {
    const std::string hash(64, 'c');
    struct Case {
        const char* name;
        std::string text;
        std::string entry;  // the one name listed; "" when the list is refused
    };
    // Text and binary markers, CR LF, a leading ./, upper-case hex, the tagged form and backslash
    // escapes are all read; in "an escaped name" the leading backslash makes "\\\\" one backslash,
    // and after the two-character separator the rest of the line is the name, so three spaces give
    // " a b.mot".
    const std::vector<Case> cases = {
        {"text mode", hash + "  a.mot\n", "a.mot"},
        {"binary mode", hash + " *a.mot\n", "a.mot"},
        {"CR LF and no last line end", hash + "  a.mot\r\n\r\n", "a.mot"},
        {"a leading ./", hash + "  ./a.mot\n", "a.mot"},
        {"upper-case hex", std::string(64, 'C') + "  a.mot\n", "a.mot"},
        {"the tagged form", "SHA256 (a.mot) = " + hash + "\n", "a.mot"},
        {"an escaped name", "\\" + hash + "  a\\\\b.mot\n", "a\\b.mot"},
        {"a name with blanks", hash + "   a b.mot\n", " a b.mot"},
        {"one space only", hash + " a.mot\n", ""},
        {"a short hash", hash.substr(1) + "  a.mot\n", ""},
        {"no name", hash + "  \n", ""},
        {"an MD5 list", std::string(32, 'c') + "  a.mot\n", ""},
        {"a comment", "# made by the release job\n" + hash + "  a.mot\n", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string why;
        const auto entries = ParseChecksumList(c.text, why);
        if (c.entry.empty()) {
            EXPECT_FALSE(entries.has_value());
            // Every refusal names the line it stopped at.
            EXPECT_NE(why.find("line "), std::string::npos) << why;
            continue;
        }
        ASSERT_TRUE(entries.has_value()) << why;
        ASSERT_EQ(entries->size(), 1u);
        EXPECT_EQ(entries->front().name, c.entry);
        EXPECT_EQ(entries->front().sha256, hash);
    }
}

// minisign's own files: the key id as it prints it, and files that are not
// what their name says.
TEST_F(AuthenticityTest, MinisignFilesAsTheToolWritesThem) {
    std::string why;
    const auto key = ParseMinisignKey(ReadText(KeyFolder() / "maker.pub"), why);
    ASSERT_TRUE(key.has_value()) << why;
    // The parsed key's id, formatted by KeyIdText, must match the id minisign wrote in the key's
    // comment.
    EXPECT_EQ(KeyIdText(key->id), KeyIdOf("maker"));
    EXPECT_FALSE(ParseMinisignKey("untrusted comment: x\nRWQ=\n", why).has_value());
    // A public key file offered as a signature is refused.
    EXPECT_FALSE(ParseMinisignSignature(ReadText(KeyFolder() / "maker.pub"), why).has_value());

    // A broken key in the trusted folder is said, not taken as absent.
    WriteText(WorkFolder() / "config/vizor/trusted-keys/broken.pub", "not a key\n");
    List();
    Sign("stranger");
    // The hash passed is irrelevant here; the broken key file must appear in the problem rather
    // than be skipped.
    const ImageAuthenticity found = JudgeImageAuthenticity(
        (Data() / kVexaInglese).string(), std::string(64, '0'), CurrentTrustPolicy());
    EXPECT_NE(found.problem.find("broken.pub"), std::string::npos) << found.problem;
}

}  // namespace

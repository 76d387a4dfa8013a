// The update history on disk: several writers at once, lines that cannot
// be read, and which panels it finds half-written.
#include "update_history.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "firmware_catalogue.h"
#include "image_check.h"
#include "process_facts.h"

using namespace vizor;
namespace fs = std::filesystem;

namespace {

class HistoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/vizor-history-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        m_root = pattern;
    }
    void TearDown() override {
        std::error_code error;
        fs::permissions(m_root, fs::perms::owner_all, error);
        fs::remove_all(m_root, error);
    }
    static std::string Read(const fs::path& path) {
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    static void Write(const fs::path& path, const std::string& text) {
        std::ofstream(path) << text;
    }
    fs::path m_root;
};

// One session through a writer, as a session would report it.
void OneSession(UpdateHistoryFile& history, const std::string& device, int n) {
    SessionPlan plan;
    plan.port = PortRef{0, device};
    // Long enough that a torn or interleaved write would show.
    plan.identification = std::string(2000, static_cast<char>('a' + n % 26));
    plan.brandKey = "Vexa";
    plan.languageKey = "Inglese";
    plan.imagePath = "/images/FWVXE0VRAKAA0I_2d00.mot";
    plan.lines = 100 + n;
    history.Planned(plan);
    history.ImageStarting();
    history.Concluded({Verdict::Success, plan.lines, plan.lines, true, "", false});
}

TEST_F(HistoryTest, WritersAtOnceLeaveWholeLinesAndEveryRecord) {
    constexpr int kSessions = 40;
    const std::string folder = (m_root / "state" / "vizor").string();
    // The second process first: no thread of this one is copied into it.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        UpdateHistoryFile history("other process", folder);
        for (int n = 0; n < kSessions; ++n) OneSession(history, "/dev/other", n);
        ::_exit(history.Error().empty() ? 0 : 1);
    }
    std::vector<std::thread> panels;
    for (int panel = 0; panel < 4; ++panel) {
        panels.emplace_back([&, panel] {
            UpdateHistoryFile history("command line", folder);
            for (int n = 0; n < kSessions; ++n)
                OneSession(history, "/dev/panel" + std::to_string(panel), n);
        });
    }
    for (std::thread& panel : panels) panel.join();
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    const History history = ReadHistory(HistoryPath(folder));
    EXPECT_TRUE(history.skipped.empty()) << history.skipped.front();
    EXPECT_TRUE(history.unreadable.empty());
    ASSERT_EQ(history.sessions.size(), 5u * kSessions);
    std::map<std::string, int> perPort;
    for (const HistorySession& s : history.sessions) {
        ++perPort[s.port];
        EXPECT_TRUE(s.imageStarted && s.ended) << s.id;
        EXPECT_EQ(s.verdict, "success");
        EXPECT_EQ(s.linesSent, s.lines);
        EXPECT_EQ(s.identification.size(), 2000u);
    }
    for (const auto& [port, count] : perPort) EXPECT_EQ(count, kSessions) << port;
    EXPECT_EQ(perPort.size(), 5u);
    // The file is the user's own: it names devices and images.
    struct stat info {};
    ASSERT_EQ(::stat(HistoryPath(folder).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// Records of one session: its start on `port`/`device`, "image" when the
// image began, and an end with `verdict` unless "".
std::string Session(const std::string& id, const std::string& port, const std::string& device,
                    bool image, const std::string& verdict, int64_t pid = 0,
                    const std::string& adapter = "", const std::string& host = "");

TEST_F(HistoryTest, BrokenLinesUnreadableFilesAndMissingFolders) {
    const std::string start =
        R"({"kind":"start","session":"s1","time":"t","port":"COM1","device":"COM1",)"
        R"("brand":"Vexa","language":"Inglese","image":"/i/x.mot","lines":9,"pid":0})";
    struct Case {
        const char* name;
        std::string content;  // "" with `folder` set: the path is a folder
        bool folder;
        size_t sessions;
        std::vector<std::string> skipped;
        bool unreadable;
    };
    const std::vector<Case> cases = {
        {"a torn line and a stray record",
         start + "\n{\"kind\":\"image\",\"sess\n" + R"({"kind":"end","session":"zz"})" +
             "\n[1,2]\n" + R"({"kind":"image","session":"s1"})" + "\n",
         false,
         1,
         {"line 2: not a JSON object", "line 3: a \"end\" record of a session that never started",
          "line 4: not a JSON object"},
         false},
        {"a folder where the file should be", "", true, 0, {}, true},
        {"no file at all", "", false, 0, {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path folder = m_root / c.name;
        fs::create_directories(folder);
        const std::string path = HistoryPath(folder.string());
        if (c.folder) fs::create_directory(path);
        if (!c.content.empty()) Write(path, c.content);
        const History history = ReadHistory(path);
        EXPECT_EQ(history.sessions.size(), c.sessions);
        std::vector<std::string> skipped = c.skipped;
        for (std::string& line : skipped) line = path + " " + line;
        EXPECT_EQ(history.skipped, skipped);
        EXPECT_EQ(!history.unreadable.empty(), c.unreadable) << history.unreadable;
        // The panel is still found through the lines that are whole.
        const HalfWrittenReport report = HalfWrittenOn(PortRef{0, "COM1"}, folder.string());
        EXPECT_EQ(report.session.has_value(), c.sessions == 1);
        EXPECT_EQ(report.notices.size(), c.unreadable ? 1u : 0u);
    }
    if (::geteuid() != 0) {  // root reads whatever the mode says
        const fs::path folder = m_root / "unreadable";
        fs::create_directories(folder);
        Write(HistoryPath(folder.string()), start + "\n");
        fs::permissions(HistoryPath(folder.string()), fs::perms::none);
        const History history = ReadHistory(HistoryPath(folder.string()));
        EXPECT_TRUE(history.sessions.empty());
        EXPECT_NE(history.unreadable.find("Permission denied"), std::string::npos);
    }
    // A writer makes the folders it needs, private.
    const fs::path missing = m_root / "no" / "such" / "vizor";
    UpdateHistoryFile writer("window", missing.string());
    OneSession(writer, "/dev/x", 1);
    EXPECT_EQ(writer.Error(), "");
    EXPECT_EQ(ReadHistory(HistoryPath(missing.string())).sessions.size(), 1u);
    EXPECT_EQ(fs::status(missing).permissions() & fs::perms::all, fs::perms::owner_all);
}

// One bad field must not stop the tool nor hide the panel: each line is
// skipped and said, and the half-written session before it still found,
// by the whole read and by the read from the end.
TEST_F(HistoryTest, CorruptLinesAreSkippedAndSaid) {
    const std::string usb0 = "/dev/ttyUSB0";
    const std::string good = Session("a", "COM1", usb0, true, "stopped");
    // A start record on the same device with one field replaced.
    const auto start = [&](const std::string& field, const std::string& value) {
        std::string line = R"({"kind":"start","session":"b","port":"COM1","device":"/dev/ttyUSB0",)"
                           R"("brand":"Vexa","language":"Tedesco","lines":9,"pid":0,"recovery":false})";
        const std::string key = "\"" + field + "\":";
        const std::size_t at = line.find(key);
        if (at == std::string::npos) return line.substr(0, line.size() - 1) + "," + key + value + "}";
        const std::size_t end = line.find_first_of(",}", at + key.size());
        return line.substr(0, at + key.size()) + value + line.substr(end);
    };
    struct Case {
        const char* name;
        std::string line;
        const char* why;  // "" when the line reads
    };
    const std::vector<Case> cases = {
        {"recovery null", start("recovery", "null"), ""},
        {"recovery 1", start("recovery", "1"), "\"recovery\" is not true or false"},
        {"recovery a text", start("recovery", "\"yes\""), "\"recovery\" is not true or false"},
        {"lines a text", start("lines", "\"9\""), "\"lines\" is not a whole number from 0"},
        {"lines past int64", start("lines", "99999999999999999999"),
         "\"lines\" is not a whole number from 0"},
        {"lines 1e300", start("lines", "1e300"), "\"lines\" is not a whole number from 0"},
        {"a negative pid", start("pid", "-5"), "\"pid\" is not a whole number from 0"},
        {"device a number", start("device", "5"), "\"device\" is not a text"},
        {"adapter an object", start("adapter", "{}"), "\"adapter\" is not a text"},
        {"session a number", start("session", "7"), "\"session\" is not a text"},
        {"no kind", start("kind", "null"), "unknown kind \"\""},
        {"not UTF-8", start("brand", "\"Vexa\xff\""), "not a JSON object"},
        {"a line of 10 MB", start("brand", "\"" + std::string(10 << 20, 'x') + "\""),
         "bytes, no record"},
        {"an end with a wrong verdict type",
         R"({"kind":"end","session":"a","verdict":3,"lines_sent":50})", "\"verdict\" is not a text"},
        {"an end of seconds as text",
         R"({"kind":"end","session":"a","verdict":"success","seconds":"9","lines_sent":50})",
         "\"seconds\" is not a number of seconds"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path folder = m_root / c.name;
        fs::create_directories(folder);
        const std::string path = HistoryPath(folder.string());
        Write(path, good + c.line + "\n");
        const History history = ReadHistory(path);
        const std::string why = c.why;
        if (why.empty()) {
            EXPECT_TRUE(history.skipped.empty()) << history.skipped.front();
        } else {
            ASSERT_EQ(history.skipped.size(), 1u);
            EXPECT_EQ(history.skipped[0].rfind(path + " line 4: ", 0), 0u) << history.skipped[0];
            EXPECT_NE(history.skipped[0].find(why), std::string::npos) << history.skipped[0];
        }
        const PortIdentity port{"COM1", usb0, std::nullopt};
        const auto found = LastHalfWritten(history, port);
        EXPECT_EQ(found ? found->id : "", "a");
        const HalfWrittenReport report = HalfWrittenOn(PortRef{0, usb0}, folder.string());
        EXPECT_EQ(report.session ? report.session->id : "", "a");
        // Said once, when the read from the end came across it.
        EXPECT_LE(report.notices.size(), why.empty() ? 0u : 1u);
        if (!report.notices.empty()) {
            EXPECT_NE(report.notices[0].find(why), std::string::npos) << report.notices[0];
        }
    }
}

// A writer cut off mid-line (a full disk, a power cut) leaves no line end:
// the next session's start must not be glued to the torn line and lost
// with it, or the panel it half-writes is named nowhere.
TEST_F(HistoryTest, ATornTailDoesNotSwallowTheNextSession) {
    const std::string folder = (m_root / "vizor").string();
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms::owner_all);
    const std::string path = HistoryPath(folder);
    Write(path, Session("a", "COM1", "/dev/ttyUSB0", true, "success") +
                    R"({"kind":"start","session":"torn","port":"CO)");
    UpdateHistoryFile writer("command line", folder);
    SessionPlan plan;
    plan.port = PortRef{0, "/dev/ttyUSB1"};
    plan.brandKey = "Vexa";
    plan.languageKey = "Tedesco";
    plan.imagePath = "/i/FW.mot";
    plan.lines = 9;
    writer.Planned(plan);
    writer.ImageStarting();  // and then killed: no end
    EXPECT_EQ(writer.Error(), "");

    const History history = ReadHistory(path);
    ASSERT_EQ(history.sessions.size(), 2u);
    EXPECT_EQ(history.skipped.size(), 1u);
    EXPECT_TRUE(history.sessions[1].imageStarted);
    const HalfWrittenReport report = HalfWrittenOn(PortRef{0, "/dev/ttyUSB1"}, folder);
    ASSERT_TRUE(report.session);
    EXPECT_EQ(report.session->language, "Tedesco");
}

// What the history decides for a panel must come from the user's own
// files: a folder others may write to, or a link where the file should
// be, is refused rather than followed.
TEST_F(HistoryTest, TheStateFolderAndFileAreTheUsersOwn) {
    const std::string line = R"({"kind":"start","session":"s"})";
    const fs::path open = m_root / "open";
    fs::create_directories(open);
    fs::permissions(open, fs::perms::all);
    EXPECT_NE(AppendHistoryLine(HistoryPath(open.string()), line).find("written by other users"),
              std::string::npos);
    EXPECT_FALSE(fs::exists(HistoryPath(open.string())));
    // Nor is a panel named from records anyone could have put there.
    Write(HistoryPath(open.string()), Session("x", "COM1", "/dev/ttyUSB0", true, "stopped"));
    const HalfWrittenReport planted = HalfWrittenOn(PortRef{0, "/dev/ttyUSB0"}, open.string());
    EXPECT_FALSE(planted.session);
    ASSERT_EQ(planted.notices.size(), 1u);
    EXPECT_NE(planted.notices[0].find("is not read"), std::string::npos) << planted.notices[0];

    const fs::path linked = m_root / "linked";
    fs::create_directories(linked);
    fs::permissions(linked, fs::perms::owner_all);
    const fs::path elsewhere = m_root / "elsewhere.jsonl";
    Write(elsewhere, Session("x", "COM1", "/dev/ttyUSB0", true, "stopped"));
    fs::create_symlink(elsewhere, HistoryPath(linked.string()));
    EXPECT_NE(AppendHistoryLine(HistoryPath(linked.string()), line).find("a link, not followed"),
              std::string::npos);
    EXPECT_EQ(Read(elsewhere), Session("x", "COM1", "/dev/ttyUSB0", true, "stopped"));
    const History history = ReadHistory(HistoryPath(linked.string()));
    EXPECT_TRUE(history.sessions.empty());
    EXPECT_NE(history.unreadable.find("a link, not followed"), std::string::npos);
    EXPECT_FALSE(HalfWrittenOn(PortRef{0, "/dev/ttyUSB0"}, linked.string()).session);
}

// A press while the last session waits for the boot loader ends that one:
// its record must not take the next press's ending as its own.
TEST_F(HistoryTest, ASecondPressEndsTheWaitingSessionsRecord) {
    const std::string folder = (m_root / "vizor").string();
    UpdateHistoryFile writer("window", folder);
    SessionPlan plan;
    plan.port = PortRef{0, "/dev/ttyUSB0"};
    plan.brandKey = "Vexa";
    plan.languageKey = "Inglese";
    plan.lines = 9;
    writer.Started(plan.port);
    writer.Planned(plan);
    writer.Started(plan.port);  // the second press; its identification then fails
    writer.Concluded({Verdict::CommunicationError, 0, 0, false, "no answer", false});
    const History history = ReadHistory(HistoryPath(folder));
    ASSERT_EQ(history.sessions.size(), 1u);
    EXPECT_EQ(history.sessions[0].verdict, "stopped");
    EXPECT_EQ(history.sessions[0].why, "a new press while waiting for the boot loader");
}

// Past its size the file is rotated at a session's start; the reads take
// both files, and a half-written panel whose records straddle them is
// still found.
TEST_F(HistoryTest, RotationKeepsTheLastFileAndReadsBoth) {
    const std::string folder = (m_root / "vizor").string();
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms::owner_all);
    const std::string path = HistoryPath(folder);
    std::string filler;
    for (int n = 0; static_cast<int64_t>(filler.size()) < kHistoryRotateBytes; ++n)
        filler += Session("f" + std::to_string(n), "COM2", "/dev/ttyUSB9", true, "success");
    // The half-written session's start is the last line before the rotation.
    const std::string cutStart =
        R"({"kind":"start","session":"cut","port":"COM1","device":"/dev/ttyUSB0","brand":"Vexa",)"
        R"("language":"Tedesco","lines":9,"pid":0})";
    Write(path, filler + cutStart + "\n");
    UpdateHistoryFile writer("command line", folder);
    SessionPlan plan;
    plan.port = PortRef{0, "/dev/ttyUSB3"};
    plan.lines = 9;
    writer.Planned(plan);
    ASSERT_EQ(writer.Error(), "");
    EXPECT_TRUE(fs::exists(RotatedHistoryPath(path)));
    EXPECT_LT(fs::file_size(path), 4096u);
    ASSERT_EQ(AppendHistoryLine(path, R"({"kind":"image","session":"cut"})"), "");

    const History history = ReadHistory(path);
    EXPECT_TRUE(history.skipped.empty());
    EXPECT_EQ(history.sessions.back().port, "/dev/ttyUSB3");
    const HalfWrittenReport report = HalfWrittenOn(PortRef{0, "/dev/ttyUSB0"}, folder);
    ASSERT_TRUE(report.session);
    EXPECT_EQ(report.session->id, "cut");
    EXPECT_TRUE(report.session->imageStarted);
}

// Records of one session: its start on `port`/`device`, "image" when the
// image began, and an end with `verdict` unless "".
std::string Session(const std::string& id, const std::string& port, const std::string& device,
                    bool image, const std::string& verdict, int64_t pid,
                    const std::string& adapter, const std::string& host) {
    nlohmann::json start = {
        {"kind", "start"},  {"session", id},   {"time", "T" + id},      {"port", port},
        {"device", device}, {"brand", "Vexa"}, {"language", "Inglese"}, {"image", "/i/FW.mot"},
        {"lines", 50},      {"pid", pid}};
    if (!adapter.empty()) start["adapter"] = adapter;
    if (!host.empty()) start["host"] = host;
    std::string text = start.dump() + "\n";
    if (image) text += nlohmann::json{{"kind", "image"}, {"session", id}}.dump() + "\n";
    if (!verdict.empty())
        text += nlohmann::json{{"kind", "end"},
                               {"session", id},
                               {"verdict", verdict},
                               {"lines_sent", image ? 20 : 0},
                               {"why", "cut"}}
                    .dump() +
                "\n";
    return text;
}

TEST_F(HistoryTest, HalfWrittenPanels) {
    const std::string usb0 = "/dev/ttyUSB0";
    struct Case {
        const char* name;
        std::string records;
        PortIdentity port;
        const char* expected;  // id of the half-written session, or "" for none
    };
    const PortIdentity com1{"COM1", usb0, std::nullopt};
    const std::vector<Case> cases = {
        {"stopped during the image", Session("a", "COM1", usb0, true, "stopped"), com1, "a"},
        {"the line lost during the image", Session("a", "COM1", usb0, true, "communication-error"),
         com1, "a"},
        {"a programming error", Session("a", "COM1", usb0, true, "programming-error"), com1, "a"},
        {"no end record (killed, power lost)", Session("a", "COM1", usb0, true, ""), com1, "a"},
        {"a success", Session("a", "COM1", usb0, true, "success"), com1, ""},
        {"stopped before the image", Session("a", "COM1", usb0, false, "stopped"), com1, ""},
        {"cut short, then a success",
         Session("a", "COM1", usb0, true, "stopped") + Session("b", "COM1", usb0, true, "success"),
         com1, ""},
        {"cut short, then a recovery with no loader",
         Session("a", "COM1", usb0, true, "stopped") +
             Session("b", "COM1", usb0, false, "no-loader"),
         com1, "a"},
        {"cut short twice: the last one",
         Session("a", "COM1", usb0, true, "stopped") +
             Session("b", "COM1", usb0, true, "programming-error"),
         com1, "b"},
        {"another port", Session("a", "COM2", "/dev/ttyUSB1", true, "stopped"), com1, ""},
        {"the same device under another name",
         Session("a", "/dev/serial/by-id/x", usb0, true, "stopped"), com1, "a"},
        // A name is only where a device is now: COM1 on another device is
        // another panel.
        {"the same name on another device", Session("a", "COM1", "/dev/ttyACM0", true, "stopped"),
         com1, ""},
        {"the same adapter on another port",
         Session("a", "COM3", "/dev/ttyUSB4", true, "stopped", 0, "FT1234"),
         PortIdentity{"COM1", usb0, "FT1234"}, "a"},
        {"another adapter under the same name",
         Session("a", "COM1", usb0, true, "stopped", 0, "FT1234"),
         PortIdentity{"COM1", usb0, "FT9999"}, ""},
        // Matched both ways: a success on the device name with no adapter
        // key did not reach the adapter's panel.
        {"a later success on the device without the adapter",
         Session("a", "COM1", usb0, true, "stopped", 0, "FT1234") +
             Session("b", "COM1", usb0, true, "success"),
         PortIdentity{"COM1", usb0, "FT1234"}, "a"},
        {"a later success through the same adapter elsewhere",
         Session("a", "COM1", usb0, true, "stopped", 0, "FT1234") +
             Session("b", "COM4", "/dev/ttyUSB7", true, "success", 0, "FT1234"),
         PortIdentity{"COM1", usb0, "FT1234"}, ""},
        // A home folder shared by two benches: the other machine's update
        // (under way or cut short) is not a panel on this machine's port.
        {"another machine's session", Session("a", "COM1", usb0, true, "", 0, "", "bench-2"),
         com1, ""},
        {"this machine's beside another's",
         Session("a", "COM1", usb0, true, "stopped", 0, "", HostName()) +
             Session("b", "COM1", usb0, true, "success", 0, "", "bench-2"),
         com1, "a"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = m_root / "history.jsonl";
        Write(path, c.records);
        const History history = ReadHistory(path.string());
        ASSERT_TRUE(history.skipped.empty()) << history.skipped.front();
        const std::optional<HistorySession> found = LastHalfWritten(history, c.port);
        EXPECT_EQ(found ? found->id : "", c.expected);
    }

    // A session with no end is under way only while the very process that
    // began it runs: the same boot, id and start time. A process id that
    // now names another process (ids are reused) is a session cut short.
    std::ifstream bootFile("/proc/sys/kernel/random/boot_id");
    std::string boot;
    std::getline(bootFile, boot);
    const int64_t parent = ::getppid();
    ASSERT_NE(ProcessStartTime(parent), 0);
    struct Liveness {
        const char* name;
        int64_t processStart;
        std::string bootId;
        std::string host;
        bool underWay;
    };
    const std::vector<Liveness> liveness = {
        {"the same process", ProcessStartTime(parent), boot, HostName(), true},
        {"the id reused by a later process", ProcessStartTime(parent) + 1, boot, HostName(), false},
        {"no start time recorded", 0, boot, HostName(), false},
        {"an earlier boot", ProcessStartTime(parent), "another-boot", HostName(), false},
    };
    for (const Liveness& l : liveness) {
        SCOPED_TRACE(l.name);
        const nlohmann::json running = {
            {"kind", "start"},          {"session", "r"},        {"port", "COM1"},
            {"device", usb0},           {"pid", parent},         {"boot_id", l.bootId},
            {"process_start", l.processStart}, {"host", l.host}};
        Write(m_root / "history.jsonl",
              running.dump() + "\n" + R"({"kind":"image","session":"r"})" + "\n");
        const History history = ReadHistory((m_root / "history.jsonl").string());
        EXPECT_EQ(StillRunning(history.sessions.at(0)), l.underWay);
        EXPECT_EQ(LastHalfWritten(history, com1).has_value(), !l.underWay);
        const HalfWrittenReport report = HalfWrittenOn(PortRef{0, usb0}, m_root.string());
        EXPECT_EQ(report.session.has_value(), !l.underWay);
    }

    Write(m_root / "history.jsonl", Session("a", "COM1", usb0, true, "stopped"));
    const auto found = LastHalfWritten(ReadHistory((m_root / "history.jsonl").string()), com1);
    ASSERT_TRUE(found);
    EXPECT_EQ(DescribeHalfWritten(*found),
              "half-written panel on COM1 (/dev/ttyUSB0): brand Vexa, language Inglese, image "
              "FW.mot, update of Ta ended stopped after 20 of 50 lines (cut)");
}

// The digest is of the whole file as sha256sum reads it, a Ctrl-Z that
// ends the lines and bytes past it included, taken in the check's reads.
TEST_F(HistoryTest, TheImagesSha256IsSha256sums) {
    const fs::path image = m_root / "image.mot";
    std::string content;
    for (int i = 0; i < 5000; ++i) content += "S1130000000102030405060708090A0B0C0D0E0F74\r\n";
    content += "\x1A trailing bytes after the end of file mark";
    Write(image, content);
    const ImageCheck check =
        CheckImage(image.string(), std::chrono::microseconds(95), std::chrono::milliseconds(3));
    ASSERT_TRUE(check.Ok()) << check.Refusal();
    EXPECT_EQ(check.size, static_cast<int64_t>(content.size()));

    FILE* pipe = ::popen(("sha256sum " + image.string()).c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char sum[65] = {};
    ASSERT_EQ(std::fread(sum, 1, 64, pipe), 64u);
    ::pclose(pipe);
    EXPECT_EQ(check.sha256, std::string(sum));
}

TEST(CatalogueKeys, UnknownNamesListTheValidOnes) {
    EXPECT_EQ(CatalogueKeysProblem("Vexa", "Inglese"), "");
    const std::string brand = CatalogueKeysProblem("vexa", "Inglese");
    EXPECT_EQ(brand.rfind("unknown brand \"vexa\"; the catalogue's brands: Vexa, Morva, ", 0), 0u)
        << brand;
    const std::string language = CatalogueKeysProblem("Morva", "Inglese");
    EXPECT_EQ(language,
              "brand Morva has no image in language \"Inglese\"; its languages: Italiano");
}

}  // namespace

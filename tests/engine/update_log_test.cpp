// The update log on disk: one file per update even across midnight, whole
// lines only, no line forged by a control character, folders and file for
// the user only, and a log that cannot be written said once per update.
// The clock is the test's; local time is UTC.
#include "update_log.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "update_history.h"

namespace {

namespace fs = std::filesystem;
using namespace vizor;
using namespace std::chrono_literals;
using Clock = UpdateLogFile::Clock;

const PortRef kPort{0, "/dev/pts/77"};

// 2026-12-13 00:00:00 UTC.
constexpr Clock::time_point kDay13{std::chrono::seconds(1797120000)};

// An environment variable set (or unset) for one scope.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : m_name(name) {
        if (const char* old = std::getenv(name)) m_old = old;
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~ScopedEnv() {
        if (m_old)
            ::setenv(m_name, m_old->c_str(), 1);
        else
            ::unsetenv(m_name);
    }

private:
    const char* m_name;
    std::optional<std::string> m_old;
};

std::vector<std::string> Lines(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

class UpdateLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "vizor-log-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        m_root = pattern;
        ::tzset();
    }
    void TearDown() override {
        // Whatever a test locked away, make it removable again.
        std::error_code error;
        for (auto it = fs::recursive_directory_iterator(m_root, error);
             it != fs::recursive_directory_iterator(); it.increment(error))
            if (it->is_directory() && !it->is_symlink())
                fs::permissions(it->path(), fs::perms::owner_all, error);
        fs::permissions(m_root, fs::perms::owner_all, error);
        fs::remove_all(m_root, error);
    }
    // A log in `folder` whose clock reads `m_now`, counting what it is told.
    UpdateLogFile Log(const fs::path& folder) {
        UpdateLogFile log(folder.string(), [this] { return m_now; });
        log.OnFailure = [this](const std::string& why) { m_failures.push_back(why); };
        return log;
    }

    ScopedEnv m_tz{"TZ", "UTC0"};
    fs::path m_root;
    Clock::time_point m_now = kDay13 + 10h;
    std::vector<std::string> m_failures;
};

TEST_F(UpdateLogTest, AnUpdateAcrossMidnightStaysInTheFileOfTheDayItBegan) {
    const fs::path folder = m_root / "vizor";
    UpdateLogFile log = Log(folder);
    m_now = kDay13 + 24h - 100ms;  // 23:59:59.900
    log.Started(kPort);
    log.Logged(LogLine::Text("streaming"));
    m_now = kDay13 + 24h + 1s;  // 00:00:01 the next day
    SessionPlan plan;
    plan.imageSha256 = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
    log.Planned(plan);
    log.ImageChosen("/images/fw.mot", 3);
    log.Concluded({Verdict::Success, 3, 3, true, "", false});

    const fs::path day13 = folder / "update-2026-12-13.log";
    EXPECT_EQ(log.Path(), day13.string());
    const std::vector<std::string> lines = Lines(day13);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0],
              "2026-12-13 23:59:59.900+00:00 /dev/pts/77 | --- update on /dev/pts/77 by vizor " +
                  std::string(ToolVersion()));
    EXPECT_EQ(
        lines[2],
        "2026-12-14 00:00:01.000+00:00 /dev/pts/77 | image: /images/fw.mot, 3 lines, sha256 " +
            plan.imageSha256);
    EXPECT_EQ(lines[3],
              "2026-12-14 00:00:01.000+00:00 /dev/pts/77 | verdict: success, 3 of 3 lines");
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);

    // The next update begins on the new day, in the new day's file.
    log.Started(kPort);
    EXPECT_EQ(Lines(folder / "update-2026-12-14.log").size(), 1u);
    EXPECT_TRUE(m_failures.empty());
}

// Field support tells an adapter pulled out from one that hangs, and reads
// how far a verdict's image got.
TEST_F(UpdateLogTest, LostLinesAndVerdictsInPlainWords) {
    UpdateLogFile log = Log(m_root / "plain");
    log.Started(kPort);
    log.Logged(LogLine::Text("The serial line was lost (device hung up)"));
    log.Logged(
        LogLine::Text("The serial line was lost after 7 of 9 lines (nothing moved for 3 s)"));
    log.Logged(LogLine::Text("The serial line was lost (a transfer failed: EIO)"));
    log.Concluded({Verdict::ProgrammingError, 7, 9, true, "lost", true});
    log.Concluded({Verdict::CommunicationError, 0, 0, false, "no answer", false});
    std::vector<std::string> lines = Lines(log.Path());
    ASSERT_EQ(lines.size(), 6u);
    for (std::string& line : lines) line.erase(0, line.find("| ") + 2);
    EXPECT_EQ(lines[1],
              "The serial line was lost (device hung up): the adapter went away (unplugged, or "
              "its driver dropped it)");
    EXPECT_EQ(lines[2],
              "The serial line was lost after 7 of 9 lines (nothing moved for 3 s): the line "
              "stalled (the adapter is there but took no byte)");
    EXPECT_EQ(lines[3], "The serial line was lost (a transfer failed: EIO)");
    EXPECT_EQ(lines[4], "verdict: programming-error, 7 of 9 lines, recovery");
    EXPECT_EQ(lines[5], "verdict: communication-error");
}

TEST_F(UpdateLogTest, ControlCharactersCannotForgeALine) {
    struct Case {
        const char* name;
        PortRef port;
        std::string text;      // a technical line of the session
        std::string expected;  // the last line of the file, after "| "
    };
    const std::vector<Case> cases = {
        {"a newline forging a verdict", kPort,
         "lost\n2026-12-13 10:00:00.000+00:00 /dev/pts/77 | verdict: success",
         "lost¤2026-12-13 10:00:00.000+00:00 /dev/pts/77 | verdict: success"},
        {"carriage return, tab, escape, DEL", kPort, "a\rb\tc\x1b[2Kd\x7f", "a¤b¤c¤[2Kd¤"},
        {"a zero byte, as the identification line shows it", kPort, std::string("FW\0:", 4),
         "FW·:"},
        {"C1 controls in UTF-8 (NEL) and the soft hyphen", kPort, "a\u0085b\u00ADc", "a¤b¤c"},
        {"letters and the marks themselves pass", kPort, "è · ¤ \\x0a", "è · ¤ \\x0a"},
        {"a device path with a newline", PortRef{0, "/dev/x\nforged"}, "t", "t"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path folder = m_root / c.name;
        UpdateLogFile log = Log(folder);
        log.Started(c.port);
        log.Logged(LogLine::Text(c.text));
        const std::vector<std::string> lines = Lines(log.Path());
        ASSERT_EQ(lines.size(), 2u);
        const std::string name = c.port.device == kPort.device ? kPort.device : "/dev/x¤forged";
        EXPECT_EQ(lines[0], "2026-12-13 10:00:00.000+00:00 " + name + " | --- update on " + name +
                                " by vizor " + ToolVersion());
        EXPECT_EQ(lines[1], "2026-12-13 10:00:00.000+00:00 " + name + " | " + c.expected);
    }

    // An image path, made absolute on the way.
    UpdateLogFile log = Log(m_root / "image");
    log.Started(kPort);
    log.ImageChosen("/img/a\nb.mot", 12);
    const std::vector<std::string> lines = Lines(log.Path());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1],
              "2026-12-13 10:00:00.000+00:00 /dev/pts/77 | image: /img/a¤b.mot, 12 lines");
}

TEST_F(UpdateLogTest, FoldersAndFileAreTheUsersOnly) {
    const mode_t before = ::umask(022);
    const fs::path state = m_root / "state";  // missing, as on a fresh account
    UpdateLogFile log = Log(state / "vizor");
    log.Started(kPort);
    ::umask(before);
    const auto mode = [](const fs::path& path) {
        struct stat info {};
        EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
        return info.st_mode & 07777;
    };
    EXPECT_EQ(mode(state), 0700u);
    EXPECT_EQ(mode(state / "vizor"), 0700u);
    EXPECT_EQ(mode(log.Path()), 0600u);
    EXPECT_TRUE(m_failures.empty());
}

// Each way the file cannot be written: the update goes on, and the reason
// is said once in an update however many lines are lost, and again in the
// next update.
TEST_F(UpdateLogTest, ALogThatCannotBeWrittenIsSaidOncePerUpdate) {
    struct Case {
        std::string name;
        fs::path folder;
        std::string why;  // the reason, with <file> for the day's file
    };
    const fs::path full = m_root / "full";
    fs::create_directories(full);
    fs::create_symlink("/dev/full", full / "update-2026-12-13.log");
    const fs::path plainFile = m_root / "plain-file";
    std::ofstream(plainFile) << "not a folder\n";
    const fs::path logIsFolder = m_root / "log-is-folder";
    fs::create_directories(logIsFolder / "update-2026-12-13.log");
    std::vector<Case> cases = {
        // Not followed, though it leads to a device that fails every write.
        {"the day's file is a link", full, "open <file>: a link, not followed"},
        {"the state folder is a regular file", plainFile / "vizor",
         "create folder " + (plainFile / "vizor").string() + ": Not a directory"},
        {"the day's file is a folder", logIsFolder, "open <file>: Is a directory"},
    };
    if (::geteuid() != 0) {  // root writes in any folder
        const fs::path locked = m_root / "locked";
        fs::create_directories(locked);
        fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
        cases.push_back({"an unwritable state folder", locked / "vizor",
                         "create folder " + (locked / "vizor").string() + ": Permission denied"});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_failures.clear();
        UpdateLogFile log = Log(c.folder);
        std::string why = c.why;
        if (const auto at = why.find("<file>"); at != std::string::npos)
            why.replace(at, 6, (c.folder / "update-2026-12-13.log").string());
        log.Started(kPort);
        for (int i = 0; i < 5; ++i) log.Logged(LogLine::Message(7));
        log.Concluded({});
        EXPECT_EQ(m_failures, std::vector<std::string>{why});
        EXPECT_EQ(log.Error(), why);
        log.Started(kPort);
        log.Concluded({});
        EXPECT_EQ(m_failures.size(), 2u);
    }
}

// The file size limit cuts a line after a few bytes and then refuses even
// the newline that would end it: the next line that gets through ends the
// torn one first, so it starts a line of its own.
TEST_F(UpdateLogTest, ATornLineIsEndedBeforeTheNextLine) {
    UpdateLogFile log = Log(m_root / "vizor");
    log.Started(kPort);
    const fs::path file = log.Path();

    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    const std::string kept = "2026-12-13 10:00:00.000+00:00 /dev/pts/77 | xxxx";
    rlimit small = saved;
    small.rlim_cur = fs::file_size(file) + kept.size();
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
    log.Logged(LogLine::Text(std::string(200, 'x')));
    log.Logged(LogLine::Text("also lost"));
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::signal(SIGXFSZ, oldHandler);
    ASSERT_EQ(m_failures.size(), 1u);
    EXPECT_EQ(m_failures[0], "write " + file.string() + ": File too large");

    log.Logged(LogLine::Text("after"));
    const std::vector<std::string> lines = Lines(file);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1], kept);
    EXPECT_EQ(lines[2], "2026-12-13 10:00:00.000+00:00 /dev/pts/77 | after");
    EXPECT_EQ(log.Error(), "");
}

TEST(UpdateLogFolder, TheHomeFolderComesFromThePasswordDatabaseWithoutHome) {
    const passwd* entry = ::getpwuid(::getuid());
    const std::string fromDatabase = entry && entry->pw_dir && *entry->pw_dir
                                         ? std::string(entry->pw_dir) + "/.local/state/vizor"
                                         : "";
    struct Case {
        const char* name;
        const char* xdgStateHome;
        const char* home;
        std::string folder;
    };
    const std::vector<Case> cases = {
        {"XDG_STATE_HOME", "/s", "/h", "/s/vizor"},
        {"HOME", nullptr, "/h", "/h/.local/state/vizor"},
        {"a relative XDG_STATE_HOME is ignored", "state", "/h", "/h/.local/state/vizor"},
        {"HOME unset", nullptr, nullptr, fromDatabase},
        {"HOME empty", "", "", fromDatabase},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnv state("XDG_STATE_HOME", c.xdgStateHome);
        ScopedEnv home("HOME", c.home);
        EXPECT_EQ(UpdateLogFile::DefaultFolder(), c.folder);
    }
}

}  // namespace

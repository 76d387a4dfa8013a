// The session's steps and delays with time in the test's hands: a clock the
// test moves, a pseudo-terminal the test plays the boot loader on, and
// Tick() called by hand. No simulator, no sleeping for the delays.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "update_session.h"

namespace {

using namespace vizor;
using namespace std::chrono_literals;

// The boot loader's side of the line.
class Loader {
public:
    Loader() {
        m_master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        char name[128] = {};
        if (m_master >= 0 && ::grantpt(m_master) == 0 && ::unlockpt(m_master) == 0 &&
            ::ptsname_r(m_master, name, sizeof name) == 0)
            m_slave = name;
    }
    ~Loader() {
        if (m_master >= 0) ::close(m_master);
    }
    const std::string& Device() const { return m_slave; }
    void Send(const std::string& bytes) {
        ASSERT_EQ(::write(m_master, bytes.data(), bytes.size()),
                  static_cast<ssize_t>(bytes.size()));
        // The pty hands bytes over through a kernel worker: give it a moment.
        ::usleep(20000);
    }
    std::string Received() {
        std::string got;
        pollfd p{m_master, POLLIN, 0};
        while (::poll(&p, 1, 200) > 0) {
            char buffer[256];
            const ssize_t n = ::read(m_master, buffer, sizeof buffer);
            if (n <= 0) break;
            got.append(buffer, static_cast<std::size_t>(n));
        }
        return got;
    }

private:
    int m_master = -1;
    std::string m_slave;
};

struct Recorder : SessionObserver {
    std::vector<LogLine> log;
    std::vector<int> delays;
    std::vector<bool> button;
    std::optional<Verdict> verdict;
    void Logged(const LogLine& line) override { log.push_back(line); }
    void DelayArmed(int ms) override { delays.push_back(ms); }
    void ButtonChanged(bool enabled) override { button.push_back(enabled); }
    void Ended(Verdict v) override { verdict = v; }
};

// A session as a successful identification leaves it, on the test's clock
// and the test's loader, with a two-line image.
struct ClockedSession {
    explicit ClockedSession(Loader& loader) : session([this] { return now; }) {
        if (mkdtemp(folder) == nullptr) return;
        std::ofstream(std::string(folder) + "/FWVXE0VRAKAA0I_2d00.mot")
            << "S0030000FC\r\nS9030000FC\r\n";
        session.AddObserver(&seen);
        session.ImageFolder = folder;
        session.BrandKey = "Vexa";
        session.LanguageKey = "Inglese";
        prepared = session.PrepareSessionImage();
        session.OpenSessionPort(PortRef{0, loader.Device()});
        session.SessionState = SessionStates::AwaitLoader;
    }
    ~ClockedSession() {
        session.Shutdown();
        std::filesystem::remove_all(folder);
    }
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point{} + 1h;
    char folder[32] = "/tmp/vizor-clock-XXXXXX";
    UpdateSession session;
    Recorder seen;
    bool prepared = false;
};

TEST(SessionClock, SyncBannerAndStartFollowTheDelaysOfTheClock) {
    Loader loader;
    ASSERT_FALSE(loader.Device().empty());
    char folder[] = "/tmp/vizor-clock-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    std::ofstream(std::string(folder) + "/FWVXE0VRAKAA0I_2d00.mot")
        << "S0030000FC\r\nS9030000FC\r\n";

    auto now = std::chrono::steady_clock::time_point{} + 1h;
    UpdateSession session([&] { return now; });
    Recorder seen;
    session.AddObserver(&seen);
    session.ImageFolder = folder;
    session.BrandKey = "Vexa";
    session.LanguageKey = "Inglese";
    // As a successful identification leaves it.
    ASSERT_TRUE(session.PrepareSessionImage()) << session.ImageRefusal();
    session.OpenSessionPort(PortRef{0, loader.Device()});
    ASSERT_GE(session.SessionPort.Handle, 0);
    session.SessionState = SessionStates::AwaitLoader;

    session.Tick();
    EXPECT_EQ(session.SessionState, SessionStates::AwaitLoader) << "nothing waiting yet";

    // The first byte starts the 100 ms settle.
    loader.Send(std::string(1, '\x55'));
    session.Tick();
    EXPECT_EQ(session.SessionState, SessionStates::AwaitSync);
    EXPECT_EQ(seen.delays, std::vector<int>{100});
    loader.Send(std::string(88, '\x55'));  // 89 in all
    now += 99ms;
    session.Tick();
    EXPECT_TRUE(seen.log.empty()) << "the delay still runs";
    EXPECT_EQ(seen.button, std::vector<bool>{false}) << "disabled on the first tick in state 2";

    // Delay over: the image is chosen, and 89 bytes are one short.
    now += 1ms;
    session.Tick();
    ASSERT_EQ(seen.log.size(), 3u);
    EXPECT_EQ(seen.log[1], LogLine::Text("FWVXE0VRAKAA0I_2d00"));
    EXPECT_EQ(seen.log[2], LogLine::Text("."));
    EXPECT_EQ(session.ImageLineCount, 2);

    loader.Send(std::string(1, '\x55'));
    now += 50ms;
    session.Tick();
    EXPECT_EQ(seen.log.back(), LogLine::Message(6));
    EXPECT_EQ(loader.Received(), "NBXOG IGOJ MD IVXRT - JZXZZP WXACJWAA RDAFOXQJX - ");
    EXPECT_EQ(session.SessionState, SessionStates::AwaitStart);
    EXPECT_EQ(seen.delays.back(), 300);

    // "START" waits, but the 300 ms are not over.
    loader.Send("START");
    now += 299ms;
    session.Tick();
    EXPECT_EQ(session.SessionState, SessionStates::AwaitStart);
    EXPECT_EQ(session.StartRetries, 0);
    now += 1ms;
    session.Tick();
    EXPECT_EQ(session.SessionState, SessionStates::Streaming);
    EXPECT_EQ(seen.log.back(), LogLine::Message(16));
    EXPECT_EQ(seen.delays.back(), 200);

    // The stream starts once its 200 ms are over, and not before.
    now += 199ms;
    session.Tick();
    EXPECT_FALSE(session.StreamingNow());
    now += 1ms;
    session.Tick();
    EXPECT_TRUE(session.StreamingNow());
    session.Shutdown();
    std::filesystem::remove_all(folder);
}

// A loader that never answers the banner: once the thirty tries' time has
// passed with nothing waiting, the session ends as after the thirtieth.
TEST(SessionClock, ALoaderSilentAfterTheBannerFailsTheHandshake) {
    Loader loader;
    ASSERT_FALSE(loader.Device().empty());
    ClockedSession s(loader);
    ASSERT_TRUE(s.prepared) << s.session.ImageRefusal();
    loader.Send(std::string(90, '\x55'));
    s.session.Tick();
    s.now += 100ms;
    s.session.Tick();
    ASSERT_EQ(s.session.SessionState, SessionStates::AwaitStart);
    for (int tick = 0; tick < 209; ++tick) {  // 10.45 s of ticks
        s.now += 50ms;
        s.session.Tick();
    }
    EXPECT_EQ(s.session.SessionState, SessionStates::AwaitStart) << "still inside the tries' time";
    s.now += 50ms;
    s.session.Tick();
    EXPECT_EQ(s.session.SessionState, SessionStates::HandshakeFailed);
    EXPECT_EQ(s.seen.verdict, Verdict::HandshakeFailed);
    EXPECT_EQ(s.seen.log.back(), LogLine::Message(8));
    EXPECT_EQ(s.session.SessionPort.Handle, -1);
}

// A front end that bounds the wait for the loader ends a session that
// never saw one, having sent nothing; without a bound it waits on.
TEST(SessionClock, TheWaitForTheLoaderEndsAtItsBound) {
    Loader loader;
    ASSERT_FALSE(loader.Device().empty());
    for (const auto limit : {0ms, 5000ms}) {
        SCOPED_TRACE(limit.count());
        ClockedSession s(loader);
        ASSERT_TRUE(s.prepared) << s.session.ImageRefusal();
        s.session.LoaderWaitLimit = limit;
        s.session.Tick();  // the bound counts from the first tick of a hand-made session
        s.now += 4999ms;
        s.session.Tick();
        EXPECT_EQ(s.session.SessionState, SessionStates::AwaitLoader);
        s.now += 1h;
        s.session.Tick();
        if (limit.count() == 0) {
            EXPECT_EQ(s.session.SessionState, SessionStates::AwaitLoader);
            continue;
        }
        EXPECT_EQ(s.session.SessionState, SessionStates::Idle);
        EXPECT_EQ(s.seen.verdict, Verdict::NoLoader);
        ASSERT_FALSE(s.seen.log.empty());
        EXPECT_EQ(s.seen.log.back().text.rfind("No boot loader answered within 5 s", 0), 0u);
        EXPECT_EQ(loader.Received(), "") << "nothing was sent to the panel";
        EXPECT_EQ(s.session.SessionPort.Handle, -1);
    }
}

}  // namespace

// The session's steps and delays with time in the test's hands: a clock the
// test moves, a pseudo-terminal the test plays the boot loader on, and
// Tick() called by hand. No simulator, no sleeping for the delays.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "session_test_peer.h"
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

// A session waiting for the boot loader (state 1) on the test's clock and
// the test's loader, with a two-line image: reached as a front end reaches
// it for a panel whose firmware no longer answers (a recovery, which reads
// no identification), the image prepared on the worker.
struct ClockedSession {
    explicit ClockedSession(Loader& loader, std::chrono::milliseconds loaderWaitLimit = 0ms)
        : session([this] { return now; }) {
        if (mkdtemp(folder) == nullptr) return;
        std::ofstream(std::string(folder) + "/FWVXE0VRAKAA0I_2d00.mot")
            << "S0030000FC\r\nS9030000FC\r\n";
        session.AddObserver(&seen);
        SessionSettings settings;
        settings.imageFolder = folder;
        settings.loaderWaitLimit = loaderWaitLimit;
        settings.wake = [this] {
            stretchDone = true;
            stretchDone.notify_one();
        };
        session.Configure(std::move(settings));
        refusal = session.StartRecovery(PortRef{0, loader.Device()}, "Vexa", "Inglese");
        if (!refusal.empty()) return;
        if (session.IdentificationRunning()) stretchDone.wait(false);
        session.Poll();
        if (session.State() != SessionStates::AwaitLoader) refusal = LogText();
        // Only what follows the reset request counts.
        seen.log.clear();
        seen.delays.clear();
        seen.button.clear();
    }
    ~ClockedSession() {
        session.Shutdown();
        std::filesystem::remove_all(folder);
    }
    std::string LogText() const {
        std::string text;
        for (const LogLine& line : seen.log) text += line.text + "\n";
        return text;
    }
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point{} + 1h;
    char folder[32] = "/tmp/vizor-clock-XXXXXX";
    std::atomic<bool> stretchDone{false};
    UpdateSession session;
    Recorder seen;
    std::string refusal;  // why the session is not waiting for the loader, or ""
};

TEST(SessionClock, SyncBannerAndStartFollowTheDelaysOfTheClock) {
    Loader loader;
    ASSERT_FALSE(loader.Device().empty());
    ClockedSession s(loader);
    ASSERT_EQ(s.refusal, "");
    auto& now = s.now;
    UpdateSession& session = s.session;
    Recorder& seen = s.seen;
    EXPECT_EQ(UpdateSessionTestPeer::ImageLineCount(session), 2);
    ASSERT_GE(UpdateSessionTestPeer::PortHandle(session), 0);

    session.Tick();
    EXPECT_EQ(session.State(), SessionStates::AwaitLoader) << "nothing waiting yet";

    // The first byte starts the 100 ms settle.
    loader.Send(std::string(1, '\x55'));
    session.Tick();
    EXPECT_EQ(session.State(), SessionStates::AwaitSync);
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

    loader.Send(std::string(1, '\x55'));
    now += 50ms;
    session.Tick();
    EXPECT_EQ(seen.log.back(), LogLine::Message(6));
    EXPECT_EQ(loader.Received(), "NBXOG IGOJ MD IVXRT - JZXZZP WXACJWAA RDAFOXQJX - ");
    EXPECT_EQ(session.State(), SessionStates::AwaitStart);
    EXPECT_EQ(seen.delays.back(), 300);

    // "START" waits, but the 300 ms are not over.
    loader.Send("START");
    now += 299ms;
    session.Tick();
    EXPECT_EQ(session.State(), SessionStates::AwaitStart);
    EXPECT_EQ(UpdateSessionTestPeer::StartRetries(session), 0);
    now += 1ms;
    session.Tick();
    EXPECT_EQ(session.State(), SessionStates::Streaming);
    EXPECT_EQ(seen.log.back(), LogLine::Message(16));
    EXPECT_EQ(seen.delays.back(), 200);

    // The stream starts once its 200 ms are over, and not before.
    now += 199ms;
    session.Tick();
    EXPECT_FALSE(session.StreamingNow());
    now += 1ms;
    session.Tick();
    EXPECT_TRUE(session.StreamingNow());
}

// A loader that never answers the banner: once the thirty tries' time has
// passed with nothing waiting, the session ends as after the thirtieth.
TEST(SessionClock, ALoaderSilentAfterTheBannerFailsTheHandshake) {
    Loader loader;
    ASSERT_FALSE(loader.Device().empty());
    ClockedSession s(loader);
    ASSERT_EQ(s.refusal, "");
    loader.Send(std::string(90, '\x55'));
    s.session.Tick();
    s.now += 100ms;
    s.session.Tick();
    ASSERT_EQ(s.session.State(), SessionStates::AwaitStart);
    for (int tick = 0; tick < 209; ++tick) {  // 10.45 s of ticks
        s.now += 50ms;
        s.session.Tick();
    }
    EXPECT_EQ(s.session.State(), SessionStates::AwaitStart) << "still inside the tries' time";
    s.now += 50ms;
    s.session.Tick();
    EXPECT_EQ(s.session.State(), SessionStates::HandshakeFailed);
    EXPECT_EQ(s.seen.verdict, Verdict::HandshakeFailed);
    EXPECT_EQ(s.seen.log.back(), LogLine::Message(8));
    EXPECT_EQ(UpdateSessionTestPeer::PortHandle(s.session), -1);
}

// A front end that bounds the wait for the loader ends a session that
// never saw one, having sent nothing; without a bound it waits on.
TEST(SessionClock, TheWaitForTheLoaderEndsAtItsBound) {
    Loader loader;
    ASSERT_FALSE(loader.Device().empty());
    for (const auto limit : {0ms, 5000ms}) {
        SCOPED_TRACE(limit.count());
        ClockedSession s(loader, limit);
        ASSERT_EQ(s.refusal, "");
        s.session.Tick();
        s.now += 4999ms;
        s.session.Tick();
        EXPECT_EQ(s.session.State(), SessionStates::AwaitLoader);
        s.now += 1h;
        s.session.Tick();
        if (limit.count() == 0) {
            EXPECT_EQ(s.session.State(), SessionStates::AwaitLoader);
            continue;
        }
        EXPECT_EQ(s.session.State(), SessionStates::Idle);
        EXPECT_EQ(s.seen.verdict, Verdict::NoLoader);
        ASSERT_FALSE(s.seen.log.empty());
        EXPECT_EQ(s.seen.log.back().text.rfind("No boot loader answered within 5 s", 0), 0u);
        EXPECT_EQ(loader.Received(), "") << "nothing was sent to the panel";
        EXPECT_EQ(UpdateSessionTestPeer::PortHandle(s.session), -1);
    }

    // A bound given while a session waits counts from the next session on.
    ClockedSession s(loader);
    ASSERT_EQ(s.refusal, "");
    SessionSettings bounded;
    bounded.loaderWaitLimit = 5000ms;
    s.session.Configure(bounded);
    s.now += 1h;
    s.session.Tick();
    EXPECT_EQ(s.session.State(), SessionStates::AwaitLoader);
}

// A session is driven from one thread, and what a stretch works with is
// the worker's while it runs: a misuse stops the program rather than race.
TEST(SessionClockDeathTest, MisuseStopsTheProgram) {
    Loader loader;
    ASSERT_FALSE(loader.Device().empty());
    EXPECT_DEATH(
        {
            UpdateSession session;
            session.Tick();
            std::thread([&] { session.Tick(); }).join();
        },
        "");
    // The identification read on a line nobody answers takes 2 s.
    EXPECT_DEATH(
        {
            UpdateSession session;
            session.Press(PortRef{0, loader.Device()}, std::nullopt);
            if (session.IdentificationRunning())
                (void)UpdateSessionTestPeer::PortHandle(session);
            else
                std::_Exit(0);
        },
        "");
}

}  // namespace

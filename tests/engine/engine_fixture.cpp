/*
 * Implements the engine fixture. Open starts a simulated panel on COM1 and a fresh session
 * observed by a LogRecorder. Press and WaitFor drive the session by calling Tick every 50 ms from
 * the test's own thread. main sets up the shared workspace before any test and removes it after
 * all of them.
 */
#include "engine_fixture.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "my_messages.h"

namespace vizor::testing {

namespace {
// Latin-1 maps each byte to one character, so catalogue text never fails to convert.
QString Latin1(std::string_view text) {
    return QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size()));
}
}  // namespace

void LogRecorder::Logged(const LogLine& line) {
    switch (line.kind) {
        case LogLine::Kind::Empty:
            lines.append(QString());
            break;
        case LogLine::Kind::Message:
            // The message is rendered in the recorder's language at the moment it is logged, so
            // ChooseLanguage affects only later lines.
            lines.append(Latin1(my_messages::MessageText(language, line.message)));
            break;
        case LogLine::Kind::Text:
            lines.append(QString::fromStdString(line.text));
            break;
    }
}

void EngineTest::Open(sim::SimOptions options, bool withPanel) {
    if (withPanel) {
        // The caller's link path is replaced: the panel always sits on COM1's path; if Start
        // fails, the ASSERT returns before a session exists.
        options.linkPath = Com1Path();
        m_sim = std::make_unique<sim::PanelSim>(std::move(options));
        std::string error;
        ASSERT_TRUE(m_sim->Start(&error)) << error;
    }
    // A fresh recorder empties the log and verdict; language 1 applies when the menu gave none.
    m_log = LogRecorder{};
    m_log.language = m_menuLanguage.value_or(1);
    m_session = std::make_unique<UpdateSession>();
    m_session->AddObserver(&m_log);
}

void EngineTest::TearDown() {
    // The session is destroyed before the panel stops.
    m_session.reset();
    if (m_sim) m_sim->Stop();
    m_sim.reset();
    m_menuLanguage.reset();
}

void EngineTest::ChooseLanguage(uint8_t index) {
    m_menuLanguage = index;
    m_log.language = index;
}

void EngineTest::Press() {
    // Port 1 is COM1; the menu language goes with the press, nullopt when none was chosen.
    m_session->Press(PortRef{1, {}}, m_menuLanguage);
    ASSERT_TRUE(WaitFor([&] { return !m_session->IdentificationRunning(); }, 10000))
        << "the identification did not end";
}

// The condition is checked before any tick, so a condition that already holds returns at once.
// Each sleep ends at the next tick or the deadline, whichever is sooner. With timeoutMs 120, ticks
// fall at 50 and 100 ms, the sleep stops at 120 without a tick, and false is returned.
bool EngineTest::WaitFor(const std::function<bool()>& condition, int timeoutMs) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    auto nextTick = Clock::now() + std::chrono::milliseconds(50);
    for (;;) {
        if (condition()) return true;
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_until(std::min(nextTick, deadline));
        if (Clock::now() >= nextTick) {
            m_session->Tick();
            nextTick += std::chrono::milliseconds(50);
        }
    }
}

QStringList EngineTest::LogWithoutDots() const {
    QStringList lines = Log();
    lines.removeAll(QStringLiteral("."));
    return lines;
}

QString EngineTest::Msg(int number) const {
    return Latin1(my_messages::MessageText(m_log.language, number));
}

}  // namespace vizor::testing

// Exit status 2 when the workspace cannot be made; the workspace is removed after every test has
// run.
int main(int argc, char** argv) {
    if (!vizor::testing::SetUpWorkspace("vizor-engine")) return 2;
    ::testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    vizor::testing::TearDownWorkspace();
    return result;
}

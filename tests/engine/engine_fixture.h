// Shared set-up of the engine tests: one update session, no window, in the
// test workspace (COM1 at a simulated panel). The test's thread ticks the
// session every 50 ms while it waits, as a front end's timer would.
#pragma once

#include <gtest/gtest.h>

#include <QString>
#include <QStringList>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "panel_sim.h"
#include "session_test_peer.h"
#include "test_workspace.h"
#include "update_session.h"

namespace vizor::testing {

// The log as a front end draws it: catalogue messages in `language`.
class LogRecorder : public SessionObserver {
public:
    uint8_t language = 1;
    QStringList lines;
    Progress progress;
    std::optional<Verdict> verdict;
    void Logged(const LogLine& line) override;
    void Progressed(const Progress& p) override { progress = p; }
    void Ended(Verdict v) override { verdict = v; }
};

class EngineTest : public ::testing::Test {
protected:
    // Starts a simulated panel on COM1 (unless `withPanel` is false), then
    // the session.
    void Open(sim::SimOptions options, bool withPanel = true);
    void TearDown() override;

    // The operator's language choice from the menu.
    void ChooseLanguage(uint8_t index);
    // Presses the button on COM1 and ticks until the identification is over.
    void Press();
    // Ticks the session every 50 ms until `condition` holds or `timeoutMs`
    // has passed; false on time-out.
    bool WaitFor(const std::function<bool()>& condition, int timeoutMs);
    void TickFor(int milliseconds) { WaitFor([] { return false; }, milliseconds); }
    bool Over() const {
        return m_session->State() == SessionStates::Idle ||
               m_session->State() == SessionStates::HandshakeFailed;
    }

    QStringList Log() const { return m_log.lines; }
    // The log without the sync-wait dots.
    QStringList LogWithoutDots() const;
    QString Msg(int number) const;

    std::unique_ptr<sim::PanelSim> m_sim;
    std::unique_ptr<UpdateSession> m_session;
    LogRecorder m_log;
    std::optional<uint8_t> m_menuLanguage;
};

}  // namespace vizor::testing

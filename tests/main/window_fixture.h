// Shared set-up of the in-process window tests: the window on Qt's
// offscreen platform, in the test workspace (COM1 at a simulated panel).
#pragma once

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QStringList>
#include <QTest>
#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include "main_window.h"
#include "panel_sim.h"
#include "test_workspace.h"

namespace vizor::testing {

bool WaitFor(const std::function<bool()>& condition, int timeoutMs);

class WindowTest : public ::testing::Test {
protected:
    // Starts a simulated panel on COM1 (unless `withPanel` is false), then
    // the window.
    void Open(sim::SimOptions options, bool withPanel = true);
    void TearDown() override;

    // Presses the button and waits until the identification read is over
    // (it runs on the worker, the window answering meanwhile).
    void Press();
    QStringList Log() const { return m_form->LogLines(); }
    // Waits for `condition`; past `timeoutMs` the failure says what it waited
    // for and what the window showed instead: the session's state, the
    // lines sent and the log's last lines.
    ::testing::AssertionResult Awaited(const std::function<bool()>& condition, int timeoutMs,
                                       const std::string& what) const;
    // The log without the sync-wait dots.
    QStringList LogWithoutDots() const;
    QString Msg(int number) const;

    std::unique_ptr<sim::PanelSim> m_sim;
    std::unique_ptr<TForm1> m_form;
};

}  // namespace vizor::testing

/*
 * Supplies the window fixture's helpers and the test program's entry point. WaitFor runs Qt events
 * until a condition holds or time runs out. Open clears the update history, optionally starts a
 * simulated panel on COM1, and then builds the window. Press clicks the action button and waits
 * for the identification to end, and Awaited turns a timed-out wait into a failure that describes
 * the session. main prepares the workspace and the offscreen platform before the application
 * object exists, runs every test, then removes the workspace.
 */
#include "window_fixture.h"

#include <unistd.h>

#include <QApplication>
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "my_messages.h"
#include "update_history.h"
#include "vizor_application.h"

namespace vizor::testing {

// qWaitFor processes events between checks, returning true as soon as the condition holds and
// false once timeoutMs has passed.
bool WaitFor(const std::function<bool()>& condition, int timeoutMs) {
    return QTest::qWaitFor(condition, timeoutMs);
}

void WindowTest::Open(sim::SimOptions options, bool withPanel) {
    // Each test starts with no history: an update an earlier test cut short
    // would otherwise be named in this one's log.
    std::error_code ignored;
    std::filesystem::remove(HistoryPath(), ignored);
    // Without a panel, no COM1 link exists, so the window's probe finds no device there and the
    // options go unused.
    if (withPanel) {
        options.linkPath = Com1Path();
        m_sim = std::make_unique<sim::PanelSim>(std::move(options));
        std::string error;
        ASSERT_TRUE(m_sim->Start(&error)) << error;
    }
    // The window is built after the panel so its start-up probe already sees the link.
    m_form = std::make_unique<TForm1>();
}

void WindowTest::TearDown() {
    // The window goes first, while the panel's link still exists; then the panel stops.
    m_form.reset();
    if (m_sim) m_sim->Stop();
    m_sim.reset();
}

void WindowTest::Press() {
    m_form->PulsanteClick();
    ASSERT_TRUE(WaitFor([&] { return !m_form->IdentificationRunning(); }, 10000))
        << "the identification did not end";
}

::testing::AssertionResult WindowTest::Awaited(const std::function<bool()>& condition,
                                               int timeoutMs, const std::string& what) const {
    if (WaitFor(condition, timeoutMs)) return ::testing::AssertionSuccess();
    const QStringList lines = LogWithoutDots();
    // The state is printed as its integer value, followed by any running identification or stream.
    return ::testing::AssertionFailure()
           << "waited " << timeoutMs << " ms for " << what << "; instead the session is in state "
           << static_cast<int>(m_form->Session.State())
           << (m_form->IdentificationRunning() ? " (identifying)" : "")
           << (m_form->StreamingNow() ? " (streaming)" : "") << ", " << m_form->LinesSent()
           << " lines sent, and the log ends:\n  "
           << lines.mid(std::max<qsizetype>(0, lines.size() - 5)).join(QStringLiteral("\n  ")).toStdString();
}

QStringList WindowTest::LogWithoutDots() const {
    QStringList lines = Log();
    lines.removeAll(QStringLiteral("."));
    return lines;
}

QString WindowTest::Msg(int number) const {
    // The lookup uses the window's current language index, so Msg follows a language change made
    // during the test.
    const auto text = my_messages::MessageText(m_form->LanguageIndex, number);
    return QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size()));
}

}  // namespace vizor::testing

int main(int argc, char** argv) {
    // Exit status 2 marks a workspace that could not be set up, apart from a test failure.
    if (!vizor::testing::SetUpWorkspace("vizor-window")) return 2;
    // The last argument 0 keeps any platform already chosen in the environment.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    vizor::VizorApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    vizor::testing::TearDownWorkspace();
    return result;
}

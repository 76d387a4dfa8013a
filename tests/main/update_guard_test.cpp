// What keeps an update safe in the window while it runs: the window answers
// throughout, menus and button are held, and closing or a termination
// signal stop after the line being sent.
#include <signal.h>

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <optional>

#include "session_test_peer.h"
#include "termination_signals.h"
#include "window_fixture.h"
#include "window_texts.h"

using namespace vizor;
using namespace vizor::testing;

namespace {


class UpdateGuardTest : public WindowTest {
protected:
    void TearDown() override {
        WindowTest::TearDown();
        RemoveImages();
    }
    bool Over() const {
        return m_form->Session.State() == SessionStates::Idle ||
               m_form->Session.State() == SessionStates::HandshakeFailed;
    }
    // Waits until the image streams and `lines` of it have gone.
    void WaitForStreaming(int lines) {
        ASSERT_TRUE(WaitFor([&] { return m_form->StreamingNow() && m_form->LinesSent() >= lines; },
                            30000))
            << Log().join('\n').toStdString();
    }
    // The exit status the window asks for, -1 while it has asked for none.
    int WatchQuit() {
        QObject::connect(m_form.get(), &TForm1::QuitRequested, [this](int code) { m_quit = code; });
        return m_quit;
    }
    int m_quit = -1;
};

// Longest time between two ticks of a 10 ms timer of the GUI thread from
// the press to the verdict: the identification read and the whole stream
// run off that thread. Either would hold it for seconds (the read's window
// is 2 s, the stream 2.7 s); the bound is far below that and far above what
// a busy machine's scheduling adds. How short the gaps are is a speed
// figure, measured by the benchmarks.
TEST_F(UpdateGuardTest, TheWindowAnswersThroughoutAnUpdate) {
    MakeSRecordImage(kVexaInglese, 8 * 1024);  // 258 lines, about 2.7 s
    Open(LoaderAfterReset());
    using Clock = std::chrono::steady_clock;
    auto last = Clock::now();
    Clock::duration longest{};
    QTimer heartbeat;
    heartbeat.setTimerType(Qt::PreciseTimer);
    QObject::connect(&heartbeat, &QTimer::timeout, [&] {
        const auto now = Clock::now();
        longest = std::max(longest, now - last);
        last = now;
    });
    const long slackBefore = CurrentTimerSlack();
    heartbeat.start(10);
    last = Clock::now();
    m_form->PulsanteClick();
    EXPECT_TRUE(m_form->IdentificationRunning()) << "the read runs on the worker";
    ASSERT_TRUE(WaitFor([&] { return !m_form->IdentificationRunning(); }, 10000));
    ASSERT_EQ(m_form->Session.State(), SessionStates::AwaitLoader);
    ASSERT_TRUE(WaitFor([&] { return Over(); }, 60000)) << Log().join('\n').toStdString();
    heartbeat.stop();
    EXPECT_EQ(Log().last(), Msg(9));
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(longest).count();
    EXPECT_LE(ms, 1000) << "the GUI thread was held for " << ms << " ms";
    EXPECT_EQ(CurrentTimerSlack(), slackBefore) << "the GUI thread keeps its own timer slack";
    // Bar: lines sent of all, with the percentage shown.
    EXPECT_EQ(m_form->ProgressBar1->maximum(), 258);
    EXPECT_EQ(m_form->ProgressBar1->value(), 258);
    EXPECT_EQ(m_form->LinesSent(), 258);
    EXPECT_TRUE(m_form->ProgressBar1->text().startsWith(QStringLiteral("100%")))
        << m_form->ProgressBar1->text().toStdString();
}

// Menus and button are held while the image streams; the bar tells the
// percentage and the time left.
TEST_F(UpdateGuardTest, WhileStreamingMenusAndButtonAreHeld) {
    MakeSRecordImage(kVexaInglese, 8 * 1024);
    Open(LoaderAfterReset());
    m_form->ENGLISH1Click();
    Press();
    WaitForStreaming(20);
    EXPECT_FALSE(m_form->SERIALPORTSELECTION1->menuAction()->isEnabled());
    EXPECT_FALSE(m_form->L1->menuAction()->isEnabled());
    EXPECT_FALSE(m_form->Pulsante->isEnabled());
    const QString text = m_form->ProgressBar1->text();
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^\\d{1,2}%  \\d+:\\d\\d left$")).match(text).hasMatch())
        << text.toStdString();
    const int sent = m_form->LinesSent();
    m_form->PulsanteClick();  // ignored: the session is past state 1
    EXPECT_TRUE(m_form->StreamingNow());
    ASSERT_TRUE(WaitFor([&] { return Over(); }, 30000));
    EXPECT_GT(m_form->LinesSent(), sent);
    EXPECT_TRUE(m_form->SERIALPORTSELECTION1->menuAction()->isEnabled());
    EXPECT_TRUE(m_form->L1->menuAction()->isEnabled());
    EXPECT_EQ(Log().last(), Msg(9));
}

// Closing asks first, in the window's language; "keep updating" changes
// nothing; "close anyway" stops after the line being sent, says how many
// lines went, and asks for a non-zero exit.
TEST_F(UpdateGuardTest, ClosingDuringTheStreamAsksAndThenStopsCleanly) {
    MakeSRecordImage(kVexaInglese, 16 * 1024);  // 514 lines, about 5.4 s
    Open(LoaderAfterReset());
    WatchQuit();
    Press();
    WaitForStreaming(10);

    QString question;
    bool answerClose = false;
    const auto answer = [&] {
        QTimer::singleShot(100, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (box == nullptr) return;
            question = box->text();
            for (QAbstractButton* button : box->buttons()) {
                const bool isClose = button->text() == window_texts::CloseAnyway(1);
                if (isClose == answerClose) button->click();
            }
        });
    };
    answer();
    EXPECT_FALSE(m_form->close());
    EXPECT_EQ(question, window_texts::CloseWhileStreamingQuestion(1)) << "Italian, as the window";
    EXPECT_TRUE(m_form->StreamingNow()) << "kept updating";
    const int before = m_form->LinesSent();

    answerClose = true;
    question.clear();
    answer();
    EXPECT_FALSE(m_form->close()) << "the window waits for the line being sent";
    EXPECT_FALSE(question.isEmpty());
    ASSERT_TRUE(WaitFor([&] { return Over(); }, 10000));
    EXPECT_EQ(m_quit, 1);
    const QStringList log = Log();
    const int sent = m_form->LinesSent();
    EXPECT_GT(sent, before);
    EXPECT_LT(sent, 514);
    EXPECT_EQ(log.mid(log.size() - 3),
              (QStringList{QString(),
                           QStringLiteral("The update was stopped by closing the window after %1 of 514 lines")
                               .arg(sent),
                           Msg(10)}));
    EXPECT_EQ(UpdateSessionTestPeer::PortHandle(m_form->Session), -1);
    EXPECT_FALSE(UpdateSessionTestPeer::ImageOpen(m_form->Session));
    // The loader got whole lines only, as many as were counted.
    ASSERT_TRUE(m_sim->WaitUntil([](const sim::SimReport& r) { return r.update_done; },
                                 std::chrono::seconds(10)));
    EXPECT_EQ(m_sim->Report().records_received, sent);
    EXPECT_EQ(m_sim->Report().records_bad, 0);

    // Once the session is over, closing is plain again.
    EXPECT_TRUE(m_form->close());
}

// SIGTERM, delivered as a real signal, stops the stream the same way and
// asks for exit status 143; outside streaming it asks to quit at once.
TEST_F(UpdateGuardTest, SigtermStopsAfterTheLineBeingSent) {
    MakeSRecordImage(kVexaInglese, 16 * 1024);
    Open(LoaderAfterReset());
    TerminationSignals termination;
    QObject::connect(&termination, &TerminationSignals::Received, m_form.get(),
                     &TForm1::TerminationRequested);
    WatchQuit();
    Press();
    WaitForStreaming(10);
    ASSERT_EQ(::raise(SIGTERM), 0);
    ASSERT_TRUE(WaitFor([&] { return Over(); }, 10000));
    EXPECT_EQ(m_quit, 143);
    const QStringList log = Log();
    EXPECT_EQ(log.mid(log.size() - 2),
              (QStringList{QStringLiteral("The update was stopped by SIGTERM after %1 of 514 lines")
                               .arg(m_form->LinesSent()),
                           Msg(10)}));
    EXPECT_EQ(UpdateSessionTestPeer::PortHandle(m_form->Session), -1);

    m_quit = -1;
    ASSERT_EQ(::raise(SIGINT), 0);
    ASSERT_TRUE(WaitFor([&] { return m_quit != -1; }, 5000));
    EXPECT_EQ(m_quit, 130);
}

// Closing while a session runs outside the stream asks nothing: waiting for
// the loader it stops at once (status 1); after the last line the window
// waits out the verdict and quits with its status.
TEST_F(UpdateGuardTest, ClosingOutsideTheStreamWaitsForTheVerdict) {
    MakeSRecordImage(kVexaInglese, 2 * 1024);
    sim::SimOptions noReset = LoaderAfterReset();
    noReset.noReset = true;
    Open(noReset);
    WatchQuit();
    Press();
    ASSERT_EQ(m_form->Session.State(), SessionStates::AwaitLoader);
    EXPECT_FALSE(m_form->close());
    EXPECT_EQ(m_quit, 1);
    EXPECT_EQ(m_form->Session.LastVerdict(), Verdict::Stopped);
    EXPECT_EQ(Log().last(), QStringLiteral("The update was stopped by closing the window"));
    WindowTest::TearDown();  // the image stays

    // Closed the moment the session starts waiting for the verdict: that
    // wait can be a single tick on a busy machine, too short to catch by
    // looking now and then.
    struct CloseAtTheVerdictWait : SessionObserver {
        TForm1* form = nullptr;
        std::optional<bool> closed;
        void DelayArmed(int /*milliseconds*/) override {
            if (!closed && form->Session.State() == SessionStates::AwaitVerdict)
                closed = form->close();
        }
    } closer;
    m_quit = -1;
    Open(LoaderAfterReset());
    closer.form = m_form.get();
    m_form->Session.AddObserver(&closer);
    struct Leave {
        UpdateSession& session;
        SessionObserver* observer;
        ~Leave() { session.RemoveObserver(observer); }
    } leave{m_form->Session, &closer};
    WatchQuit();
    Press();
    ASSERT_TRUE(Awaited([&] { return m_quit != -1; }, 30000, "the window to quit"));
    ASSERT_TRUE(closer.closed.has_value()) << "the session never waited for the verdict";
    EXPECT_FALSE(*closer.closed) << "the verdict is a second away";
    EXPECT_EQ(m_quit, 0);
    EXPECT_EQ(Log().last(), Msg(9));
}

}  // namespace

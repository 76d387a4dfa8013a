// Whole updates in process: the engine's session against the simulated
// boot loader, with real S-record images made by srec_cat.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "engine_fixture.h"

using namespace vizor;
using namespace vizor::testing;

namespace {

constexpr char kMorvaItaliano[] = "FWMOI0VRAKAA0I_2d00.mot";

// Generous bounds: the identification takes 2.05 s, the delays under 2 s.
constexpr int kUpdateTimeoutMs = 60000;

class SessionTest : public EngineTest {
protected:
    void TearDown() override {
        EngineTest::TearDown();
        RemoveImages();
    }
    void PressAndWaitForTheEnd(int timeoutMs = kUpdateTimeoutMs) {
        Press();
        ASSERT_EQ(m_session->State(), SessionStates::AwaitLoader) << Log().join('\n').toStdString();
        ASSERT_TRUE(WaitFor(
            [&] {
                return m_session->State() == SessionStates::Idle ||
                       m_session->State() == SessionStates::HandshakeFailed;
            },
            timeoutMs))
            << Log().join('\n').toStdString();
    }
    QStringList Expected(std::initializer_list<QString> lines) { return QStringList(lines); }
};

TEST_F(SessionTest, AWholeUpdate) {
    // Long enough that the pacing figures below are a fair sample.
    const std::string image = MakeSRecordImage(kVexaInglese, 16 * 1024);
    const std::string stream = ExpectedStream(image);
    sim::SimOptions options = LoaderAfterReset();
    options.closing = "PROGRAM OK";
    Open(options);
    PressAndWaitForTheEnd();

    const QStringList log = LogWithoutDots();
    const QStringList expected = {
        log.value(0),
        QString(),
        Msg(11),
        Msg(12),
        QString(),
        QStringLiteral("FWVXE0VRAKAA0I_2d00"),
        QString(),
        QStringLiteral("SINCRONISMO OK.........                 "),
        QString(),
        Msg(7),
        QString(),
        Msg(14),
        Msg(15),
        Msg(16),
        QString(),
        QStringLiteral("PROGRAM OK"),
        QStringLiteral("Programmazione Completata con Successo  "),
    };
    EXPECT_EQ(log, expected);
    // Dots only while waiting for the burst, between the image name and the sync line.
    const QStringList full = Log();
    const qsizetype name = full.indexOf(QStringLiteral("FWVXE0VRAKAA0I_2d00"));
    const qsizetype sync = full.indexOf(Msg(6));
    for (qsizetype i = 0; i < full.size(); ++i) {
        if (full[i] == QStringLiteral(".")) {
            EXPECT_TRUE(i > name && i < sync) << i;
        }
    }

    const int lines = static_cast<int>(std::count(stream.begin(), stream.end(), 'S'));
    ASSERT_EQ(lines, 16 * 1024 / 32 + 2) << "header, data and termination records";
    EXPECT_EQ(UpdateSessionTestPeer::ImageLineCount(*m_session), lines);
    EXPECT_EQ(m_log.progress.total, lines);
    EXPECT_EQ(m_log.progress.sent, lines);
    EXPECT_FALSE(m_session->ButtonEnabled());
    EXPECT_EQ(UpdateSessionTestPeer::PortHandle(*m_session), -1);
    EXPECT_FALSE(UpdateSessionTestPeer::ImageOpen(*m_session));

    ASSERT_TRUE(m_sim->WaitUntil([](const sim::SimReport& r) { return r.update_done; },
                                 std::chrono::seconds(10)));
    const sim::SimReport report = m_sim->Report();
    EXPECT_TRUE(report.banner_ok) << report.banner_received;
    EXPECT_EQ(report.banners_received, 1);
    EXPECT_EQ(report.records_received, lines);
    EXPECT_EQ(report.records_bad, 0);
    const std::vector<uint8_t> received = m_sim->ReceivedImage();
    EXPECT_TRUE(std::equal(received.begin(), received.end(), stream.begin(), stream.end()))
        << "the loader received other bytes than the image's lines";

    // Pacing seen from the loader's side: at least 3 ms between lines.
    const sim::GapSummary gaps = sim::SummarizeGaps(report.gaps);
    EXPECT_EQ(gaps.count, static_cast<size_t>(lines - 1));
#ifndef VIZOR_SANITIZED
    // Every pause reaches the line: gaps add up to at least 3 ms a line, and
    // the typical gap is at least 3 ms.
    double total = 0;
    for (double gap : report.gaps) total += gap;
    EXPECT_GE(total / static_cast<double>(gaps.count), 3.0);
    EXPECT_GE(gaps.median, 3.0);
    // ... and the pause counts from the end of the line's time on the wire
    // (78 characters, 7.4 ms), not from the moment the driver took it.
    EXPECT_GE(gaps.median, 9.0);
    // A pseudo-terminal hands lines over through a kernel worker: when the
    // machine stalls, a line's end arrives late (its gap looks short) or
    // several lines come in one read (their gaps measure 0), whatever the
    // sender did. On this kind of machine about 1 to 2 % of gaps look short
    // that way, so the bound leaves room for that jitter; an unpaced sender
    // would have nearly all of them short or coalesced.
    const int coalesced = static_cast<int>(std::count(report.gaps.begin(), report.gaps.end(), 0.0));
    std::string shortGaps;
    for (double gap : report.gaps)
        if (gap > 0.0 && gap < 2.5) shortGaps += std::to_string(gap) + " ";
    EXPECT_LE(gaps.under2_5 - coalesced, static_cast<int>(gaps.count / 25))
        << "more than 4 % short gaps between separate reads: " << shortGaps;
    EXPECT_LE(coalesced, static_cast<int>(gaps.count / 10)) << "lines handed over together";
    std::printf("gaps: %zu, mean %.3f ms, short between reads %d, coalesced %d\n", gaps.count,
                total / static_cast<double>(gaps.count), gaps.under2_5 - coalesced, coalesced);
#endif
}

TEST_F(SessionTest, EightyNineSyncBytesAreNotEnough) {
    MakeSRecordImage(kVexaInglese, 512);
    sim::SimOptions options = LoaderAfterReset();
    options.burstLen = 89;
    Open(options);
    Press();
    ASSERT_TRUE(WaitFor([&] { return Log().count(QStringLiteral(".")) >= 10; }, 20000));
    EXPECT_EQ(m_session->State(), SessionStates::AwaitSync);
    EXPECT_FALSE(m_session->ButtonEnabled());
    EXPECT_EQ(m_sim->Report().banners_received, 0);
    EXPECT_EQ(Log().count(Msg(6)), 0);
}

TEST_F(SessionTest, NoClosingAnswerIsAProgrammingError) {
    MakeSRecordImage(kVexaInglese, 1024);
    sim::SimOptions options = LoaderAfterReset();
    options.noClosing = true;
    Open(options);
    ChooseLanguage(2);
    PressAndWaitForTheEnd();
    const QStringList log = LogWithoutDots();
    EXPECT_EQ(log.mid(log.size() - 2),
              (QStringList{Msg(16), QStringLiteral("ERRORE PROGRAMMAZIONE !!!               ")}));
    EXPECT_EQ(log.count(Msg(9)), 0);
    EXPECT_EQ(UpdateSessionTestPeer::PortHandle(*m_session), -1);
}

// No image for the panel: said right after the identification, before
// anyone is asked to reset the panel, and no session starts.
TEST_F(SessionTest, NoCatalogueRowEndsBeforeTheReset) {
    sim::SimOptions options = LoaderAfterReset();
    options.brand = "Morva";
    options.language = "E";  // Morva has Italian only
    Open(options);
    Press();
    const QStringList log = Log();
    EXPECT_EQ(log.mid(1), (QStringList{QString(), Msg(3), QString(),
                                       QStringLiteral("REQUESTED VERSION NOT AVAILABLE")}));
    EXPECT_EQ(m_session->State(), SessionStates::Idle);
    EXPECT_EQ(m_log.verdict, Verdict::NoImage);
    EXPECT_EQ(UpdateSessionTestPeer::PortHandle(*m_session), -1);
    EXPECT_FALSE(UpdateSessionTestPeer::ImageOpen(*m_session));
    // Nothing retries: later ticks leave the log alone.
    TickFor(300);
    EXPECT_EQ(Log().size(), log.size());
}

TEST_F(SessionTest, SplitStartAndBadSyncBytes) {
    MakeSRecordImage(kVexaInglese, 512);
    sim::SimOptions options = LoaderAfterReset();
    options.startSplit = true;  // "STA", 150 ms, "RT"
    options.burstBad = 3;
    Open(options);
    PressAndWaitForTheEnd();
    const QStringList log = Log();
    EXPECT_EQ(log.count(QStringLiteral("#")), 3);
    const qsizetype firstHash = log.indexOf(QStringLiteral("#"));
    EXPECT_EQ(log.mid(firstHash, 5), (QStringList{"#", "#", "#", QString(), Msg(6)}));
    EXPECT_EQ(log.last(), Msg(9));
    EXPECT_TRUE(m_sim->Report().banner_ok);
}

TEST_F(SessionTest, AWrongAnswerToTheBannerStartsTheHandshakeAgain) {
    MakeSRecordImage(kVexaInglese, 512);
    sim::SimOptions options = LoaderAfterReset();
    options.startAnswer = "start";
    options.wrongAnswers = 1;
    options.resyncDelayMs = 1000;  // after the tool's 300 ms try has purged the answer
    Open(options);
    Press();
    ASSERT_TRUE(WaitFor([&] { return m_sim->Report().wrong_answers_sent == 1; }, 20000));
    ASSERT_TRUE(WaitFor([&] { return m_session->State() == SessionStates::Idle; }, 30000));
    const QStringList log = Log();
    EXPECT_EQ(log.count(QStringLiteral("FWVXE0VRAKAA0I_2d00")), 1) << "image not selected again";
    EXPECT_EQ(log.count(Msg(6)), 2);
    EXPECT_EQ(log.last(), Msg(9));
    const sim::SimReport report = m_sim->Report();
    EXPECT_EQ(report.banners_received, 2);
    EXPECT_TRUE(report.banner_ok);
    EXPECT_EQ(report.records_bad, 0);
}

TEST_F(SessionTest, ThirtyFailedTriesEndTheSession) {
    MakeSRecordImage(kVexaInglese, 512);
    sim::SimOptions options = LoaderAfterReset();
    options.startSix = true;  // "STARTX": never 5 bytes
    Open(options);
    PressAndWaitForTheEnd();
    EXPECT_EQ(m_session->State(), SessionStates::HandshakeFailed);
    const QStringList log = Log();
    EXPECT_EQ(log.mid(log.size() - 2), (QStringList{QString(), Msg(8)}));
    EXPECT_EQ(UpdateSessionTestPeer::PortHandle(*m_session), -1);
    EXPECT_FALSE(UpdateSessionTestPeer::ImageOpen(*m_session));
    EXPECT_FALSE(m_session->ButtonEnabled());
    EXPECT_EQ(UpdateSessionTestPeer::StartRetries(*m_session), 30);
}

// What the loader receives follows the image line rules exactly.
TEST_F(SessionTest, ImageLineRulesOnTheWire) {
    struct Case {
        const char* name;
        std::string content;
        int lines;
    };
    const std::vector<Case> cases = {
        {"CR LF, LF, an empty line, a lone CR, CR CR LF, Ctrl-Z",
         "S00600004844521B\r\nS10500001234B4\n\nS1050002\r56782A\r\r\nS9030000FC\r\n\x1AS9\r\n", 5},
        {"last line without a line end", "S00600004844521B\r\nS9030000FC", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string image = WriteImage(kVexaInglese, c.content);
        Open(LoaderAfterReset());
        PressAndWaitForTheEnd();
        EXPECT_EQ(UpdateSessionTestPeer::ImageLineCount(*m_session), c.lines);
        EXPECT_EQ(m_log.progress.total, c.lines);
        EXPECT_EQ(m_log.progress.sent, c.lines);
        ASSERT_TRUE(m_sim->WaitUntil([](const sim::SimReport& r) { return r.update_done; },
                                     std::chrono::seconds(10)));
        const std::vector<uint8_t> received = m_sim->ReceivedImage();
        const std::string expected = ExpectedStream(image);
        EXPECT_EQ(std::string(received.begin(), received.end()), expected);
        EXPECT_EQ(Log().last(), Msg(9));
        TearDown();
    }
}

// The tick that finds the loader's first byte moves to state 2; the button
// is disabled one tick later. A press in between must not touch the
// session: a panel identified as Morva still gets the Morva image.
TEST_F(SessionTest, APressInTheGapBeforeTheButtonIsDisabledChangesNothing) {
    const std::string image = MakeSRecordImage(kMorvaItaliano, 1024);
    sim::SimOptions options = LoaderAfterReset();
    options.brand = "Morva";
    options.language = "";  // no marker: Italiano
    Open(options);
    Press();
    ASSERT_EQ(UpdateSessionTestPeer::BrandKey(*m_session), "Morva");
    const int handle = UpdateSessionTestPeer::PortHandle(*m_session);
    ASSERT_TRUE(WaitFor([&] { return m_session->State() == SessionStates::AwaitSync; }, 20000));
    EXPECT_TRUE(m_session->ButtonEnabled()) << "the gap: disabled only at the next tick";
    m_session->Press(PortRef{1, {}}, std::nullopt);
    EXPECT_FALSE(m_session->IdentificationRunning()) << "no second read";
    EXPECT_EQ(UpdateSessionTestPeer::PortHandle(*m_session), handle);
    ASSERT_TRUE(WaitFor([&] { return Over(); }, 30000)) << Log().join('\n').toStdString();
    EXPECT_EQ(UpdateSessionTestPeer::BrandKey(*m_session), "Morva");
    EXPECT_EQ(UpdateSessionTestPeer::LanguageKey(*m_session), "Italiano");
    const QStringList log = Log();
    EXPECT_TRUE(log.contains(QStringLiteral("FWMOI0VRAKAA0I_2d00")));
    EXPECT_EQ(log.last(), Msg(9));
    EXPECT_EQ(m_sim->Report().identification_requests, 1);
    ASSERT_TRUE(m_sim->WaitUntil([](const sim::SimReport& r) { return r.update_done; },
                                 std::chrono::seconds(10)));
    const std::vector<uint8_t> received = m_sim->ReceivedImage();
    EXPECT_EQ(std::string(received.begin(), received.end()), ExpectedStream(image));
}

// A port held by another program: the log says so after messages 17-19,
// in the words of the start-up report, naming who holds it.
TEST_F(SessionTest, ABusyPortSaysWhyInTheLog) {
    Open(LoaderAfterReset());
    scomm::TComm holder;
    scomm::CommSetDefaults(holder, 1);
    ASSERT_TRUE(scomm::CommOpen(holder));
    Press();
    const QStringList log = Log();
    ASSERT_GE(log.size(), 5);
    EXPECT_EQ(log.mid(log.size() - 5, 4), (QStringList{QString(), Msg(17), Msg(18), Msg(19)}));
    EXPECT_TRUE(log.last().startsWith(
        QStringLiteral("COM1: flock %1: ").arg(QString::fromStdString(Com1Path()))))
        << log.last().toStdString();
    EXPECT_TRUE(log.last().contains(QStringLiteral("another program holds the port: close ")))
        << log.last().toStdString();
    EXPECT_TRUE(log.last().contains(QStringLiteral("(pid %1)").arg(::getpid())));
    EXPECT_EQ(m_session->State(), SessionStates::Idle);
}

// The panel's port is left as it was found: the identification and the
// session each put its line settings back when they close it.
TEST_F(SessionTest, TheIdentificationAndTheSessionLeaveThePortAsFound) {
    MakeSRecordImage(kVexaInglese, 512);
    Open(LoaderAfterReset());
    const LineState found = SetOddLineState(Com1Path());
    ASSERT_EQ(found.ospeed, 9600u);
    Press();
    ASSERT_EQ(m_session->State(), SessionStates::AwaitLoader);
    ASSERT_TRUE(WaitFor([&] { return Over(); }, kUpdateTimeoutMs))
        << Log().join('\n').toStdString();
    EXPECT_EQ(Log().last(), Msg(9));
    EXPECT_EQ(LineStateOf(Com1Path()), found);
}

}  // namespace

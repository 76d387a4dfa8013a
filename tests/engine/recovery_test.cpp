// The way back for a panel left half-written, in process against the
// simulated panel: an update cut short, the identification refused, the
// history naming the panel, the recovery, and the panel answering again.
#include <cstdio>

#include "engine_fixture.h"
#include "update_history.h"
#include "update_log.h"

using namespace vizor;
using namespace vizor::testing;

namespace {

class RecoveryTest : public EngineTest {
protected:
    void TearDown() override {
        if (m_session) {
            m_session->RemoveObserver(&m_history);
            m_session->RemoveObserver(&m_dayLog);
        }
        EngineTest::TearDown();
        RemoveImages();
    }
    bool WaitOver() {
        return WaitFor([&] { return !m_session->Running(); }, 60000);
    }
    UpdateHistoryFile m_history{"engine test"};
    UpdateLogFile m_dayLog;
};

std::string Sha256sum(const std::string& path) {
    FILE* pipe = ::popen(("sha256sum '" + path + "'").c_str(), "r");
    char sum[65] = {};
    if (pipe == nullptr) return {};
    const size_t got = std::fread(sum, 1, 64, pipe);
    ::pclose(pipe);
    return std::string(sum, got);
}

TEST_F(RecoveryTest, ACutShortUpdateIsFoundAndRecovered) {
    const std::string image = MakeSRecordImage(kVexaInglese, 8 * 1024);
    Open(LoaderAfterReset());
    m_session->AddObserver(&m_history);
    m_session->AddObserver(&m_dayLog);
    const PortRef com1{1, {}};
    const std::string before = HalfWrittenOn(com1).line;
    EXPECT_EQ(before, "") << "a fresh workspace has no half-written panel";

    // An update stopped a few lines into the image.
    Press();
    ASSERT_TRUE(WaitFor([&] { return m_session->LinesSent() >= 20; }, 30000))
        << Log().join('\n').toStdString();
    m_session->RequestStop("by the test");
    ASSERT_TRUE(WaitOver());
    EXPECT_EQ(m_session->LastVerdict(), Verdict::Stopped);
    ASSERT_TRUE(m_sim->WaitUntil([](const sim::SimReport& r) { return r.update_done; },
                                 std::chrono::seconds(10)));
    EXPECT_TRUE(m_sim->Report().half_written);

    // Its firmware no longer answers: the identification is refused.
    Press();
    ASSERT_TRUE(WaitOver());
    EXPECT_EQ(m_session->LastVerdict(), Verdict::CommunicationError);
    EXPECT_EQ(Log().last(), Msg(19));

    const HalfWrittenReport found = HalfWrittenOn(com1);
    ASSERT_TRUE(found.session) << "the history names the panel";
    EXPECT_TRUE(found.notices.empty());
    EXPECT_EQ(found.session->brand, "Vexa");
    EXPECT_EQ(found.session->language, "Inglese");
    EXPECT_EQ(found.session->verdict, "stopped");
    EXPECT_EQ(found.line.rfind("half-written panel on COM1 (", 0), 0u) << found.line;

    // Names the catalogue does not know start nothing.
    const std::string refused = m_session->StartRecovery(com1, "Vexa", "English");
    EXPECT_NE(refused.find("its languages: Italiano, Inglese"), std::string::npos) << refused;
    EXPECT_FALSE(m_session->Running());

    // The recovery: no identification read, the same states and verdicts.
    m_log.lines.clear();
    ASSERT_EQ(m_session->StartRecovery(com1, found.session->brand, found.session->language), "");
    // A press while it streams is refused and leaves it a recovery.
    ASSERT_TRUE(WaitFor([&] { return m_session->LinesSent() >= 5; }, 30000));
    Press();
    EXPECT_TRUE(m_session->Recovery());
    ASSERT_TRUE(WaitOver()) << Log().join('\n').toStdString();
    EXPECT_EQ(m_session->LastVerdict(), Verdict::Success) << Log().join('\n').toStdString();
    const QStringList log = LogWithoutDots();
    EXPECT_EQ(log.value(0), QStringLiteral("Recovery: no identification read; the panel is taken "
                                           "as brand Vexa, language Inglese"));
    EXPECT_TRUE(log.contains(Msg(11)) && log.contains(Msg(9))) << log.join('\n').toStdString();
    const std::vector<uint8_t> received = m_sim->ReceivedImage();
    EXPECT_EQ(std::string(received.begin(), received.end()), ExpectedStream(image));
    EXPECT_FALSE(m_sim->Report().half_written);
    EXPECT_FALSE(HalfWrittenOn(com1).session);

    // The history holds both sessions, the second marked as a recovery,
    // with the image's SHA-256 as sha256sum has it.
    const History history = ReadHistory(HistoryPath());
    ASSERT_EQ(history.sessions.size(), 2u);
    EXPECT_FALSE(history.sessions[0].recovery);
    EXPECT_TRUE(history.sessions[0].imageStarted);
    EXPECT_GE(history.sessions[0].linesSent, 20);
    EXPECT_EQ(history.sessions[0].why.rfind("The update was stopped by the test after ", 0), 0u);
    EXPECT_TRUE(history.sessions[1].recovery);
    EXPECT_EQ(history.sessions[1].verdict, "success");
    EXPECT_EQ(history.sessions[1].linesSent, history.sessions[1].lines);
    EXPECT_EQ(history.sessions[1].identification, "");
    EXPECT_EQ(history.sessions[1].sha256, Sha256sum(image));
    EXPECT_EQ(history.sessions[1].frontEnd, "engine test");

    // The panel answers again.
    m_log.lines.clear();
    Press();
    EXPECT_EQ(m_session->State(), SessionStates::AwaitLoader) << Log().join('\n').toStdString();
    m_session->RequestStop("by the test");
    ASSERT_TRUE(WaitOver());
}

}  // namespace

// The simulated panel misbehaves in every state; the tool keeps its
// promises: no crash, no wait beyond its own, no success for an update that
// failed, and a log that tells the installer what happened.
#include <sys/stat.h>
#include <unistd.h>

#include <QRegularExpression>
#include <filesystem>
#include <random>

#include "engine_fixture.h"

using namespace vizor;
using namespace vizor::testing;

namespace {

const QString kLost = QStringLiteral("The serial line was lost (device hung up)");

class FaultTest : public EngineTest {
protected:
    void TearDown() override {
        EngineTest::TearDown();
        RemoveImages();
    }
    // Presses the button and waits until the session is over, whatever the
    // outcome; fails when it is not over in `timeoutMs`.
    void PressUntilOver(int timeoutMs = 60000) {
        Press();
        ASSERT_TRUE(WaitFor([&] { return m_session->SessionState == SessionStates::Idle ||
                                         m_session->SessionState == SessionStates::HandshakeFailed; },
                            timeoutMs))
            << Log().join('\n').toStdString();
    }
    bool Succeeded() const { return Log().contains(Msg(9)); }
};

TEST_F(FaultTest, TheDeviceVanishesInEveryState) {
    struct Case {
        const char* name;
        sim::VanishAt at;
        bool imageStarted;  // the loader took part of the image
    };
    const std::vector<Case> cases = {
        {"during the identification read", sim::VanishAt::Ident, false},
        {"while waiting for the loader", sim::VanishAt::LoaderWait, false},
        {"during the sync burst", sim::VanishAt::Sync, false},
        {"after the banner", sim::VanishAt::Start, false},
        {"while streaming", sim::VanishAt::Streaming, true},
        {"instead of the closing answer", sim::VanishAt::Verdict, true},
    };
    MakeSRecordImage(kVexaInglese, 8 * 1024);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::SimOptions options = LoaderAfterReset();
        options.vanishAt = c.at;
        // It vanishes halfway through the reset delay: after the read's window.
        if (c.at == sim::VanishAt::LoaderWait) options.resetDelayMs = 6000;
        Open(options);
        PressUntilOver();
        const QStringList log = Log();
        EXPECT_FALSE(Succeeded()) << log.join('\n').toStdString();
        EXPECT_EQ(m_session->SessionState, SessionStates::Idle);
        EXPECT_EQ(m_session->SessionPort.Handle, -1);
        EXPECT_FALSE(m_session->ImageFile_.IsOpen());
        if (c.at == sim::VanishAt::Ident) {
            EXPECT_EQ(log.mid(log.size() - 3), (QStringList{Msg(17), Msg(18), Msg(19)}));
        } else if (c.imageStarted) {
            EXPECT_EQ(log.last(), Msg(10)) << "the log ends on the programming error";
            if (c.at == sim::VanishAt::Streaming) {
                EXPECT_TRUE(log[log.size() - 2].startsWith(QStringLiteral("The serial line was lost after")))
                    << log[log.size() - 2].toStdString();
                EXPECT_LT(m_log.progress.sent, m_log.progress.total);
            }
        } else {
            EXPECT_EQ(log.mid(log.size() - 4), (QStringList{kLost, Msg(17), Msg(18), Msg(19)}));
        }
        EngineTest::TearDown();
    }
}

TEST_F(FaultTest, FloodsAreBoundedAndLogged) {
    MakeSRecordImage(kVexaInglese, 2 * 1024);
    {
        SCOPED_TRACE("100 000 bytes of noise instead of the identification");
        sim::SimOptions options = LoaderAfterReset();
        options.answerFault = sim::AnswerFault::Flood;
        options.floodIdentLen = 100000;
        Open(options);
        Press();
        const QStringList log = Log();
        EXPECT_EQ(log.mid(log.size() - 3), (QStringList{Msg(17), Msg(18), Msg(19)}));
        EXPECT_EQ(m_session->SessionState, SessionStates::Idle);
        EngineTest::TearDown();
    }
    {
        SCOPED_TRACE("100 000 bytes as the sync burst");
        sim::SimOptions options = LoaderAfterReset();
        options.floodSyncLen = 100000;
        options.burstBad = 2000;  // one byte in fifty
        Open(options);
        PressUntilOver();
        const QStringList log = Log();
        EXPECT_GE(log.count(QStringLiteral("#")), 1);
        EXPECT_LE(log.count(QStringLiteral("#")), 1024) << "at most one buffer of the burst is judged";
        EXPECT_EQ(log.count(Msg(6)), 1);
        EngineTest::TearDown();
    }
    {
        SCOPED_TRACE("a closing answer of 100 000 bytes");
        sim::SimOptions options = LoaderAfterReset();
        options.closingLen = 100000;
        Open(options);
        PressUntilOver();
        const QStringList log = Log();
        ASSERT_TRUE(Succeeded());
        const QString answer = log[log.size() - 2];
        EXPECT_LT(answer.size(), 1100) << "the answer's line is bounded";
        EXPECT_TRUE(answer.endsWith(QStringLiteral("bytes in all)"))) << answer.right(40).toStdString();
        EngineTest::TearDown();
    }
}

TEST_F(FaultTest, HostileIdentificationBlocks) {
    std::vector<std::vector<uint8_t>> blocks;
    // Every byte value, 50 at a time, the first block updatable.
    for (int start = 0; start < 256; start += 42) {
        std::vector<uint8_t> block;
        for (int b = start; b < start + 50; ++b) block.push_back(static_cast<uint8_t>(b % 256));
        blocks.push_back(block);
    }
    const std::string updatable = "FW:02.00\r\n\x1b[2J\x07";
    std::copy(updatable.begin(), updatable.end(), blocks[0].begin());
    blocks.push_back(std::vector<uint8_t>(50, 'F'));  // no terminator anywhere
    for (const auto& block : blocks) {
        sim::SimOptions options = LoaderAfterReset();
        options.noReset = true;
        options.identBytes = block;
        Open(options);
        Press();
        const QStringList log = Log();
        ASSERT_GE(log.size(), 4);
        EXPECT_EQ(log[0].size(), 50) << "one line, one character a byte";
        EXPECT_EQ(m_session->IdentificationText, std::string(block.begin(), block.end()));
        EngineTest::TearDown();
    }
}

TEST_F(FaultTest, HostileImageFiles) {
    std::mt19937 random(7);
    std::string binary(20000, '\0');
    for (char& c : binary) c = static_cast<char>(random() & 0xFF);
    struct Case {
        const char* name;
        std::function<std::string()> make;  // the path, or what it is when not a file
        bool readable;
    };
    const std::vector<Case> cases = {
        {"binary bytes with NULs", [&] { return WriteImage(kVexaInglese, binary); }, true},
        // Every character takes its wire time: 100,000 of them about 9.5 s.
        {"a single line of 100,000 characters",
         [&] { return WriteImage(kVexaInglese, std::string(100 * 1000, 'S')); }, true},
        {"a directory",
         [&] {
             mkdir((WorkFolder() / "Data" / kVexaInglese).c_str(), 0755);
             return std::string("a folder");
         },
         false},
        {"a named pipe nobody writes to",
         [&] {
             mkfifo((WorkFolder() / "Data" / kVexaInglese).c_str(), 0644);
             return std::string("a named pipe");
         },
         false},
        {"a link to a device without end",
         [&] {
             std::filesystem::create_symlink("/dev/zero", WorkFolder() / "Data" / kVexaInglese);
             return std::string("a character device");
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = c.make();
        sim::SimOptions options = LoaderAfterReset();
        // Long enough that no stall of the machine passes for the end of the
        // stream, short enough that the answer is in well before the tool's
        // one-second verdict, even when the simulator reads the tail late.
        options.quietMs = 500;
        Open(options);
        PressUntilOver(120000);
        const QStringList log = Log();
        if (c.readable) {
            ASSERT_TRUE(m_sim->WaitUntil([](const sim::SimReport& r) { return r.update_done; },
                                         std::chrono::seconds(20)));
            const std::vector<uint8_t> received = m_sim->ReceivedImage();
            const std::string expected = ExpectedStream(path);
            EXPECT_EQ(received.size(), expected.size());
            EXPECT_TRUE(std::string(received.begin(), received.end()) == expected);
            EXPECT_TRUE(Succeeded()) << "the loader answered";
        } else {
            EXPECT_TRUE(log.last().startsWith(QStringLiteral("Cannot read the firmware image: open ")) &&
                        log.last().endsWith(QStringLiteral(": this is %1, not a firmware file")
                                                .arg(QString::fromStdString(path))))
                << log.last().toStdString();
            EXPECT_FALSE(Succeeded());
            EXPECT_EQ(m_sim->Report().banners_received, 0);
        }
        EXPECT_EQ(m_session->SessionPort.Handle, -1);
        TearDown();
        RemoveImages();
    }
}

// A device that stops taking bytes mid-image (a stuck USB bridge): the
// stream gives up once nothing has moved for the stall limit, says after how
// many lines, and ends in the programming error, never in success.
TEST_F(FaultTest, AStalledLineEndsTheStreamInAProgrammingError) {
    MakeSRecordImage(kVexaInglese, 64 * 1024);  // 2050 lines, far more than the line holds
    sim::SimOptions options = LoaderAfterReset();
    options.stallAfterRecords = 20;
    Open(options);
    PressUntilOver(60000);
    const QStringList log = Log();
    ASSERT_GE(log.size(), 3);
    EXPECT_EQ(log.last(), Msg(10));
    const QRegularExpression lost(QStringLiteral("^The serial line was lost after (\\d+) of 2050 lines$"));
    const QRegularExpressionMatch match = lost.match(log[log.size() - 2]);
    ASSERT_TRUE(match.hasMatch()) << log[log.size() - 2].toStdString();
    EXPECT_GE(match.captured(1).toInt(), 20);
    EXPECT_LT(match.captured(1).toInt(), 2050);
    EXPECT_EQ(m_session->LinesSent(), match.captured(1).toInt());
    EXPECT_FALSE(Succeeded());
    EXPECT_EQ(m_session->SessionPort.Handle, -1);
    EXPECT_FALSE(m_session->ImageFile_.IsOpen());
}

TEST_F(FaultTest, AnUnreadableImageFile) {
    if (geteuid() == 0) GTEST_SKIP() << "root reads files whatever their permissions";
    const std::string path = MakeSRecordImage(kVexaInglese, 512);
    chmod(path.c_str(), 0);
    Open(LoaderAfterReset());
    PressUntilOver();
    EXPECT_TRUE(Log().last().contains(QStringLiteral("Permission denied")));
    EXPECT_FALSE(Succeeded());
}

}  // namespace

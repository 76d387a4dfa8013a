// The simulated panel misbehaves in every state; the tool keeps its
// promises: no crash, no wait beyond its own, no success for an update that
// failed, and a log that tells the installer what happened.
#include <sys/stat.h>
#include <unistd.h>

#include <QRegularExpression>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

#include "engine_fixture.h"

using namespace vizor;
using namespace vizor::testing;

namespace {

// The exact log line expected when the serial line is lost before any of the image went out; the
// last branch of TheDeviceVanishesInEveryState expects it just before Msg(17), Msg(18) and
// Msg(19).
const QString kLost = QStringLiteral("The serial line was lost (device hung up)");

class FaultTest : public EngineTest {
protected:
    // Runs the base teardown before removing the images. The looping tests call only
    // EngineTest::TearDown between cases, so an image made once before the loop stays for every
    // case until this runs.
    void TearDown() override {
        EngineTest::TearDown();
        RemoveImages();
    }
    // Presses the button and waits until the session is over, whatever the
    // outcome; fails when it is not over in `timeoutMs`.
    void PressUntilOver(int timeoutMs = 60000) {
        Press();
        // Idle and HandshakeFailed both count as over. An ASSERT inside a void helper returns only
        // from the helper, so a caller whose wait failed goes on to its own checks.
        ASSERT_TRUE(WaitFor(
            [&] {
                return m_session->State() == SessionStates::Idle ||
                       m_session->State() == SessionStates::HandshakeFailed;
            },
            timeoutMs))
            << Log().join('\n').toStdString();
    }
    // A session counts as a success only when Msg(9) appears anywhere in the log; the state is not
    // consulted.
    bool Succeeded() const { return Log().contains(Msg(9)); }
};

TEST_F(FaultTest, TheDeviceVanishesInEveryState) {
    struct Case {
        const char* name;
        sim::VanishAt at;
        // Chooses the expected log ending: Msg(10) once the loader took part of the image,
        // otherwise the identification-refused lines.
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
    // Made once for all six cases; the per-case teardown at the end of the loop leaves it on disk.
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
        EXPECT_EQ(m_session->State(), SessionStates::Idle);
        // Whatever the point of the vanish, the session ends holding no port handle (-1) and no
        // open image.
        EXPECT_EQ(UpdateSessionTestPeer::PortHandle(*m_session), -1);
        EXPECT_FALSE(UpdateSessionTestPeer::ImageOpen(*m_session));
        // Losing the device at Ident ends the log like a refused identification without kLost; the
        // cases before the image add kLost in front of those three lines.
        if (c.at == sim::VanishAt::Ident) {
            EXPECT_EQ(log.mid(log.size() - 3), (QStringList{Msg(17), Msg(18), Msg(19)}));
        } else if (c.imageStarted) {
            EXPECT_EQ(log.last(), Msg(10)) << "the log ends on the programming error";
            if (c.at == sim::VanishAt::Streaming) {
                EXPECT_TRUE(log[log.size() - 2].startsWith(
                    QStringLiteral("The serial line was lost after")))
                    << log[log.size() - 2].toStdString();
                // The progress counters prove the vanish came before the whole image was sent.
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
        // No wait follows Press, so the test expects the 100 000-byte flood to be read and refused
        // by the time the state is checked.
        Press();
        const QStringList log = Log();
        EXPECT_EQ(log.mid(log.size() - 3), (QStringList{Msg(17), Msg(18), Msg(19)}));
        EXPECT_EQ(m_session->State(), SessionStates::Idle);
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
        EXPECT_LE(log.count(QStringLiteral("#")), 1024)
            << "at most one buffer of the burst is judged";
        // The burst is judged once even though 100 000 bytes arrive.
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
        // The loader's answer is the line just before the success line. It came as 100 000 bytes,
        // but its log line must stay under 1100 characters and still end with the byte total.
        const QString answer = log[log.size() - 2];
        EXPECT_LT(answer.size(), 1100) << "the answer's line is bounded";
        EXPECT_TRUE(answer.endsWith(QStringLiteral("bytes in all)")))
            << answer.right(40).toStdString();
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
    // Overwrites only the first bytes of block 0, which keeps it 50 bytes long with the control
    // bytes inside it.
    std::copy(updatable.begin(), updatable.end(), blocks[0].begin());
    // An eighth block of 50 'F' with no line ending at all.
    blocks.push_back(std::vector<uint8_t>(50, 'F'));  // no terminator anywhere
    for (const auto& block : blocks) {
        sim::SimOptions options = LoaderAfterReset();
        // With no reset, each block is only read as the identification.
        options.noReset = true;
        options.identBytes = block;
        Open(options);
        Press();
        const QStringList log = Log();
        ASSERT_GE(log.size(), 4);
        // Each raw byte, control bytes and CR LF included, becomes one character of a single log
        // line.
        EXPECT_EQ(log[0].size(), 50) << "one line, one character a byte";
        EXPECT_EQ(UpdateSessionTestPeer::IdentificationText(*m_session),
                  std::string(block.begin(), block.end()));
        EngineTest::TearDown();
    }
}

// An image that would not reach the loader as a well-formed S-record file
// is refused right after the identification, with the line and what is
// wrong, before anyone is asked to reset the panel; no session starts.
TEST_F(FaultTest, BadImagesAreRefusedBeforeTheReset) {
    // A fixed seed, so the 20 000 bytes (NULs among them) are the same on every run.
    std::mt19937 random(7);
    std::string binary(20000, '\0');
    for (char& c : binary) c = static_cast<char>(random() & 0xFF);
    // Makes a fresh well-formed 1 KiB image and returns its bytes, for cases that corrupt a valid
    // file.
    const auto image = [] {
        const std::string path = MakeSRecordImage(kVexaInglese, 1024);
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    const auto data = WorkFolder() / "Data" / kVexaInglese;
    struct Case {
        const char* name;
        std::function<void()> make;
        QString says;  // in the "Cannot read the firmware image: " line
    };
    const std::vector<Case> cases = {
        {"a wrong checksum",
         [&] {
             std::string text = image();
             const std::size_t third = text.find('\n', text.find('\n') + 1);  // end of line 2
             text[third - 2] = text[third - 2] == '0' ? '1' : '0';            // a checksum digit
             WriteImage(kVexaInglese, text);
         },
         QStringLiteral(": line 2: bad checksum")},
        {"a record with a character that is not hex",
         [&] { WriteImage(kVexaInglese, "S00600004844521B\r\nS1050000XY34B4\r\n"); },
         QStringLiteral(": line 2: a character that is not a hex digit")},
        {"a text file under the image's name",
         [&] { WriteImage(kVexaInglese, "release notes\r\n"); },
         QStringLiteral(": line 1: not an S-record")},
        {"CR-only line ends: the whole file one line",
         [&] {
             std::string text = image();
             // Removing every '\n' leaves CR-only line ends, so the whole image reads as one line
             // longer than the 514-character bound.
             std::erase(text, '\n');
             WriteImage(kVexaInglese, text);
         },
         QStringLiteral(", longer than any S-record (514)")},
        {"binary bytes with NULs", [&] { WriteImage(kVexaInglese, binary); },
         QStringLiteral(": line 1: ")},
        {"an empty file", [&] { WriteImage(kVexaInglese, ""); },
         QStringLiteral(": the file is empty")},
        {"larger than any panel's image",
         [&] {
             WriteImage(kVexaInglese, "S00600004844521B\r\n");
             // 65 MiB is 1 MiB over the 64 MiB limit.
             std::filesystem::resize_file(data, 65 * 1024 * 1024);  // sparse
         },
         QStringLiteral("larger than any panel's image (64 MiB at most)")},
        {"missing", [] {}, QStringLiteral(": No such file or directory")},
        {"a folder", [&] { std::filesystem::create_directory(data); },
         QStringLiteral(": this is a folder, not a firmware file")},
        {"a named pipe nobody writes to", [&] { mkfifo(data.c_str(), 0644); },
         QStringLiteral(": this is a named pipe, not a firmware file")},
        {"a link to a device without end",
         [&] { std::filesystem::create_symlink("/dev/zero", data); },
         QStringLiteral(": this is a character device, not a firmware file")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The Data folder is recreated before each case, because the cleanup below removes
        // whatever the last case put at `data`.
        std::filesystem::create_directories(data.parent_path());
        c.make();
        Open(LoaderAfterReset());
        Press();
        const QStringList log = Log();
        // Five lines: the refusal at index 2, then an empty line and Msg(5). Nothing after them
        // shows the panel being reset.
        ASSERT_EQ(log.size(), 5) << log.join('\n').toStdString();
        EXPECT_TRUE(log[2].startsWith(QStringLiteral("Cannot read the firmware image: ")) &&
                    log[2].contains(c.says))
            << log[2].toStdString();
        EXPECT_EQ(log.mid(3), (QStringList{QString(), Msg(5)}));
        EXPECT_EQ(m_log.verdict, Verdict::NoImage);
        EXPECT_EQ(m_session->State(), SessionStates::Idle);
        EXPECT_EQ(UpdateSessionTestPeer::PortHandle(*m_session), -1);
        EXPECT_FALSE(UpdateSessionTestPeer::ImageOpen(*m_session));
        // The order matters: the session is torn down first, then the images and whatever sits at
        // `data`. The error_code keeps remove_all from throwing when nothing is there.
        EngineTest::TearDown();
        RemoveImages();
        std::error_code ignored;
        std::filesystem::remove_all(data, ignored);
    }
}

// How a session ends when the loader or the image misbehaves once the
// image goes out: never a success unless the loader answered after the
// last line of the image as it was checked.
TEST_F(FaultTest, SessionEndingsWhileTheImageGoesOut) {
    struct Case {
        const char* name;
        std::function<void(sim::SimOptions&)> setUp;
        bool shrink;  // the file is cut to half while it streams
        Verdict verdict;
        QString says;  // a line of the log
    };
    const std::vector<Case> cases = {
        {"the loader talks during the image and never after",
         [](sim::SimOptions& o) {
             // The loader speaks once 2070 bytes of the image have gone out; with noClosing it
             // gives no answer after the last line.
             o.talkAfterBytes = 2070;
             o.noClosing = true;
         },
         false, Verdict::ProgrammingError,
         QStringLiteral("The loader said during the image: ERR 07\u00a4\u00a4")},
        {"the loader talks during the image, then answers after it",
         [](sim::SimOptions& o) { o.talkAfterBytes = 2070; }, false, Verdict::Success,
         QStringLiteral("The loader said during the image: ERR 07\u00a4\u00a4")},
        {"the image is cut short while it goes out", [](sim::SimOptions&) {}, true,
         Verdict::ProgrammingError, QStringLiteral("The image did not go out whole (")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = MakeSRecordImage(kVexaInglese, 8 * 1024);
        sim::SimOptions options = LoaderAfterReset();
        c.setUp(options);
        Open(options);
        Press();
        // The file is halved only once more than 20 lines have gone out, so the cut happens while
        // it streams.
        if (c.shrink) {
            ASSERT_TRUE(WaitFor([&] { return m_session->LinesSent() > 20; }, 30000));
            std::filesystem::resize_file(path, std::filesystem::file_size(path) / 2);
        }
        // Over() alone is not enough to proceed; the verdict must also be recorded before the log
        // is judged.
        ASSERT_TRUE(WaitFor([&] { return Over() && m_log.verdict.has_value(); }, 60000))
            << Log().join('\n').toStdString();
        const QStringList log = Log();
        EXPECT_EQ(m_log.verdict, c.verdict) << log.join('\n').toStdString();
        EXPECT_TRUE(std::any_of(log.begin(), log.end(), [&](const QString& line) {
            return line.startsWith(c.says);
        })) << log.join('\n').toStdString();
        // Only a success verdict ends on Msg(9); every other ending here must be Msg(10).
        EXPECT_EQ(log.last(), c.verdict == Verdict::Success ? Msg(9) : Msg(10));
        EXPECT_EQ(UpdateSessionTestPeer::PortHandle(*m_session), -1);
        EXPECT_FALSE(UpdateSessionTestPeer::ImageOpen(*m_session));
        EngineTest::TearDown();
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
    // The line states the lines sent out of 2050 and the 3 s with nothing moving.
    const QRegularExpression lost(QStringLiteral(
        "^The serial line was lost after (\\d+) of 2050 lines \\(nothing moved for 3 s\\)$"));
    const QRegularExpressionMatch match = lost.match(log[log.size() - 2]);
    ASSERT_TRUE(match.hasMatch()) << log[log.size() - 2].toStdString();
    // The count is at least the 20 records taken before the stall, below the 2050 total, and equal
    // to the session's own LinesSent.
    EXPECT_GE(match.captured(1).toInt(), 20);
    EXPECT_LT(match.captured(1).toInt(), 2050);
    EXPECT_EQ(m_session->LinesSent(), match.captured(1).toInt());
    EXPECT_FALSE(Succeeded());
    EXPECT_EQ(UpdateSessionTestPeer::PortHandle(*m_session), -1);
    EXPECT_FALSE(UpdateSessionTestPeer::ImageOpen(*m_session));
}

TEST_F(FaultTest, AnUnreadableImageFile) {
    // The check needs the open to fail with Permission denied, which root would not get.
    if (geteuid() == 0) GTEST_SKIP() << "root reads files whatever their permissions";
    const std::string path = MakeSRecordImage(kVexaInglese, 512);
    // Mode 0 removes every permission from the image just made.
    chmod(path.c_str(), 0);
    Open(LoaderAfterReset());
    PressUntilOver();
    EXPECT_TRUE(Log().join('\n').contains(QStringLiteral("Permission denied")));
    // Same ending as the bad images in BadImagesAreRefusedBeforeTheReset: the refusal comes before
    // the reset is asked for.
    EXPECT_EQ(Log().last(), Msg(5));
    EXPECT_FALSE(Log().contains(Msg(11))) << "nobody is asked to reset the panel";
}

}  // namespace

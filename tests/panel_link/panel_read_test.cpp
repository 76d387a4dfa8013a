// The memory read against a pseudo-terminal: the test plays the panel on
// the master side in a thread of its own. Port 1 is a symbolic link that
// every case points at a fresh pseudo-terminal, so no bytes left over by one
// case reach the next; port 2 names a device that does not exist.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "panel_interface.h"

namespace panel_link {
namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

constexpr uint8_t kPtyPort = 1;
constexpr uint8_t kMissingPort = 2;
constexpr uint8_t kCount = 50;
constexpr uint32_t kAddress = 0x200000;

std::filesystem::path g_portDir;

std::filesystem::path PortLink() { return g_portDir / "port1"; }

class PortEnvironment : public testing::Environment {
public:
    void SetUp() override {
        char pattern[] = "/tmp/vizor-link-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        g_portDir = pattern;
        const std::string ports = PortLink().string() + ":" + (g_portDir / "absent").string();
        // The port table is built once, at the first port lookup, so this
        // must happen before any test runs.
        ASSERT_EQ(setenv("VIZOR_PORTS", ports.c_str(), 1), 0);
    }
    void TearDown() override { std::filesystem::remove_all(g_portDir); }
};

[[maybe_unused]] testing::Environment* const g_environment =
    testing::AddGlobalTestEnvironment(new PortEnvironment);

// The panel's answer to a read of `data.size()` bytes: 7 header bytes, the
// data, the CRC-8 of all that, framed.
Bytes AnswerFrame(const Bytes& data, uint8_t crcError = 0) {
    LengthPrefixedBuffer buffer{};
    const Bytes header = {0x81, 0x00, 0x32, 0x20, 0x00, 0x00, 0x07};
    size_t n = 0;
    for (uint8_t b : header) buffer[1 + n++] = b;
    for (uint8_t b : data) buffer[1 + n++] = b;
    buffer[0] = static_cast<uint8_t>(n);
    buffer[1 + n] = FrameCrc8(buffer, 0, static_cast<uint8_t>(n)) ^ crcError;
    buffer[0] = static_cast<uint8_t>(n + 1);
    EncodeFrame(buffer);
    return Bytes(buffer.begin() + 1, buffer.begin() + 1 + buffer[0]);
}

Bytes IdentificationBlock(char variant) {
    std::string text = "FW:02.00 Vexa L:Inglese ";
    text += variant;
    Bytes data(text.begin(), text.end());
    data.resize(kCount, 0x00);  // zero padding exercises the stuffing
    data[kCount - 1] = 0x7E;
    return data;
}

Bytes Slice(const Bytes& bytes, size_t from, size_t to) {
    return Bytes(bytes.begin() + from, bytes.begin() + to);
}

// What the panel does once it has received the request: pause, then write.
struct Step {
    int pauseMs;
    Bytes bytes;
};

// One fresh pseudo-terminal behind port 1 and a thread that answers on it.
class FakePanel {
public:
    explicit FakePanel(std::vector<Step> script) {
        m_master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (m_master < 0 || grantpt(m_master) != 0 || unlockpt(m_master) != 0) {
            ADD_FAILURE() << "no pseudo-terminal: " << std::strerror(errno);
            return;
        }
        const std::string slavePath = ptsname(m_master);
        // Holding the slave open keeps the master from seeing hang-ups
        // between the link's open and close; raw so nothing is echoed.
        m_slave = open(slavePath.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        termios raw{};
        tcgetattr(m_slave, &raw);
        cfmakeraw(&raw);
        tcsetattr(m_slave, TCSANOW, &raw);

        std::error_code ignored;
        std::filesystem::remove(PortLink(), ignored);
        std::filesystem::create_symlink(slavePath, PortLink());

        m_thread = std::thread([this, script = std::move(script)] { Run(script); });
    }
    ~FakePanel() {
        if (m_thread.joinable()) m_thread.join();
        if (m_slave >= 0) close(m_slave);
        if (m_master >= 0) close(m_master);
    }
    FakePanel(const FakePanel&) = delete;
    FakePanel& operator=(const FakePanel&) = delete;

    // Joins the panel and gives the request it read.
    Bytes Request() {
        if (m_thread.joinable()) m_thread.join();
        return m_request;
    }

private:
    void Run(const std::vector<Step>& script) {
        const auto deadline = Clock::now() + std::chrono::seconds(5);
        uint8_t byte = 0;
        while (m_request.size() < 9 && Clock::now() < deadline) {
            pollfd descriptor{m_master, POLLIN, 0};
            if (poll(&descriptor, 1, 100) > 0 && read(m_master, &byte, 1) == 1) {
                m_request.push_back(byte);
            }
        }
        if (m_request.size() < 9) return;  // the test reports the short request
        for (const Step& step : script) {
            std::this_thread::sleep_for(std::chrono::milliseconds(step.pauseMs));
            size_t done = 0;
            while (done < step.bytes.size()) {
                const ssize_t n =
                    write(m_master, step.bytes.data() + done, step.bytes.size() - done);
                if (n <= 0) return;
                done += static_cast<size_t>(n);
            }
        }
    }

    int m_master = -1;
    int m_slave = -1;
    std::thread m_thread;
    Bytes m_request;
};

constexpr uint8_t kUntouched = 0xCC;

struct Outcome {
    uint8_t result;
    double seconds;
    std::array<uint8_t, kCount + 16> destination;
    int32_t linkHandle;  // the read's record, after the read
    bool linkBound;      // LinkPort still set after the read
};

Outcome Read(uint8_t port, uint32_t address = kAddress) {
    Outcome outcome{};
    outcome.destination.fill(kUntouched);
    scomm::TComm link;
    const auto start = Clock::now();
    outcome.result = ReadPanelMemory(link, port, address, kCount, outcome.destination.data());
    outcome.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    outcome.linkHandle = link.Handle;
    outcome.linkBound = LinkPort != nullptr;
    return outcome;
}

void ExpectUntouched(const Outcome& outcome) {
    for (uint8_t b : outcome.destination) {
        ASSERT_EQ(b, kUntouched) << "destination written on failure";
    }
}

const Bytes kExpectedRequest = {0x02, 0x01, 0x03, 0x32, 0x20, 0x01, 0x02, 0xEF, 0x00};

TEST(PanelRead, SendsRequestAndHandsOverLatestValidAnswer) {
    const Bytes first = IdentificationBlock('1');
    const Bytes second = IdentificationBlock('2');
    // The first answer comes within the 50 ms pause; a valid answer does not
    // end the window, and a later valid one replaces it.
    FakePanel panel({{0, AnswerFrame(first)}, {300, AnswerFrame(second)}});
    // Bits above the 24-bit address are dropped.
    const Outcome outcome = Read(kPtyPort, 0xAB000000 | kAddress);

    EXPECT_EQ(panel.Request(), kExpectedRequest);
    EXPECT_EQ(outcome.result, 0);
    EXPECT_EQ(Bytes(outcome.destination.begin(), outcome.destination.begin() + kCount), second);
    for (size_t i = kCount; i < outcome.destination.size(); ++i) {
        EXPECT_EQ(outcome.destination[i], kUntouched) << "written past count at " << i;
    }
    EXPECT_GE(outcome.seconds, 2.0);
    EXPECT_LT(outcome.seconds, 4.0);
    EXPECT_EQ(outcome.linkHandle, -1);
    EXPECT_FALSE(outcome.linkBound);
}

TEST(PanelRead, AnswerArrivingInPiecesSucceeds) {
    const Bytes data = IdentificationBlock('3');
    const Bytes frame = AnswerFrame(data);
    ASSERT_EQ(frame.size(), 60u);
    // count + 9 bytes wait, but the closing zero comes later.
    FakePanel panel({{0, Slice(frame, 0, 59)}, {300, Slice(frame, 59, 60)}});
    const Outcome outcome = Read(kPtyPort);

    EXPECT_EQ(panel.Request(), kExpectedRequest);
    EXPECT_EQ(outcome.result, 0);
    EXPECT_EQ(Bytes(outcome.destination.begin(), outcome.destination.begin() + kCount), data);
    EXPECT_EQ(outcome.linkHandle, -1);
    EXPECT_FALSE(outcome.linkBound);
}

TEST(PanelRead, BadBatchFailsAtOnce) {
    const Bytes good = AnswerFrame(IdentificationBlock('4'));
    Bytes overshoot = good;
    overshoot[0] = 0xFE;                     // the code chain runs past the end
    Bytes twoFrames(2 + good.size(), 0x00);  // an empty frame, then the answer
    twoFrames[0] = 0x01;
    std::copy(good.begin(), good.end(), twoFrames.begin() + 2);
    Bytes noiseEndingInZero(600, 0x55);
    noiseEndingInZero.back() = 0x00;

    const std::vector<std::pair<const char*, std::vector<Step>>> cases = {
        {"wrong CRC", {{0, AnswerFrame(IdentificationBlock('4'), 0x01)}}},
        {"code chain overshoots", {{0, overshoot}}},
        {"zero before the end", {{0, twoFrames}}},
        {"good answer, then a bad batch",
         {{0, good}, {300, AnswerFrame(IdentificationBlock('5'), 0x80)}}},
        {"600 bytes of noise without zero", {{0, Bytes(600, 0x55)}}},
        {"600 bytes of noise ending in zero", {{0, noiseEndingInZero}}},
        {"noise in pieces beyond the buffer",
         {{0, Bytes(100, 0x55)}, {100, Bytes(100, 0x56)}, {100, Bytes(100, 0x57)}}},
    };
    for (const auto& [name, script] : cases) {
        SCOPED_TRACE(name);
        FakePanel panel(script);
        const Outcome outcome = Read(kPtyPort);
        EXPECT_EQ(panel.Request(), kExpectedRequest);
        EXPECT_EQ(outcome.result, 1);
        EXPECT_LT(outcome.seconds, 1.5) << "should not wait out the window";
        ExpectUntouched(outcome);
        EXPECT_EQ(outcome.linkHandle, -1);
        EXPECT_FALSE(outcome.linkBound);
    }
}

TEST(PanelRead, FailsWhenWindowEndsWithoutAnswer) {
    const Bytes frame = AnswerFrame(IdentificationBlock('6'));
    // A complete, valid answer for 48 bytes: count + 8 bytes are not enough
    // to start reading.
    const Bytes shortAnswer = AnswerFrame(Slice(IdentificationBlock('6'), 0, 48));
    ASSERT_EQ(shortAnswer.size(), 58u);

    const std::vector<std::pair<const char*, std::vector<Step>>> cases = {
        {"no answer", {}},
        {"count + 8 bytes", {{0, shortAnswer}}},
        {"closing zero never comes", {{0, Slice(frame, 0, 59)}}},
        {"good answer, then an unfinished batch", {{0, frame}, {300, Slice(frame, 0, 59)}}},
    };
    for (const auto& [name, script] : cases) {
        SCOPED_TRACE(name);
        FakePanel panel(script);
        const Outcome outcome = Read(kPtyPort);
        EXPECT_EQ(panel.Request(), kExpectedRequest);
        EXPECT_EQ(outcome.result, 1);
        EXPECT_GE(outcome.seconds, 2.0);
        EXPECT_LT(outcome.seconds, 4.0);
        ExpectUntouched(outcome);
        EXPECT_EQ(outcome.linkHandle, -1);
        EXPECT_FALSE(outcome.linkBound);
    }
}

TEST(PanelRead, PortThatDoesNotOpenFailsAfterWindow) {
    const Outcome outcome = Read(kMissingPort);
    EXPECT_EQ(outcome.result, 1);
    EXPECT_GE(outcome.seconds, 2.0);
    EXPECT_LT(outcome.seconds, 4.0);
    ExpectUntouched(outcome);
    EXPECT_EQ(outcome.linkHandle, -1);
    EXPECT_FALSE(outcome.linkBound);
}

}  // namespace
}  // namespace panel_link

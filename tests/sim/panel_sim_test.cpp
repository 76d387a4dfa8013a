// The simulated panel against a small client that talks to it the way the
// tool does: through the device path, raw, one frame or one line at a time.
#include "panel_sim.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace sim {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using SteadyClock = std::chrono::steady_clock;

// The read request for the 50-byte block at 0x200000, as framed on the wire.
const Bytes kIdentRequest = {0x02, 0x01, 0x03, 0x32, 0x20, 0x01, 0x02, 0xEF, 0x00};
// Copied into a std::string so it can be streamed byte by byte, shortened and compared with the
// report's banner_received.
const std::string kBanner = kHandshakeBanner;

// Takes the characters as they are, with no terminating zero, so B("OK") is the two bytes 'O' and
// 'K'.
Bytes B(const std::string& s) { return {s.begin(), s.end()}; }

// Written out here rather than borrowed from the simulator, so a shared
// mistake cannot hide.
std::optional<Bytes> Unstuff(const Bytes& frame) {
    // A stuffed frame needs at least a code byte and the closing zero, and must end in that zero;
    // anything else is not a frame.
    if (frame.size() < 2 || frame.back() != 0) return std::nullopt;
    Bytes out;
    size_t p = 0;
    // Each code byte counts itself plus the data bytes up to the next code. For example {02 11 02
    // 22 00} gives 11, then a zero for the code that is not the end, then 22, which is {11 00 22}.
    while (frame[p] != 0) {
        const size_t code = frame[p];
        // A code that reaches the closing zero or past it is rejected, e.g. {05 11 00}, where 5
        // points beyond a 3-byte frame.
        if (p + code >= frame.size()) return std::nullopt;
        out.insert(out.end(), frame.begin() + static_cast<long>(p) + 1,
                   frame.begin() + static_cast<long>(p + code));
        p += code;
        // Landing on the closing zero ends the message with no zero added. Landing on any other
        // code stands for a zero in the message.
        if (frame[p] != 0) out.push_back(0);
    }
    // An early zero inside the frame leaves bytes after it, and such a frame is rejected.
    if (p != frame.size() - 1) return std::nullopt;
    return out;
}

// The inverse of Unstuff. Each zero in the message becomes a code, plus one leading code and the
// closing zero, so the output is always two bytes longer than the message.
Bytes Stuff(const Bytes& message) {
    Bytes out = {0};
    size_t codeAt = 0;
    for (uint8_t b : message) {
        if (b == 0) {
            // The earlier code slot gets the distance to this one. For {11 00 22} the first slot
            // becomes 2, the second 2, giving {02 11 02 22 00}.
            out[codeAt] = static_cast<uint8_t>(out.size() - codeAt);
            codeAt = out.size();
            out.push_back(0);
        } else {
            out.push_back(b);
        }
    }
    // The last code counts the bytes still open up to the closing zero.
    out[codeAt] = static_cast<uint8_t>(out.size() - codeAt);
    out.push_back(0);
    return out;
}

// CRC-8 with polynomial 0x07, starting from zero, shifted MSB first, with no final xor. It covers
// only the first `n` bytes, so an answer's own check byte can be left out.
uint8_t Crc(const Bytes& data, size_t n) {
    uint8_t crc = 0;
    for (size_t i = 0; i < n; ++i) {
        crc ^= data[i];
        for (int k = 0; k < 8; ++k)
            crc = static_cast<uint8_t>((crc & 0x80) ? (crc << 1) ^ 0x07 : crc << 1);
    }
    return crc;
}

// An S-record with its count and checksum worked out here.
std::string SRecord(char type, uint16_t address, const Bytes& data) {
    // The count byte covers the two address bytes, the data and the checksum. The checksum is the
    // ones' complement of the low byte of the sum. For example SRecord('9', 0x1000, {}) gives body
    // 03 10 00, sum 0x13 and checksum 0xEC, so the text is "S9031000EC".
    Bytes body = {static_cast<uint8_t>(data.size() + 3), static_cast<uint8_t>(address >> 8),
                  static_cast<uint8_t>(address & 0xFF)};
    body.insert(body.end(), data.begin(), data.end());
    unsigned sum = 0;
    for (uint8_t b : body) sum += b;
    body.push_back(static_cast<uint8_t>(~sum & 0xFF));
    // No line ending is added, so records sent one after another arrive back to back.
    std::string text = {'S', type};
    char hex[3];
    for (uint8_t b : body) {
        std::snprintf(hex, sizeof hex, "%02X", b);
        text += hex;
    }
    return text;
}

// A raw client on the device, set up the way the tool sets its port up
// (even parity included, which a pty ignores).
class Client {
public:
    // Non-blocking, so ReadUntil can use poll as its only wait. O_NOCTTY keeps the test process
    // from taking the line as its controlling terminal.
    explicit Client(const std::string& path) {
        m_fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        // A failed open leaves m_fd at -1, and ok() reports it.
        if (m_fd < 0) return;
        termios tio{};
        ::tcgetattr(m_fd, &tio);
        ::cfmakeraw(&tio);
        // Raw mode first, then parity and receiver flags on top, so cfmakeraw cannot clear them.
        tio.c_cflag |= PARENB | CLOCAL | CREAD;
        tio.c_iflag |= INPCK;
        ::cfsetspeed(&tio, B115200);
        ::tcsetattr(m_fd, TCSANOW, &tio);
    }
    // Takes over a descriptor that is already open (a pty master).
    explicit Client(int fd) : m_fd(fd) {
        // ReadUntil treats EAGAIN as "nothing yet", so the adopted descriptor needs the same
        // non-blocking mode as one opened by path.
        if (m_fd >= 0) ::fcntl(m_fd, F_SETFL, ::fcntl(m_fd, F_GETFL) | O_NONBLOCK);
    }
    // The Client owns its descriptor, the adopted pty master included, and closes it here.
    ~Client() {
        if (m_fd >= 0) ::close(m_fd);
    }
    bool ok() const { return m_fd >= 0; }

    // A short write counts as a failure, so the whole buffer must go in one write. The ASSERT ends
    // only this helper, not the calling test.
    void Send(const Bytes& bytes) {
        ASSERT_EQ(::write(m_fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    }
    // One byte per write, as the tool streams.
    void SendSlowly(const std::string& text) {
        for (char c : text) ASSERT_EQ(::write(m_fd, &c, 1), 1);
    }
    // The same, for a line the device may vanish under: false once a write fails.
    bool TrySendSlowly(const std::string& text) {
        // Stops at the first write that does not take its byte. The rest of the text is never
        // sent.
        for (char c : text)
            if (::write(m_fd, &c, 1) != 1) return false;
        return true;
    }

    // Reads until `done` holds for what has arrived so far or `timeout` runs out.
    template <typename Pred>
    Bytes ReadUntil(Pred done, std::chrono::milliseconds timeout) {
        // `done` is tested before every read, so an empty result means nothing arrived. A single
        // read of up to 512 bytes can still bring more than the predicate needed.
        Bytes got;
        const auto end = SteadyClock::now() + timeout;
        while (!done(got)) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - SteadyClock::now());
            // At the deadline whatever has arrived is returned, possibly nothing. Tests use the
            // empty result as "nothing came".
            if (left <= 0ms) break;
            pollfd p{m_fd, POLLIN, 0};
            // A poll timeout or interruption loops back. The next pass then finds no time left and
            // stops.
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            // Hang-up or error ends the read for good. PanelSimVanish relies on m_hungUp to see
            // the line go.
            if (p.revents & (POLLHUP | POLLERR)) {
                m_hungUp = true;
                break;
            }
            uint8_t buf[512];
            const ssize_t n = ::read(m_fd, buf, sizeof buf);
            if (n > 0) got.insert(got.end(), buf, buf + n);
            // EAGAIN is only a wakeup without data. Any other read error is treated like a
            // hang-up.
            if (n < 0 && errno != EAGAIN) {
                m_hungUp = true;
                break;
            }
        }
        return got;
    }
    Bytes ReadCount(size_t n, std::chrono::milliseconds timeout = 5s) {
        return ReadUntil([n](const Bytes& b) { return b.size() >= n; }, timeout);
    }
    Bytes ReadFrame(std::chrono::milliseconds timeout = 5s) {
        // A stuffed frame holds a zero only at its end, so the first zero that arrives closes it.
        // Two frames in one read would both be returned, which is why doubled answers are read by
        // count.
        return ReadUntil([](const Bytes& b) { return !b.empty() && b.back() == 0; }, timeout);
    }
    bool HungUp() const { return m_hungUp; }

private:
    int m_fd = -1;
    bool m_hungUp = false;
};

// Options from a command line, so the tests run the parser too.
SimOptions Options(std::vector<std::string> args) {
    // The parser gets a program name in front, as from a real command line. The char pointers stay
    // valid because `args` lives until the function returns.
    args.insert(args.begin(), "vizor-panel-sim");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    SimOptions o;
    std::string error;
    // A parse failure is recorded with the parser's message, but the options are returned anyway.
    EXPECT_TRUE(ParseSimOptions(static_cast<int>(argv.size()), argv.data(), o, &error)) << error;
    return o;
}

std::string TempPath(const std::string& name) {
    // The pid keeps parallel test runs from sharing links, reports or dumps.
    return ::testing::TempDir() + "vizor_sim_" + std::to_string(::getpid()) + "_" + name;
}

Bytes Block(const std::string& text) {
    // Zero-filled to the block size with the text at the front. This matches the zero padding the
    // simulator's own blocks carry.
    Bytes b(kIdentSize, 0);
    std::copy(text.begin(), text.end(), b.begin());
    return b;
}

struct IdentCase {
    const char* name;
    std::vector<std::string> args;
    Bytes block;
};

TEST(PanelSimFirmware, AnswersTheIdentificationRead) {
    // The same block, but with 'N' as its 50th and last byte.
    Bytes withLastN = Block("PANEL FW:02.00 Morva L:B");
    withLastN[49] = 'N';
    Bytes raw(kIdentSize, 0);
    // Fifty bytes: 46 57, then 47 zeros, then FF, the same as the hex string given in that case.
    raw[0] = 0x46, raw[1] = 0x57, raw[49] = 0xFF;
    const IdentCase cases[] = {
        {"default block", {}, Block("PANEL FW:02.00 Vexa L:E")},
        {"brand, language, last char",
         {"--brand", "Morva", "--language", "B", "--last-char", "N"},
         withLastN},
        {"other firmware, no markers",
         {"--firmware=FW:01.07", "--brand=", "--language="},
         Block("PANEL FW:01.07")},
        {"raw bytes", {"--ident-hex", "46 57" + std::string(94, '0') + "FF"}, raw},
    };
    for (const IdentCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = c.args;
        // Without it the panel would go on to reset and send its loader burst after the answer.
        args.push_back("--no-reset");
        PanelSim panel(Options(args));
        std::string error;
        ASSERT_TRUE(panel.Start(&error)) << error;
        Client client(panel.DevicePath());
        ASSERT_TRUE(client.ok());
        client.Send(kIdentRequest);

        const Bytes frame = client.ReadFrame();
        ASSERT_EQ(frame.size(), 60u);  // count + 10 on the wire
        const auto answer = Unstuff(frame);
        ASSERT_TRUE(answer.has_value());
        // 7 header bytes, the 50-byte block and the CRC. Stuffing adds two more, which gives the
        // 60 on the wire.
        ASSERT_EQ(answer->size(), 58u);
        // The answer echoes 01 00, the count 0x32 and the address 20 00 00. The seventh byte is
        // not checked.
        EXPECT_EQ(Bytes(answer->begin(), answer->begin() + 6),
                  Bytes({0x01, 0x00, 0x32, 0x20, 0x00, 0x00}));
        EXPECT_EQ(Bytes(answer->begin() + 7, answer->end() - 1), c.block);
        EXPECT_EQ(answer->back(), Crc(*answer, answer->size() - 1));

        // The counters are checked only after the frame is read, and with a wait, because the
        // report may lag the bytes.
        EXPECT_TRUE(panel.WaitUntil(
            [](const SimReport& r) {
                return r.identification_requests == 1 && r.identification_answers == 1;
            },
            2s));
        EXPECT_EQ(panel.Report().phase, "firmware");  // --no-reset keeps it there
    }
}

// On an existing line (the host side of a virtual machine's adapter) the
// panel is the same: here the device side of a pty pair made by the test,
// whose other side plays the tool. The line is set raw, so every byte
// value passes both ways.
TEST(PanelSimDevice, PlaysThePanelOnAnExistingLine) {
    // The test keeps the master as the tool's side and hands the simulator the slave path.
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    const std::string device = ::ptsname(master);
    // `tool` now owns the master and closes it when it goes out of scope.
    Client tool(master);

    // A short reset delay so the loader's burst follows within the read's five seconds.
    PanelSim panel(Options({"--device", device, "--reset-delay-ms", "100"}));
    std::string error;
    ASSERT_TRUE(panel.Start(&error)) << error;
    EXPECT_EQ(panel.DevicePath(), device);
    tool.Send(kIdentRequest);
    const auto answer = Unstuff(tool.ReadFrame());
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(Bytes(answer->begin() + 7, answer->end() - 1), Block("PANEL FW:02.00 Vexa L:E"));
    // Then the loader's burst, as on its own pty.
    const Bytes burst = tool.ReadUntil(
        [](const Bytes& b) { return b.size() >= 8 && b.back() == 0x55; }, 5s);
    ASSERT_FALSE(burst.empty());
    EXPECT_EQ(burst.back(), 0x55);
    panel.Stop();
    EXPECT_EQ(::access(device.c_str(), F_OK), 0) << "the line is not the simulator's to remove";
}

TEST(PanelSimFirmware, ReadsAcrossTheBlockEndGiveFF) {
    PanelSim panel(Options({"--no-reset"}));
    ASSERT_TRUE(panel.Start(nullptr));
    Client client(panel.DevicePath());
    // 20 bytes at 0x20002A: the block's last 8, then 12 bytes beyond it.
    Bytes request = {0x01, 0x00, 20, 0x20, 0x00, 0x2A};
    // The CRC covers the six header bytes and is appended before stuffing, as in the wire request.
    request.push_back(Crc(request, request.size()));
    const Bytes framed = Stuff(request);
    client.Send(framed);
    const auto answer = Unstuff(client.ReadFrame());
    ASSERT_TRUE(answer.has_value());
    // 7 header bytes, the 20 requested and the CRC. Bytes 42 to 49 of the default block are zero
    // padding, and everything past 49 reads as FF.
    ASSERT_EQ(answer->size(), 28u);
    const Bytes data(answer->begin() + 7, answer->end() - 1);
    EXPECT_EQ(Bytes(data.begin(), data.begin() + 8),
              Bytes(8, 0));  // zero padding of the default block
    EXPECT_EQ(Bytes(data.begin() + 8, data.end()), Bytes(12, 0xFF));
}

TEST(PanelSimFirmware, IgnoresDamagedRequests) {
    PanelSim panel(Options({"--no-reset"}));
    ASSERT_TRUE(panel.Start(nullptr));
    Client client(panel.DevicePath());
    Bytes badCrc = kIdentRequest;
    // The stuffed request's eighth byte is its CRC, EF. Flipping its lowest bit keeps the framing
    // and breaks only the check.
    badCrc[7] ^= 0x01;
    client.Send(badCrc);
    // Rejected like Unstuff's overrun case: code 5 points past the closing zero.
    client.Send({0x05, 0x11, 0x00});  // a code pointing past the frame
    client.Send(kIdentRequest);       // the good one still gets through
    EXPECT_TRUE(Unstuff(client.ReadFrame()).has_value());
    const SimReport r = panel.Report();
    // Both damaged frames are counted, and only the good one reaches the identification.
    EXPECT_EQ(r.requests_bad, 2);
    EXPECT_EQ(r.identification_requests, 1);
}

TEST(PanelSimFirmware, AnswerFaults) {
    {
        SCOPED_TRACE("bad-crc");
        PanelSim panel(Options({"--answer-fault", "bad-crc"}));
        ASSERT_TRUE(panel.Start(nullptr));
        Client client(panel.DevicePath());
        client.Send(kIdentRequest);
        const auto answer = Unstuff(client.ReadFrame());
        ASSERT_TRUE(answer.has_value());  // framing intact, only the CRC is off
        EXPECT_NE(answer->back(), Crc(*answer, answer->size() - 1));
    }
    {
        SCOPED_TRACE("split");
        PanelSim panel(Options({"--answer-fault", "split", "--split-gap-ms", "300"}));
        ASSERT_TRUE(panel.Start(nullptr));
        Client client(panel.DevicePath());
        client.Send(kIdentRequest);
        const auto t0 = SteadyClock::now();
        // The split answer holds back only its closing zero, so 59 bytes come first.
        Bytes first = client.ReadCount(59);
        ASSERT_EQ(first.size(), 59u);
        EXPECT_NE(first.back(), 0);  // the closing zero is still missing
        const Bytes rest = client.ReadCount(1);
        // The pause was set to 300 ms. Checking for 250 ms leaves room for timing slack.
        EXPECT_GE(SteadyClock::now() - t0, 250ms);
        ASSERT_EQ(rest, Bytes{0});
        first.push_back(0);
        EXPECT_TRUE(Unstuff(first).has_value());
    }
    {
        SCOPED_TRACE("noise");
        PanelSim panel(Options({"--answer-fault", "noise", "--noise-len", "5"}));
        ASSERT_TRUE(panel.Start(nullptr));
        Client client(panel.DevicePath());
        client.Send(kIdentRequest);
        const Bytes got = client.ReadFrame();
        // Five noise bytes of AA carry no zero, so ReadFrame runs on to the real frame's end: 5 +
        // 60 = 65.
        ASSERT_EQ(got.size(), 65u);
        EXPECT_EQ(Bytes(got.begin(), got.begin() + 5), Bytes(5, 0xAA));
        EXPECT_TRUE(Unstuff(Bytes(got.begin() + 5, got.end())).has_value());
    }
    {
        SCOPED_TRACE("double, then the loader follows");
        PanelSim panel(Options({"--answer-fault", "double", "--reset-delay-ms", "300"}));
        ASSERT_TRUE(panel.Start(nullptr));
        Client client(panel.DevicePath());
        client.Send(kIdentRequest);
        // Read by count, because ReadFrame would stop at the first answer's zero.
        const Bytes got = client.ReadCount(120);
        ASSERT_EQ(got.size(), 120u);
        EXPECT_EQ(Bytes(got.begin(), got.begin() + 60), Bytes(got.begin() + 60, got.end()));
        EXPECT_EQ(client.ReadCount(120).size(), 120u);  // the sync burst
    }
}

TEST(PanelSimFirmware, FaultyAnswersDoNotLeadToTheLoader) {
    PanelSim panel(
        Options({"--answer-fault", "bad-crc", "--fault-times", "1", "--reset-delay-ms", "100"}));
    ASSERT_TRUE(panel.Start(nullptr));
    Client client(panel.DevicePath());
    client.Send(kIdentRequest);
    ASSERT_EQ(client.ReadFrame().size(), 60u);
    // Well past the reset delay and no burst: the tool refused that panel.
    EXPECT_TRUE(client.ReadCount(1, 400ms).empty());
    EXPECT_EQ(panel.Report().bursts_sent, 0);

    client.Send(kIdentRequest);  // the second press gets a good answer
    const auto answer = Unstuff(client.ReadFrame());
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->back(), Crc(*answer, answer->size() - 1));
    EXPECT_EQ(client.ReadCount(120).size(), 120u);
}

// The installer's button, pressed when the tool asks: the loader starts at
// once, whether the panel would have reset by itself later, never, or is
// half-written and answers nothing.
TEST(PanelSimFirmware, ResetButtonStartsTheLoaderAtOnce) {
    const std::vector<std::vector<std::string>> cases = {
        {"--no-reset"}, {"--reset-delay-ms", "600000"}, {"--half-written", "--no-reset"}};
    for (const auto& options : cases) {
        SCOPED_TRACE(options.front());
        PanelSim panel(Options(options));
        ASSERT_TRUE(panel.Start(nullptr));
        Client client(panel.DevicePath());
        client.Send(kIdentRequest);
        // A half-written panel sends no answer, so the wait is on its request counter instead of a
        // frame.
        if (options.front() == "--half-written") {
            ASSERT_TRUE(panel.WaitUntil(
                [](const SimReport& r) { return r.identification_requests == 1; }, 2s));
        } else {
            ASSERT_EQ(client.ReadFrame().size(), 60u);
        }
        EXPECT_TRUE(client.ReadCount(1, 300ms).empty()) << "no burst before the press";
        panel.PressReset();
        // The press alone brings the burst of 120 bytes of 0x55, even with reset turned off or ten
        // minutes away.
        EXPECT_EQ(client.ReadCount(120), Bytes(120, 0x55));
        EXPECT_EQ(panel.Report().bursts_sent, 1);
    }
}

// Identification, reset and burst, as every loader test starts.
void ReachLoader(Client& client, size_t burstLen = 120) {
    client.Send(kIdentRequest);
    ASSERT_EQ(client.ReadFrame().size(), 60u);
    const Bytes burst = client.ReadCount(burstLen);
    ASSERT_EQ(burst.size(), burstLen);
}

TEST(PanelSimLoader, FullUpdateWithReportAndDump) {
    const std::string report = TempPath("report.json");
    const std::string dump = TempPath("image.bin");
    const std::string link = TempPath("ttyPANEL");
    // A patience far beyond the wait below: a whole image is answered soon
    // after its termination record, not after the patience for a cut one.
    PanelSim panel(Options({"--link", link, "--reset-delay-ms", "200", "--quiet-ms", "60000",
                            "--report", report, "--dump", dump}));
    std::string error;
    ASSERT_TRUE(panel.Start(&error)) << error;
    // With --link, the path given out is the link, not the pty behind it.
    EXPECT_EQ(panel.DevicePath(), link);

    // A header, a data record carrying a zero and an FF byte, and the termination record.
    const std::vector<std::string> records = {
        SRecord('0', 0x0000, B("HDR")),
        SRecord('1', 0x1000, {0x01, 0x02, 0x03, 0x04, 0x00, 0xFF, 0x10, 0x20}),
        SRecord('9', 0x1000, {}),
    };
    std::string image;
    {
        // The identification goes over its own open, like the tool's link port.
        Client link1(link);
        link1.Send(kIdentRequest);
        ASSERT_EQ(link1.ReadFrame().size(), 60u);
    }
    Client client(link);
    const Bytes burst = client.ReadCount(120);
    ASSERT_EQ(burst, Bytes(120, 0x55));  // queued while nobody had the device open
    // Sent one byte per write. "START" is five bytes.
    client.SendSlowly(kBanner);
    EXPECT_EQ(client.ReadCount(5), B("START"));
    for (const std::string& r : records) {
        client.SendSlowly(r);
        image += r;
        // The pauses between records are what gives the two gaps checked below: three records, two
        // gaps.
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(client.ReadCount(2, 3s), B("OK"));

    ASSERT_TRUE(panel.WaitUntil([](const SimReport& r) { return r.update_done; }, 3s));
    const SimReport r = panel.Report();
    EXPECT_EQ(r.phase, "firmware") << "a panel that took its image runs it";
    EXPECT_EQ(r.bursts_sent, 1);
    EXPECT_EQ(r.banners_received, 1);
    EXPECT_TRUE(r.banner_ok);
    EXPECT_EQ(r.banner_received, kBanner);
    EXPECT_EQ(r.start_sent, 1);
    EXPECT_EQ(r.records_received, 3);
    EXPECT_EQ(r.records_bad, 0);
    // The image is the records' text as sent, with no separators, so its byte count is the text's
    // length.
    EXPECT_EQ(r.bytes_received, static_cast<int>(image.size()));
    ASSERT_EQ(r.gaps.size(), 2u);
    EXPECT_GT(SummarizeGaps(r.gaps).median, 2.5);
    EXPECT_TRUE(r.closing_sent);
    EXPECT_EQ(panel.ReceivedImage(), B(image));

    std::ifstream dumped(dump, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(dumped), {}), image);
    std::ifstream json(report);
    std::stringstream text;
    text << json.rdbuf();
    // The report is checked by substring, so the exact spacing of "key": value matters.
    EXPECT_NE(text.str().find("\"records_received\": 3"), std::string::npos) << text.str();
    EXPECT_NE(text.str().find("\"banner_ok\": true"), std::string::npos);
    EXPECT_NE(text.str().find("\"closing_sent\": true"), std::string::npos);

    panel.Stop();
    struct stat st {};
    // Stop removes the link it made.
    EXPECT_NE(::lstat(link.c_str(), &st), 0) << "symlink left behind";
    std::remove(report.c_str());
    std::remove(dump.c_str());
}

TEST(PanelSimLoader, BadRecordsAndBurstFaultsAreVisible) {
    PanelSim panel(Options({"--reset-delay-ms", "100", "--quiet-ms", "200", "--burst-len", "90",
                            "--burst-bad", "3", "--closing-len", "5"}));
    ASSERT_TRUE(panel.Start(nullptr));
    Client client(panel.DevicePath());
    client.Send(kIdentRequest);
    ASSERT_EQ(client.ReadFrame().size(), 60u);
    const Bytes burst = client.ReadCount(90);
    ASSERT_EQ(burst.size(), 90u);
    // --burst-bad 3 swaps three of the 90 burst bytes for 0x23, leaving 87 of 0x55.
    EXPECT_EQ(std::count(burst.begin(), burst.end(), 0x23), 3);
    EXPECT_EQ(std::count(burst.begin(), burst.end(), 0x55), 87);

    client.SendSlowly(kBanner);
    ASSERT_EQ(client.ReadCount(5), B("START"));
    std::string broken = SRecord('1', 0x2000, {0xAA, 0xBB});
    // Changing the last hex character of the checksum makes the sum wrong.
    broken[broken.size() - 1] ^= 0x01;  // checksum no longer adds up
    // A good record, the broken one and a torn "S1". The torn one ends only when the 200 ms quiet
    // time passes.
    client.SendSlowly(SRecord('1', 0x2000, {0x11}) + broken + "S1");
    // --closing-len 5 cuts the repeated "OK" closing to five characters.
    EXPECT_EQ(client.ReadCount(5, 3s), B("OKOKO"));
    ASSERT_TRUE(panel.WaitUntil([](const SimReport& r) { return r.update_done; }, 3s));
    EXPECT_EQ(panel.Report().records_received, 3);
    EXPECT_EQ(panel.Report().records_bad, 2);  // the broken one and the torn tail
}

TEST(PanelSimLoader, StartSplitComesInTwoPieces) {
    PanelSim panel(Options({"--reset-delay-ms", "100", "--start-split", "--start-gap-ms", "300"}));
    ASSERT_TRUE(panel.Start(nullptr));
    Client client(panel.DevicePath());
    ReachLoader(client);
    client.SendSlowly(kBanner);
    EXPECT_EQ(client.ReadCount(3), B("STA"));
    const auto t0 = SteadyClock::now();
    EXPECT_EQ(client.ReadCount(2), B("RT"));
    // The gap was set to 300 ms. Checking for 200 ms leaves room for timing slack.
    EXPECT_GE(SteadyClock::now() - t0, 200ms);
    EXPECT_TRUE(panel.WaitUntil([](const SimReport& r) { return r.start_sent == 1; }, 2s));
}

TEST(PanelSimLoader, WrongAnswerThenNewBurstThenStart) {
    PanelSim panel(Options(
        {"--reset-delay-ms", "100", "--start-answer", "start", "--resync-delay-ms", "200"}));
    ASSERT_TRUE(panel.Start(nullptr));
    Client client(panel.DevicePath());
    ReachLoader(client);
    client.SendSlowly(kBanner);
    // The lower-case answer is the wrong one. After --resync-delay-ms the panel bursts again and
    // the second banner gets "START".
    EXPECT_EQ(client.ReadCount(5), B("start"));
    EXPECT_EQ(client.ReadCount(120), Bytes(120, 0x55));
    client.SendSlowly(kBanner);
    EXPECT_EQ(client.ReadCount(5), B("START"));
    const SimReport r = panel.Report();
    EXPECT_EQ(r.bursts_sent, 2);
    EXPECT_EQ(r.banners_received, 2);
    EXPECT_EQ(r.wrong_answers_sent, 1);
}

TEST(PanelSimLoader, WrongBannerIsNotAnswered) {
    PanelSim panel(Options({"--reset-delay-ms", "100", "--quiet-ms", "200"}));
    ASSERT_TRUE(panel.Start(nullptr));
    Client client(panel.DevicePath());
    ReachLoader(client);
    std::string wrong = kBanner;
    // kBanner ends in a blank, so this copy is one character short.
    wrong.pop_back();  // the trailing blank is part of it
    client.SendSlowly(wrong);
    ASSERT_TRUE(panel.WaitUntil([](const SimReport& r) { return r.banners_received == 1; }, 2s));
    EXPECT_FALSE(panel.Report().banner_ok);
    EXPECT_EQ(panel.Report().banner_received, wrong);
    // A wrong banner leaves the panel silent.
    EXPECT_TRUE(client.ReadCount(1, 300ms).empty());
}

TEST(PanelSimVanish, TheClientSeesTheLineGo) {
    // How far the client takes the exchange before it waits for the hang-up.
    enum class Until { Request, Answer, Banner, Records };
    struct Case {
        const char* phase;
        Until until;
        int records;  // sent when the client gets as far as the records
    };
    const Case cases[] = {
        {"ident", Until::Request, 0},     {"loader-wait", Until::Answer, 0},
        {"sync", Until::Request, 0},      {"start", Until::Banner, 0},
        {"streaming", Until::Records, 5}, {"verdict", Until::Records, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.phase);
        PanelSim panel(Options({"--reset-delay-ms", "300", "--quiet-ms", "200",
                                "--vanish-after-records", "3", "--vanish-at", c.phase}));
        ASSERT_TRUE(panel.Start(nullptr));
        Client client(panel.DevicePath());
        client.Send(kIdentRequest);
        if (c.until >= Until::Answer) {
            ASSERT_EQ(client.ReadFrame().size(), 60u);
        }
        if (c.until >= Until::Banner) {
            ASSERT_EQ(client.ReadCount(120).size(), 120u);
            client.SendSlowly(kBanner);
        }
        if (c.until >= Until::Records) {
            ASSERT_EQ(client.ReadCount(5), B("START"));
            // The device may go as soon as the third record is in, so only the
            // writes up to then must succeed.
            for (int i = 0; i < c.records; ++i) {
                const bool sent =
                    client.TrySendSlowly(SRecord('1', static_cast<uint16_t>(i * 16), {0x42}));
                if (i < 3) {
                    ASSERT_TRUE(sent) << "record " << i;
                }
                if (!sent) break;
            }
        }
        // A count that is never reached, so only the hang-up or the 3-second timeout ends the
        // read. The bytes themselves are dropped.
        client.ReadCount(100000, 3s);
        EXPECT_TRUE(client.HungUp());
        ASSERT_TRUE(panel.WaitUntil([](const SimReport& r) { return r.vanished; }, 2s));
        const SimReport r = panel.Report();
        EXPECT_EQ(r.vanished_at, c.phase);
        EXPECT_TRUE(r.script_done);
        EXPECT_FALSE(r.closing_sent);
        if (std::string(c.phase) == "ident") {
            // Vanishing in the ident phase happens before any answer goes out.
            EXPECT_EQ(r.identification_answers, 0);
        }
        if (std::string(c.phase) == "streaming") {
            // Five records were attempted, but the line went after the third.
            EXPECT_EQ(r.records_received, 3);
        }
    }
}

TEST(PanelSimLifecycle, StopInterruptsLongWaitsAndIsIdempotent) {
    const std::string link = TempPath("ttyStop");
    // A reset delay of ten minutes. Stop must cut it short.
    PanelSim panel(Options({"--link", link, "--reset-delay-ms", "600000"}));
    ASSERT_TRUE(panel.Start(nullptr));
    {
        Client client(link);
        client.Send(kIdentRequest);
        ASSERT_EQ(client.ReadFrame().size(), 60u);
    }
    // The wait here must be under way before Stop is timed.
    ASSERT_TRUE(panel.WaitUntil([](const SimReport& r) { return r.phase == "reset-wait"; }, 2s));
    const auto t0 = SteadyClock::now();
    panel.Stop();
    EXPECT_LT(SteadyClock::now() - t0, 500ms);
    // A second Stop must do nothing and must not hang.
    panel.Stop();
    struct stat st {};
    EXPECT_NE(::lstat(link.c_str(), &st), 0);
}

TEST(PanelSimOptions, RejectsWhatItCannotUse) {
    // Unknown option, non-numeric or missing value, unknown fault or phase, a non-hex digit, 51
    // bytes for a 50-byte block, a zero noise byte, a value on a plain flag, two paths, and
    // --device together with --link.
    const std::vector<std::vector<std::string>> bad = {
        {"--no-such-option"},
        {"--reset-delay-ms", "soon"},
        {"--reset-delay-ms"},
        {"--answer-fault", "sometimes"},
        {"--vanish-at", "later"},
        {"--ident-hex", "4G"},
        {"--ident-hex", std::string(102, '0')},
        {"--noise-byte", "0"},
        {"--no-start=yes"},
        {"/tmp/a", "/tmp/b"},
        {"--device", "/dev/pts/9", "--link", "/tmp/a"},
        {"--device"},
    };
    for (auto args : bad) {
        args.insert(args.begin(), "vizor-panel-sim");
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        SimOptions o;
        std::string error;
        EXPECT_FALSE(ParseSimOptions(static_cast<int>(argv.size()), argv.data(), o, &error))
            << args[1];
        EXPECT_FALSE(error.empty());
    }
}

// --- the program itself ---

struct Child {
    // Both stay -1 when the pipe cannot be made.
    pid_t pid = -1;
    int out = -1;
};

Child Spawn(const std::vector<std::string>& args) {
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) return {};
    const pid_t pid = ::fork();
    // In the child, stdout is moved onto the pipe and both pipe ends are closed, so the parent's
    // read end holds the only reader.
    if (pid == 0) {
        ::dup2(pipeFds[1], STDOUT_FILENO);
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
        std::vector<char*> argv;
        std::vector<std::string> copy = args;
        copy.insert(copy.begin(), VIZOR_PANEL_SIM_PATH);
        for (auto& a : copy) argv.push_back(a.data());
        // execv needs a null-terminated argv. The program's own path serves as argv[0].
        argv.push_back(nullptr);
        ::execv(VIZOR_PANEL_SIM_PATH, argv.data());
        ::_exit(127);
    }
    ::close(pipeFds[1]);
    return {pid, pipeFds[0]};
}

std::string ReadAll(int fd) {
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return text;
}

int ExitCode(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    // -1 stands for a child ended by a signal rather than by exit.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(PanelSimProgram, HelpExplainsTheOptions) {
    const Child c = Spawn({"--help"});
    ASSERT_GT(c.pid, 0);
    const std::string text = ReadAll(c.out);
    EXPECT_EQ(ExitCode(c.pid), 0);
    for (const char* option :
         {"--link", "--answer-fault", "--vanish-at", "--start-split", "--burst-bad",
          "--flood-ident", "--exit-after-update", "--report", "--dump"}) {
        EXPECT_NE(text.find(option), std::string::npos) << option;
    }
}

TEST(PanelSimProgram, BadOptionExitsWithTwo) {
    const Child c = Spawn({"--no-such-option"});
    // The output is drained and its pipe closed before waiting on the child.
    ReadAll(c.out);
    EXPECT_EQ(ExitCode(c.pid), 2);
}

TEST(PanelSimProgram, PrintsThePathServesAndLeavesCleanlyOnSigterm) {
    const std::string link = TempPath("ttyProgram");
    const Child c = Spawn({"--link", link, "--no-reset"});
    ASSERT_GT(c.pid, 0);
    std::string line;
    char ch;
    while (::read(c.out, &ch, 1) == 1 && ch != '\n') line += ch;
    EXPECT_EQ(line, link);
    {
        Client client(link);
        ASSERT_TRUE(client.ok());
        client.Send(kIdentRequest);
        EXPECT_EQ(client.ReadFrame().size(), 60u);
        ::kill(c.pid, SIGUSR1);  // the reset button
        EXPECT_EQ(client.ReadCount(120).size(), 120u);
    }
    ::kill(c.pid, SIGTERM);
    // SIGTERM must end the program with exit code 0 and its link removed.
    EXPECT_EQ(ExitCode(c.pid), 0);
    ::close(c.out);
    struct stat st {};
    EXPECT_NE(::lstat(link.c_str(), &st), 0);
}

TEST(PanelSimProgram, ExitsByItselfAfterTheUpdate) {
    const std::string report = TempPath("program_report.json");
    // No --link here, so the path is learned from the program's first output line.
    const Child c = Spawn({"--exit-after-update", "--linger-ms", "100", "--reset-delay-ms", "100",
                           "--quiet-ms", "200", "--report", report});
    ASSERT_GT(c.pid, 0);
    std::string path;
    char ch;
    while (::read(c.out, &ch, 1) == 1 && ch != '\n') path += ch;
    {
        Client client(path);
        ASSERT_TRUE(client.ok()) << path;
        ReachLoader(client);
        client.SendSlowly(kBanner);
        ASSERT_EQ(client.ReadCount(5), B("START"));
        // The termination record alone: body 03 00 00, sum 3, checksum FC, which gives
        // "S9030000FC".
        client.SendSlowly(SRecord('9', 0, {}));
        EXPECT_EQ(client.ReadCount(2, 3s), B("OK"));
    }
    EXPECT_EQ(ExitCode(c.pid), 0);  // no signal needed
    ::close(c.out);
    std::ifstream json(report);
    std::stringstream text;
    text << json.rdbuf();
    EXPECT_NE(text.str().find("\"closing_sent\": true"), std::string::npos) << text.str();
    // The comma keeps a count such as 10 from matching.
    EXPECT_NE(text.str().find("\"records_received\": 1,"), std::string::npos) << text.str();
    std::remove(report.c_str());
}

}  // namespace
}  // namespace sim

// CPU spent by ReadPanelMemory while it waits out its 2 s window, against a
// pseudo-terminal that stays silent, answers at once, or answers in two
// pieces. The calling thread's user + system time should stay near zero.
#include "panel_interface.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;
// Bytes asked of the panel; the answer frame carries 7 more than this in its payload.
constexpr uint8_t kCount = 50;

// RUSAGE_THREAD counts only the calling thread, so the simulated panel's thread is left out of the
// figure.
double ThreadCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    const auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

Bytes AnswerFrame() {
    panel_link::LengthPrefixedBuffer buffer{};
    uint8_t n = 0;
    // Payload byte i is i, except that every fifth index (0, 5, 10, …) is zero; with 57 bytes n
    // ends at 57.
    for (int i = 0; i < 7 + kCount; ++i) buffer[1 + n++] = static_cast<uint8_t>(i % 5 ? i : 0);
    buffer[1 + n] = panel_link::FrameCrc8(buffer, 0, n);
    // The checksum sits after the payload and the length byte counts it, so 57 bytes give 58; the
    // returned bytes follow whatever length EncodeFrame leaves in buffer[0].
    buffer[0] = static_cast<uint8_t>(n + 1);
    panel_link::EncodeFrame(buffer);
    return Bytes(buffer.begin() + 1, buffer.begin() + 1 + buffer[0]);
}

struct Case {
    const char* name;
    std::vector<std::pair<int, Bytes>> script;  // pause in ms, then bytes
    bool hangUp = false;                        // panel goes away after the script
};

// A fresh pseudo-terminal per case; the slave is held open so the master
// sees no hang-up between the link's open and close.
struct Pty {
    int master = -1;
    int slave = -1;
    std::string slavePath;
    bool Open() {
        master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return false;
        slavePath = ptsname(master);
        // Raw mode on the slave keeps the terminal line discipline from altering or buffering the
        // bytes in either direction.
        slave = open(slavePath.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        termios raw{};
        tcgetattr(slave, &raw);
        cfmakeraw(&raw);
        tcsetattr(slave, TCSANOW, &raw);
        return slave >= 0;
    }
    // Resets both descriptors to -1, so a second call, after a hang-up case has closed, does
    // nothing.
    void Close() {
        if (slave >= 0) close(slave);
        if (master >= 0) close(master);
        slave = master = -1;
    }
};

void PlayPanel(Pty& pty, const Case& c) {
    Bytes request;
    uint8_t byte = 0;
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    // Drains the 9-byte request one byte at a time, polling in 100 ms steps for up to 5 s, so the
    // answer starts only after the request has gone out.
    while (request.size() < 9 && Clock::now() < deadline) {
        pollfd descriptor{pty.master, POLLIN, 0};
        if (poll(&descriptor, 1, 100) > 0 && read(pty.master, &byte, 1) == 1) request.push_back(byte);
    }
    for (const auto& [pauseMs, bytes] : c.script) {
        std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
        // A short or failed write ends the script early.
        if (write(pty.master, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) return;
    }
    // Closing both ends mid-read makes the reader see the panel go away.
    if (c.hangUp) pty.Close();
}

struct Figures {
    unsigned result;
    double wall;
    double cpu;
};

Figures Measure(uint8_t port) {
    uint8_t destination[kCount];
    const double cpuBefore = ThreadCpuSeconds();
    const auto start = Clock::now();
    // The result byte is widened to unsigned for printing.
    const uint8_t result = panel_link::ReadPanelMemory(port, 0x200000, kCount, destination);
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    return {result, wall, ThreadCpuSeconds() - cpuBefore};
}

}  // namespace

int main() {
    // Port 1 is a link re-pointed at each case's pseudo-terminal.
    char dir[] = "/tmp/vizor-link-bench-XXXXXX";
    if (mkdtemp(dir) == nullptr) return 1;
    const std::string link = std::string(dir) + "/port1";
    // Port 1 maps to the symlink and port 2 to a path that is never created, which gives the "port
    // does not open" case.
    const std::string ports = link + ":" + dir + "/absent";
    setenv("VIZOR_PORTS", ports.c_str(), 1);

    const Bytes frame = AnswerFrame();
    // The 59-byte head leaves the rest for the tail; tooFew ends one byte earlier still.
    const Bytes head(frame.begin(), frame.begin() + 59);
    const Bytes tail(frame.begin() + 59, frame.end());
    const Bytes tooFew(frame.begin(), frame.begin() + 58);
    const std::vector<Case> cases = {
        {"no answer", {}},
        {"valid answer", {{0, frame}}},
        {"answer in two pieces", {{0, head}, {500, tail}}},
        // Readable all window long, yet never enough to start a batch.
        {"count + 8 bytes only", {{0, tooFew}}},
        {"closing zero never comes", {{0, head}}},
        {"panel hangs up", {}, true},
        {"hangs up, bytes queued", {{0, tooFew}}, true},
    };

    std::printf("%-26s %6s %10s %12s\n", "case", "result", "wall s", "cpu s");
    bool allQuiet = true;
    const auto report = [&](const char* name, const Figures& f) {
        std::printf("%-26s %6u %10.3f %12.6f\n", name, f.result, f.wall, f.cpu);
        // Any case at or above 20 ms of CPU clears the flag, and the program then exits 1.
        allQuiet = allQuiet && f.cpu < 0.02;
    };
    for (const Case& c : cases) {
        Pty pty;
        if (!pty.Open()) {
            std::fprintf(stderr, "no pseudo-terminal: %s\n", std::strerror(errno));
            return 1;
        }
        // Removes the previous case's link; the failure on the first pass is ignored.
        unlink(link.c_str());
        if (symlink(pty.slavePath.c_str(), link.c_str()) != 0) return 1;
        std::thread panel(PlayPanel, std::ref(pty), std::cref(c));
        // Measured on the main thread while the panel thread plays the script on the master side.
        const Figures f = Measure(1);
        panel.join();
        // Closed only after the join, because PlayPanel may still be writing to the master until
        // then.
        pty.Close();
        report(c.name, f);
    }
    report("port does not open", Measure(2));
    unlink(link.c_str());
    rmdir(dir);
    std::printf(allQuiet ? "cpu near zero in every case\n" : "CPU ABOVE 20 ms IN SOME CASE\n");
    return allQuiet ? 0 : 1;
}

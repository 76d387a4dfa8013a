// A panel on a pseudo-terminal, for testing the update tool without
// hardware. The simulator plays the panel's running firmware (it answers
// memory reads of the identification block) and, once "reset", its boot
// loader (sync burst, banner check, "START", S-record intake, closing
// answer), with switches for the faults a real line or panel can show.
//
// The device side of the pty is what the tool opens; the simulator keeps
// its own descriptor on it for its whole life, so the tool may close and
// reopen the device without losing queued bytes or hanging up the line.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace sim {

// The 50-character text the tool sends to the boot loader, trailing blank
// included.
inline constexpr char kHandshakeBanner[] = "NBXOG IGOJ MD IVXRT - JZXZZP WXACJWAA RDAFOXQJX - ";
inline constexpr uint32_t kIdentAddress = 0x200000;
inline constexpr size_t kIdentSize = 50;

enum class AnswerFault { None, Silent, BadCrc, Split, Noise, Double, Flood };

// Moments at which the device can disappear (as if unplugged).
enum class VanishAt { Never, Ident, LoaderWait, Sync, Start, Streaming, Verdict };
// Its name as --vanish-at takes it and the report shows it ("" for Never).
const char* VanishAtName(VanishAt at);

struct SimOptions {
    // Where the device shows up (a symlink to the pty's device side); empty:
    // only the /dev/pts path.
    std::string linkPath;
    // Play the panel on this existing line instead of a pseudo-terminal of
    // its own: the host side of a virtual machine's adapter, a real port.
    std::string devicePath;
    std::string reportPath;        // JSON report, written when an update ends and at exit
    std::string dumpPath;          // the raw image bytes received, written with the report
    bool exitAfterUpdate = false;  // main() ends once the script is done
    int lingerMs = 2000;           // ... this long after the closing answer
    bool verbose = false;          // event trace on stderr
    bool showHelp = false;

    // Running firmware: the identification block. Unless identBytes or
    // identText is set, the block is "PANEL " + firmware + " " + brand +
    // " L:" + language, zero padded to 50 bytes (empty parts are left out),
    // with lastChar (0..255) as its 50th byte when given.
    std::string firmware = "FW:02.00";
    std::string brand = "Vexa";
    std::string language = "E";
    int lastChar = -1;
    std::optional<std::string> identText;            // raw text, zero padded
    std::optional<std::vector<uint8_t>> identBytes;  // at most 50, zero padded

    AnswerFault answerFault = AnswerFault::None;
    int faultTimes = 0;  // the fault hits the first N requests only; 0: all
    int splitGapMs = 300;
    int noiseLen = 5;
    uint8_t noiseByte = 0xAA;
    int doubleDelayMs = 100;
    int floodIdentLen = 0;  // bytes sent instead of the answer (Flood)
    uint32_t seed = 1;      // for flood bytes

    // The installer's reset: the loader starts this long after a good answer.
    // Keep it above the tool's read window (a little over 2 s): a burst that
    // arrives while the tool still collects the answer spoils the read.
    bool noReset = false;
    int resetDelayMs = 3000;

    // A panel whose last image stream was cut short: its running firmware
    // does not answer the memory read, and the installer, seeing the tool
    // give up, resets it (resetDelayMs after the unanswered request); the
    // boot loader takes an image as usual. A stream that ends whole (every
    // record good, a count or termination record last) makes the firmware answer
    // again; one that does not leaves the panel half-written, whether or
    // not it started that way.
    bool halfWritten = false;

    // Boot loader.
    int burstLen = 120;
    bool noBurst = false;
    int burstBad = 0;  // bytes of the burst replaced by burstBadByte, spread out
    uint8_t burstBadByte = 0x23;
    int floodSyncLen = 0;     // when > 0, the burst is this long instead
    int startDelayMs = 0;     // from the banner's last byte to the answer
    bool startSplit = false;  // "STA", startGapMs, "RT"
    int startGapMs = 150;
    std::string startAnswer;   // a wrong answer to the banner
    int wrongAnswers = -1;     // how many banners get startAnswer; -1: one if set
    int resyncDelayMs = 1000;  // after a wrong answer, until the next burst
    bool startSix = false;     // "STARTX" to every banner
    bool noStart = false;      // never answers a banner
    // A stream cut short is given up this long after its last byte: a
    // loader's patience, longer than the tool is held up on a busy machine.
    // One that stands at a whole image's end (every record good, a count or
    // termination record last) is over after a tenth of a second of quiet.
    int quietMs = 2000;
    int emptyStreamMs = 0;     // > 0: give up on a stream that never begins
    std::string closing = "OK";
    int closingLen = -1;  // >= 0: closing answer of this many bytes (closing repeated)
    bool noClosing = false;

    VanishAt vanishAt = VanishAt::Never;
    int vanishAfterRecords = 10;

    // A stalled adapter: after this many image records the device stops
    // taking bytes (nothing more is read from the line); -1: never.
    int stallAfterRecords = -1;

    // A loader that talks while the image comes in: talkText is sent once,
    // after this many image bytes; -1: never.
    int talkAfterBytes = -1;
    std::string talkText = "ERR 07\r\n";
};

// Parses the command line of vizor-panel-sim into `options` (which keeps
// its values for anything not given). False with a message in `error` on
// an unknown option or a bad value.
bool ParseSimOptions(int argc, char** argv, SimOptions& options, std::string* error);
std::string SimUsage();

// The 50 bytes the simulated panel holds at kIdentAddress.
std::array<uint8_t, kIdentSize> IdentificationBlock(const SimOptions& options);

struct SimReport {
    std::string phase;  // firmware, reset-wait, await-banner, resync, streaming, vanished
    int identification_requests = 0;  // well-formed memory read requests
    int identification_answers = 0;   // answers sent (faulty ones included)
    int requests_bad = 0;             // frames that failed framing, CRC or layout
    int bursts_sent = 0;
    int banners_received = 0;
    bool banner_ok = false;  // the latest banner matched byte for byte
    std::string banner_received;
    int start_sent = 0;          // complete "START" answers
    int wrong_answers_sent = 0;  // startAnswer / "STARTX" answers
    // Of the latest image stream:
    int records_received = 0;  // bad ones included
    int records_bad = 0;
    int bytes_received = 0;
    std::vector<double> gaps;  // ms before each record but the first
    int gaps_coalesced = 0;    // of those, measured as 0 because one read brought both sides
    bool closing_sent = false;
    bool update_done = false;  // a stream has ended (quiet time elapsed)
    bool vanished = false;
    std::string vanished_at;
    bool half_written = false;  // the running firmware does not answer
    bool script_done = false;   // nothing more to do: vanished, or lingered after an update
    std::string last_error;
};

struct GapSummary {
    size_t count = 0;
    double min = 0, median = 0, max = 0;
    int under2_5 = 0;  // gaps below 2.5 ms
};
GapSummary SummarizeGaps(const std::vector<double>& gapsMs);

std::string ReportJson(const SimReport& report);

class PanelSim {
public:
    explicit PanelSim(SimOptions options);
    ~PanelSim();
    PanelSim(const PanelSim&) = delete;
    PanelSim& operator=(const PanelSim&) = delete;

    // Opens the pty, makes the symlink and starts the worker thread.
    bool Start(std::string* error);
    std::string DevicePath() const;
    // Stops the worker, writes the report, closes everything and removes the
    // symlink. Idempotent.
    void Stop();
    // The installer presses reset: the boot loader starts at once, with or
    // without --no-reset, and a timed reset still due is void.
    void PressReset();

    SimReport Report() const;
    // Waits until `condition` holds for the report or `timeout` runs out;
    // returns whether it holds.
    bool WaitUntil(const std::function<bool(const SimReport&)>& condition,
                   std::chrono::milliseconds timeout) const;
    std::vector<uint8_t> ReceivedImage() const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace sim

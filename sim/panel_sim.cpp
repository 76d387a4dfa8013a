/*
 * Simulates a panel on a serial line. A worker thread owns a pseudo-terminal master, or an
 * existing device opened in its place, and passes each byte it reads to a phase machine. The
 * running firmware answers memory-read requests, a reset then starts the boot loader, which sends
 * a sync burst and checks the banner, and an image is streamed and split into records until the
 * line goes quiet. Options inject faults at each step, and timers tagged by group let the later
 * steps run on the same thread. Worker state is private and is copied under the mutex into the
 * report and image that Report, WaitUntil and ReceivedImage read. Start must come first; Stop
 * wakes the worker through the eventfd, joins it, then writes the files and removes the link.
 */
#include "panel_sim.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>

#include "sim_wire.h"

namespace sim {

namespace {

// AnswerFrame clamps the requested count to this value, so a request asking for 255 bytes is
// answered with 245 bytes read from successive addresses.
constexpr size_t kMaxAnswerData = 245;  // 7 header + data + CRC must fit 253 bytes
// Nonzero bytes that run past this many without a delimiter count as one bad request and are
// dropped, so a line that never sends a zero cannot grow requestBytes without bound.
constexpr size_t kMaxRequestFrame = 512;
// Upper bound on one ppoll wait in Run, so that with no timers due the loop still republishes and
// rechecks `stopping` at least once a second.
constexpr int kIdlePollMs = 1000;
// The quiet that ends a stream standing at a whole image's end.
constexpr int kImageEndQuietMs = 100;

// Timer groups, so that one kind of pending event can be cancelled alone.
enum TimerTag { kTagAnswer, kTagLoader, kTagFinish };

// Reads errno when called, so it must follow the failing call directly, before anything else can
// change errno.
std::string SysError(const char* call) { return std::string(call) + ": " + std::strerror(errno); }

// Copies the characters as raw bytes; used for fixed line replies such as START.
std::vector<uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

void AppendJsonString(std::string& out, const std::string& text) {
    out += '"';
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7F) {
            // Bytes above ASCII are shown as the code points of the same value,
            // which keeps the report valid UTF-8 whatever the line carried.
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
        } else {
            out += static_cast<char>(c);
        }
    }
    out += '"';
}

// Always fixed notation with three decimals, so a gap of 2.5 ms is written as 2.500.
std::string JsonNumber(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.3f", v);
    return buf;
}

}  // namespace

GapSummary SummarizeGaps(const std::vector<double>& gapsMs) {
    GapSummary s;
    s.count = gapsMs.size();
    if (gapsMs.empty()) return s;
    std::vector<double> sorted = gapsMs;
    std::sort(sorted.begin(), sorted.end());
    s.min = sorted.front();
    s.max = sorted.back();
    const size_t mid = sorted.size() / 2;
    s.median = (sorted.size() % 2) ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
    s.under2_5 = static_cast<int>(
        std::count_if(sorted.begin(), sorted.end(), [](double g) { return g < 2.5; }));
    return s;
}

// Builds the JSON by hand, one key per line, in a fixed key order. The nested gap_ms object is
// written inline because it is not a flat value.
std::string ReportJson(const SimReport& r) {
    std::string j = "{";
    auto key = [&](const char* name) {
        // After the opening brace j has size 1, so the first key gets no comma and every later key
        // is preceded by one.
        if (j.size() > 1) j += ",";
        j += "\n  \"";
        j += name;
        j += "\": ";
    };
    auto integer = [&](const char* name, long v) {
        key(name);
        j += std::to_string(v);
    };
    auto boolean = [&](const char* name, bool v) {
        key(name);
        j += v ? "true" : "false";
    };
    auto text = [&](const char* name, const std::string& v) {
        key(name);
        AppendJsonString(j, v);
    };
    text("phase", r.phase);
    integer("identification_requests", r.identification_requests);
    integer("identification_answers", r.identification_answers);
    integer("requests_bad", r.requests_bad);
    integer("bursts_sent", r.bursts_sent);
    integer("banners_received", r.banners_received);
    boolean("banner_ok", r.banner_ok);
    text("banner_received", r.banner_received);
    integer("start_sent", r.start_sent);
    integer("wrong_answers_sent", r.wrong_answers_sent);
    integer("records_received", r.records_received);
    integer("records_bad", r.records_bad);
    integer("bytes_received", r.bytes_received);
    const GapSummary g = SummarizeGaps(r.gaps);
    key("gap_ms");
    j += "{\"count\": " + std::to_string(g.count);
    // With no gaps, min, median and max are written as null so that an empty list is not read as
    // measured values.
    if (g.count == 0) {
        j += ", \"min\": null, \"median\": null, \"max\": null";
    } else {
        j += ", \"min\": " + JsonNumber(g.min) + ", \"median\": " + JsonNumber(g.median) +
             ", \"max\": " + JsonNumber(g.max);
    }
    j += ", \"under_2_5\": " + std::to_string(g.under2_5) +
         ", \"coalesced\": " + std::to_string(r.gaps_coalesced) + "}";
    boolean("closing_sent", r.closing_sent);
    boolean("update_done", r.update_done);
    boolean("vanished", r.vanished);
    text("vanished_at", r.vanished_at);
    boolean("half_written", r.half_written);
    boolean("script_done", r.script_done);
    text("last_error", r.last_error);
    j += "\n}\n";
    return j;
}

// All simulator state. Fields are grouped by who may touch them: set-up fields by Start and Stop,
// the mutex-guarded fields by any thread, the rest by the worker only.
struct PanelSim::Impl {
    // The phase decides where OnByte routes each incoming byte and which quiet deadlines
    // NextDeadline considers.
    enum class Phase { Firmware, ResetWait, AwaitBanner, Resync, Streaming, Vanished };

    // A one-shot callback run by RunDue once `at` has passed; `tag` lets Cancel drop one group of
    // pending events.
    struct Timer {
        Clock::time_point at;
        int tag;
        std::function<void()> fire;
    };

    // The identification block is built once from the options. The generator is seeded from
    // opt.seed, so Flood noise repeats for the same seed. half_written taken from the options
    // makes the panel start with firmware that cannot answer.
    explicit Impl(SimOptions o)
        : opt(std::move(o)), block(IdentificationBlock(opt)), rng(opt.seed) {
        r.half_written = opt.halfWritten;
    }

    // --- set up by Start(), torn down by Stop() ---
    SimOptions opt;
    // Descriptor the worker reads and writes; -1 once closed, and every write and read path checks
    // it.
    int master = -1;
    int slave = -1;
    // eventfd whose counter Stop and PressReset bump to end the worker's ppoll early.
    int wake = -1;
    std::string slavePath;
    // Set only when Start created the symlink, so Stop never removes a link it did not make.
    bool linkMade = false;
    bool started = false;
    bool stopped = false;
    std::thread worker;
    // Written by Stop and read by the worker loop between waits.
    std::atomic<bool> stopping{false};
    std::atomic<bool> resetPressed{false};

    // --- shared with other threads, under `mutex` ---
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    // Copy of the worker's report that other threads read. sharedImage holds the bytes received in
    // the current stream as published so far.
    SimReport shared;
    std::vector<uint8_t> sharedImage;

    // --- worker thread only ---
    std::array<uint8_t, kIdentSize> block;
    std::mt19937 rng;
    // Start for trace timestamps; Start resets it so times count from the device's creation.
    Clock::time_point t0 = Clock::now();
    Phase phase = Phase::Firmware;
    SimReport r;  // counters; gaps and image live in splitter / image
    // Undecoded bytes of the request frame in progress, up to its zero delimiter.
    std::vector<uint8_t> requestBytes;
    // Counts every request that did not vanish, so opt.faultTimes can limit faults to the first
    // ones.
    int requestsSeen = 0;
    std::string banner;
    // Arrival time of the latest banner byte; a partial banner is judged quietMs after it.
    Clock::time_point bannerLastByte{};
    // Wrong start answers sent so far. BeginStream does not reset it, so the resync loop in
    // AnswerBanner ends once it reaches the total.
    int wrongSent = 0;
    RecordSplitter splitter;
    std::vector<uint8_t> image;
    // Start of the stream, for ending a stream that never receives a byte after emptyStreamMs.
    Clock::time_point streamBegun{};
    Clock::time_point lastStreamByte{};
    // Tells the next Publish to drop what earlier streams published, because the splitter and
    // image have been replaced.
    bool streamReset = false;
    bool stalled = false;  // stallAfterRecords reached: the line is no longer read
    bool talked = false;   // talkText sent during this stream
    // How many splitter gaps and image bytes are already in shared, so Publish appends only the
    // rest.
    size_t gapsPublished = 0;
    size_t imagePublished = 0;
    // Bytes queued for the line; outSent is how many of them the master has already taken.
    std::vector<uint8_t> out;
    size_t outSent = 0;
    std::vector<Timer> timers;
    // Until this time the master is left out of ppoll and quiet reads after a read error.
    Clock::time_point masterBackoffUntil{};

    // Writes to stderr only with verbose on, stamped in milliseconds since t0.
    void Trace(const std::string& what) const {
        if (!opt.verbose) return;
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        std::fprintf(stderr, "[panel-sim %9.1f ms] %s\n", ms, what.c_str());
    }

    // Bytes as a trace line can show them: printable ASCII as it is, the
    // rest as \xNN.
    static std::string Readable(const std::string& bytes) {
        // The backslash itself is escaped as well, so the text stays unambiguous: "AB\r" becomes
        // AB\x0D and a backslash becomes \x5C.
        std::string text;
        for (const char c : bytes) {
            const auto b = static_cast<unsigned char>(c);
            if (b >= 0x20 && b < 0x7F && b != '\\') {
                text += c;
            } else {
                char hex[5];
                std::snprintf(hex, sizeof hex, "\\x%02X", b);
                text += hex;
            }
        }
        return text;
    }

    // These names appear in the trace and in the report's phase field.
    static const char* PhaseName(Phase p) {
        switch (p) {
            case Phase::Firmware:
                return "firmware";
            case Phase::ResetWait:
                return "reset-wait";
            case Phase::AwaitBanner:
                return "await-banner";
            case Phase::Resync:
                return "resync";
            case Phase::Streaming:
                return "streaming";
            case Phase::Vanished:
                return "vanished";
        }
        return "";
    }

    // Traces only real changes, so calls that repeat the current phase add no trace line.
    void SetPhase(Phase p) {
        if (p != phase) Trace(std::string("phase ") + PhaseName(p));
        phase = p;
    }

    // Full snapshot with every gap of the stream, used for the report file; Publish instead
    // appends only new gaps to shared.
    SimReport MakeReport() const {
        SimReport snapshot = r;
        snapshot.phase = PhaseName(phase);
        snapshot.records_received = splitter.Records();
        snapshot.records_bad = splitter.BadRecords();
        snapshot.gaps = splitter.GapsMs();
        snapshot.gaps_coalesced = splitter.CoalescedGaps();
        return snapshot;
    }

    // Hands the worker's view to the readers. Gaps and image bytes are
    // appended, not copied, so that a long image costs nothing per chunk.
    void Publish() {
        std::lock_guard<std::mutex> lock(mutex);
        // Takes the gaps already published out of shared before shared is overwritten with r, so
        // they survive the assignment and only new ones are added.
        std::vector<double> gaps = std::move(shared.gaps);
        shared = r;
        shared.phase = PhaseName(phase);
        shared.records_received = splitter.Records();
        shared.records_bad = splitter.BadRecords();
        shared.gaps_coalesced = splitter.CoalescedGaps();
        // After BeginStream the previous stream's gaps and image are dropped and both counters
        // restart at 0, matching the fresh splitter and image.
        if (streamReset) {
            gaps.clear();
            sharedImage.clear();
            gapsPublished = imagePublished = 0;
            streamReset = false;
        }
        const auto& all = splitter.GapsMs();
        // Appends only gaps past gapsPublished: with 10 published and 13 in the splitter, 3 are
        // added.
        gaps.insert(gaps.end(), all.begin() + static_cast<long>(gapsPublished), all.end());
        gapsPublished = all.size();
        sharedImage.insert(sharedImage.end(), image.begin() + static_cast<long>(imagePublished),
                           image.end());
        imagePublished = image.size();
        shared.gaps = std::move(gaps);
        // Wakes every WaitUntil so it rechecks its condition against the new report.
        changed.notify_all();
    }

    // Only records and traces the error; the worker keeps running.
    void Fail(const std::string& error) {
        r.last_error = error;
        Trace("error: " + error);
    }

    // With ms of 0 or less the callback runs at once, inside the caller, before After returns.
    // Otherwise it runs later from RunDue on this thread.
    void After(int ms, int tag, std::function<void()> fire) {
        if (ms <= 0) {
            fire();
            return;
        }
        timers.push_back({Clock::now() + std::chrono::milliseconds(ms), tag, std::move(fire)});
    }

    // Drops every pending timer with the tag, whatever its due time.
    void Cancel(int tag) {
        timers.erase(std::remove_if(timers.begin(), timers.end(),
                                    [tag](const Timer& t) { return t.tag == tag; }),
                     timers.end());
    }

    // --- output: queued, written as the line takes it ---
    // Publishes first, so that whoever sees these bytes on the line finds
    // them already counted in the report.
    void Send(const std::vector<uint8_t>& bytes) {
        // After Vanish the master is -1, so later sends are dropped without being queued or
        // published.
        if (master < 0) return;
        Publish();
        out.insert(out.end(), bytes.begin(), bytes.end());
        Flush();
    }

    // Writes as much as the nonblocking master takes. On EAGAIN the rest stays queued, and Run
    // polls for POLLOUT because out is not empty.
    void Flush() {
        while (master >= 0 && outSent < out.size()) {
            const ssize_t n = ::write(master, out.data() + outSent, out.size() - outSent);
            if (n > 0) {
                outSent += static_cast<size_t>(n);
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else if (n < 0 && errno == EAGAIN) {
                break;
            } else {
                Fail(SysError("write to pty master"));
                // On any other write error the remaining output is discarded, so the queue does
                // not retry a broken line forever.
                outSent = out.size();
            }
        }
        // The queue is emptied only when fully written; out.empty() is what Run uses to decide
        // whether to ask for POLLOUT.
        if (outSent == out.size()) {
            out.clear();
            outSent = 0;
        }
    }

    // --- the device disappearing ---
    void Vanish() {
        // Drops queued output and all timers so that nothing fires after the disappearance.
        // script_done then lets a waiting main loop exit, and closing both descriptors takes the
        // line away from the tool.
        Trace(std::string("vanishing at ") + VanishAtName(opt.vanishAt));
        out.clear();
        outSent = 0;
        timers.clear();
        SetPhase(Phase::Vanished);
        r.vanished = true;
        r.vanished_at = VanishAtName(opt.vanishAt);
        r.script_done = true;
        // Reported before the line drops, like every other visible event.
        WriteFiles();
        Publish();
        if (master >= 0) ::close(master);
        if (slave >= 0) ::close(slave);
        master = slave = -1;
    }

    // --- running firmware ---
    void FirmwareByte(uint8_t b) {
        // Requests are COBS-encoded frames ended by a zero byte; nonzero bytes are collected until
        // that delimiter arrives.
        if (b != 0) {
            requestBytes.push_back(b);
            if (requestBytes.size() > kMaxRequestFrame) {
                ++r.requests_bad;
                requestBytes.clear();
            }
            return;
        }
        if (requestBytes.empty()) return;  // a lone delimiter carries nothing
        const auto message = CobsDecode(requestBytes.data(), requestBytes.size());
        requestBytes.clear();
        // A valid request decodes to exactly 7 bytes with first byte 1, and Crc8 over the whole
        // frame, CRC byte included, must come out 0.
        if (!message || message->size() != 7 || Crc8(*message) != 0 || (*message)[0] != 1) {
            ++r.requests_bad;
            Trace("bad request frame");
            return;
        }
        HandleRequest(*message);
    }

    // Echoes the request's first six bytes, adds status 0 and then count data bytes read from the
    // 24-bit big-endian address in bytes 3 to 5. Addresses inside the identification window read
    // from block and all others read 0xFF. Addresses wrap at 24 bits, so address 0xFFFFFE with
    // count 3 reads 0xFFFFFE, 0xFFFFFF and 0x000000.
    std::vector<uint8_t> AnswerFrame(const std::vector<uint8_t>& request, bool corruptCrc) const {
        const size_t count = std::min<size_t>(request[2], kMaxAnswerData);
        const uint32_t address =
            (uint32_t{request[3]} << 16) | (uint32_t{request[4]} << 8) | request[5];
        std::vector<uint8_t> message(request.begin(), request.begin() + 6);
        message.push_back(0);  // status: done
        for (size_t i = 0; i < count; ++i) {
            const uint32_t a = (address + static_cast<uint32_t>(i)) & 0xFFFFFF;
            message.push_back(a >= kIdentAddress && a < kIdentAddress + kIdentSize
                                  ? block[a - kIdentAddress]
                                  : 0xFF);
        }
        uint8_t crc = Crc8(message);
        // XOR with 0x5A changes the CRC byte, so the frame no longer passes its CRC check.
        if (corruptCrc) crc ^= 0x5A;
        message.push_back(crc);
        return CobsEncode(message);
    }

    void HandleRequest(const std::vector<uint8_t>& request) {
        ++r.identification_requests;
        Trace("memory read request");
        if (opt.vanishAt == VanishAt::Ident) {
            Vanish();
            return;
        }
        ++requestsSeen;
        // A half-written panel sends no answer but still schedules the reset, so the loader can be
        // reached to write a whole image.
        if (r.half_written) {
            // Nothing runs that could answer; the installer resets the panel.
            Trace("half-written: no answer");
            ScheduleReset();
            return;
        }
        // faultTimes 0 applies the fault to every request. Otherwise only the first faultTimes
        // requests are faulty: with 2, requests 1 and 2 get the fault and request 3 gets a clean
        // answer, which schedules the reset.
        const bool faulty = opt.faultTimes == 0 || requestsSeen <= opt.faultTimes;
        const AnswerFault fault = faulty ? opt.answerFault : AnswerFault::None;
        const std::vector<uint8_t> answer = AnswerFrame(request, fault == AnswerFault::BadCrc);
        switch (fault) {
            case AnswerFault::None:
                ++r.identification_answers;
                // The reset is scheduled before Send, so the report published with these bytes
                // already shows reset-wait.
                ScheduleReset();
                Send(answer);
                break;
            case AnswerFault::Silent:
                break;
            // A corrupted answer is counted but schedules no reset, since the tool cannot accept
            // it.
            case AnswerFault::BadCrc:
                ++r.identification_answers;
                Send(answer);
                break;
            case AnswerFault::Split: {
                ++r.identification_answers;
                // All but the last encoded byte go out now and the last follows splitGapMs later,
                // testing a reader that must join pieces of one frame.
                Send(std::vector<uint8_t>(answer.begin(), answer.end() - 1));
                const uint8_t last = answer.back();
                After(opt.splitGapMs, kTagAnswer, [this, last] { Send({last}); });
                break;
            }
            case AnswerFault::Noise:
                ++r.identification_answers;
                // noiseLen copies of noiseByte precede a good answer, and no reset is scheduled.
                Send(std::vector<uint8_t>(static_cast<size_t>(opt.noiseLen), opt.noiseByte));
                Send(answer);
                break;
            case AnswerFault::Double:
                ++r.identification_answers;
                ScheduleReset();
                Send(answer);
                // The reset is scheduled once; the copy sent doubleDelayMs later is counted only
                // when it goes out.
                After(opt.doubleDelayMs, kTagAnswer, [this, answer] {
                    ++r.identification_answers;
                    Send(answer);
                });
                break;
            case AnswerFault::Flood: {
                // The range 1 to 255 keeps zero out of the noise, and this case neither counts an
                // answer nor schedules a reset.
                std::uniform_int_distribution<int> dist(1, 255);
                std::vector<uint8_t> noise(static_cast<size_t>(opt.floodIdentLen));
                for (auto& b : noise) b = static_cast<uint8_t>(dist(rng));
                Send(noise);
                break;
            }
        }
    }

    // The installer presses reset once the tool has accepted the panel, so
    // only an answer the tool can take leads on to the boot loader.
    void ScheduleReset() {
        // Cancel first so that repeated answers leave one pending loader start, timed from the
        // latest answer.
        if (opt.noReset) return;
        Cancel(kTagLoader);
        SetPhase(Phase::ResetWait);
        After(opt.resetDelayMs, kTagLoader, [this] { StartLoader(); });
        if (opt.vanishAt == VanishAt::LoaderWait) {
            // Pushed directly rather than through After, so a half delay of 0 or less still waits
            // for RunDue instead of vanishing inside this call. The loader tag lets PressReset
            // cancel it too.
            timers.push_back({Clock::now() + std::chrono::milliseconds(opt.resetDelayMs / 2),
                              kTagLoader, [this] { Vanish(); }});
        }
    }

    // The installer's button, pressed when the tool asks for it: whatever
    // ran, the boot loader starts now. A timed reset still due is void.
    void PressReset() {
        // After vanishing there is no line left to reset. The press cancels both the timed reset
        // and a pending vanish-in-wait before the loader starts.
        if (phase == Phase::Vanished) return;
        Trace("reset pressed");
        Cancel(kTagLoader);
        StartLoader();
    }

    // --- boot loader ---
    void StartLoader() {
        // A request half-received or a banner half-received before the reset is discarded.
        requestBytes.clear();
        banner.clear();
        SetPhase(Phase::AwaitBanner);
        // With noBurst the loader waits for a banner without sending a sync burst.
        if (opt.noBurst) return;
        const size_t len =
            static_cast<size_t>(opt.floodSyncLen > 0 ? opt.floodSyncLen : opt.burstLen);
        std::vector<uint8_t> burst(len, 0x55);
        const size_t bad = std::min(static_cast<size_t>(opt.burstBad), len);
        // Spreads the bad bytes evenly, at the middle of each of `bad` equal slices: with len 100
        // and bad 2 they go to 25 and 75. With bad 0 the loop never runs, and min keeps every
        // index below len.
        for (size_t k = 0; k < bad; ++k) burst[(2 * k + 1) * len / (2 * bad)] = opt.burstBadByte;
        ++r.bursts_sent;
        Trace("sync burst of " + std::to_string(len) + " bytes");
        if (opt.vanishAt == VanishAt::Sync) {
            // Only the first half of the burst reaches the line before the device vanishes.
            Send(std::vector<uint8_t>(burst.begin(), burst.begin() + static_cast<long>(len / 2)));
            Vanish();
            return;
        }
        Send(burst);
    }

    void BannerByte(uint8_t b, Clock::time_point at) {
        banner.push_back(static_cast<char>(b));
        bannerLastByte = at;
        // A full-length banner is judged at once; a shorter one is judged by RunDue after quietMs
        // of silence.
        if (banner.size() == kIdentSize) EvaluateBanner();
    }

    // Clearing banner lets the next banner start fresh after a resync.
    void EvaluateBanner() {
        ++r.banners_received;
        r.banner_received = banner;
        r.banner_ok = banner == kHandshakeBanner;
        banner.clear();
        Trace(r.banner_ok ? std::string("banner ok") : "banner WRONG: " + Readable(r.banner_received));
        if (opt.vanishAt == VanishAt::Start) {
            Vanish();
            return;
        }
        if (r.banner_ok) AnswerBanner();  // a wrong banner goes unanswered, as on the panel
    }

    void AnswerBanner() {
        // A wrongAnswers of 0 or more is an explicit count. A negative value means one wrong
        // answer if a startAnswer text is set, else none.
        const int wrongTotal =
            opt.wrongAnswers >= 0 ? opt.wrongAnswers : (opt.startAnswer.empty() ? 0 : 1);
        if (opt.noStart) {
            BeginStream();
            return;
        }
        // The stream begins at once and STARTX follows startDelayMs later, counted as a wrong
        // answer rather than a start.
        if (opt.startSix) {
            BeginStream();
            After(opt.startDelayMs, kTagLoader, [this] {
                ++r.wrong_answers_sent;
                Send(Bytes("STARTX"));
            });
            return;
        }
        // Each wrong answer puts the panel in Resync, where bytes are ignored, and resyncDelayMs
        // later restarts the loader with a new burst. With a total of 2, two banners are answered
        // wrongly and the third gets START.
        if (!opt.startAnswer.empty() && wrongSent < wrongTotal) {
            ++wrongSent;
            SetPhase(Phase::Resync);
            After(opt.startDelayMs, kTagLoader, [this] {
                ++r.wrong_answers_sent;
                Send(Bytes(opt.startAnswer));
                After(opt.resyncDelayMs, kTagLoader, [this] { StartLoader(); });
            });
            return;
        }
        // The stream begins before START is sent, so bytes the tool sends right after START are
        // already taken as image bytes.
        BeginStream();
        After(opt.startDelayMs, kTagLoader, [this] {
            if (!opt.startSplit) {
                ++r.start_sent;
                Send(Bytes("START"));
                return;
            }
            // START is sent as STA and RT, startGapMs apart; start_sent counts only once RT is
            // out.
            Send(Bytes("STA"));
            After(opt.startGapMs, kTagLoader, [this] {
                ++r.start_sent;
                Send(Bytes("RT"));
            });
        });
    }

    // Resets the splitter, image and per-stream report fields, and marks streamReset so the next
    // Publish drops the previous stream's shared data.
    void BeginStream() {
        SetPhase(Phase::Streaming);
        splitter = RecordSplitter();
        image.clear();
        streamReset = true;
        streamBegun = Clock::now();
        r.bytes_received = 0;
        r.closing_sent = false;
        r.update_done = false;
        talked = false;
    }

    void StreamByte(uint8_t b, Clock::time_point at) {
        splitter.Feed(b, at);
        image.push_back(b);
        ++r.bytes_received;
        lastStreamByte = at;
        // The device vanishes once the splitter has counted vanishAfterRecords records.
        if (opt.vanishAt == VanishAt::Streaming && splitter.Records() >= opt.vanishAfterRecords)
            Vanish();
        // A talkAfterBytes of 0 or more enables this, and `talked` limits it to once per stream.
        if (opt.talkAfterBytes >= 0 && !talked && r.bytes_received >= opt.talkAfterBytes) {
            talked = true;
            Trace("talks during the image after " + std::to_string(r.bytes_received) + " bytes");
            Send(Bytes(opt.talkText));
        }
        // Once stalled, Run stops asking for input and no quiet deadline is checked, so the stream
        // never ends by itself.
        if (opt.stallAfterRecords >= 0 && splitter.Records() >= opt.stallAfterRecords && !stalled) {
            stalled = true;
            Trace("stalled after " + std::to_string(splitter.Records()) + " records");
        }
    }

    // How long the line must be quiet before the stream counts as over. At
    // a record that may end an image the tool has its pause and the next
    // line's first byte to show that more comes; the answer then still has
    // most of the tool's one second to arrive, however late this thread
    // wakes. Mid-image, a tool held up on a busy machine gets the loader's
    // whole patience.
    std::chrono::milliseconds StreamQuiet() const {
        // With quietMs 1000, a stream standing at an image end ends after 100 ms of quiet and
        // mid-image after 1000 ms; with quietMs 50 both wait 50 ms.
        return std::chrono::milliseconds(
            splitter.AtImageEnd() ? std::min(opt.quietMs, kImageEndQuietMs) : opt.quietMs);
    }

    void EndUpdate() {
        // Lets the splitter settle whatever record was still open before half_written is judged
        // from Whole().
        splitter.Finish();
        r.update_done = true;
        // A stream that ended short leaves a panel with no working firmware.
        r.half_written = !splitter.Whole();
        requestBytes.clear();
        // A panel that took its image restarts into the running firmware.
        SetPhase(Phase::Firmware);
        Trace("stream over: " + std::to_string(splitter.Records()) + " records, " +
              std::to_string(splitter.BadRecords()) + " bad");
        if (opt.vanishAt == VanishAt::Verdict) {
            Vanish();
            return;
        }
        std::vector<uint8_t> closing;
        // Nothing is sent with noClosing, an empty text or closingLen 0. A positive closingLen
        // sets the exact length by repeating or cutting the text: "OK" with 5 becomes "OKOKO". A
        // negative one sends the text as it is.
        if (!opt.noClosing && !opt.closing.empty() && opt.closingLen != 0) {
            closing = Bytes(opt.closing);
            if (opt.closingLen > 0) {
                closing.resize(static_cast<size_t>(opt.closingLen));
                for (size_t i = opt.closing.size(); i < closing.size(); ++i)
                    closing[i] = closing[i % opt.closing.size()];
            }
            r.closing_sent = true;
        }
        // Files before anyone can see the update end, on the line or in the
        // report: a test woken by either may go straight for them.
        WriteFiles();
        if (closing.empty())
            Publish();
        else
            Send(closing);
        if (opt.exitAfterUpdate) {
            // script_done is set only after lingerMs, so main exits after the linger; a lingerMs
            // of 0 or less sets it at once.
            After(opt.lingerMs, kTagFinish, [this] { r.script_done = true; });
        }
    }

    void OnByte(uint8_t b, Clock::time_point at) {
        switch (phase) {
            case Phase::Firmware:
            case Phase::ResetWait:
                FirmwareByte(b);
                break;
            case Phase::AwaitBanner:
                BannerByte(b, at);
                break;
            case Phase::Streaming:
                StreamByte(b, at);
                break;
            case Phase::Resync:
            // Bytes during a resync pause or after vanishing are dropped.
            case Phase::Vanished:
                break;
        }
    }

    // --- time ---
    std::optional<Clock::time_point> NextDeadline() const {
        // Returns the earliest pending timer or quiet deadline, or nothing, in which case Run
        // waits its idle maximum. A stalled stream adds no deadline.
        std::optional<Clock::time_point> next;
        auto consider = [&](Clock::time_point t) {
            if (!next || t < *next) next = t;
        };
        for (const auto& t : timers) consider(t.at);
        const auto quiet = std::chrono::milliseconds(opt.quietMs);
        if (phase == Phase::AwaitBanner && !banner.empty()) consider(bannerLastByte + quiet);
        if (phase == Phase::Streaming && !stalled) {
            if (r.bytes_received > 0)
                consider(lastStreamByte + StreamQuiet());
            else if (opt.emptyStreamMs > 0)
                consider(streamBegun + std::chrono::milliseconds(opt.emptyStreamMs));
        }
        return next;
    }

    void RunDue(Clock::time_point now) {
        for (;;) {
            // The earliest timer is searched again on each pass because callbacks may add timers.
            // Ones added already due run in the same call.
            auto due = std::min_element(timers.begin(), timers.end(),
                                        [](const Timer& a, const Timer& b) { return a.at < b.at; });
            if (due == timers.end() || due->at > now) break;
            // The callback is moved out and its entry erased before it runs, since the callback
            // may push to or clear the vector.
            std::function<void()> fire = std::move(due->fire);
            timers.erase(due);
            fire();
        }
        const auto quiet = std::chrono::milliseconds(opt.quietMs);
        // Quiet is judged on the line, not on this thread's clock: bytes that
        // came while this thread waited for a processor are taken first, so
        // a late wake-up never reads as a silence of the tool.
        const bool quietDue =
            (phase == Phase::AwaitBanner && !banner.empty() && now >= bannerLastByte + quiet) ||
            (phase == Phase::Streaming && r.bytes_received > 0 && now >= lastStreamByte + StreamQuiet());
        // Reads any pending bytes before a quiet deadline is acted on, unless the line is in
        // backoff or stalled.
        if (quietDue && !stalled && master >= 0 && now >= masterBackoffUntil) ReadMaster();
        // A banner cut short is judged once the line has been quiet.
        if (phase == Phase::AwaitBanner && !banner.empty() && now >= bannerLastByte + quiet)
            EvaluateBanner();
        if (phase == Phase::Streaming && !stalled) {
            if (r.bytes_received > 0 && now >= lastStreamByte + StreamQuiet())
                EndUpdate();
            else if (r.bytes_received == 0 && opt.emptyStreamMs > 0 &&
                     now >= streamBegun + std::chrono::milliseconds(opt.emptyStreamMs))
                EndUpdate();
        }
    }

    // Reads until EAGAIN. All bytes of one read share one timestamp, so gaps inside a chunk
    // measure as zero. Feeding stops mid-chunk if a byte made the device vanish.
    void ReadMaster() {
        uint8_t buf[4096];
        while (master >= 0) {
            const ssize_t n = ::read(master, buf, sizeof buf);
            if (n > 0) {
                const auto at = Clock::now();
                for (ssize_t i = 0; i < n && phase != Phase::Vanished; ++i) OnByte(buf[i], at);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno == EAGAIN) return;
            // With our own descriptor on the device side this should not happen;
            // if it does, back off instead of spinning on a dead line.
            Fail(n == 0 ? std::string("pty master: end of file")
                        : SysError("read from pty master"));
            // Run leaves the master out of ppoll for these 20 ms, which keeps a dead line from
            // turning the loop into a spin.
            masterBackoffUntil = Clock::now() + std::chrono::milliseconds(20);
            return;
        }
    }

    // A panel's loader has a processor of its own. On a busy host this
    // thread asks for the best share there is, so that it reads the line as
    // bytes come: the pauses it measures and the time of its answers are
    // then the tool's, not its own wait for a processor. It needs little
    // processor time, so it takes little from anything else; without the
    // privilege it runs as it is.
    void TakeProcessorFirst() {
        // Passing the thread id makes the setpriority call apply to this worker thread alone on
        // Linux. A nice value of -20 usually needs privilege, and failure is only traced.
        if (::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), -20) == 0)
            Trace("worker at nice -20");
        else
            Trace(SysError("setpriority -20") + ": measured pauses may include this thread's waits");
    }

    void Run() {
        TakeProcessorFirst();
        SetPhase(Phase::Firmware);
        // The first publish makes the report show the firmware phase before any byte arrives.
        Publish();
        while (!stopping.load()) {
            RunDue(Clock::now());
            Publish();
            const auto now = Clock::now();
            auto deadline = now + std::chrono::milliseconds(kIdlePollMs);
            if (auto next = NextDeadline(); next && *next < deadline) deadline = *next;
            const bool masterUsable = master >= 0 && now >= masterBackoffUntil;
            if (master >= 0 && !masterUsable && masterBackoffUntil < deadline)
                deadline = masterBackoffUntil;
            // A deadline already past gives a zero wait, so ppoll only checks readiness and
            // returns.
            const auto wait = std::max(deadline - now, Clock::duration::zero());
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
            timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};

            // A descriptor of -1 is ignored by ppoll, which keeps the master out of the wait
            // during backoff.
            pollfd fds[2] = {{wake, POLLIN, 0}, {masterUsable ? master : -1, 0, 0}};
            // A stalled panel does not poll for input, so the tool's bytes pile up unread; POLLOUT
            // is asked for only while output is queued.
            fds[1].events =
                static_cast<short>((stalled ? 0 : POLLIN) | (out.empty() ? 0 : POLLOUT));
            const int ready = ::ppoll(fds, 2, &ts, nullptr);
            if (ready < 0) {
                if (errno != EINTR) {
                    Fail(SysError("ppoll"));
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
                continue;
            }
            // The eventfd is drained so it does not stay readable. A reset press runs here on the
            // worker, and `continue` restarts the loop so timers and stopping are checked again.
            if (fds[0].revents & POLLIN) {
                uint64_t drained;
                [[maybe_unused]] ssize_t got = ::read(wake, &drained, sizeof drained);
                if (resetPressed.exchange(false)) PressReset();
                continue;
            }
            // Hang-up and error also lead to a read, whose failure path records the error and
            // starts the backoff.
            if (!stalled && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) ReadMaster();
            if (master >= 0 && (fds[1].revents & POLLOUT)) Flush();
        }
    }

    // A pseudo-terminal of its own: the master is the panel's side, the
    // device side is the tool's.
    template <typename Fail>
    bool OpenPty(Fail& fail) {
        // Every failure returns through `fail`, which closes whatever descriptors are open so far.
        master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master < 0) return fail(SysError("posix_openpt"));
        if (::grantpt(master) != 0) return fail(SysError("grantpt"));
        if (::unlockpt(master) != 0) return fail(SysError("unlockpt"));
        char name[128];
        if (::ptsname_r(master, name, sizeof name) != 0) return fail(SysError("ptsname_r"));
        slavePath = name;

        // Our own descriptor on the device side: while it stays open the tool's
        // closes never hang the line up and queued bytes survive a reopen.
        slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (slave < 0) return fail(SysError("open pty slave"));
        termios tio{};
        if (::tcgetattr(slave, &tio) != 0) return fail(SysError("tcgetattr slave"));
        ::cfmakeraw(&tio);
        // CLOCAL makes the line ignore modem control, and CREAD enables the receiver.
        tio.c_cflag |= CLOCAL | CREAD;
        ::cfsetispeed(&tio, B115200);
        ::cfsetospeed(&tio, B115200);
        // With VMIN 1 and VTIME 0, a blocking read on the device side returns as soon as one byte
        // is there.
        tio.c_cc[VMIN] = 1;
        tio.c_cc[VTIME] = 0;
        if (::tcsetattr(slave, TCSANOW, &tio) != 0) return fail(SysError("tcsetattr slave"));
        // The master is made raw as well, so no line discipline rewrites bytes in either
        // direction; a failure here is ignored.
        if (::tcgetattr(master, &tio) == 0) {
            ::cfmakeraw(&tio);
            ::tcsetattr(master, TCSANOW, &tio);
        }
        // Nonblocking mode is required: Flush and ReadMaster rely on EAGAIN to stop instead of
        // blocking the loop.
        const int flags = ::fcntl(master, F_GETFL);
        if (flags < 0 || ::fcntl(master, F_SETFL, flags | O_NONBLOCK) != 0)
            return fail(SysError("fcntl O_NONBLOCK"));
        return true;
    }

    // The report comes from MakeReport, so it holds every gap, and the dump is the raw image of
    // the current stream. A write failure only sets last_error.
    void WriteFiles() {
        if (!opt.reportPath.empty()) {
            std::ofstream f(opt.reportPath, std::ios::trunc);
            f << ReportJson(MakeReport());
            if (!f) Fail("cannot write report " + opt.reportPath);
        }
        if (!opt.dumpPath.empty()) {
            std::ofstream f(opt.dumpPath, std::ios::binary | std::ios::trunc);
            f.write(reinterpret_cast<const char*>(image.data()),
                    static_cast<std::streamsize>(image.size()));
            if (!f) Fail("cannot write dump " + opt.dumpPath);
        }
    }
};

PanelSim::PanelSim(SimOptions options) : m_impl(std::make_unique<Impl>(std::move(options))) {}

// Stop joins the worker before Impl is destroyed, since the worker holds a reference to it.
PanelSim::~PanelSim() { Stop(); }

bool PanelSim::Start(std::string* error) {
    Impl& d = *m_impl;
    // Closes every descriptor opened so far and stores the message when error is not null.
    auto fail = [&](const std::string& message) {
        if (error) *error = message;
        if (d.slave >= 0) ::close(d.slave);
        if (d.master >= 0) ::close(d.master);
        if (d.wake >= 0) ::close(d.wake);
        d.slave = d.master = d.wake = -1;
        return false;
    };
    if (d.started) return fail("already started");

    // The device is opened nonblocking and set to raw at 115200, as the pty's device side is in
    // OpenPty.
    if (!d.opt.devicePath.empty()) {
        // An existing line: its descriptor takes the pty master's place,
        // and nothing else holds it.
        d.master = ::open(d.opt.devicePath.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
        if (d.master < 0) return fail(SysError(("open " + d.opt.devicePath).c_str()));
        termios tio{};
        if (::tcgetattr(d.master, &tio) != 0) return fail(SysError(("tcgetattr " + d.opt.devicePath).c_str()));
        ::cfmakeraw(&tio);
        tio.c_cflag |= CLOCAL | CREAD | PARENB;
        ::cfsetispeed(&tio, B115200);
        ::cfsetospeed(&tio, B115200);
        tio.c_cc[VMIN] = 1;
        tio.c_cc[VTIME] = 0;
        if (::tcsetattr(d.master, TCSANOW, &tio) != 0)
            return fail(SysError(("tcsetattr " + d.opt.devicePath).c_str()));
        d.slavePath = d.opt.devicePath;
    } else if (!d.OpenPty(fail)) {
        return false;
    }

    d.wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (d.wake < 0) return fail(SysError("eventfd"));

    // An existing non-symlink at the path is refused, and an existing symlink is replaced.
    if (!d.opt.linkPath.empty()) {
        struct stat st {};
        if (::lstat(d.opt.linkPath.c_str(), &st) == 0) {
            if (!S_ISLNK(st.st_mode)) return fail(d.opt.linkPath + " exists and is not a symlink");
            if (::unlink(d.opt.linkPath.c_str()) != 0) return fail(SysError("unlink stale link"));
        }
        if (::symlink(d.slavePath.c_str(), d.opt.linkPath.c_str()) != 0)
            return fail(SysError("symlink"));
        d.linkMade = true;
    }

    d.started = true;
    // t0 is reset so trace times count from the device's creation.
    d.t0 = Clock::now();
    d.Trace("device " + d.slavePath + (d.linkMade ? " as " + d.opt.linkPath : std::string()));
    // The worker captures the Impl by reference; it stays valid because the destructor calls Stop,
    // which joins the worker.
    d.worker = std::thread([&d] { d.Run(); });
    return true;
}

std::string PanelSim::DevicePath() const {
    // The symlink path is preferred, since that is what the tool is meant to open.
    return m_impl->opt.linkPath.empty() ? m_impl->slavePath : m_impl->opt.linkPath;
}

void PanelSim::Stop() {
    Impl& d = *m_impl;
    // A second Stop, or a Stop without a successful Start, does nothing.
    if (!d.started || d.stopped) return;
    d.stopped = true;
    // `stopping` is set before the wake write, so the worker sees it once ppoll returns.
    d.stopping.store(true);
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t put = ::write(d.wake, &one, sizeof one);
    // The join comes first because Publish and WriteFiles use worker-only state.
    if (d.worker.joinable()) d.worker.join();
    d.Publish();
    d.WriteFiles();
    if (d.master >= 0) ::close(d.master);
    if (d.slave >= 0) ::close(d.slave);
    ::close(d.wake);
    d.master = d.slave = d.wake = -1;
    if (d.linkMade) {
        // Only take away the link if it is still ours.
        char target[PATH_MAX];
        // readlink adds no terminating NUL, so only the n bytes it returns are compared.
        const ssize_t n = ::readlink(d.opt.linkPath.c_str(), target, sizeof target - 1);
        if (n >= 0 && std::string(target, static_cast<size_t>(n)) == d.slavePath)
            ::unlink(d.opt.linkPath.c_str());
        d.linkMade = false;
    }
}

// Only sets a flag and wakes the worker, which runs the actual reset. Presses before the worker
// wakes collapse into one, since the worker clears the flag with exchange.
void PanelSim::PressReset() {
    Impl& d = *m_impl;
    if (!d.started || d.stopped) return;
    d.resetPressed.store(true);
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t put = ::write(d.wake, &one, sizeof one);
}

SimReport PanelSim::Report() const {
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    return m_impl->shared;
}

// The condition runs with the mutex held, on each Publish and on spurious wakes. It must not call
// Report or ReceivedImage, which lock the same mutex. The result is false only if the timeout
// passes while the condition is still false.
bool PanelSim::WaitUntil(const std::function<bool(const SimReport&)>& condition,
                         std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(m_impl->mutex);
    return m_impl->changed.wait_for(lock, timeout, [&] { return condition(m_impl->shared); });
}

// Returns the current stream's bytes up to the last Publish; a new stream starts it empty again.
std::vector<uint8_t> PanelSim::ReceivedImage() const {
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    return m_impl->sharedImage;
}

}  // namespace sim

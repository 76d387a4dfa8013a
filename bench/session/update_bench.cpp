// A whole update in process: from the press (PulsanteClick) to the verdict
// (session back to Idle with the success message), against the simulated
// panel, beside the floor the workflow's own waits set:
//   2.05 s identification + 100 + 300 + 200 + 1000 ms
//   + the streaming floor (every line's characters at the port's character
//     time, then 3 ms).
// The simulated installer resets the panel some time after it answered;
// the part of that wait that runs past the identification is the
// installer's, not the tool's: it is shown apart and taken off.
//
// The window must keep answering while the panel is read and the image
// streams: a 5 ms timer on the GUI thread records the longest gap between
// its ticks from the press to the verdict. The same tick notes when the
// session reaches each state.
//
//   bench_update [runs] [--kib N]     (1 run, 256 KiB)
#include <unistd.h>

#include <QApplication>
#include <QEventLoop>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench_setup.h"
#include "main_window.h"
#include "my_messages.h"
#include "panel_sim.h"

using namespace vizor;
using namespace vizor::bench;

namespace {

constexpr double kIdentificationS = 2.05;
constexpr double kSessionDelaysS = 0.100 + 0.300 + 0.200 + 1.000;
constexpr int kResetDelayMs = 2300;
constexpr int kTickMs = 5;
constexpr double kGoalStallMs = 100;
constexpr double kNoticedStallMs = 20;

const char* StateName(SessionStates state) {
    switch (state) {
        case SessionStates::Idle: return "idle";
        case SessionStates::AwaitLoader: return "await-loader";
        case SessionStates::AwaitSync: return "await-sync";
        case SessionStates::AwaitStart: return "await-start";
        case SessionStates::Streaming: return "streaming";
        case SessionStates::AwaitVerdict: return "await-verdict";
        case SessionStates::HandshakeFailed: return "handshake-failed";
    }
    return "?";
}

// The success message in any of the catalogue's languages.
bool IsSuccessMessage(const QString& line) {
    for (int language = 1; language <= my_messages::kLanguageCount; ++language) {
        const auto text = my_messages::MessageText(language, 9);
        if (line == QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size()))) return true;
    }
    return false;
}

// What the 5 ms tick saw. A moment is the first tick at which it held, so
// each is late by up to one tick.
struct Moments {
    Clock::time_point press, identified, burst, syncSeen, bannerSent, startTaken, streamBegun, lastLine,
        streamJoined, verdict;
    bool burstSeen = false, ended = false, success = false;
    double longestStallMs = 0;
    const char* longestStallIn = "";
    int stallsOverNoticed = 0;
    long ticks = 0;
};

class Watch : private SessionObserver {
public:
    Watch(TForm1& form, Moments& m, QEventLoop& loop) : m_form(form), m_m(m), m_loop(loop) {
        m_form.Session.AddObserver(this);
    }
    ~Watch() override { m_form.Session.RemoveObserver(this); }
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;

    void Tick() {
        if (!m_pressed || m_m.ended) return;
        const auto now = Clock::now();
        const double gapMs = std::chrono::duration<double, std::milli>(now - m_last).count();
        ++m_m.ticks;
        if (gapMs > m_m.longestStallMs) {
            m_m.longestStallMs = gapMs;
            m_m.longestStallIn = StateName(m_lastState);
        }
        if (gapMs > kNoticedStallMs) ++m_m.stallsOverNoticed;
        m_last = now;

        const SessionStates state = m_form.Session.State();
        m_lastState = state;
        const auto mark = [now](Clock::time_point& at) {
            if (at == Clock::time_point{}) at = now;
        };
        if (state == SessionStates::AwaitLoader) mark(m_m.identified);
        if (state == SessionStates::AwaitSync) mark(m_m.syncSeen);
        if (state == SessionStates::AwaitStart) mark(m_m.bannerSent);
        if (state == SessionStates::Streaming) mark(m_m.startTaken);
        if (m_form.StreamingNow()) mark(m_m.streamBegun);
        if (m_lines > 0 && m_form.LinesSent() >= m_lines) mark(m_m.lastLine);
        if (state == SessionStates::AwaitVerdict) mark(m_m.streamJoined);
        // Back to Idle: the verdict, or an identification that found no panel.
        if (state == SessionStates::HandshakeFailed ||
            (state == SessionStates::Idle && !m_form.IdentificationRunning())) {
            m_m.verdict = now;
            m_m.ended = true;
            const QStringList log = m_form.LogLines();
            m_m.success = state == SessionStates::Idle && m_m.identified != Clock::time_point{} &&
                          !log.isEmpty() && IsSuccessMessage(log.last());
            m_loop.quit();
        }
    }

    void Press() {
        m_m.press = m_last = Clock::now();
        m_pressed = true;
        m_form.PulsanteClick();
    }

private:
    void Planned(const SessionPlan& plan) override { m_lines = plan.lines; }

    TForm1& m_form;
    int64_t m_lines = 0;  // of the image, once planned
    Moments& m_m;
    QEventLoop& m_loop;
    Clock::time_point m_last;
    SessionStates m_lastState = SessionStates::Idle;
    bool m_pressed = false;
};

bool OneUpdate(TForm1& form, sim::PanelSim& panel, int bursts, double deadlineS, Moments& m) {
    // The simulator's moment of the sync burst, seen from a watcher thread.
    std::atomic<bool> burstSeen{false};
    std::thread watcher([&] {
        if (panel.WaitUntil([bursts](const sim::SimReport& r) { return r.bursts_sent >= bursts; },
                            std::chrono::seconds(30))) {
            m.burst = Clock::now();
            burstSeen = true;
        }
    });

    QEventLoop loop;
    Watch watch(form, m, loop);
    QTimer tick;
    tick.setTimerType(Qt::PreciseTimer);
    tick.setInterval(kTickMs);
    QObject::connect(&tick, &QTimer::timeout, [&watch] { watch.Tick(); });
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
    tick.start();
    deadline.start(static_cast<int>(deadlineS * 1000));
    QTimer::singleShot(0, &loop, [&watch] { watch.Press(); });
    loop.exec();
    tick.stop();
    watcher.join();
    m.burstSeen = burstSeen;
    return m.ended && m.success && m.burstSeen;
}

double Between(Clock::time_point from, Clock::time_point to) {
    if (from == Clock::time_point{} || to == Clock::time_point{}) return -1;
    return Seconds(to - from);
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 1, kib = kImageKib;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--kib" && i + 1 < argc) kib = std::max(1, std::atoi(argv[++i]));
        else if (!a.empty() && a[0] != '-') runs = std::max(1, std::atoi(a.c_str()));
        else {
            std::fprintf(stderr, "usage: bench_update [runs] [--kib N]\n");
            return 2;
        }
    }
    const std::string folder = MakeFolder("update");
    const std::string image = MakeImage(folder, kVexaInglese, kib * 1024);
    if (image.empty()) return 1;
    const std::vector<int> lengths = ImageLineLengths(image);

    // The port table is read once per run: settled before anything else.
    const std::string link = folder + "/com1";
    setenv("VIZOR_PORTS", link.c_str(), 1);
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    if (chdir(folder.c_str()) != 0) return 1;

    sim::SimOptions options;
    options.linkPath = link;
    options.resetDelayMs = kResetDelayMs;
    options.quietMs = 300;
    options.closing = "PROGRAM OK";
    sim::PanelSim panel(options);
    std::string error;
    if (!panel.Start(&error)) {
        std::fprintf(stderr, "simulated panel: %s\n", error.c_str());
        return 1;
    }

    QApplication app(argc, argv);
    bool ok = true;
    std::vector<double> stalls, ratios;
    for (int i = 0; i < runs && ok; ++i) {
        // A new window per update: after one, the button stays disabled.
        TForm1 form;
        form.show();
        QApplication::processEvents();
        // The session opens its port with these settings.
        scomm::TComm standard;
        scomm::CommSetDefaults(standard, 1);
        const std::chrono::nanoseconds character = scomm::CommCharacterTime(standard);
        const double streamFloor = StreamFloorSeconds(lengths, character);
        const double floor = kIdentificationS + kSessionDelaysS + streamFloor;
        if (i == 0) {
            std::printf("whole update: %d KiB image, %zu lines; floor %.3f s = 2.050 identification + 1.600 "
                        "session delays + %.3f streaming floor (character time %.3f us); simulated reset %d ms "
                        "after the answer\n",
                        kib, lengths.size(), floor, streamFloor, character.count() / 1000.0, kResetDelayMs);
            std::printf("%-4s %8s %9s %8s %8s %7s %9s | %6s %6s %6s %6s %6s %8s %6s %6s\n", "run", "total s",
                        "installer", "tool s", "floor s", "ratio", "stall ms", "ident", "burst>", "banner",
                        "START", ">first", "stream", ">join", "verdict");
        }
        Moments m;
        ok = OneUpdate(form, panel, i + 1, 60 + 2 * floor, m);
        if (!ok) {
            std::fprintf(stderr, "update %d did not succeed (burst %s, ended %s):\n%s\n", i + 1,
                         m.burstSeen ? "seen" : "not seen", m.ended ? "yes" : "no",
                         form.LogLines().join('\n').toStdString().c_str());
            break;
        }
        const double total = Seconds(m.verdict - m.press);
        const double installer = std::max(0.0, Seconds(m.burst - m.identified));
        const double tool = total - installer;
        // Phases, each from the tick that saw it: identification; the burst
        // (or the end of the identification, if later) to the tool seeing
        // it; the 100 ms settle to the banner; the 300 ms wait to "START"
        // taken; the 200 ms wait to the stream begun; the stream to its last
        // line; the worker joined; the 1000 ms from the last line to the
        // verdict.
        std::printf("%-4d %8.3f %9.3f %8.3f %8.3f %7.4f %9.1f | %6.3f %6.3f %6.3f %6.3f %6.3f %8.3f %6.3f %6.3f\n",
                    i + 1, total, installer, tool, floor, tool / floor, m.longestStallMs,
                    Between(m.press, m.identified), Between(std::max(m.burst, m.identified), m.syncSeen),
                    Between(m.syncSeen, m.bannerSent), Between(m.bannerSent, m.startTaken),
                    Between(m.startTaken, m.streamBegun), Between(m.streamBegun, m.lastLine),
                    Between(m.lastLine, m.streamJoined), Between(m.lastLine, m.verdict));
        std::printf("     GUI thread: %ld ticks of %d ms, longest gap %.1f ms (in %s), %d gaps over %.0f ms\n",
                    m.ticks, kTickMs, m.longestStallMs, m.longestStallIn, m.stallsOverNoticed, kNoticedStallMs);
        stalls.push_back(m.longestStallMs);
        ratios.push_back(tool / floor);
        // The loader's stream ends after its quiet time; let it settle
        // before the next panel answers.
        panel.WaitUntil([](const sim::SimReport& r) { return r.update_done; }, std::chrono::seconds(10));
        const sim::SimReport report = panel.Report();
        const GapFigures g = CompareGaps(report.gaps, lengths, character);
        std::printf("     loader: %d records, %d bad", report.records_received, report.records_bad);
        if (g.paired)
            std::printf("; gaps beyond wire time + 3 ms: median %.1f us, %d late by > 1 ms (%.3f s), %d early "
                        "(%.3f s); gaps min %.2f max %.1f ms, %d under 3 ms (%d coalesced)",
                        g.beyondMedianUs, g.late, g.lateS, g.early, g.earlyS, g.minMs, g.maxMs, g.under3,
                        report.gaps_coalesced);
        std::printf("\n");
    }
    if (ok) {
        const double stall = *std::max_element(stalls.begin(), stalls.end());
        std::printf("update ratio %.4f (median), longest GUI-thread stall %.1f ms: goal <= %.0f ms %s\n",
                    Median(ratios), stall, kGoalStallMs, stall <= kGoalStallMs ? "met" : "MISSED");
    }
    std::printf("columns after |: s from the press to the session waiting for the loader; from the burst (or "
                "the end of the identification, if later) to the tool seeing it; to the banner sent; to START "
                "taken; to the stream begun; to the last line sent; from it to the worker joined; from it to "
                "the verdict\n");
    panel.Stop();
    RemoveFolder(folder);
    return ok ? 0 : 1;
}

// A whole update in process: from the press (PulsanteClick) to the verdict
// (the success message, session back to Idle), against the simulated panel,
// beside the floor the workflow's own waits set:
//   2.05 s identification + 100 + 300 + 200 + 1000 ms + lines x 3 ms.
// The simulated installer resets the panel some time after it answered;
// the part of that wait that runs past the identification is the
// installer's, not the tool's: it is shown apart and taken off.
//
//   bench_update [runs]     (default 1)
#include <unistd.h>

#include <QApplication>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QTextBlock>
#include <QTextDocument>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
constexpr double kLinePauseS = 0.003;
constexpr int kResetDelayMs = 2300;

QString Msg(const TForm1& form, int number) {
    const auto text = my_messages::MessageText(form.LanguageIndex, number);
    return QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size()));
}

struct Moments {
    Clock::time_point press, identified, burst, banner, start, firstLine, lastLine, verdict;
    bool success = false;
};

bool OneUpdate(TForm1& form, sim::PanelSim& panel, int bursts, Moments& m) {
    // The simulator's moment of the sync burst, seen from a watcher thread.
    std::atomic<bool> burstSeen{false};
    std::thread watcher([&] {
        if (panel.WaitUntil([bursts](const sim::SimReport& r) { return r.bursts_sent >= bursts; },
                            std::chrono::seconds(30))) {
            m.burst = Clock::now();
            burstSeen = true;
        }
    });

    const QString sync = Msg(form, 6), start = Msg(form, 7), done = Msg(form, 9);
    auto logHook = QObject::connect(form.DialogBox, &QPlainTextEdit::textChanged, [&] {
        const QString last = form.DialogBox->document()->lastBlock().text();
        const auto now = Clock::now();
        if (last == sync) m.banner = now;
        else if (last == start) m.start = now;
        else if (last == done) {
            m.verdict = now;
            m.success = true;
        }
    });
    auto barHook = QObject::connect(form.ProgressBar1, &QProgressBar::valueChanged, [&](int value) {
        if (value == 1) m.firstLine = Clock::now();
        if (value == form.ProgressBar1->maximum() && value > 0) m.lastLine = Clock::now();
    });

    m.press = Clock::now();
    form.PulsanteClick();
    m.identified = Clock::now();
    const auto deadline = Clock::now() + std::chrono::seconds(120);
    while (form.SessionState != SessionStates::Idle && form.SessionState != SessionStates::HandshakeFailed &&
           Clock::now() < deadline)
        QApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    QObject::disconnect(logHook);
    QObject::disconnect(barHook);
    watcher.join();
    return m.success && burstSeen && form.SessionState == SessionStates::Idle;
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1;
    const std::string folder = MakeFolder("update");
    const std::string image = MakeImage(folder, kVexaInglese, kImageBytes);
    if (image.empty()) return 1;
    const int lines = CountFileLines(image);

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
    const double floor = kIdentificationS + kSessionDelaysS + lines * kLinePauseS;
    std::printf("whole update: 256 KiB image, %d lines; floor %.3f s = 2.050 identification + 1.600 session "
                "delays + %.3f lines x 3 ms; simulated reset %d ms after the answer\n",
                lines, floor, lines * kLinePauseS, kResetDelayMs);
    std::printf("%-4s %8s %9s %8s %8s %7s | %6s %7s %7s %8s %8s %8s\n", "run", "total s", "installer", "tool s",
                "floor s", "ratio", "ident", "burst>", "banner>", "start>", "stream", "verdict");
    bool ok = true;
    for (int i = 0; i < runs && ok; ++i) {
        // A new window per update: after one, the button stays disabled.
        TForm1 form;
        form.show();
        QApplication::processEvents();
        Moments m;
        ok = OneUpdate(form, panel, i + 1, m);
        if (!ok) {
            std::fprintf(stderr, "update %d did not succeed:\n%s\n", i + 1,
                         form.LogLines().join('\n').toStdString().c_str());
            break;
        }
        const double total = Seconds(m.verdict - m.press);
        const double installer = std::max(0.0, Seconds(m.burst - m.identified));
        const double tool = total - installer;
        // Phases: the wait from the burst to the banner holds the 100 ms
        // settle, banner to "START" the 300 ms, "START" to the first line the
        // 200 ms and that line, the stream its lines, the last to the verdict
        // the 1000 ms; each also waits for the next 50 ms tick.
        const double stream = Seconds(m.lastLine - m.firstLine) * lines / std::max(1, lines - 1);
        std::printf("%-4d %8.3f %9.3f %8.3f %8.3f %7.4f | %6.3f %7.3f %7.3f %8.3f %8.3f %8.3f\n", i + 1, total,
                    installer, tool, floor, tool / floor, Seconds(m.identified - m.press),
                    Seconds(m.banner - std::max(m.burst, m.identified)), Seconds(m.start - m.banner),
                    Seconds(m.firstLine - m.start), stream, Seconds(m.verdict - m.lastLine));
        // The loader's stream ends after its quiet time; let it settle
        // before the next panel answers.
        panel.WaitUntil([](const sim::SimReport& r) { return r.update_done; }, std::chrono::seconds(10));
        const sim::SimReport report = panel.Report();
        const sim::GapSummary gaps = sim::SummarizeGaps(report.gaps);
        std::printf("     loader: %d records, %d bad; gaps ms min %.3f median %.3f max %.3f, %d under 2.5\n",
                    report.records_received, report.records_bad, gaps.min, gaps.median, gaps.max, gaps.under2_5);
    }
    std::printf("columns after |: identification; burst (or end of identification, if later) to banner; "
                "banner to START; START to first line sent; the stream (first to last line, scaled); last line to verdict\n");
    panel.Stop();
    RemoveFolder(folder);
    return ok ? 0 : 1;
}

// The streaming step alone: TForm1::StreamImage timed from call to return
// while the simulated boot loader takes the image, beside its floor of
// 3 ms a line (a pseudo-terminal has no wire time).
//
//   bench_streaming [runs] [--kib N] [--no-4x] [--breakdown] [--hidden]
//
// The window runs in a child process of its own (this program again, with
// --tool), so that its peak resident set is the tool's alone: the simulated
// panel, which keeps every byte it receives, stays in this process. Each
// child reads the identification, answers the sync burst with the banner,
// takes "START", then streams; the simulator reports the gaps it saw
// between records.
//
// --breakdown adds one run of a copy of the streaming loop (same calls, same
// order) that times its parts: per-byte writes, tcdrain, the 3 ms pause and
// the progress bar.
#include <stdio.h>
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QProgressBar>
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_setup.h"
#include "main_window.h"
#include "pacing.h"
#include "panel_interface.h"
#include "panel_sim.h"

using namespace vizor;
using namespace vizor::bench;

namespace {

constexpr double kLinePauseS = 0.003;

// --- the child: the window, one update up to the end of the stream ---

bool WaitForBytes(scomm::TComm& port, int32_t count, int timeoutMs) {
    const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (scomm::CommBytesWaiting(port) < count) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// The streaming loop of session.cpp with a clock around each part.
struct Breakdown {
    double read = 0, write = 0, drain = 0, pause = 0, bar = 0;
    std::vector<double> overshootUs;  // pause length beyond 3 ms
    int lines = 0;
};

Breakdown StreamWithBreakdown(TForm1& form) {
    Breakdown b;
    if (!form.ImageFile_.Open()) return b;
    QProgressBar* bar = form.ProgressBar1;
    bar->setMaximum(form.ImageLineCount);
    bar->setValue(0);
    bar->repaint();
    QElapsedTimer sinceRepaint;
    sinceRepaint.start();
    std::string line;
    const ImageFile::LineSink collect = [&](const uint8_t* bytes, std::size_t size) {
        line.append(reinterpret_cast<const char*>(bytes), size);
    };
    const auto since = [](Clock::time_point from) { return Seconds(Clock::now() - from); };
    for (;;) {
        line.clear();
        auto t = Clock::now();
        if (!form.ImageFile_.ReadLine(collect)) break;
        b.read += since(t);
        t = Clock::now();
        for (char c : line) scomm::CommWrite(form.SessionPort, reinterpret_cast<const uint8_t*>(&c), 1);
        b.write += since(t);
        t = Clock::now();
        scomm::CommDrain(form.SessionPort);
        b.drain += since(t);
        // As the tool does: the pause runs from the moment the line has
        // left, and the bar is drawn inside it.
        const auto pauseStart = Clock::now();
        const auto pauseEnd = pauseStart + std::chrono::microseconds(3000);
        bar->setValue(bar->value() + 1);
        if (sinceRepaint.elapsed() >= 200) {
            bar->repaint();
            sinceRepaint.restart();
        }
        b.bar += since(pauseStart);
        SleepUntil(pauseEnd);
        const double paused = since(pauseStart);
        b.pause += paused;
        b.overshootUs.push_back((paused - kLinePauseS) * 1e6);
        ++b.lines;
    }
    auto t = Clock::now();
    bar->repaint();
    b.bar += since(t);
    return b;
}

int ToolMain(const std::string& folder, const std::string& port, bool breakdown, bool hidden) {
    setenv("VIZOR_PORTS", port.c_str(), 1);
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    if (chdir(folder.c_str()) != 0) {
        std::printf("error=chdir\n");
        return 1;
    }
    int argc = 1;
    char name[] = "bench_streaming";
    char* argv[] = {name, nullptr};
    QApplication app(argc, argv);
    TForm1 form;
    if (!hidden) form.show();
    QApplication::processEvents();

    // The identification, as the button does it; the simulated installer
    // resets the panel once it has answered.
    std::array<uint8_t, sim::kIdentSize> block{};
    if (panel_link::ReadPanelMemory(1, sim::kIdentAddress, sim::kIdentSize, block.data()) != 0) {
        std::printf("error=identification\n");
        return 1;
    }
    form.OpenSessionPort(1);
    if (form.SessionPort.Handle < 0 || !WaitForBytes(form.SessionPort, 90, 10000)) {
        std::printf("error=no-sync-burst\n");
        return 1;
    }
    if (!form.SelectImage("Vexa", kInglese) || !form.CountImageLines()) {
        std::printf("error=image\n");
        return 1;
    }
    scomm::CommPurge(form.SessionPort);
    for (size_t i = 0; i < sizeof sim::kHandshakeBanner - 1; ++i)
        scomm::CommWrite(form.SessionPort, reinterpret_cast<const uint8_t*>(sim::kHandshakeBanner + i), 1);
    if (!WaitForBytes(form.SessionPort, 5, 5000)) {
        std::printf("error=no-start\n");
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    scomm::CommPurge(form.SessionPort);

    const long rssBefore = PeakRssKib();
    const Cpu cpu0 = ThreadCpu();
    const auto t0 = Clock::now();
    bool sent = true;
    Breakdown b;
    if (breakdown) b = StreamWithBreakdown(form);
    else {
        StreamControl control;
        sent = form.ImageFile_.Open() &&
               StreamImageLines(form.SessionPort, form.ImageFile_, control) == StreamResult::Sent;
        form.ProgressBar1->setValue(control.linesSent);
    }
    const double wall = Seconds(Clock::now() - t0);
    const Cpu cpu1 = ThreadCpu();
    const long rssAfter = PeakRssKib();
    form.CloseImage();
    // Takes the loader's closing answer as the session would, so that it
    // does not wait on the line for the next run's identification.
    WaitForBytes(form.SessionPort, 1, 3000);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    scomm::CommPurge(form.SessionPort);
    form.CloseSessionPort();

    std::printf("sent=%d wall=%.6f lines=%d bar=%d user=%.3f sys=%.3f rss_before=%ld rss_peak=%ld\n", sent ? 1 : 0,
                wall, form.ImageLineCount, form.ProgressBar1->value(), cpu1.user - cpu0.user,
                cpu1.system - cpu0.system, rssBefore, rssAfter);
    if (breakdown) {
        std::vector<double> o = b.overshootUs;
        std::sort(o.begin(), o.end());
        const auto at = [&](double q) { return o.empty() ? 0.0 : o[static_cast<size_t>(q * (o.size() - 1))]; };
        std::printf("b_lines=%d b_read=%.6f b_write=%.6f b_drain=%.6f b_pause=%.6f b_bar=%.6f "
                    "o_min=%.1f o_med=%.1f o_p99=%.1f o_max=%.1f\n",
                    b.lines, b.read, b.write, b.drain, b.pause, b.bar, at(0), at(0.5), at(0.99), at(1));
    }
    return 0;
}

// --- the parent: the simulated panel and the figures ---

using Fields = std::map<std::string, std::string>;

double Num(const Fields& f, const char* key) {
    const auto it = f.find(key);
    return it == f.end() ? 0.0 : std::atof(it->second.c_str());
}

bool RunTool(const std::string& exe, const std::string& folder, const std::string& port, const std::string& extra,
             Fields& fields) {
    const std::string command = "'" + exe + "' --tool '" + folder + "' '" + port + "' " + extra;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return false;
    char buffer[1024];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
        std::istringstream words(buffer);
        std::string word;
        while (words >> word) {
            const auto eq = word.find('=');
            if (eq != std::string::npos) fields[word.substr(0, eq)] = word.substr(eq + 1);
        }
    }
    const int status = pclose(pipe);
    if (fields.count("error")) std::fprintf(stderr, "tool run failed: %s\n", fields["error"].c_str());
    return status == 0 && !fields.count("error") && Num(fields, "sent") == 1;
}

struct Run {
    Fields tool;
    sim::SimReport report;
    sim::GapSummary gaps;
};

class Bench {
public:
    Bench(std::string exe, std::string link, sim::PanelSim& panel) : m_exe(std::move(exe)), m_link(std::move(link)), m_sim(panel) {}

    bool Once(const std::string& folder, const std::string& extra, Run& run) {
        if (!RunTool(m_exe, folder, m_link, extra, run.tool)) return false;
        ++m_streams;
        // The loader calls the stream over after its quiet time.
        const int streams = m_streams;
        if (!m_sim.WaitUntil([streams](const sim::SimReport& r) { return r.banners_received >= streams && r.update_done; },
                             std::chrono::seconds(10))) {
            std::fprintf(stderr, "the simulated loader did not end the stream\n");
            return false;
        }
        run.report = m_sim.Report();
        run.gaps = sim::SummarizeGaps(run.report.gaps);
        return true;
    }

private:
    std::string m_exe, m_link;
    sim::PanelSim& m_sim;
    int m_streams = 0;
};

void PrintRun(const char* label, const Run& run) {
    const double wall = Num(run.tool, "wall");
    const int lines = static_cast<int>(Num(run.tool, "lines"));
    const double floor = lines * kLinePauseS;
    std::printf("%-8s %8.3f %6d %8.3f %7.4f %6.3f %6.3f %7.3f %6d %5d/%-5d %6.2f %6.2f %8.1f\n", label, wall, lines,
                floor, wall / floor, run.gaps.min, run.gaps.median, run.gaps.max, run.gaps.under2_5,
                run.report.records_received, run.report.records_bad, Num(run.tool, "user"), Num(run.tool, "sys"),
                Num(run.tool, "rss_peak") / 1024.0);
}

void PrintHeader() {
    std::printf("%-8s %8s %6s %8s %7s %6s %6s %7s %6s %11s %6s %6s %8s\n", "run", "wall s", "lines", "floor s",
                "ratio", "gapmin", "gapmed", "gapmax", "<2.5ms", "records/bad", "user s", "sys s", "peak MiB");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 4 && std::strcmp(argv[1], "--tool") == 0) {
        bool breakdown = false, hidden = false;
        for (int i = 4; i < argc; ++i) {
            breakdown = breakdown || std::strcmp(argv[i], "--breakdown") == 0;
            hidden = hidden || std::strcmp(argv[i], "--hidden") == 0;
        }
        return ToolMain(argv[2], argv[3], breakdown, hidden);
    }

    int runs = 3, kib = kImageBytes / 1024;
    bool fourfold = true, breakdown = false, hidden = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--kib" && i + 1 < argc) kib = std::atoi(argv[++i]);
        else if (a == "--no-4x") fourfold = false;
        else if (a == "--breakdown") breakdown = true;
        else if (a == "--hidden") hidden = true;
        else if (!a.empty() && a[0] != '-') runs = std::max(1, std::atoi(a.c_str()));
        else {
            std::fprintf(stderr, "usage: bench_streaming [runs] [--kib N] [--no-4x] [--breakdown] [--hidden]\n");
            return 2;
        }
    }

    char exe[4096];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return 1;
    exe[n] = 0;

    const std::string folder = MakeFolder("stream");
    const std::string image = MakeImage(folder, kVexaInglese, kib * 1024);
    if (image.empty()) return 1;
    const int lines = CountFileLines(image);

    sim::SimOptions options;
    options.linkPath = folder + "/com1";
    options.resetDelayMs = 2300;  // past the identification's read window
    options.quietMs = 300;
    sim::PanelSim panel(options);
    std::string error;
    if (!panel.Start(&error)) {
        std::fprintf(stderr, "simulated panel: %s\n", error.c_str());
        return 1;
    }
    Bench bench(exe, options.linkPath, panel);
    const std::string extra = hidden ? "--hidden" : "";

    std::printf("streaming: %d KiB image, %d lines, floor %.3f s (lines x 3 ms), window %s\n", kib, lines,
                lines * kLinePauseS, hidden ? "hidden" : "shown (offscreen)");
    PrintHeader();
    std::vector<double> walls, ratios, medians;
    std::vector<long> peaks;
    bool ok = true;
    for (int i = 0; i < runs && ok; ++i) {
        Run run;
        ok = bench.Once(folder, extra, run);
        if (!ok) break;
        PrintRun(("#" + std::to_string(i + 1)).c_str(), run);
        walls.push_back(Num(run.tool, "wall"));
        ratios.push_back(Num(run.tool, "wall") / (Num(run.tool, "lines") * kLinePauseS));
        medians.push_back(run.gaps.median);
        peaks.push_back(static_cast<long>(Num(run.tool, "rss_peak")));
    }
    if (ok) {
        std::printf("median   wall %.3f s, ratio %.4f (goal <= 1.02), median gap %.3f ms, peak RSS %.1f MiB\n",
                    Median(walls), Median(ratios), Median(medians),
                    Median(std::vector<double>(peaks.begin(), peaks.end())) / 1024.0);
    }

    if (ok && fourfold) {
        const std::string big = MakeFolder("stream4x");
        const std::string bigImage = MakeImage(big, kVexaInglese, 4 * kib * 1024);
        Run run;
        ok = !bigImage.empty() && bench.Once(big, extra, run);
        if (ok) {
            PrintRun("4x", run);
            const long small = peaks.empty() ? 0 : *std::max_element(peaks.begin(), peaks.end());
            std::printf("memory   peak RSS %.1f MiB with %d KiB, %.1f MiB with %d KiB (%d lines): %+.1f MiB; "
                        "before the stream %.1f MiB\n",
                        small / 1024.0, kib, Num(run.tool, "rss_peak") / 1024.0, 4 * kib,
                        static_cast<int>(Num(run.tool, "lines")), (Num(run.tool, "rss_peak") - small) / 1024.0,
                        Num(run.tool, "rss_before") / 1024.0);
        }
        RemoveFolder(big);
    }

    if (ok && breakdown) {
        Run run;
        ok = bench.Once(folder, extra + " --breakdown", run);
        if (ok) {
            PrintRun("parts", run);
            const Fields& f = run.tool;
            const double nl = std::max(1.0, Num(f, "b_lines"));
            const double wall = Num(f, "wall");
            std::printf("parts    per line, us: read %.1f, 1-byte writes %.1f, tcdrain %.1f, pause %.1f "
                        "(overshoot min %.1f median %.1f p99 %.1f max %.1f), of it progress bar %.1f, "
                        "unaccounted %.1f\n",
                        Num(f, "b_read") / nl * 1e6, Num(f, "b_write") / nl * 1e6, Num(f, "b_drain") / nl * 1e6,
                        Num(f, "b_pause") / nl * 1e6, Num(f, "o_min"), Num(f, "o_med"), Num(f, "o_p99"),
                        Num(f, "o_max"), Num(f, "b_bar") / nl * 1e6,
                        (wall - Num(f, "b_read") - Num(f, "b_write") - Num(f, "b_drain") - Num(f, "b_pause")) /
                            nl * 1e6);
        }
    }

    panel.Stop();
    RemoveFolder(folder);
    return ok ? 0 : 1;
}

// The streaming step alone: the tool's StreamImage timed from call to
// return while the simulated boot loader takes the image, beside its floor:
// every line's characters at the port's character time, then 3 ms.
//
//   bench_streaming [runs] [--kib N] [--4x] [--hidden]     (1 run, 256 KiB)
//
// The window runs in a child process of its own (this program again, with
// --tool), so that its peak resident set is the tool's alone: the simulated
// panel, which keeps every byte it receives, stays in this process. Each
// child reads the identification, answers the sync burst with the banner,
// takes "START", then streams on its main thread; the simulator reports the
// gaps it saw between records, which show where the time beyond the floor
// went (steady overshoot, or stalls of the machine).
//
// --4x adds one run with an image four times as large, to show that the
// tool's memory does not grow with the image (a 1 MiB image takes about
// 6 minutes).
#include <stdio.h>
#include <unistd.h>

#include <QApplication>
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
#include "image_stream.h"
#include "main_window.h"
#include "panel_interface.h"
#include "panel_sim.h"

using namespace vizor;
using namespace vizor::bench;

namespace {

constexpr double kGoalRatio = 1.02;

// --- the child: the window, one update up to the end of the stream ---

bool WaitForBytes(scomm::TComm& port, int32_t count, int timeoutMs) {
    const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (scomm::CommBytesWaiting(port) < count) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

int ToolMain(const std::string& folder, const std::string& port, bool hidden) {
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
    // The port and the image as the session holds them once "START" came:
    // the port with the standard settings, the image checked, counted and
    // left at its start.
    scomm::TComm sessionPort;
    scomm::CommSetDefaults(sessionPort, 1);
    (void)scomm::CommOpen(sessionPort);
    if (sessionPort.Handle < 0 || !WaitForBytes(sessionPort, 90, 10000)) {
        std::printf("error=no-sync-burst\n");
        return 1;
    }
    ImageFile image;
    const PreparedImage prepared = PrepareImage("", "Vexa", kInglese, image);
    if (!prepared.catalogued || !prepared.problem.empty()) {
        std::printf("error=image\n");
        return 1;
    }
    scomm::CommPurge(sessionPort);
    for (size_t i = 0; i < sizeof sim::kHandshakeBanner - 1; ++i)
        scomm::CommWrite(sessionPort, reinterpret_cast<const uint8_t*>(sim::kHandshakeBanner + i), 1);
    if (!WaitForBytes(sessionPort, 5, 5000)) {
        std::printf("error=no-start\n");
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    scomm::CommPurge(sessionPort);

    const long rssBefore = PeakRssKib();
    const Cpu cpu0 = ThreadCpu();
    StreamControl control;
    const auto t0 = Clock::now();
    const StreamResult result =
        StreamImage(sessionPort, image, prepared.lines, prepared.stamp, control).result;
    const double wall = Seconds(Clock::now() - t0);
    const Cpu cpu1 = ThreadCpu();
    const long rssAfter = PeakRssKib();
    image.Close();
    // Takes the loader's closing answer as the session would, so that it
    // does not wait on the line for the next run's identification.
    WaitForBytes(sessionPort, 1, 3000);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    scomm::CommPurge(sessionPort);
    scomm::CommClose(sessionPort);

    std::printf("sent=%d wall=%.6f lines=%lld lines_sent=%lld char_ns=%lld user=%.3f sys=%.3f rss_before=%ld "
                "rss_peak=%ld\n",
                result == StreamResult::Sent ? 1 : 0, wall, static_cast<long long>(prepared.lines),
                static_cast<long long>(control.linesSent.load()),
                static_cast<long long>(scomm::CommCharacterTime(sessionPort).count()),
                cpu1.user - cpu0.user, cpu1.system - cpu0.system, rssBefore, rssAfter);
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
    return status == 0 && !fields.count("error") && Num(fields, "sent") == 1 &&
           Num(fields, "lines_sent") == Num(fields, "lines");
}

struct Run {
    Fields tool;
    sim::SimReport report;
    double floor = 0;  // s
    GapFigures gaps;
    double Wall() const { return Num(tool, "wall"); }
    double Ratio() const { return floor > 0 ? Wall() / floor : 0; }
};

class Bench {
public:
    Bench(std::string exe, std::string link, sim::PanelSim& panel)
        : m_exe(std::move(exe)), m_link(std::move(link)), m_sim(panel) {}

    bool Once(const std::string& folder, const std::vector<int>& lengths, const std::string& extra, Run& run) {
        if (!RunTool(m_exe, folder, m_link, extra, run.tool)) return false;
        ++m_streams;
        // The loader calls the stream over after its quiet time.
        const int streams = m_streams;
        if (!m_sim.WaitUntil(
                [streams](const sim::SimReport& r) { return r.banners_received >= streams && r.update_done; },
                std::chrono::seconds(10))) {
            std::fprintf(stderr, "the simulated loader did not end the stream\n");
            return false;
        }
        run.report = m_sim.Report();
        const std::chrono::nanoseconds character(static_cast<long long>(Num(run.tool, "char_ns")));
        run.floor = StreamFloorSeconds(lengths, character);
        run.gaps = CompareGaps(run.report.gaps, lengths, character);
        return true;
    }

private:
    std::string m_exe, m_link;
    sim::PanelSim& m_sim;
    int m_streams = 0;
};

void PrintHeader() {
    std::printf("%-6s %8s %8s %7s %8s | %7s %5s %6s %5s %7s %6s %6s %4s %4s | %11s %5s %5s %6s %6s\n", "run",
                "wall s", "floor s", "ratio", "+us/line", "gap+ us", "late", "late s", "early", "early s", "gapmin",
                "gapmax", "<3ms", "coal", "records/bad", "user", "sys", "RSS0", "RSSpk");
}

void PrintRun(const char* label, const Run& run) {
    const int lines = static_cast<int>(Num(run.tool, "lines"));
    const GapFigures& g = run.gaps;
    std::printf("%-6s %8.3f %8.3f %7.4f %8.1f | ", label, run.Wall(), run.floor, run.Ratio(),
                (run.Wall() - run.floor) / std::max(1, lines) * 1e6);
    if (g.paired)
        std::printf("%7.1f %5d %6.3f %5d %7.3f %6.2f %6.1f %4d %4d | ", g.beyondMedianUs, g.late, g.lateS,
                    g.early, g.earlyS, g.minMs, g.maxMs, g.under3, run.report.gaps_coalesced);
    else
        std::printf("%7s %5s %6s %5s %7s %6s %6s %4s %4s | ", "-", "-", "-", "-", "-", "-", "-", "-", "-");
    std::printf("%5d/%-5d %5.2f %5.2f %6.1f %6.1f\n", run.report.records_received, run.report.records_bad,
                Num(run.tool, "user"), Num(run.tool, "sys"), Num(run.tool, "rss_before") / 1024.0,
                Num(run.tool, "rss_peak") / 1024.0);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 4 && std::strcmp(argv[1], "--tool") == 0) {
        bool hidden = false;
        for (int i = 4; i < argc; ++i) hidden = hidden || std::strcmp(argv[i], "--hidden") == 0;
        return ToolMain(argv[2], argv[3], hidden);
    }

    int runs = 1, kib = kImageKib;
    bool fourfold = false, hidden = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--kib" && i + 1 < argc) kib = std::max(1, std::atoi(argv[++i]));
        else if (a == "--4x") fourfold = true;
        else if (a == "--hidden") hidden = true;
        else if (!a.empty() && a[0] != '-') runs = std::max(1, std::atoi(a.c_str()));
        else {
            std::fprintf(stderr, "usage: bench_streaming [runs] [--kib N] [--4x] [--hidden]\n");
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
    const std::vector<int> lengths = ImageLineLengths(image);
    long characters = 0;
    for (int length : lengths) characters += length;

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

    std::printf("streaming: %d KiB image, %zu lines, %ld characters; floor = characters x character time + "
                "lines x 3 ms; window %s\n",
                kib, lengths.size(), characters, hidden ? "hidden" : "shown (offscreen)");
    PrintHeader();
    std::vector<double> walls, ratios, floors, peaks, before;
    bool ok = true;
    for (int i = 0; i < runs && ok; ++i) {
        Run run;
        ok = bench.Once(folder, lengths, extra, run);
        if (!ok) break;
        PrintRun(("#" + std::to_string(i + 1)).c_str(), run);
        walls.push_back(run.Wall());
        floors.push_back(run.floor);
        ratios.push_back(run.Ratio());
        peaks.push_back(Num(run.tool, "rss_peak"));
        before.push_back(Num(run.tool, "rss_before"));
    }
    if (ok) {
        const double ratio = Median(ratios);
        std::printf("median wall %.3f s, floor %.3f s, ratio %.4f: goal <= %.2f %s\n", Median(walls),
                    Median(floors), ratio, kGoalRatio, ratio <= kGoalRatio ? "met" : "MISSED");
        std::printf("memory peak RSS %.1f MiB after the stream, %.1f MiB before it\n", Median(peaks) / 1024.0,
                    Median(before) / 1024.0);
    }

    if (ok && fourfold) {
        const std::string big = MakeFolder("stream4x");
        const std::string bigImage = MakeImage(big, kVexaInglese, 4 * kib * 1024);
        const std::vector<int> bigLengths = bigImage.empty() ? std::vector<int>{} : ImageLineLengths(bigImage);
        Run run;
        ok = !bigLengths.empty() && bench.Once(big, bigLengths, extra, run);
        if (ok) {
            PrintRun("4x", run);
            const double small = peaks.empty() ? 0 : *std::max_element(peaks.begin(), peaks.end());
            std::printf("4x peak RSS %.1f MiB with %d KiB (%zu lines), %.1f MiB with %d KiB: %+.1f MiB\n",
                        Num(run.tool, "rss_peak") / 1024.0, 4 * kib, bigLengths.size(), small / 1024.0, kib,
                        (Num(run.tool, "rss_peak") - small) / 1024.0);
        }
        RemoveFolder(big);
    }

    std::printf("columns: +us/line = (wall - floor) / lines; from the loader's gaps, each beside its line's wire "
                "time + 3 ms: gap+ = median excess, late / early = gaps more than 1 ms above / below that "
                "median and their sum, gapmin / gapmax ms, <3ms = gaps under the 3 ms pause, coal = gaps the pseudo-terminal coalesced (measured 0); CPU s of the streaming thread; RSS0 / RSSpk = the tool's "
                "peak resident MiB before / after the stream\n");
    panel.Stop();
    RemoveFolder(folder);
    return ok ? 0 : 1;
}

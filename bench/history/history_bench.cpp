// The update history grown old: 100 000 records, beside an empty history.
// What a start and a press cost (the window's start with its history
// look-up, the look-up alone for a port with recent sessions and for one
// with none), what `vizor history --last 1` costs as a process, the whole
// read field support's `history --last 20000` makes, and what syncing the
// start and image records to the disk costs an update.
//   bench_history PATH-TO-VIZOR [runs]
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "main_window.h"
#include "process_facts.h"
#include "update_history.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Sorts a copy and takes the element at size / 2, so an even count gives the upper middle: {3, 1,
// 4, 2} sorts to {1, 2, 3, 4} and yields 3. An empty vector gives 0.
double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

double Ms(Clock::time_point from) {
    return std::chrono::duration<double, std::milli>(Clock::now() - from).count();
}

// User plus system CPU of the whole process, all threads included, in ms: seconds times 1e3 plus
// microseconds over 1e3, so 1 s and 500000 us give 1500.
double CpuMs() {
    struct rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    return (static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
            static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3);
}

// Wall time, and CPU time beside it: on a shared machine the wall time
// holds the other processes' turns.
struct Timing {
    double wall = 0, cpu = 0;
};
// Wall and CPU deltas are taken per run and their medians taken separately, so the two figures may
// come from different runs.
Timing MedianTiming(int runs, const std::function<void()>& run) {
    std::vector<double> walls, cpus;
    for (int n = 0; n < runs; ++n) {
        const double cpu = CpuMs();
        const auto start = Clock::now();
        run();
        walls.push_back(Ms(start));
        cpus.push_back(CpuMs() - cpu);
    }
    return {Median(walls), Median(cpus)};
}
double MedianMs(int runs, const std::function<void()>& run) { return MedianTiming(runs, run).wall; }

// Records as the tool writes them: sessions on eight adapters' devices,
// every fifth cut short, the last one on /dev/ttyUSB0.
void WriteHistory(const std::string& path, int records) {
    // Opening the stream truncates any earlier file at this path.
    std::ofstream out(path, std::ios::binary);
    // Each session writes three lines (start, image, end), so 100000 records give sessions n = 0
    // to 33333: 33334 sessions and 100002 lines.
    for (int n = 0; n * 3 < records; ++n) {
        // Devices cycle 1, 2, …, 7, 0; device is already below 8, so the port name runs from COM1
        // (for ttyUSB0) to COM8.
        const int device = (n + 1) % 8;
        // The trailing n keeps every session id distinct even where the pid part repeats every
        // 30000 sessions.
        const std::string id = "18a3c0f2d4e5-" + std::to_string(1000 + n % 30000) + "-" +
                               std::to_string(n);
        const nlohmann::json start = {
            {"kind", "start"},
            {"session", id},
            {"time", "2026-12-12T10:00:00.000+01:00"},
            {"front_end", n % 2 ? "window" : "command line"},
            {"version", "2.0.15"},
            {"pid", 1000 + n % 30000},
            {"process_start", 123456 + n},
            {"boot_id", "5b1c7f9e-3a2d-4c8b-9f0e-1d2c3b4a5f6e"},
            {"host", vizor::HostName()},
            {"port", "COM" + std::to_string(device % 8 + 1)},
            {"device", "/dev/ttyUSB" + std::to_string(device)},
            {"adapter", nullptr},
            {"adapter_description", "FTDI FT232R USB UART (0403:6001, serial A10K" +
                                        std::to_string(device) + "XY)"},
            {"identification", "FW:02.00 Vexa L:E 12345678901234567890123456789"},
            {"brand", "Vexa"},
            {"language", "Inglese"},
            {"image", "/home/installer/.local/share/vizor/Data/FWVXE0VRAKAA0I_2d00.mot"},
            {"image_size", 639058},
            {"sha256", "9f2c4e1a7b3d5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8"},
            {"lines", 8194},
            {"recovery", false}};
        // One JSON object per line, each ended by a newline.
        out << start.dump() << "\n";
        out << nlohmann::json{{"kind", "image"}, {"session", id},
                              {"time", "2026-12-12T10:00:05.000+01:00"}}
                   .dump()
            << "\n";
        // Sessions with n % 5 == 4 end as stopped after 4000 of 8194 lines, with a reason; the
        // others succeed with a null reason.
        const bool cut = n % 5 == 4;
        out << nlohmann::json{{"kind", "end"},
                              {"session", id},
                              {"time", "2026-12-12T10:01:32.000+01:00"},
                              {"verdict", cut ? "stopped" : "success"},
                              {"lines_sent", cut ? 4000 : 8194},
                              {"lines", 8194},
                              {"seconds", 92.4},
                              {"why", cut ? nlohmann::json("stopped by SIGTERM") : nlohmann::json()},
                              {"recovery", false}}
                   .dump()
            << "\n";
    }
}

// A process's wall time from fork to exit.
double RunMs(const std::vector<std::string>& argv, const std::string& stateHome) {
    // Flushed before the fork so text still buffered in the parent is not written a second time
    // from the child's copy of the buffer.
    std::fflush(stdout);
    const auto start = Clock::now();
    // The timing covers fork, exec, the run and the wait.
    const pid_t child = ::fork();
    // The child reads the case's history through its own XDG_STATE_HOME and gets an empty
    // VIZOR_PORTS, whatever the parent has set.
    if (child == 0) {
        ::setenv("XDG_STATE_HOME", stateHome.c_str(), 1);
        ::setenv("VIZOR_PORTS", "", 1);
        // The child's output goes to /dev/null so printing does not weigh on the figure; exit 126
        // if the redirect fails, 127 if execv returns.
        if (std::freopen("/dev/null", "w", stdout) == nullptr ||
            std::freopen("/dev/null", "w", stderr) == nullptr)
            ::_exit(126);
        // The pointers stay valid until execv, because argv lives unchanged in the child's copy of
        // memory.
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return Ms(start);
}

// Peak resident set of a child that runs `work`, in MiB.
double PeakMiB(const std::function<void()>& work) {
    // Flushed for the same reason as before the fork in RunMs.
    std::fflush(stdout);
    const pid_t child = ::fork();
    if (child == 0) {
        // _exit skips static destructors and atexit handlers, so the child does not tear down
        // state it shares with the parent, such as the QApplication.
        work();
        ::_exit(0);
    }
    int status = 0;
    struct rusage usage {};
    ::wait4(child, &status, 0, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_history PATH-TO-VIZOR [runs]\n");
        return 2;
    }
    // An absolute path keeps execv independent of how the program was started.
    const std::string vizor = fs::absolute(argv[1]).string();
    // Runs default to 15; a non-numeric or non-positive argument becomes 1.
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 15;
    // mkdtemp replaces the X's in place, so pattern then holds the created directory's name.
    char pattern[] = "/tmp/vizor-bench-history-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return 1;
    const std::string root = pattern;
    // Each case is a separate XDG_STATE_HOME, and the history lives in its vizor/ subfolder.
    struct Case {
        const char* name;
        std::string state;  // XDG_STATE_HOME
    };
    std::vector<Case> cases = {{"empty", root + "/empty"},
                               {"100000 records in one file", root + "/old"},
                               {"100000 records, rotated", root + "/rotated"}};
    for (const Case& c : cases) {
        fs::create_directories(c.state + "/vizor");
        // owner_all leaves the folder readable and writable by the owner alone (0700).
        fs::permissions(c.state + "/vizor", fs::perms::owner_all);
    }
    // Both filled cases start from the same records; only the third is then rotated.
    WriteHistory(cases[1].state + "/vizor/history.jsonl", 100000);
    WriteHistory(cases[2].state + "/vizor/history.jsonl", 100000);
    {
        // The first session after the old file grew past the size rotates it.
        vizor::UpdateHistoryFile writer("bench", cases[2].state + "/vizor");
        vizor::SessionPlan plan;
        plan.port = vizor::PortRef{0, "/dev/ttyUSB3"};
        // A plan with only the port set, followed by a successful conclusion with zero counts, is
        // enough to write one session.
        writer.Planned(plan);
        writer.Concluded({vizor::Verdict::Success, 0, 0, false, "", false});
    }
    // The single file in MB; for the rotated case, the new live file in KB and the rotated-out
    // history.jsonl.1 in MB.
    std::printf("history: %.1f MB in one file; rotated: %.1f KB + %.1f MB\n",
                static_cast<double>(fs::file_size(cases[1].state + "/vizor/history.jsonl")) / 1e6,
                static_cast<double>(fs::file_size(cases[2].state + "/vizor/history.jsonl")) / 1e3,
                static_cast<double>(fs::file_size(cases[2].state + "/vizor/history.jsonl.1")) / 1e6);

    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ::setenv("VIZOR_PORTS", "/dev/ttyUSB0", 1);
    QApplication app(argc, argv);
    // Reads the first line of /proc/loadavg into a static buffer that outlives the lambda; getline
    // drops the newline, which the header's leading "\n" supplies.
    std::printf("medians of %d runs, wall ms (CPU ms); load %s", runs, [] {
        static char load[64] = {};
        std::ifstream("/proc/loadavg").getline(load, sizeof load);
        return load;
    }());
    std::printf("\n%-28s %16s %16s %16s %12s %15s\n", "history", "window start", "port look-up",
                "no-port look-up", "--last 1", "--last 20000");
    for (const Case& c : cases) {
        ::setenv("XDG_STATE_HOME", c.state.c_str(), 1);
        const std::string folder = c.state + "/vizor";
        // The window's start: its construction probes the ports and looks
        // up the selected port's last word in the history.
        const Timing window = MedianTiming(runs, [] {
            vizor::TForm1 form;
            QApplication::processEvents();
        });
        // /dev/ttyUSB0 appears in the generated sessions, while /dev/ttyACM9 appears in none, so
        // the second look-up finds nothing.
        const Timing port = MedianTiming(runs, [&] {
            (void)vizor::HalfWrittenOn(vizor::PortRef{0, "/dev/ttyUSB0"}, folder);
        });
        const Timing none = MedianTiming(runs, [&] {
            (void)vizor::HalfWrittenOn(vizor::PortRef{0, "/dev/ttyACM9"}, folder);
        });
        std::vector<double> last1, last20000;
        for (int n = 0; n < runs; ++n) {
            last1.push_back(RunMs({vizor, "history", "--last", "1"}, c.state));
            // The --last 20000 read is timed in only the first three runs, or fewer if runs is
            // below 3, and its median comes from those alone.
            if (n < 3) last20000.push_back(RunMs({vizor, "history", "--last", "20000"}, c.state));
        }
        // Four rotating static buffers let the three cells in one printf coexist; a fifth call in
        // the same statement would overwrite the first.
        const auto cell = [](const Timing& t) {
            static char text[4][32];
            static int next = 0;
            char* out = text[next++ % 4];
            std::snprintf(out, 32, "%.1f (%.1f)", t.wall, t.cpu);
            return out;
        };
        std::printf("%-28s %16s %16s %16s %12.1f %15.1f\n", c.name, cell(window), cell(port),
                    cell(none), Median(last1), Median(last20000));
    }
    // Peak memory is measured on the single-file case only, each read in its own child so the two
    // peaks stay apart.
    const std::string old = cases[1].state + "/vizor";
    std::printf("peak RSS, look-up from the end: %.1f MiB; whole read (history): %.1f MiB\n",
                PeakMiB([&] { (void)vizor::HalfWrittenOn(vizor::PortRef{0, "/dev/ttyACM9"}, old); }),
                PeakMiB([&] { (void)vizor::ReadHistory(old + "/history.jsonl"); }));

    // The cost of the disk: an append with and without the sync that the
    // start and image records get (the end record is not synced).
    const std::string syncPath = root + "/sync/vizor/history.jsonl";
    fs::create_directories(root + "/sync/vizor");
    fs::permissions(root + "/sync/vizor", fs::perms::owner_all);
    // A record line of about 570 characters: 520 x's inside a small start-record object.
    const std::string record(520, 'x');
    const std::string line = "{\"kind\":\"start\",\"session\":\"s\",\"pad\":\"" + record + "\"}";
    // Both series append to the same file, 4 × runs times each (60 with the default 15); the
    // second passes sync and rotate, the first the defaults.
    const double plain = MedianMs(runs * 4, [&] { (void)vizor::AppendHistoryLine(syncPath, line); });
    const double synced = MedianMs(runs * 4, [&] {
        (void)vizor::AppendHistoryLine(syncPath, line, {.sync = true, .rotate = true});
    });
    std::printf("append: %.3f ms plain, %.3f ms synced (fdatasync) on %s\n", plain, synced,
                root.c_str());
    // Removes every case folder and the sync folder in one call.
    fs::remove_all(root);
    return 0;
}

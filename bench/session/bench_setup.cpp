/*
 * Helpers shared by the session benchmarks: a scratch folder with a Data/ subfolder, random
 * S-record images made by running srec_cat, each image line's character count as the image reader
 * yields it, and figures built from those counts. The usual order is MakeFolder, MakeImage into
 * it, ImageLineLengths on the result, then StreamFloorSeconds and CompareGaps on those lengths,
 * and RemoveFolder at the end. The rusage readers report this process's peak resident set and the
 * calling thread's CPU time.
 */
#include "bench_setup.h"

#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "image_file.h"

namespace vizor::bench {

std::string MakeFolder(const char* tag) {
    std::string pattern = std::string("/tmp/vizor-bench-") + tag + "-XXXXXX";
    // mkdtemp writes the directory name into the string's own buffer; on failure the empty result
    // makes RemoveFolder do nothing.
    if (mkdtemp(pattern.data()) == nullptr) return {};
    std::filesystem::create_directories(std::filesystem::path(pattern) / "Data");
    return pattern;
}

void RemoveFolder(const std::string& folder) {
    std::error_code ignored;
    // The error_code overload reports failure instead of throwing.
    if (!folder.empty()) std::filesystem::remove_all(folder, ignored);
}

std::string MakeImage(const std::string& folder, const std::string& name, int bytes) {
    const std::string path = folder + "/Data/" + name;
    // srec_cat is run through the shell with the path in single quotes; any non-zero exit gives an
    // empty result.
    const std::string command = "srec_cat -generate 0 " + std::to_string(bytes) + " -random -o '" + path +
                                "' -Motorola -Address_Length=4 -Output_Block_Size 32";
    if (std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "failed: %s\n", command.c_str());
        return {};
    }
    return path;
}

std::vector<int> ImageLineLengths(const std::string& path) {
    ImageFile file;
    file.Bind(path);
    if (!file.Open()) return {};
    std::vector<int> lengths;
    int length = 0;
    // A line can reach the sink in several pieces, so their sizes are summed; length is reset
    // before each ReadLine.
    const ImageFile::LineSink count = [&length](const uint8_t*, std::size_t size) {
        length += static_cast<int>(size);
    };
    for (;;) {
        length = 0;
        if (!file.ReadLine(count)) break;
        lengths.push_back(length);
    }
    // Failed tells a read error from a clean end of file, and an error discards the partial
    // counts.
    if (file.Failed()) return {};
    return lengths;
}

double StreamFloorSeconds(const std::vector<int>& lengths, std::chrono::nanoseconds characterTime) {
    const double character = std::chrono::duration<double>(characterTime).count();
    const double pause = std::chrono::duration<double>(kFloorPause).count();
    double floor = 0;
    // For example, two lines of 10 characters at 1 ms each give 10 + 3 + 10 + 3 = 26 ms.
    for (int length : lengths) floor += length * character + pause;
    return floor;
}

GapFigures CompareGaps(const std::vector<double>& gapsMs, const std::vector<int>& lengths,
                       std::chrono::nanoseconds characterTime) {
    GapFigures g;
    // There must be exactly one gap fewer than lines; otherwise paired stays false and every
    // figure stays zero.
    if (gapsMs.empty() || gapsMs.size() + 1 != lengths.size()) return g;
    g.paired = true;
    const double characterMs = std::chrono::duration<double, std::milli>(characterTime).count();
    const double pauseMs = std::chrono::duration<double, std::milli>(kFloorPause).count();
    std::vector<double> beyond(gapsMs.size());
    g.minMs = gapsMs.front();
    for (std::size_t i = 0; i < gapsMs.size(); ++i) {
        // Example: a 5 ms gap after a 1-character line at 1 ms per character leaves 5 - (1 + 3) =
        // 1 ms beyond.
        beyond[i] = gapsMs[i] - (lengths[i] * characterMs + pauseMs);
        g.minMs = std::min(g.minMs, gapsMs[i]);
        g.maxMs = std::max(g.maxMs, gapsMs[i]);
        if (gapsMs[i] < pauseMs) ++g.under3;
    }
    const double median = Median(beyond);
    g.beyondMedianUs = median * 1000;
    for (double b : beyond) {
        const double off = b - median;
        // Offsets are in ms and the sums are converted to seconds; early sums stay negative.
        if (off > 1.0) {
            ++g.late;
            g.lateS += off / 1000;
        } else if (off < -1.0) {
            ++g.early;
            g.earlyS += off / 1000;
        }
    }
    return g;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Unlike the history benchmark's Median, an even count averages the two middle values.
double Median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const size_t mid = values.size() / 2;
    return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// ru_maxrss is reported in KiB on Linux.
long PeakRssKib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

Cpu ThreadCpu() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return {seconds(usage.ru_utime), seconds(usage.ru_stime)};
}

}  // namespace vizor::bench

// What the session benchmarks share: a scratch working folder with Data/,
// random S-record images made by srec_cat, and small figures helpers.
#pragma once

#include <sys/resource.h>

#include <chrono>
#include <string>
#include <type_traits>
#include <vector>

namespace vizor::bench {

using Clock = std::chrono::steady_clock;

// The image file the default identification ("FW:02.00 Vexa L:E") selects.
inline constexpr char kVexaInglese[] = "FWVXE0VRAKAA0I_2d00.mot";
// Language key of that row in the catalogue.
inline constexpr char kInglese[] = "Inglese";
// Data bytes of the benchmark image: 256 KiB, 32 per S3 record.
inline constexpr int kImageBytes = 256 * 1024;

// A fresh folder under /tmp with an empty Data/; removed by RemoveFolder.
std::string MakeFolder(const char* tag);
void RemoveFolder(const std::string& folder);

// Writes <folder>/Data/<name>: `bytes` random data bytes as S3 records of
// 32 data bytes (srec_cat). Empty string on failure.
std::string MakeImage(const std::string& folder, const std::string& name, int bytes);
// Lines of a file as the image reader sees them; -1 when unreadable.
int CountFileLines(const std::string& path);

double Seconds(Clock::duration d);
double Median(std::vector<double> values);
// Peak resident set of this process so far, in KiB.
long PeakRssKib();
// CPU seconds (user, system) of the calling thread.
struct Cpu {
    double user = 0, system = 0;
};
Cpu ThreadCpu();

// StreamImage gives a bool or an enum whose first value means "sent".
inline bool StreamSent(bool sent) { return sent; }
template <typename Result>
    requires std::is_enum_v<Result>
bool StreamSent(Result result) {
    return result == Result{};
}

}  // namespace vizor::bench

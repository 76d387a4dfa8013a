// What the session benchmarks share: a scratch working folder with Data/,
// random S-record images made by srec_cat, the streaming floor of an image,
// the simulated loader's gaps beside it, and small figures helpers.
#pragma once

#include <sys/resource.h>

#include <chrono>
#include <string>
#include <vector>

namespace vizor::bench {

using Clock = std::chrono::steady_clock;

// The image file the default identification ("FW:02.00 Vexa L:E") selects.
inline constexpr char kVexaInglese[] = "FWVXE0VRAKAA0I_2d00.mot";
// Language key of that row in the catalogue.
inline constexpr char kInglese[] = "Inglese";
// Data bytes of the default benchmark image: 256 KiB, 32 per S3 record.
inline constexpr int kImageKib = 256;
// The silence the loader needs after each line, as the floor counts it.
inline constexpr std::chrono::microseconds kFloorPause{3000};

// A fresh folder under /tmp with an empty Data/; removed by RemoveFolder.
std::string MakeFolder(const char* tag);
void RemoveFolder(const std::string& folder);

// Writes <folder>/Data/<name>: `bytes` random data bytes as S3 records of
// 32 data bytes (srec_cat). Empty string on failure.
std::string MakeImage(const std::string& folder, const std::string& name, int bytes);
// Characters of each line of a file, as the image reader hands them out;
// empty when unreadable.
std::vector<int> ImageLineLengths(const std::string& path);

// The least the streaming step can take: every line's characters on the
// wire, then the 3 ms silence.
double StreamFloorSeconds(const std::vector<int>& lengths, std::chrono::nanoseconds characterTime);

// The simulated loader's gaps (one before each record but the first) beside
// the line they follow. On a pseudo-terminal a line's bytes arrive as fast
// as they are written, so a gap runs from the line's last write to the next
// line's first: what it holds beyond the line's wire time + 3 ms is the
// pause's overshoot and the next read, less the time the writes took.
// Deviations of more than 1 ms from the median are counted apart. Late: the
// machine held up the pause's end or the next line. Early: the writes of
// the line were held up (its pause still counts from its first write plus
// its wire time, so the silence after its last byte is shorter, on a
// pseudo-terminal only), or the pseudo-terminal handed over two lines
// together after a stall. Gaps under 3 ms are silences the loader may not
// have had; ones the pseudo-terminal coalesced measure 0.
struct GapFigures {
    bool paired = false;        // one gap per line boundary: the rest holds
    double beyondMedianUs = 0;  // median of gap - (wire time + 3 ms)
    int late = 0;               // gaps more than 1 ms above that median
    double lateS = 0;           // their excess over the median, summed
    int early = 0;              // gaps more than 1 ms below it
    double earlyS = 0;          // their shortfall, summed (negative)
    double minMs = 0, maxMs = 0;
    int under3 = 0;  // gaps shorter than the 3 ms pause
};
GapFigures CompareGaps(const std::vector<double>& gapsMs, const std::vector<int>& lengths,
                       std::chrono::nanoseconds characterTime);

double Seconds(Clock::duration d);
double Median(std::vector<double> values);
// Peak resident set of this process so far, in KiB.
long PeakRssKib();
// CPU seconds (user, system) of the calling thread.
struct Cpu {
    double user = 0, system = 0;
};
Cpu ThreadCpu();

}  // namespace vizor::bench

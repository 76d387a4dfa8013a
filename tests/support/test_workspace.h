// The workspace the in-process update tests run in: a fresh folder that is
// the working directory, COM1 pointing at <folder>/com1 (where a simulated
// panel shows up), COM2 at a device that does not exist, Data/ for images,
// and the update log kept in the folder too.
#pragma once

#include <gtest/gtest.h>

#include <QString>
#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>

#include "panel_sim.h"

// Readable failure messages for log lines.
inline void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }

namespace vizor::testing {

// The image the simulated panel's default identification ("FW:02.00 Vexa
// L:E") selects.
inline constexpr char kVexaInglese[] = "FWVXE0VRAKAA0I_2d00.mot";

// A simulated panel whose installer resets it once the identification's
// 2 s read window is over.
sim::SimOptions LoaderAfterReset();

// Makes the folder and settles the environment; the port table is read
// once per run, so this comes before anything else. False on failure.
bool SetUpWorkspace(const char* prefix);
void TearDownWorkspace();

// The folder the tests run in; COM1 is <folder>/com1.
const std::filesystem::path& WorkFolder();
std::string Com1Path();

// Writes Data/<name>: a real S-record image of `bytes` random data bytes,
// made by srec_cat, 32 data bytes a record, S3 records, CR LF line ends.
// Returns the path.
std::string MakeSRecordImage(const std::string& name, int bytes);
std::string WriteImage(const std::string& name, const std::string& content);
void RemoveImages();

// A device's line settings as the kernel keeps them: flags and speeds.
struct LineState {
    uint32_t iflag = 0, oflag = 0, cflag = 0, lflag = 0, ispeed = 0, ospeed = 0;
    bool operator==(const LineState&) const = default;
};
LineState LineStateOf(const std::string& device);
// Sets 9600 baud, 7 data bits, two stop bits, HUPCL on, CLOCAL off (raw
// otherwise, so the line still carries bytes as they are) and returns the
// settings as the device keeps them.
LineState SetOddLineState(const std::string& device);

// The bytes a loader should receive for an image: every line's text,
// without line ends, following the image line rules.
std::string ExpectedStream(const std::string& path);

}  // namespace vizor::testing

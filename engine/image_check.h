// What a session would send of an image, judged before anyone resets a
// panel: its lines under the session's line rules, the S-record types, the
// checksums, the data bytes, and how long the stream will take.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "image_file.h"

namespace vizor {

// The longest line an S-record can be: "S", the type, the byte count and
// 255 bytes in hex. A longer line is no record, and the stream's stop is
// looked at between lines, so this also bounds how long a stop waits.
inline constexpr int64_t kLongestRecord = 2 + 2 + 2 * 255;
// No panel's image comes near this; a larger file is not one.
inline constexpr int64_t kLargestImage = 64 * 1024 * 1024;

struct ImageCheck {
    std::string error;                      // the file could not be read: why
    int64_t lines = 0;                      // as the session counts and sends them
    int64_t emptyLines = 0;                 // sent as nothing, paused after all the same
    std::array<int64_t, 10> recordTypes{};  // S0 .. S9
    int64_t notSRecords = 0;                // lines that are no well-formed S-record
    int64_t badChecksums = 0;               // well-formed, but the checksum is wrong
    int64_t dataBytes = 0;                  // data of the S1, S2 and S3 records
    int64_t characters = 0;                 // characters sent
    double seconds = 0;                     // on the wire, with the pause after each line
    std::vector<std::string> problems;      // the first few, "line 12: ..."
    int64_t size = 0;                       // bytes of the file
    std::string sha256;                     // of the whole file, lowercase hex; "" unread

    // Would reach the loader intact: readable, not empty, every non-empty
    // line a well-formed S-record with a good checksum.
    bool Ok() const {
        return error.empty() && lines > emptyLines && notSRecords == 0 && badChecksums == 0;
    }
    // Why the image would not reach the loader intact ("line 12: bad
    // checksum ..."), or "" when Ok().
    std::string Refusal() const;
};

// Reads `path` as the session would. `characterTime` is one character's
// time on the wire (scomm::CommCharacterTime), `pause` the silence per line.
ImageCheck CheckImage(const std::string& path, std::chrono::nanoseconds characterTime,
                      std::chrono::nanoseconds pause);
// The same on a file already open, from where it stands to its end; the
// caller rewinds it before streaming, so what was checked is what is sent.
// A file larger than kLargestImage is refused before any line is read.
ImageCheck CheckOpenImage(ImageFile& file, std::chrono::nanoseconds characterTime,
                          std::chrono::nanoseconds pause);

}  // namespace vizor

// What a session would send of an image, judged before anyone resets a
// panel: its lines under the session's line rules, the S-record types, the
// checksums, the data bytes, and how long the stream will take.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace vizor {

struct ImageCheck {
    std::string error;       // the file could not be read: why
    int32_t lines = 0;       // as the session counts and sends them
    int32_t emptyLines = 0;  // sent as nothing, paused after all the same
    std::array<int32_t, 10> recordTypes{};  // S0 .. S9
    int32_t notSRecords = 0;   // lines that are no well-formed S-record
    int32_t badChecksums = 0;  // well-formed, but the checksum is wrong
    int64_t dataBytes = 0;     // data of the S1, S2 and S3 records
    int64_t characters = 0;    // characters sent
    double seconds = 0;        // on the wire, with the pause after each line
    std::vector<std::string> problems;  // the first few, "line 12: ..."

    // Would reach the loader intact: readable, not empty, every non-empty
    // line a well-formed S-record with a good checksum.
    bool Ok() const {
        return error.empty() && lines > 0 && notSRecords == 0 && badChecksums == 0;
    }
};

// Reads `path` as the session would. `characterTime` is one character's
// time on the wire (scomm::CommCharacterTime), `pause` the silence per line.
ImageCheck CheckImage(const std::string& path, std::chrono::nanoseconds characterTime,
                      std::chrono::nanoseconds pause);

}  // namespace vizor

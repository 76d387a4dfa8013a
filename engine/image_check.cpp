/*
 * Judges an image as a session would stream it, before anything is sent. CheckOpenImage reads each
 * line through ImageFile and has JudgeRecord parse it as an S-record. It tallies record types, bad
 * lines and wire time, and takes the file's SHA-256 in the same reads. CheckImage only opens the
 * path first, and Refusal turns the counts into the first reason to refuse.
 */
#include "image_check.h"

#include <cstdio>

#include "image_file.h"

namespace vizor {
namespace {

// Only this many bad lines are described; the counters keep counting past it.
constexpr std::size_t kProblemsKept = 10;

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Address bytes of each record type; 0: no such type (S4).
constexpr int kAddressBytes[10] = {2, 2, 3, 4, 0, 2, 3, 4, 3, 2};

// "" when the line is a good S-record (its type in `type`), else why not.
std::string JudgeRecord(const std::string& line, int& type, int& dataBytes, bool& badChecksum) {
    // Lets the caller tell a checksum failure from other rejections; type and dataBytes mean
    // something only when the result is empty.
    badChecksum = false;
    if (line.size() < 2 || line[0] != 'S' || line[1] < '0' || line[1] > '9')
        return "not an S-record";
    type = line[1] - '0';
    if (kAddressBytes[type] == 0) return "record type S4 does not exist";
    // Two hex digits per byte after the 'S' and the type; an even count also keeps line[i + 1]
    // inside the line in the loop below.
    if ((line.size() - 2) % 2 != 0) return "an odd number of hex digits";
    std::vector<int> bytes;
    for (std::size_t i = 2; i < line.size(); i += 2) {
        const int high = HexDigit(line[i]);
        const int low = HexDigit(line[i + 1]);
        if (high < 0 || low < 0) return "a character that is not a hex digit";
        bytes.push_back(high * 16 + low);
    }
    if (bytes.empty()) return "no byte count";
    const int count = bytes[0];
    if (static_cast<int>(bytes.size()) - 1 != count)
        return "byte count " + std::to_string(count) + " but " + std::to_string(bytes.size() - 1) +
               " bytes follow";
    // The count covers address, data and checksum, so an S1 needs a count of at least 3.
    if (count < kAddressBytes[type] + 1) return "too short for its address and checksum";
    // The checksum is the ones' complement of the low byte of the sum of the count, address and
    // data bytes: S1030000FC has bytes 03 00 00 summing to 3, and ~3 & 0xFF is 0xFC, so it passes.
    unsigned sum = 0;
    for (std::size_t i = 0; i + 1 < bytes.size(); ++i) sum += static_cast<unsigned>(bytes[i]);
    const unsigned expected = ~sum & 0xFFu;
    if (static_cast<unsigned>(bytes.back()) != expected) {
        badChecksum = true;
        char text[64];
        std::snprintf(text, sizeof text, "bad checksum 0x%02X, expected 0x%02X", bytes.back(),
                      expected);
        return text;
    }
    // Only S1 to S3 carry data: for S1030000FC, the count 3 less 2 address bytes less the checksum
    // leaves 0.
    dataBytes = type >= 1 && type <= 3 ? count - kAddressBytes[type] - 1 : 0;
    return {};
}

}  // namespace

std::string ImageCheck::Refusal() const {
    if (!error.empty()) return error;
    if (!problems.empty()) return problems.front();
    // With no error and no problem, the image is still refused when every line read was empty;
    // lines == 0 means the file ended at once, empty or with a leading Ctrl-Z.
    if (lines == emptyLines) return lines == 0 ? "the file is empty" : "the file holds no S-record";
    return {};
}

ImageCheck CheckImage(const std::string& path, std::chrono::nanoseconds characterTime,
                      std::chrono::nanoseconds pause) {
    ImageFile file;
    file.Bind(path);
    if (!file.Open()) {
        ImageCheck check;
        check.error = file.Error();
        return check;
    }
    return CheckOpenImage(file, characterTime, pause);
}

ImageCheck CheckOpenImage(ImageFile& file, std::chrono::nanoseconds characterTime,
                          std::chrono::nanoseconds pause) {
    ImageCheck check;
    FileStamp stamp;
    if (!file.Stamp(stamp)) {
        check.error = file.Error();
        return check;
    }
    // Refused on the stamped size before any read, so size stays 0 and sha256 stays empty.
    if (stamp.size > kLargestImage) {
        check.error = file.Path() + ": " + std::to_string(stamp.size) +
                      " bytes, larger than any panel's image (" +
                      std::to_string(kLargestImage / (1024 * 1024)) + " MiB at most)";
        return check;
    }
    check.size = stamp.size;
    // Hashed in the same reads as the check: an update reads its image once
    // before the reset, however big.
    file.StartDigest();
    std::string line;
    const ImageFile::LineSink collect = [&](const uint8_t* data, std::size_t size) {
        // Enough of a line to judge it; a longer one is no record anyway.
        if (static_cast<int64_t>(line.size()) <= kLongestRecord)
            line.append(reinterpret_cast<const char*>(data), size);
        check.characters += static_cast<int64_t>(size);
    };
    std::chrono::nanoseconds wire{0};
    for (;;) {
        line.clear();
        const int64_t before = check.characters;
        if (!file.ReadLine(collect)) break;
        ++check.lines;
        // A 12-character line at 1 ms per character with a 5 ms pause adds 17 ms; an empty line
        // still adds the pause.
        wire += characterTime * (check.characters - before) + pause;
        // Nothing reached collect, so the line was empty; it costs its pause but is not judged.
        if (check.characters == before) {
            ++check.emptyLines;
            continue;
        }
        int type = 0;
        int data = 0;
        bool badChecksum = false;
        // Length is judged on the counted characters, because line stops growing once it passes
        // kLongestRecord and no longer shows the true length.
        const std::string why = check.characters - before > kLongestRecord
                                    ? std::string("a line of ") +
                                          std::to_string(check.characters - before) +
                                          " characters, longer than any S-record (" +
                                          std::to_string(kLongestRecord) + ")"
                                    : JudgeRecord(line, type, data, badChecksum);
        if (why.empty()) {
            ++check.recordTypes[static_cast<std::size_t>(type)];
            check.dataBytes += data;
            continue;
        }
        if (badChecksum)
            ++check.badChecksums;
        else
            ++check.notSRecords;
        if (check.problems.size() < kProblemsKept)
            check.problems.push_back("line " + std::to_string(check.lines) + ": " + why);
    }
    if (file.Failed()) check.error = file.Error();
    // The digest is finished only after a clean read; FinishDigest reads on past any Ctrl-Z and
    // can fail itself, which the second check catches with sha256 left empty.
    if (check.error.empty()) {
        check.sha256 = file.FinishDigest();
        if (file.Failed()) check.error = file.Error();
    }
    check.seconds = std::chrono::duration<double>(wire).count();
    return check;
}

}  // namespace vizor

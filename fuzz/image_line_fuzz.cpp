// Arbitrary bytes as a firmware image file, read line by line the way the
// streaming step reads it (and counted the way the session counts it
// first), checked against a plain model of the line rules:
//   - a line ends at LF or CR LF and holds neither;
//   - a CR not followed by LF is dropped;
//   - a Ctrl-Z (0x1A) at the start of a line ends the file;
//   - lines have no length limit; an empty file has no lines;
//   - a last line without a line end still counts.
//
// The reader works through a 64 KiB buffer, so an input that begins with
// 0xFF 0xFF is moved up against that boundary: filler bytes go in front so
// that the rest of the input straddles the refill, where CR LF pairs and
// line starts are easiest to get wrong.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "image_file.h"

namespace {

constexpr uint8_t kLf = 0x0A;
constexpr uint8_t kCr = 0x0D;
constexpr uint8_t kCtrlZ = 0x1A;
constexpr size_t kReaderBuffer = 64 * 1024;

void Require(bool condition, const char* what) {
    if (condition) return;
    std::fprintf(stderr, "image line reader disagrees with the model: %s\n", what);
    std::abort();
}

std::vector<std::string> ModelLines(const std::string& file) {
    std::vector<std::string> lines;
    size_t i = 0;
    const size_t n = file.size();
    while (i < n) {
        if (static_cast<uint8_t>(file[i]) == kCtrlZ) break;
        std::string line;
        while (i < n) {
            const auto c = static_cast<uint8_t>(file[i++]);
            if (c == kLf) break;
            if (c == kCr) {
                if (i < n && static_cast<uint8_t>(file[i]) == kLf) {
                    ++i;
                    break;
                }
                continue;  // a lone CR is dropped
            }
            line.push_back(static_cast<char>(c));
        }
        lines.push_back(std::move(line));
    }
    return lines;
}

// The file content for this input: the bytes as they are, or (after the
// 0xFF 0xFF mark) the rest placed across the reader's buffer boundary.
std::string FileContent(const uint8_t* data, size_t size) {
    if (size < 4 || data[0] != 0xFF || data[1] != 0xFF)
        return std::string(reinterpret_cast<const char*>(data), size);
    // The filler ends 0..255 bytes before the boundary; it is a plain
    // record byte or, for an odd fourth byte, a long run of CR that must
    // vanish.
    const size_t before = data[2];
    const char filler = (data[3] & 1) ? static_cast<char>(kCr) : 'S';
    std::string content(kReaderBuffer - before, filler);
    content.append(reinterpret_cast<const char*>(data + 4), size - 4);
    return content;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string content = FileContent(data, size);

    const int fd = memfd_create("image", MFD_CLOEXEC);
    if (fd < 0) return 0;
    size_t done = 0;
    while (done < content.size()) {
        const ssize_t n = write(fd, content.data() + done, content.size() - done);
        if (n <= 0) {
            close(fd);
            return 0;
        }
        done += static_cast<size_t>(n);
    }
    const std::string path = "/proc/self/fd/" + std::to_string(fd);

    const std::vector<std::string> expected = ModelLines(content);

    vizor::ImageFile file;
    file.Bind(path);
    // As the session does it: count first, then rewind and stream.
    Require(file.Open(), "open");
    const int64_t counted = vizor::CountLines(file);
    Require(!file.Failed(), "count failed");
    Require(counted == static_cast<int64_t>(expected.size()), "line count");

    Require(file.Rewind(), "rewind");
    std::vector<std::string> lines;
    std::string current;
    const vizor::ImageFile::LineSink sink = [&](const uint8_t* piece, std::size_t length) {
        Require(std::memchr(piece, kLf, length) == nullptr && std::memchr(piece, kCr, length) == nullptr,
                "line end inside a piece");
        current.append(reinterpret_cast<const char*>(piece), length);
    };
    while (file.ReadLine(sink)) {
        lines.push_back(current);
        current.clear();
        Require(lines.size() <= expected.size(), "more lines than the model");
    }
    Require(current.empty(), "text handed over after the last line");
    Require(!file.Failed(), "read failed");
    Require(lines == expected, "line text");
    // The end stays the end.
    Require(!file.ReadLine(sink) && current.empty(), "read after the end");

    file.Close();
    close(fd);
    return 0;
}

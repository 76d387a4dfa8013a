// A checksum list as `sha256sum` writes it and `sha256sum -c` reads it:
// "HASH  NAME" (text mode) or "HASH *NAME" (binary mode), one file a line,
// LF or CR LF; a name with a backslash or a line end is written escaped,
// the line then starting with "\"; and the tagged form
// "SHA256 (NAME) = HASH" of `sha256sum --tag`.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vizor {

struct ChecksumEntry {
    std::string name;    // as listed, without a leading "./"
    std::string sha256;  // lowercase hex
    int line = 0;        // 1-based
};

// Every entry; nothing with `why` ("line 3: ...") when a line that is not
// empty is no checksum line: a list that was damaged or edited by hand
// is not guessed at.
std::optional<std::vector<ChecksumEntry>> ParseChecksumList(std::string_view text,
                                                            std::string& why);

}  // namespace vizor

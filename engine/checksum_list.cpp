/*
 * Parses sha256sum output line by line into entries of name, lowercase hash and line number.
 * ParseChecksumList splits the text on LF, drops a trailing CR and skips empty lines. ParseLine
 * tells the tagged form from the plain one, and Unescape undoes name escapes when the line began
 * with a backslash. The first bad line ends the whole parse.
 */
#include "checksum_list.h"

namespace vizor {
namespace {

bool IsHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Exactly 64 hex digits are required, folded to lowercase so that hashes compare as plain text.
std::optional<std::string> Sha256Hex(std::string_view text) {
    if (text.size() != 64) return std::nullopt;
    std::string hex;
    for (const char c : text) {
        if (!IsHex(c)) return std::nullopt;
        hex += static_cast<char>(c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c);
    }
    return hex;
}

// sha256sum's escapes in a name: "\\" and "\n" (and "\r" in newer ones).
std::optional<std::string> Unescape(std::string_view name) {
    std::string out;
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (name[i] != '\\') {
            out += name[i];
            continue;
        }
        // A backslash as the last character has nothing to escape, so the line fails.
        if (++i == name.size()) return std::nullopt;
        switch (name[i]) {
            case '\\':
                out += '\\';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            default:
                return std::nullopt;
        }
    }
    return out;
}

std::optional<ChecksumEntry> ParseLine(std::string_view line) {
    // The leading backslash only flags escapes in the name, and it is removed before either form
    // is tried.
    const bool escaped = !line.empty() && line.front() == '\\';
    if (escaped) line.remove_prefix(1);
    ChecksumEntry entry;
    std::string_view name;
    if (line.starts_with("SHA256 (")) {
        // rfind takes the last ") = ", so a name that itself holds ") = " stays whole.
        const std::size_t close = line.rfind(") = ");
        if (close == std::string_view::npos || close < 8) return std::nullopt;
        // The hash must fill the rest of the line, so anything after the 64 digits makes Sha256Hex
        // fail.
        const auto hash = Sha256Hex(line.substr(close + 4));
        if (!hash) return std::nullopt;
        entry.sha256 = *hash;
        name = line.substr(8, close - 8);
    } else {
        const auto hash = Sha256Hex(line.substr(0, 64));
        // At least 67 bytes are needed: 64 digits, a space, the mode character (a space for text,
        // * for binary) and one byte of name.
        if (!hash || line.size() < 67 || line[64] != ' ' || (line[65] != ' ' && line[65] != '*'))
            return std::nullopt;
        entry.sha256 = *hash;
        name = line.substr(66);
    }
    const auto unescaped = escaped ? Unescape(name) : std::optional<std::string>(name);
    if (!unescaped || unescaped->empty()) return std::nullopt;
    entry.name = *unescaped;
    // Only one leading "./" is removed, so "./a.bin" and "a.bin" give the same name.
    if (entry.name.starts_with("./")) entry.name.erase(0, 2);
    return entry;
}

}  // namespace

std::optional<std::vector<ChecksumEntry>> ParseChecksumList(std::string_view text,
                                                            std::string& why) {
    std::vector<ChecksumEntry> entries;
    int number = 0;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // With no LF left, the last line runs to the end and the loop stops; a final LF leaves no
        // extra empty line.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        // Counted before empty lines are skipped, so numbers match the file's own lines.
        ++number;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) continue;
        auto entry = ParseLine(line);
        if (!entry) {
            why = "line " + std::to_string(number) +
                  " is not a checksum line (64 hex digits, two spaces or a space and *, a file "
                  "name)";
            return std::nullopt;
        }
        // ParseLine never sees the number, so it is set here.
        entry->line = number;
        entries.push_back(std::move(*entry));
    }
    return entries;
}

}  // namespace vizor

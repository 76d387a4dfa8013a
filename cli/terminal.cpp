/*
 * Measures and cuts UTF-8 text by code points, counting each lead byte as one column, and wraps
 * text in colour sequences. FitToWidth keeps the head of the text and TailToWidth keeps its end,
 * and both give one of the `columns` to the mark.
 */
#include "terminal.h"

#include <vector>

namespace vizor::cli {
namespace {

// A UTF-8 continuation byte has the pattern 10xxxxxx, and every other byte starts a code point.
bool IsContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

std::string FitToWidth(const std::string& text, int columns) {
    if (columns < 1) return {};
    std::vector<std::size_t> starts;  // of each code point
    for (std::size_t i = 0; i < text.size(); ++i)
        if (!IsContinuation(text[i])) starts.push_back(i);
    if (starts.size() <= static_cast<std::size_t>(columns)) return text;
    // For text of 10 code points and columns 4, starts[3] is where the fourth code point begins,
    // so three are kept and the mark fills the fourth column.
    return text.substr(0, starts[static_cast<std::size_t>(columns) - 1]) + "\xE2\x80\xA6";
}

int Columns(const std::string& text) {
    int count = 0;
    for (const char c : text) count += IsContinuation(c) ? 0 : 1;
    return count;
}

std::string TailToWidth(const std::string& text, int columns) {
    if (columns < 1) return {};
    int excess = Columns(text) - columns;
    if (excess <= 0) return text;
    // Drop excess + 1 code points from the start, for the mark.
    std::size_t cut = 0;
    // `dropped` starts at -1, so it counts the code points before `cut` when the loop stops on a
    // lead byte. For "abcde" and columns 3, excess is 2, the loop stops at 'd', and "de" follows
    // the mark.
    for (int dropped = -1; cut < text.size(); ++cut) {
        if (IsContinuation(text[cut])) continue;
        if (++dropped == excess + 1) break;
    }
    return "\xE2\x80\xA6" + text.substr(cut);
}

// With colour off the text comes back untouched, so piped output carries no escape sequences.
std::string Green(const std::string& text, bool colour) {
    return colour ? "\x1b[32m" + text + "\x1b[0m" : text;
}

std::string Red(const std::string& text, bool colour) {
    return colour ? "\x1b[31m" + text + "\x1b[0m" : text;
}

}  // namespace vizor::cli

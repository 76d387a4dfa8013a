/*
 * Small text and output helpers: upper-casing byte by byte, durations as m:ss, rounding to tenths,
 * and one line on standard output or on standard error after "vizor: ".
 */
#include "words.h"

#include "file_paths.h"

#include <cctype>
#include <cmath>
#include <cstdio>

namespace vizor::cli {

std::string Upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

std::string Duration(double seconds) {
    // Rounds to the nearest whole second first, so 64.6 becomes 65 and reads "1:05".
    const int total = static_cast<int>(seconds + 0.5);
    char text[32];
    std::snprintf(text, sizeof text, "%d:%02d", total / 60, total % 60);
    return text;
}

double Tenths(double seconds) { return std::round(seconds * 10) / 10; }

void Say(const std::string& text) { std::fprintf(stdout, "%s\n", text.c_str()); }
void Complain(const std::string& text) { std::fprintf(stderr, "vizor: %s\n", text.c_str()); }

std::string FileName(const std::string& path) { return FileNameOf(path); }

}  // namespace vizor::cli

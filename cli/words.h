// Small words every command uses: case, durations, seconds, and the two
// streams a command speaks on.
#pragma once

#include <string>

namespace vizor::cli {

std::string Upper(std::string text);
// "1:05": seconds as minutes and seconds.
std::string Duration(double seconds);
// Seconds as JSON gives them everywhere: to a tenth.
double Tenths(double seconds);
// A line on standard output; one on standard error, after "vizor: ".
void Say(const std::string& text);
void Complain(const std::string& text);
// The last part of a path.
std::string FileName(const std::string& path);

}  // namespace vizor::cli

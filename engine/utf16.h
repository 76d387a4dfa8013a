// Paths and texts are UTF-8 inside vizor; Windows takes and gives UTF-16
// at its edge. Only the Windows build has these (utf16_windows.cpp).
#pragma once

#include <string>
#include <string_view>

namespace vizor {

std::wstring Utf16(std::string_view utf8);
std::string Utf8(std::wstring_view utf16);
// The system's words for an error code (GetLastError()), in UTF-8, with
// no line end.
std::string SystemErrorText(unsigned long code);

}  // namespace vizor

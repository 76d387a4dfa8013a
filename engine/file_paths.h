// UTF-8 paths through std::filesystem: a narrow string there is in the
// system's code page on Windows, so paths go in and out as UTF-8 here.
#pragma once

#include <filesystem>
#include <string>

namespace vizor {

inline std::filesystem::path PathOf(const std::string& utf8) {
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

inline std::string TextOf(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

// `path` made absolute and normal; as given (normalised) when that fails.
inline std::string AbsolutePath(const std::string& path) {
    std::error_code error;
    const std::filesystem::path absolute = std::filesystem::absolute(PathOf(path), error);
    return TextOf((error ? PathOf(path) : absolute).lexically_normal());
}

}  // namespace vizor

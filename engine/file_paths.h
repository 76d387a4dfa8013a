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

// The file's name without its folders: cut at '/' and, where the system
// has one of its own (Windows' '\\'), at that too.
inline std::string FileNameOf(const std::string& path) {
    const std::string separators{'/', static_cast<char>(std::filesystem::path::preferred_separator)};
    return path.substr(path.find_last_of(separators) + 1);
}

// The folder part of `path` with its separator, "" when it has none.
inline std::string FolderOf(const std::string& path) {
    const std::string separators{'/', static_cast<char>(std::filesystem::path::preferred_separator)};
    return path.substr(0, path.find_last_of(separators) + 1);
}

// `path` made absolute and normal; as given (normalised) when that fails.
inline std::string AbsolutePath(const std::string& path) {
    std::error_code error;
    const std::filesystem::path absolute = std::filesystem::absolute(PathOf(path), error);
    return TextOf((error ? PathOf(path) : absolute).lexically_normal());
}

}  // namespace vizor

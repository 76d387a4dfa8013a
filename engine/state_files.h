// The files the day log and the history are appended to, shared by every
// vizor of the user at once: each line goes in whole under an exclusive
// lock, and a reader takes a shared one. state_files_posix.cpp (O_APPEND
// and flock), state_files_windows.cpp (FILE_APPEND_DATA and LockFileEx).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vizor {

// Creates `folder` and its missing parents, only the user may enter them
// (0700 on Linux; on Windows the user's own profile already says so);
// "" or why not.
std::string MakeStateFolder(const std::string& folder);

class AppendFile {
public:
    AppendFile() = default;
    ~AppendFile() { Close(); }
    AppendFile(const AppendFile&) = delete;
    AppendFile& operator=(const AppendFile&) = delete;

    // Opens `path` to append to, made for the user alone when new; "" or why not.
    std::string Open(const std::string& path);
    // Waits for the exclusive lock; "" or why not.
    std::string Lock();
    void Unlock();
    // All of `data` at the end, as one write when the system takes it
    // whole; the bytes written go to `done`. "" or why not.
    std::string WriteWhole(std::string_view data, std::size_t& done);
    void Close();

private:
    static constexpr intptr_t kClosed = -1;
    intptr_t m_handle = kClosed;
    bool m_locked = false;
};

// The whole of `path` under a shared lock. "" when read or missing (then
// `missing`), else "open PATH: why" or "read PATH: why".
std::string ReadShared(const std::string& path, std::string& content, bool& missing);

}  // namespace vizor

// The files the day log and the history are appended to, shared by every
// vizor of the user at once: each line goes in whole under an exclusive
// lock, and a reader takes a shared one. state_files_posix.cpp (O_APPEND
// and flock), state_files_windows.cpp (FILE_APPEND_DATA and LockFileEx).
// They name the user's devices and images, and what the history says
// decides what a recovery writes into a panel: the folder must be the
// user's alone, and a link where a file should be is never followed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vizor {

// Creates `folder` and its missing parents, only the user may enter them
// (0700 on Linux; on Windows the user's own profile already says so). A
// folder already there must be the user's and closed to others (on
// Windows: not a link elsewhere). "" or why not.
std::string MakeStateFolder(const std::string& folder);
// The same judgement of a folder that is there, creating nothing: "" when
// it is missing or the user's own.
std::string StateFolderProblem(const std::string& folder);

class AppendFile {
public:
    AppendFile() = default;
    ~AppendFile() { Close(); }
    AppendFile(const AppendFile&) = delete;
    AppendFile& operator=(const AppendFile&) = delete;

    // Opens `path` to append to, made for the user alone when new; a link,
    // anything but a plain file, or (on Linux) another user's file is
    // refused. "" or why not.
    std::string Open(const std::string& path);
    // Waits for the exclusive lock; "" or why not.
    std::string Lock();
    void Unlock();
    // The file's size and whether it ends in a line end (an empty file
    // does). "" or why not.
    std::string Tail(int64_t& size, bool& endsLine);
    // All of `data` at the end, as one write when the system takes it
    // whole; the bytes written go to `done`. "" or why not.
    std::string WriteWhole(std::string_view data, std::size_t& done);
    // What was written is on the disk (fdatasync, FlushFileBuffers). "" or
    // why not.
    std::string Sync();
    // `path` still names the file open here: nobody renamed it away while
    // this one waited for the lock.
    bool StillAt(const std::string& path);
    void Close();

private:
    static constexpr intptr_t kClosed = -1;
    intptr_t m_handle = kClosed;
    bool m_locked = false;
};

// Renames `from` to `to`, replacing `to` (windows.h takes the name
// ReplaceFile). "" or why not.
std::string RenameOver(const std::string& from, const std::string& to);

// A file read in pieces under a shared lock, links not followed.
class SharedFile {
public:
    SharedFile() = default;
    ~SharedFile() { Close(); }
    SharedFile(const SharedFile&) = delete;
    SharedFile& operator=(const SharedFile&) = delete;

    // "" when open or missing (then `missing`), else "open PATH: why".
    std::string Open(const std::string& path, bool& missing);
    int64_t Size() const { return m_size; }
    // Up to `count` bytes from `offset` into `out` (replaced). "" or why not.
    std::string ReadAt(int64_t offset, std::size_t count, std::string& out);
    void Close();

private:
    static constexpr intptr_t kClosed = -1;
    intptr_t m_handle = kClosed;
    int64_t m_size = 0;
    std::string m_path;
};

// The whole of `path` under a shared lock. "" when read or missing (then
// `missing`), else "open PATH: why" or "read PATH: why".
std::string ReadShared(const std::string& path, std::string& content, bool& missing);

}  // namespace vizor

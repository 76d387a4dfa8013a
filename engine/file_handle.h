// The system's side of an image file: opened once for reading, judged on
// what was opened (a regular file, or why not), then read and stamped
// through the same handle, so nothing can be swapped in between.
// file_handle_posix.cpp and file_handle_windows.cpp; paths are UTF-8.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vizor {

struct FileStamp;

class FileHandle {
public:
    FileHandle() = default;
    ~FileHandle() { Close(); }
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;

    // Opens `path` for reading when it is a regular file. "" or why not:
    // "No such file or directory", "this is a folder, not a firmware file".
    std::string OpenRegular(const std::string& path);
    bool IsOpen() const { return m_handle != kClosed; }
    // Up to `size` bytes: how many, 0 at the end, -1 with `error`.
    int64_t Read(uint8_t* buffer, std::size_t size, std::string& error);
    // Back to the first byte; "" or why not.
    std::string Rewind();
    // Size and modification time of what is open; "" or why not.
    std::string Stamp(FileStamp& stamp);
    void Close();

private:
    static constexpr intptr_t kClosed = -1;
    intptr_t m_handle = kClosed;  // a descriptor, or a HANDLE
};

}  // namespace vizor

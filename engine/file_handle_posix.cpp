/*
 * Opens an image file on POSIX and judges it with fstat on the same descriptor. Read, Rewind and
 * Stamp then use that descriptor, and Close sets m_handle back to kClosed. OpenRegular closes
 * whatever was open first, so one FileHandle can be opened again.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "file_handle.h"
#include "image_file.h"

namespace vizor {
namespace {

// What a path that is not a regular file turned out to be.
const char* KindOf(mode_t mode) {
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISFIFO(mode)) return "a named pipe";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    return "a special file";
}

}  // namespace

std::string FileHandle::OpenRegular(const std::string& path) {
    Close();
    // Without blocking: opening a named pipe would wait for a writer.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return std::strerror(errno);
    m_handle = fd;
    // Only a regular file has an end to read to.
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        // The errno text is saved before Close, which may change errno.
        const std::string why = std::strerror(errno);
        Close();
        return why;
    }
    // Whatever is not regular is refused after the open and its descriptor closed, leaving the
    // handle closed.
    if (!S_ISREG(info.st_mode)) {
        Close();
        return "this is " + std::string(KindOf(info.st_mode)) + ", not a firmware file";
    }
    return {};
}

int64_t FileHandle::Read(uint8_t* buffer, std::size_t size, std::string& error) {
    for (;;) {
        const ssize_t got = ::read(static_cast<int>(m_handle), buffer, size);
        if (got >= 0) return got;
        // A read that a signal interrupts before any data arrives is tried again.
        if (errno == EINTR) continue;
        error = std::strerror(errno);
        return -1;
    }
}

std::string FileHandle::Rewind() {
    // lseek returns the new offset, so anything but 0, including -1, counts as a failure.
    if (::lseek(static_cast<int>(m_handle), 0, SEEK_SET) != 0) return std::strerror(errno);
    return {};
}

std::string FileHandle::Stamp(FileStamp& stamp) {
    struct stat info {};
    // Checked first, so a closed handle gives the text for EBADF instead of calling fstat on -1.
    if (m_handle == kClosed) return std::strerror(EBADF);
    if (::fstat(static_cast<int>(m_handle), &info) != 0) return std::strerror(errno);
    stamp.size = static_cast<int64_t>(info.st_size);
    stamp.modifiedSeconds = static_cast<int64_t>(info.st_mtim.tv_sec);
    stamp.modifiedNanoseconds = static_cast<int64_t>(info.st_mtim.tv_nsec);
    return {};
}

void FileHandle::Close() {
    if (m_handle != kClosed) ::close(static_cast<int>(m_handle));
    m_handle = kClosed;
}

}  // namespace vizor

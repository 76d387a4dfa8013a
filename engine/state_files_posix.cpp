#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "state_files.h"

namespace vizor {

// The log names the user's devices and images. Folders already there are
// left as they are.
std::string MakeStateFolder(const std::string& folder) {
    struct stat info {};
    if (::stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return {};
    for (std::size_t slash = 0; slash != std::string::npos;) {
        slash = folder.find('/', slash + 1);
        const std::string part = folder.substr(0, slash);
        if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
            return "create folder " + part + ": " + std::strerror(errno);
    }
    if (::stat(folder.c_str(), &info) != 0)
        return "create folder " + folder + ": " + std::strerror(errno);
    if (!S_ISDIR(info.st_mode)) return folder + " is not a folder";
    return {};
}

std::string AppendFile::Open(const std::string& path) {
    Close();
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd < 0) return std::strerror(errno);
    m_handle = fd;
    return {};
}

std::string AppendFile::Lock() {
    int locked = 0;
    while ((locked = ::flock(static_cast<int>(m_handle), LOCK_EX)) != 0 && errno == EINTR) {
    }
    if (locked != 0) return std::strerror(errno);
    m_locked = true;
    return {};
}

void AppendFile::Unlock() {
    if (m_locked) ::flock(static_cast<int>(m_handle), LOCK_UN);
    m_locked = false;
}

// With O_APPEND, lines of sessions in other processes do not cut into one
// that the kernel takes in one write().
std::string AppendFile::WriteWhole(std::string_view data, std::size_t& done) {
    done = 0;
    while (done < data.size()) {
        const ssize_t n =
            ::write(static_cast<int>(m_handle), data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::strerror(errno);
        if (n == 0) return "nothing written";
        done += static_cast<std::size_t>(n);
    }
    return {};
}

void AppendFile::Close() {
    Unlock();
    if (m_handle != kClosed) ::close(static_cast<int>(m_handle));
    m_handle = kClosed;
}

std::string ReadShared(const std::string& path, std::string& content, bool& missing) {
    missing = false;
    content.clear();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        missing = errno == ENOENT || errno == ENOTDIR;
        return missing ? std::string() : "open " + path + ": " + std::strerror(errno);
    }
    // A writer's line goes in whole under its lock; this one keeps them out
    // while the file is read.
    while (::flock(fd, LOCK_SH) != 0 && errno == EINTR) {
    }
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const std::string why = "read " + path + ": " + std::strerror(errno);
            ::close(fd);
            return why;
        }
        if (n == 0) break;
        content.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return {};
}

}  // namespace vizor

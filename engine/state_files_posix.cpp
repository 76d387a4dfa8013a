#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "state_files.h"

namespace vizor {
namespace {

// Another user who may write into the folder could put a link or a file
// of their own where the history is, and so decide what a recovery sends.
std::string FolderProblem(const std::string& folder, const struct stat& info) {
    if (!S_ISDIR(info.st_mode)) return folder + " is not a folder";
    if (info.st_uid != ::geteuid()) return folder + " belongs to another user";
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return folder + " may be written by other users (chmod go-w " + folder + ")";
    return {};
}

std::string FileProblem(int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return std::strerror(errno);
    if (!S_ISREG(info.st_mode)) return "not a plain file";
    if (info.st_uid != ::geteuid()) return "belongs to another user";
    return {};
}

std::string OpenError(int error) {
    // O_NOFOLLOW answers a link with ELOOP.
    return error == ELOOP ? std::string("a link, not followed") : std::strerror(error);
}

}  // namespace

// The log names the user's devices and images. A folder already there is
// taken only when it is the user's and closed to others.
std::string MakeStateFolder(const std::string& folder) {
    struct stat info {};
    if (::stat(folder.c_str(), &info) == 0) return FolderProblem(folder, info);
    for (std::size_t slash = 0; slash != std::string::npos;) {
        slash = folder.find('/', slash + 1);
        const std::string part = folder.substr(0, slash);
        if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
            return "create folder " + part + ": " + std::strerror(errno);
    }
    if (::stat(folder.c_str(), &info) != 0)
        return "create folder " + folder + ": " + std::strerror(errno);
    return FolderProblem(folder, info);
}

std::string StateFolderProblem(const std::string& folder) {
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0) return {};
    return FolderProblem(folder, info);
}

std::string AppendFile::Open(const std::string& path) {
    Close();
    // Read too: the last byte tells whether an earlier writer was cut off
    // in the middle of a line.
    const int fd = ::open(path.c_str(),
                          O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW, 0600);
    if (fd < 0) return OpenError(errno);
    if (std::string why = FileProblem(fd); !why.empty()) {
        ::close(fd);
        return why;
    }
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

std::string AppendFile::Tail(int64_t& size, bool& endsLine) {
    const int fd = static_cast<int>(m_handle);
    struct stat info {};
    if (::fstat(fd, &info) != 0) return std::strerror(errno);
    size = info.st_size;
    endsLine = true;
    if (size == 0) return {};
    char last = 0;
    ssize_t n = 0;
    while ((n = ::pread(fd, &last, 1, size - 1)) < 0 && errno == EINTR) {
    }
    if (n < 0) return std::strerror(errno);
    endsLine = n == 1 && last == '\n';
    return {};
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

std::string AppendFile::Sync() {
    int synced = 0;
    while ((synced = ::fdatasync(static_cast<int>(m_handle))) != 0 && errno == EINTR) {
    }
    return synced == 0 ? std::string() : std::strerror(errno);
}

bool AppendFile::StillAt(const std::string& path) {
    struct stat open {}, named {};
    if (::fstat(static_cast<int>(m_handle), &open) != 0) return false;
    if (::lstat(path.c_str(), &named) != 0) return false;
    return open.st_dev == named.st_dev && open.st_ino == named.st_ino;
}

void AppendFile::Close() {
    Unlock();
    if (m_handle != kClosed) ::close(static_cast<int>(m_handle));
    m_handle = kClosed;
}

std::string RenameOver(const std::string& from, const std::string& to) {
    return std::rename(from.c_str(), to.c_str()) == 0 ? std::string() : std::strerror(errno);
}

std::string SharedFile::Open(const std::string& path, bool& missing) {
    Close();
    missing = false;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW);
    if (fd < 0) {
        missing = errno == ENOENT || errno == ENOTDIR;
        return missing ? std::string() : "open " + path + ": " + OpenError(errno);
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        const std::string why = S_ISDIR(info.st_mode) ? "a folder" : "not a plain file";
        ::close(fd);
        return "open " + path + ": " + why;
    }
    // A writer's line goes in whole under its lock; this one keeps them out
    // while the file is read.
    while (::flock(fd, LOCK_SH) != 0 && errno == EINTR) {
    }
    // The size under the lock: no line is half there.
    if (::fstat(fd, &info) == 0) m_size = info.st_size;
    m_handle = fd;
    m_path = path;
    return {};
}

std::string SharedFile::ReadAt(int64_t offset, std::size_t count, std::string& out) {
    out.resize(count);
    std::size_t got = 0;
    while (got < count) {
        const ssize_t n = ::pread(static_cast<int>(m_handle), out.data() + got, count - got,
                                  static_cast<off_t>(offset + static_cast<int64_t>(got)));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            out.clear();
            return "read " + m_path + ": " + std::strerror(errno);
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    out.resize(got);
    return {};
}

void SharedFile::Close() {
    if (m_handle != kClosed) ::close(static_cast<int>(m_handle));
    m_handle = kClosed;
    m_size = 0;
}

}  // namespace vizor

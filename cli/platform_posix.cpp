#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform.h"

namespace vizor::cli {

std::optional<std::string> DeviceKey(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISCHR(info.st_mode)) return std::nullopt;
    return std::to_string(static_cast<unsigned long long>(info.st_rdev));
}

std::string DeviceShownAs(const std::string& path) {
    char* real = ::realpath(path.c_str(), nullptr);
    if (real == nullptr) return path;
    std::string out = real;
    std::free(real);
    return out;
}

bool IsFolder(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

long WriteSome(int fd, const char* data, std::size_t size) {
    const ssize_t n = ::write(fd, data, size);
    if (n > 0) return static_cast<long>(n);
    if (n < 0 && errno == EINTR) return 0;
    if (n < 0 && errno == EAGAIN) {
        // Someone made the descriptor non-blocking: wait until it takes more.
        pollfd ready{fd, POLLOUT, 0};
        ::poll(&ready, 1, 100);
        return 0;
    }
    // The reader went away (EPIPE), the terminal hung up (EIO), a full
    // disk: nothing later on this stream can arrive either.
    return -1;
}

}  // namespace vizor::cli

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "command_line.h"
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

std::optional<std::string> SystemPort(const std::string&) { return std::nullopt; }

const char* PortForms() { return "a device path, or COM1 to COM8"; }

const char* PortHelp() {
    return "PORT is a device path (/dev/ttyUSB0) or COM1 to COM8 of the port table\n"
           "(VIZOR_PORTS, or the serial devices found). ";
}

const char* DataFoldersHelp() {
    return "Data/ in the working folder when there is one, else\n"
           "~/.local/share/vizor/Data, then vizor/Data under each of\n"
           "$XDG_DATA_DIRS (/usr/local/share, /usr/share).";
}

const char* StopHelp() {
    return "Ctrl-C (SIGINT) or SIGTERM stops every update after the line being sent;\n"
           "the exit status is then 128 + the signal (130, 143) when an update was\n"
           "stopped. SIGHUP (the terminal closed) lets an image that is going out\n"
           "finish and stops the rest.\n";
}

const char* StateFolderHelp() {
    return "Every update's log is also appended to a file a day under\n"
           "$XDG_STATE_HOME/vizor/ (~/.local/state/vizor/), and each update to the\n";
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

bool ReaderGone(int fd) {
    // Asked for no event, poll still reports a pipe without a reader
    // (POLLERR) and a hung-up terminal or socket (POLLHUP).
    pollfd stream{fd, 0, 0};
    return ::poll(&stream, 1, 0) > 0 && (stream.revents & (POLLERR | POLLHUP)) != 0;
}

void OpenClosedStandardDescriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // The lowest free descriptor is this one.
        const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (opened >= 0 && opened != fd) {
            ::dup2(opened, fd);
            ::close(opened);
        }
    }
}

}  // namespace vizor::cli

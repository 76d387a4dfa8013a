/*
 * Answers process_facts.h's questions on Linux from system calls and /proc: the id and liveness
 * from getpid and kill, the start time from /proc/<pid>/stat, the boot id from the kernel's
 * boot_id file, paths through realpath, and local time and its offset through localtime_r and
 * strftime.
 */
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "process_facts.h"

namespace vizor {

int64_t ProcessId() { return ::getpid(); }

bool ProcessAlive(int64_t pid) {
    if (pid <= 0 || pid == ::getpid()) return false;
    // Signal 0 sends nothing and only checks; success, or EPERM for another user's process, means
    // a process with that id exists.
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

int64_t ProcessStartTime(int64_t pid) {
    if (pid <= 0) return 0;
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    std::getline(in, stat);
    // The command name in parentheses may hold blanks and parentheses: the
    // fields are counted from the last ')'. Start time is field 22.
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(stat.substr(close + 1));
    std::string field;
    // The first field after ')' is field 3, the state, so counting starts there; a line with fewer
    // than 22 fields returns 0.
    for (int n = 3; n <= 22 && (fields >> field); ++n) {
        if (n == 22) {
            char* end = nullptr;
            const long long ticks = std::strtoll(field.c_str(), &end, 10);
            // Only a whole positive number is taken: "12345" gives 12345, while "12x" or "0" gives
            // 0.
            return end != field.c_str() && *end == '\0' && ticks > 0 ? ticks : 0;
        }
    }
    return 0;
}

std::string HostName() {
    char name[256] = {};
    // One byte is held back from a zeroed array, so the name ends in a NUL even when it is cut
    // short.
    if (::gethostname(name, sizeof name - 1) != 0) return {};
    return name;
}

std::string BootId() {
    std::ifstream in("/proc/sys/kernel/random/boot_id");
    std::string id;
    std::getline(in, id);
    return id;
}

std::string ResolvedPath(const std::string& path) {
    if (path.empty()) return {};
    char* real = ::realpath(path.c_str(), nullptr);
    if (real == nullptr) return path;
    std::string out = real;
    std::free(real);
    return out;
}

std::tm LocalTime(std::time_t when) {
    std::tm local{};
    localtime_r(&when, &local);
    return local;
}

std::string UtcOffset(std::time_t when) {
    const std::tm local = LocalTime(when);
    char zone[8] = {};
    std::strftime(zone, sizeof zone, "%z", &local);
    return zone;
}

}  // namespace vizor

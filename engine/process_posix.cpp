#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>

#include "process_facts.h"

namespace vizor {

int64_t ProcessId() { return ::getpid(); }

bool ProcessAlive(int64_t pid) {
    if (pid <= 0 || pid == ::getpid()) return false;
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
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

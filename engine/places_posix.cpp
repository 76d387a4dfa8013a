#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <vector>

#include "file_paths.h"
#include "system_places.h"

namespace vizor {
namespace {

std::string Env(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? std::string() : std::string(value);
}

// The home folder: HOME, or the password database's when HOME is unset or
// empty (a service or a cron job may run without it); "" when neither has one.
std::string HomeFolder() {
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
    const long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    while (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE &&
           buffer.size() < (1u << 20))
        buffer.resize(buffer.size() * 2);
    if (found == nullptr || found->pw_dir == nullptr) return {};
    return found->pw_dir;
}

}  // namespace

std::vector<std::string> SystemImageFolders() {
    std::vector<std::string> folders;
    // The XDG base directories: relative paths in them are to be ignored.
    std::string home = Env("XDG_DATA_HOME");
    if (home.empty() || home.front() != '/') {
        const std::string user = Env("HOME");
        home = user.empty() ? std::string() : user + "/.local/share";
    }
    if (!home.empty()) folders.push_back(AbsolutePath(home + "/vizor/Data"));
    std::string dirs = Env("XDG_DATA_DIRS");
    if (dirs.empty()) dirs = "/usr/local/share/:/usr/share/";
    std::istringstream list(dirs);
    for (std::string dir; std::getline(list, dir, ':');) {
        if (dir.empty() || dir.front() != '/') continue;
        const std::string folder = AbsolutePath(dir + "/vizor/Data");
        bool seen = false;
        for (const std::string& f : folders) seen = seen || f == folder;
        if (!seen) folders.push_back(folder);
    }
    return folders;
}

std::string DefaultStateFolder() {
    // A relative XDG_STATE_HOME is to be ignored, as the base directory
    // rules say.
    if (const char* state = std::getenv("XDG_STATE_HOME"); state != nullptr && *state == '/')
        return std::string(state) + "/vizor";
    if (const std::string home = HomeFolder(); !home.empty()) return home + "/.local/state/vizor";
    return {};
}

std::string NoStateFolderReason() {
    return "XDG_STATE_HOME and HOME are not set, and the password database has no home folder "
           "for user " +
           std::to_string(::getuid());
}

std::optional<std::string> EnvironmentValue(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

}  // namespace vizor

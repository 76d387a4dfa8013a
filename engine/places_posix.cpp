/*
 * Finds, on POSIX systems, the folders and files that keys, configuration, images and state live
 * in, following the XDG base directory variables and their defaults. The user's location comes
 * first, then system ones taken from colon-separated lists, keeping only absolute entries.
 * HomeFolder falls back to the password database when HOME is empty, but SystemImageFolders reads
 * HOME alone. EnvironmentValue, unlike the internal Env, tells an unset variable apart from an
 * empty one.
 */
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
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
    // sysconf returns -1 when there is no fixed limit; 16384 is the starting size then.
    const long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    // ERANGE means the buffer was too small; it doubles up to 1 MiB (1u << 20), and after that the
    // loop ends with `found` left null.
    while (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE &&
           buffer.size() < (1u << 20))
        buffer.resize(buffer.size() * 2);
    if (found == nullptr || found->pw_dir == nullptr) return {};
    return found->pw_dir;
}

// $XDG_CONFIG_HOME/vizor (~/.config/vizor), or "" with no home.
std::string UserConfigFolder() {
    const std::string config = Env("XDG_CONFIG_HOME");
    // A relative XDG_CONFIG_HOME is ignored and ~/.config is used instead.
    if (!config.empty() && config.front() == '/') return config + "/vizor";
    const std::string home = HomeFolder();
    return home.empty() ? std::string() : home + "/.config/vizor";
}

// The absolute entries of a colon-separated XDG list, or its default.
std::vector<std::string> XdgDirs(const char* name, const char* fallback) {
    std::string dirs = Env(name);
    // An unset or empty variable takes the default; empty entries, as from "::" or a trailing ':',
    // are skipped.
    if (dirs.empty()) dirs = fallback;
    std::vector<std::string> out;
    std::istringstream list(dirs);
    for (std::string dir; std::getline(list, dir, ':');)
        if (!dir.empty() && dir.front() == '/') out.push_back(dir);
    return out;
}

}  // namespace

std::vector<std::string> TrustedKeyFolders() {
    std::vector<std::string> folders;
    if (const std::string user = UserConfigFolder(); !user.empty())
        folders.push_back(user + "/trusted-keys");
    // A folder already listed, the user's included, is not added twice.
    for (const std::string& dir : XdgDirs("XDG_DATA_DIRS", "/usr/local/share/:/usr/share/")) {
        const std::string folder = AbsolutePath(dir + "/vizor/trusted-keys");
        if (std::find(folders.begin(), folders.end(), folder) == folders.end())
            folders.push_back(folder);
    }
    return folders;
}

std::vector<std::string> ConfigFiles() {
    std::vector<std::string> files;
    if (const std::string user = UserConfigFolder(); !user.empty())
        files.push_back(user + "/vizor.conf");
    // Files are not deduplicated; the user's file always comes first.
    for (const std::string& dir : XdgDirs("XDG_CONFIG_DIRS", "/etc/xdg"))
        files.push_back(AbsolutePath(dir + "/vizor/vizor.conf"));
    return files;
}

std::vector<std::string> SystemImageFolders() {
    std::vector<std::string> folders;
    // The XDG base directories: relative paths in them are to be ignored.
    std::string home = Env("XDG_DATA_HOME");
    // The fallback reads HOME directly, so with HOME unset or empty no user image folder is
    // listed, whatever the password database holds.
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
        // Compared after AbsolutePath, so the same folder named twice in XDG_DATA_DIRS is listed
        // once.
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

// For when DefaultStateFolder returns empty; it names the numeric user id.
std::string NoStateFolderReason() {
    return "XDG_STATE_HOME and HOME are not set, and the password database has no home folder "
           "for user " +
           std::to_string(::getuid());
}

// nullopt only for an unset variable; one set to empty gives "".
std::optional<std::string> EnvironmentValue(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

}  // namespace vizor

#include "image_folders.h"

#include <cstdlib>
#include <filesystem>
#include <sstream>

namespace vizor {
namespace {

namespace fs = std::filesystem;

std::string Env(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? std::string() : std::string(value);
}

std::string Absolute(const std::string& path) {
    std::error_code error;
    const fs::path absolute = fs::absolute(path, error);
    return (error ? fs::path(path) : absolute).lexically_normal().string();
}

}  // namespace

std::vector<std::string> ImageFolders(const std::string& explicitFolder) {
    if (!explicitFolder.empty()) return {Absolute(explicitFolder)};
    if (const std::string data = Env("VIZOR_DATA"); !data.empty()) return {Absolute(data)};
    std::error_code error;
    if (fs::is_directory("Data", error)) return {Absolute("Data")};

    std::vector<std::string> folders;
    // The XDG base directories: relative paths in them are to be ignored.
    std::string home = Env("XDG_DATA_HOME");
    if (home.empty() || home.front() != '/') {
        const std::string user = Env("HOME");
        home = user.empty() ? std::string() : user + "/.local/share";
    }
    if (!home.empty()) folders.push_back(Absolute(home + "/vizor/Data"));
    std::string dirs = Env("XDG_DATA_DIRS");
    if (dirs.empty()) dirs = "/usr/local/share/:/usr/share/";
    std::istringstream list(dirs);
    for (std::string dir; std::getline(list, dir, ':');) {
        if (dir.empty() || dir.front() != '/') continue;
        const std::string folder = Absolute(dir + "/vizor/Data");
        bool seen = false;
        for (const std::string& f : folders) seen = seen || f == folder;
        if (!seen) folders.push_back(folder);
    }
    return folders;
}

ImageLookup FindImage(const std::vector<std::string>& folders, std::string_view fileName) {
    ImageLookup lookup;
    for (const std::string& folder : folders) {
        const std::string path = (fs::path(folder) / fileName).string();
        lookup.lookedAt.push_back(path);
        std::error_code error;
        // Whatever stands there is taken: opening it tells whether it is a
        // readable image.
        if (!lookup.found && fs::exists(fs::symlink_status(path, error))) {
            lookup.path = path;
            lookup.found = true;
        }
    }
    if (!lookup.found && !lookup.lookedAt.empty()) lookup.path = lookup.lookedAt.front();
    return lookup;
}

}  // namespace vizor

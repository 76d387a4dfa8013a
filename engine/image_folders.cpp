/*
 * Lists the folders to search for firmware images and finds a named image in the first that holds
 * it, keeping every path tried for messages.
 */
#include "image_folders.h"

#include <cstdlib>
#include <filesystem>

#include "file_paths.h"
#include "system_places.h"

namespace vizor {

namespace fs = std::filesystem;

std::vector<std::string> ImageFolders(const std::string& explicitFolder) {
    if (!explicitFolder.empty()) return {AbsolutePath(explicitFolder)};
    // An empty VIZOR_DATA counts as unset.
    if (const auto data = EnvironmentValue("VIZOR_DATA"); data && !data->empty())
        return {AbsolutePath(*data)};
    std::error_code error;
    // Relative to the working folder; an error from the test counts as no directory.
    if (fs::is_directory("Data", error)) return {AbsolutePath("Data")};
    return SystemImageFolders();
}

ImageLookup FindImage(const std::vector<std::string>& folders, std::string_view fileName) {
    ImageLookup lookup;
    for (const std::string& folder : folders) {
        const std::string path = TextOf(PathOf(folder) / PathOf(std::string(fileName)));
        lookup.lookedAt.push_back(path);
        std::error_code error;
        // Whatever stands there is taken: opening it tells whether it is a
        // readable image.
        if (!lookup.found && fs::exists(fs::symlink_status(PathOf(path), error))) {
            lookup.path = path;
            lookup.found = true;
        }
    }
    // When nothing is found, path names the first place looked; with no folders it stays empty.
    if (!lookup.found && !lookup.lookedAt.empty()) lookup.path = lookup.lookedAt.front();
    return lookup;
}

}  // namespace vizor

// Where the firmware images are looked for. A launch from the desktop menu
// starts in the home folder, so a Data/ beside the working folder is only
// the first place:
//   1. an explicit folder (the command line's --data, or VIZOR_DATA);
//   2. Data/ in the working folder, when it exists;
//   3. otherwise $XDG_DATA_HOME/vizor/Data (~/.local/share/vizor/Data), then
//      vizor/Data under each of $XDG_DATA_DIRS (/usr/local/share, /usr/share);
//      on Windows %LOCALAPPDATA%\vizor\Data, then Data beside vizor.exe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vizor {

// The folders to look in, in order, as absolute paths. `explicitFolder`
// (may be "") comes before VIZOR_DATA; either alone is the only place.
std::vector<std::string> ImageFolders(const std::string& explicitFolder = {});

struct ImageLookup {
    std::string path;                   // where the image is, or where it was first looked for
    std::vector<std::string> lookedAt;  // every path tried, in order
    bool found = false;
};
// The first of `folders` that holds `fileName`.
ImageLookup FindImage(const std::vector<std::string>& folders, std::string_view fileName);

}  // namespace vizor

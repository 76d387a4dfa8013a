// Where vizor finds images and keeps its logs, in each system's own terms
// (places_posix.cpp: the XDG base directories; places_windows.cpp:
// %LOCALAPPDATA% and the program's folder). Paths are UTF-8.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace vizor {

// The image folders past Data/ in the working folder, in order, absolute.
std::vector<std::string> SystemImageFolders();
// The folder of the day log and the history; "" when none is known.
std::string DefaultStateFolder();
// Why DefaultStateFolder() is "", in words for the log's failure line.
std::string NoStateFolderReason();
// Folders of trusted minisign public keys (*.pub), the user's first, then
// the package's.
std::vector<std::string> TrustedKeyFolders();
// The vizor.conf files that may set a policy, the user's first, then the
// machine's.
std::vector<std::string> ConfigFiles();
// An environment variable's value in UTF-8 (read as UTF-16 on Windows, so
// a folder's name survives whatever the code page); nothing when unset.
std::optional<std::string> EnvironmentValue(const char* name);

}  // namespace vizor

/*
 * Reads a whole shared file in one read from its start; when the open fails or the file is
 * missing, content stays empty.
 */
#include "state_files.h"

namespace vizor {

std::string ReadShared(const std::string& path, std::string& content, bool& missing) {
    content.clear();
    SharedFile file;
    if (std::string why = file.Open(path, missing); !why.empty() || missing) return why;
    return file.ReadAt(0, static_cast<std::size_t>(file.Size()), content);
}

}  // namespace vizor

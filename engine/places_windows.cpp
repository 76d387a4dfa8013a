/*
 * Gives the Windows folder and file lists: user locations from APPDATA and LOCALAPPDATA, the
 * machine's from PROGRAMDATA, and the folder of the running executable. Environment values are
 * read as UTF-16 and handed back as UTF-8, the same string type the POSIX lists give.
 */
#include <windows.h>

#include <cstdlib>

#include "file_paths.h"
#include "system_places.h"
#include "utf16.h"

namespace vizor {
namespace {

std::string Env(const wchar_t* name) {
    const wchar_t* value = ::_wgetenv(name);
    return value == nullptr ? std::string() : Utf8(value);
}

// The folder vizor.exe was started from.
std::string ProgramFolder() {
    // A path cut off to fit returns the full buffer length, so the buffer doubles until the length
    // comes back smaller than it.
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length =
            ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        // Zero means the call failed; no program folder is offered then.
        if (length == 0) return {};
        if (length < path.size()) {
            path.resize(length);
            break;
        }
        path.resize(path.size() * 2);
    }
    const std::size_t slash = path.find_last_of(L"\\/");
    // Everything before the last separator, with either slash accepted.
    return slash == std::wstring::npos ? std::string() : Utf8(path.substr(0, slash));
}

}  // namespace

std::vector<std::string> TrustedKeyFolders() {
    std::vector<std::string> folders;
    if (const std::string roaming = Env(L"APPDATA"); !roaming.empty())
        folders.push_back(AbsolutePath(roaming + "\\vizor\\trusted-keys"));
    // The keys the package installs beside vizor.exe.
    if (const std::string program = ProgramFolder(); !program.empty())
        folders.push_back(AbsolutePath(program + "\\trusted-keys"));
    return folders;
}

std::vector<std::string> ConfigFiles() {
    std::vector<std::string> files;
    if (const std::string roaming = Env(L"APPDATA"); !roaming.empty())
        files.push_back(AbsolutePath(roaming + "\\vizor\\vizor.conf"));
    if (const std::string machine = Env(L"PROGRAMDATA"); !machine.empty())
        files.push_back(AbsolutePath(machine + "\\vizor\\vizor.conf"));
    return files;
}

std::vector<std::string> SystemImageFolders() {
    std::vector<std::string> folders;
    if (const std::string local = Env(L"LOCALAPPDATA"); !local.empty())
        folders.push_back(AbsolutePath(local + "\\vizor\\Data"));
    // A vizor unpacked from its zip with the images beside it.
    if (const std::string program = ProgramFolder(); !program.empty()) {
        const std::string folder = AbsolutePath(program + "\\Data");
        // Only the first entry needs comparing, since at most one can be listed before this.
        if (folders.empty() || folders.front() != folder) folders.push_back(folder);
    }
    return folders;
}

std::string DefaultStateFolder() {
    const std::string local = Env(L"LOCALAPPDATA");
    return local.empty() ? std::string() : local + "\\vizor";
}

std::string NoStateFolderReason() { return "LOCALAPPDATA is not set"; }

std::optional<std::string> EnvironmentValue(const char* name) {
    // The name goes to _wgetenv in UTF-16, so a non-ASCII variable name is looked up as given.
    const wchar_t* value = ::_wgetenv(Utf16(name).c_str());
    if (value == nullptr) return std::nullopt;
    return Utf8(value);
}

}  // namespace vizor

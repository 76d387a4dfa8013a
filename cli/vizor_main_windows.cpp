// vizor.exe: the command line on Windows. The window is not part of this
// build yet: without a command it says so.
#include <windows.h>
// After windows.h: these need its types.
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <cstdio>
#include <string>
#include <vector>

#include "command_line.h"
#include "utf16.h"

int main() {
    // The arguments as typed, in UTF-8 like every path inside vizor: the
    // narrow argv is in the system's code page and loses what it lacks.
    int count = 0;
    wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    std::vector<std::string> arguments;
    for (int i = 0; i < count; ++i) arguments.push_back(vizor::Utf8(wide[i]));
    if (wide != nullptr) ::LocalFree(wide);
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    const int argc = static_cast<int>(arguments.size());

    // Output in UTF-8 as on Linux, and byte for byte: a line ends in LF
    // alone, which the console and every reader of a pipe take.
    ::SetConsoleOutputCP(CP_UTF8);
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);

    if (vizor::cli::IsCommandLine(argc, argv.data())) return vizor::cli::Run(argc, argv.data());
    if (argc > 1 && argv[1][0] != '-') {
        std::fprintf(stderr, "vizor: unknown command: %s (see vizor --help)\n", argv[1]);
        return 2;
    }
    std::fprintf(stderr,
                 "vizor: the window is not part of this build yet; for the command line see "
                 "vizor --help\n");
    return 2;
}

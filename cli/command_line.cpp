// The dispatcher: the one table of commands, and the run that parses the
// line, answers help and version, and hands the rest to its command.
#include "command_line.h"

#include <cstdio>
#include <string>

#include "commands.h"
#include "help.h"
#include "options.h"
#include "stop_signals.h"
#include "words.h"

namespace vizor::cli {
namespace {

// Printed as is by --version.
constexpr const char* kVersion = "2.0.15";

// One entry per command, in the order the usage lists them; run is the function the dispatcher
// calls, nullptr only for help, which Run answers itself.
const CommandInfo kCommands[] = {
    {Command::Update, "update", Update, kOnUpdate,
     "vizor update PORT... [--language L] [--data DIR] [--wait-loader SECONDS]\n"
     "             [--json] [-q | -v]",
     "The whole update on each port, all at once: identify the panel, wait for\n"
     "its boot loader (reset the panel when asked), send the image, report the\n"
     "verdict. Exit status 0 only when every panel took its image, 1 when one\n"
     "did not.\n"},
    {Command::Identify, "identify", Identify, kOnIdentify,
     "vizor identify PORT [--language L] [--data DIR] [--json]",
     "Reads the panel's identification: brand, language, the image an update\n"
     "would send and whether it can be read. Exit status 0 only when the panel\n"
     "can be updated.\n"},
    {Command::Recover, "recover", Recover, kOnRecover,
     "vizor recover PORT [--brand B] [--language L] [--image FILE] [--yes]\n"
     "             [--force] [--data DIR] [--wait-loader SECONDS] [--json] [-q | -v]",
     "Reprograms a panel left half-written by an update cut short, whose\n"
     "firmware no longer answers. It reads the identification first and\n"
     "refuses a panel that answers (not with --force). The brand and language\n"
     "are those of the half-written update the history shows on the port, or\n"
     "those named; the image is the one that update was sending while its\n"
     "SHA-256 is unchanged, else the catalogue's, which must have the recorded\n"
     "SHA-256 unless someone at the terminal accepts it or --image names the\n"
     "file. On a terminal it asks first (not with --yes); then it runs as an\n"
     "update does from the reset request on, with the same verdicts and exit\n"
     "statuses. Exit status 1 when refused or declined.\n"},
    {Command::History, "history", ShowHistory, kOnHistory,
     "vizor history [--port PORT] [--last N] [--json]",
     "The last updates of this user, from both front ends, newest last:\n"
     "time, port, adapter, brand, language, image with its SHA-256, lines,\n"
     "time taken and verdict. Exit status 1 when the history cannot be read.\n"},
    {Command::Check, "check", Check, kOnCheck, "vizor check IMAGE [IMAGE...] [--json]",
     "What an update would send of each image file: lines, record types,\n"
     "checksum errors, data bytes, SHA-256 and the time it takes. Exit status 1\n"
     "when an image would not reach the loader intact.\n"},
    {Command::Ports, "ports", Ports, kOnPorts, "vizor ports [--watch] [--json]",
     "The ports COM1 to COM8, their devices, the adapters behind them and\n"
     "whether they open. With --watch, then every adapter that comes or goes,\n"
     "until Ctrl-C or until the reader of the output goes away (status 0).\n"},
    {Command::Help, "help", nullptr, kOnHelp, "vizor help [COMMAND]",
     "This text, or a command's.\n"},
};

}  // namespace

// The span covers the whole static table, so it stays valid for the life of the program.
std::span<const CommandInfo> CommandTable() { return kCommands; }

// Linear search by exact name; returns nullptr for any word that names no command, which callers
// must check.
const CommandInfo* FindCommand(const std::string& name) {
    for (const CommandInfo& info : kCommands)
        if (name == info.name) return &info;
    return nullptr;
}
// The same search keyed by the enum; returns nullptr when no entry carries that command.
const CommandInfo* InfoOf(Command command) {
    for (const CommandInfo& info : kCommands)
        if (info.command == command) return &info;
    return nullptr;
}

// With no argument at all, the window starts. For `vizor -platform offscreen`, the first word
// starts with a dash, is not one of IsOption's, and no later word names a command, so the
// arguments go to Qt.
bool IsCommandLine(int argc, char** argv) {
    if (argc < 2) return false;
    // A word is a command (or a mistyped one, answered with the nearest);
    // other options (-platform, -display ...) are the window's, for Qt.
    if (argv[1][0] != '-' || IsOption(argv[1])) return true;
    // A mistyped option before a command (--jsn update) is the command
    // line's too, told what it got wrong rather than sent to the window.
    for (int i = 2; i < argc; ++i)
        if (FindCommand(argv[i]) != nullptr) return true;
    return false;
}

// Order matters: a parse error wins over everything, then the version, then help, and only then
// does the command run, so a line that parses with the version flag set prints the version without
// running its command.
int Run(int argc, char** argv) {
    // Comes before Parse, so it is in force even for the usage messages printed below.
    ShieldFromOutput();
    Options options;
    if (const auto error = Parse(argc, argv, options)) {
        Complain(error->message);
        const CommandInfo* info = InfoOf(error->command);
        // A parse error tied to a known command shows that command's usage; one tied to help or to
        // no command shows the general usage. Either way the status is kExitUsage, 2.
        if (info != nullptr && info->command != Command::Help)
            std::fprintf(stderr, "usage: %s\n(vizor %s --help tells more)\n", info->usage,
                         info->name);
        else
            std::fprintf(stderr, "%s(vizor --help tells more)\n", Usage().c_str());
        return kExitUsage;
    }
    if (options.version) {
        std::printf("vizor %s\n", kVersion);
        return kExitOk;
    }
    // `vizor help update` prints the update command's own help; the name is looked up again by
    // FindCommand.
    if (options.command == Command::Help && !options.arguments.empty()) {
        std::fputs(CommandHelp(*FindCommand(options.arguments[0])).c_str(), stdout);
        return kExitOk;
    }
    // `vizor update --help` gives the update command's help, while --help with no command, or the
    // help command alone, gives the general text.
    if (options.help || options.command == Command::Help) {
        const CommandInfo* info = InfoOf(options.command);
        std::fputs(
            (info != nullptr && info->command != Command::Help ? CommandHelp(*info) : GeneralHelp())
                .c_str(),
            stdout);
        return kExitOk;
    }
    const CommandInfo* info = InfoOf(options.command);
    // Help cannot arrive here, because both help branches returned above; an entry with no run
    // function yields kExitUsage instead of a call.
    return info != nullptr && info->run != nullptr ? info->run(options) : kExitUsage;
}

}  // namespace vizor::cli

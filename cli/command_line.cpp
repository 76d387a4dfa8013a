#include "command_line.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "adapter_identity.h"
#include "file_paths.h"
#include "firmware_catalogue.h"
#include "identification.h"
#include "image_check.h"
#include "image_stream.h"
#include "json_event.h"
#include "live_block.h"
#include "log_text.h"
#include "my_messages.h"
#include "output_queue.h"
#include "platform.h"
#include "port_watch.h"
#include "scomm.h"
#include "stop_signals.h"
#include "system_places.h"
#include "terminal.h"
#include "recovery_check.h"
#include "update_history.h"
#include "update_log.h"
#include "update_session.h"

namespace vizor::cli {
namespace {

using Json = nlohmann::ordered_json;

constexpr const char* kVersion = "2.0.15";
constexpr auto kTick = std::chrono::milliseconds(50);
// The live lines change at most this often: enough to see them move,
// little enough that a typescript or a slow link is not flooded.
constexpr auto kRedrawEvery = std::chrono::milliseconds(100);
// Piped output has no live line: a reminder this often tells a reader of
// the log that the panel still waits for its reset.
constexpr auto kResetReminderEvery = std::chrono::seconds(30);
// How long the last lines may take to reach a reader at exit: a reader that
// stopped reading must not hold the end for ever.
constexpr auto kOutputFlushLimit = std::chrono::seconds(3);
// Without --wait-loader: long enough for an installer to reach the panel's
// reset, short enough that a production line hears of a panel never reset.
constexpr int kDefaultWaitLoaderSeconds = 300;

// Exit statuses.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// --- the commands and their options ---

enum class Command : uint8_t { None, Update, Identify, Check, Ports, Help, Recover, History };

constexpr unsigned kOnUpdate = 1, kOnIdentify = 2, kOnCheck = 4, kOnPorts = 8, kOnHelp = 16,
                   kOnRecover = 32, kOnHistory = 64;
constexpr unsigned kOnAll =
    kOnUpdate | kOnIdentify | kOnCheck | kOnPorts | kOnHelp | kOnRecover | kOnHistory;

struct CommandInfo {
    Command command;
    const char* name;
    unsigned bit;
    const char* usage;
    const char* help;
};

const CommandInfo kCommands[] = {
    {Command::Update, "update", kOnUpdate,
     "vizor update PORT... [--language L] [--data DIR] [--wait-loader SECONDS]\n"
     "             [--json] [-q | -v]",
     "The whole update on each port, all at once: identify the panel, wait for\n"
     "its boot loader (reset the panel when asked), send the image, report the\n"
     "verdict. Exit status 0 only when every panel took its image, 1 when one\n"
     "did not.\n"},
    {Command::Identify, "identify", kOnIdentify,
     "vizor identify PORT [--language L] [--data DIR] [--json]",
     "Reads the panel's identification: brand, language, the image an update\n"
     "would send and whether it can be read. Exit status 0 only when the panel\n"
     "can be updated.\n"},
    {Command::Recover, "recover", kOnRecover,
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
    {Command::History, "history", kOnHistory, "vizor history [--port PORT] [--last N] [--json]",
     "The last updates of this user, from both front ends, newest last:\n"
     "time, port, adapter, brand, language, image with its SHA-256, lines,\n"
     "time taken and verdict. Exit status 1 when the history cannot be read.\n"},
    {Command::Check, "check", kOnCheck, "vizor check IMAGE [IMAGE...] [--json]",
     "What an update would send of each image file: lines, record types,\n"
     "checksum errors, data bytes, SHA-256 and the time it takes. Exit status 1\n"
     "when an image would not reach the loader intact.\n"},
    {Command::Ports, "ports", kOnPorts, "vizor ports [--watch] [--json]",
     "The ports COM1 to COM8, their devices, the adapters behind them and\n"
     "whether they open. With --watch, then every adapter that comes or goes,\n"
     "until Ctrl-C or until the reader of the output goes away (status 0).\n"},
    {Command::Help, "help", kOnHelp, "vizor help [COMMAND]", "This text, or a command's.\n"},
};

const CommandInfo* FindCommand(const std::string& name) {
    for (const CommandInfo& info : kCommands)
        if (name == info.name) return &info;
    return nullptr;
}
const CommandInfo* InfoOf(Command command) {
    for (const CommandInfo& info : kCommands)
        if (info.command == command) return &info;
    return nullptr;
}

struct OptionInfo {
    const char* name;    // "--json"
    const char* letter;  // "-q", or nullptr
    const char* value;   // what it takes ("SECONDS"), or nullptr
    unsigned commands;   // where it means something
    const char* help;
    // What follows `help` that each system says its own way, or nullptr.
    const char* (*systemHelp)() = nullptr;
};

const OptionInfo kOptions[] = {
    {"--brand", nullptr, "B", kOnRecover,
     "the panel's brand as the catalogue names it (Vexa, VexaUK, Morva,\n"
     "Dromisan, Taveros, Quelts, AmboRit). Without it: the brand of the\n"
     "half-written update on the port."},
    {"--language", nullptr, "L", kOnUpdate | kOnIdentify | kOnRecover,
     "the window's language menu: a number 1 to 24 or a menu entry\n"
     "(ITALIANO, ENGLISH, GERMAN ...). It chooses the image's language\n"
     "whatever the panel says, and the messages' language (Italian or\n"
     "English). Without it the panel's language decides and messages are\n"
     "in English. For recover also the catalogue's name (Inglese,\n"
     "Tedesco ...); without it, the half-written update's language."},
    {"--yes", "-y", nullptr, kOnRecover,
     "no question before a recovery on a terminal (none is asked\n"
     "elsewhere)."},
    {"--image", nullptr, "FILE", kOnRecover,
     "the image file to send, whatever the history recorded and the image\n"
     "folders hold (the catalogue's row for the brand and language must\n"
     "exist)."},
    {"--force", nullptr, nullptr, kOnRecover,
     "send the image even to a panel that answers its identification."},
    {"--port", nullptr, "PORT", kOnHistory,
     "only the updates on this port: COM1 to COM8 or a device path, the\n"
     "device behind it matching too."},
    {"--last", nullptr, "N", kOnHistory, "the last N updates (20 by default)."},
    {"--data", nullptr, "DIR", kOnUpdate | kOnIdentify | kOnRecover,
     "the folder of the firmware images. Without it: VIZOR_DATA, else ", DataFoldersHelp},
    {"--wait-loader", nullptr, "SECONDS", kOnUpdate | kOnRecover,
     "how long a panel may take, from the request to reset it, to start\n"
     "its boot loader; after that nothing is sent to it and its verdict is\n"
     "no-loader (exit status 1). 300 by default; 0 waits for ever."},
    {"--watch", nullptr, nullptr, kOnPorts,
     "after the list, every serial device that comes or goes, with its\n"
     "adapter, until Ctrl-C."},
    {"--json", nullptr, nullptr,
     kOnUpdate | kOnIdentify | kOnCheck | kOnPorts | kOnRecover | kOnHistory,
     "one JSON object a line, for other programs (man vizor lists the\n"
     "fields)."},
    {"--quiet", "-q", nullptr, kOnAll, "only the verdicts and the errors."},
    {"--verbose", "-v", nullptr, kOnAll,
     "every log line, with the wire trace of the loader's answers."},
    {"--help", "-h", nullptr, kOnAll, "this text, or the command's."},
    {"--version", "-V", nullptr, kOnAll, "the version."},
};

const OptionInfo* FindOption(const std::string& name) {
    for (const OptionInfo& info : kOptions)
        if (name == info.name || (info.letter != nullptr && name == info.letter)) return &info;
    return nullptr;
}

const char* const kIntro = "Updates the firmware of alarm control panels over a serial line.\n";

std::string MoreHelp() {
    return std::string(PortHelp()) +
           "Options go before or after\n"
           "the command; -- ends them.\n"
           "\n"
           "Results go to standard output, diagnostics to standard error. Exit\n"
           "status 2 says the command line was wrong (an unknown option, a port that\n"
           "is not one or does not open, a missing image folder, the same device\n"
           "named twice); nothing was opened or sent.\n"
           "\n" +
           StopHelp() + StateFolderHelp() +
           "history there (history.jsonl); update and identify say first when the\n"
           "history shows a panel left half-written on their port.\n";
}

// `text` as lines of at most `width` columns, each after `indent` blanks
// but the first.
std::string Wrap(const std::string& text, std::size_t width, std::size_t indent) {
    std::string out, line;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find_first_of(" \n", start);
        if (end == std::string::npos) end = text.size();
        const std::string word = text.substr(start, end - start);
        start = end + 1;
        if (word.empty()) continue;
        if (!line.empty() && line.size() + 1 + word.size() > width) {
            out += line + "\n" + std::string(indent, ' ');
            line.clear();
        }
        line += (line.empty() ? "" : " ") + word;
    }
    return out + line;
}

std::string OptionsHelp(unsigned commands) {
    constexpr std::size_t kIndent = 20;
    std::string text;
    for (const OptionInfo& info : kOptions) {
        if ((info.commands & commands) == 0) continue;
        std::string head = "  ";
        if (info.letter != nullptr) head += std::string(info.letter) + ", ";
        head += info.name;
        if (info.value != nullptr) head += std::string(" ") + info.value;
        head += head.size() < kIndent ? std::string(kIndent - head.size(), ' ')
                                      : "\n" + std::string(kIndent, ' ');
        const std::string help =
            std::string(info.help) + (info.systemHelp != nullptr ? info.systemHelp() : "");
        text += head + Wrap(help, 78 - kIndent, kIndent) + "\n";
    }
    return text;
}

std::string Usage() {
    std::string text = "usage: vizor                       open the window\n";
    for (const CommandInfo& info : kCommands) text += std::string("       ") + info.usage + "\n";
    return text + "       vizor --help | --version\n";
}

std::string GeneralHelp() {
    std::string text = Usage() + "\n" + kIntro + "\nCommands:\n";
    for (const CommandInfo& info : kCommands) {
        if (info.command == Command::Help) continue;
        text += std::string("  ") + info.name + "\n";
        std::string help = info.help;
        std::size_t start = 0;
        while (start < help.size()) {
            const std::size_t end = help.find('\n', start);
            text += "      " + help.substr(start, end - start) + "\n";
            start = end + 1;
        }
    }
    text += "\nOptions:\n" + OptionsHelp(kOnAll) + "\n" + MoreHelp();
    text += "\nvizor COMMAND --help (or vizor help COMMAND) tells of one command.\n";
    return text;
}

std::string CommandHelp(const CommandInfo& info) {
    return std::string("usage: ") + info.usage + "\n\n" + info.help + "\nOptions:\n" +
           OptionsHelp(info.bit) + "\n" + MoreHelp();
}

// Edit distance, for "did you mean".
std::size_t Distance(const std::string& a, const std::string& b) {
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t above = row[j];
            row[j] =
                std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// The closest of `names` to a mistyped `word`, or "" when none is close.
template <typename Names>
std::string Closest(const std::string& word, const Names& names) {
    std::string best;
    std::size_t bestDistance = 3;  // two slips at most
    for (const std::string& name : names) {
        const std::size_t d = Distance(word, name);
        if (d < bestDistance) best = name, bestDistance = d;
    }
    return best;
}

std::string Upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

struct Options {
    Command command = Command::None;
    std::vector<std::string> arguments;  // after the command
    std::optional<uint8_t> language;
    std::optional<std::string> languageText;  // --language as typed
    std::optional<std::string> brand;         // --brand
    std::optional<std::string> historyPort;   // --port
    int last = 20;                            // --last
    bool yes = false;
    bool force = false;                   // --force
    std::optional<std::string> image;     // --image
    std::optional<std::string> data;
    bool json = false;
    bool watch = false;
    bool quiet = false;
    bool verbose = false;
    bool help = false;
    bool version = false;
    std::optional<int> waitLoaderSeconds;  // --wait-loader; 0 waits for ever
    std::vector<const OptionInfo*> given;
};

// What the user typed wrong: said with the usage of the command.
struct UsageError {
    std::string message;
    Command command = Command::None;
};

std::optional<uint8_t> ParseLanguage(const std::string& value) {
    char* end = nullptr;
    const long number = std::strtol(value.c_str(), &end, 10);
    if (end != value.c_str() && *end == '\0' && number >= 1 &&
        number <= my_messages::kLanguageCount)
        return static_cast<uint8_t>(number);
    for (int n = 1; n <= my_messages::kLanguageCount; ++n)
        if (Upper(value) == my_messages::LanguageMenuEntry(n).caption)
            return static_cast<uint8_t>(n);
    return std::nullopt;
}

std::optional<UsageError> TakeValue(const OptionInfo& option, const std::string& value,
                                    Options& options) {
    const std::string name = option.name;
    if (name == "--data") {
        options.data = value;
    } else if (name == "--language") {
        // Judged once the command is known: recover also takes the
        // catalogue's names.
        options.language = ParseLanguage(value);
        options.languageText = value;
    } else if (name == "--brand") {
        options.brand = value;
    } else if (name == "--image") {
        options.image = value;
    } else if (name == "--port") {
        options.historyPort = value;
    } else if (name == "--last") {
        char* end = nullptr;
        errno = 0;
        const long count = std::strtol(value.c_str(), &end, 10);
        if (value.empty() || !std::isdigit(static_cast<unsigned char>(value[0])) || *end != '\0' ||
            errno != 0 || count < 1 || count > 1000000)
            return UsageError{"--last: not a number of updates from 1 on: " + value};
        options.last = static_cast<int>(count);
    } else if (name == "--wait-loader") {
        char* end = nullptr;
        errno = 0;
        const long seconds = std::strtol(value.c_str(), &end, 10);
        // A day is far past any panel's reset; more is a typing slip.
        if (value.empty() || !std::isdigit(static_cast<unsigned char>(value[0])) || *end != '\0' ||
            errno != 0 || seconds > 86400)
            return UsageError{"--wait-loader: not a number of seconds from 0 to 86400: " + value};
        options.waitLoaderSeconds = static_cast<int>(seconds);
    }
    return std::nullopt;
}

void TakeFlag(const OptionInfo& option, Options& options) {
    const std::string name = option.name;
    if (name == "--json") options.json = true;
    if (name == "--watch") options.watch = true;
    if (name == "--yes") options.yes = true;
    if (name == "--force") options.force = true;
    if (name == "--quiet") options.quiet = true;
    if (name == "--verbose") options.verbose = true;
    if (name == "--help") options.help = true;
    if (name == "--version") options.version = true;
}

// Options anywhere, as git takes them; the first word is the command.
std::optional<UsageError> Parse(int argc, char** argv, Options& options) {
    bool optionsOver = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (!optionsOver && arg == "--") {
            optionsOver = true;
            continue;
        }
        if (!optionsOver && arg.size() > 1 && arg[0] == '-') {
            std::optional<std::string> inlineValue;
            if (const std::size_t eq = arg.find('=');
                arg.rfind("--", 0) == 0 && eq != std::string::npos) {
                inlineValue = arg.substr(eq + 1);
                arg.resize(eq);
            }
            const OptionInfo* option = FindOption(arg);
            if (option == nullptr) {
                std::vector<std::string> names;
                for (const OptionInfo& info : kOptions) names.emplace_back(info.name);
                const std::string near = arg.rfind("--", 0) == 0 ? Closest(arg, names) : "";
                return UsageError{"unknown option: " + arg +
                                      (near.empty() ? "" : " (did you mean " + near + "?)"),
                                  options.command};
            }
            options.given.push_back(option);
            if (option->value == nullptr) {
                if (inlineValue) return UsageError{arg + " takes no value", options.command};
                TakeFlag(*option, options);
                continue;
            }
            std::string value;
            if (inlineValue) {
                value = *inlineValue;
            } else if (i + 1 < argc && !(argv[i + 1][0] == '-' && argv[i + 1][1] != '\0')) {
                // An option in its place (--data --json) is a value forgotten,
                // not a folder; --data=--odd names one that starts so.
                value = argv[++i];
            } else {
                const std::string valueName = option->value;
                const std::string what = valueName == "DIR"       ? "a folder"
                                         : valueName == "SECONDS" ? "a number of seconds"
                                         : valueName == "B"       ? "a brand"
                                         : valueName == "PORT"    ? "a port"
                                         : valueName == "N"       ? "a number"
                                                                  : "a language";
                return UsageError{arg + " needs " + what, options.command};
            }
            if (auto error = TakeValue(*option, value, options)) {
                error->command = options.command;
                return error;
            }
            continue;
        }
        if (options.command != Command::None) {
            options.arguments.push_back(arg);
            continue;
        }
        if (const CommandInfo* info = FindCommand(arg)) {
            options.command = info->command;
            continue;
        }
        std::vector<std::string> names;
        for (const CommandInfo& info : kCommands) names.emplace_back(info.name);
        const std::string near = Closest(arg, names);
        return UsageError{"unknown command: " + arg +
                          (near.empty() ? "" : " (did you mean vizor " + near + "?)")};
    }
    if (options.help || options.version) return std::nullopt;
    const CommandInfo* info = InfoOf(options.command);
    if (info == nullptr) return UsageError{"name a command"};
    for (const OptionInfo* option : options.given)
        if ((option->commands & info->bit) == 0)
            return UsageError{
                std::string(option->name) + " is not an option of vizor " + info->name,
                options.command};
    if (options.languageText && !options.language && options.command != Command::Recover)
        return UsageError{
            "unknown language: " + *options.languageText + " (1 to 24, or a menu entry)",
            options.command};
    const std::size_t count = options.arguments.size();
    const auto extra = [&](std::size_t allowed) {
        return UsageError{"unexpected " + options.arguments[allowed], options.command};
    };
    switch (options.command) {
        case Command::Update:
            if (count == 0) return UsageError{"name at least one port", options.command};
            break;
        case Command::Identify:
            if (count == 0) return UsageError{"name one port", options.command};
            if (count > 1) return extra(1);
            break;
        case Command::Check:
            if (count == 0) return UsageError{"name at least one image", options.command};
            break;
        case Command::Recover:
            if (count == 0) return UsageError{"name one port", options.command};
            if (count > 1) return extra(1);
            break;
        case Command::Ports:
        case Command::History:
            if (count > 0) return extra(0);
            break;
        case Command::Help:
            if (count > 1) return extra(1);
            if (count == 1 && FindCommand(options.arguments[0]) == nullptr)
                return UsageError{"no such command: " + options.arguments[0], options.command};
            break;
        case Command::None:
            break;
    }
    return std::nullopt;
}

bool IsOption(const char* arg) {
    std::string text = arg;
    if (text == "--") return true;
    if (const std::size_t eq = text.find('='); eq != std::string::npos) text.resize(eq);
    return FindOption(text) != nullptr;
}

// --- small words ---

// printf into a string of any length.
[[gnu::format(printf, 1, 2)]] std::string Format(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    va_list again;
    va_copy(again, arguments);
    const int length = std::vsnprintf(nullptr, 0, format, arguments);
    va_end(arguments);
    std::string text(static_cast<std::size_t>(std::max(length, 0)) + 1, '\0');
    std::vsnprintf(text.data(), text.size(), format, again);
    va_end(again);
    text.resize(text.size() - 1);
    return text;
}

std::string Duration(double seconds) {
    const int total = static_cast<int>(seconds + 0.5);
    char text[32];
    std::snprintf(text, sizeof text, "%d:%02d", total / 60, total % 60);
    return text;
}

// Seconds as JSON gives them everywhere: to a tenth.
double Tenths(double seconds) { return std::round(seconds * 10) / 10; }

void Say(const std::string& text) { std::fprintf(stdout, "%s\n", text.c_str()); }
void Complain(const std::string& text) { std::fprintf(stderr, "vizor: %s\n", text.c_str()); }

// The language messages are shown in: the chosen one, else English.
uint8_t MessageLanguage(const Options& options) { return options.language.value_or(2); }

std::string Render(const LogLine& line, uint8_t language) {
    switch (line.kind) {
        case LogLine::Kind::Empty:
            return {};
        case LogLine::Kind::Message:
            return MessageLine(language, line.message);
        case LogLine::Kind::Text:
            return line.text;
    }
    return {};
}

// Catalogue messages as one line ("Comunication error !!! Please check ...").
std::string Paragraph(std::initializer_list<int> numbers, uint8_t language) {
    std::string text;
    for (int n : numbers) {
        const std::string line = MessageLine(language, n);
        if (line.empty()) continue;
        text += (text.empty() ? "" : " ") + line;
    }
    return text;
}

// The wire trace of the loader's side: "." a tick without the burst, "#" a
// byte of it that was not the sync byte. Shown with -v only.
bool IsTrace(const LogLine& line) {
    return line.kind == LogLine::Kind::Text && (line.text == "." || line.text == "#");
}

// --- ports and folders, looked at before anything opens ---

// COM1..COM8 or a device path; on Windows the system's port names.
std::optional<std::string> ParsePort(const std::string& text, PortRef& port) {
    if (const std::optional<std::string> named = SystemPort(text)) {
        port = PortRef{0, *named};
        return std::nullopt;
    }
    const std::string upper = Upper(text);
    if (upper.size() == 4 && upper.rfind("COM", 0) == 0 && upper[3] >= '1' && upper[3] <= '8') {
        port = PortRef{upper[3] - '0', {}};
        if (scomm::PortDevicePath(port.number).empty())
            return upper + " has no device (see vizor ports)";
        return std::nullopt;
    }
    if (text.find('/') != std::string::npos) {
        port = PortRef{0, text};
        return std::nullopt;
    }
    return "not a port: " + text + " (" + PortForms() + ")";
}

std::string DevicePath(const PortRef& port) {
    return port.device.empty() ? scomm::PortDevicePath(port.number) : port.device;
}

// Why the port does not open, or nothing: said before any identification,
// so a wrong name is not heard of only after the read's 2 s. Opening a
// device puts its line settings back when it closes.
std::optional<std::string> OpenProblem(const PortRef& port) {
    scomm::TComm comm;
    scomm::CommSetDefaults(comm, port.number);
    const bool opened =
        port.device.empty() ? scomm::CommProbe(comm) : scomm::CommOpenDevice(comm, port.device);
    if (opened) {
        scomm::CommClose(comm);
        return std::nullopt;
    }
    if (!port.device.empty()) comm.Device = port.device;
    return scomm::DescribeOpenFailure(comm);
}

// Two arguments that reach one device (COM1 and the path it stands for, a
// link and its target) would run two sessions on one panel, each reading
// the other's answers: found before any port opens.
std::optional<std::string> DeviceTwice(const std::vector<std::string>& arguments,
                                       const std::vector<PortRef>& ports) {
    std::vector<std::optional<std::string>> devices;
    for (const PortRef& port : ports) devices.push_back(DeviceKey(DevicePath(port)));
    for (std::size_t later = 1; later < ports.size(); ++later) {
        for (std::size_t earlier = 0; earlier < later; ++earlier) {
            if (!devices[later] || devices[later] != devices[earlier]) continue;
            const std::string device = DeviceShownAs(DevicePath(ports[later]));
            return arguments[earlier] + " and " + arguments[later] + " are the same device (" +
                   device + "); name each panel's port once";
        }
    }
    return std::nullopt;
}

// An image folder named and missing is a slip of the user's, said before
// a panel is asked anything.
std::optional<std::string> FolderProblem(const Options& options) {
    if (options.data && !IsFolder(*options.data))
        return "--data " + *options.data + ": no such folder";
    if (!options.data) {
        const std::optional<std::string> fromEnvironment = EnvironmentValue("VIZOR_DATA");
        if (fromEnvironment && !fromEnvironment->empty() && !IsFolder(*fromEnvironment))
            return "VIZOR_DATA=" + *fromEnvironment + ": no such folder";
    }
    return std::nullopt;
}

// The ports of the command line, each checked; nothing when one is wrong
// (said on standard error).
std::optional<std::vector<PortRef>> PortsToUse(const Options& options) {
    std::vector<PortRef> ports;
    for (const std::string& text : options.arguments) {
        PortRef port;
        if (auto problem = ParsePort(text, port)) {
            Complain(*problem);
            return std::nullopt;
        }
        ports.push_back(port);
    }
    if (auto problem = DeviceTwice(options.arguments, ports)) {
        Complain(*problem);
        return std::nullopt;
    }
    if (auto problem = FolderProblem(options)) {
        Complain(*problem);
        return std::nullopt;
    }
    bool allOpen = true;
    for (const PortRef& port : ports) {
        if (auto problem = OpenProblem(port)) {
            Complain(*problem);
            allOpen = false;
        }
    }
    if (!allOpen) return std::nullopt;
    return ports;
}

// --- ports ---

struct PortState {
    std::string device;  // "" when the number has none
    std::string state;   // "available", "unavailable", "no-device"
    std::string reason;  // why it does not open, or ""
    scomm::AdapterIdentity adapter;
};

PortState LookAtPort(const scomm::ListedPort& listed) {
    PortState port;
    port.device = listed.device;
    if (port.device.empty()) {
        port.state = "no-device";
        return port;
    }
    port.adapter = scomm::ReadAdapterIdentity(port.device);
    scomm::TComm comm;
    scomm::CommSetDefaults(comm, listed.entry);
    if (listed.entry != 0 ? scomm::CommProbe(comm) : scomm::CommProbeDevice(comm, listed.device)) {
        port.state = "available";
    } else {
        port.state = "unavailable";
        port.reason = scomm::DescribeOpenFailure(comm);
    }
    return port;
}

// The adapter behind a device, or null when nothing is known of it.
Json AdapterObject(const scomm::AdapterIdentity& adapter) {
    const std::string description = adapter.Describe();
    if (description.empty()) return nullptr;
    Json object = Json::object();
    object["description"] = description;
    object["usb"] = adapter.usb;
    object["vendor_id"] = TextOrNull(adapter.vendorId);
    object["product_id"] = TextOrNull(adapter.productId);
    object["manufacturer"] = TextOrNull(adapter.manufacturer);
    object["product"] = TextOrNull(adapter.product);
    object["serial"] = TextOrNull(adapter.serial);
    object["interface"] = TextOrNull(adapter.interfaceNumber);
    object["driver"] = TextOrNull(adapter.driver);
    object["by_id"] = TextOrNull(adapter.byIdLink);
    return object;
}

// One port's object: the one place its fields are named.
Json PortObject(const scomm::ListedPort& listed, const PortState& port) {
    Json object = JsonEvent("port", listed.name);
    object["number"] = listed.number != 0 ? Json(listed.number) : Json();
    object["device"] = TextOrNull(port.device);
    object["state"] = port.state;
    object["reason"] = TextOrNull(port.reason);
    object["adapter"] = AdapterObject(port.adapter);
    return object;
}

// The watch starts before the list is made: a device that comes while the
// list is made is in the list or among the changes, never in neither.
std::unique_ptr<scomm::PortWatcher> StartWatch() {
    scomm::PortWatchOptions watch;
    watch.fixed = scomm::PortsNamed();
    if (watch.fixed) watch.named = scomm::Ports();
    auto watcher = std::make_unique<scomm::PortWatcher>(watch);
    (void)watcher->Changes();
    return watcher;
}

// Every serial device that comes or goes, until a termination signal: for
// production lines that script around adapters being plugged in.
int WatchPorts(const Options& options, scomm::PortWatcher& watcher) {
    if (!watcher.Problem().empty()) Complain("ports: " + watcher.Problem());
    if (!watcher.Watching()) return kExitFailed;
    CatchTerminationSignals();
    // A reader that went away (`| head -1`) ends the watch as Ctrl-C does,
    // with 0: nobody is left to tell, and leaving is how a script is done
    // with it. Output that fails otherwise (a full disk) is a failure.
    const auto flushed = [](int& status) {
        if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return true;
        status = errno == EPIPE ? kExitOk : kExitFailed;
        if (status != kExitOk) Complain(std::string("ports: standard output: ") + std::strerror(errno));
        return false;
    };
    int status = kExitOk;
    // The list above already shows what is there: only changes from here,
    // and a script reading a pipe sees that list now, not at the end.
    if (!flushed(status)) return status;
    for (;;) {
        if (!TakeSignals().empty() || ReaderGone(STDOUT_FILENO)) break;
        if (!watcher.Wait(200)) continue;
        for (const scomm::PortChange& change : watcher.Changes()) {
            const bool arrived = change.kind == scomm::PortChange::Kind::Arrived;
            if (!arrived && change.kind != scomm::PortChange::Kind::Departed) continue;
            const scomm::AdapterIdentity adapter =
                arrived ? scomm::ReadAdapterIdentity(change.device) : scomm::AdapterIdentity{};
            if (options.json) {
                Json object = JsonEvent(arrived ? "port-arrived" : "port-departed", std::nullopt);
                object["device"] = change.device;
                object["key"] = TextOrNull(change.key);
                object["reason"] = TextOrNull(change.reason);
                object["adapter"] = AdapterObject(adapter);
                Say(JsonLine(object));
            } else {
                const std::string description = adapter.Describe();
                Say(std::string(arrived ? "arrived: " : "departed: ") + change.device +
                    (description.empty() ? "" : ", " + description) +
                    (change.reason.empty() ? "" : " (" + change.reason + ")"));
            }
            if (!flushed(status)) return status;
        }
    }
    return status;
}

int Ports(const Options& options) {
    std::unique_ptr<scomm::PortWatcher> watcher = options.watch ? StartWatch() : nullptr;
    if (!options.json && !options.quiet) std::printf("%-5s %-40s %s\n", "port", "device", "state");
    for (const scomm::ListedPort& listed : scomm::ListedPorts()) {
        const PortState port = LookAtPort(listed);
        if (options.json) {
            Say(JsonLine(PortObject(listed, port)));
        } else if (!options.quiet || port.state == "available") {
            const std::string adapter = port.adapter.Describe();
            std::printf("%-5s %-40s %s%s\n", listed.name.c_str(),
                        port.device.empty() ? "-" : port.device.c_str(),
                        port.state == "available"   ? "available"
                        : port.state == "no-device" ? "no device"
                                                    : port.reason.c_str(),
                        adapter.empty() ? "" : ("  (" + adapter + ")").c_str());
        }
    }
    for (const std::string& console : scomm::ConsolesLeftOut()) {
        if (options.json) {
            Json object = JsonEvent("left-out", std::nullopt);
            object["device"] = console;
            object["reason"] = "the system console (VIZOR_PORTS can name it)";
            Say(JsonLine(object));
        } else {
            std::fprintf(stderr,
                         "vizor: %s is the system console: left out of the ports (VIZOR_PORTS can "
                         "name it)\n",
                         console.c_str());
        }
    }
    for (const std::string& extra : scomm::PortEntriesIgnored()) {
        if (options.json) {
            Json object = JsonEvent("left-out", std::nullopt);
            object["device"] = extra;
            object["reason"] = "VIZOR_PORTS names more than eight devices";
            Say(JsonLine(object));
        } else {
            std::fprintf(stderr,
                         "vizor: %s: VIZOR_PORTS names more than eight devices; this one has no "
                         "port number\n",
                         extra.c_str());
        }
    }
    if (watcher != nullptr) return WatchPorts(options, *watcher);
    return kExitOk;
}

// --- check ---

int Check(const Options& options) {
    scomm::TComm standard;
    scomm::CommSetDefaults(standard, 1);
    const auto characterTime = scomm::CommCharacterTime(standard);
    bool allOk = true;
    const TrustPolicy policy = CurrentTrustPolicy();
    for (const std::string& path : options.arguments) {
        const ImageCheck check = CheckImage(path, characterTime, kLinePause);
        // As an update would judge it against the list beside it.
        std::optional<ImageAuthenticity> vouched;
        if (check.error.empty()) vouched = JudgeImageAuthenticity(path, check.sha256, policy);
        const bool ok = check.Ok() && !(vouched && vouched->Refused());
        allOk = allOk && ok;
        if (options.json) {
            Json object = JsonEvent("check", std::nullopt);
            object["image"] = path;
            object["ok"] = ok;
            object["error"] = TextOrNull(check.error);
            object["lines"] = check.lines;
            object["empty_lines"] = check.emptyLines;
            Json records = Json::object();
            for (std::size_t t = 0; t < check.recordTypes.size(); ++t)
                if (check.recordTypes[t] != 0)
                    records["S" + std::to_string(t)] = check.recordTypes[t];
            object["records"] = records;
            object["not_srecords"] = check.notSRecords;
            object["bad_checksums"] = check.badChecksums;
            object["data_bytes"] = check.dataBytes;
            object["size"] = check.error.empty() ? Json(check.size) : Json();
            object["sha256"] = TextOrNull(check.sha256);
            object["seconds"] = Tenths(check.seconds);
            object["problems"] = check.problems;
            object["authenticity"] = vouched ? AuthenticityObject(*vouched) : Json();
            Say(JsonLine(object));
            continue;
        }
        if (options.quiet) {
            std::printf("%s: %s\n", path.c_str(), ok ? "OK" : "NOT OK");
            continue;
        }
        std::printf("%s\n", path.c_str());
        if (!check.error.empty()) {
            std::printf("  cannot be read: %s\n  NOT OK\n", check.error.c_str());
            continue;
        }
        std::printf("  lines: %lld", static_cast<long long>(check.lines));
        if (check.emptyLines > 0)
            std::printf(" (%lld empty)", static_cast<long long>(check.emptyLines));
        std::printf("\n  records:");
        for (std::size_t t = 0; t < check.recordTypes.size(); ++t)
            if (check.recordTypes[t] > 0)
                std::printf(" S%zu %lld", t, static_cast<long long>(check.recordTypes[t]));
        std::printf("\n  data bytes: %lld\n", static_cast<long long>(check.dataBytes));
        std::printf("  size: %lld bytes\n  sha256: %s\n", static_cast<long long>(check.size),
                    check.sha256.c_str());
        std::printf("  checksum list: %s\n", vouched->Describe().c_str());
        std::printf("  not S-records: %lld, bad checksums: %lld\n",
                    static_cast<long long>(check.notSRecords),
                    static_cast<long long>(check.badChecksums));
        for (const std::string& p : check.problems) std::printf("  %s\n", p.c_str());
        std::printf("  time at 115200 8E1 with 3 ms after each line: %s (%.1f s)\n",
                    Duration(check.seconds).c_str(), check.seconds);
        std::printf("  %s\n", ok ? "OK" : check.lines == 0 ? "NOT OK: empty" : "NOT OK");
    }
    return allOk ? kExitOk : kExitFailed;
}

// --- the history: a panel left half-written ---

// The history's "start" time as a table shows it: "2026-12-12 10:00:00".
std::string ShortTime(const std::string& iso) {
    if (iso.size() < 19) return iso.empty() ? "-" : iso;
    return iso.substr(0, 10) + " " + iso.substr(11, 8);
}

std::string FileName(const std::string& path) { return FileNameOf(path); }

Json HalfWrittenObject(const PortRef& port, const HistorySession& found, const std::string& line) {
    Json object = JsonEvent("half-written", port.Name());
    object["device"] = TextOrNull(found.device);
    object["brand"] = found.brand;
    object["language_key"] = found.language;
    object["image"] = found.image;
    object["sha256"] = TextOrNull(found.sha256);
    object["started"] = found.time;
    object["recovery"] = found.recovery;
    object["lines_sent"] = found.ended ? Json(found.linesSent) : Json();
    object["lines"] = found.lines;
    object["verdict"] = found.ended ? Json(found.verdict) : Json();
    object["text"] = line;
    return object;
}

// Before a port is used: a panel the history shows half-written on it is
// said on standard error with the way back (and in JSON as an object of
// its own); the history's own troubles are said once however many ports.
// What the history says changes nothing of what follows. The found
// session of each port, in order.
std::vector<std::optional<HistorySession>> SayHalfWritten(const std::vector<PortRef>& ports,
                                                          const Options& options, bool withAdvice) {
    std::vector<std::optional<HistorySession>> found;
    std::vector<HalfWrittenReport> reports = HalfWrittenOn(ports);
    for (std::size_t n = 0; n < ports.size(); ++n) {
        const PortRef& port = ports[n];
        HalfWrittenReport& report = reports[n];
        for (const std::string& notice : report.notices) Complain(notice);
        if (report.session) {
            const std::string name = port.Name();
            std::string line = report.line;
            if (withAdvice)
                line += "; to bring it back: `vizor recover " + name +
                        "` (reset the panel when asked), or `vizor recover " + name +
                        " --brand B --language L` to name another panel";
            Complain(line);
            if (options.json) Say(JsonLine(HalfWrittenObject(port, *report.session, report.line)));
        }
        found.push_back(std::move(report.session));
    }
    // The sessions' own output goes through a writer of its own.
    std::fflush(stdout);
    std::fflush(stderr);
    return found;
}

// --- identify ---

// The identity fields of an identification, null for a panel that did not
// give one: a default brand is no panel's brand.
void PutIdentity(Json& object, const Identification& found, const Options& options) {
    object["answered"] = found.answered;
    object["updatable"] = found.updatable;
    object["identification"] = found.text;
    object["brand"] = found.updatable ? Json(found.brandKey) : Json();
    object["language_key"] = found.updatable ? Json(found.languageKey) : Json();
    object["language"] = found.updatable ? Json(std::string(my_messages::LanguageName(
                                               found.languageKey, MessageLanguage(options))))
                                         : Json();
    object["language_chosen"] = options.language.has_value();
}

// "the panel's firmware is in English; the German image is sent (--language)",
// or "" when the choice and the panel agree.
std::string LanguageOverride(const Identification& found, const Options& options) {
    if (!options.language || !found.updatable) return {};
    const std::string own = LanguageKeyOf(found.block);
    if (own == found.languageKey) return {};
    const uint8_t reader = MessageLanguage(options);
    return "the panel's firmware is in " + std::string(my_messages::LanguageName(own, reader)) +
           "; the " + std::string(my_messages::LanguageName(found.languageKey, reader)) +
           " image is chosen (--language)";
}

int Identify(const Options& options) {
    const auto ports = PortsToUse(options);
    if (!ports) return kExitUsage;
    const PortRef port = ports->front();
    SayHalfWritten(*ports, options, true);
    // A signal during the read lets it run out its window (a little over
    // 2 s), so the port is closed with its settings put back.
    CatchTerminationSignals();
    const Identification found = IdentifyPanel(port, options.language);
    if (const std::vector<int> signals = TakeSignals(); !signals.empty()) {
        Complain(port.Name() + ": identification stopped by " + SignalName(signals.front()) +
                 "; the port is closed");
        return 128 + signals.front();
    }
    std::string image;
    bool present = false;
    int64_t lines = -1;
    std::string imageError;
    std::optional<ImageAuthenticity> vouched;
    if (found.updatable) {
        // As an update judges it, in one read: checked and counted.
        ImageFile file;
        const PreparedImage prepared =
            PrepareImage(options.data.value_or(""), found.brandKey, found.languageKey, file);
        image = prepared.lookup.path;
        if (prepared.catalogued && !prepared.sha256.empty()) vouched = prepared.authenticity;
        if (!prepared.catalogued) {
            imageError = "no image for this brand and language (REQUESTED VERSION NOT AVAILABLE)";
        } else if (!prepared.problem.empty()) {
            imageError = prepared.problem;
        } else {
            lines = prepared.lines;
            present = true;
        }
    }
    const bool ready = found.updatable && present;
    const uint8_t language = MessageLanguage(options);
    if (options.json) {
        Json object = JsonEvent("identified", port.Name());
        PutIdentity(object, found, options);
        object["image"] = TextOrNull(image);
        object["lines"] = present ? Json(lines) : Json();
        object["authenticity"] = vouched ? AuthenticityObject(*vouched) : Json();
        object["error"] = !found.answered
                              ? Json(found.portFailure.empty() ? Paragraph({17, 18, 19}, language)
                                                               : found.portFailure)
                          : !found.updatable ? Json(Paragraph({3}, language))
                                             : TextOrNull(imageError);
        object["ready"] = ready;
        Say(JsonLine(object));
        return ready ? kExitOk : kExitFailed;
    }
    const std::string name = port.Name();
    if (!found.answered) {
        Say(name + ": " + found.text);
        Say(name + ": no answer: " + Paragraph({17, 18, 19}, language));
        if (!found.portFailure.empty()) Complain(found.portFailure);
        return kExitFailed;
    }
    if (!found.updatable) {
        Say(name + ": " + found.text);
        Say(name + ": " + Paragraph({3}, language));
        return kExitFailed;
    }
    if (!options.quiet) {
        Say(name + ": " + found.text);
        Say("brand:    " + found.brandKey);
        Say("language: " + std::string(my_messages::LanguageName(found.languageKey, language)) +
            (options.language ? " (chosen with --language)" : ""));
        if (const std::string note = LanguageOverride(found, options); !note.empty())
            Say(name + ": " + note);
        if (present)
            Say("image:    " + image + " (" + std::to_string(lines) + " lines" +
                (vouched ? ", " + vouched->Describe() : std::string()) + ")");
        else if (image.empty())
            Say("image:    none for this brand and language (REQUESTED VERSION NOT AVAILABLE)");
        else
            Say("image:    cannot be read: " + imageError);
    }
    Say(ready ? name + ": can be updated" : name + ": cannot be updated");
    return ready ? kExitOk : kExitFailed;
}

// --- update ---

// One port's session and what the command line shows of it.
class PortRun : public SessionObserver {
public:
    using Clock = std::chrono::steady_clock;

    PortRun(PortRef port, const Options& options, const Terminal& terminal, OutputQueue& output)
        : m_port(std::move(port)), m_options(options), m_terminal(terminal), m_output(output) {
        SessionSettings settings;
        settings.imageFolder = options.data.value_or("");
        settings.loaderWaitLimit =
            std::chrono::seconds(options.waitLoaderSeconds.value_or(kDefaultWaitLoaderSeconds));
        session.Configure(std::move(settings));
        // The day log first: whatever drawing does, the log has the line.
        session.AddObserver(&m_file);
        session.AddObserver(&m_history);
        session.AddObserver(this);
        m_file.OnFailure = [this](const std::string& why) { LogFailed(why); };
        m_history.OnFailure = [this](const std::string& why) {
            m_output.Error("vizor: " + m_port.Name() +
                           ": the update history cannot be written: " + why);
        };
    }
    ~PortRun() override {
        session.Shutdown();
        session.RemoveObserver(&m_file);
        session.RemoveObserver(&m_history);
        session.RemoveObserver(this);
    }

    UpdateSession session;
    Clock::time_point started = Clock::now();
    double seconds = 0;
    Progress progress;
    Identification found;
    bool identified = false;
    std::string image;
    int64_t imageLines = 0;  // of the image, once planned

    const PortRef& Port() const { return m_port; }
    bool Over() const {
        return session.LastVerdict().has_value() && !session.IdentificationRunning() &&
               !session.StreamingNow();
    }
    // Plain output (a pipe, a file, TERM=dumb) shows no live line: while the
    // panel waits for its reset, a line says so now and then.
    void Remind(Clock::time_point now) {
        if (m_phase != Phase::AwaitReset || m_terminal.live || m_options.json || m_options.quiet)
            return;
        if (now - m_lastReminder < kResetReminderEvery) return;
        m_lastReminder = now;
        PrintDetail("still waiting for the boot loader: reset the panel (" +
              Duration(std::chrono::duration<double>(now - m_resetAsked).count()) + ")");
    }

    void Logged(const LogLine& line) override {
        if (line.kind == LogLine::Kind::Empty) return;
        if (line.kind == LogLine::Kind::Message) Follow(line.message);
        const bool trace = IsTrace(line);
        if (trace && !m_options.verbose) return;
        const std::string text = Render(line, MessageLanguage(m_options));
        if (m_options.json) {
            if (m_options.quiet) return;
            Json object = Event("log");
            object["message"] = line.kind == LogLine::Kind::Message ? Json(line.message) : Json();
            object["text"] = text;
            object["trace"] = trace;
            if (trace)
                EmitDetail(object);
            else
                Emit(object);
            return;
        }
        if (m_options.quiet) return;
        if (trace)
            PrintDetail(text);
        else
            Print(text);
    }
    void Identified(const Identification& identification) override {
        found = identification;
        identified = true;
        if (m_options.json) {
            if (m_options.quiet) return;
            Json object = Event("identified");
            PutIdentity(object, found, m_options);
            Emit(object);
            return;
        }
        if (const std::string note = LanguageOverride(found, m_options);
            !note.empty() && !m_options.quiet)
            Print(note);
    }
    void ImageChosen(const std::string& path, int64_t lines) override {
        image = path;
        progress.total = lines;
        if (m_options.json && !m_options.quiet) {
            Json object = Event("image");
            object["image"] = path;
            object["lines"] = lines;
            Emit(object);
        }
    }
    // The image is named before the reset is asked for; an update names it
    // again once the loader answers.
    void Planned(const SessionPlan& plan) override {
        imageLines = plan.lines;
        if (image.empty()) image = plan.imagePath;
    }
    void Progressed(const Progress& p) override {
        progress = p;
        if (m_options.quiet) return;
        if (m_options.json) {
            // At most a line a second, and the last one.
            const auto now = Clock::now();
            if (p.sent != p.total && now - m_lastJsonProgress < std::chrono::seconds(1)) return;
            m_lastJsonProgress = now;
            Json object = Event("progress");
            object["sent"] = p.sent;
            object["total"] = p.total;
            object["seconds_left"] = TimeLeftKnown() ? Json(Tenths(p.secondsLeft)) : Json();
            EmitDetail(object);
        } else if (!m_terminal.live && p.total > 0 && p.sent * 10 / p.total != m_lastTenth) {
            // No live line: a plain line every tenth of the image.
            m_lastTenth = p.sent * 10 / p.total;
            std::string line = std::to_string(m_lastTenth * 10) + "% (" + std::to_string(p.sent) +
                               " of " + std::to_string(p.total) + " lines";
            if (TimeLeftKnown() && p.sent < p.total)
                line += ", " + Duration(p.secondsLeft) + " left";
            PrintDetail(line + ")");
        }
    }
    void Ended(Verdict verdict) override {
        seconds = std::chrono::duration<double>(Clock::now() - started).count();
        m_phase = Phase::Over;
        if (m_options.json) {
            Json object = Event("verdict");
            object["verdict"] = VerdictName(verdict);
            object["sent"] = session.LinesSent();
            object["total"] = imageLines;
            object["seconds"] = Tenths(seconds);
            Emit(object);
        } else if (m_options.quiet) {
            Print(Verdict(verdict));
        }
    }

    // The live line, at most `columns` wide.
    std::string StatusLine(int columns, Clock::time_point now) const {
        std::string line;
        switch (m_phase) {
            case Phase::Identifying:
                line += session.Recovery() ? "checking the image" : "identifying the panel";
                break;
            case Phase::Preparing:
                line += "identified";
                break;
            case Phase::AwaitReset:
                line += "reset the panel: waiting for the boot loader (" +
                        Duration(std::chrono::duration<double>(now - m_resetAsked).count()) + ")";
                break;
            case Phase::Synchronised:
                line += "boot loader found: waiting for its START";
                break;
            case Phase::Streaming:
                if (progress.total > 0) {
                    line += std::to_string(progress.sent * 100 / progress.total) + "%  (" +
                            std::to_string(progress.sent) + " of " +
                            std::to_string(progress.total) + " lines)";
                    if (progress.sent == progress.total)
                        line += "  waiting for the loader's answer";
                    else if (TimeLeftKnown())
                        line += "  " + Duration(progress.secondsLeft) + " left";
                } else {
                    line += "sending the image";
                }
                break;
            case Phase::Over:
                line += session.LastVerdict() ? VerdictName(*session.LastVerdict()) : "";
                break;
        }
        // What goes on matters more than the whole of a long device name.
        const int forName = std::max(12, columns - 2 - Columns(line));
        return FitToWidth(TailToWidth(m_port.Name(), forName) + "  " + line, columns);
    }

    // The verdict's word, coloured on a terminal.
    std::string Verdict(vizor::Verdict verdict) const {
        const std::string word = VerdictName(verdict);
        return verdict == vizor::Verdict::Success ? Green(word, m_terminal.colour)
                                                  : Red(word, m_terminal.colour);
    }

private:
    enum class Phase : uint8_t {
        Identifying,
        Preparing,
        AwaitReset,
        Synchronised,
        Streaming,
        Over
    };

    // Where the session is, from the catalogue messages it logs: 12 asks
    // for the reset, 6 says the loader's burst came, 7 that START did.
    void Follow(int message) {
        if (message == 12 && m_phase != Phase::AwaitReset) {
            m_phase = Phase::AwaitReset;
            m_resetAsked = m_lastReminder = Clock::now();
        } else if (message == 6) {
            m_phase = Phase::Synchronised;
        } else if (message == 7) {
            m_phase = Phase::Streaming;
        }
    }
    // The estimate means something once lines have gone out at the line's pace.
    bool TimeLeftKnown() const { return progress.sent > 0 && progress.secondsLeft > 0; }

    Json Event(std::string_view kind) const { return JsonEvent(kind, m_port.Name()); }
    void Emit(const Json& object) { m_output.Line(JsonLine(object)); }
    void Print(const std::string& text) { m_output.Line(m_port.Name() + ": " + text); }
    // Trace, progress and reminders: left out while the reader lags.
    void EmitDetail(const Json& object) { m_output.Detail(JsonLine(object)); }
    void PrintDetail(const std::string& text) { m_output.Detail(m_port.Name() + ": " + text); }
    // The day log cannot be written: said once, on standard error; the
    // update goes on.
    void LogFailed(const std::string& why) {
        m_output.Error("vizor: " + m_port.Name() + ": the update log cannot be written: " + why);
    }

    PortRef m_port;
    const Options& m_options;
    const Terminal& m_terminal;
    OutputQueue& m_output;
    UpdateLogFile m_file;
    UpdateHistoryFile m_history{"command line"};
    Phase m_phase = Phase::Identifying;
    Clock::time_point m_resetAsked{};
    Clock::time_point m_lastReminder{};
    int64_t m_lastTenth = 0;
    Clock::time_point m_lastJsonProgress{};
};

// Where trace and progress lines were left out while the reader lagged.
std::string DroppedObject(int64_t count) {
    Json object = JsonEvent("dropped", std::nullopt);
    object["lines"] = count;
    return JsonLine(object);
}

Json SummaryObject(const PortRun& run, const Options& options) {
    Json object = JsonEvent("summary", run.Port().Name());
    const bool known = run.identified && run.found.updatable;
    object["brand"] = known ? Json(run.found.brandKey) : Json();
    object["language_key"] = known ? Json(run.found.languageKey) : Json();
    object["language"] = known ? Json(std::string(my_messages::LanguageName(
                                     run.found.languageKey, MessageLanguage(options))))
                               : Json();
    object["image"] = TextOrNull(run.image);
    object["sent"] = run.session.LinesSent();
    object["total"] = run.imageLines;
    object["seconds"] = Tenths(run.seconds);
    object["verdict"] = VerdictName(*run.session.LastVerdict());
    return object;
}

void PrintTable(const std::vector<std::unique_ptr<PortRun>>& runs, const Options& options,
                OutputQueue& output) {
    std::size_t width = 4;
    for (const auto& run : runs) width = std::max(width, run->Port().Name().size());
    output.Line("");
    output.Line(Format("%-*s  %-9s %-11s %-28s %13s %7s  %s", static_cast<int>(width), "port",
                       "brand", "language", "image", "lines", "time", "verdict"));
    int updated = 0;
    for (const auto& run : runs) {
        const bool known = run->identified && run->found.updatable;
        const std::string language = known ? std::string(my_messages::LanguageName(
                                                 run->found.languageKey, MessageLanguage(options)))
                                           : "-";
        const std::string image =
            run->image.empty() ? "-" : FileNameOf(run->image);
        const std::string lines =
            std::to_string(run->session.LinesSent()) + "/" + std::to_string(run->imageLines);
        const Verdict verdict = *run->session.LastVerdict();
        if (verdict == Verdict::Success) ++updated;
        output.Line(Format("%-*s  %-9s %-11s %-28s %13s %7s  %s", static_cast<int>(width),
                           run->Port().Name().c_str(), known ? run->found.brandKey.c_str() : "-",
                           language.c_str(), image.c_str(), lines.c_str(),
                           Duration(run->seconds).c_str(), run->Verdict(verdict).c_str()));
    }
    output.Line(std::to_string(updated) + " of " + std::to_string(runs.size()) +
                (runs.size() == 1 ? " panel" : " panels") + " updated");
}

// The sessions of `ports`, each begun by `start` ("" or why it could not
// begin), ticked until every one has its verdict: update and recover alike.
int RunSessions(const Options& options, const std::vector<PortRef>& ports,
                const std::function<std::string(PortRun&)>& start) {
    // Finished lines scroll, and on a terminal one live status line per port
    // stays below them.
    Terminal terminal = LookAtTerminal();
    if (options.json || options.quiet) terminal.live = false;
    OutputQueue output(terminal.live, options.json ? DroppedObject : OutputQueue::PlainDroppedNote);
    std::vector<std::unique_ptr<PortRun>> runs;
    for (const PortRef& port : ports)
        runs.push_back(std::make_unique<PortRun>(port, options, terminal, output));
    CatchTerminationSignals();
    HoldSessionEnd();
    if (terminal.live) WatchTerminalSize();
    for (auto& run : runs) {
        if (const std::string why = start(*run); !why.empty()) {
            output.Status({});
            output.Error("vizor: " + run->Port().Name() + ": " + why);
            runs.clear();
            output.Finish(kOutputFlushLimit);
            return kExitUsage;
        }
    }

    int stopSignal = 0;                         // the first signal that stopped something
    std::vector<int> stoppedBy(runs.size(), 0);  // and the one that stopped each run
    auto next = std::chrono::steady_clock::now();
    auto drawn = next - kRedrawEvery;
    for (;;) {
        for (const int signal : TakeSignals()) {
            // A hang-up is no order to leave a panel half-written: an image
            // that is going out finishes; SIGINT and SIGTERM stop it.
            const StopMode mode = signal == kStopHangUp ? StopMode::SpareStream : StopMode::Now;
            for (std::size_t i = 0; i < runs.size(); ++i) {
                if (!runs[i]->session.RequestStop(std::string("by ") + SignalName(signal), mode))
                    continue;
                if (stopSignal == 0) stopSignal = signal;
                if (stoppedBy[i] == 0) stoppedBy[i] = signal;
            }
        }
        for (auto& run : runs) run->session.Tick();
        const bool allOver =
            std::all_of(runs.begin(), runs.end(), [](const auto& run) { return run->Over(); });
        if (allOver) break;
        const auto now = std::chrono::steady_clock::now();
        for (auto& run : runs) run->Remind(now);
        if (terminal.live) {
            const bool resized = TerminalResized();
            if (resized) {
                terminal.width = TerminalWidth();
                terminal.height = TerminalHeight();
            }
            if (resized || now - drawn >= kRedrawEvery) {
                // One column spare: a line that fills the last column leaves
                // some terminals' cursor in it, and the next move is a row off.
                std::vector<LiveLine> lines;
                for (const auto& run : runs)
                    lines.push_back({run->StatusLine(terminal.width - 1, now), run->Over()});
                // drawn only when it changed
                output.Status(FitLiveBlock(lines, terminal.height, terminal.width - 1));
                drawn = now;
            }
        }
        next += kTick;
        std::this_thread::sleep_until(next);
    }
    output.Status({});

    int failed = 0;
    bool stopped = false;
    int cutSignal = 0;  // the first signal that cut an image short
    for (std::size_t i = 0; i < runs.size(); ++i) {
        const PortRun& run = *runs[i];
        if (run.session.LastVerdict() != Verdict::Success) ++failed;
        if (run.session.LastVerdict() != Verdict::Stopped) continue;
        stopped = true;
        if (cutSignal == 0 && run.session.LinesSent() > 0) cutSignal = stoppedBy[i];
    }
    if (options.json) {
        for (const auto& run : runs) output.Line(JsonLine(SummaryObject(*run, options)));
    } else {
        PrintTable(runs, options, output);
    }
    // The sessions are over: their ports are closed and their logs written,
    // so a reader that does not take the last lines holds nothing up but
    // this bounded wait.
    runs.clear();
    output.Finish(kOutputFlushLimit);
    // 128 + signal says an update was cut short, by the signal that cut an
    // image when one did (a hang-up that stopped a waiting port spares the
    // images, a later Ctrl-C does not); a stop that came after the last
    // line cut nothing, and the verdicts speak.
    if (stopped && cutSignal != 0) return 128 + cutSignal;
    if (stopped && stopSignal != 0) return 128 + stopSignal;
    return failed == 0 ? kExitOk : kExitFailed;
}

int Update(const Options& options) {
    const auto ports = PortsToUse(options);
    if (!ports) return kExitUsage;
    SayHalfWritten(*ports, options, true);
    return RunSessions(options, *ports, [&](PortRun& run) {
        run.session.Press(run.Port(), options.language);
        return std::string();
    });
}

// --- recover ---

// A name as the catalogue spells it when only its case differs ("inglese"
// -> "Inglese"); else as typed, for the catalogue to say what is wrong.
std::string CatalogueSpelling(const std::string& typed, bool brand) {
    for (const CatalogueRow& row : FirmwareCatalogue()) {
        const std::string_view name = brand ? row.brandKey : row.languageKey;
        if (Upper(std::string(name)) == Upper(typed)) return std::string(name);
    }
    return typed;
}

// --language for a recovery: the catalogue's key, or a menu entry or
// number as for the other commands.
std::string RecoveryLanguage(const Options& options) {
    const std::string key = CatalogueSpelling(*options.languageText, false);
    for (const CatalogueRow& row : FirmwareCatalogue())
        if (row.languageKey == key) return key;
    if (options.language) return std::string(my_messages::LanguageKeyForIndex(*options.language));
    return key;
}

// The messages' language for a catalogue key: the first menu entry that
// stands for it.
std::optional<uint8_t> MenuLanguageOf(const std::string& key) {
    for (int n = 1; n <= my_messages::kLanguageCount; ++n)
        if (my_messages::LanguageKeyForIndex(n) == key) return static_cast<uint8_t>(n);
    return std::nullopt;
}

// y or yes, asked on standard error; anything else (end of input too) is no.
bool Confirmed(const std::string& question) {
    std::fputs(question.c_str(), stderr);
    std::fflush(stderr);
    char answer[64] = {};
    if (std::fgets(answer, sizeof answer, stdin) == nullptr) {
        std::fputc('\n', stderr);
        return false;
    }
    std::string word = Upper(answer);
    while (!word.empty() && std::isspace(static_cast<unsigned char>(word.back()))) word.pop_back();
    return word == "Y" || word == "YES";
}

int Recover(const Options& given) {
    const auto ports = PortsToUse(given);
    if (!ports) return kExitUsage;
    const PortRef port = ports->front();
    const std::optional<HistorySession> found = SayHalfWritten(*ports, given, false).front();
    std::string brand = given.brand ? CatalogueSpelling(*given.brand, true)
                        : found     ? found->brand
                                    : "";
    std::string language = given.languageText ? RecoveryLanguage(given)
                           : found            ? found->language
                                              : "";
    if (brand.empty() || language.empty()) {
        Complain(port.Name() + ": the update history shows no half-written panel here; name it: " +
                 "vizor recover " + port.Name() + " --brand B --language L");
        return kExitUsage;
    }
    if (const std::string problem = CatalogueKeysProblem(brand, language); !problem.empty()) {
        Complain(problem);
        return kExitUsage;
    }
    // A panel whose firmware answers is no half-written one: an image
    // streamed into it would replace a working firmware, maybe of another
    // language.
    if (!given.force) {
        Identification panel;
        if (const std::string problem = PanelAnswersProblem(port, panel); !problem.empty()) {
            Complain(port.Name() + ": " + problem +
                     (panel.answered ? "; nothing sent. To update it: vizor update " +
                                           port.Name() + " (--force sends the image all the same)"
                                     : "; nothing sent"));
            return kExitFailed;
        }
    }
    const RecoveryImage image = ChooseRecoveryImage(found, brand, language,
                                                    given.data.value_or(""), given.image.value_or(""));
    if (!image.mismatch.empty()) {
        Complain(port.Name() + ": " + image.mismatch);
        if (given.yes || !SomeoneToAsk()) {
            Complain(port.Name() + ": nothing sent; name the image to send with --image FILE");
            return kExitFailed;
        }
    }
    const std::string fileName =
        image.path.empty() ? std::string(FindCatalogueRow(brand, language)->fileName)
                           : FileName(image.path);
    // Only someone at a terminal can answer; a script has decided already.
    if (!given.yes && SomeoneToAsk() &&
        !Confirmed("Reprogram the panel on " + port.Name() + " as " + brand + " " + language +
                   " with " + fileName +
                   (image.recorded ? " (the file the cut-short update was sending)" : "") +
                   "? [y/N] ")) {
        Complain(port.Name() + ": nothing done");
        return kExitFailed;
    }
    // --language as the catalogue's name sets the messages' language as
    // the menu entry would.
    Options options = given;
    if (given.languageText && !given.language) options.language = MenuLanguageOf(language);
    return RunSessions(options, *ports, [&](PortRun& run) {
        run.found.brandKey = brand;
        run.found.languageKey = language;
        run.found.answered = run.found.updatable = true;
        run.identified = true;
        return run.session.StartRecovery(run.Port(), brand, language, image.path);
    });
}

// --- history ---

// --port of history: a port that need not be there now.
std::optional<PortRef> HistoryPort(const std::string& text) {
    if (const std::optional<std::string> named = SystemPort(text)) return PortRef{0, *named};
    const std::string upper = Upper(text);
    if (upper.size() == 4 && upper.rfind("COM", 0) == 0 && upper[3] >= '1' && upper[3] <= '8')
        return PortRef{upper[3] - '0', {}};
    if (text.find('/') != std::string::npos) return PortRef{0, text};
    return std::nullopt;
}

Json HistoryObject(const HistorySession& s) {
    Json object = JsonEvent("history", s.port);
    object["time"] = s.time;  // the session's start
    object["session"] = s.id;
    object["front_end"] = s.frontEnd;
    object["version"] = s.version;
    object["host"] = TextOrNull(s.host);
    object["device"] = TextOrNull(s.device);
    object["adapter"] = s.adapter ? Json(*s.adapter) : Json();
    object["identification"] = s.recovery ? Json() : Json(s.identification);
    object["brand"] = s.brand;
    object["language_key"] = s.language;
    object["image"] = s.image;
    object["image_size"] = s.imageSize;
    object["sha256"] = s.sha256;
    object["lines"] = s.lines;
    object["recovery"] = s.recovery;
    object["image_started"] = s.imageStarted;
    object["ended"] = s.ended;
    object["end_time"] = s.ended ? Json(s.endTime) : Json();
    object["verdict"] = s.ended ? Json(s.verdict) : Json();
    object["lines_sent"] = s.ended ? Json(s.linesSent) : Json();
    object["seconds"] = s.ended ? Json(Tenths(s.seconds)) : Json();
    object["why"] = s.ended ? TextOrNull(s.why) : Json();
    return object;
}

int ShowHistory(const Options& options) {
    std::optional<PortIdentity> only;
    if (options.historyPort) {
        const std::optional<PortRef> port = HistoryPort(*options.historyPort);
        if (!port) {
            Complain("--port: not a port: " + *options.historyPort + " (" + PortForms() + ")");
            return kExitUsage;
        }
        only = IdentifyPort(*port);
    }
    // From the end: the last N cost the same however long the history.
    const std::string path = HistoryPath();
    std::vector<HistorySession> shown;
    std::vector<std::string> skipped;
    std::string unreadable;
    if (!path.empty()) {
        HistoryTail tail(path);
        const std::vector<std::string> needles =
            only ? PortNeedles(*only, true) : std::vector<std::string>{};
        while (shown.size() < static_cast<std::size_t>(options.last)) {
            std::optional<HistorySession> session = tail.Previous(needles);
            if (!session) break;
            if (!only || SamePort(*session, *only)) shown.push_back(std::move(*session));
        }
        std::reverse(shown.begin(), shown.end());
        skipped = tail.Skipped();
        unreadable = tail.Unreadable();
    }
    for (const std::string& line : skipped)
        Complain("the update history has a line that cannot be read, skipped: " + line);
    if (!unreadable.empty()) {
        Complain("the update history cannot be read: " + unreadable);
        return kExitFailed;
    }
    if (shown.empty()) {
        // In JSON, standard output holds objects only.
        std::FILE* to = options.json ? stderr : stdout;
        std::fprintf(to, "no updates in the history%s (%s)\n",
                     only ? (" on " + *options.historyPort).c_str() : "",
                     path.empty() ? NoStateFolderReason().c_str() : path.c_str());
        return kExitOk;
    }
    if (options.json) {
        for (const HistorySession& s : shown) Say(JsonLine(HistoryObject(s)));
        return kExitOk;
    }
    // Another machine's port of the same name is not one of this one's.
    const auto portText = [](const HistorySession& s) {
        return OnAnotherHost(s) ? s.port + " on " + s.host : s.port;
    };
    std::size_t portWidth = 4;
    for (const HistorySession& s : shown) portWidth = std::max(portWidth, portText(s).size());
    const char* const row = "%-19s  %-*s  %-12s %-9s %-11s %-28s %-12s %13s %7s  %s\n";
    std::printf(row, "time", static_cast<int>(portWidth), "port", "adapter", "brand", "language",
                "image", "sha256", "lines", "time", "verdict");
    for (const HistorySession& s : shown) {
        const std::string lines = (s.ended ? std::to_string(s.linesSent) : std::string("-")) +
                                  "/" + std::to_string(s.lines);
        std::string verdict = s.ended                           ? s.verdict
                              : StillRunning(s)                 ? "under way"
                              : s.imageStarted && OnAnotherHost(s) ? "no end"
                              : s.imageStarted                  ? "no end (half-written)"
                                                                : "no end";
        if (s.recovery) verdict += " (recovery)";
        std::printf(row, ShortTime(s.time).c_str(), static_cast<int>(portWidth),
                    portText(s).c_str(), s.adapter ? s.adapter->c_str() : "-", s.brand.c_str(),
                    s.language.c_str(), FileName(s.image).c_str(), s.sha256.substr(0, 12).c_str(),
                    lines.c_str(), s.ended ? Duration(s.seconds).c_str() : "-", verdict.c_str());
    }
    return kExitOk;
}

}  // namespace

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

int Run(int argc, char** argv) {
    ShieldFromOutput();
    Options options;
    if (const auto error = Parse(argc, argv, options)) {
        Complain(error->message);
        const CommandInfo* info = InfoOf(error->command);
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
    if (options.command == Command::Help && !options.arguments.empty()) {
        std::fputs(CommandHelp(*FindCommand(options.arguments[0])).c_str(), stdout);
        return kExitOk;
    }
    if (options.help || options.command == Command::Help) {
        const CommandInfo* info = InfoOf(options.command);
        std::fputs(
            (info != nullptr && info->command != Command::Help ? CommandHelp(*info) : GeneralHelp())
                .c_str(),
            stdout);
        return kExitOk;
    }
    switch (options.command) {
        case Command::Ports:
            return Ports(options);
        case Command::Check:
            return Check(options);
        case Command::Identify:
            return Identify(options);
        case Command::Update:
            return Update(options);
        case Command::Recover:
            return Recover(options);
        case Command::History:
            return ShowHistory(options);
        case Command::Help:
        case Command::None:
            break;
    }
    return kExitUsage;
}

}  // namespace vizor::cli

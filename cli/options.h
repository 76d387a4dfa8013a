// The command line's options: the one table of them, what a run was
// given, and the parser that takes them anywhere on the line.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vizor::cli {

enum class Command : uint8_t { None, Update, Identify, Check, Ports, Help, Recover, History };

constexpr unsigned kOnUpdate = 1, kOnIdentify = 2, kOnCheck = 4, kOnPorts = 8, kOnHelp = 16,
                   kOnRecover = 32, kOnHistory = 64;
constexpr unsigned kOnAll =
    kOnUpdate | kOnIdentify | kOnCheck | kOnPorts | kOnHelp | kOnRecover | kOnHistory;

struct OptionInfo {
    const char* name;    // "--json"
    const char* letter;  // "-q", or nullptr
    const char* value;   // what it takes ("SECONDS"), or nullptr
    unsigned commands;   // where it means something
    const char* help;
    // What follows `help` that each system says its own way, or nullptr.
    const char* (*systemHelp)() = nullptr;
};

// Every option, in the order the help lists them.
std::span<const OptionInfo> OptionTable();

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

// Options anywhere, as git takes them; the first word is the command.
std::optional<UsageError> Parse(int argc, char** argv, Options& options);

// True when `arg` is one of the command line's options (or "--").
bool IsOption(const char* arg);

// The language messages are shown in: the chosen one, else English.
uint8_t MessageLanguage(const Options& options);

}  // namespace vizor::cli

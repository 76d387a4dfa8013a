/*
 * Parses the command line into Options against one table of options. Each row gives the option's
 * long name, optional letter, value name, the bits of the commands that take it, and its help.
 * Parse makes one pass: options may come anywhere until --, the first other word names the
 * command, and later words are its arguments. Values go through TakeValue and flags through
 * TakeFlag. Only after the pass, with the command known, are the options checked against the
 * command's bit, --language judged and the arguments counted. An unknown long option or command
 * gets a suggestion when one is within two edits.
 */
#include "options.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>

#include "commands.h"
#include "my_messages.h"
#include "platform.h"
#include "words.h"

namespace vizor::cli {
namespace {

// This table drives both parsing and help: OptionTable hands it to the help text, and FindOption,
// the suggestion list and IsOption read it. A new option needs a row here, plus a branch in
// TakeValue when it takes a value or in TakeFlag when it does not.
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

// Matches the long name or the letter exactly, so any "=value" must be cut off before the call.
const OptionInfo* FindOption(const std::string& name) {
    for (const OptionInfo& info : kOptions)
        if (name == info.name || (info.letter != nullptr && name == info.letter)) return &info;
    return nullptr;
}

// Edit distance, for "did you mean".
std::size_t Distance(const std::string& a, const std::string& b) {
    // This is Levenshtein distance kept in one row. diagonal holds the previous row's value at j-1
    // before it is overwritten. For example, "--jsno" against "--json" gives 2.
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
    // Starting at 3 admits only names at distance 2 or less. With the strict comparison, a tie
    // keeps the earlier name in the table.
    std::size_t bestDistance = 3;  // two slips at most
    for (const std::string& name : names) {
        const std::size_t d = Distance(word, name);
        if (d < bestDistance) best = name, bestDistance = d;
    }
    return best;
}

std::optional<uint8_t> ParseLanguage(const std::string& value) {
    char* end = nullptr;
    // A number counts only when it is the whole value and lies from 1 to kLanguageCount. Anything
    // else, such as "3x", is then compared upper-cased with each menu caption.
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
    // A repeated option overwrites the earlier value.
    if (name == "--data") {
        options.data = value;
    } else if (name == "--language") {
        // Judged once the command is known: recover also takes the
        // catalogue's names.
        options.language = ParseLanguage(value);
        // The raw text is kept because Parse reports an unknown language only after it knows the
        // command, and recover may read the text as a catalogue name.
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
        // strtol would accept leading blanks and a sign, so the first character must be a digit.
        // errno catches overflow, and the result must lie from 1 to 1000000.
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
    // A flag sets exactly one field. Several different flags may be given, and a repeated one
    // changes nothing.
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

}  // namespace

std::span<const OptionInfo> OptionTable() { return kOptions; }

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
            // The "--name=value" form is split only for long options. "-q=x" stays whole, finds no
            // option and is reported as unknown, without a suggestion.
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
            // Each option is recorded before its value is checked, so it can be checked against
            // the command once the whole line has been read.
            options.given.push_back(option);
            if (option->value == nullptr) {
                // Giving a value with = to an option that takes none is a usage error.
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
                // A value name not handled here falls through to "a language", so a new value name
                // needs its own branch.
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
        // Once the command is known, every word that is not an option is an argument. Before that,
        // a word must name a command.
        if (options.command != Command::None) {
            options.arguments.push_back(arg);
            continue;
        }
        if (const CommandInfo* info = FindCommand(arg)) {
            options.command = info->command;
            continue;
        }
        std::vector<std::string> names;
        for (const CommandInfo& info : CommandTable()) names.emplace_back(info.name);
        const std::string near = Closest(arg, names);
        return UsageError{"unknown command: " + arg +
                          (near.empty() ? "" : " (did you mean vizor " + near + "?)")};
    }
    // --help and --version skip every check below, so they work with no command or with a wrong
    // argument count.
    if (options.help || options.version) return std::nullopt;
    const CommandInfo* info = InfoOf(options.command);
    if (info == nullptr) return UsageError{"name a command"};
    for (const OptionInfo* option : options.given)
        if ((option->commands & info->bit) == 0)
            return UsageError{
                std::string(option->name) + " is not an option of vizor " + info->name,
                options.command};
    // Here the language is judged for every command except recover, which may take names that
    // ParseLanguage does not know.
    if (options.languageText && !options.language && options.command != Command::Recover)
        return UsageError{
            "unknown language: " + *options.languageText + " (1 to 24, or a menu entry)",
            options.command};
    const std::size_t count = options.arguments.size();
    // The error names the first argument beyond the allowed count.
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
            // help takes at most one word, and that word must name an existing command.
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
    // A bare "--" counts as an option. For any other word, the text from "=" on is cut off, so a
    // letter such as "-q=x" is matched as "-q".
    if (text == "--") return true;
    if (const std::size_t eq = text.find('='); eq != std::string::npos) text.resize(eq);
    return FindOption(text) != nullptr;
}

// Without --language, messages use a fixed default of language 2.
uint8_t MessageLanguage(const Options& options) { return options.language.value_or(2); }

}  // namespace vizor::cli

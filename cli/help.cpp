/*
 * Builds the help text from the command and option tables. Usage gives one line per command, and
 * GeneralHelp adds every command's help except that of help itself, plus every option any command
 * takes. CommandHelp gives a single command and only the options whose command bits include that
 * command's bit. In both help texts, each option is a head padded to 20 columns followed by its
 * help wrapped to 58 columns, and the shared notes from MoreHelp close the text.
 */
#include "help.h"

#include "platform.h"

namespace vizor::cli {
namespace {

const char* const kIntro = "Updates the firmware of alarm control panels over a serial line.\n";

// The pieces are joined in a fixed order. The literal after StateFolderHelp starts mid-sentence
// ("history there ..."), so it continues whatever that call returns, and reordering the pieces
// would split that sentence.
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
    // Blanks and newlines both end a word, so the text's own line breaks only separate words, and
    // the empty words left by doubled separators are dropped. Example: with width 10, "aaaa bbbb
    // cccc" gives "aaaa bbbb" (9 columns), because adding " cccc" would make 14. "cccc" then
    // starts the next line after the indent.
    std::string out, line;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find_first_of(" \n", start);
        if (end == std::string::npos) end = text.size();
        const std::string word = text.substr(start, end - start);
        start = end + 1;
        if (word.empty()) continue;
        // The first word of a line is always taken, even when it alone is wider than width, so a
        // long word is never broken or lost.
        if (!line.empty() && line.size() + 1 + word.size() > width) {
            out += line + "\n" + std::string(indent, ' ');
            line.clear();
        }
        line += (line.empty() ? "" : " ") + word;
    }
    return out + line;
}

// An option is listed when any of its command bits is set in commands, so kOnAll lists every
// option of any command.
std::string OptionsHelp(unsigned commands) {
    constexpr std::size_t kIndent = 20;
    std::string text;
    for (const OptionInfo& info : OptionTable()) {
        if ((info.commands & commands) == 0) continue;
        std::string head = "  ";
        if (info.letter != nullptr) head += std::string(info.letter) + ", ";
        head += info.name;
        if (info.value != nullptr) head += std::string(" ") + info.value;
        // A head of 20 columns or more ends its own line. For example, "  --wait-loader SECONDS"
        // is 23 columns, so its help starts on the next line after 20 blanks, in the same column
        // as the others.
        head += head.size() < kIndent ? std::string(kIndent - head.size(), ' ')
                                      : "\n" + std::string(kIndent, ' ');
        // The --data row's help ends mid-sentence, and its systemHelp call supplies the rest.
        const std::string help =
            std::string(info.help) + (info.systemHelp != nullptr ? info.systemHelp() : "");
        // Subtracting the indent from 78 keeps every wrapped line within 78 columns.
        text += head + Wrap(help, 78 - kIndent, kIndent) + "\n";
    }
    return text;
}

}  // namespace

std::string Usage() {
    std::string text = "usage: vizor                       open the window\n";
    for (const CommandInfo& info : CommandTable())
        text += std::string("       ") + info.usage + "\n";
    return text + "       vizor --help | --version\n";
}

std::string GeneralHelp() {
    std::string text = Usage() + "\n" + kIntro + "\nCommands:\n";
    for (const CommandInfo& info : CommandTable()) {
        // The help command gets no entry of its own in the command list.
        if (info.command == Command::Help) continue;
        text += std::string("  ") + info.name + "\n";
        std::string help = info.help;
        std::size_t start = 0;
        // Each newline-separated line of a command's help goes under its name, indented by six
        // blanks.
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

// The command's help is placed as written, unindented, and only the options that take this
// command's bit follow it.
std::string CommandHelp(const CommandInfo& info) {
    return std::string("usage: ") + info.usage + "\n\n" + info.help + "\nOptions:\n" +
           OptionsHelp(info.bit) + "\n" + MoreHelp();
}

}  // namespace vizor::cli

// What standard output is, for the live lines and the colours: a terminal
// that takes cursor moves, or anything else (a pipe, a file, TERM=dumb)
// that gets plain lines.
#pragma once

#include <string>

namespace vizor::cli {

struct Terminal {
    bool live = false;    // cursor moves and the live status lines
    bool colour = false;  // a terminal, not dumb, and NO_COLOR not set
    int width = 80;       // columns
    int height = 24;      // rows
};

// Looks at standard output, TERM and NO_COLOR.
Terminal LookAtTerminal();
// Standard input and standard error are both terminals: someone is there
// to answer a question, and sees it.
bool SomeoneToAsk();
// Columns of the terminal on standard output; 80 when it does not say.
int TerminalWidth();
// Its rows; 24 when it does not say.
int TerminalHeight();

// SIGWINCH sets a flag the update loop reads; the handler does nothing else.
void WatchTerminalSize();
// True once after each resize.
bool TerminalResized();

// `text` cut to `columns` code points, "…" marking the cut.
std::string FitToWidth(const std::string& text, int columns);

// `text` cut from its start to `columns` code points, "…" marking the cut:
// of a long device path the end tells most.
std::string TailToWidth(const std::string& text, int columns);
// Code points in `text`.
int Columns(const std::string& text);

// The text in green or red when colours are on.
std::string Green(const std::string& text, bool colour);
std::string Red(const std::string& text, bool colour);

}  // namespace vizor::cli

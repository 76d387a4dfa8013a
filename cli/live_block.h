// The live status lines of an update on a terminal, one per port, kept to
// the screen's height: the redraw moves the cursor back up over the block,
// and a cursor cannot move above the screen's top row, so a block taller
// than the screen would leave a stale copy in the scrollback at every
// redraw.
#pragma once

#include <string>
#include <vector>

namespace vizor::cli {

struct LiveLine {
    std::string text;  // already cut to the width
    bool over = false;  // the port has its verdict
};

// The lines to draw on a screen `rows` high and `columns` wide. They fit as
// they are when there are fewer than `rows` (the row below the block holds
// the cursor). Otherwise the ports still under way come first, in their
// order, then those that are over, and the last row says how many were
// left out: "+12 more ports (10 under way, 2 over)".
std::vector<std::string> FitLiveBlock(const std::vector<LiveLine>& lines, int rows, int columns);

}  // namespace vizor::cli

/*
 * Chooses which per-port status lines are drawn on a terminal. If every line fits in the screen's
 * rows minus one, all of them are drawn. Otherwise lines still under way are picked first and then
 * those that are over, each in table order, up to one row short of the room. A final row gives the
 * count of the ports left out.
 */
#include "live_block.h"

#include <algorithm>

#include "terminal.h"

namespace vizor::cli {

std::vector<std::string> FitLiveBlock(const std::vector<LiveLine>& lines, int rows, int columns) {
    // At least one row is kept even on a screen reported as one row or none.
    const std::size_t room = static_cast<std::size_t>(std::max(rows - 1, 1));
    std::vector<std::string> block;
    if (lines.size() <= room) {
        for (const LiveLine& line : lines) block.push_back(line.text);
        return block;
    }
    // One row for the count; those under way are worth the others' rows.
    const std::size_t shown = room - 1;
    std::vector<bool> show(lines.size(), false);
    std::size_t taken = 0;
    // For example, with rows 10 the room is 9 and 8 lines are shown. With 20 ports of which 5 are
    // over and 15 under way, the first 8 under way are shown and the last row reads "+12 more
    // ports (7 under way, 5 over)".
    for (const bool over : {false, true}) {
        for (std::size_t i = 0; i < lines.size() && taken < shown; ++i) {
            if (lines[i].over != over) continue;
            show[i] = true;
            ++taken;
        }
    }
    int underWay = 0, done = 0;
    // The chosen lines keep their original order and are not grouped by state.
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (show[i])
            block.push_back(lines[i].text);
        else
            ++(lines[i].over ? done : underWay);
    }
    const std::string more = "+" + std::to_string(underWay + done) + " more ports (" +
                             std::to_string(underWay) + " under way, " + std::to_string(done) +
                             " over)";
    block.push_back(FitToWidth(more, columns));
    return block;
}

}  // namespace vizor::cli

// The live block on screens of several heights: what is shown, in which
// order, and the row that counts the rest.
#include "live_block.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using vizor::cli::FitLiveBlock;
using vizor::cli::LiveLine;

namespace {

// `count` ports "p0".."pN"; the first `over` of them have their verdict.
std::vector<LiveLine> Ports(int count, int over) {
    // Ports below index `over` get true, so exactly the first `over` ports are marked as having
    // their verdict.
    std::vector<LiveLine> lines;
    for (int i = 0; i < count; ++i) lines.push_back({"p" + std::to_string(i), i < over});
    return lines;
}

// Half-open range: Names(0, 3) gives p0, p1 and p2.
std::vector<std::string> Names(int from, int to) {
    std::vector<std::string> names;
    for (int i = from; i < to; ++i) names.push_back("p" + std::to_string(i));
    return names;
}

// Takes `a` by value, appends `b`, and returns the copy.
std::vector<std::string> Plus(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(LiveBlock, FitsTheScreenAndCountsWhatItLeavesOut) {
    struct Case {
        const char* name;
        int ports, over, rows;
        std::vector<std::string> expected;
    };
    // Trace of the 30/10/24 case: 24 rows less the cursor row leave 23, and less the count row
    // leave 22. Those hold the 20 ports under way plus the first 2 that are over, which leaves 8
    // over to the count.
    const Case cases[] = {
        {"a few ports fit as they are", 3, 0, 24, Names(0, 3)},
        {"as many as the rows but one fit: the cursor's row stays free", 23, 0, 24, Names(0, 23)},
        {"one more, and the last row counts the rest", 24, 0, 24,
         Plus(Names(0, 22), {"+2 more ports (2 under way, 0 over)"})},
        {"ports under way come before those that are over, in their order", 30, 10, 24,
         Plus(Plus(Names(0, 2), Names(10, 30)), {"+8 more ports (0 under way, 8 over)"})},
        {"a screen of one or two rows shows the count alone", 5, 1, 2,
         {"+5 more ports (4 under way, 1 over)"}},
        {"... and never less than that", 5, 1, 0, {"+5 more ports (4 under way, 1 over)"}},
    };
    // Every case uses width 80, and the case name is printed on failure.
    for (const Case& c : cases)
        EXPECT_EQ(FitLiveBlock(Ports(c.ports, c.over), c.rows, 80), c.expected) << c.name;
    // Three rows give one name row and the count row, and at width 12 the count line is cut short
    // with a trailing mark.
    EXPECT_EQ(FitLiveBlock(Ports(30, 0), 3, 12),
              (std::vector<std::string>{"p0", "+29 more po\xE2\x80\xA6"}))
        << "the count is cut to the width too";
}

}  // namespace

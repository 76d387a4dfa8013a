// The output queue under a reader that stopped reading: the detail lines
// waiting stay under their bound however many come, every other line
// arrives once the reader is back, in order, and the notes in the gaps say
// exactly how many detail lines were left out.
#include "output_queue.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using vizor::cli::OutputQueue;

namespace {

TEST(OutputQueue, AStoppedReaderBoundsDetailLinesAndLosesNoOtherLine) {
    int pipe[2];
    ASSERT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
    // A pipe already full: the writer's first write waits for the reader.
    ASSERT_GT(::fcntl(pipe[1], F_SETPIPE_SZ, 4096), 0);
    ASSERT_EQ(::fcntl(pipe[1], F_SETFL, O_NONBLOCK), 0);
    std::size_t filled = 0;
    while (::write(pipe[1], "x", 1) == 1) ++filled;
    ASSERT_EQ(errno, EAGAIN);
    ASSERT_EQ(::fcntl(pipe[1], F_SETFL, 0), 0);

    constexpr int kDetails = 50000;
    std::string got;
    {
        OutputQueue queue(false, OutputQueue::PlainDroppedNote, pipe[1], pipe[1]);
        for (int i = 0; i < kDetails; ++i) {
            if (i % 1000 == 0) queue.Line("log " + std::to_string(i / 1000));
            queue.Detail("trace " + std::to_string(i));
            const OutputQueue::Counts counts = queue.Counted();
            ASSERT_LE(counts.detailWaiting, OutputQueue::kDetailBound) << "after " << i;
            // The log lines, and one note for the gap.
            ASSERT_LE(counts.waiting, OutputQueue::kDetailBound + 51) << "after " << i;
        }
        queue.Error("verdict");
        queue.Line("summary");
        EXPECT_GE(queue.Counted().detailDropped, kDetails - 2 * int{OutputQueue::kDetailBound});

        // The reader is back.
        std::thread reader([&] {
            char buffer[65536];
            for (long n; (n = ::read(pipe[0], buffer, sizeof buffer)) > 0;)
                got.append(buffer, static_cast<std::size_t>(n));
        });
        EXPECT_TRUE(queue.Finish(std::chrono::seconds(20)));
        ::close(pipe[1]);
        reader.join();
        ::close(pipe[0]);
    }

    ASSERT_GE(got.size(), filled);
    std::istringstream lines(got.substr(filled));
    std::vector<std::string> kept;
    int64_t traces = 0, leftOut = 0;
    int lastTrace = -1;
    const std::regex note("vizor: (\\d+) trace and progress lines? left out: the output fell behind");
    for (std::string line; std::getline(lines, line);) {
        std::smatch match;
        if (line.rfind("trace ", 0) == 0) {
            const int n = std::stoi(line.substr(6));
            EXPECT_GT(n, lastTrace) << "in order";
            lastTrace = n;
            ++traces;
        } else if (std::regex_match(line, match, note)) {
            leftOut += std::stoll(match[1]);
        } else {
            kept.push_back(line);
        }
    }
    std::vector<std::string> expected;
    for (int i = 0; i < kDetails / 1000; ++i) expected.push_back("log " + std::to_string(i));
    expected.push_back("verdict");
    expected.push_back("summary");
    EXPECT_EQ(kept, expected) << "every line that matters, once, in order";
    EXPECT_GT(leftOut, 0);
    EXPECT_EQ(traces + leftOut, kDetails) << "each detail line arrived or was counted";
}

TEST(OutputQueue, AReaderThatKeepsUpLosesNothing) {
    int pipe[2];
    ASSERT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
    std::string got;
    std::thread reader([&] {
        char buffer[65536];
        for (long n; (n = ::read(pipe[0], buffer, sizeof buffer)) > 0;)
            got.append(buffer, static_cast<std::size_t>(n));
    });
    {
        OutputQueue queue(false, OutputQueue::PlainDroppedNote, pipe[1], pipe[1]);
        // Fewer than the bound at a time: nothing is ever left out.
        for (int i = 0; i < 500; ++i) queue.Detail("trace " + std::to_string(i));
        EXPECT_TRUE(queue.Finish(std::chrono::seconds(20)));
        EXPECT_EQ(queue.Counted().detailDropped, 0);
    }
    ::close(pipe[1]);
    reader.join();
    ::close(pipe[0]);
    std::string expected;
    for (int i = 0; i < 500; ++i) expected += "trace " + std::to_string(i) + "\n";
    EXPECT_EQ(got, expected);
}

}  // namespace

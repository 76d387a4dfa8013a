/*
 * Tests pin down the sim wire helpers with known vectors: an 8-bit CRC, COBS framing both ways,
 * S-record line checks, and a RecordSplitter that cuts a byte stream into records. The CRC and
 * COBS cases are linked: the last COBS message is the six CRC test bytes followed by their CRC
 * 0xEF. CobsDecode is given the frame without its closing zero. Each splitter is fed one byte at a
 * time with an arrival time, then finished before its counters are read.
 */
#include "sim_wire.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sim {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(SimWire, Crc8MatchesCatalogueCheckValues) {
    // width=8 poly=0x07 init=0x00 refin=false refout=false xorout=0x00 check=0xf4
    const std::string check = "123456789";
    EXPECT_EQ(Crc8(reinterpret_cast<const uint8_t*>(check.data()), check.size()), 0xF4);
    EXPECT_EQ(Crc8(Bytes{'a', 'b', 'c'}), 0x5F);
    // With no input the CRC stays at its zero initial value.
    EXPECT_EQ(Crc8(Bytes{}), 0x00);
    EXPECT_EQ(Crc8(Bytes{0x01, 0x00, 0x32, 0x20, 0x00, 0x00}), 0xEF);
}

TEST(SimWire, CobsVectorsBothWays) {
    struct Case {
        Bytes message;
        Bytes frame;  // closing zero included
    };
    // For 11 22 00 33 the code 03 covers two data bytes plus the zero that follows them, and the
    // code 02 covers the lone 33.
    const Case cases[] = {
        {{}, {0x01, 0x00}},
        {{0x00}, {0x01, 0x01, 0x00}},
        {{0x00, 0x00}, {0x01, 0x01, 0x01, 0x00}},
        {{0x01, 0x02, 0x03}, {0x04, 0x01, 0x02, 0x03, 0x00}},
        {{0x11, 0x22, 0x00, 0x33}, {0x03, 0x11, 0x22, 0x02, 0x33, 0x00}},
        {{0x01, 0x00, 0x32, 0x20, 0x00, 0x00, 0xEF},
         {0x02, 0x01, 0x03, 0x32, 0x20, 0x01, 0x02, 0xEF, 0x00}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CobsEncode(c.message), c.frame);
        // Size minus one drops the closing zero, so decoding sees only the stuffed bytes.
        const auto decoded = CobsDecode(c.frame.data(), c.frame.size() - 1);
        ASSERT_TRUE(decoded.has_value());
        EXPECT_EQ(*decoded, c.message);
    }
}

TEST(SimWire, CobsLongestMessageAndSweep) {
    Bytes longest(253);
    // Values 1 through 253 are all nonzero and fill exactly one block: code 0xFE is the run length
    // plus one, and the frame is 253 + 2 = 255 bytes.
    for (size_t i = 0; i < longest.size(); ++i) longest[i] = static_cast<uint8_t>(1 + i % 255);
    const Bytes frame = CobsEncode(longest);
    ASSERT_EQ(frame.size(), 255u);
    EXPECT_EQ(frame.front(), 0xFE);
    EXPECT_EQ(frame.back(), 0x00);

    for (size_t n = 0; n <= 253; ++n) {
        Bytes message(n);
        // Zeros fall where i is a multiple of 7, because 37 and 7 share no factor. No run reaches
        // 254 bytes, so every frame is the message plus two.
        for (size_t i = 0; i < n; ++i) message[i] = static_cast<uint8_t>((i * 37) % 7 == 0 ? 0 : i);
        const Bytes f = CobsEncode(message);
        ASSERT_EQ(f.size(), n + 2);
        const auto back = CobsDecode(f.data(), f.size() - 1);
        ASSERT_TRUE(back.has_value()) << n;
        EXPECT_EQ(*back, message) << n;
    }
}

TEST(SimWire, CobsRejectsBrokenFrames) {
    // These are an empty frame, a code promising four bytes with one present, a zero code, and a
    // zero left inside the frame.
    const Bytes broken[] = {{}, {0x05, 0x11}, {0x00}, {0x03, 0x11, 0x00}};
    for (const Bytes& f : broken) EXPECT_FALSE(CobsDecode(f.data(), f.size()).has_value());
}

TEST(SimWire, SRecordValidity) {
    EXPECT_TRUE(SRecordValid("S00600004844521B"));
    EXPECT_TRUE(SRecordValid("S1130000285F245F2212226A000424290008237C2A"));
    // The count and address bytes sum to 0x03, and the ones' complement of that low byte is 0xFC.
    EXPECT_TRUE(SRecordValid("S9030000FC"));
    EXPECT_TRUE(SRecordValid("S9030000fc"));   // case of the hex digits is free
    EXPECT_FALSE(SRecordValid("S9030000FD"));  // checksum off by one
    EXPECT_FALSE(SRecordValid("S9040000FC"));  // count says one byte more
    EXPECT_FALSE(SRecordValid("SX030000FC"));  // type is not a digit
    EXPECT_FALSE(SRecordValid("S903000GFC"));  // not hex
    EXPECT_FALSE(SRecordValid("S900"));        // a zero count has no checksum
}

TEST(SimWire, SplitterCutsByCountAndTimesTheGaps) {
    RecordSplitter splitter;
    const Clock::time_point t0{};
    // Turns milliseconds into a time point in whole microseconds.
    auto ms = [&](double v) { return t0 + std::chrono::microseconds(static_cast<long>(v * 1000)); };
    // Each record arrives in one go; the gaps before records 2..4 are 3, 0 and 7 ms.
    const std::pair<std::string, double> stream[] = {
        {"S00600004844521B", 0.0},
        {"S1130000285F245F2212226A000424290008237C2A", 3.0},
        {"S9030000FD", 3.0},  // bad checksum, back to back with the one before
        {"S9030000FC", 10.0},
    };
    for (const auto& [record, at] : stream) {
        for (char c : record) splitter.Feed(static_cast<uint8_t>(c), ms(at));
    }
    splitter.Finish();
    EXPECT_EQ(splitter.Records(), 4);
    EXPECT_EQ(splitter.BadRecords(), 1);
    ASSERT_EQ(splitter.GapsMs().size(), 3u);
    EXPECT_DOUBLE_EQ(splitter.GapsMs()[0], 3.0);
    EXPECT_DOUBLE_EQ(splitter.GapsMs()[1], 0.0);
    EXPECT_DOUBLE_EQ(splitter.GapsMs()[2], 7.0);
    EXPECT_EQ(splitter.CoalescedGaps(), 1);  // records 2 and 3 came in one read
}

TEST(SimWire, SplitterGetsBackInStepAfterDamage) {
    struct Case {
        const char* name;
        std::string stream;
        int records;
        int bad;
    };
    // A run of stray bytes counts as one bad record. A record cut off by the next S, or by the end
    // of the stream at Finish, also counts as bad.
    const Case cases[] = {
        {"garbage in front", "xx\r\nS9030000FC", 2, 1},
        {"line ends between records", "S9030000FC\r\nS9030000FC", 3, 1},
        {"record cut short by the next", "S10300S9030000FC", 2, 1},
        {"truncated at the end", "S9030000FCS1130000", 2, 1},
        {"clean", "S9030000FCS9030000FC", 2, 0},
    };
    for (const Case& c : cases) {
        RecordSplitter splitter;
        for (char ch : c.stream) splitter.Feed(static_cast<uint8_t>(ch), Clock::time_point{});
        splitter.Finish();
        EXPECT_EQ(splitter.Records(), c.records) << c.name;
        EXPECT_EQ(splitter.BadRecords(), c.bad) << c.name;
    }
}

}  // namespace
}  // namespace sim

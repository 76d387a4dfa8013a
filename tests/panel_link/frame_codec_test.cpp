/*
 * Tests the frame codec, where EncodeFrame turns a length-prefixed message in place into a frame
 * that ends in a zero and holds no other zero. Each code byte gives the distance to the next zero,
 * and DecodeFrame reverses this. Both DecodeFrame and EncodeFrame return true on failure and then
 * leave the buffer unchanged, and IsFrameWellFormed is checked alongside. Named vector pairs are
 * checked both ways, random messages of every length from 0 to 253 round-trip, and longer messages
 * are refused. CRC-8 checks cover table rows, known check values, the start offset, the shared
 * FrameBuffer and the array bound.
 */
#include "frame_codec.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace panel_link {
namespace {

using Bytes = std::vector<uint8_t>;

LengthPrefixedBuffer Load(const Bytes& content) {
    LengthPrefixedBuffer buffer{};
    // Byte 0 holds the content length and the content starts at byte 1, the layout every codec
    // call here expects.
    buffer[0] = static_cast<uint8_t>(content.size());
    std::copy(content.begin(), content.end(), buffer.begin() + 1);
    return buffer;
}

Bytes Content(const LengthPrefixedBuffer& buffer) {
    return Bytes(buffer.begin() + 1, buffer.begin() + 1 + buffer[0]);
}

Bytes Repeat(size_t n, uint8_t value) { return Bytes(n, value); }

Bytes Concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct CodecVector {
    const char* name;
    Bytes message;
    Bytes frame;
};

Bytes NoZeros253() {
    Bytes b(253);
    // 1 + i % 255 gives 1 for i = 0 up to 253 for i = 252, so the message has no zero at all.
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(1 + i % 255);
    return b;
}

const std::vector<CodecVector>& CodecVectors() {
    // In "253 without zero" the code byte 0xFE covers 253 data bytes plus one. In "252 then zero",
    // 0xFD covers 252 bytes ending at the zero, then 0x01 marks the empty group after it.
    static const std::vector<CodecVector> vectors = {
        {"empty", {}, {0x01, 0x00}},
        {"one zero", {0x00}, {0x01, 0x01, 0x00}},
        {"two zeros", {0x00, 0x00}, {0x01, 0x01, 0x01, 0x00}},
        {"no zero", {0x01, 0x02, 0x03}, {0x04, 0x01, 0x02, 0x03, 0x00}},
        {"zero inside", {0x11, 0x22, 0x00, 0x33}, {0x03, 0x11, 0x22, 0x02, 0x33, 0x00}},
        {"memory read request",
         {0x01, 0x00, 0x32, 0x20, 0x00, 0x00, 0xEF},
         {0x02, 0x01, 0x03, 0x32, 0x20, 0x01, 0x02, 0xEF, 0x00}},
        {"trailing zero", {0x11, 0x00}, {0x02, 0x11, 0x01, 0x00}},
        {"ten zeros", Repeat(10, 0x00), Concat(Repeat(11, 0x01), {0x00})},
        {"253 without zero", NoZeros253(), Concat(Concat({0xFE}, NoZeros253()), {0x00})},
        {"252 then zero", Concat(Repeat(252, 0xFF), {0x00}),
         Concat(Concat({0xFD}, Repeat(252, 0xFF)), {0x01, 0x00})},
    };
    return vectors;
}

TEST(FrameCodec, NamedVectorsBothWays) {
    for (const auto& v : CodecVectors()) {
        SCOPED_TRACE(v.name);
        LengthPrefixedBuffer buffer = Load(v.message);
        EncodeFrame(buffer);
        EXPECT_EQ(Content(buffer), v.frame);

        buffer = Load(v.frame);
        EXPECT_TRUE(IsFrameWellFormed(buffer));
        // DecodeFrame returns false on success, so a true result stops this vector before its
        // content is compared.
        ASSERT_FALSE(DecodeFrame(buffer));
        EXPECT_EQ(Content(buffer), v.message);
        // After decoding, the byte right behind the shorter message is zero.
        EXPECT_EQ(buffer[1 + v.message.size()], 0) << "zero behind the message";
    }
}

TEST(FrameCodec, RejectsMalformedFramesAndLeavesThemAlone) {
    const std::vector<std::pair<const char*, Bytes>> cases = {
        {"no bytes", {}},
        {"one byte", {0x00}},
        {"one code", {0x01}},
        {"zero met before the end", {0x01, 0x00, 0x00}},
        {"walk passes the end", {0x05, 0x11, 0x00}},
        {"last byte not zero", {0x02, 0x11, 0x05}},
        {"chain starts with zero", {0x00, 0x00}},
        {"two frames in one batch", {0x01, 0x00, 0x02, 0x11, 0x00}},
        {"code 0xFF runs past the end", Concat({0xFF}, Concat(Repeat(5, 0x11), {0x00}))},
    };
    for (const auto& [name, frame] : cases) {
        SCOPED_TRACE(name);
        LengthPrefixedBuffer buffer = Load(frame);
        buffer[250] = 0x5A;  // stale content beyond the frame must stay too
        // A copy of the whole array, so the check covers every byte and not just the frame.
        const LengthPrefixedBuffer before = buffer;
        EXPECT_FALSE(IsFrameWellFormed(buffer));
        EXPECT_TRUE(DecodeFrame(buffer));
        EXPECT_EQ(buffer, before);
    }
}

TEST(FrameCodec, ZeroInsideGroupPassesAsData) {
    // The well-formedness test only follows code bytes.
    LengthPrefixedBuffer buffer = Load({0x03, 0x11, 0x00, 0x00});
    EXPECT_TRUE(IsFrameWellFormed(buffer));
    ASSERT_FALSE(DecodeFrame(buffer));
    EXPECT_EQ(Content(buffer), (Bytes{0x11, 0x00}));
}

TEST(FrameCodec, RoundTripsEveryMessageLength) {
    std::mt19937 random(20240611);
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_int_distribution<int> percent(0, 99);
    for (size_t n = 0; n <= 253; ++n) {
        for (int zeroShare : {0, 10, 70, 100}) {
            SCOPED_TRACE("length " + std::to_string(n) + ", zeros " + std::to_string(zeroShare) + "%");
            Bytes message(n);
            for (auto& b : message) {
                // Nonzero bytes are drawn as 1 + byte % 255, so they range over 1 to 255 and a
                // zero appears only through the zero share.
                b = percent(random) < zeroShare ? 0 : static_cast<uint8_t>(1 + byte(random) % 255);
            }
            LengthPrefixedBuffer buffer = Load(message);
            EncodeFrame(buffer);
            // A frame is the message plus one leading code byte plus the closing zero; 253 bytes
            // give 255, the most the length byte can state.
            ASSERT_EQ(buffer[0], n + 2);
            ASSERT_EQ(buffer[n + 2], 0) << "closing zero";
            // Positions 0 to n cover every frame byte before the closing zero at position n + 1.
            for (size_t k = 0; k + 1 < n + 2; ++k) {
                ASSERT_NE(buffer[1 + k], 0) << "zero left inside the frame at " << k;
            }
            ASSERT_TRUE(IsFrameWellFormed(buffer));
            ASSERT_FALSE(DecodeFrame(buffer));
            ASSERT_EQ(Content(buffer), message);
            ASSERT_EQ(buffer[1 + n], 0);
        }
    }
}

// 253 bytes is the longest message whose frame (n + 2) fits the buffer;
// longer ones are refused and the buffer, and what lies past it, untouched.
TEST(FrameCodec, EncodingRefusesWhatCannotFit) {
    for (const size_t n : {size_t{253}, size_t{254}, size_t{255}}) {
        SCOPED_TRACE(n);
        // The guard array lies right behind the buffer in the same struct, so a write past the
        // buffer's end shows up as a changed 0xEE.
        struct Guarded {
            LengthPrefixedBuffer buffer;
            std::array<uint8_t, 8> after;
        } g{};
        g.after.fill(0xEE);
        g.buffer[0] = static_cast<uint8_t>(n);
        // k % 7 puts a zero at every seventh byte, so the encoder has groups to split.
        for (size_t k = 1; k <= n; ++k) g.buffer[k] = static_cast<uint8_t>(k % 7);  // zeros in it
        const LengthPrefixedBuffer before = g.buffer;
        const bool failed = EncodeFrame(g.buffer);
        // Only lengths above 253 must fail, since their frames would need more than 255 bytes.
        EXPECT_EQ(failed, n > 253);
        if (failed) EXPECT_EQ(g.buffer, before);
        else EXPECT_EQ(g.buffer[0], 255);
        for (uint8_t b : g.after) EXPECT_EQ(b, 0xEE) << "written past the buffer";
    }
}

TEST(FrameCodec, Crc8TableRows) {
    // Row 0x01 equals the polynomial 0x07 named below, and row 0x02 is that value shifted left
    // once.
    EXPECT_EQ(Crc8Table[0x00], 0x00);
    EXPECT_EQ(Crc8Table[0x01], 0x07);
    EXPECT_EQ(Crc8Table[0x02], 0x0E);
    EXPECT_EQ(Crc8Table[0x10], 0x70);
    EXPECT_EQ(Crc8Table[0x80], 0x89);
    EXPECT_EQ(Crc8Table[0xFF], 0xF3);
}

// width=8 poly=0x07 init=0x00 refin=false refout=false xorout=0x00 check=0xf4
TEST(FrameCodec, Crc8CheckValues) {
    // Places the text at content offset start and sets the length byte to cover it, so the CRC is
    // taken only over the text.
    const auto crcOf = [](const std::string& text, uint8_t start) {
        LengthPrefixedBuffer buffer{};
        buffer[0] = static_cast<uint8_t>(start + text.size());
        std::memcpy(&buffer[1 + start], text.data(), text.size());
        return FrameCrc8(buffer, start, static_cast<uint8_t>(text.size()));
    };
    EXPECT_EQ(crcOf("123456789", 0), 0xF4);
    EXPECT_EQ(crcOf("123456789", 17), 0xF4) << "start position honoured";
    EXPECT_EQ(crcOf("abc", 0), 0x5F);
    // With an initial value of zero and no final xor, any run of zero bytes gives 0.
    EXPECT_EQ(crcOf(std::string(20, '\0'), 0), 0x00);

    LengthPrefixedBuffer request = Load({0x01, 0x00, 0x32, 0x20, 0x00, 0x00});
    // 0xEF is the seventh byte of the "memory read request" vector, so that request carries the
    // CRC of its first six bytes.
    EXPECT_EQ(FrameCrc8(request, 0, 6), 0xEF);
    // A zero length reads nothing and returns the initial value 0.
    EXPECT_EQ(FrameCrc8(request, 2, 0), 0x00);

    // The one-argument form works on the link's buffer.
    FrameBuffer = request;
    EXPECT_EQ(FrameCrc8(0, 6), 0xEF);
}

TEST(FrameCodec, Crc8StaysInsideTheBuffer) {
    LengthPrefixedBuffer buffer{};
    // fill sets every byte to 0x31, the length byte included, so both runs read identical bytes
    // for as far as they go.
    buffer.fill(0x31);
    // Past the content: stops at the last array byte instead of reading on.
    EXPECT_EQ(FrameCrc8(buffer, 250, 200), FrameCrc8(buffer, 250, 5));
}

}  // namespace
}  // namespace panel_link

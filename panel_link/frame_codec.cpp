#include "frame_codec.h"

#include <cstddef>

namespace panel_link {

namespace {

// Content position k lives at buffer index k + 1; the length byte is index 0.
constexpr size_t At(size_t position) { return position + 1; }

constexpr std::array<uint8_t, 256> MakeCrc8Table() {
    std::array<uint8_t, 256> table{};
    for (unsigned i = 0; i < 256; ++i) {
        unsigned r = i;
        for (int bit = 0; bit < 8; ++bit) {
            r = (r & 0x80u) ? ((r << 1) ^ 0x07u) : (r << 1);
        }
        table[i] = static_cast<uint8_t>(r);
    }
    return table;
}

}  // namespace

thread_local LengthPrefixedBuffer FrameBuffer{};

// CRC-8, poly 0x07, MSB first. Built at compile time so there is no start-up
// order to worry about; the rows below are the catalogued values.
constexpr std::array<uint8_t, 256> Crc8Table = MakeCrc8Table();
static_assert(Crc8Table[0x00] == 0x00 && Crc8Table[0x01] == 0x07 && Crc8Table[0x02] == 0x0E &&
              Crc8Table[0x10] == 0x70 && Crc8Table[0x80] == 0x89 && Crc8Table[0xFF] == 0xF3);

bool EncodeFrame(LengthPrefixedBuffer& buffer) {
    const size_t n = buffer[0];
    // The frame takes n + 2 bytes: beyond 253 it would not fit the buffer.
    if (n > kMaxMessage) {
        return true;
    }
    // A message never exceeds 253 bytes, so every group fits one code byte
    // (at most 254) and no run needs splitting.
    buffer[At(n)] = 0;
    const size_t length = n + 1;
    size_t j = 0;
    while (j < length) {
        size_t i = j;
        while (buffer[At(i)] != 0) {
            ++i;
        }
        for (size_t k = i; k > j; --k) {
            buffer[At(k)] = buffer[At(k - 1)];
        }
        buffer[At(j)] = static_cast<uint8_t>(i - j + 1);
        j = i + 1;
    }
    buffer[At(n + 1)] = 0;
    buffer[0] = static_cast<uint8_t>(n + 2);
    return false;
}

bool IsFrameWellFormed(const LengthPrefixedBuffer& buffer) {
    const size_t n = buffer[0];
    if (n < 2) {
        return false;
    }
    const size_t last = n - 1;
    // Only the chain of code bytes and the last byte are looked at: a zero
    // inside a group is not noticed here and later decodes as data.
    size_t p = 0;
    for (;;) {
        p += buffer[At(p)];
        if (p >= last || buffer[At(p)] == 0) {
            break;
        }
    }
    return p == last && buffer[At(last)] == 0;
}

bool DecodeFrame(LengthPrefixedBuffer& buffer) {
    if (!IsFrameWellFormed(buffer)) {
        return true;
    }
    size_t a = 0;
    size_t total = 0;
    while (buffer[At(a)] != 0) {
        const size_t c = buffer[At(a)];
        total += c;
        for (size_t k = a + 1; k < a + c; ++k) {
            buffer[At(k - 1)] = buffer[At(k)];
        }
        buffer[At(a + c - 1)] = 0;
        a += c;
    }
    buffer[0] = static_cast<uint8_t>(total - 1);
    return false;
}

uint8_t FrameCrc8(const LengthPrefixedBuffer& buffer, uint8_t s, uint8_t m) {
    // The caller keeps s + m within the content; stopping at the end of the
    // array keeps a careless caller from reading past it all the same.
    size_t end = size_t{s} + m;
    if (end > buffer.size() - 1) {
        end = buffer.size() - 1;
    }
    uint8_t r = 0;
    for (size_t k = s; k < end; ++k) {
        r = Crc8Table[r ^ buffer[At(k)]];
    }
    return r;
}

uint8_t FrameCrc8(uint8_t s, uint8_t m) { return FrameCrc8(FrameBuffer, s, m); }

}  // namespace panel_link

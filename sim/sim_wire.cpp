/*
 * Byte-level helpers for the simulated panel's link: a CRC-8, COBS encoding and decoding, an
 * S-record checker, and RecordSplitter, which rebuilds records from a stream without line ends.
 * The stream is fed one byte at a time through Feed and ended with Finish. Each Close counts a
 * record and stores its end time, so that the next Begin can measure the gap in front of the
 * following record.
 */
#include "sim_wire.h"

namespace sim {

namespace {

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

bool IsHex(uint8_t c) { return HexValue(static_cast<char>(c)) >= 0; }

}  // namespace

// Bitwise, most significant bit first. Example: the single byte 0x01 is shifted left seven times
// to 0x80, and the eighth shift drops the top bit and XORs in 0x07, so the result is 0x07. An
// empty input gives 0.
uint8_t Crc8(const uint8_t* data, size_t size) {
    uint8_t crc = 0;
    for (size_t i = 0; i < size; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 0x80) ? static_cast<uint8_t>((crc << 1) ^ 0x07)
                               : static_cast<uint8_t>(crc << 1);
        }
    }
    return crc;
}

// codeAt marks the placeholder of the open block, and code is one more than the number of bytes in
// it. Example: 11 00 22 encodes as 02 11 02 22 00, and an empty message encodes as 01 00.
std::vector<uint8_t> CobsEncode(const std::vector<uint8_t>& message) {
    std::vector<uint8_t> out;
    out.reserve(message.size() + message.size() / 254 + 2);
    size_t codeAt = out.size();
    out.push_back(0);
    uint8_t code = 1;
    for (uint8_t byte : message) {
        if (byte == 0) {
            out[codeAt] = code;
            codeAt = out.size();
            out.push_back(0);
            code = 1;
            continue;
        }
        out.push_back(byte);
        // After 254 non-zero bytes the block is full (code 0xFF), and a new block opens with no
        // zero implied between the two.
        if (++code == 0xFF) {
            out[codeAt] = code;
            codeAt = out.size();
            out.push_back(0);
            code = 1;
        }
    }
    out[codeAt] = code;
    out.push_back(0);
    return out;
}

std::optional<std::vector<uint8_t>> CobsDecode(const uint8_t* frame, size_t size) {
    std::vector<uint8_t> out;
    size_t pos = 0;
    while (pos < size) {
        const uint8_t code = frame[pos];
        // Rejects a zero code and any block that runs past the end of the frame.
        if (code == 0 || pos + code > size) return std::nullopt;
        for (size_t i = pos + 1; i < pos + code; ++i) {
            if (frame[i] == 0) return std::nullopt;
            out.push_back(frame[i]);
        }
        pos += code;
        // Each block except a full 0xFF one, and except the last one, ends in an implied zero.
        // Example: 02 11 02 22 decodes to 11 00 22.
        if (code != 0xFF && pos < size) out.push_back(0);
    }
    if (size == 0) return std::nullopt;
    return out;
}

// The count covers address, data and checksum bytes. Example: "S1030000FC" has count 3 and bytes
// 00 00 FC, and 3 + 0 + 0 + 252 = 255, so the record is valid.
bool SRecordValid(const std::string& record) {
    if (record.size() < 4 || record[0] != 'S' || record[1] < '0' || record[1] > '9') return false;
    if (!IsHex(record[2]) || !IsHex(record[3])) return false;
    const size_t count = static_cast<size_t>(HexValue(record[2]) * 16 + HexValue(record[3]));
    if (count == 0 || record.size() != 4 + 2 * count) return false;
    unsigned sum = static_cast<unsigned>(count);
    for (size_t i = 4; i < record.size(); i += 2) {
        if (!IsHex(record[i]) || !IsHex(record[i + 1])) return false;
        sum += static_cast<unsigned>(HexValue(record[i]) * 16 + HexValue(record[i + 1]));
    }
    return (sum & 0xFF) == 0xFF;
}

// An 'S' opens a record; anything else is skipped up to the next 'S'.
void RecordSplitter::BeginOrSkip(uint8_t byte, Clock::time_point at) {
    if (byte == 'S') {
        Begin(byte, at);
    } else {
        m_inGarbage = true;
    }
    m_lastByteAt = at;
}

void RecordSplitter::Begin(uint8_t byte, Clock::time_point at) {
    if (m_previousEnd) {
        // Equal timestamps mean both sides of the gap came in one read, so the gap is kept as 0 ms
        // and also counted as coalesced.
        if (at == *m_previousEnd) ++m_coalesced;
        m_gapsMs.push_back(std::chrono::duration<double, std::milli>(at - *m_previousEnd).count());
    }
    m_current.assign(1, static_cast<char>(byte));
    m_expected = 0;
}

void RecordSplitter::Close(bool good, Clock::time_point lastByteAt) {
    ++m_records;
    if (!good) ++m_bad;
    // Only a good record leaves its type digit, so a bad last record keeps Whole() false.
    m_lastType = good && m_current.size() > 1 ? m_current[1] : '\0';
    m_current.clear();
    m_expected = 0;
    m_previousEnd = lastByteAt;
}

void RecordSplitter::Feed(uint8_t byte, Clock::time_point at) {
    // 'S' never occurs among hex digits, so it is a safe point to get back in
    // step after a damaged record.
    if (m_inGarbage) {
        if (byte != 'S') {
            m_lastByteAt = at;
            return;
        }
        m_inGarbage = false;
        // The damaged stretch closes as one bad record dated by its last byte, so the next gap is
        // measured from there.
        Close(false, m_lastByteAt);
    }
    if (m_current.empty()) {
        BeginOrSkip(byte, at);
        return;
    }

    const size_t pos = m_current.size();
    // Position 1 holds the type digit, so only a decimal digit fits there. Every later position
    // must be a hex digit.
    const bool fits = (pos == 1) ? (byte >= '0' && byte <= '9') : IsHex(byte);
    if (!fits) {
        Close(false, m_lastByteAt);
        BeginOrSkip(byte, at);
        return;
    }
    m_current.push_back(static_cast<char>(byte));
    m_lastByteAt = at;
    // The second count digit has just arrived, so the total length is now known. A count of 0
    // gives 4, which closes at once as bad.
    if (pos == 3) {
        const size_t count =
            static_cast<size_t>(HexValue(m_current[2]) * 16 + HexValue(m_current[3]));
        m_expected = 4 + 2 * count;
    }
    if (m_expected != 0 && m_current.size() == m_expected) {
        Close(SRecordValid(m_current), at);
    }
}

void RecordSplitter::Finish() {
    // A record left open, or trailing garbage, counts as one bad record.
    if (m_inGarbage || !m_current.empty()) Close(false, m_lastByteAt);
    m_inGarbage = false;
}

}  // namespace sim

// Byte-level pieces the simulated panel needs on the wire: COBS framing,
// the CRC-8 of the panel link, and a splitter that cuts the boot loader's
// line-less S-record stream back into records. Kept apart from the tool's
// own codec on purpose: the simulator is test equipment, and an independent
// implementation cross-checks the tool instead of sharing its mistakes.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sim {

using Clock = std::chrono::steady_clock;

// CRC-8, polynomial 0x07, initial value 0, not reflected, no final XOR.
uint8_t Crc8(const uint8_t* data, size_t size);
inline uint8_t Crc8(const std::vector<uint8_t>& data) { return Crc8(data.data(), data.size()); }

// Standard COBS of `message`, followed by the closing zero byte.
std::vector<uint8_t> CobsEncode(const std::vector<uint8_t>& message);

// Decodes one frame given without its closing zero. Empty when a code byte
// points past the end or a zero byte sits inside the frame.
std::optional<std::vector<uint8_t>> CobsDecode(const uint8_t* frame, size_t size);

// True when `record` ("S" + type digit + 2 hex count + count*2 hex) is
// complete, well formed and its checksum byte makes the sum come to 0xFF.
bool SRecordValid(const std::string& record);

// Cuts a stream without line ends into S-records by their own count field
// and measures the pause in front of each one (from the last byte of the
// previous record to the first byte of this one). Bytes of one read share
// one timestamp.
class RecordSplitter {
public:
    void Feed(uint8_t byte, Clock::time_point at);
    // Ends the stream: a record still open counts as received and bad.
    void Finish();

    int Records() const { return m_records; }
    int BadRecords() const { return m_bad; }
    const std::vector<double>& GapsMs() const { return m_gapsMs; }
    // Gaps whose two sides came in the same read: the line delivered them
    // together, so the pause the sender made cannot be seen (counted as 0).
    int CoalescedGaps() const { return m_coalesced; }
    // Every record good and the last one a record that closes an image (a
    // count, S5 or S6, or a termination, S7 to S9): what a loader takes for
    // a whole image. A stream cut short ends on a data record.
    bool Whole() const { return m_records > 0 && m_bad == 0 && m_lastType >= '5'; }
    // Whole, with no record begun after the last one: the stream stands at
    // a point where an image may end.
    bool AtImageEnd() const { return Whole() && m_current.empty() && !m_inGarbage; }

private:
    void Close(bool good, Clock::time_point lastByteAt);
    void Begin(uint8_t byte, Clock::time_point at);
    void BeginOrSkip(uint8_t byte, Clock::time_point at);

    std::string m_current;
    bool m_inGarbage = false;
    size_t m_expected = 0;  // total length once the count field is known
    std::optional<Clock::time_point> m_previousEnd;
    Clock::time_point m_lastByteAt{};
    int m_records = 0;
    int m_bad = 0;
    int m_coalesced = 0;
    char m_lastType = '\0';  // type digit of the last record, '\0' when it was bad
    std::vector<double> m_gapsMs;
};

}  // namespace sim

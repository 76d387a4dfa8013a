// The answer assembler as a table of byte sequences: no port, no time.
// Answers are framed by the simulator's own codec, written apart from the
// tool's.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "answer_assembler.h"
#include "sim_wire.h"

namespace {

using panel_link::AnswerAssembler;
using State = AnswerAssembler::State;
using Bytes = std::vector<uint8_t>;

constexpr uint8_t kCount = 50;

// A framed answer to a 50-byte read: the request's six bytes, a status,
// the data (each byte `fill`), the CRC; `badCrc` spoils the CRC.
Bytes Answer(uint8_t fill, bool badCrc = false) {
    Bytes message = {0x01, 0x00, kCount, 0x20, 0x00, 0x00, 0x00};
    message.insert(message.end(), kCount, fill);
    uint8_t crc = sim::Crc8(message);
    if (badCrc) crc ^= 0x5A;
    message.push_back(crc);
    return sim::CobsEncode(message);
}

Bytes Join(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// Feeds `bytes` in pieces cut at `cuts` (offsets), returns the final state
// and the first data byte of a kept answer (-1 without one).
std::pair<State, int> Assemble(const Bytes& bytes, const std::vector<size_t>& cuts) {
    panel_link::LengthPrefixedBuffer buffer{};
    AnswerAssembler answer(buffer, kCount);
    size_t from = 0;
    std::vector<size_t> ends = cuts;
    ends.push_back(bytes.size());
    for (size_t end : ends) {
        if (end > from) answer.Feed(bytes.data() + from, end - from);
        from = std::max(from, end);
    }
    return {answer.Current(), answer.Data() ? answer.Data()[0] : -1};
}

TEST(AnswerAssembler, ByteSequences) {
    struct Case {
        const char* name;
        std::vector<Bytes> pieces;  // as the line hands them over
        State state;
        int firstData;  // of the kept answer, -1: none
    };
    const Bytes good = Answer(0x41);
    // pieces as they come, verdict, what is kept
    const std::vector<Case> cases = {
        {"a whole answer", {good}, State::Valid, 0x41},
        {"a bad CRC", {Answer(0x41, true)}, State::Invalid, -1},
        {"bad CRC, then a good one: spoilt at the first", {Answer(0x41, true), Answer(0x42)},
         State::Invalid, -1},
        {"good, then a bad one", {good, Answer(0x42, true)}, State::Invalid, -1},
        {"good, then good: the last one is kept", {good, Answer(0x42)}, State::Valid, 0x42},
        {"good, then bytes too few for a batch: the answer stays", {good, {0xAA, 0xAA}},
         State::Valid, 0x41},
        {"good, then a batch that never closes", {good, Bytes(60, 0xAA)}, State::Incomplete, -1},
        {"two answers in one piece are one batch", {Join({good, Answer(0x42)})}, State::Invalid,
         -1},
        {"garbage in front of an answer", {Bytes(5, 0xAA), good}, State::Invalid, -1},
        {"garbage alone, closed by a zero", {Bytes(60, 0xAA), {0x00}}, State::Invalid, -1},
        {"short: a frame below the shortest answer", {{0x03, 0x11, 0x22, 0x00}},
         State::Incomplete, -1},
        {"an answer without its closing zero", {Bytes(good.begin(), good.end() - 1)},
         State::Incomplete, -1},
        {"an answer whose zero comes late", {Bytes(good.begin(), good.end() - 1), {0x00}},
         State::Valid, 0x41},
        {"over-long: more than a frame can hold", {Bytes(300, 0x11)}, State::Invalid, -1},
        {"over-long over several pieces", {Bytes(60, 0x11), Bytes(100, 0x11), Bytes(100, 0x11)},
         State::Invalid, -1},
        {"nothing", {}, State::Incomplete, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes all;
        std::vector<size_t> cuts;
        for (const Bytes& piece : c.pieces) {
            if (!all.empty()) cuts.push_back(all.size());
            all.insert(all.end(), piece.begin(), piece.end());
        }
        const auto [state, first] = Assemble(all, cuts);
        EXPECT_EQ(state, c.state);
        EXPECT_EQ(first, c.firstData);
    }
}

// However the line cuts a whole answer into two pieces, it is one answer.
TEST(AnswerAssembler, AnAnswerSplitAtEveryByte) {
    const Bytes answer = Answer(0x5C);
    for (size_t cut = 1; cut < answer.size(); ++cut) {
        const auto [state, first] = Assemble(answer, {cut});
        EXPECT_EQ(state, State::Valid) << "cut at " << cut;
        EXPECT_EQ(first, 0x5C) << "cut at " << cut;
    }
    // ... and byte by byte.
    std::vector<size_t> every;
    for (size_t cut = 1; cut < answer.size(); ++cut) every.push_back(cut);
    EXPECT_EQ(Assemble(answer, every).first, State::Valid);
}

}  // namespace

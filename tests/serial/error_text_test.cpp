// Failure texts and elapsed time.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "scomm.h"

namespace {

// Codes without a text of their own are printed as unsigned 32-bit: -7 gives 4294967296 - 7 =
// 4294967289, and INT32_MIN gives 2147483648.
TEST(CommOpenErrorText, EveryCodeAndTheUnsignedFallback) {
    struct Case {
        int32_t code;
        const char* text;
    };
    // code, text
    const Case cases[] = {
        {-1, "Device identifier is invalid or unsupported"},
        {-2, "Device is already open."},
        {-3, "Device is not open."},
        {-4, "Cannot allocate queues."},
        {-5, "Default parameters are in error."},
        {-10, "Hardware not available (locked by another device)."},
        {-11, "Specified byte size is invalid."},
        {-12, "Device baud rate is unsupported."},
        {-7, "Open error 4294967289"},
        {-6, "Open error 4294967290"},
        {-13, "Open error 4294967283"},
        {0, "Open error 0"},
        {7, "Open error 7"},
        {INT32_MIN, "Open error 2147483648"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(scomm::CommOpenErrorText(c.code), c.text) << c.code;
    }
}

// Only the low 16 bits pick the text: 0x10008000 keeps 0x8000 = 32768, 0x00010005 keeps 5,
// 0xFFFFFFFF keeps 65535. Known texts match a single flag, so 3, two flags at once, falls to the
// general text.
TEST(CommErrorText, EveryValueKeyedOnTheLow16Bits) {
    struct Case {
        uint32_t code;
        const char* text;
    };
    // last error code, text
    const Case cases[] = {
        {1, "Receive Queue overflow "},
        {2, "Receive Overrun Error "},
        {4, "Receive Parity Error "},
        {8, "Receive Framing error "},
        {16, "Break Detected "},
        {256, "TX Queue is full "},
        {512, "LPTx Timeout "},
        {1024, "LPTx I/O Error "},
        {2048, "LPTx Device not selected "},
        {4096, "LPTx Out-Of-Paper "},
        {32768, "Requested mode unsupported "},
        {0x10008000u, "Requested mode unsupported "},
        {5, "General error 5"},
        {0, "General error 0"},
        {3, "General error 3"},
        {0x00010005u, "General error 5"},
        {0xFFFFFFFFu, "General error 65535"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(scomm::CommErrorText(c.code), c.text) << c.code;
    }
}

// A stamp set 1.5 s back must read at least 1.5; the 30 s bound leaves room for a slow machine,
// and a fresh stamp must never read negative.
TEST(SecondsSince, CountsFromAStampInThePast) {
    const scomm::TimeStamp stamp = scomm::Now() - std::chrono::milliseconds(1500);
    const double seconds = scomm::SecondsSince(stamp);
    EXPECT_GE(seconds, 1.5);
    EXPECT_LT(seconds, 30.0);
    EXPECT_GE(scomm::SecondsSince(scomm::Now()), 0.0);
}

}  // namespace

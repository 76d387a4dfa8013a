// The port on Windows, run under Wine by wine_serial_test.py, which maps the
// COM names to pseudo-terminals: COM1 answers every byte with its
// complement, COM2 is held open by nobody who reads or writes, COM3 to COM8
// name paths that do not exist.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <vector>

#include "scomm.h"

namespace {

using scomm::TComm;
using namespace std::chrono_literals;

constexpr const char* kInvalid = "Device identifier is invalid or unsupported";

bool Open(TComm& comm, int32_t port) {
    scomm::CommSetDefaults(comm, port);
    return scomm::CommOpen(comm);
}

bool Contains(const std::string& text, const char* part) {
    return text.find(part) != std::string::npos;
}

TEST(ComPort, BytesBothWaysOneByteWritesAndThePurge) {
    TComm comm;
    ASSERT_TRUE(Open(comm, 1)) << scomm::DescribeOpenFailure(comm);
    EXPECT_EQ(comm.Device, "\\\\.\\COM1");
    for (int value = 0; value < 256; ++value) {
        const auto byte = static_cast<uint8_t>(value);
        scomm::CommWrite(comm, &byte, 1);
        ASSERT_EQ(comm.LastError, "") << value;
    }
    EXPECT_TRUE(scomm::CommDrain(comm));
    std::vector<uint8_t> got(256, 0);
    scomm::CommRead(comm, got.data(), static_cast<uint16_t>(got.size()));
    EXPECT_EQ(comm.LastError, "");
    for (int value = 0; value < 256; ++value) {
        ASSERT_EQ(got[value], static_cast<uint8_t>(~value)) << value;
    }
    EXPECT_EQ(scomm::CommBytesWaiting(comm), 0);

    // An answer that is waiting goes with the purge.
    const uint8_t ping = 0x55;
    scomm::CommWrite(comm, &ping, 1);
    ASSERT_EQ(scomm::CommWaitReadable(comm, scomm::Now() + 5s), scomm::WaitResult::Readable);
    EXPECT_TRUE(scomm::CommPurge(comm));
    EXPECT_EQ(scomm::CommBytesWaiting(comm), 0);
    EXPECT_EQ(scomm::CommWaitReadable(comm, scomm::Now() + 50ms), scomm::WaitResult::TimedOut);
    EXPECT_FALSE(scomm::CommLineLost(comm));
}

// The session opens the port anew after the identification; a boot loader
// that spoke in between (a panel reset early) must still be heard.
TEST(ComPort, WhatArrivedWhileClosedIsReadAfterTheOpen) {
    TComm comm;
    ASSERT_TRUE(Open(comm, 1)) << scomm::DescribeOpenFailure(comm);
    const uint8_t ping = 0x3C;
    scomm::CommWrite(comm, &ping, 1);
    ASSERT_EQ(scomm::CommWaitReadable(comm, scomm::Now() + 5s), scomm::WaitResult::Readable);
    scomm::CommClose(comm);  // the answer unread
    ASSERT_TRUE(Open(comm, 1)) << scomm::DescribeOpenFailure(comm);
    ASSERT_EQ(scomm::CommBytesWaiting(comm), 1);
    uint8_t answer = 0;
    scomm::CommRead(comm, &answer, 1);
    EXPECT_EQ(answer, static_cast<uint8_t>(~ping));
    scomm::CommClose(comm);
}

TEST(ComPort, ABareComNameOpensAsTheDeviceAndIsOnePort) {
    // "com1" and "\\\\.\\COM1" are one port: the second is refused as busy.
    TComm bare;
    scomm::CommSetDefaults(bare, 0);
    ASSERT_TRUE(scomm::CommOpenDevice(bare, "com1")) << scomm::DescribeOpenFailure(bare);
    EXPECT_EQ(bare.Device, "\\\\.\\COM1");
    TComm full;
    scomm::CommSetDefaults(full, 0);
    EXPECT_FALSE(scomm::CommOpenDevice(full, "\\\\.\\COM1"));
    EXPECT_NE(scomm::DescribeOpenFailure(full).find("another program holds the port"),
              std::string::npos);
}

TEST(ComPort, AHeldPortIsRefusedAsBusy) {
    TComm first;
    ASSERT_TRUE(Open(first, 1)) << scomm::DescribeOpenFailure(first);
    TComm second;
    EXPECT_FALSE(Open(second, 1));
    EXPECT_EQ(second.Handle, -1);
    EXPECT_EQ(second.LastError, kInvalid);
    const std::string line = scomm::DescribeOpenFailure(second);
    std::printf("busy: %s\n", line.c_str());
    EXPECT_TRUE(Contains(line, "another program holds the port")) << line;
    // The holder is untouched, and once it lets go the port opens.
    EXPECT_FALSE(scomm::CommLineLost(first));
    scomm::CommClose(first);
    EXPECT_TRUE(Open(second, 1)) << scomm::DescribeOpenFailure(second);
}

TEST(ComPort, MissingPortsSayNotPresent) {
    // A name the system has no port for.
    TComm comm;
    scomm::CommSetDefaults(comm, 1);
    EXPECT_FALSE(scomm::CommOpenDevice(comm, "\\\\.\\COM42"));
    EXPECT_EQ(comm.Handle, -1);
    EXPECT_EQ(comm.LastError, kInvalid);
    const std::string line = scomm::DescribeOpenFailure(comm);
    std::printf("missing: %s\n", line.c_str());
    EXPECT_TRUE(Contains(line, "the port is not present")) << line;
    // A COM name whose device is gone: Wine opens the dangling link and
    // only the line settings fail; either way the record stays closed.
    for (const int32_t port : {3, 8}) {
        EXPECT_FALSE(Open(comm, port)) << port;
        EXPECT_EQ(comm.Handle, -1);
        std::printf("gone: %s\n", scomm::DescribeOpenFailure(comm).c_str());
        TComm probe;
        scomm::CommSetDefaults(probe, port);
        EXPECT_FALSE(scomm::CommProbe(probe));
    }
}

TEST(ComPort, CloseGivesBackTheFoundSettings) {
    TComm comm;
    scomm::CommSetDefaults(comm, 1);
    ASSERT_TRUE(scomm::CommProbe(comm)) << scomm::DescribeOpenFailure(comm);
    const scomm::LineSettings before = comm.Dcb;
    ASSERT_NE(before.BaudRate, 115200u) << "the driver sets the pseudo-terminal to 9600";
    ASSERT_TRUE(Open(comm, 1));
    scomm::CommClose(comm);
    EXPECT_EQ(comm.LastError, "");
    ASSERT_TRUE(scomm::CommProbe(comm));
    EXPECT_EQ(comm.Dcb.BaudRate, before.BaudRate);
    EXPECT_EQ(comm.Dcb.ByteSize, before.ByteSize);
    EXPECT_EQ(comm.Dcb.StopBits, before.StopBits);
}

TEST(ComPort, AStalledLineEndsWithinTheLimit) {
    TComm comm;
    ASSERT_TRUE(Open(comm, 2)) << scomm::DescribeOpenFailure(comm);
    // Nothing comes: the read ends after the stall limit, not much later.
    uint8_t byte = 0;
    auto start = scomm::Now();
    scomm::CommRead(comm, &byte, 1);
    const double readSeconds = scomm::SecondsSince(start);
    std::printf("stalled read ended after %.3f s\n", readSeconds);
    EXPECT_TRUE(comm.Stalled);
    // In the system's words, with the code (ERROR_TIMEOUT), not the old
    // table of line-error flags.
    EXPECT_NE(comm.LastError.find("(error 1460)"), std::string::npos) << comm.LastError;
    EXPECT_EQ(comm.LastError.find("General error"), std::string::npos) << comm.LastError;
    EXPECT_GE(readSeconds, 2.9);
    EXPECT_LT(readSeconds, 6.0);

    // Nobody reads: the writes fill the line and then stop within the limit.
    ASSERT_TRUE(Open(comm, 2));
    std::vector<uint8_t> block(4096, 0xA5);
    start = scomm::Now();
    std::size_t written = 0;
    while (!comm.Stalled && !comm.Failed && written < (16u << 20)) {
        scomm::CommWrite(comm, block.data(), static_cast<uint16_t>(block.size()));
        written += block.size();
    }
    const double writeSeconds = scomm::SecondsSince(start);
    std::printf("stalled write ended after %.3f s, %zu bytes offered\n", writeSeconds, written);
    EXPECT_TRUE(comm.Stalled);
    EXPECT_FALSE(comm.Failed);
    EXPECT_LT(writeSeconds, 30.0);
    EXPECT_TRUE(scomm::CommLineLost(comm));
    // A lost line's close does not wait for its output.
    start = scomm::Now();
    scomm::CommClose(comm);
    EXPECT_LT(scomm::SecondsSince(start), 2.0);
}

TEST(ComPort, ClosedRecord) {
    TComm comm;
    scomm::CommSetDefaults(comm, 1);
    uint8_t buffer[4] = {1, 2, 3, 4};
    scomm::CommRead(comm, buffer, 4);
    EXPECT_EQ(buffer[0], 1);
    EXPECT_EQ(scomm::CommBytesWaiting(comm), 0);
    EXPECT_TRUE(scomm::CommPurge(comm));
    scomm::CommWrite(comm, buffer, 4);
    EXPECT_NE(comm.LastError.find("(error 6)"), std::string::npos) << comm.LastError;
    EXPECT_FALSE(comm.Stalled || comm.Failed);
    EXPECT_EQ(scomm::CommWaitReadable(comm, scomm::Now() + 1s), scomm::WaitResult::Gone);
}

// How close Sleep(3) comes to 3 ms here: the session's pause per line.
TEST(Pacing, SleepThreeMilliseconds) {
    constexpr int kRounds = 200;
    double worst = 0;
    const auto start = scomm::Now();
    for (int i = 0; i < kRounds; ++i) {
        const auto one = scomm::Now();
        ::Sleep(3);
        worst = std::max(worst, scomm::SecondsSince(one));
    }
    const double mean = scomm::SecondsSince(start) / kRounds;
    std::printf("Sleep(3): mean %.3f ms, worst %.3f ms over %d\n", mean * 1e3, worst * 1e3,
                kRounds);
    EXPECT_GE(mean, 0.0029);
}

}  // namespace

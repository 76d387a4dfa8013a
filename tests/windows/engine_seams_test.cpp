// The engine's Windows side, run under Wine by wine_update_test.py: the
// image file judged on its handle, the hash, the pause, the appended logs
// and their folder, UTF-8 paths that Windows holds in UTF-16.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "file_paths.h"
#include "image_file.h"
#include "image_folders.h"
#include "pacing.h"
#include "process_facts.h"
#include "sha256.h"
#include "state_files.h"
#include "system_places.h"
#include "update_log.h"
#include "utf16.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A folder of its own under the temporary folder, named in UTF-8 with
// letters outside every ANSI code page.
class Scratch : public ::testing::Test {
protected:
    void SetUp() override {
        m_root = vizor::TextOf(fs::temp_directory_path()) + "\\vizor-tést-Ωλ-" +
                 std::to_string(::GetCurrentProcessId());
        fs::remove_all(vizor::PathOf(m_root));
        fs::create_directories(vizor::PathOf(m_root));
    }
    void TearDown() override { fs::remove_all(vizor::PathOf(m_root)); }
    std::string Write(const std::string& name, const std::string& bytes) {
        const std::string path = m_root + "\\" + name;
        std::ofstream(vizor::PathOf(path), std::ios::binary) << bytes;
        return path;
    }
    std::string m_root;
};

std::vector<std::string> Lines(vizor::ImageFile& file) {
    std::vector<std::string> lines;
    std::string line;
    while (file.ReadLine([&](const uint8_t* data, std::size_t size) {
        line.append(reinterpret_cast<const char*>(data), size);
    })) {
        lines.push_back(line);
        line.clear();
    }
    return lines;
}

TEST_F(Scratch, AnImageIsReadLineByLineHashedAndStampedThroughItsHandle) {
    const std::string path = Write("Bild-ü.mot", "S0\r\nS1 2\nS9\r\n\x1a junk");
    vizor::ImageFile file;
    file.Bind(path);
    ASSERT_TRUE(file.Open()) << file.Error();
    file.StartDigest();
    EXPECT_EQ(Lines(file), (std::vector<std::string>{"S0", "S1 2", "S9"}));
    EXPECT_FALSE(file.Failed());
    // sha256sum of the same bytes.
    // sha256sum of the same bytes, the ones after the Ctrl-Z too.
    EXPECT_EQ(file.FinishDigest(),
              "215b94964faa5cdea549134575d59a6695aa9c6ca4d77164b9a7e1698350aed4");
    vizor::FileStamp stamp;
    ASSERT_TRUE(file.Stamp(stamp)) << file.Error();
    EXPECT_EQ(stamp.size, 19);
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    EXPECT_NEAR(static_cast<double>(stamp.modifiedSeconds), static_cast<double>(now), 120.0);
    ASSERT_TRUE(file.Rewind());
    EXPECT_EQ(vizor::CountLines(file), 3);
}

TEST(Sha256, KnownAnswers) {
    const struct {
        std::string bytes;
        const char* sum;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {std::string(100000, 'a'),
         "6d1cf22d7cc09b085dfc25ee1a1f3ae0265804c607bc2074ad253bcc82fd81ee"},
    };
    for (const auto& c : cases) {
        vizor::Sha256 hash;
        ASSERT_TRUE(hash.Good());
        // In two pieces: the hash runs across the reads.
        hash.Update(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size() / 2);
        hash.Update(reinterpret_cast<const uint8_t*>(c.bytes.data()) + c.bytes.size() / 2,
                    c.bytes.size() - c.bytes.size() / 2);
        EXPECT_EQ(hash.FinishHex(), c.sum) << c.bytes.size() << " bytes";
    }
}

TEST_F(Scratch, WhatIsNotARegularFileIsRefusedByWhatItIs) {
    const struct {
        std::string path;
        const char* said;
    } cases[] = {
        {m_root, "this is a folder, not a firmware file"},
        {"COM1", "this is a device, not a firmware file"},
        {m_root + "\\nul.mot", "this is a device, not a firmware file"},
        {"\\\\.\\COM2", "this is a device, not a firmware file"},
        {m_root + "\\missing.mot", "open "},
    };
    for (const auto& c : cases) {
        vizor::ImageFile file;
        file.Bind(c.path);
        EXPECT_FALSE(file.Open()) << c.path;
        EXPECT_NE(file.Error().find(c.said), std::string::npos) << file.Error();
        EXPECT_FALSE(file.IsOpen());
    }
}

// Never early, whatever the timer: an early pause would crowd the loader.
// How late it ends is the machine's load as much as the timer's (under Wine
// the timer is the host's; on Windows the high-resolution timer), so it is
// printed here and measured in bench/run-windows, streaming against the
// line's floor, not bounded in a test that runs beside others.
TEST(Pacing, APauseNeverEndsEarly) {
    const vizor::FineTimerSlack fine;
    std::vector<double> late;
    for (int i = 0; i < 40; ++i) {
        const auto deadline = vizor::PaceClock::now() + 3ms;
        vizor::SleepUntil(deadline);
        const auto now = vizor::PaceClock::now();
        ASSERT_GE(now, deadline);
        late.push_back(std::chrono::duration<double, std::milli>(now - deadline).count());
    }
    std::sort(late.begin(), late.end());
    std::printf("pause 3 ms, late by: median %.3f ms, max %.3f ms\n", late[late.size() / 2],
                late.back());
}

TEST_F(Scratch, AppendedLinesFromManyWritersStayWholeAndReadUnderTheLock) {
    const std::string folder = m_root + "\\state\\vizor";
    ASSERT_EQ(vizor::MakeStateFolder(folder), "");
    ASSERT_EQ(vizor::MakeStateFolder(folder), "") << "a folder already there";
    const std::string path = folder + "\\history.jsonl";
    std::vector<std::thread> writers;
    for (int w = 0; w < 4; ++w)
        writers.emplace_back([&, w] {
            for (int i = 0; i < 50; ++i) {
                vizor::AppendFile file;
                ASSERT_EQ(file.Open(path), "");
                ASSERT_EQ(file.Lock(), "");
                std::size_t done = 0;
                ASSERT_EQ(
                    file.WriteWhole(std::string(200, static_cast<char>('a' + w)) + "\n", done), "");
            }
        });
    for (auto& writer : writers) writer.join();
    std::string content;
    bool missing = true;
    ASSERT_EQ(vizor::ReadShared(path, content, missing), "");
    EXPECT_FALSE(missing);
    EXPECT_EQ(content.size(), 4u * 50u * 201u);
    for (std::size_t at = 0; at < content.size(); at += 201)
        EXPECT_EQ(content.substr(at, 201), std::string(200, content[at]) + "\n") << at;
    EXPECT_EQ(vizor::ReadShared(folder + "\\none.jsonl", content, missing), "");
    EXPECT_TRUE(missing);
    EXPECT_NE(vizor::MakeStateFolder(path), "") << "a file stands there";
}

TEST(Places, TheStateFolderIsUnderLocalAppDataAndImagesAreLookedForInOrder) {
    const std::string local = vizor::Utf8(_wgetenv(L"LOCALAPPDATA"));
    ASSERT_FALSE(local.empty());
    EXPECT_EQ(vizor::UpdateLogFile::DefaultFolder(), local + "\\vizor");
    // Past Data in the working folder (which the driver's working folder has).
    const std::vector<std::string> folders = vizor::SystemImageFolders();
    ASSERT_EQ(folders.size(), 2u);
    EXPECT_EQ(folders[0], local + "\\vizor\\Data");
    // Beside the program.
    EXPECT_EQ(folders[1].substr(folders[1].size() - 5), "\\Data");
    EXPECT_NE(folders[1], folders[0]);
}

TEST(Process, OffsetAndLiveness) {
    const std::string offset = vizor::UtcOffset(std::time(nullptr));
    ASSERT_EQ(offset.size(), 5u) << offset;
    EXPECT_TRUE(offset[0] == '+' || offset[0] == '-') << offset;
    EXPECT_FALSE(vizor::ProcessAlive(vizor::ProcessId())) << "this process is not another";
    EXPECT_EQ(vizor::BootId(), vizor::BootId());
    EXPECT_FALSE(vizor::ProcessAlive(0x7FFFFFF0));
    // The start time tells this process from a later one given its id.
    const int64_t started = vizor::ProcessStartTime(vizor::ProcessId());
    EXPECT_GT(started, 0);
    EXPECT_EQ(vizor::ProcessStartTime(vizor::ProcessId()), started);
    EXPECT_EQ(vizor::ProcessStartTime(0x7FFFFFF0), 0);
    EXPECT_FALSE(vizor::HostName().empty());
}

// What the history's writer asks of the file beyond the append: whether
// the last line was ended, the flush to the disk, and the rotation while
// the file stays open elsewhere.
TEST_F(Scratch, TheHistoryFileIsEndedSyncedAndRotated) {
    const std::string path = m_root + "\\history.jsonl";
    {
        std::ofstream(vizor::PathOf(path), std::ios::binary) << "{\"torn";
    }
    vizor::AppendFile file;
    ASSERT_EQ(file.Open(path), "");
    ASSERT_EQ(file.Lock(), "");
    int64_t size = 0;
    bool endsLine = true;
    ASSERT_EQ(file.Tail(size, endsLine), "");
    EXPECT_EQ(size, 6);
    EXPECT_FALSE(endsLine);
    std::size_t done = 0;
    ASSERT_EQ(file.WriteWhole("\n{}\n", done), "");
    ASSERT_EQ(file.Sync(), "");
    ASSERT_EQ(file.Tail(size, endsLine), "");
    EXPECT_TRUE(endsLine);
    EXPECT_TRUE(file.StillAt(path));
    ASSERT_EQ(vizor::RenameOver(path, path + ".1"), "");
    EXPECT_FALSE(file.StillAt(path));
    file.Close();

    vizor::SharedFile read;
    bool missing = true;
    ASSERT_EQ(read.Open(path + ".1", missing), "");
    EXPECT_FALSE(missing);
    std::string piece;
    ASSERT_EQ(read.ReadAt(7, 100, piece), "");
    EXPECT_EQ(piece, "{}\n");
    EXPECT_EQ(read.Open(path, missing), "");
    EXPECT_TRUE(missing);
}

}  // namespace

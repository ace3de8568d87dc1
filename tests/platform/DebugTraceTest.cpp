/*
 * Tests cover the mark trace and the KVRDBG scopes. GPUPWDBG_SetFile selects the file that
 * GPUPWDBG_Log appends to, or clears it when given null, and writes a timestamp header when it
 * opens that file. Log then writes one hex line per mark. The fixture gives each test its own
 * folder and clears the selection before removing it. The KVRDBG tests record each channel's name
 * stack through enter and leave callbacks, outermost name first.
 */
#include "platform/DebugTrace.h"

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace KVR_UNITY_ID {

// Returns each line without its newline; a missing file gives an empty vector because the first
// getline fails.
std::vector<std::string> ReadLines(const fs::path& path)
{
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

class DebugTraceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The pid and test name keep runs and tests from sharing a folder; removing it first
        // clears what an aborted run left behind.
        dir = fs::temp_directory_path() /
              ("kvr_trace_" + std::to_string(::getpid()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
        path = dir / "trace.txt";
    }
    void TearDown() override
    {
        // Clearing the selection first closes the trace file, so no later test's marks land in
        // this folder.
        GPUPWDBG_SetFile(nullptr);
        fs::remove_all(dir);
    }

    fs::path dir, path;
};

// A three-letter month, a day padded with a space to two characters, a four-digit year, then
// hh:mm:ss in a second bracket.
const std::regex kHeader(R"(\[[A-Z][a-z]{2} [ 0-9]\d \d{4}\]\[\d\d:\d\d:\d\d\])");

TEST_F(DebugTraceTest, WithoutAFileNothingIsWritten)
{
    GPUPWDBG_SetFile(nullptr);
    EXPECT_FALSE(GPUPWDBG_Log(12, 7, 1, 5687));
    EXPECT_TRUE(fs::is_empty(dir));
}

TEST_F(DebugTraceTest, MarkLineFormat)
{
    ASSERT_TRUE(GPUPWDBG_SetFile(path.c_str()));
    // 5687 is 0x1637, so the fourth field prints as eight hex digits, 0x00001637, while the first
    // three take two digits each (12 becomes 0x0C).
    EXPECT_TRUE(GPUPWDBG_Log(12, 7, 1, 5687));
    EXPECT_TRUE(GPUPWDBG_Log(255, 0, 16, 0xFFFFFFFFu));
    std::vector<std::string> lines = ReadLines(path);
    // The header written when the file was selected, then one line per mark.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(std::regex_match(lines[0], kHeader)) << lines[0];
    EXPECT_EQ(lines[1], "0x0C 0x07 0x01 0x00001637");
    EXPECT_EQ(lines[2], "0xFF 0x00 0x10 0xFFFFFFFF");
}

TEST_F(DebugTraceTest, SelectingAFileAppendsItsHeaderAndNullStopsTracing)
{
    {
        // The block closes the stream before the trace opens the file.
        std::ofstream(path) << "earlier\n";
    }
    ASSERT_TRUE(GPUPWDBG_SetFile(path.c_str()));
    GPUPWDBG_Log(1, 2, 3, 4);
    ASSERT_TRUE(GPUPWDBG_SetFile(nullptr));
    // With the selection cleared, a mark fails and the file keeps its three lines.
    EXPECT_FALSE(GPUPWDBG_Log(1, 2, 3, 5));
    std::vector<std::string> lines = ReadLines(path);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "earlier");
    EXPECT_TRUE(std::regex_match(lines[1], kHeader));
    EXPECT_EQ(lines[2], "0x01 0x02 0x03 0x00000004");
}

TEST_F(DebugTraceTest, UnopenableFileFailsButKeepsTryingEachMark)
{
    fs::path missing = dir / "later" / "trace.txt";
    EXPECT_FALSE(GPUPWDBG_SetFile(missing.c_str()));
    EXPECT_FALSE(GPUPWDBG_Log(1, 1, 1, 1));
    fs::create_directories(missing.parent_path());
    // The header comes only when SetFile opens the file; once the folder exists, this mark opens
    // the file itself, so the file holds that mark alone.
    EXPECT_TRUE(GPUPWDBG_Log(1, 1, 1, 2));
    std::vector<std::string> lines = ReadLines(missing);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "0x01 0x01 0x01 0x00000002");
}

TEST_F(DebugTraceTest, LongPathIsCutTo260Characters)
{
    // The full name would be too long for the file system; the kept 260 characters are not.
    std::string longPath = (dir / std::string(300, 'p')).string();
    ASSERT_TRUE(GPUPWDBG_SetFile(longPath.c_str()));
    ASSERT_TRUE(GPUPWDBG_Log(9, 9, 9, 9));
    // The file exists under the cut name, the first 260 characters.
    std::vector<std::string> lines = ReadLines(longPath.substr(0, 260));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], "0x09 0x09 0x09 0x00000009");
}

TEST(DebugTraceThreadTest, EightThreadsLeaveWholeLinesOnly)
{
    fs::path path = fs::temp_directory_path() / ("kvr_trace_threads_" + std::to_string(::getpid()) + ".txt");
    fs::remove(path);
    ASSERT_TRUE(GPUPWDBG_SetFile(path.c_str()));
    constexpr int kThreads = 8, kLines = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < kLines; ++i)
                GPUPWDBG_Log(static_cast<uint8_t>(t), 1, 2, static_cast<uint32_t>(i));
        });
    for (std::thread& thread : threads)
        thread.join();
    GPUPWDBG_SetFile(nullptr);
    std::vector<std::string> lines = ReadLines(path);
    fs::remove(path);
    // One header plus 8 × 200 = 1600 marks; a torn or merged line would change this count or fail
    // the pattern below.
    ASSERT_EQ(lines.size(), size_t(kThreads * kLines + 1));
    const std::regex mark(R"(0x0([0-7]) 0x01 0x02 0x([0-9A-F]{8}))");
    std::vector<int> next(kThreads, 0);
    for (size_t i = 1; i < lines.size(); ++i) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(lines[i], m, mark)) << lines[i];
        // The first captured digit is the thread index that was logged as the first field.
        int t = std::stoi(m[1]);
        // Each thread's lines arrive whole and in its own order.
        EXPECT_EQ(std::stoul(m[2], nullptr, 16), static_cast<unsigned long>(next[t]++));
    }
}

TEST(DebugTraceThreadTest, SwitchingFilesWhileThreadsLog)
{
    fs::path a = fs::temp_directory_path() / ("kvr_trace_a_" + std::to_string(::getpid()) + ".txt");
    fs::path b = fs::temp_directory_path() / ("kvr_trace_b_" + std::to_string(::getpid()) + ".txt");
    fs::remove(a);
    fs::remove(b);
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            while (!stop.load())
                GPUPWDBG_Log(3, 3, 3, 3);
        });
    // The selection alternates between the two files and is cleared every tenth turn while four
    // threads keep logging; each file may hold only headers and whole marks.
    for (int i = 0; i < 50; ++i) {
        GPUPWDBG_SetFile(i % 2 ? a.c_str() : b.c_str());
        if (i % 10 == 0)
            GPUPWDBG_SetFile(nullptr);
    }
    stop = true;
    for (std::thread& thread : threads)
        thread.join();
    GPUPWDBG_SetFile(nullptr);
    for (const fs::path& p : {a, b}) {
        for (const std::string& line : ReadLines(p))
            EXPECT_TRUE(line == "0x03 0x03 0x03 0x00000003" || std::regex_match(line, kHeader)) << line;
        fs::remove(p);
    }
}

struct Seen {
    std::vector<std::vector<std::string>> enters, leaves;
    std::vector<int> channels;
};

// The stack is taken by copy and popped, with each top inserted at the front, so the result lists
// the outermost name first.
std::vector<std::string> Names(KVRDBG::NameStack stack)
{
    std::vector<std::string> out;
    while (!stack.empty()) {
        out.insert(out.begin(), stack.top());
        stack.pop();
    }
    return out;
}

void OnEnter(const KVRDBG::NameStack& names, int channel, void* user)
{
    auto* seen = static_cast<Seen*>(user);
    seen->enters.push_back(Names(names));
    seen->channels.push_back(channel);
}

void OnLeave(const KVRDBG::NameStack& names, int, void* user)
{
    static_cast<Seen*>(user)->leaves.push_back(Names(names));
}

void OpenInner(const KVRDBG::NameStack& names, int channel, void* user)
{
    OnEnter(names, channel, user);
    // Only the call for the one-name stack opens a scope; inner ends with the if block, so its
    // leave comes before the outer scope's.
    if (names.size() == 1) {
        // A callback that opens another scope on the same channel.
        KVRDBG inner(channel, "from-callback", &OnEnter, user, &OnLeave, user);
    }
}

TEST(KVRDBGScopes, NestedScopesShowTheirStacks)
{
    Seen seen;
    {
        KVRDBG outer(1, "outer", &OnEnter, &seen, &OnLeave, &seen);
        {
            KVRDBG inner(1, "inner", &OnEnter, &seen, &OnLeave, &seen);
            // A channel-2 scope with null callbacks appears neither in channel 1's stacks nor in
            // the record.
            KVRDBG other(2, "elsewhere", nullptr, nullptr, nullptr, nullptr);
        }
    }
    using V = std::vector<std::string>;
    ASSERT_EQ(seen.enters.size(), 2u);
    EXPECT_EQ(seen.enters[0], V({"outer"}));
    EXPECT_EQ(seen.enters[1], V({"outer", "inner"}));
    ASSERT_EQ(seen.leaves.size(), 2u);
    // Leaves run innermost first and still see their own name on the stack.
    EXPECT_EQ(seen.leaves[0], V({"outer", "inner"}));
    EXPECT_EQ(seen.leaves[1], V({"outer"}));
    EXPECT_EQ(seen.channels, std::vector<int>({1, 1}));
}

TEST(KVRDBGScopes, CallbackMayOpenAnotherScope)
{
    Seen seen;
    {
        KVRDBG outer(7, "outer", &OpenInner, &seen, &OnLeave, &seen);
    }
    using V = std::vector<std::string>;
    ASSERT_EQ(seen.enters.size(), 2u);
    // enters[0] is the outer scope, recorded by OpenInner before it opens the inner one.
    EXPECT_EQ(seen.enters[1], V({"outer", "from-callback"}));
    ASSERT_EQ(seen.leaves.size(), 2u);
    EXPECT_EQ(seen.leaves[0], V({"outer", "from-callback"}));
    EXPECT_EQ(seen.leaves[1], V({"outer"}));
}

TEST(KVRDBGThreadTest, ChannelsOfDifferentThreadsDoNotMix)
{
    std::vector<std::thread> threads;
    std::vector<int> failures(8, 0);
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                // Because i % 50 stays under 50, channel 100 + t*1000 + i%50 stays inside thread
                // t's own range of a thousand, so no two threads share a channel and b must see
                // only a beneath it.
                KVRDBG a(100 + t * 1000 + i % 50, "a", nullptr, nullptr, nullptr, nullptr);
                Seen seen;
                KVRDBG b(100 + t * 1000 + i % 50, "b", &OnEnter, &seen, nullptr, nullptr);
                // Each thread counts only in its own slot of failures.
                if (seen.enters.size() != 1 || seen.enters[0] != std::vector<std::string>({"a", "b"}))
                    ++failures[t];
            }
        });
    for (std::thread& thread : threads)
        thread.join();
    for (int f : failures)
        EXPECT_EQ(f, 0);
}

}  // namespace KVR_UNITY_ID

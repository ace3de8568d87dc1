#include <cerrno>
#include <chrono>
#include <filesystem>
#include <thread>

#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/Clock.h"
#include "platform/DiskSpace.h"
#include "platform/LastError.h"
#include "platform/Processors.h"

namespace KVR_UNITY_ID {

namespace fs = std::filesystem;

TEST(Clock, CountsMillisecondsForward)
{
    const uint32_t before = MilliClock();
    Stopwatch watch;
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    const uint32_t elapsed = MilliClock() - before;  // unsigned difference survives a wrap
    EXPECT_GE(elapsed, 30u);
    EXPECT_LT(elapsed, 60'000u);
    EXPECT_GE(watch.Milliseconds(), 30);
    EXPECT_GE(watch.Seconds(), 0.03);
}

// The standard library's own query is an independent reference for the same number.
TEST(DiskSpace, MatchesTheStandardLibraryForFoldersAndFiles)
{
    const fs::path dir = fs::temp_directory_path();
    const auto forFolder = FreeDiskBytes(dir);
    const auto forNewFile = FreeDiskBytes(dir / "not-yet-written.kvc");
    ASSERT_TRUE(forFolder.has_value());
    ASSERT_TRUE(forNewFile.has_value());
    const uint64_t reference = fs::space(dir).available;
    const uint64_t slack = 256ull << 20;  // other programs write meanwhile
    EXPECT_LE(*forFolder, reference + slack);
    EXPECT_GE(*forFolder + slack, reference);
    EXPECT_LE(*forNewFile, reference + slack);
    EXPECT_GE(*forNewFile + slack, reference);

    EXPECT_FALSE(FreeDiskBytes(dir / "no-such-folder-kvr" / "x.kvc").has_value());
    EXPECT_TRUE(FreeDiskBytes("relative-name.kvc").has_value());  // the current folder
}

TEST(Processors, AtLeastOneAndNoMoreThanTheMachineHas)
{
    const int count = ProcessorCount();
    EXPECT_GE(count, 1);
    const long online = sysconf(_SC_NPROCESSORS_CONF);
    if (online > 0) {
        EXPECT_LE(count, online);
    }
}

TEST(LastError, FormatsWithoutDisturbingErrno)
{
    errno = ENOENT;
    LogLastError();
    EXPECT_EQ(errno, ENOENT);
    const std::wstring text = LastErrorText();
    EXPECT_EQ(errno, ENOENT);
    EXPECT_FALSE(text.empty());
    EXPECT_EQ(text, ErrorText(ENOENT));
    EXPECT_NE(ErrorText(ENOSPC), text);
}

}  // namespace KVR_UNITY_ID

// The debug trace appends to whatever its path names, but never waits to open it: a
// named pipe nobody reads makes each line fail at once instead of holding the thread.
#include "platform/DebugTrace.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "support/NonRegularFiles.h"
#include "support/Watchdog.h"

namespace KVR_UNITY_ID {

namespace fs = std::filesystem;

TEST(DebugTracePipe, APipeWithoutAReaderFailsAtOnceAndOneWithAReaderGetsTheLines)
{
    nonregular::PrivateFolder dir;
    ASSERT_TRUE(dir.Made());
    const fs::path pipe = dir / "trace.pipe";
    ASSERT_TRUE(nonregular::Make(nonregular::Kind::Fifo, pipe));
    RunBounded(
        [&] {
            EXPECT_FALSE(GPUPWDBG_SetFile(pipe.c_str()));
            EXPECT_FALSE(GPUPWDBG_Log(1, 2, 3, 4));
            EXPECT_TRUE(S_ISFIFO(nonregular::Look(pipe).mode));

            // With a reader the lines arrive, as in a file.
            const int reader = ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK);
            ASSERT_GE(reader, 0);
            EXPECT_TRUE(GPUPWDBG_Log(0x12, 0x07, 0x01, 5687));
            char got[64] = {};
            const ssize_t n = ::read(reader, got, sizeof got - 1);
            ::close(reader);
            EXPECT_EQ(std::string(got, n > 0 ? size_t(n) : 0), "0x12 0x07 0x01 0x00001637\n");
            GPUPWDBG_SetFile(nullptr);

            // A regular file in the same folder is still appended to.
            const fs::path file = dir / "trace.txt";
            EXPECT_TRUE(GPUPWDBG_SetFile(file.c_str()));
            EXPECT_TRUE(GPUPWDBG_Log(1, 2, 3, 4));
            GPUPWDBG_SetFile(nullptr);
            std::ifstream in(file);
            std::string header, line;
            std::getline(in, header);
            std::getline(in, line);
            EXPECT_EQ(line, "0x01 0x02 0x03 0x00000004");
        },
        std::chrono::seconds(60));
}

}  // namespace KVR_UNITY_ID

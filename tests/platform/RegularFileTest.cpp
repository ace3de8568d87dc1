/*
 * Checks OpenRegularFile and RegularFileOpens against a fresh temporary folder holding a regular
 * file, a symlink to it, a FIFO, a directory and a bound Unix socket, plus /dev/null and a name
 * that does not exist. The fixture creates the folder before each test and removes it afterwards.
 * Every open runs inside RunBounded, so an open that blocks fails by timeout instead of hanging.
 * Only the file and the link are expected to open; every other path must fail with the errno given
 * in its row.
 */
#include "platform/RegularFile.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/Watchdog.h"

namespace fs = std::filesystem;

namespace KVR_UNITY_ID {

class RegularFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the trailing XXXXXX in place, so it needs the string's own writable
        // buffer; dir_ only takes the path once the call has succeeded.
        std::string pattern = (fs::temp_directory_path() / "kvr-regular-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

// Whatever is not a regular file reads as missing, at once: a pipe nobody writes to
// would block an ordinary open for ever.
TEST_F(RegularFileTest, OnlyRegularFilesOpenAndNothingBlocks)
{
    std::ofstream(dir_ / "frame.kvc") << "data";
    // The target is relative, so it resolves inside dir_ and the link reads the same four bytes of
    // "data".
    fs::create_symlink("frame.kvc", dir_ / "link.kvc");
    ASSERT_EQ(mkfifo((dir_ / "pipe.kvc").c_str(), 0644), 0);
    fs::create_directories(dir_ / "folder.kvc");
    // A Unix socket appears as a filesystem entry only once it is bound; the length check keeps
    // room for the terminating zero that the value-initialised address already holds.
    const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socketPath = (dir_ / "socket.kvc").string();
    ASSERT_LT(socketPath.size(), sizeof address.sun_path);
    socketPath.copy(address.sun_path, socketPath.size());
    ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

    struct Row {
        fs::path path;
        bool opens;
        int error;  // when it does not
    };
    const Row rows[] = {
        {dir_ / "frame.kvc", true, 0},         {dir_ / "link.kvc", true, 0},
        {dir_ / "pipe.kvc", false, ENODEV},    {dir_ / "folder.kvc", false, EISDIR},
        {dir_ / "socket.kvc", false, ENODEV},  {"/dev/null", false, ENODEV},
        {dir_ / "missing.kvc", false, ENOENT},
    };
    RunBounded(
        [&] {
            for (const Row& row : rows) {
                SCOPED_TRACE(row.path.string());
                // Cleared first, so an errno left over from an earlier row cannot satisfy this
                // row's check.
                errno = 0;
                FILE* file = OpenRegularFile(row.path);
                EXPECT_EQ(file != nullptr, row.opens);
                if (file) {
                    char text[8] = {};
                    // Eight bytes are asked for but the file holds four, so exactly 4 must come
                    // back.
                    EXPECT_EQ(std::fread(text, 1, sizeof text, file), 4u);
                    EXPECT_EQ(std::string(text), "data");
                    std::fclose(file);
                } else {
                    EXPECT_EQ(errno, row.error);
                }
                EXPECT_EQ(RegularFileOpens(row.path), row.opens);
            }
        },
        std::chrono::seconds(60));
    // The socket entry itself stays on disk and goes with dir_ in TearDown.
    close(sock);
}

}  // namespace KVR_UNITY_ID

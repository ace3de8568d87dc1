// The words kvrsim gives when a frame or snapshot finds no room. The full cases run on a
// file system that really is full: a small tmpfs (or an ext4 image on a loop device, for
// the blocks kept back for root), mounted in a forked child's own mount table so nothing
// outside the child sees it, filled until the system refuses one more byte. Where this
// process may not mount, those cases are skipped and say why.
#include <fcntl.h>
#include <grp.h>
#include <linux/loop.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/WideString.h"
#include "tools/kvrsim/SpaceCause.h"

namespace fs = std::filesystem;

namespace KVR_UNITY_ID {

using simscene::ByteText;
using simscene::SpaceCause;

TEST(SpaceCauseText, SizesInDecimalUnitsWithOneDecimal)
{
    const struct {
        uint64_t bytes;
        const char* text;
    } cases[] = {
        {0, "0 B"},
        {999, "999 B"},
        {1000, "1 KB"},
        {1049, "1 KB"},
        {1050, "1.1 KB"},  // half a tenth rounds up
        {12288, "12.3 KB"},
        {850000, "850 KB"},
        {999949, "999.9 KB"},
        {999950, "1 MB"},  // rounds to a thousand KB: written in the next unit
        {1000000, "1 MB"},
        {1249999, "1.2 MB"},
        {1250000, "1.3 MB"},
        {3400000000, "3.4 GB"},
        {999950000000000000, "1 EB"},
        {UINT64_MAX, "18.4 EB"},  // no overflow at the top
    };
    for (const auto& c : cases) EXPECT_EQ(ByteText(c.bytes), c.text) << c.bytes;
}

class SpaceCauseFolder : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = (fs::temp_directory_path() / "kvr-space-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr) << std::strerror(errno);
        folder_ = pattern;
    }
    void TearDown() override
    {
        std::error_code ignored;
        if (!folder_.empty()) fs::remove_all(folder_, ignored);
    }
    std::string folder_;
};

TEST_F(SpaceCauseFolder, EnoughRoomSaysNothing)
{
    EXPECT_EQ(SpaceCause(WidenBytes(folder_ + "/p_0001.kvc"), "frame", 1), "");
    EXPECT_EQ(SpaceCause(WidenBytes(folder_ + "/p_0001.kvc"), "frame", 0), "");
}

TEST_F(SpaceCauseFolder, MoreThanAnyDiskHoldsNamesTheFolder)
{
    // No disk has 18 EB free, so this asks the real file system without filling it.
    const std::string text = SpaceCause(WidenBytes(folder_ + "/p_0001.kvs"), "snapshot", UINT64_MAX);
    const std::string head = "no space left on " + folder_ + "/, ";
    const std::string tail = " free, the snapshot needs about 18.4 EB";
    ASSERT_GT(text.size(), head.size() + tail.size()) << text;
    EXPECT_EQ(text.substr(0, head.size()), head);
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
}

TEST_F(SpaceCauseFolder, MissingFolderCannotBeAsked)
{
    EXPECT_EQ(SpaceCause(WidenBytes(folder_ + "/gone/p_0001.kvc"), "frame", UINT64_MAX), "");
    // A file in the way of the folder is no folder either.
    const std::string file = folder_ + "/plain";
    const int fd = open(file.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    close(fd);
    EXPECT_EQ(SpaceCause(WidenBytes(file + "/p_0001.kvc"), "frame", UINT64_MAX), "");
}

// --- On a full file system -------------------------------------------------------------

// Each full file system is made in a forked child that first takes a mount table of its
// own: the mount never shows outside it and goes away with it, also when the child
// crashes. The child hands back one line: "skip:" and why no full file system can be
// made here, "error:" and what went wrong in making it, or "answer:" and what SpaceCause
// said.

bool WriteAll(int fd, const std::string& text)
{
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

std::string Why(const char* step) { return std::string(step) + ": " + std::strerror(errno); }

/// A private mount table in which mounts do not travel back to the parent's; "" or a
/// "skip:" line.
std::string OwnMountTable()
{
    if (unshare(CLONE_NEWNS) != 0) return "skip:" + Why("unshare(CLONE_NEWNS)");
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return "skip:" + Why("making / private");
    return "";
}

/// Writes a file in `folder` until the file system refuses: big pieces first, then single bytes, so
/// that the last block is used up too. Then checks that not one more byte goes in.
std::string FillUp(const std::string& folder)
{
    const int fd = open((folder + "/fill").c_str(), O_CREAT | O_WRONLY, 0644);
    if (fd < 0) return "error:" + Why("open fill");
    std::vector<char> piece(65536, 'x');
    for (const size_t size : {size_t{65536}, size_t{1}}) {
        ssize_t n = 0;
        while ((n = write(fd, piece.data(), size)) > 0) {
        }
        if (n < 0 && errno != ENOSPC) return "error:" + Why("filling");
    }
    if (fsync(fd) != 0 || close(fd) != 0) return "error:" + Why("closing fill");
    const int probe = open((folder + "/probe").c_str(), O_CREAT | O_WRONLY, 0644);
    if (probe < 0) return errno == ENOSPC ? "" : "error:" + Why("probe");
    errno = 0;
    const bool refused = write(probe, "x", 1) == -1 && errno == ENOSPC;
    close(probe);
    return refused ? "" : "error:the file system took one more byte";
}

struct ChildAnswer {
    std::string skip;
    std::string error;
    std::string answer;
};

template <typename Work>
ChildAnswer RunInChild(Work work)
{
    ChildAnswer result;
    int ends[2];
    if (pipe(ends) != 0) return {"", Why("pipe"), ""};
    const pid_t child = fork();
    if (child < 0) {
        const std::string why = Why("fork");
        close(ends[0]);
        close(ends[1]);
        return {"", why, ""};
    }
    if (child == 0) {
        close(ends[0]);
        const bool sent = WriteAll(ends[1], work());
        _exit(sent ? 0 : 1);  // no test framework teardown in the child
    }
    close(ends[1]);
    std::string said;
    char buffer[4096];
    ssize_t n = 0;
    while ((n = read(ends[0], buffer, sizeof buffer)) != 0) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        said.append(buffer, static_cast<size_t>(n));
    }
    close(ends[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        result.error = "the child ended with status " + std::to_string(status) + " having said: " + said;
    else if (said.rfind("skip:", 0) == 0)
        result.skip = said.substr(5);
    else if (said.rfind("answer:", 0) == 0)
        result.answer = said.substr(7);
    else
        result.error = said.rfind("error:", 0) == 0 ? said.substr(6) : said;
    return result;
}

/// One question asked on a tmpfs filled to its last page, after which `freedPages` pages
/// are given back. `path` is taken inside the mount unless `absolute`; with `inMount`
/// the child works in the mount, so a bare name is a file there.
struct FullCase {
    int freedPages;
    std::string path;
    const char* what;
    uint64_t needed;
    std::string expected;  // "{m}" stands for the mount, "{free}" for the freed bytes
    bool inMount = false;
    bool absolute = false;
};

std::string AskOnFullTmpfs(const std::string& mount, const FullCase& c, long page)
{
    if (std::string skip = OwnMountTable(); !skip.empty()) return skip;
    const std::string options = "size=" + std::to_string(64 * page);
    if (::mount("tmpfs", mount.c_str(), "tmpfs", 0, options.c_str()) != 0) return "skip:" + Why("mounting a tmpfs");
    if (mkdir((mount + "/café").c_str(), 0755) != 0) return "error:" + Why("mkdir");
    const std::string slack = mount + "/slack";
    if (c.freedPages > 0) {
        const int fd = open(slack.c_str(), O_CREAT | O_WRONLY, 0644);
        if (fd < 0 || !WriteAll(fd, std::string(static_cast<size_t>(c.freedPages * page), 's')) || close(fd) != 0)
            return "error:" + Why("writing the slack");
    }
    if (std::string failed = FillUp(mount); !failed.empty()) return failed;
    if (c.freedPages > 0 && unlink(slack.c_str()) != 0) return "error:" + Why("freeing the slack");
    if (c.inMount && chdir(mount.c_str()) != 0) return "error:" + Why("chdir");
    const std::string path = c.absolute || c.inMount ? c.path : mount + "/" + c.path;
    return "answer:" + SpaceCause(WidenBytes(path), c.what, c.needed);
}

std::string Fill(std::string text, const std::string& mount, const std::string& freed)
{
    for (const auto& [key, value] : {std::pair<std::string, std::string>{"{m}", mount}, {"{free}", freed}}) {
        for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size()))
            text.replace(at, key.size(), value);
    }
    return text;
}

TEST_F(SpaceCauseFolder, FullFileSystem)
{
    const std::string mount = folder_ + "/mnt";
    ASSERT_EQ(mkdir(mount.c_str(), 0755), 0);
    const long page = sysconf(_SC_PAGESIZE);
    const FullCase cases[] = {
        {0, "p_0001.kvc", "frame", 1000000, "no space left on {m}/, 0 B free, the frame needs about 1 MB"},
        {0, "p_0001.kvc", "frame", 1, "no space left on {m}/, 0 B free, the frame needs about 1 B"},
        {0, "p_0001.kvc", "frame", 0, ""},
        {3, "p_0001.kvc", "frame", 1000000, "no space left on {m}/, {free} free, the frame needs about 1 MB"},
        {3, "p_0001.kvs", "snapshot", uint64_t(3 * page + 1),
         "no space left on {m}/, {free} free, the snapshot needs about " + ByteText(uint64_t(3 * page + 1))},
        {3, "p_0001.kvc", "frame", uint64_t(3 * page), ""},  // exactly the room left fits
        {3, "p_0001.kvc", "frame", 900, ""},
        {3, "café/p_0001.kvc", "frame", 1000000, "no space left on {m}/café/, {free} free, the frame needs about 1 MB"},
        // A bare name is a file of the working folder, which the message calls "./".
        {3, "p_0001.kvc", "frame", 1000000, "no space left on ./, {free} free, the frame needs about 1 MB", true},
        // Working in the full mount says nothing about a folder on another file system.
        {0, folder_ + "/p_0001.kvc", "frame", 1000, "", true, true},
    };
    for (const FullCase& c : cases) {
        SCOPED_TRACE(c.path + " needing " + std::to_string(c.needed) + " with " + std::to_string(c.freedPages) +
                     " pages freed");
        const ChildAnswer got = RunInChild([&] { return AskOnFullTmpfs(mount, c, page); });
        if (!got.skip.empty()) GTEST_SKIP() << "no full file system can be made here: " << got.skip;
        ASSERT_EQ(got.error, "");
        EXPECT_EQ(got.answer, Fill(c.expected, mount, ByteText(uint64_t(c.freedPages * page))));
    }
    // The tmpfs lived in the child's mount table only: the folder here is still empty.
    EXPECT_TRUE(fs::is_empty(mount));
}

// A file system that keeps blocks back for root (ext4 does, tmpfs does not) is full for a
// farm job once those are all that is left: the job cannot write them.

const char* Mkfs()
{
    for (const char* candidate : {"/usr/sbin/mkfs.ext4", "/sbin/mkfs.ext4"})
        if (access(candidate, X_OK) == 0) return candidate;
    return nullptr;
}

/// Attaches `image` to a free loop device that lets go of it once it is neither open nor
/// mounted: the device, open (closing it before mounting would detach it), or -1 with
/// errno set.
int AttachLoop(const std::string& image, std::string* device)
{
    const int control = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    if (control < 0) return -1;
    const int backing = open(image.c_str(), O_RDWR | O_CLOEXEC);
    int attached = -1;
    // Another process may take the free device between asking and configuring it.
    for (int attempt = 0; backing >= 0 && attached < 0 && attempt < 20; ++attempt) {
        const int number = ioctl(control, LOOP_CTL_GET_FREE);
        if (number < 0) break;
        *device = "/dev/loop" + std::to_string(number);
        const int loop = open(device->c_str(), O_RDWR | O_CLOEXEC);
        if (loop < 0) break;
        loop_config config{};
        config.fd = static_cast<__u32>(backing);
        config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
        if (ioctl(loop, LOOP_CONFIGURE, &config) == 0) {
            attached = loop;
            break;
        }
        const int error = errno;
        close(loop);
        errno = error;
        if (error != EBUSY) break;
    }
    const int error = errno;
    if (backing >= 0) close(backing);
    close(control);
    errno = error;
    return attached;
}

std::string AskOnFullExt4(const std::string& image, const std::string& mount, uint64_t needed)
{
    if (std::string skip = OwnMountTable(); !skip.empty()) return skip;
    std::string device;
    const int loop = AttachLoop(image, &device);
    if (loop < 0) return "skip:" + Why("attaching a loop device");
    if (::mount(device.c_str(), mount.c_str(), "ext4", 0, nullptr) != 0) return "skip:" + Why("mounting ext4");
    close(loop);
    if (chmod(mount.c_str(), 0777) != 0) return "error:" + Why("chmod");
    // From here on an ordinary user, as a farm job is.
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) return "skip:" + Why("dropping root");
    if (std::string failed = FillUp(mount); !failed.empty()) return failed;
    struct statvfs info {};
    if (statvfs(mount.c_str(), &info) != 0) return "error:" + Why("statvfs");
    if (info.f_bfree == 0) return "error:nothing was kept back for root";
    return "answer:" + SpaceCause(WidenBytes(mount + "/p_0001.kvc"), "frame", needed);
}

TEST_F(SpaceCauseFolder, RootsReserveIsNoRoom)
{
    const char* mkfs = Mkfs();
    if (!mkfs) GTEST_SKIP() << "no mkfs.ext4 here to make a file system with blocks kept back for root";
    const std::string image = folder_ + "/ext4.img", mount = folder_ + "/mnt";
    ASSERT_EQ(mkdir(mount.c_str(), 0755), 0);
    ASSERT_EQ(chmod(folder_.c_str(), 0755), 0);  // the ordinary user must reach the mount
    {
        const int fd = open(image.c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, 4 << 20), 0);
        close(fd);
    }
    // 10% of 1 KB blocks kept back: hundreds of KB root could still write.
    const std::string command = std::string(mkfs) + " -q -F -m 10 -b 1024 " + image + " >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) GTEST_SKIP() << "mkfs.ext4 failed on " << image;
    const struct {
        uint64_t needed;
        const char* expected;
    } cases[] = {
        {1000, "no space left on {m}/, 0 B free, the frame needs about 1 KB"},
        {1, "no space left on {m}/, 0 B free, the frame needs about 1 B"},
        {0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.needed);
        const ChildAnswer got = RunInChild([&] { return AskOnFullExt4(image, mount, c.needed); });
        if (!got.skip.empty()) GTEST_SKIP() << "no full ext4 file system can be made here: " << got.skip;
        ASSERT_EQ(got.error, "");
        EXPECT_EQ(got.answer, Fill(c.expected, mount, ""));
    }
    EXPECT_TRUE(fs::is_empty(mount));
}

}  // namespace KVR_UNITY_ID

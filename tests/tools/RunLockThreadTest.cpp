// The lock one writer of a cache holds (refused to a second process, to a second taker
// in the same process and to threads racing for it), what it says about file-system
// failures, a lock file of another user held read-only, and whether another process
// holds a cache's lock.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/WideString.h"
#include "support/NonRegularFiles.h"
#include "support/Watchdog.h"
#include "tools/kvrsim/RunLock.h"

namespace KVR_UNITY_ID {

namespace fs = std::filesystem;
using simscene::RunLock;

struct Folder {
    fs::path path;
    Folder()
    {
        std::string name = (fs::temp_directory_path() / "kvr-runlock-XXXXXX").string();
        if (mkdtemp(name.data()) == nullptr) ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
        path = name;
    }
    ~Folder()
    {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
    std::wstring W(const std::string& name) const { return FromPath(path / name); }
};

std::string ReadBytes(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string Busy(const std::wstring& base, const std::string& holder)
{
    return NarrowPath(base) + " is being written by another kvrsim" + holder;
}

std::string Process(pid_t pid) { return " (process " + std::to_string(pid) + ")"; }

/// A child process that takes the lock of `base`, says whether it holds it ('y' or
/// 'n'), keeps it until told (a byte, or the test's end closing the pipe), then
/// releases it and says so ('r').
class LockingChild {
public:
    explicit LockingChild(const std::wstring& base)
    {
        if (pipe(toChild_) != 0 || pipe(fromChild_) != 0) return;
        // Forked from the test's one thread, so the child may use the allocator.
        pid_ = fork();
        if (pid_ == 0) {
            close(toChild_[1]);
            close(fromChild_[0]);
            RunLock lock;
            std::string refusal;
            const char held = lock.Take(base, &refusal) ? 'y' : 'n';
            (void)!write(fromChild_[1], &held, 1);
            char go = 0;
            (void)!read(toChild_[0], &go, 1);
            lock.Release();
            const char released = 'r';
            (void)!write(fromChild_[1], &released, 1);
            _exit(0);
        }
        close(toChild_[0]);
        close(fromChild_[1]);
        toChild_[0] = fromChild_[1] = -1;
    }
    ~LockingChild()
    {
        for (int fd : {toChild_[0], toChild_[1], fromChild_[0], fromChild_[1]})
            if (fd >= 0) close(fd);
        if (pid_ > 0) {
            int status = 0;
            waitpid(pid_, &status, 0);
        }
    }
    pid_t Pid() const { return pid_; }
    /// The child's next word; 0 when it ended without one.
    char Next()
    {
        char c = 0;
        return read(fromChild_[0], &c, 1) == 1 ? c : 0;
    }
    void LetGo()
    {
        const char go = 'g';
        (void)!write(toChild_[1], &go, 1);
    }
    /// The child's exit status after LetGo (-1 when it did not exit normally).
    int Wait()
    {
        int status = 0;
        const pid_t waited = waitpid(pid_, &status, 0);
        pid_ = -1;
        return waited > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t pid_ = -1;
    int toChild_[2] = {-1, -1};
    int fromChild_[2] = {-1, -1};
};

TEST(RunLockThread, AHolderInAnotherProcessIsNamedAndItsReleaseLetsTheLockBeTaken)
{
    Folder f;
    const std::wstring base = f.W("p_.kvc");
    const fs::path lockFile = f.path / "p_.kvc.lock";
    LockingChild child(base);
    ASSERT_GT(child.Pid(), 0) << std::strerror(errno);
    RunBounded([&] {
        ASSERT_EQ(child.Next(), 'y');
        EXPECT_EQ(ReadBytes(lockFile), std::to_string(child.Pid()) + "\n");

        RunLock second;
        std::string refusal;
        EXPECT_FALSE(second.Take(base, &refusal));
        EXPECT_FALSE(second.Held());
        EXPECT_EQ(refusal, Busy(base, Process(child.Pid())));
        // A refused taker leaves the holder's file as it was.
        EXPECT_EQ(ReadBytes(lockFile), std::to_string(child.Pid()) + "\n");

        child.LetGo();
        ASSERT_EQ(child.Next(), 'r');
        EXPECT_EQ(child.Wait(), 0);
        EXPECT_FALSE(fs::exists(fs::symlink_status(lockFile)));

        ASSERT_TRUE(second.Take(base, &refusal)) << refusal;
        EXPECT_TRUE(second.Held());
        EXPECT_EQ(ReadBytes(lockFile), std::to_string(getpid()) + "\n");
        second.Release();
        EXPECT_FALSE(second.Held());
        EXPECT_FALSE(fs::exists(fs::symlink_status(lockFile)));
    });
}

TEST(RunLockThread, ASecondTakerInTheSameProcessIsRefusedUntilTheHolderLetsGo)
{
    Folder f;
    const std::wstring base = f.W("p_.kvc");
    const fs::path lockFile = f.path / "p_.kvc.lock";
    std::string refusal;
    RunLock waiting;
    {
        RunLock first;
        ASSERT_TRUE(first.Take(base, &refusal)) << refusal;
        EXPECT_FALSE(waiting.Take(base, &refusal));
        EXPECT_EQ(refusal, Busy(base, Process(getpid())));

        // The lock moves with the object: the moved-from one no longer releases it.
        RunLock moved(std::move(first));
        EXPECT_FALSE(first.Held());
        EXPECT_TRUE(moved.Held());
        first.Release();
        EXPECT_TRUE(fs::exists(lockFile));
        EXPECT_FALSE(waiting.Take(base, &refusal));

        RunLock assigned;
        assigned = std::move(moved);
        EXPECT_FALSE(moved.Held());
        EXPECT_FALSE(waiting.Take(base, &refusal));
        EXPECT_EQ(refusal, Busy(base, Process(getpid())));
    }  // the holder's end releases the lock
    EXPECT_FALSE(fs::exists(fs::symlink_status(lockFile)));
    ASSERT_TRUE(waiting.Take(base, &refusal)) << refusal;

    // Another base beside it is another lock.
    RunLock other;
    EXPECT_TRUE(other.Take(f.W("q_.kvc"), &refusal)) << refusal;
}

TEST(RunLockThread, TakersRacingForOneBaseNeverHoldItTogether)
{
    // Each release removes the file that the next taker may have opened already; a
    // taker that locked such a removed file would hold a lock no one else sees: beside
    // the one who made the new file, or with no file at the name at all. Several
    // threads taking and releasing as fast as they can make that moment hundreds of
    // times a run.
    Folder f;
    const std::wstring base = f.W("p_.kvc");
    const fs::path lockFile = f.path / "p_.kvc.lock";
    constexpr int kThreads = 4;
    constexpr int kRounds = 3000;
    std::atomic<int> holders{0}, together{0}, taken{0}, failures{0}, unnamed{0};
    RunBounded([&] {
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&] {
                RunLock lock;
                std::string refusal;
                for (int round = 0; round < kRounds; ++round) {
                    if (!lock.Take(base, &refusal)) {
                        if (refusal != Busy(base, Process(getpid())) && refusal != Busy(base, "")) ++failures;
                        continue;
                    }
                    if (holders.fetch_add(1) != 0) ++together;
                    // Only its holder removes the file, so it is there while held.
                    struct stat named {};
                    if (lstat(lockFile.c_str(), &named) != 0) ++unnamed;
                    ++taken;
                    holders.fetch_sub(1);
                    lock.Release();
                }
            });
        for (std::thread& t : threads) t.join();
    });
    EXPECT_EQ(together.load(), 0);
    EXPECT_EQ(unnamed.load(), 0);
    EXPECT_EQ(failures.load(), 0);
    EXPECT_GT(taken.load(), 0);
    EXPECT_FALSE(fs::exists(fs::symlink_status(f.path / "p_.kvc.lock")));
}

TEST(RunLock, TheHolderIsNamedWhateverItsFileSaysAndAStaleFileIsTakenOver)
{
    // The system's table of locks names the holder (here this process, through another
    // open file), whatever number the file holds: a stale one of a killed run, none yet,
    // or one a holder could not write over (a read-only lock file of another user).
    const std::string self = Process(getpid());
    Folder f;
    const std::wstring base = f.W("p_.kvc");
    const fs::path lockFile = f.path / "p_.kvc.lock";
    struct Row {
        const char* name;
        std::string contents;
        std::string holder;  ///< what the refusal names after "another kvrsim"
    };
    const Row rows[] = {
        {"a number", "4321\n", self},
        {"a number without its line end", "4321", self},
        {"nothing yet", "", self},
        {"not a number", "abc\n", self},
        {"two numbers", "12 34\n", self},
        {"a number too long for a process", "123456789012\n", self},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Someone else holds the file with these contents.
        const int fd = open(lockFile.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        ASSERT_EQ(write(fd, row.contents.data(), row.contents.size()), static_cast<ssize_t>(row.contents.size()));
        ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0) << std::strerror(errno);
        RunLock lock;
        std::string refusal;
        EXPECT_FALSE(lock.Take(base, &refusal));
        EXPECT_EQ(refusal, Busy(base, row.holder));
        EXPECT_EQ(ReadBytes(lockFile), row.contents);
        // Its holder gone without removing it (killed): the next run takes the file over
        // and its own number replaces the old text whole.
        close(fd);
        ASSERT_TRUE(lock.Take(base, &refusal)) << refusal;
        EXPECT_EQ(ReadBytes(lockFile), std::to_string(getpid()) + "\n");
        lock.Release();
        EXPECT_FALSE(fs::exists(fs::symlink_status(lockFile)));
    }
}

TEST(RunLock, FileSystemFailuresNameTheLockFileAndTheCause)
{
    Folder f;
    std::ofstream(f.path / "file") << "x";
    std::ofstream(f.path / "target") << "kept";
    struct Row {
        const char* name;
        std::string base;                  ///< in the folder
        std::function<bool()> make;        ///< puts what is in the way at the lock's name
        std::string cause;
    };
    const fs::path at = f.path / "p_.kvc.lock";
    const Row rows[] = {
        {"a missing folder", "missing/p_.kvc", [] { return true; }, std::strerror(ENOENT)},
        {"a file for a folder", "file/p_.kvc", [] { return true; }, std::strerror(ENOTDIR)},
        {"a link at the lock's name", "p_.kvc",
         [&] { return symlink((f.path / "target").c_str(), at.c_str()) == 0; }, std::strerror(ELOOP)},
        {"a dangling link at the lock's name", "p_.kvc",
         [&] { return symlink((f.path / "nothing").c_str(), at.c_str()) == 0; }, std::strerror(ELOOP)},
        {"a folder at the lock's name", "p_.kvc", [&] { return fs::create_directory(at); }, std::strerror(EISDIR)},
        {"a named pipe at the lock's name", "p_.kvc",
         [&] { return nonregular::Make(nonregular::Kind::Fifo, at); }, "not a regular file"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(row.make());
        const std::wstring base = f.W(row.base);
        RunLock lock;
        std::string refusal;
        RunBounded([&] { EXPECT_FALSE(lock.Take(base, &refusal)); });
        EXPECT_FALSE(lock.Held());
        EXPECT_EQ(refusal, "cannot make the lock file " + NarrowPath(base) + ".lock: " + row.cause);
        // Nothing made, nothing followed.
        EXPECT_FALSE(fs::exists(f.path / "nothing"));
        EXPECT_EQ(ReadBytes(f.path / "target"), "kept");
        std::error_code ignored;
        fs::remove_all(at, ignored);
    }
}

TEST(RunLock, AnotherHolderIsToldFromTheSystemsLocksWithoutTakingTheLock)
{
    Folder f;
    const std::wstring base = f.W("p_.kvc");
    const fs::path lockFile = f.path / "p_.kvc.lock";
    EXPECT_FALSE(simscene::LockHeldByAnother(base)) << "no lock file";
    std::ofstream(lockFile) << "4321\n";
    EXPECT_FALSE(simscene::LockHeldByAnother(base)) << "a lock file nobody holds";
    {
        RunLock own;
        std::string refusal;
        ASSERT_TRUE(own.Take(base, &refusal)) << refusal;
        EXPECT_FALSE(simscene::LockHeldByAnother(base)) << "held by this process";
    }
    LockingChild child(base);
    ASSERT_GT(child.Pid(), 0) << std::strerror(errno);
    ASSERT_EQ(child.Next(), 'y');
    EXPECT_TRUE(simscene::LockHeldByAnother(base)) << "held by another process";
    EXPECT_TRUE(simscene::LockHeldByAnother(base)) << "looking twice: the first look took nothing";
    std::ofstream(f.path / "q_.kvc.lock") << "";
    EXPECT_FALSE(simscene::LockHeldByAnother(f.W("q_.kvc"))) << "another cache's lock file";
    // Killed: the lock goes with it, the file stays.
    ASSERT_EQ(kill(child.Pid(), SIGKILL), 0);
    EXPECT_EQ(child.Wait(), -1);
    ASSERT_TRUE(fs::exists(lockFile));
    EXPECT_FALSE(simscene::LockHeldByAnother(base)) << "its holder died";
}

TEST(RunLock, ALockFileOfAnotherUserIsHeldReadOnlyAndStillKeepsASecondRunOut)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs to act as another user";
    constexpr uid_t kNobody = 65534;
    Folder f;
    ASSERT_EQ(chmod(f.path.c_str(), 0777), 0) << std::strerror(errno);
    const std::wstring base = f.W("p_.kvc");
    const fs::path lockFile = f.path / "p_.kvc.lock";
    // Left by a killed run of root: the number of a process that is gone.
    const std::string stale = "4321\n";
    std::ofstream(lockFile) << stale;
    ASSERT_EQ(chmod(lockFile.c_str(), 0644), 0);

    // As nobody: the outcome of Take as an exit code, after `holding` (when not null)
    // is told that the lock is held, and only once `go` closes.
    enum Outcome { kHeld = 0, kRefusedBusy = 1, kRefusedOther = 2, kHeldWritable = 3, kNoUser = 4 };
    auto takeAsNobody = [&](int holding, int go) {
        if (setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(kNoUser);
        RunLock lock;
        std::string refusal;
        if (!lock.Take(base, &refusal))
            _exit(refusal.rfind(Busy(base, ""), 0) == 0 && lock.HeldByAnother() ? kRefusedBusy : kRefusedOther);
        if (access(lockFile.c_str(), W_OK) == 0) _exit(kHeldWritable);
        if (holding >= 0) {
            const char held = 'y';
            (void)!write(holding, &held, 1);
            char c = 0;
            (void)!read(go, &c, 1);
        }
        _exit(kHeld);
    };
    auto wait = [](pid_t pid) {
        int status = 0;
        return waitpid(pid, &status, 0) == pid && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };

    int toHolder[2], fromHolder[2];
    ASSERT_EQ(pipe(toHolder), 0);
    ASSERT_EQ(pipe(fromHolder), 0);
    const pid_t holder = fork();
    ASSERT_GE(holder, 0) << std::strerror(errno);
    if (holder == 0) {
        close(toHolder[1]);
        close(fromHolder[0]);
        takeAsNobody(fromHolder[1], toHolder[0]);
    }
    close(toHolder[0]);
    close(fromHolder[1]);
    char held = 0;
    const bool holding = read(fromHolder[0], &held, 1) == 1 && held == 'y';
    close(fromHolder[0]);
    if (holding) {
        // The file is as root left it: a read-only open changes nothing.
        EXPECT_EQ(ReadBytes(lockFile), stale);
        struct stat info {};
        ASSERT_EQ(stat(lockFile.c_str(), &info), 0);
        EXPECT_EQ(info.st_uid, 0u);

        const pid_t second = fork();
        ASSERT_GE(second, 0) << std::strerror(errno);
        if (second == 0) takeAsNobody(-1, -1);
        EXPECT_EQ(wait(second), kRefusedBusy) << "a second run of the same user";

        RunLock root;
        std::string refusal;
        EXPECT_FALSE(root.Take(base, &refusal)) << "a second run of the file's owner";
        EXPECT_TRUE(root.HeldByAnother());
        // The holder could not write its number: the refusal names it or no one, never the
        // process the file still names.
        EXPECT_TRUE(refusal == Busy(base, "") || refusal == Busy(base, Process(holder))) << refusal;
    }
    close(toHolder[1]);
    EXPECT_EQ(wait(holder), kHeld);
    ASSERT_TRUE(holding);

    RunLock after;
    std::string refusal;
    EXPECT_TRUE(after.Take(base, &refusal)) << refusal;
}

}  // namespace KVR_UNITY_ID

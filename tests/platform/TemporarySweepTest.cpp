// A sweep removes the temporaries of its own names whose writer is gone, and nothing
// else: not a live writer's (in another process or its own), not another name's, not a
// folder, link or named pipe of a matching name, on which it never waits either.
#include "platform/TemporarySweep.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/AtomicFile.h"
#include "support/Watchdog.h"

namespace fs = std::filesystem;

namespace KVR_UNITY_ID {

std::string ReadAll(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

/// A process other than this one holding an flock on `path`, as a live writer of
/// another program holds its temporary, until it is killed.
class LockHolder {
public:
    explicit LockHolder(const fs::path& path)
    {
        int ready[2];
        if (pipe(ready) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            // Only calls that are safe after a fork of a threaded process.
            close(ready[0]);
            const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
            const char held = fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0 ? 'y' : 'n';
            (void)!write(ready[1], &held, 1);
            for (;;) pause();
        }
        close(ready[1]);
        char held = 'n';
        if (pid_ > 0 && read(ready[0], &held, 1) == 1) held_ = held == 'y';
        close(ready[0]);
    }
    ~LockHolder() { Kill(); }
    bool Held() const { return held_; }
    /// Ends it as SIGKILL ends a writer: its lock goes with it.
    void Kill()
    {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    bool held_ = false;
};

class TemporarySweepTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = (fs::temp_directory_path() / "kvr-sweep-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override
    {
        std::error_code ec;
        fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(dir_, ec);
    }
    std::set<std::string> Names(const fs::path& folder) const
    {
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
        return names;
    }
    fs::path dir_;
};

enum class Kind { File, WriteOnlyFile, HeldByAnotherProcess, Fifo, Folder, Link };

struct Row {
    std::string name;
    Kind kind;
    bool removed;
};

TEST_F(TemporarySweepTest, RemovesOnlyItsOwnNamesTemporariesWhoseWriterIsGone)
{
    RunBounded([&] {
        const fs::path folder = dir_ / "out";
        fs::create_directories(folder);
        const fs::path outside = dir_ / "outside.kvc";
        std::ofstream(outside) << "outside";
        const std::vector<Row> rows = {
            {".o_0001.kvc.tmp-abc123", Kind::File, true},
            {".o_0002.kvc.tmp-ZZZ999", Kind::File, true},
            {".o_0002.kvc.tmp-wo0001", Kind::WriteOnlyFile, true},
            // A live writer of another program.
            {".o_0001.kvc.tmp-live01", Kind::HeldByAnotherProcess, false},
            // The right form on something no writer leaves.
            {".o_0001.kvc.tmp-fifo01", Kind::Fifo, false},
            {".o_0001.kvc.tmp-dir001", Kind::Folder, false},
            {".o_0001.kvc.tmp-lnk001", Kind::Link, false},
            // Names that are not its own: another frame, another cache, another ending.
            {".o_0003.kvc.tmp-abc123", Kind::File, false},
            {".q_0001.kvc.tmp-abc123", Kind::File, false},
            {".o_0001.vdb.tmp-abc123", Kind::File, false},
            {"..o_0001.kvc.tmp-abc123", Kind::File, false},
            {".o_0001.kvc.tmp-abc123.x", Kind::File, false},
            // Not a writer's temporary at all.
            {".o_0001.kvc.tmp-abc12", Kind::File, false},
            {".o_0001.kvc.tmp_abc123", Kind::File, false},
            {"o_0001.kvc.tmp-abc123", Kind::File, false},
            {".o_0001.kvc", Kind::File, false},
            {"o_0001.kvc", Kind::File, false},
        };
        std::vector<std::unique_ptr<LockHolder>> holders;
        for (const Row& row : rows) {
            const fs::path path = folder / row.name;
            switch (row.kind) {
            case Kind::File:
            case Kind::WriteOnlyFile:
            case Kind::HeldByAnotherProcess:
                std::ofstream(path) << row.name;
                break;
            case Kind::Fifo:
                ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
                break;
            case Kind::Folder:
                fs::create_directory(path);
                break;
            case Kind::Link:
                fs::create_symlink(outside, path);
                break;
            }
            if (row.kind == Kind::WriteOnlyFile) fs::permissions(path, fs::perms::owner_write);
            if (row.kind == Kind::HeldByAnotherProcess) {
                holders.push_back(std::make_unique<LockHolder>(path));
                ASSERT_TRUE(holders.back()->Held()) << row.name;
            }
        }
        // A live writer of this process, on a name of its own.
        AtomicFileWriter writer;
        ASSERT_TRUE(writer.Open(folder / "o_0002.kvc"));
        ASSERT_TRUE(writer.Write("new", 3));
        const fs::path live = writer.TempPath();

        const std::vector<fs::path> removed =
            SweepTemporaries(folder, [](std::string_view name) { return name == "o_0001.kvc" || name == "o_0002.kvc"; });

        std::set<std::string> expected{live.filename().string()};
        std::set<std::string> removedNames;
        for (const Row& row : rows) (row.removed ? removedNames : expected).insert(row.name);
        EXPECT_EQ(Names(folder), expected);
        std::set<std::string> told;
        for (const fs::path& p : removed) {
            EXPECT_EQ(p.parent_path(), folder);
            told.insert(p.filename().string());
        }
        EXPECT_EQ(told, removedNames);
        EXPECT_EQ(ReadAll(outside), "outside");
        EXPECT_TRUE(fs::is_symlink(folder / ".o_0001.kvc.tmp-lnk001"));
        EXPECT_TRUE(fs::is_fifo(folder / ".o_0001.kvc.tmp-fifo01"));

        // The live writer finishes as if nothing had happened.
        ASSERT_TRUE(writer.Commit()) << writer.ErrorNumber();
        EXPECT_EQ(ReadAll(folder / "o_0002.kvc"), "new");
    });
}

TEST_F(TemporarySweepTest, ATemporaryGoesOnceItsWriterIsKilled)
{
    RunBounded([&] {
        const fs::path temp = dir_ / ".o_0001.kvc.tmp-Ab12Cd";
        std::ofstream(temp) << "half a frame";
        LockHolder writer(temp);
        ASSERT_TRUE(writer.Held());
        EXPECT_TRUE(SweepTemporariesOf(dir_ / "o_0001.kvc").empty());
        EXPECT_TRUE(fs::exists(temp));

        writer.Kill();
        const std::vector<fs::path> removed = SweepTemporariesOf(dir_ / "o_0001.kvc");
        ASSERT_EQ(removed.size(), 1u);
        EXPECT_EQ(removed[0], temp);
        EXPECT_FALSE(fs::exists(fs::symlink_status(temp)));
    });
}

TEST_F(TemporarySweepTest, AnOutputThroughALinkIsSweptWhereItsWriterWrites)
{
    RunBounded([&] {
        const fs::path out = dir_ / "out", real = dir_ / "real";
        fs::create_directories(out);
        fs::create_directories(real);
        fs::create_symlink(real / "r_0001.kvc", out / "o_0001.kvc");
        std::ofstream(real / ".r_0001.kvc.tmp-abc123") << "left";
        std::ofstream(out / ".o_0002.kvc.tmp-abc123") << "left";
        std::ofstream(out / ".o_0003.kvc.tmp-abc123") << "left";

        // One listing of each folder serves every output in it.
        TemporarySweep sweep;
        EXPECT_EQ(sweep.Of(out / "o_0001.kvc"), std::vector<fs::path>{real / ".r_0001.kvc.tmp-abc123"});
        EXPECT_EQ(sweep.Of(out / "o_0002.kvc"), std::vector<fs::path>{out / ".o_0002.kvc.tmp-abc123"});
        EXPECT_TRUE(sweep.Of(out / "o_0004.kvc").empty());
        EXPECT_EQ(Names(real), std::set<std::string>{});
        EXPECT_EQ(Names(out), (std::set<std::string>{"o_0001.kvc", ".o_0003.kvc.tmp-abc123"}));

        // A name whose temporaries' names are cut cannot be told from a longer one's.
        const std::string longName = std::string(200, 'l') + ".kvc";
        std::ofstream(out / ("." + longName.substr(0, 200) + ".tmp-abc123")) << "left";
        EXPECT_TRUE(SweepTemporariesOf(out / longName).empty());
    });
}

class TemporarySweepThreadTest : public TemporarySweepTest {};

TEST_F(TemporarySweepThreadTest, WritersInAFolderBeingSweptAllCommit)
{
    // Sweeps run without pause over the names that writers of this process make and
    // rename: a sweep may meet a temporary at any point of its life (just created, being
    // written, complete, renamed) and never takes one from its writer.
    RunBounded([&] {
        std::atomic<bool> done{false};
        std::thread sweeper([&] {
            while (!done.load())
                SweepTemporaries(dir_, [](std::string_view name) { return name.starts_with("o_"); });
        });
        int failures = 0;
        for (int i = 0; i < 200; ++i) {
            const fs::path target = dir_ / ("o_" + std::to_string(i % 4) + ".kvc");
            AtomicFileWriter writer;
            const std::string text = "frame " + std::to_string(i);
            if (!writer.Open(target) || !writer.Write(text.data(), text.size()) || !writer.Commit()) {
                ++failures;
                ADD_FAILURE() << "write " << i << ": " << writer.ErrorNumber();
            } else {
                EXPECT_EQ(ReadAll(target), text);
            }
            if (failures > 3) break;
        }
        done.store(true);
        sweeper.join();
    });
}

}  // namespace KVR_UNITY_ID

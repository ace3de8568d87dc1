// What a run read when it began stays true while it runs: a neighbour cache whose frame
// names are also this run's (pyro20001.kvc is frame 20001 of pyro.kvc and frame 1 of
// pyro2.kvc) and that began after this run read its folder keeps its names; so does a
// neighbour whose lock is held from another pid namespace (another container on the
// same volume), which the system's table of locks lists without a number.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "RunFixture.h"
#include "support/RunProgram.h"
#include "support/Watchdog.h"

namespace KVR_UNITY_ID {

namespace fs = std::filesystem;
using runtest::ReadBytes;
using runtest::TempFolder;

const std::string kSim = std::string(KVR_TOOLS_DIR) + "/kvrsim";
const std::vector<std::string> kGrid = {"--size", "8", "8", "8", "--threads", "1"};

std::vector<std::string> Join(std::vector<std::string> a, const std::vector<std::string>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

/// A live neighbour run, as far as any other run can tell: its lock file, locked.
struct HeldLock {
    int fd = -1;
    explicit HeldLock(const fs::path& lock)
    {
        fd = open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
    }
    ~HeldLock()
    {
        if (fd >= 0) close(fd);
    }
};

std::string LastLine(const std::string& text)
{
    const size_t end = text.find_last_not_of('\n');
    if (end == std::string::npos) return {};
    const size_t begin = text.rfind('\n', end);
    return text.substr(begin == std::string::npos ? 0 : begin + 1, end - (begin == std::string::npos ? 0 : begin + 1) + 1);
}

struct Row {
    std::string name;
    std::vector<std::string> prefix;  ///< what runs kvrsim (another pid namespace, or nothing)
};

std::vector<Row> Rows()
{
    std::vector<Row> rows = {{"in this pid namespace", {}}};
    // In a pid namespace of its own the run sees the neighbour's lock without a number.
    if (geteuid() == 0 && RunProgram("/usr/bin/unshare", {"--pid", "--fork", "--mount-proc", "true"}).exitCode == 0)
        rows.push_back({"from another pid namespace", {"--pid", "--fork", "--mount-proc", kSim}});
    return rows;
}

RunResult SimAs(const Row& row, const std::vector<std::string>& args)
{
    if (row.prefix.empty()) return RunProgram(kSim, args);
    return RunProgram("/usr/bin/unshare", Join(row.prefix, args));
}

TEST(SimToolNeighbourRace, ARunStopsBeforeANameThatANeighbourBegunSinceMayWrite)
{
    RunBounded(
        [] {
            for (const Row& row : Rows()) {
                SCOPED_TRACE(row.name);
                TempFolder f;
                const fs::path m = f.path / "m";
                fs::create_directories(m);
                // pyro2.kvc began after pyro.kvc read the folder: nothing of it is on disk
                // yet but its lock, held while it simulates its frame 1 (pyro20001.kvc).
                HeldLock pyro2(m / "pyro2.kvc.lock");
                std::ofstream(m / "pyro2.kvc.kvrun") << "version 4\ncache pyro2.kvc\ncells 8 8 8\nvoxel 1\n"
                                                        "task 1 1 --frames 1 1\n";
                const RunResult r =
                    SimAs(row, Join({"--out", (m / "pyro.kvc").string(), "--frames", "19998", "20001"}, kGrid));
                EXPECT_EQ(r.exitCode, 2) << r.err;
                EXPECT_NE(LastLine(r.err).find((m / "pyro20001.kvc").string() + " is also frame 1 of " +
                                               (m / "pyro2.kvc").string() + ", which another kvrsim is writing now"),
                          std::string::npos)
                    << r.err;
                EXPECT_FALSE(fs::exists(m / "pyro20001.kvc"));
                // pyro2's task is its frame 1: pyro20000.kvc (its frame 0) stays pyro's to write.
                EXPECT_TRUE(fs::exists(m / "pyro20000.kvc"));
                const std::string record = ReadBytes(m / "pyro.kvc.kvrun");
                EXPECT_EQ(record.find("\nframe 20001 "), std::string::npos) << record;
                EXPECT_NE(record.find("\nframe 20000 "), std::string::npos) << record;
            }
            for (const Row& row : Rows()) {
                SCOPED_TRACE(row.name + ", the other way round");
                TempFolder f;
                const fs::path m = f.path / "m";
                fs::create_directories(m);
                // pyro.kvc is simulating its frame 20001, as its record's task says; pyro2.kvc,
                // begun after it, stops before its frame 1 (pyro20001.kvc).
                HeldLock pyro(m / "pyro.kvc.lock");
                std::ofstream(m / "pyro.kvc.kvrun") << "version 4\ncache pyro.kvc\ncells 8 8 8\nvoxel 1\n"
                                                       "task 20001 20001 --frames 20001 20001\n";
                const RunResult r = SimAs(row, Join({"--out", (m / "pyro2.kvc").string(), "--frames", "0", "1"}, kGrid));
                EXPECT_EQ(r.exitCode, 2) << r.err;
                EXPECT_NE(LastLine(r.err).find((m / "pyro20001.kvc").string() + " is also frame 20001 of " +
                                               (m / "pyro.kvc").string() + ", which another kvrsim is writing now"),
                          std::string::npos)
                    << r.err;
                EXPECT_FALSE(fs::exists(m / "pyro20001.kvc"));
                // Its frame 0, pyro20000.kvc, is no frame of pyro's task.
                EXPECT_TRUE(fs::exists(m / "pyro20000.kvc"));
            }
        },
        std::chrono::seconds(300));
}

TEST(SimToolNeighbourRace, ARunPublishesItsTaskBeforeItLooksAtItsNeighbours)
{
    RunBounded(
        [] {
            TempFolder f;
            const fs::path m = f.path / "m";
            fs::create_directories(m);
            {
                // pyro2.kvc has begun and holds its lock, but has published nothing yet: it
                // has saved nothing, and it looks at pyro's record before its first save.
                // pyro, publishing its task before it looks, may save the shared name.
                HeldLock pyro2(m / "pyro2.kvc.lock");
                const RunResult r = RunProgram(kSim, Join({"--out", (m / "pyro.kvc").string(), "--frames", "20001",
                                                           "20001"},
                                                          kGrid));
                ASSERT_EQ(r.exitCode, 0) << r.err;
            }
            const std::string shared = ReadBytes(m / "pyro20001.kvc");
            // pyro2 then publishes and looks: it sees pyro's file listed, and stops.
            const RunResult late = RunProgram(kSim, Join({"--out", (m / "pyro2.kvc").string(), "--frames", "0", "1"}, kGrid));
            EXPECT_EQ(late.exitCode, 2) << late.err;
            EXPECT_NE(LastLine(late.err).find("frame 20001 of " + (m / "pyro.kvc").string() + " (recorded in "),
                      std::string::npos)
                << late.err;
            EXPECT_EQ(ReadBytes(m / "pyro20001.kvc"), shared);

            // Both published: the one that looks second stops, and it looked only after
            // its own task was there for the other to see.
            TempFolder g;
            const fs::path n = g.path / "m";
            fs::create_directories(n);
            HeldLock pyro2(n / "pyro2.kvc.lock");
            std::ofstream(n / "pyro2.kvc.kvrun") << "version 5\ncache pyro2.kvc\ncells 8 8 8\nvoxel 1\n"
                                                    "task 1 1 --mode start --frames 1 1\n";
            const RunResult second =
                RunProgram(kSim, Join({"--out", (n / "pyro.kvc").string(), "--frames", "20001", "20001"}, kGrid));
            EXPECT_EQ(second.exitCode, 2) << second.err;
            EXPECT_FALSE(fs::exists(n / "pyro20001.kvc"));
            EXPECT_NE(ReadBytes(n / "pyro.kvc.kvrun").find("\ntask 20001 20001 "), std::string::npos);
        },
        std::chrono::seconds(300));
}

TEST(SimToolNeighbourRace, ANeighbourHeldFromAnotherPidNamespaceIsBeingWritten)
{
    RunBounded(
        [] {
            const std::vector<Row> rows = Rows();
            if (rows.size() < 2) GTEST_SKIP() << "needs root and unshare to make a pid namespace";
            TempFolder f;
            const fs::path m = f.path / "m";
            fs::create_directories(m);
            HeldLock held(m / "p_.kvc.lock");
            const RunResult r = SimAs(rows[1], Join({"--out", (m / "p_.kvc").string(), "--frames", "1", "2"}, kGrid));
            EXPECT_EQ(r.exitCode, 75) << r.err;
            EXPECT_EQ(r.err, "kvrsim: " + (m / "p_.kvc").string() +
                                 " is being written by another kvrsim (a process of another pid namespace, such as "
                                 "another container, which the system does not number); the same command can be given "
                                 "again once it has ended\n");
            EXPECT_FALSE(fs::exists(m / "p_0001.kvc"));
        },
        std::chrono::seconds(300));
}

}  // namespace KVR_UNITY_ID

/*
 * Checks the platform helpers against independent references: the millisecond clock and stopwatch
 * after a sleep, free disk bytes against std::filesystem::space, the processor count against
 * sysconf, CPU quota parsing from cpu.max and CFS texts and from a built cgroup tree, and error
 * text that leaves errno alone. The cgroup test writes its quota files under a temporary folder
 * named for this process, clearing it before and after. The quota tables pair each input text with
 * the processor count it should give, and each failing row prints its own text.
 */
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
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
    // A clock running backwards would make the unsigned difference huge, so this upper bound
    // catches it as well as a stall.
    EXPECT_LT(elapsed, 60'000u);
    EXPECT_GE(watch.Milliseconds(), 30);
    EXPECT_GE(watch.Seconds(), 0.03);
}

// The standard library's own query is an independent reference for the same number.
TEST(DiskSpace, MatchesTheStandardLibraryForFoldersAndFiles)
{
    const fs::path dir = fs::temp_directory_path();
    const auto forFolder = FreeDiskBytes(dir);
    // A file that does not exist yet still gets the free space of the folder it would be written
    // in.
    const auto forNewFile = FreeDiskBytes(dir / "not-yet-written.kvc");
    ASSERT_TRUE(forFolder.has_value());
    ASSERT_TRUE(forNewFile.has_value());
    const uint64_t reference = fs::space(dir).available;
    // 256ull << 20 is 268,435,456 bytes, that is 256 MiB.
    const uint64_t slack = 256ull << 20;  // other programs write meanwhile
    // Both bounds add the slack on one side instead of subtracting it, so no unsigned value can
    // wrap below zero.
    EXPECT_LE(*forFolder, reference + slack);
    EXPECT_GE(*forFolder + slack, reference);
    EXPECT_LE(*forNewFile, reference + slack);
    EXPECT_GE(*forNewFile + slack, reference);

    // A missing parent folder gives no value at all, not zero.
    EXPECT_FALSE(FreeDiskBytes(dir / "no-such-folder-kvr" / "x.kvc").has_value());
    EXPECT_TRUE(FreeDiskBytes("relative-name.kvc").has_value());  // the current folder
}

TEST(Processors, AtLeastOneAndNoMoreThanTheMachineHas)
{
    const int count = ProcessorCount();
    EXPECT_GE(count, 1);
    // sysconf returns -1 when it cannot tell, so the bound is checked only for a positive answer.
    const long online = sysconf(_SC_NPROCESSORS_CONF);
    if (online > 0) {
        EXPECT_LE(count, online);
    }
}

// The quota texts as the kernel writes them, and texts it would never write.
TEST(CpuQuota, CountsTheProcessorsOfAQuotaRoundedUp)
{
    struct Row {
        std::string_view text;
        int processors;
    };
    // A quota over a period is rounded up, so 150000/100000 = 1.5 gives 2 and 1/1000000 still
    // gives 1. The rows expect a lone 250000 to give 3, and "max", an empty text, a zero or
    // negative value, or a third field to give 0.
    const Row cpuMax[] = {
        {"max 100000\n", 0},   {"150000 100000\n", 2}, {"100000 100000\n", 1}, {"50000 100000\n", 1},
        {"800000 100000\n", 8}, {"1 1000000\n", 1},      {"250000\n", 3},        {"", 0},
        {"max\n", 0},           {"abc 100000\n", 0},     {"150000 0\n", 0},      {"-5 100000\n", 0},
        {"150000 100000 7\n", 0},
    };
    for (const Row& row : cpuMax) {
        EXPECT_EQ(CpuMaxProcessors(row.text), row.processors) << row.text;
    }
    struct CfsRow {
        std::string_view quota, period;
        int processors;
    };
    // A quota of -1 means unlimited and gives 0, and 300000/100000 gives 3.
    const CfsRow cfs[] = {
        {"-1\n", "100000\n", 0}, {"150000\n", "100000\n", 2}, {"300000\n", "100000\n", 3},
        {"50000\n", "100000\n", 1}, {"", "", 0}, {"150000\n", "", 0}, {"x\n", "100000\n", 0},
    };
    for (const CfsRow& row : cfs) {
        EXPECT_EQ(CfsQuotaProcessors(row.quota, row.period), row.processors) << row.quota << "/" << row.period;
    }
}

// The process's cgroup found from its /proc/self/cgroup and mountinfo texts, its quota
// files in a folder standing for the root: the least quota of the cgroup and those
// above it, in either version; a file missing is no quota.
TEST(CpuQuota, ReadsTheQuotaOfTheProcesssCgroupAndThoseAboveIt)
{
    // The process id in the folder name keeps concurrent runs apart, and remove_all clears what an
    // earlier run left.
    const fs::path root = fs::temp_directory_path() / ("kvr-cgroup-" + std::to_string(getpid()));
    fs::remove_all(root);
    auto put = [&](const std::string& file, const std::string& text) {
        fs::create_directories((root / file).parent_path());
        std::ofstream(root / file) << text;
    };
    const std::string v2Mount = "30 25 0:26 / /sys/fs/cgroup rw,nosuid shared:4 - cgroup2 cgroup2 rw,nsdelegate\n";
    const std::string v1Mount =
        "41 30 0:36 / /sys/fs/cgroup/cpu,cpuacct rw,nosuid shared:18 - cgroup cgroup rw,cpu,cpuacct\n"
        "42 30 0:37 / /sys/fs/cgroup/memory rw,nosuid shared:19 - cgroup cgroup rw,memory\n";
    // A container's view: the mount shows only its own part of the hierarchy.
    const std::string containerMount = "50 40 0:26 /farm/job8 /cgc ro - cgroup2 cgroup2 rw\n";
    // \040 is mountinfo's octal escape for a space, so this mount point is the "mnt/cg v2" folder
    // written below.
    const std::string escapedMount = "51 40 0:26 / /mnt/cg\\040v2 rw - cgroup2 cgroup2 rw\n";
    // farm allows 400000/100000 = 4, and job8 allows 1.5, rounded up to 2. The least along the
    // path wins, so job8 gives 2 and job7, whose cpu.max is "max", takes its parent's 4.
    put("sys/fs/cgroup/farm/cpu.max", "400000 100000\n");
    put("sys/fs/cgroup/farm/job7/cpu.max", "max 100000\n");
    put("sys/fs/cgroup/farm/job8/cpu.max", "150000 100000\n");
    put("sys/fs/cgroup/cpu,cpuacct/slurm/cpu.cfs_quota_us", "-1\n");
    put("sys/fs/cgroup/cpu,cpuacct/slurm/cpu.cfs_period_us", "100000\n");
    // step2 allows 2.5, rounded up to 3, under a parent whose quota is unlimited.
    put("sys/fs/cgroup/cpu,cpuacct/slurm/step2/cpu.cfs_quota_us", "250000\n");
    put("sys/fs/cgroup/cpu,cpuacct/slurm/step2/cpu.cfs_period_us", "100000\n");
    put("mnt/cg v2/cpu.max", "200000 100000\n");
    // The container mount maps cgroup /farm/job8 to /cgc, so this file is job8's quota seen from
    // inside.
    put("cgc/cpu.max", "150000 100000\n");
    struct Row {
        const char* name;
        std::string cgroup, mounts;
        int processors;
    };
    const Row rows[] = {
        {"version 2, no quota of its own, its parent's", "0::/farm/job7\n", v2Mount, 4},
        {"version 2, its own below its parent's", "0::/farm/job8\n", v2Mount, 2},
        {"version 2, a cgroup without files", "0::/farm/job9\n", v2Mount, 4},
        {"version 2, no quota anywhere", "0::/other\n", v2Mount, 0},
        {"version 2 in a container, the mount's root its cgroup", "0::/farm/job8\n", containerMount, 2},
        {"version 2, a cgroup outside the mount whose name begins as its root", "0::/farm/job8x\n", containerMount,
         0},
        {"version 2 at a mount point with a space", "0::/\n", escapedMount, 2},
        {"version 1, the cpu controller's hierarchy", "5:memory:/slurm\n4:cpu,cpuacct:/slurm/step2\n", v1Mount, 3},
        {"version 1, unlimited", "4:cpu,cpuacct:/slurm\n", v1Mount, 0},
        {"version 1, the quota's files missing", "4:cpu,cpuacct:/slurm/step3\n", v1Mount, 0},
        {"both versions, the least", "0::/farm/job8\n4:cpu,cpuacct:/slurm/step2\n", v2Mount + v1Mount, 2},
        {"no cgroup mounted", "0::/farm/job8\n", "", 0},
        {"nothing read", "", "", 0},
    };
    for (const Row& row : rows) {
        // Every mount point in the texts is looked up below root.
        EXPECT_EQ(CgroupQuotaProcessors(row.cgroup, row.mounts, root), row.processors) << row.name;
    }
    fs::remove_all(root);
}

TEST(LastError, FormatsWithoutDisturbingErrno)
{
    // errno is set first so that the later checks show that logging and formatting left it
    // unchanged.
    errno = ENOENT;
    LogLastError();
    EXPECT_EQ(errno, ENOENT);
    const std::wstring text = LastErrorText();
    EXPECT_EQ(errno, ENOENT);
    EXPECT_FALSE(text.empty());
    EXPECT_EQ(text, ErrorText(ENOENT));
    // A different error gives different text, so the text depends on the code it was given.
    EXPECT_NE(ErrorText(ENOSPC), text);
}

}  // namespace KVR_UNITY_ID

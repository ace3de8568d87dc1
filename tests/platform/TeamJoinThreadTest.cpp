// A join that fails (the system refusing to wait for a team's thread), made through the
// team's start/join seam: the team still ends only once every thread has ended its part,
// its results are whole, nothing is thrown for the join, and the owner hears of it once,
// on the calling thread. The same for a plain team, a carried one and a team whose start
// failed (the dismissed threads' joins).
#include "platform/ThreadTeam.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/Watchdog.h"

namespace KVR_UNITY_ID {

/// What the seam did.
struct Seam {
    std::atomic<int> failedJoins{0};
};

/// Starts every thread (the start of `failStart` fails); the join of thread `failJoin`
/// fails, after joining it or, without `joinFirst`, at once while it may still run.
ThreadStarter Starter(Seam& seam, int failJoin, bool joinFirst, int failStart = -1)
{
    return [&seam, failJoin, joinFirst, failStart](int index, std::function<void()> body) -> TeamThread {
        if (index == failStart) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        std::thread t(std::move(body));
        if (index != failJoin) return TeamThread(std::move(t));
        return TeamThread(std::move(t), [&seam, joinFirst](std::thread& started) {
            if (joinFirst) started.join();
            seam.failedJoins.fetch_add(1);
            throw std::system_error(std::make_error_code(std::errc::no_such_process), "join");
        });
    };
}

/// Phases of integer sums: member i adds its planes, thread 0 totals them in the serial
/// section; the member whose join fails ends last, after a pause, so a team that did not
/// wait for its end would be seen returning too early.
struct Job {
    static constexpr int kPlanes = 97;
    static constexpr int kPhases = 12;
    StepBarrier& barrier;
    int slow = -1;
    std::vector<int64_t> part = std::vector<int64_t>(StepBarrier::kMaxThreads, 0);
    int64_t total = 0;
    std::atomic<bool> slowEnded{false};

    void operator()(int index, int count)
    {
        for (int phase = 0; phase < kPhases; ++phase) {
            int64_t sum = 0;
            for (int x = index; x < kPlanes; x += count) sum += int64_t(x) * (phase + 1);
            part[size_t(index)] = sum;
            barrier.Pass(index, count, [&] {
                for (int i = 0; i < count; ++i) total += part[size_t(i)];
            });
        }
        if (index == slow && count > 1) {
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            slowEnded.store(true);
        }
    }

    static int64_t Expected()
    {
        int64_t t = 0;
        for (int phase = 0; phase < kPhases; ++phase)
            for (int x = 0; x < kPlanes; ++x) t += int64_t(x) * (phase + 1);
        return t;
    }
};

TEST(TeamJoinThread, AFailedJoinEndsTheTeamWholeAndIsReportedOnce)
{
    struct Case {
        int count, carriers, failJoin;
    } cases[] = {
        {2, 0, 1}, {5, 0, 1}, {5, 0, 4}, {8, 0, 3},  // a thread per member
        {5, 2, 1}, {8, 3, 2}, {8, 4, 3},             // carried: the joins are the carriers'
    };
    RunBounded([&] {
        for (const Case& c : cases)
            for (bool joinFirst : {true, false}) {
                SCOPED_TRACE(testing::Message() << c.count << " members, " << c.carriers << " carriers, join of "
                                                << c.failJoin << " fails, joined first " << joinFirst);
                StepBarrier barrier;
                Seam seam;
                Job job{barrier};
                // The slow member runs on the thread whose join fails.
                job.slow = c.carriers > 0 ? c.failJoin * c.count / c.carriers : c.failJoin;
                int reports = 0;
                std::thread::id reportedOn;
                TeamHooks hooks;
                hooks.carriers = c.carriers;
                hooks.startThread = Starter(seam, c.failJoin, joinFirst);
                hooks.onJoinFailure = [&] {
                    ++reports;
                    reportedOn = std::this_thread::get_id();
                };
                int used = 0;
                EXPECT_NO_THROW(used = RunTeam(barrier, c.count, job, hooks));
                EXPECT_EQ(used, c.count);
                EXPECT_TRUE(job.slowEnded.load()) << "the team returned before a member ended";
                EXPECT_EQ(job.total, Job::Expected());
                EXPECT_EQ(seam.failedJoins.load(), 1);
                EXPECT_EQ(reports, 1);
                EXPECT_EQ(reportedOn, std::this_thread::get_id());
                EXPECT_FALSE(barrier.IsBusy());
            }
    });
}

// A join that fails beside other failures: the kernel's exception still reaches the
// caller (and the owner still hears of the join); an exception of the report itself
// reaches the caller; and when a later start fails, the join of a dismissed thread
// that fails is reported too while the team runs alone.
TEST(TeamJoinThread, FailedJoinBesideOtherFailures)
{
    RunBounded([] {
        for (int carriers : {0, 2}) {
            SCOPED_TRACE(testing::Message() << carriers << " carriers");
            {
                StepBarrier barrier;
                Seam seam;
                int reports = 0;
                TeamHooks hooks;
                hooks.carriers = carriers;
                hooks.startThread = Starter(seam, 1, true);
                hooks.onJoinFailure = [&] { ++reports; };
                EXPECT_THROW(RunTeam(barrier, 4,
                                     [&](int index, int count) {
                                         barrier.Pass(index, count);
                                         if (index == 3) throw std::runtime_error("kernel");
                                     },
                                     hooks),
                             std::runtime_error);
                EXPECT_EQ(reports, 1);
            }
            {
                StepBarrier barrier;
                Seam seam;
                TeamHooks hooks;
                hooks.carriers = carriers;
                hooks.startThread = Starter(seam, 1, false);
                hooks.onJoinFailure = [] { throw std::logic_error("report"); };
                Job job{barrier};
                EXPECT_THROW(RunTeam(barrier, 4, job, hooks), std::logic_error);
                EXPECT_EQ(job.total, Job::Expected());
            }
            {
                StepBarrier barrier;
                Seam seam;
                int reports = 0;
                std::atomic<int> calls{0};
                TeamHooks hooks;
                hooks.carriers = carriers > 0 ? 3 : 0;
                hooks.startThread = Starter(seam, 1, false, 2);
                hooks.onJoinFailure = [&] { ++reports; };
                Job job{barrier};
                const int used = RunTeam(barrier, carriers > 0 ? 5 : 4,
                                         [&](int index, int count) {
                                             ++calls;
                                             job(index, count);
                                         },
                                         hooks);
                // A plain team falls back to one thread; a carried one keeps its count
                // on the calling thread.
                EXPECT_EQ(used, carriers > 0 ? 5 : 1);
                EXPECT_EQ(calls.load(), used);
                EXPECT_EQ(job.total, Job::Expected());
                EXPECT_EQ(seam.failedJoins.load(), 1);
                EXPECT_EQ(reports, 1);
            }
        }
    });
}

}  // namespace KVR_UNITY_ID

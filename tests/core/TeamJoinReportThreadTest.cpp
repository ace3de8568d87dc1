// A failed join of one of the object's teams: counted in the object, told to the host as
// "Thread WAIT_FAILED" (emphasis 0) by the operations whose users hear of it, and kept
// quiet by the others (minimizing, processing); the operation's work is whole either way.
#include <gtest/gtest.h>

#include <atomic>
#include <system_error>
#include <thread>
#include <vector>

#include "core/SmokeDynamicsMem.h"
#include "support/RecordingHost.h"
#include "support/Watchdog.h"

namespace KVR_UNITY_ID {

/// The join of thread 2 fails without joining it (a wait the system refuses at once).
ThreadStarter FailingJoinOfTwo()
{
    return [](int index, std::function<void()> body) -> TeamThread {
        std::thread t(std::move(body));
        if (index != 2) return TeamThread(std::move(t));
        return TeamThread(std::move(t), [](std::thread&) {
            throw std::system_error(std::make_error_code(std::errc::invalid_argument), "join");
        });
    };
}

int WaitFailedLines(const RecordingHost& host)
{
    int n = 0;
    for (const auto& line : host.Logs()) {
        if (line.text == L"Thread WAIT_FAILED") {
            EXPECT_EQ(line.emphasis, 0);
            ++n;
        }
    }
    return n;
}

TEST(TeamJoinReportThread, FailedJoinIsLoggedOnlyWhereTheOperationReportsIt)
{
    struct Case {
        JoinReport report;
        bool withHost;
        int lines;
    } cases[] = {
        {JoinReport::Log, true, 1},
        {JoinReport::Quiet, true, 0},
        {JoinReport::Log, false, 0},  // no host: nobody to tell, still counted
    };
    RunBounded([&] {
        for (const Case& c : cases) {
            SmokeDynamicsMem object;
            RecordingHost host;
            if (c.withHost) object.SetHost(&host);
            std::vector<std::atomic<int>> visits(31);
            const int used = object.RunThreaded(
                4,
                [&](int index, int count) {
                    for (int plane = index; plane < 31; plane += count) visits[size_t(plane)].fetch_add(1);
                    object.Sync(index, count);
                },
                FailingJoinOfTwo(), c.report);
            EXPECT_EQ(used, 4);
            for (auto& v : visits) EXPECT_EQ(v.load(), 1);
            EXPECT_EQ(object.teamJoinFailures, 1u);
            EXPECT_EQ(WaitFailedLines(host), c.lines);
            // The next operation of the object runs as usual.
            EXPECT_EQ(object.RunThreaded(4, [&](int index, int count) { object.Sync(index, count); }), 4);
            EXPECT_EQ(object.teamJoinFailures, 1u);
            EXPECT_FALSE(object.barrier.IsBusy());
        }
    });
}

}  // namespace KVR_UNITY_ID

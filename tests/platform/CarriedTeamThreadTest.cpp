// Teams carried by fewer real threads than members (fibres on each carrier): the
// members keep their indexes and count, every barrier still separates the phases and
// runs thread 0's serial section with everyone else waiting, and a failure anywhere
// comes back on the caller with no member left waiting.
#include "platform/CarriedTeam.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/Watchdog.h"

namespace KVR_UNITY_ID {

struct Boom : std::runtime_error {
    explicit Boom(int index) : std::runtime_error("boom"), member(index) {}
    int member;
};

TeamHooks Carried(int carriers)
{
    TeamHooks hooks;
    hooks.carriers = carriers;
    return hooks;
}

// Every team of 1 to 8 members on every carrier count: each member writes its slot in
// a phase, the serial section must see every slot of that phase and every member must
// see the serial section's count after the barrier. The members of one carrier share
// its thread, carrier 0 is the caller, and different carriers are different threads.
TEST(CarriedTeamThread, EveryTeamOnEveryCarrierCountKeepsThePhasesInOrder)
{
    RunBounded([] {
        constexpr int kPhases = 60;
        for (int count = 1; count <= 8; ++count)
            for (int carriers = 1; carriers <= count; ++carriers) {
                SCOPED_TRACE(testing::Message() << count << " members on " << carriers << " carriers");
                StepBarrier barrier;
                std::vector<int> slot(size_t(count), 0), seenSerial(size_t(count), 0);
                std::vector<std::thread::id> ran(static_cast<size_t>(count));
                std::vector<int> calls(size_t(count), 0);
                int serialPhase = 0, serialMisses = 0;
                const int used = RunTeam(
                    barrier, count,
                    [&](int index, int n) {
                        EXPECT_EQ(n, count);
                        ++calls[size_t(index)];
                        ran[size_t(index)] = std::this_thread::get_id();
                        for (int phase = 1; phase <= kPhases; ++phase) {
                            slot[size_t(index)] = phase;
                            barrier.Pass(index, n, [&] {
                                for (int i = 0; i < n; ++i) serialMisses += slot[size_t(i)] != phase;
                                serialPhase = phase;
                            });
                            if (serialPhase != phase) ++seenSerial[size_t(index)];
                        }
                    },
                    Carried(carriers));
                EXPECT_EQ(used, count);
                EXPECT_EQ(serialMisses, 0);
                for (int i = 0; i < count; ++i) {
                    EXPECT_EQ(calls[size_t(i)], 1) << i;
                    EXPECT_EQ(seenSerial[size_t(i)], 0) << i;
                }
                EXPECT_EQ(ran[0], std::this_thread::get_id());
                const int real = carriers < count ? carriers : count;
                for (int i = 0; i < count; ++i)
                    for (int j = 0; j < count; ++j) {
                        if (real == count) {
                            EXPECT_EQ(ran[size_t(i)] == ran[size_t(j)], i == j) << i << " " << j;
                            continue;
                        }
                        // Carrier of a member: the last r with FirstCarried(r) <= m.
                        auto carrierOf = [&](int m) {
                            int r = 0;
                            while (r + 1 < real && FirstCarried(r + 1, count, real) <= m) ++r;
                            return r;
                        };
                        EXPECT_EQ(ran[size_t(i)] == ran[size_t(j)], carrierOf(i) == carrierOf(j)) << i << " " << j;
                    }
                std::set<std::thread::id> threads(ran.begin(), ran.end());
                EXPECT_EQ(int(threads.size()), real);
                EXPECT_FALSE(barrier.IsBusy());
            }
    });
}

// A throw by any member, early or late, on several carrier counts: it comes back on
// the caller, the failure hook runs once, and the others leave at the barrier where
// the latched cancel reaches them. With member 0 gone the drain section serves them.
TEST(CarriedTeamThread, ExceptionFromAnyMemberIsRethrownOnTheCaller)
{
    RunBounded([] {
        constexpr int kPhases = 12;
        for (int count : {2, 3, 5, 8})
            for (int carriers = 1; carriers < count; ++carriers)
                for (int thrower = 0; thrower < count; ++thrower)
                    for (int throwAt : {0, 4}) {
                        SCOPED_TRACE(testing::Message() << count << "/" << carriers << " thrower " << thrower
                                                        << " at " << throwAt);
                        StepBarrier barrier;
                        std::atomic<bool> cancel{false};
                        std::atomic<int> failures{0};
                        bool cancelled = false;
                        int drained = 0;
                        std::vector<int> lastPhase(size_t(count), -1);
                        TeamHooks hooks = Carried(carriers);
                        hooks.onFailure = [&] {
                            cancel = true;
                            ++failures;
                        };
                        hooks.drainSerial = [&] {
                            cancelled = cancel.load();
                            ++drained;
                        };
                        int thrownBy = -1;
                        try {
                            RunTeam(
                                barrier, count,
                                [&](int index, int n) {
                                    for (int phase = 0; phase < kPhases; ++phase) {
                                        if (index == thrower && phase == throwAt) throw Boom(index);
                                        lastPhase[size_t(index)] = phase;
                                        barrier.Pass(index, n, [&] { cancelled = cancel.load(); });
                                        if (cancelled) break;
                                    }
                                },
                                hooks);
                        } catch (const Boom& e) {
                            thrownBy = e.member;
                        }
                        EXPECT_EQ(thrownBy, thrower);
                        EXPECT_EQ(failures.load(), 1);
                        // Everyone else stopped at the first barrier after the throw.
                        for (int i = 0; i < count; ++i) {
                            if (i != thrower) {
                                EXPECT_EQ(lastPhase[size_t(i)], throwAt) << i;
                            }
                        }
                        if (thrower == 0) {
                            EXPECT_GE(drained, 1);
                        }
                        EXPECT_FALSE(barrier.IsBusy());
                    }
    });
}

// Cancelling from a serial section stops every member at the same barrier, and a
// serial section that throws comes back on the caller once the members are released.
TEST(CarriedTeamThread, CancelAndAThrowingSerialSectionEndEveryMemberTogether)
{
    RunBounded([] {
        for (int count : {3, 8})
            for (int carriers = 1; carriers < count; ++carriers)
                for (bool throwing : {false, true}) {
                    SCOPED_TRACE(testing::Message() << count << "/" << carriers << (throwing ? " throw" : " cancel"));
                    StepBarrier barrier;
                    bool cancelled = false;
                    std::vector<int> phases(size_t(count), 0);
                    auto run = [&] {
                        return RunTeam(
                            barrier, count,
                            [&](int index, int n) {
                                for (int phase = 0; phase < 20; ++phase) {
                                    ++phases[size_t(index)];
                                    try {
                                        barrier.Pass(index, n, [&] {
                                            if (phase == 7 && throwing) throw Boom(-1);
                                            if (phase == 7) cancelled = true;
                                        });
                                    } catch (const Boom&) {
                                        // Only member 0 runs the serial section.
                                        EXPECT_EQ(index, 0);
                                        throw;
                                    }
                                    if (cancelled) return;
                                }
                            },
                            Carried(carriers));
                    };
                    if (throwing) {
                        EXPECT_THROW(run(), Boom);
                        // Member 0 stopped at the throwing barrier; the others were
                        // released from it and ran on to the end.
                        EXPECT_EQ(phases[0], 8);
                        for (int i = 1; i < count; ++i) EXPECT_EQ(phases[size_t(i)], 20) << i;
                    } else {
                        EXPECT_EQ(run(), count);
                        for (int i = 0; i < count; ++i) EXPECT_EQ(phases[size_t(i)], 8) << i;
                    }
                    EXPECT_FALSE(barrier.IsBusy());
                }
    });
}

// A carrier that cannot be started: the calling thread carries every member, with the
// same count, and the carriers already started never run a member.
TEST(CarriedTeamThread, CarrierThatCannotStartLeavesEveryMemberToTheCaller)
{
    RunBounded([] {
        StepBarrier barrier;
        TeamHooks hooks = Carried(4);
        std::atomic<int> started{0};
        hooks.startThread = [&](int index, std::function<void()> body) {
            if (index == 3) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
            ++started;
            return std::thread(std::move(body));
        };
        std::vector<std::thread::id> ran(8);
        int64_t total = 0;
        std::vector<int64_t> part(8, 0);
        const int used = RunTeam(
            barrier, 8,
            [&](int index, int n) {
                ran[size_t(index)] = std::this_thread::get_id();
                for (int x = index; x < 100; x += n) part[size_t(index)] += x * x;
                barrier.Pass(index, n, [&] {
                    for (int64_t p : part) total += p;
                });
            },
            hooks);
        EXPECT_EQ(used, 8);
        EXPECT_EQ(started.load(), 2);
        EXPECT_EQ(total, 328350);
        for (const auto& id : ran) EXPECT_EQ(id, std::this_thread::get_id());
    });
}

// A member may use as much stack as a thread would (a few megabytes of locals); the
// stacks are mapped by the first carried team and kept for the next ones.
TEST(CarriedTeamThread, MembersHaveThreadSizedStacksKeptFromTeamToTeam)
{
    RunBounded([] {
        StepBarrier barrier;
        std::vector<const void*> first;
        for (int team = 0; team < 3; ++team) {
            std::atomic<int64_t> sum{0};
            RunTeam(
                barrier, 6,
                [&](int index, int n) {
                    // 4 MiB of locals, written and read back across a barrier.
                    volatile char big[4 << 20];
                    for (size_t i = 0; i < sizeof big; i += 4096) big[i] = char(index + i / 4096);
                    barrier.Pass(index, n);
                    int64_t s = 0;
                    for (size_t i = 0; i < sizeof big; i += 4096) s += big[i];
                    sum += s;
                },
                Carried(2));
            int64_t expect = 0;
            for (int index = 0; index < 6; ++index)
                for (size_t i = 0; i < (4u << 20); i += 4096) expect += char(index + i / 4096);
            EXPECT_EQ(sum.load(), expect);
            ASSERT_GE(barrier.Stacks().Count(), 6);
            std::vector<const void*> now;
            for (int i = 0; i < barrier.Stacks().Count(); ++i) now.push_back(barrier.Stacks().At(i).bottom);
            if (team == 0)
                first = now;
            else
                EXPECT_EQ(now, first) << "team " << team << " mapped stacks again";
        }
    });
}

}  // namespace KVR_UNITY_ID

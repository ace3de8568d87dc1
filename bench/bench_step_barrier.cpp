// Round trips of the object's step barrier (Sync, with a serial section on thread 0)
// against std::barrier with a completion function, at 2, 4 and 8 threads, and with 8
// threads pinned to 2 cores (a team larger than the machine gives it).
//
// Each row runs 20000 barriers (1000 under load) on one team and reports round trips per second; the
// team's start and join are part of the time of both rows alike. The third argument
// runs the row under a competing load the row starts itself (one busy thread per
// processor, stopped at the row's end); the load average before each row is printed
// and kept as the counter load1. BM_StepBarrierPolling is the barrier with its waiters
// always polling before they block, as it waited before it looked at the machine.
// BM_CarriedSync/8/carriers/loaded is the step's team of 8 carried by 1, 2 or 4 real
// threads (fibres): its round trip against the rows above.
#include <benchmark/benchmark.h>

#include <pthread.h>
#include <sched.h>

#include <barrier>
#include <thread>
#include <vector>

#include "BenchBaselines.h"
#include "core/SmokeDynamicsMem.h"

namespace {

constexpr int kQuietRounds = 20000;
// Under the competing load a round trip of std::barrier can take milliseconds.
constexpr int kLoadedRounds = 1000;

int Rounds(const benchmark::State& state) { return state.range(2) != 0 ? kLoadedRounds : kQuietRounds; }

/// Pins the calling thread to the first `cores` processors (0: leaves it free).
void Pin(int cores)
{
    if (cores <= 0) return;
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int c = 0; c < cores; ++c) CPU_SET(c, &set);
    pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

void Unpin()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    const int n = int(std::thread::hardware_concurrency());
    for (int c = 0; c < n; ++c) CPU_SET(c, &set);
    pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

void SyncRow(benchmark::State& state, StepBarrier::WaitMode mode, const char* name)
{
    const int n = int(state.range(0));
    const int cores = int(state.range(1));
    const int kRounds = Rounds(state);
    bench::RowLoad load(name, state.range(2) != 0);
    SmokeDynamicsMem o;
    o.barrier.SetWaitMode(mode);
    long serialRuns = 0;
    for (auto _ : state) {
        o.RunThreaded(n, [&](int i, int count) {
            Pin(cores);
            for (int r = 0; r < kRounds; ++r) o.Sync(i, count, [&] { ++serialRuns; });
        });
        Unpin();
    }
    benchmark::DoNotOptimize(serialRuns);
    state.SetItemsProcessed(state.iterations() * kRounds);
    state.counters["load1"] = load.Load1();
}

void BM_StepBarrierSync(benchmark::State& state) { SyncRow(state, StepBarrier::WaitMode::Auto, "Sync"); }

/// The step's team of range(0) members carried by range(1) real threads (fibres on
/// each): a round trip of the members, their switches included.
void BM_CarriedSync(benchmark::State& state)
{
    const int n = int(state.range(0));
    const int kRounds = Rounds(state);
    bench::RowLoad load("CarriedSync", state.range(2) != 0);
    SmokeDynamicsMem o;
    o.stepCarriers = int(state.range(1));
    long serialRuns = 0;
    for (auto _ : state) {
        o.RunCarried(n, [&](int i, int count) {
            for (int r = 0; r < kRounds; ++r) o.Sync(i, count, [&] { ++serialRuns; });
        });
    }
    benchmark::DoNotOptimize(serialRuns);
    state.SetItemsProcessed(state.iterations() * kRounds);
    state.counters["load1"] = load.Load1();
}
void BM_StepBarrierPolling(benchmark::State& state) { SyncRow(state, StepBarrier::WaitMode::Poll, "SyncPolling"); }

void BM_StdBarrier(benchmark::State& state)
{
    const int n = int(state.range(0));
    const int cores = int(state.range(1));
    const int kRounds = Rounds(state);
    bench::RowLoad load("std::barrier", state.range(2) != 0);
    long serialRuns = 0;
    for (auto _ : state) {
        auto completion = [&]() noexcept { ++serialRuns; };
        std::barrier<decltype(completion)> sync(n, completion);
        auto body = [&] {
            Pin(cores);
            for (int r = 0; r < kRounds; ++r) sync.arrive_and_wait();
        };
        std::vector<std::thread> workers;
        for (int i = 1; i < n; ++i) workers.emplace_back(body);
        body();
        for (auto& t : workers) t.join();
        Unpin();
    }
    benchmark::DoNotOptimize(serialRuns);
    state.SetItemsProcessed(state.iterations() * kRounds);
    state.counters["load1"] = load.Load1();
}

void Teams(benchmark::internal::Benchmark* b)
{
    for (int loaded : {0, 1}) {
        for (int n : {2, 4, 8}) b->Args({n, 0, loaded});
        b->Args({8, 2, loaded});  // 8 threads on 2 cores
    }
}

// Rows of one team and load next to each other: the ratio of a pair is taken on the
// same machine state.
void Compare(benchmark::internal::Benchmark* b) { b->Apply(Teams)->Unit(benchmark::kMillisecond)->UseRealTime(); }

BENCHMARK(BM_StepBarrierSync)->Apply(Compare);
BENCHMARK(BM_StdBarrier)->Apply(Compare);
BENCHMARK(BM_StepBarrierPolling)->Apply(Compare);
void CarriedTeams(benchmark::internal::Benchmark* b)
{
    for (int loaded : {0, 1})
        for (int carriers : {1, 2, 4}) b->Args({8, carriers, loaded});
}
BENCHMARK(BM_CarriedSync)->Apply(CarriedTeams)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

// Round trips of the object's step barrier (Sync, with a serial section on thread 0)
// against std::barrier with a completion function, at 2, 4 and 8 threads, and with 8
// threads pinned to 2 cores (a team larger than the machine gives it).
//
// Each row runs kRounds barriers on one team and reports round trips per second; the
// team's start and join are part of the time of both rows alike.
#include <benchmark/benchmark.h>

#include <pthread.h>
#include <sched.h>

#include <barrier>
#include <thread>
#include <vector>

#include "core/SmokeDynamicsMem.h"

namespace {

constexpr int kRounds = 20000;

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

void BM_StepBarrierSync(benchmark::State& state)
{
    const int n = int(state.range(0));
    const int cores = int(state.range(1));
    SmokeDynamicsMem o;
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
}

void BM_StdBarrier(benchmark::State& state)
{
    const int n = int(state.range(0));
    const int cores = int(state.range(1));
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
}

void Teams(benchmark::internal::Benchmark* b)
{
    for (int n : {2, 4, 8}) b->Args({n, 0});
    b->Args({8, 2});  // 8 threads on 2 cores
}

BENCHMARK(BM_StepBarrierSync)->Apply(Teams)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StdBarrier)->Apply(Teams)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

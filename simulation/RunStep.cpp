// One simulation step: the preparation on the frame thread, the team of step threads
// that runs the step body, and the clean-up that holds however the step ends.
#include <algorithm>
#include <exception>

#include "simulation/StepSupport.h"
#include "simulation/StepThreadProc.h"

int StepThreadProc(StepThreadArgs* args)
{
    if (args == nullptr || args->sim == nullptr) return 0;
    // The step body's result is not used: the caller reads the cancel flag.
    if (args->base != nullptr)
        args->sim->PBV(args);
    else
        args->sim->SimulateStep(args);
    return 0;
}

int SmokeDynamicsMem::RunStep(int threads, int frameNumber, const ThreadStarter& startThread)
{
    cancelFlag.store(0, std::memory_order_relaxed);

    // A fixed grid larger than the cap is refused. The product is taken in 64 bits from
    // the cell counts, so no grid can overflow it.
    if (!adaptive && memoryCap != 0) {
        const uint64_t cells = uint64_t(uint32_t(std::max(Nx(), 0))) * uint64_t(uint32_t(std::max(Ny(), 0))) *
                               uint64_t(uint32_t(std::max(Nz(), 0)));
        if (cells > memoryCap) return 0;
    }

    // The first frame of an adaptive grid only records the geometry.
    if (adaptive && adaptiveFirstFrame) {
        frame = frameNumber;
        GetGeometry(previousGeometry);
        fieldsAllocated = 1;
        return 1;
    }

    const int count = std::clamp(threads, 1, StepBarrier::kMaxThreads);
    // A failed join of the step's teams (logged by the team's hooks) makes the step's
    // result 0; the step is still complete, since every thread had ended its part.
    const uint32_t joinFailuresBefore = teamJoinFailures;

    // From here on the step is open: however it ends, FinishStepFields leaves the
    // outputs showing the simulation fields.
    stepExchanges = step::kStepOpen;
    std::exception_ptr failure;
    int tested = 1;
    // The closing copy runs on as many threads as carried the step: the processors the
    // step found idle (the copy's bytes do not depend on how it is split).
    int closing = count;
    try {
        const uint32_t started = MilliClock();
        tested = TestBoundaries();
        if (tested == 1) {
            SetWallFlags(wallType[0], wallType[1], wallType[2]);
            if (smoothSources != 0) SmoothFlaggedVoxels();
            if (baseObject != nullptr) UpdateWorldBounds();
            if (host) {
                step::Log(*this, 1, L"TestBoundaries done in %.2f sec", step::SecondsSince(started));
                host->OnGridUpdated();
            }

            // Every fifteenth frame the allocator tries the heap again for every field.
            if (frameNumber % 15 == 0) std::fill(std::begin(retryHeap), std::end(retryHeap), uint8_t{1});
            frame = frameNumber;

            // The team: the calling thread is thread 0. A thread that cannot start makes
            // the step run on the calling thread alone; an exception of any thread
            // cancels the team, which is joined before it is rethrown here. The team
            // keeps its count however few processors carry it.
            cancelFlag.store(0, std::memory_order_relaxed);
            stepInRunner = 1;
            RunCarried(
                count,
                [&](int index, int teamCount) {
                    StepThreadArgs args{this, baseObject, index, teamCount};
                    if (index == 0) activeThreads = teamCount > 1 ? teamCount : 0;
                    StepThreadProc(&args);
                },
                startThread);
            closing = std::clamp(lastStepCarriers, 1, count);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    activeThreads = 0;
    stepInRunner = 0;
    // Also after a throw: borrowed arrays go back and the outputs show the fields.
    try {
        FinishStepFields(closing);
    } catch (...) {
        if (!failure) failure = std::current_exception();
    }
    if (failure) std::rethrow_exception(failure);
    if (tested != 1) return tested;

    ++stepCounter;
    GetGeometry(previousGeometry);
    fieldsAllocated = 1;
    if (teamJoinFailures != joinFailuresBefore) return 0;
    return cancelFlag.load(std::memory_order_relaxed) != 0 ? 0 : 1;
}

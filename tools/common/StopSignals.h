// Ctrl-C, SIGTERM, SIGHUP and SIGQUIT for a tool that runs threads of its own and
// writes through temporaries.
//
// A handler that runs on whichever thread the signal lands on can do almost nothing
// safely, and the tool's render threads would take signals too. So Start blocks the
// signals in the calling thread before any other thread exists (every thread started
// later inherits the block) and takes them on one thread of its own, in ordinary code.
// A closed terminal or a dropped remote session (SIGHUP) and Ctrl-\ (SIGQUIT) are taken
// as SIGTERM is: left to their default they would end the tool in the middle of a save
// and leave its temporary. A signal the parent left ignored (a background job of a
// script, `trap '' INT`) is not taken and stays ignored: the user did not mean it for
// this run.
//
// The first signal only asks the run to stop (Requested); the tool looks at its next
// check, gives up the file in hand and ends. The second ends the program at once, dying
// by that signal as an unhandled one would (the shell reports 128 + its number), but
// first it waits for a quiet section (a short save or rename, Quiet) to end and removes
// the temporary the tool named (SetTemporary) and those its writers have open
// (EndByStopSignal), so that no temporary and no half-made file is left either way.
#pragma once

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

class StopSignals {
public:
    StopSignals() = default;
    ~StopSignals();  ///< Ends the signal thread; the signals stay blocked.
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    /// Blocks SIGINT, SIGTERM, SIGHUP and SIGQUIT in the calling thread (each one that
    /// is not ignored now) and starts taking them. Call it before any other thread
    /// starts; false when the system refuses. A signal held until now is Requested when
    /// it returns.
    bool Start();

    /// Blocks SIGINT, SIGTERM, SIGHUP and SIGQUIT (each one not ignored), as Start
    /// does, so that one sent before Start waits for it instead of ending the program.
    /// Only system calls: fit to be a program's first code, run from its
    /// .preinit_array before any library is initialised (a sanitizer's runtime included).
    static void HoldFromStart();

    /// Whether a first signal asked the run to stop.
    bool Requested() const { return requested_.load(std::memory_order_relaxed); }

    /// A flag the first signal also sets, for code that looks at a flag of its own (a
    /// host's cancel); null for none. A signal taken before the flag was attached sets
    /// it at once, so an early Ctrl-C is not lost. Once AlsoSet(nullptr) returns, the
    /// signal thread no longer touches the old flag, which may then be destroyed.
    void AlsoSet(std::atomic<bool>* flag);

    /// The temporaries a second signal removes before it ends the program, one per
    /// slot (0 or 1: a tool may hold two, such as two lock files); empty for none.
    void SetTemporary(const std::filesystem::path& path, int slot = 0);

    /// While one lives, a second signal waits for it before ending the program. Hold it
    /// over short steps that must not be cut: creating a temporary and naming it with
    /// SetTemporary, a whole small save, a rename. Nothing in it may wait on anything
    /// outside the program: a write to a standard stream that a stalled terminal or
    /// pipe blocks would keep the second signal from ending the program.
    class Quiet {
    public:
        explicit Quiet(StopSignals& signals) : lock_(signals.quiet_) {}

    private:
        std::lock_guard<std::mutex> lock_;
    };

private:
    void Watch();
    [[noreturn]] void EndBy(int signal);

    std::atomic<bool> requested_{false};
    std::mutex alsoSetLock_;
    std::atomic<bool>* alsoSet_ = nullptr;  ///< guarded by alsoSetLock_
    int seen_ = 0;  ///< signals taken: by Start before the signal thread, then on it alone
    std::mutex quiet_;
    std::mutex temporaryLock_;
    std::filesystem::path temporary_[2];
    int signalFd_ = -1;
    int wake_[2] = {-1, -1};
    std::thread watcher_;
};

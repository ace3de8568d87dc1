// The whole conversion, KVC to KVC, as a user runs it: ConvertFrames over a series of
// ten kvrgen frames (--size 176, frames 10 to 19: grids of 2.9 to 7 million cells, about
// 160^3 on average) against copying the same input files into the same output folder
// (read, write, fsync per file) in the same run, on the disk of KVR_BENCH_DIR (default
// /tmp) and on a memory file system (/dev/shm). Both use all processors this process
// may run on; the CPU figures are process CPU time over all threads.
//
// Goals: conversion at most 1.5x the durable copy's real time on disk and at most 2x on
// the memory file system; CPU time at most 5x the copy's.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "converter/Console.h"
#include "converter/Convert.h"
#include "platform/WideString.h"

namespace fs = std::filesystem;

namespace {

constexpr int kFirst = 10, kLast = 19;
constexpr const char* kSize = "176";

class NullConsole final : public Console {
public:
    void Write(const std::wstring&) override {}
    void WriteError(const std::wstring&) override {}
};

/// A series of frames in a folder under `base`, removed at exit.
struct Series {
    fs::path dir;
    std::vector<fs::path> inputs;

    explicit Series(const fs::path& base)
    {
        std::string pattern = (base / "kvrconv-XXXXXX").string();
        if (!mkdtemp(pattern.data())) std::abort();
        dir = pattern;
        fs::create_directories(dir / "in");
        fs::create_directories(dir / "out");
        const std::string out = (dir / "in" / "plume_.kvc").string();
        const std::string first = std::to_string(kFirst), last = std::to_string(kLast);
        const pid_t pid = fork();
        if (pid == 0) {
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            execl(KVRGEN_PATH, KVRGEN_PATH, "--out", out.c_str(), "--frames", first.c_str(), last.c_str(), "--size",
                  kSize, static_cast<char*>(nullptr));
            _exit(127);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::abort();
        for (const auto& e : fs::directory_iterator(dir / "in")) inputs.push_back(e.path());
    }
    ~Series()
    {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    uint64_t InputBytes() const
    {
        uint64_t total = 0;
        for (const fs::path& p : inputs) total += fs::file_size(p);
        return total;
    }
};

Series& OnDisk()
{
    static Series s(std::getenv("KVR_BENCH_DIR") ? std::getenv("KVR_BENCH_DIR") : "/tmp");
    return s;
}

Series& InMemory()
{
    static Series s("/dev/shm");
    return s;
}

Series& Of(benchmark::State& state) { return state.range(0) == 0 ? OnDisk() : InMemory(); }

void BM_Convert(benchmark::State& state)
{
    Series& s = Of(state);
    NullConsole console;
    const std::vector<std::wstring> args = {L"-i", FromPath(s.dir / "in" / "plume_.kvc"), L"-o",
                                            FromPath(s.dir / "out" / "plume_.kvc"), L"-r",
                                            std::to_wstring(kFirst), std::to_wstring(kLast), L"1"};
    for (auto _ : state)
        if (RunConverter(args, console) != 0) state.SkipWithError("conversion failed");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.InputBytes()));
}

void BM_CopyDurable(benchmark::State& state)
{
    Series& s = Of(state);
    std::vector<char> buffer(size_t{8} << 20);
    for (auto _ : state) {
        for (const fs::path& from : s.inputs) {
            const fs::path to = s.dir / "out" / from.filename();
            fs::remove(to);
            const int in = open(from.c_str(), O_RDONLY);
            const int out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ssize_t n;
            while ((n = read(in, buffer.data(), buffer.size())) > 0)
                if (write(out, buffer.data(), static_cast<size_t>(n)) != n) state.SkipWithError("write failed");
            fsync(out);
            close(out);
            close(in);
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.InputBytes()));
}

}  // namespace

// Argument: 0 the disk of KVR_BENCH_DIR, 1 the memory file system.
BENCHMARK(BM_CopyDurable)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime()->Iterations(3);
BENCHMARK(BM_Convert)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime()->Iterations(3);

BENCHMARK_MAIN();

// What keeping a run's record costs per frame saved, against the frame's own save in
// the same run: kvrsim reads each saved frame back for its CRC-32 and rewrites the
// record whole (one line per frame written so far) through a temporary. Read the
// results as ratios to BM_FrameSave, the native save of a 128^3 plume frame; the
// digest alone is also set against reading the same bytes (BM_FrameRead).
//
// Before a run starts it reads its folder to tell its own files from those of the caches
// beside it (their records and locks): BM_RunFilesRead, against one plain listing of the
// same folder (BM_FolderListing), for a shot folder of a 1000-frame cache beside eight
// caches of 100 frames with their records.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <dirent.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/SmokeDynamicsMem.h"
#include "platform/WideString.h"
#include "tools/kvrsim/RunFiles.h"
#include "tools/kvrsim/RunRecord.h"
#include "BenchFolder.h"
#include "BenchPlume.h"

namespace {

constexpr int kN = 128;
constexpr ChannelMask kMask = CHANNEL_SMOKE | CHANNEL_TEMP | CHANNEL_FIRE | CHANNEL_VEL;


struct Fixture {
    bench::Folder folder;
    const std::filesystem::path& dir = folder.dir;
    std::unique_ptr<SmokeDynamicsMem> frame;
    Fixture()
    {
        frame = std::make_unique<SmokeDynamicsMem>();
        bench::FillPlume(*frame, kN, kMask);
        if (!Save()) std::abort();
    }
    std::wstring FramePath() const { return FromPath(dir / "p_0001.kvc"); }
    bool Save()
    {
        vfFrameIOInfo info;
        return frame->SaveOutput(FramePath().c_str(), kMask, &info, 2) == 1;
    }
};

Fixture& Shared()
{
    static Fixture f;
    return f;
}

void BM_FrameSave(benchmark::State& state)
{
    Fixture& f = Shared();
    for (auto _ : state)
        if (!f.Save()) state.SkipWithError("save failed");
}

void BM_FrameRead(benchmark::State& state)
{
    const std::string path = NarrowPath(Shared().FramePath());
    std::vector<char> buffer(1 << 20);
    for (auto _ : state) {
        std::FILE* in = std::fopen(path.c_str(), "rb");
        if (!in) state.SkipWithError("open failed");
        size_t total = 0, n = 0;
        while ((n = std::fread(buffer.data(), 1, buffer.size(), in)) > 0) total += n;
        std::fclose(in);
        benchmark::DoNotOptimize(total);
    }
}

void BM_FrameDigest(benchmark::State& state)
{
    const std::wstring path = Shared().FramePath();
    simscene::RecordedFile file;
    std::string cause;
    for (auto _ : state)
        if (!simscene::DigestFile(path, &file, &cause)) state.SkipWithError(cause.c_str());
    state.counters["file_MB"] = static_cast<double>(file.size) / 1e6;
}

/// The digest of the frame just saved and the record rewritten with it, the record
/// already holding state.range(0) frames.
void BM_RecordAfterFrame(benchmark::State& state)
{
    Fixture& f = Shared();
    simscene::RunRecord record;
    record.cache = "p_.kvc";
    record.threads = 8;
    record.settings = {{"vorticityAmount", "2"}, {"burnSmoke", "1"}};
    for (int i = 1; i <= state.range(0); ++i) record.frames.push_back({i, 1234567, 0x9abcdef0u});
    const int frame = static_cast<int>(state.range(0)) + 1;
    const std::wstring path = FromPath(f.dir / "p_.kvc.kvrun");
    for (auto _ : state) {
        simscene::RecordedFile file;
        std::string cause;
        if (!simscene::DigestFile(f.FramePath(), &file, &cause)) state.SkipWithError(cause.c_str());
        file.frame = frame;
        simscene::SetFrame(record, file);
        if (!simscene::WriteRunRecord(path, record, &cause)) state.SkipWithError(cause.c_str());
    }
    state.counters["record_KB"] = static_cast<double>(std::filesystem::file_size(f.dir / "p_.kvc.kvrun")) / 1e3;
}

/// A shot folder: q_.kvc's 1000 frames beside eight caches (n0_.kvc ...) of 100 frames
/// each, with their records. The frames are empty files: only names are read.
struct ShotFolder {
    bench::Folder folder;
    ShotFolder()
    {
        auto touch = [&](const std::string& name) { std::ofstream(folder.dir / name).put('x'); };
        char name[64];
        for (int f = 1; f <= 1000; ++f) {
            std::snprintf(name, sizeof name, "q_%04d.kvc", f);
            touch(name);
        }
        for (int c = 0; c < 8; ++c) {
            simscene::RunRecord record;
            record.cache = "n";
            record.cache += std::to_string(c) + "_.kvc";
            for (int f = 1; f <= 100; ++f) {
                std::snprintf(name, sizeof name, "n%d_%04d.kvc", c, f);
                touch(name);
                record.frames.push_back({f, 1, 0x7a8ebb38u});
            }
            std::string cause;
            if (!simscene::WriteRunRecord(FromPath(folder.dir / (record.cache + ".kvrun")), record, &cause)) std::abort();
        }
    }
};

ShotFolder& Shot()
{
    static ShotFolder f;
    return f;
}

void BM_FolderListing(benchmark::State& state)
{
    const std::filesystem::path& dir = Shot().folder.dir;
    for (auto _ : state) benchmark::DoNotOptimize(bench::CountEntries(dir));
}

void BM_RunFilesRead(benchmark::State& state)
{
    simscene::RunFiles files;
    files.base = FromPath(Shot().folder.dir / "q_.kvc");
    files.first = 1;
    files.last = 1000;
    for (auto _ : state) {
        files.Read();
        benchmark::DoNotOptimize(files.existing.data());
    }
    state.counters["frames"] = static_cast<double>(files.existing.size());
}

}  // namespace

BENCHMARK(BM_FolderListing)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(0.5);
BENCHMARK(BM_RunFilesRead)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(0.5);
BENCHMARK(BM_FrameSave)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_FrameRead)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_FrameDigest)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_RecordAfterFrame)->Arg(10)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK_MAIN();

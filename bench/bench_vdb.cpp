// OpenVDB caches: dense channel arrays to sparse grids and back against the library's
// own dense tools, and whole-frame saves and loads against the native format.
//
// Grids: a 256^3 frame with smoke, temperature, velocity and flags, 30% of the cells
// inside a plume. Ours keeps the cache's rules (activity threshold 1e-4, inner block,
// block corners, pruning); the baselines are tools::copyFromDense with the same
// tolerance and tools::copyToDense, in the same run. Read the results as ratios.
//
// Frames: bench_frame_io.cpp's plume (smoke, temperature, fuel, velocity; about 40% of
// the cells), saved and loaded through the object as .vdb and as .kvc.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <openvdb/openvdb.h>
#include <openvdb/tools/Dense.h>

#include "core/SmokeDynamicsMem.h"
#include "core/VoxelFlags.h"
#include "formats/openvdb/VdbGridBuild.h"
#include "platform/WideString.h"
#include "BenchPlume.h"

namespace {

constexpr int kN = 256;
constexpr ChannelMask kFrameMask = CHANNEL_SMOKE | CHANNEL_TEMP | CHANNEL_FIRE | CHANNEL_VEL;
constexpr FieldId kFloatGrids[] = {FIELD_OUT_SMOKE, FIELD_OUT_TEMPERATURE, FIELD_OUT_VELOCITY_X,
                                   FIELD_OUT_VELOCITY_Y, FIELD_OUT_VELOCITY_Z};

/// The benchmarks' plume (radius: the column's over the grid side) with an obstacle ball
/// in the flags.
void FillPlume(SmokeDynamicsMem& o, float radiusFraction)
{
    bench::FillPlume(o, kN, kFrameMask, radiusFraction);
    // An obstacle ball in the flags.
    uint16_t* flags = static_cast<uint16_t*>(o.fieldData[FIELD_FLAGS]);
    for (int x = 0; x < kN; ++x)
        for (int y = 0; y < kN; ++y)
            for (int z = 0; z < kN; ++z) {
                const float dx = x - 60.0f, dy = y - 190.0f, dz = z - 128.0f;
                if (dx * dx + dy * dy + dz * dz < 30.0f * 30.0f)
                    flags[(int64_t{x} * kN + y) * kN + z] = VOXEL_OBSTACLE;
            }
}

struct GridFixture {
    SmokeDynamicsMem frame;
    VdbBlock block;
    openvdb::CoordBBox box;
    std::vector<openvdb::FloatGrid::Ptr> grids;
    GridFixture()
    {
        openvdb::initialize();
        FillPlume(frame, 0.309f);  // pi * 0.309^2: 30% of the cells
        for (int a = 0; a < 3; ++a) block.N[a] = kN;
        // The block at index (0, 0, 0): x, then y from native z, z from native y mirrored.
        box = openvdb::CoordBBox(openvdb::Coord(0), openvdb::Coord(kN - 1));
        for (FieldId id : kFloatGrids) grids.push_back(BuildFloatGrid(Values(id), block));
    }
    float* Values(FieldId id) { return static_cast<float*>(frame.fieldData[id]); }
    uint16_t* Flags() { return static_cast<uint16_t*>(frame.fieldData[FIELD_FLAGS]); }
};

GridFixture& Grids()
{
    static GridFixture f;
    return f;
}

int64_t CellBytes() { return int64_t{kN} * kN * kN * 4 * 5 + int64_t{kN} * kN * kN * 2; }

void BM_DenseToVdb(benchmark::State& state)
{
    GridFixture& f = Grids();
    for (auto _ : state) {
        for (FieldId id : kFloatGrids) benchmark::DoNotOptimize(BuildFloatGrid(f.Values(id), f.block));
        benchmark::DoNotOptimize(BuildFlagsGrid(f.Flags(), f.block));
    }
    state.SetBytesProcessed(state.iterations() * CellBytes());
}

void BM_DenseToVdbLibrary(benchmark::State& state)
{
    GridFixture& f = Grids();
    for (auto _ : state) {
        for (FieldId id : kFloatGrids) {
            // The library's dense layout with z fastest is the object's cell order.
            openvdb::tools::Dense<float, openvdb::tools::LayoutZYX> dense(f.box, f.Values(id));
            openvdb::FloatGrid::Ptr g = openvdb::FloatGrid::create(0.0f);
            openvdb::tools::copyFromDense(dense, *g, 1e-4f);
            benchmark::DoNotOptimize(g);
        }
        openvdb::tools::Dense<uint16_t, openvdb::tools::LayoutZYX> flags(f.box, f.Flags());
        openvdb::Int32Grid::Ptr g = openvdb::Int32Grid::create(0);
        openvdb::tools::copyFromDense(flags, *g, 0);
        benchmark::DoNotOptimize(g);
    }
    state.SetBytesProcessed(state.iterations() * CellBytes());
}

void BM_VdbToDense(benchmark::State& state)
{
    GridFixture& f = Grids();
    std::vector<float> out(static_cast<size_t>(kN) * kN * kN);
    for (auto _ : state)
        for (const auto& g : f.grids) {
            std::fill(out.begin(), out.end(), 0.0f);  // the background fill a load does
            DecodeFloatGridInto(*g, f.block, out.data());
            benchmark::DoNotOptimize(out.data());
        }
    state.SetBytesProcessed(state.iterations() * int64_t{kN} * kN * kN * 4 * 5);
}

void BM_VdbToDenseLibrary(benchmark::State& state)
{
    GridFixture& f = Grids();
    std::vector<float> out(static_cast<size_t>(kN) * kN * kN);
    for (auto _ : state)
        for (const auto& g : f.grids) {
            openvdb::tools::Dense<float, openvdb::tools::LayoutZYX> dense(f.box, out.data());
            openvdb::tools::copyToDense(*g, dense);
            benchmark::DoNotOptimize(out.data());
        }
    state.SetBytesProcessed(state.iterations() * int64_t{kN} * kN * kN * 4 * 5);
}

// ---- Whole frames -------------------------------------------------------------------------

struct FrameFixture {
    std::filesystem::path dir;
    std::unique_ptr<SmokeDynamicsMem> frame;
    FrameFixture()
    {
        const char* base = std::getenv("KVR_BENCH_DIR");
        std::string pattern = (std::filesystem::path(base ? base : "/tmp") / "kvrbench-XXXXXX").string();
        if (!mkdtemp(pattern.data())) std::abort();
        dir = pattern;
        frame = std::make_unique<SmokeDynamicsMem>();
        FillPlume(*frame, 0.36f);
    }
    ~FrameFixture()
    {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

FrameFixture& Frames()
{
    static FrameFixture f;
    return f;
}

void Save(benchmark::State& state, const char* name)
{
    FrameFixture& f = Frames();
    const std::wstring path = FromPath(f.dir / name);
    vfFrameIOInfo info;
    for (auto _ : state)
        if (f.frame->SaveOutput(path.c_str(), kFrameMask, &info, 2) != 1) state.SkipWithError("save failed");
    state.counters["file_MB"] = static_cast<double>(std::filesystem::file_size(f.dir / name)) / 1e6;
}

void Load(benchmark::State& state, const char* name)
{
    FrameFixture& f = Frames();
    const std::wstring path = FromPath(f.dir / name);
    vfFrameIOInfo info;
    if (f.frame->SaveOutput(path.c_str(), kFrameMask, &info, 2) != 1) state.SkipWithError("save failed");
    SmokeDynamicsMem o;
    for (auto _ : state)
        if (o.LoadOutput(path.c_str(), &info, 0, 0xFFFFF, 0) != 1) state.SkipWithError("load failed");
}

void BM_SaveVdb(benchmark::State& state) { Save(state, "frame_0001.vdb"); }
void BM_SaveKvc(benchmark::State& state) { Save(state, "frame_0001.kvc"); }
void BM_LoadVdb(benchmark::State& state) { Load(state, "frame_0001.vdb"); }
void BM_LoadKvc(benchmark::State& state) { Load(state, "frame_0001.kvc"); }

}  // namespace

BENCHMARK(BM_DenseToVdbLibrary)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DenseToVdb)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_VdbToDenseLibrary)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_VdbToDense)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SaveKvc)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SaveVdb)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LoadKvc)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LoadVdb)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();

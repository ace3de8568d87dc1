// OpenVDB frames through the object against the library's own file and dense tools on
// the same grids, in one run:
//   load: LoadOutput of an own .vdb frame into an object in a series  vs
//         File::readGrid by name + copyToDense of each grid into held arrays;
//   save: SaveOutput of the frame as .vdb  vs  copyFromDense of each array (tolerance
//         1e-4, saved as half) + the library's archive written through the atomic
//         writer, as every file the project writes.
// Every case runs quiet (argument 0) and beside a competing load it starts itself
// (argument 1: one busy process per processor at the benchmark's priority, stopped after the
// case). The load average is printed as a counter before each case. Read "CPU" (the
// process's CPU time) and real time as ratios to the baseline of the same argument.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <ostream>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include <openvdb/openvdb.h>
#include <openvdb/io/File.h>
#include <openvdb/io/Stream.h>
#include <openvdb/tools/Dense.h>

#include "core/SmokeDynamicsMem.h"
#include "platform/AtomicFile.h"
#include "platform/WideString.h"

namespace {

constexpr int kN = 192;
constexpr ChannelMask kMask = CHANNEL_SMOKE | CHANNEL_TEMP | CHANNEL_FIRE | CHANNEL_VEL;
constexpr FieldId kFields[] = {FIELD_OUT_SMOKE, FIELD_OUT_TEMPERATURE, FIELD_OUT_FIRE, FIELD_OUT_VELOCITY_X,
                               FIELD_OUT_VELOCITY_Y, FIELD_OUT_VELOCITY_Z};

/// One busy process per processor while alive, at the benchmark's own priority. Processes, not
/// threads, so the process CPU time the cases report stays the case's own.
class CompetingLoad {
public:
    explicit CompetingLoad(bool on)
    {
        if (!on) return;
        const unsigned n = std::max(1u, std::thread::hardware_concurrency());
        for (unsigned i = 0; i < n; ++i) {
            const pid_t pid = fork();
            if (pid == 0) {
                volatile uint64_t x = 0;
                for (;;) x = x + 1;
            }
            if (pid > 0) children_.push_back(pid);
        }
    }
    ~CompetingLoad()
    {
        for (pid_t pid : children_) kill(pid, SIGKILL);
        for (pid_t pid : children_) waitpid(pid, nullptr, 0);
    }
    CompetingLoad(const CompetingLoad&) = delete;
    CompetingLoad& operator=(const CompetingLoad&) = delete;

private:
    std::vector<pid_t> children_;
};

double LoadAverage()
{
    double l[1] = {0.0};
    return getloadavg(l, 1) == 1 ? l[0] : -1.0;
}

/// A rising plume over about a third of the cells, with fuel at its foot.
struct Fixture {
    std::filesystem::path dir;
    SmokeDynamicsMem frame;
    std::string vdb;
    std::vector<std::string> names;
    Fixture()
    {
        openvdb::initialize();
        const char* base = std::getenv("KVR_BENCH_DIR");
        std::string pattern = (std::filesystem::path(base ? base : "/tmp") / "kvrvdbpaths-XXXXXX").string();
        if (!mkdtemp(pattern.data())) std::abort();
        dir = pattern;
        frame.AllocateChannelFields(kN, kN, kN, kN * 0.1f, kN * 0.1f, kN * 0.1f, 0.1f, kMask | CHANNEL_FLAGS);
        float* f[6];
        for (int c = 0; c < 6; ++c) f[c] = static_cast<float*>(frame.fieldData[kFields[c]]);
        const float radius = kN * 0.33f;
        for (int x = 0; x < kN; ++x)
            for (int y = 0; y < kN; ++y)
                for (int z = 0; z < kN; ++z) {
                    const int64_t i = (int64_t{x} * kN + y) * kN + z;
                    const float dx = x - kN * 0.5f - 9.0f * std::sin(y * 0.05f), dz = z - kN * 0.5f;
                    const float r = std::sqrt(dx * dx + dz * dz) / radius;
                    if (r >= 1.0f) continue;
                    const float core = 1.0f - r, h = static_cast<float>(y) / kN;
                    f[0][i] = core * (0.5f + 0.5f * std::sin(x * 0.3f + y * 0.2f + z * 0.1f)) * 3.0f;
                    f[1][i] = core * 1500.0f * (1.0f - h);
                    f[2][i] = h < 0.2f ? core * (0.2f - h) * 5.0f : 0.0f;
                    f[3][i] = -dz * 0.05f * core;
                    f[4][i] = core * 8.0f;
                    f[5][i] = dx * 0.05f * core;
                }
        vdb = (dir / "frame_0001.vdb").string();
        vfFrameIOInfo info;
        if (frame.SaveOutput(WidenBytes(vdb).c_str(), kMask, &info, 2) != 1) std::abort();
        openvdb::io::File file(vdb);
        file.open(false);
        for (auto it = file.beginName(); it != file.endName(); ++it) names.push_back(*it);
        file.close();
        // Touch everything a baseline reads or writes before any case runs.
        for (FieldId id : kFields) (void)*static_cast<volatile float*>(frame.fieldData[id]);
    }
    ~Fixture()
    {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    openvdb::CoordBBox Box() const { return openvdb::CoordBBox(openvdb::Coord(0), openvdb::Coord(kN - 1)); }
};

Fixture& Get()
{
    static Fixture f;
    return f;
}

void BM_LoadVdb(benchmark::State& state)
{
    Fixture& f = Get();
    state.counters["load_avg"] = LoadAverage();
    const CompetingLoad load(state.range(0) != 0);
    SmokeDynamicsMem o;
    vfFrameIOInfo info;
    const std::wstring path = WidenBytes(f.vdb);
    // The object is in a series already: it holds a frame and the storage the frame
    // before gave up, each array written whole once (as the baseline's arrays are held
    // and touched before it runs). The two sets of arrays take turns, and a new array is
    // written whole only when it is first reused.
    for (int warm = 0; warm < 4; ++warm)
        if (o.LoadOutput(path.c_str(), &info, 0, 0xFFFFF, 0) != 1) state.SkipWithError("load failed");
    for (auto _ : state)
        if (o.LoadOutput(path.c_str(), &info, 0, 0xFFFFF, 0) != 1) state.SkipWithError("load failed");
}

void BM_LoadVdbLibrary(benchmark::State& state)
{
    Fixture& f = Get();
    state.counters["load_avg"] = LoadAverage();
    const CompetingLoad load(state.range(0) != 0);
    std::vector<std::vector<float>> arrays(f.names.size(), std::vector<float>(size_t{kN} * kN * kN, 1.0f));
    std::vector<std::vector<uint16_t>> flags(1, std::vector<uint16_t>(size_t{kN} * kN * kN, 1));
    for (auto _ : state) {
        openvdb::io::File file(f.vdb);
        file.open(false);
        for (size_t n = 0; n < f.names.size(); ++n) {
            openvdb::GridBase::Ptr g = file.readGrid(f.names[n]);
            if (auto fg = openvdb::gridPtrCast<openvdb::FloatGrid>(g)) {
                openvdb::tools::Dense<float, openvdb::tools::LayoutZYX> dense(f.Box(), arrays[n].data());
                openvdb::tools::copyToDense(*fg, dense);
            } else if (auto ig = openvdb::gridPtrCast<openvdb::Int32Grid>(g)) {
                openvdb::tools::Dense<uint16_t, openvdb::tools::LayoutZYX> dense(f.Box(), flags[0].data());
                openvdb::tools::copyToDense(*ig, dense);
            }
        }
        file.close();
        benchmark::DoNotOptimize(arrays.data());
    }
}

void BM_SaveVdb(benchmark::State& state)
{
    Fixture& f = Get();
    state.counters["load_avg"] = LoadAverage();
    const CompetingLoad load(state.range(0) != 0);
    const std::wstring path = WidenBytes((f.dir / "save_0001.vdb").string());
    vfFrameIOInfo info;
    for (auto _ : state)
        if (f.frame.SaveOutput(path.c_str(), kMask, &info, 2) != 1) state.SkipWithError("save failed");
}

/// A stream buffer that hands every byte to an atomic writer.
class WriterBuffer final : public std::streambuf {
public:
    explicit WriterBuffer(AtomicFileWriter& out) : out_(out) {}

protected:
    std::streamsize xsputn(const char* s, std::streamsize n) override
    {
        return out_.Write(s, static_cast<size_t>(n)) ? n : 0;
    }
    int_type overflow(int_type c) override
    {
        if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
        const char ch = traits_type::to_char_type(c);
        return out_.Write(&ch, 1) ? c : traits_type::eof();
    }

private:
    AtomicFileWriter& out_;
};

void BM_SaveVdbLibrary(benchmark::State& state)
{
    Fixture& f = Get();
    state.counters["load_avg"] = LoadAverage();
    const CompetingLoad load(state.range(0) != 0);
    const std::string path = (f.dir / "library_0001.vdb").string();
    for (auto _ : state) {
        openvdb::GridPtrVec grids;
        for (FieldId id : kFields) {
            openvdb::tools::Dense<float, openvdb::tools::LayoutZYX> dense(
                f.Box(), static_cast<float*>(f.frame.fieldData[id]));
            openvdb::FloatGrid::Ptr g = openvdb::FloatGrid::create(0.0f);
            openvdb::tools::copyFromDense(dense, *g, 1e-4f);
            g->setName("g" + std::to_string(static_cast<int>(id)));
            g->setSaveFloatAsHalf(true);
            grids.push_back(g);
        }
        openvdb::tools::Dense<uint16_t, openvdb::tools::LayoutZYX> fl(
            f.Box(), static_cast<uint16_t*>(f.frame.fieldData[FIELD_FLAGS]));
        openvdb::Int32Grid::Ptr g = openvdb::Int32Grid::create(0);
        openvdb::tools::copyFromDense(fl, *g, 0);
        g->setName("flags");
        grids.push_back(g);
        AtomicFileWriter out;
        if (!out.Open(path)) {
            state.SkipWithError("cannot open");
            break;
        }
        WriterBuffer buffer(out);
        std::ostream os(&buffer);
        openvdb::io::Stream(os).write(grids);
        os.flush();
        if (!os || !out.Commit()) state.SkipWithError("save failed");
    }
}

}  // namespace

BENCHMARK(BM_LoadVdbLibrary)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_LoadVdb)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_SaveVdbLibrary)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_SaveVdb)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

BENCHMARK_MAIN();

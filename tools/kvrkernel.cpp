// kvrkernel: runs one step kernel of the voxel-flow object on a cached frame, for
// trying kernels out and looking at what they do.
//
//   kvrkernel --in <frame.kvc> --kernel <name> [--threads N] [--set name=value]...
//             [--field id] [--rate r] [--mode 1|3|6] [--walls 0|1] [--skip-adaptive 0|1]
//             [--write id=<file.npy>]...
//   kvrkernel --in <frame.kvc> --kernel smear|sharpen [--amount a] [--samples n] [--sigma s]
//             [--field 19|20|21] [--write id=<file.npy>]...
//   kvrkernel --list
//   kvrkernel --in <frame.kvc> --kernel step [--steps k] [--threads N] [--set name=value]...
//             [--skip forces,velocities,projection,fields,burn|none] [--cancel-after ms]
//             [--pause-at ms --pause-for ms] [--write id=<file.npy>]... [--save <frame.kvc>]
//
// The step mode runs k whole simulation steps (RunStep) on the frame, frame numbers
// counting on from the file's; the host skips the stages --skip names (by default
// none), answers "stop" to the cancel check from --cancel-after
// milliseconds on, and is paused from --pause-at for --pause-for milliseconds. --save
// writes the simulation fields as a native frame.
//
// The output filters run on the output fields, which start as copies of the loaded
// simulation fields: smear blurs the output smoke (20) along the output velocity over
// --amount units of time with --samples samples; sharpen applies the unsharp mask of
// --sigma cells and --amount to --field (19 temperature, 20 smoke, 21 fire; default 20).
//
// The frame is loaded into the simulation fields, the scratch fields are allocated,
// and what a simulation step would prepare is prepared (useDensityWeights from the
// two weights; field 16 cleared and exchanged with field 15 around the pressure
// kernels). The kernel then runs on N threads (the calling thread and N - 1 more) and
// the object's log lines are printed. Each --write stores one field as a NumPy .npy
// file: float32, shape (Nx, Ny, Nz), C order (16-bit fields are widened).
//
// Adding a kernel: write a Run... function below and add one row to kKernels; a new
// setting is one row of the table in tools/common/ToolOptions.cpp.
//
// Before anything is written the fields to be written are checked (each --write field
// and those a --save stores): a setting that drives the kernel beyond what a float
// holds leaves infinities and NaNs, which a save would store as zeros, a still frame
// that looks like a result. Such a run writes nothing.
//
// An output that is the input frame (through a link, a hard link or another spelling
// of its folder) is refused before anything is read: the run would replace the frame
// it was asked to try a kernel on.
//
// The frame's header is read before the frame, and its data counted against it: a frame
// whose data cannot fill the grid its header states is damaged (not too large), and a
// grid that needs more memory than the machine has is refused before any of it is
// allocated; an allocation of the load that fails all the same is told as memory, not
// as a damaged frame. A frame that cannot
// be loaded is told by its cause (missing, damaged data, not a cache frame, ...), in
// the words every tool uses for it.
//
// Whatever a refusal repeats of its input (a value, a name, a path) is quoted: control
// bytes escaped and cut after 80 bytes, so that it cannot drive the terminal nor make a
// line of kilobytes.
//
// Exit codes: 0 the kernel ran and every file was written, 1 the frame could not be
// loaded (or not in the memory left), a step failed, a field became non-finite or a
// file could not be written, 2 a bad command line, an output that is the input frame or
// a grid larger than the machine, 3 a step was cancelled (the files are written all the
// same).
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <exception>
#include <new>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "cache/FrameDataCheck.h"
#include "core/ChannelMask.h"
#include "core/FieldIds.h"
#include "core/IoFailure.h"
#include "core/SimulationHost.h"
#include "core/SmokeDynamicsMem.h"
#include "core/VfError.h"
#include "platform/AtomicFile.h"
#include "platform/Clock.h"
#include "platform/FieldMemory.h"
#include "platform/FileSizeSignal.h"
#include "platform/Processors.h"
#include "platform/QuotedInput.h"
#include "platform/StopSignalEnd.h"
#include "platform/WideString.h"
#include "solvers/SolverCommon.h"
#include "tools/common/GridMemory.h"
#include "tools/common/PathLimit.h"
#include "tools/common/CacheFiles.h"
#include "tools/common/ToolHost.h"
#include "tools/common/ToolOptions.h"

namespace {

using namespace tooloptions;

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitBadCommand = 2;
constexpr int kExitCancelled = 3;

constexpr unsigned kSkipDefault = 0;

/// Outside input as a refusal repeats it: control bytes escaped, at most 80 bytes.
std::string Shown(std::string_view text) { return QuotedInput(text); }

// ---- Command line -------------------------------------------------------------------

struct Options {
    std::string in;
    std::string kernel;
    int threads = 1;
    std::vector<std::pair<std::string, std::string>> settings;  // --set name=value, in order
    int field = -1;  // -1: the kernel's default
    float rate = 0.1f;
    int mode = BOUNDARY_DAMPED;
    int walls = 1;
    int skipAdaptive = 0;
    std::vector<std::pair<int, std::string>> writes;  // --write id=path
    // Step mode.
    int steps = 1;
    unsigned skip = kSkipDefault;  // bit i: kSkipNames[i]
    int cancelAfterMs = -1;        // -1: never
    int pauseAtMs = -1;            // -1: no pause
    int pauseForMs = 0;
    std::string save;              // --save: a native frame of the simulation fields
    // Output filters.
    float amount = 1.0f;
    int samples = 8;
    float sigma = 1.0f;
};

// ---- The host: prints the log lines ------------------------------------------------

class PrintingHost final : public ToolHost {
public:
    bool ContinueRunning() override { return keepRunning.load(std::memory_order_relaxed); }
    bool SkipApplyForces() override { return (skip & 0x1) != 0; }
    bool SkipAdvectFields() override { return (skip & 0x8) != 0; }
    bool SkipAdvectVelocities() override { return (skip & 0x2) != 0; }
    bool SkipProjection() override { return (skip & 0x4) != 0; }
    bool SkipBurn() override { return (skip & 0x10) != 0; }

    /// The stages the host skips (bits as Options::skip; none outside the step mode).
    unsigned skip = 0;
    std::atomic<bool> keepRunning{true};
};

// ---- Kernels -------------------------------------------------------------------------

struct KernelRun {
    SmokeDynamicsMem& o;
    const Options& opt;
    /// The field the kernel works on: --field, else the kernel's default.
    FieldId FieldOr(FieldId fallback) const { return opt.field >= 0 ? FieldId(opt.field) : fallback; }
    WallBoundaryMode Mode() const { return WallBoundaryMode(opt.mode); }
    /// Runs body(index, count) on the team; returns the thread count used.
    template <class Body>
    int Team(Body&& body) const
    {
        return o.RunThreaded(opt.threads, body);
    }
};

/// What the step does around the pressure kernels: field 16 cleared and put in the
/// place of field 15 for the solve, and back afterwards.
template <class Body>
int AroundProjection(const KernelRun& k, Body&& body)
{
    SmokeDynamicsMem& o = k.o;
    std::memset(o.fieldData[FIELD_OUT_VELOCITY_X], 0, size_t(o.cellCount) * sizeof(float));
    o.SwapFields(FIELD_PROJECTION_SPARE, FIELD_OUT_VELOCITY_X);
    const int used = k.Team(body);
    o.SwapFields(FIELD_PROJECTION_SPARE, FIELD_OUT_VELOCITY_X);
    return used;
}

int RunWallBoundary(const KernelRun& k)
{
    float* values = k.o.GetField(k.FieldOr(FIELD_PRESSURE));
    return k.Team([&](int i, int n) {
        k.o.ApplyWallBoundary(i, n, values, k.Mode(), k.opt.walls, k.opt.skipAdaptive);
    });
}

int RunWallBoundaryU16(const KernelRun& k)
{
    uint16_t* values = k.o.GetFieldU16(k.FieldOr(FIELD_COLOR_R));
    return k.Team([&](int i, int n) {
        k.o.ApplyWallBoundaryU16(i, n, values, k.Mode(), k.opt.walls, k.opt.skipAdaptive);
    });
}

int RunDiffuse(const KernelRun& k)
{
    const FieldId field = k.FieldOr(FIELD_SMOKE);
    return k.Team([&](int i, int n) {
        k.o.Diffuse(i, n, field, FIELD_DIVERGENCE, FIELD_OUT_VELOCITY_X, k.opt.rate);
    });
}

int RunDivergence(const KernelRun& k)
{
    return k.Team([&](int i, int n) { k.o.ComputeDivergence(i, n); });
}

int RunGradient(const KernelRun& k)
{
    return k.Team([&](int i, int n) {
        // The density terms are the ones a projection takes at its start.
        k.o.Sync(i, n, [&] { solvers::TakeSolverSettings(k.o); });
        k.o.SubtractPressureGradient(i, n);
    });
}

int RunProject(const KernelRun& k)
{
    return AroundProjection(k, [&](int i, int n) { k.o.Project(i, n); });
}

int RunCG(const KernelRun& k)
{
    return AroundProjection(k, [&](int i, int n) {
        k.o.ComputeDivergence(i, n);
        k.o.CG(i, n);
    });
}

int RunQCG(const KernelRun& k)
{
    return AroundProjection(k, [&](int i, int n) {
        k.o.ComputeDivergence(i, n);
        k.o.QCG(i, n);
    });
}

int RunLineFilters(const KernelRun& k)
{
    // The filters run on the last step of a frame only; this run is one.
    k.o.lastStepOfFrame = 1;
    return k.Team([&](int i, int n) { k.o.ApplyLineFilters(i, n); });
}

int RunSSOR(const KernelRun& k)
{
    SmokeDynamicsMem& o = k.o;
    const double m = double(o.Nx() + o.Ny() + o.Nz()) / 3.0 - 1.0;
    const float omega = float(2.0 / (1.0 + std::sin(3.14159265358979323846 / m)));
    std::printf("omega %.7f\n", double(omega));
    return AroundProjection(k, [&](int i, int n) {
        o.ComputeDivergence(i, n);
        o.PreconditionSSOR(i, n, omega, o.GetField(FIELD_DIVERGENCE), o.GetField(FIELD_PRESSURE));
    });
}

// ---- Advection: what the advection and force stages leave for the kernels ------------

/// Fills the colour buffers and mask from fields 12 and 13 (both cleared first): red
/// and green in the halves of 12, blue and the mask in the halves of 13; the mask is 1
/// where a colour component exceeds 1.
void CarveColorBuffers(SmokeDynamicsMem& o)
{
    const size_t bytes = size_t(o.cellCount) * sizeof(float);
    std::memset(o.fieldData[FIELD_DIVERGENCE], 0, bytes);
    std::memset(o.fieldData[FIELD_PRESSURE], 0, bytes);
    uint16_t* a = static_cast<uint16_t*>(o.fieldData[FIELD_DIVERGENCE]);
    uint16_t* b = static_cast<uint16_t*>(o.fieldData[FIELD_PRESSURE]);
    o.colorScratch[0] = a;
    o.colorScratch[1] = a + o.cellCount;
    o.colorScratch[2] = b;
    o.workMaskU16 = b + o.cellCount;
    const uint16_t* rgb[3] = {o.GetFieldU16(FIELD_COLOR_R), o.GetFieldU16(FIELD_COLOR_G), o.GetFieldU16(FIELD_COLOR_B)};
    for (int64_t i = 0; i < o.cellCount; ++i) o.workMaskU16[i] = (rgb[0][i] > 1 || rgb[1][i] > 1 || rgb[2][i] > 1) ? 1 : 0;
}

/// The output fields of the quantities the frame holds (19 to 21 and 44 zero-filled),
/// the colour buffers, and the channels that hold a value in an interior cell that is
/// not solid. False when an output cannot be allocated.
bool PrepareAdvection(SmokeDynamicsMem& o)
{
    const FieldId pairs[][2] = {{FIELD_TEMPERATURE, FIELD_OUT_TEMPERATURE}, {FIELD_SMOKE, FIELD_OUT_SMOKE},
                                {FIELD_FUEL, FIELD_OUT_FIRE},               {FIELD_OXYGEN, FIELD_OUT_OXYGEN},
                                {FIELD_TEXTURE_X, FIELD_OUT_TEXTURE_X},     {FIELD_TEXTURE_Y, FIELD_OUT_TEXTURE_Y},
                                {FIELD_TEXTURE_Z, FIELD_OUT_TEXTURE_Z},     {FIELD_TEXTURE_BX, FIELD_OUT_TEXTURE_BX},
                                {FIELD_TEXTURE_BY, FIELD_OUT_TEXTURE_BY},   {FIELD_TEXTURE_BZ, FIELD_OUT_TEXTURE_BZ}};
    for (const auto& p : pairs) {
        if (o.fieldData[p[0]] && !o.fieldData[p[1]] && !o.AllocateField(p[1])) {
            std::fprintf(stderr, "kvrkernel: cannot allocate field %d\n", int(p[1]));
            return false;
        }
    }
    for (FieldId id : {FIELD_OUT_TEMPERATURE, FIELD_OUT_SMOKE, FIELD_OUT_FIRE, FIELD_OUT_OXYGEN})
        if (o.fieldData[id]) std::memset(o.fieldData[id], 0, size_t(o.cellCount) * sizeof(float));
    CarveColorBuffers(o);

    const struct {
        FieldId id;
        ChannelMask bit;
    } scalars[] = {{FIELD_SMOKE, CHANNEL_SMOKE}, {FIELD_FUEL, CHANNEL_FIRE}, {FIELD_OXYGEN, CHANNEL_OXY},
                   {FIELD_TEMPERATURE, CHANNEL_TEMP}};
    const uint16_t* flags = o.GetFieldU16(FIELD_FLAGS);
    const uint16_t* rgb[3] = {o.GetFieldU16(FIELD_COLOR_R), o.GetFieldU16(FIELD_COLOR_G), o.GetFieldU16(FIELD_COLOR_B)};
    uint32_t active = 0;
    for (int x = 1; x < o.Nx() - 1; ++x)
        for (int y = 1; y < o.Ny() - 1; ++y)
            for (int z = 1; z < o.Nz() - 1; ++z) {
                const int64_t i = x * o.strideX + int64_t(y) * o.Nz() + z;
                if (flags[i] & 0x22) continue;
                for (const auto& sc : scalars) {
                    const float* v = static_cast<const float*>(o.fieldData[sc.id]);
                    if (v && std::fabs(v[i]) > 1e-6f) active |= sc.bit;
                }
                if (rgb[0][i] || rgb[1][i] || rgb[2][i]) active |= CHANNEL_COL;
            }
    o.activeChannels.store(active);
    return true;
}

int RunAdvectFields(const KernelRun& k)
{
    if (!PrepareAdvection(k.o)) return 0;
    return k.Team([&](int i, int n) { k.o.AdvectFieldsDefault(i, n, 0); });
}

int RunAdvectVelocity(const KernelRun& k)
{
    if (!PrepareAdvection(k.o)) return 0;
    return k.Team([&](int i, int n) { k.o.AdvectVelocityDefault(i, n); });
}

/// The fields of the advanced stage: scalars (kind 1), colour, textures (kind 2), all
/// with scratch field 12, which is cleared at the end.
int RunAdvectAdvanced(const KernelRun& k)
{
    SmokeDynamicsMem& o = k.o;
    if (!PrepareAdvection(o)) return 0;
    return k.Team([&](int i, int n) {
        const FieldId pairs[][2] = {{FIELD_SMOKE, FIELD_OUT_SMOKE},
                                    {FIELD_FUEL, FIELD_OUT_FIRE},
                                    {FIELD_OXYGEN, FIELD_OUT_OXYGEN},
                                    {FIELD_TEMPERATURE, FIELD_OUT_TEMPERATURE}};
        for (const auto& p : pairs)
            if (o.fieldData[p[0]]) o.AdvectFieldAdvanced(i, n, 1, p[0], p[1], FIELD_DIVERGENCE);
        o.Sync(i, n, [&] { CarveColorBuffers(o); });
        o.AdvectColorAdvanced(i, n);
        for (int id = FIELD_TEXTURE_X; id <= FIELD_TEXTURE_BZ; ++id)
            if (o.fieldData[id]) o.AdvectFieldAdvanced(i, n, 2, FieldId(id), FieldId(id + 16), FIELD_DIVERGENCE);
        o.Sync(i, n, [&] { std::memset(o.fieldData[FIELD_DIVERGENCE], 0, size_t(o.cellCount) * sizeof(float)); });
    });
}

/// The velocity of the advanced stage: kind 0 into 16 to 18, exchanged with 0 to 2,
/// then the damped open faces.
int RunAdvectAdvancedVelocity(const KernelRun& k)
{
    SmokeDynamicsMem& o = k.o;
    if (!PrepareAdvection(o)) return 0;
    return k.Team([&](int i, int n) {
        for (int a = 0; a < 3; ++a)
            o.AdvectFieldAdvanced(i, n, 0, FieldId(FIELD_VELOCITY_X + a), FieldId(FIELD_OUT_VELOCITY_X + a),
                                  FIELD_DIVERGENCE);
        o.Sync(i, n);
        o.Sync(i, n);
        o.Sync(i, n, [&] {
            std::memset(o.fieldData[FIELD_DIVERGENCE], 0, size_t(o.cellCount) * sizeof(float));
            for (int a = 0; a < 3; ++a) o.SwapFields(FieldId(FIELD_VELOCITY_X + a), FieldId(FIELD_OUT_VELOCITY_X + a));
        });
        for (int a = 0; a < 3; ++a)
            o.ApplyWallBoundary(i, n, o.GetField(FieldId(FIELD_VELOCITY_X + a)), BOUNDARY_DAMPED, 1, 0);
    });
}

/// What the advection stage leaves for the MMC transports: the outputs and fields 12
/// and 13 zero-filled, the colour mask in its own storage (the transport releases it),
/// the active channels. False when memory runs out.
bool PrepareMmc(SmokeDynamicsMem& o)
{
    if (!PrepareAdvection(o)) return false;
    for (uint16_t*& c : o.colorScratch) c = nullptr;
    const size_t bytes = size_t(o.cellCount) * sizeof(float);
    std::memset(o.fieldData[FIELD_DIVERGENCE], 0, bytes);
    std::memset(o.fieldData[FIELD_PRESSURE], 0, bytes);
    o.workMaskU16 = static_cast<uint16_t*>(HeapAllocZeroed(size_t(o.cellCount) * sizeof(uint16_t)));
    if (!o.workMaskU16) {
        std::fprintf(stderr, "kvrkernel: cannot allocate the colour mask\n");
        return false;
    }
    const uint16_t* rgb[3] = {o.GetFieldU16(FIELD_COLOR_R), o.GetFieldU16(FIELD_COLOR_G), o.GetFieldU16(FIELD_COLOR_B)};
    for (int64_t i = 0; i < o.cellCount; ++i) o.workMaskU16[i] = (rgb[0][i] > 1 || rgb[1][i] > 1 || rgb[2][i] > 1) ? 1 : 0;
    return true;
}

int RunMmcScalar(const KernelRun& k)
{
    if (!PrepareMmc(k.o)) return 0;
    return k.Team([&](int i, int n) { k.o.MMCScalarDiffusion(i, n); });
}

int RunMmcVelocity(const KernelRun& k)
{
    if (!PrepareMmc(k.o)) return 0;
    const int used = k.Team([&](int i, int n) { k.o.MMCVectorDiffusion(i, n); });
    // Only the scalar transport releases the colour mask.
    HeapFree(k.o.workMaskU16);
    k.o.workMaskU16 = nullptr;
    return used;
}

// ---- Output filters: the output fields as a loaded frame would hold them ------------

/// Gives each output field of the filters that is missing or linked a copy of its
/// simulation field. False when memory runs out.
bool PrepareOutputs(SmokeDynamicsMem& o)
{
    const FieldId pairs[][2] = {{FIELD_SMOKE, FIELD_OUT_SMOKE},           {FIELD_TEMPERATURE, FIELD_OUT_TEMPERATURE},
                                {FIELD_FUEL, FIELD_OUT_FIRE},             {FIELD_VELOCITY_X, FIELD_OUT_VELOCITY_X},
                                {FIELD_VELOCITY_Y, FIELD_OUT_VELOCITY_Y}, {FIELD_VELOCITY_Z, FIELD_OUT_VELOCITY_Z}};
    for (const auto& p : pairs) {
        if (!o.fieldData[p[0]] || (o.fieldData[p[1]] && o.fieldData[p[1]] != o.fieldData[p[0]])) continue;
        if (o.fieldData[p[1]]) o.FreeField(p[1]);
        if (!o.AllocateField(p[1])) {
            std::fprintf(stderr, "kvrkernel: cannot allocate field %d\n", int(p[1]));
            return false;
        }
        std::memcpy(o.fieldData[p[1]], o.fieldData[p[0]], size_t(o.cellCount) * sizeof(float));
    }
    return true;
}

int RunSmear(const KernelRun& k)
{
    if (!PrepareOutputs(k.o)) return 0;
    k.o.SmearAlongVelocity(1, k.opt.amount, k.opt.samples, nullptr);
    return std::min(ProcessorCount(), 48);
}

int RunSharpen(const KernelRun& k)
{
    if (!PrepareOutputs(k.o)) return 0;
    const FieldId field = k.FieldOr(FIELD_OUT_SMOKE);
    const int selector = field == FIELD_OUT_TEMPERATURE ? 8 : field == FIELD_OUT_FIRE ? 2 : field == FIELD_OUT_SMOKE ? 4 : 0;
    k.o.SharpenField(selector, k.opt.sigma, k.opt.amount);
    return std::min(ProcessorCount(), 48);
}

struct KernelRow {
    const char* name;
    const char* help;
    int (*run)(const KernelRun& k);
};

const KernelRow kKernels[] = {
    {"wall-boundary", "open-face boundary of a float field (--field, default 13; --mode --walls --skip-adaptive)",
     RunWallBoundary},
    {"wall-boundary-u16", "open-face boundary of a 16-bit field (--field, default 29)", RunWallBoundaryU16},
    {"diffuse", "Jacobi diffusion of --field (default 4) at --rate, scratch fields 12 and 16", RunDiffuse},
    {"divergence", "right-hand side of the pressure system into field 12", RunDivergence},
    {"gradient", "subtract the gradient of field 13 from the velocity", RunGradient},
    {"project", "the whole pressure projection (solver by solverType)", RunProject},
    {"cg", "divergence, then the CG solve into field 13", RunCG},
    {"qcg", "divergence, then the QCG solve into field 13", RunQCG},
    {"ssor", "divergence, then field 13 = SSOR preconditioner applied to field 12", RunSSOR},
    {"line-filters", "line sharpening of the speed, smoke and temperature (the *Filter* settings)",
     RunLineFilters},
    {"advect-fields", "default advection of the scalars, colour and textures (advectionStride, gridMotion...)",
     RunAdvectFields},
    {"advect-velocity", "default advection of the velocity", RunAdvectVelocity},
    {"advect-advanced", "advanced advection of the scalars (kind 1), colour and textures (kind 2)", RunAdvectAdvanced},
    {"advect-advanced-velocity", "advanced advection of the velocity (kind 0), exchanged, damped open faces",
     RunAdvectAdvancedVelocity},
    {"mmc-scalar", "MMC transport of fuel, temperature, smoke and colour (one thread: the single form)",
     RunMmcScalar},
    {"mmc-velocity", "MMC transport of the velocity (one thread: the single form)", RunMmcVelocity},
    {"smear", "output smoke smeared along the output velocity (--amount time span, --samples)", RunSmear},
    {"sharpen", "unsharp mask of output field --field (19, 20 or 21; default 20) (--sigma, --amount)", RunSharpen},
    {"step", "k whole simulation steps (--steps, --skip, --cancel-after, --pause-at/--pause-for, --save)",
     nullptr},
    // Kernels of the later solver families: one row each, above this line.
};

const KernelRow* FindKernel(std::string_view name)
{
    for (const KernelRow& row : kKernels)
        if (name == row.name) return &row;
    return nullptr;
}

// ---- .npy output ---------------------------------------------------------------------

/// Writes one field as float32 (Nx, Ny, Nz) in C order; false (with a message) on failure.
bool WriteNpy(SmokeDynamicsMem& o, FieldId id, const std::string& path)
{
    const void* data = o.fieldData[id];
    if (!data || FieldElementSize(id) == 1) {
        std::fprintf(stderr, "kvrkernel: field %d has no storage to write\n", int(id));
        return false;
    }
    std::string header = "{'descr': '<f4', 'fortran_order': False, 'shape': (" + std::to_string(o.Nx()) + ", " +
                         std::to_string(o.Ny()) + ", " + std::to_string(o.Nz()) + "), }";
    // Magic, version 1.0, a 16-bit header length; the header padded with spaces and
    // ended by a newline so the data starts on a 64-byte boundary.
    const size_t preamble = 10;
    const size_t total = (preamble + header.size() + 1 + 63) / 64 * 64;
    header.append(total - preamble - header.size() - 1, ' ');
    header.push_back('\n');
    const uint16_t len = uint16_t(header.size());
    const unsigned char head[10] = {0x93, 'N', 'U', 'M', 'P', 'Y', 1, 0, uint8_t(len & 0xFF), uint8_t(len >> 8)};

    AtomicFileWriter out;
    if (!out.Open(ToPath(WidenBytes(path)))) {
        std::fprintf(stderr, "kvrkernel: cannot create %s: %s\n", Shown(path).c_str(),
                     NarrowPath(out.ErrorText()).c_str());
        return false;
    }
    bool ok = out.Write(head, sizeof head) && out.Write(header.data(), header.size());
    std::vector<float> row(size_t(o.Nz()));
    for (int64_t start = 0; ok && start < o.cellCount; start += o.Nz()) {
        for (int z = 0; z < o.Nz(); ++z) {
            float v;
            if (FieldElementSize(id) == 2)
                v = float(static_cast<const uint16_t*>(data)[start + z]);
            else
                v = static_cast<const float*>(data)[start + z];
            uint32_t bits;
            std::memcpy(&bits, &v, 4);
            // Little-endian float32 whatever the host order.
            unsigned char le[4] = {uint8_t(bits), uint8_t(bits >> 8), uint8_t(bits >> 16), uint8_t(bits >> 24)};
            std::memcpy(&row[size_t(z)], le, 4);
        }
        ok = out.Write(row.data(), row.size() * 4);
    }
    if (!ok || !out.Commit()) {
        std::fprintf(stderr, "kvrkernel: cannot write %s: %s\n", Shown(path).c_str(),
                     NarrowPath(out.ErrorText()).c_str());
        return false;
    }
    return true;
}

// ---- Main ------------------------------------------------------------------------------

const char kUsage[] =
    "Usage: kvrkernel --in <frame.kvc> --kernel <name> [--threads N] [--set name=value]...\n"
    "                 [--field id] [--rate r] [--mode 1|3|6] [--walls 0|1] [--skip-adaptive 0|1]\n"
    "                 [--write id=<file.npy>]...\n"
    "       kvrkernel --in <frame.kvc> --kernel step [--steps k] [--threads N] [--set name=value]...\n"
    "                 [--skip forces,velocities,projection,fields,burn|none] [--cancel-after ms]\n"
    "                 [--pause-at ms --pause-for ms] [--write id=<file.npy>]... [--save <frame.kvc>]\n"
    "       kvrkernel --in <frame.kvc> --kernel smear|sharpen [--amount a] [--samples n] [--sigma s]\n"
    "                 [--field 19|20|21] [--write id=<file.npy>]...\n"
    "       kvrkernel --list\n"
    "  Runs one step kernel on a cached frame and writes chosen fields as float32 .npy\n"
    "  files of shape (Nx, Ny, Nz). --list names the kernels and the settings with their\n"
    "  defaults and ranges.\n"
    "  --threads N     threads of the kernel (1 to 48, default 1)\n"
    "  --set name=value  a setting of the object by its member name (see --list)\n"
    "  --field id      the field the kernel works on (default: the kernel's, see --list)\n"
    "  --rate r        diffusion rate of the diffuse kernel (default 0.1)\n"
    "  --mode m        boundary of the wall-boundary kernels: 1 damped, 3 zero, 6 copy (default 1)\n"
    "  --walls 0|1     the wall types apply (default 1)\n"
    "  --skip-adaptive 0|1  the adaptive grid's limits are left out (default 0)\n"
    "  --steps k       steps of the step kernel (1 to 100000, default 1)\n"
    "  --skip LIST     stages the step skips (default none)\n"
    "  --cancel-after ms, --pause-at ms, --pause-for ms  the user's stop and pause (default never)\n"
    "  --save file     the step's simulation fields as a native frame\n"
    "  --amount a      smear: time span; sharpen: strength (a finite number, default 1)\n"
    "  --samples n     smear: samples along the velocity (1 to 1000000, default 8)\n"
    "  --sigma s       sharpen: blur radius in cells (above 0, default 1)\n"
    "  --write id=file  one field after the kernel (repeatable)\n"
    "  Field ids of --field and --write:\n"
    "    0-2 velocity x, y, z       3 temperature      4 smoke        5 fuel (below)\n"
    "    6-8, 9-11 texture sets     12 divergence      13 pressure    14 flags\n"
    "    15 projection spare        16-18 output velocity x, y, z\n"
    "    19 output temperature      20 output smoke    21 output fire\n"
    "    22-27 output texture sets  28 HF energy       29-31 colour R, G, B\n"
    "    32-40 work fields          42 16-bit work     43 oxygen      44 output oxygen\n"
    "    (41, the byte mask, cannot be written)\n"
    "  The fuel (5, 21) carries the burning state in its sign: |value| is the amount of\n"
    "  fuel; above 0 it is at or above the ignition temperature (burning, fire), below 0\n"
    "  it is below it (unburnt).\n"
    "  sharpen takes --field 19, 20 or 21 (default 20); smear works on field 20.\n"
    "  Before anything is written the fields to be written (each --write field, those\n"
    "  --save stores) are checked: a field that became non-finite (infinite or NaN) fails\n"
    "  the run and nothing is written. An output that is the input frame (through a link\n"
    "  or another spelling of its folder) is refused before the frame is read. A frame\n"
    "  whose grid needs more memory than the machine has is refused before it is loaded\n"
    "  (with --set memoryCap, a fixed grid of more cells than the cap is).\n"
    "  Exit codes: 0 done, 1 the frame could not be loaded, a step failed, a field became\n"
    "  non-finite or a file could not be written, 2 a bad command line, an output that is\n"
    "  the input frame or a grid larger than the machine, 3 a step was cancelled.\n";

void PrintList()
{
    std::printf("kernels:\n");
    for (const KernelRow& row : kKernels) std::printf("  %-18s %s\n", row.name, row.help);
    PrintSettingReference(stdout, SettingBase::FreshObject);
}

/// 0 when the options are complete; -1 when the run is over (--help, --list); else an
/// exit code.
int ParseOptions(int argc, char** argv, Options* o)
{
    auto bad = [](const char* what) {
        std::fprintf(stderr, "kvrkernel: %s\n", what);
        return kExitBadCommand;
    };
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        const bool hasValue = i + 1 < argc;
        if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            return -1;
        }
        if (a == "--list") {
            PrintList();
            return -1;
        }
        if (!hasValue) {
            std::fprintf(stderr, "kvrkernel: unexpected argument '%s'\n", Shown(argv[i]).c_str());
            std::fputs(kUsage, stderr);
            return kExitBadCommand;
        }
        const std::string_view v = argv[++i];
        if (a == "--in") {
            o->in = std::string(v);
        } else if (a == "--kernel") {
            o->kernel = std::string(v);
        } else if (a == "--threads") {
            if (!ParseInt(v, &o->threads) || o->threads < 1 || o->threads > 48)
                return bad("--threads must be a whole number from 1 to 48");
        } else if (a == "--set") {
            std::string name, value;
            if (!SplitPair(v, &name, &value)) return bad("--set needs name=value");
            o->settings.emplace_back(name, value);
        } else if (a == "--field") {
            if (!ParseInt(v, &o->field) || o->field < 0 || o->field >= kFieldCount)
                return bad("--field must be a field id from 0 to 44");
        } else if (a == "--amount") {
            if (!ParseFloat(v, &o->amount) || !std::isfinite(o->amount)) return bad("--amount needs a finite number");
        } else if (a == "--samples") {
            if (!ParseInt(v, &o->samples) || o->samples < 1 || o->samples > 1000000)
                return bad("--samples must be a whole number from 1 to 1000000");
        } else if (a == "--sigma") {
            if (!ParseFloat(v, &o->sigma) || !std::isfinite(o->sigma) || !(o->sigma > 0.0f))
                return bad("--sigma needs a finite number above 0");
        } else if (a == "--rate") {
            if (!ParseFloat(v, &o->rate) || !std::isfinite(o->rate)) return bad("--rate needs a finite number");
        } else if (a == "--mode") {
            if (!ParseInt(v, &o->mode) || (o->mode != 1 && o->mode != 3 && o->mode != 6))
                return bad("--mode must be 1 (damped), 3 (zero) or 6 (copy)");
        } else if (a == "--walls") {
            if (!ParseInt(v, &o->walls) || (o->walls != 0 && o->walls != 1)) return bad("--walls must be 0 or 1");
        } else if (a == "--skip-adaptive") {
            if (!ParseInt(v, &o->skipAdaptive) || (o->skipAdaptive != 0 && o->skipAdaptive != 1))
                return bad("--skip-adaptive must be 0 or 1");
        } else if (a == "--steps") {
            if (!ParseInt(v, &o->steps) || o->steps < 1 || o->steps > 100000)
                return bad("--steps must be a whole number from 1 to 100000");
        } else if (a == "--skip") {
            if (!ParseSkip(v, &o->skip))
                return bad("--skip needs a comma list of forces, velocities, projection, fields, burn, or none");
        } else if (a == "--cancel-after") {
            if (!ParseInt(v, &o->cancelAfterMs) || o->cancelAfterMs < 0)
                return bad("--cancel-after needs milliseconds (0 or more)");
        } else if (a == "--pause-at") {
            if (!ParseInt(v, &o->pauseAtMs) || o->pauseAtMs < 0) return bad("--pause-at needs milliseconds (0 or more)");
        } else if (a == "--pause-for") {
            if (!ParseInt(v, &o->pauseForMs) || o->pauseForMs < 0)
                return bad("--pause-for needs milliseconds (0 or more)");
        } else if (a == "--save") {
            if (v.empty()) return bad("--save needs a file name");
            o->save = std::string(v);
        } else if (a == "--write") {
            std::string id, path;
            int field = -1;
            if (!SplitPair(v, &id, &path) || path.empty() || !ParseInt(id, &field) || field < 0 ||
                field >= kFieldCount)
                return bad("--write needs id=<file.npy> with a field id from 0 to 44");
            if (FieldElementSize(field) == 1) return bad("--write cannot write field 41 (the byte mask)");
            o->writes.emplace_back(field, path);
        } else {
            std::fprintf(stderr, "kvrkernel: unexpected argument '%s'\n", Shown(argv[i - 1]).c_str());
            std::fputs(kUsage, stderr);
            return kExitBadCommand;
        }
    }
    if (o->in.empty() || o->kernel.empty()) {
        std::fputs(kUsage, stderr);
        return kExitBadCommand;
    }
    if (const std::string fault = PathLengthFault("--in", o->in); !fault.empty()) return bad(fault.c_str());
    if (const std::string fault = PathLengthFault("--save", o->save); !fault.empty()) return bad(fault.c_str());
    for (const auto& [id, path] : o->writes)
        if (const std::string fault = PathLengthFault("--write", path); !fault.empty()) return bad(fault.c_str());
    if (!FindKernel(o->kernel)) {
        std::fprintf(stderr, "kvrkernel: no kernel named '%s' (--list names them)\n", Shown(o->kernel).c_str());
        return kExitBadCommand;
    }
    for (const auto& [name, value] : o->settings) {
        const std::string fault = SettingFault(name, value, "kvrkernel --list");
        if (!fault.empty()) return bad(fault.c_str());
    }
    const std::string disagree = SettingListFault(o->settings, SettingBase::FreshObject);
    if (!disagree.empty()) return bad(disagree.c_str());
    // The filters take three output fields; any other does nothing.
    if (o->kernel == "sharpen" && o->field >= 0 && o->field != FIELD_OUT_TEMPERATURE && o->field != FIELD_OUT_SMOKE &&
        o->field != FIELD_OUT_FIRE) {
        std::fprintf(stderr, "kvrkernel: sharpen takes --field 19 (temperature), 20 (smoke) or 21 (fire), not %d\n",
                     o->field);
        return kExitBadCommand;
    }
    return 0;
}

/// Whether writing `output` would replace the file at `input`: the same file through a
/// link or a hard link, or the same name once "./", ".." and linked folders are resolved
/// (the input need not exist for that).
bool WouldReplace(const std::string& output, const std::string& input)
{
    const std::wstring out = WidenBytes(output), in = WidenBytes(input);
    return simscene::SameFile(out, in) || simscene::ResolvedFolderAndName(out) == simscene::ResolvedFolderAndName(in);
}

/// 0 when no output (--save, --write) is the input frame; else the exit code after one
/// line naming both. Asked before the frame is read: a run that writes its kernel's
/// result over the frame leaves nothing to try the kernel on again.
int RefuseReplacingInput(const Options& opt)
{
    std::vector<std::pair<const char*, const std::string*>> outputs;
    if (!opt.save.empty()) outputs.emplace_back("--save", &opt.save);
    for (const auto& [id, path] : opt.writes) outputs.emplace_back("--write", &path);
    for (const auto& [option, path] : outputs) {
        if (!WouldReplace(*path, opt.in)) continue;
        std::fprintf(stderr, "kvrkernel: %s: %s would replace the input frame %s; give another name\n",
                     Shown(*path).c_str(), option, Shown(opt.in).c_str());
        return kExitBadCommand;
    }
    return 0;
}

/// The fields' names as --help gives them, by id.
const char* const kFieldNames[kFieldCount] = {
    "velocity x",         "velocity y",         "velocity z",         "temperature",        "smoke",
    "fuel",               "texture x",          "texture y",          "texture z",          "texture bx",
    "texture by",         "texture bz",         "divergence",         "pressure",           "flags",
    "projection spare",   "output velocity x",  "output velocity y",  "output velocity z",  "output temperature",
    "output smoke",       "output fire",        "output texture x",   "output texture y",   "output texture z",
    "output texture bx",  "output texture by",  "output texture bz",  "HF energy",          "colour R",
    "colour G",           "colour B",           "work field",         "work field",         "work field",
    "work field",         "work field",         "work field",         "work field",         "work field",
    "work field",         "byte mask",          "16-bit work",        "oxygen",             "output oxygen"};

/// The float fields a save of the simulation fields stores for `mask`, as the native
/// writer reads them for each channel (16-bit fields always hold finite values).
std::vector<FieldId> SavedFloatFields(const SmokeDynamicsMem& o, ChannelMask mask)
{
    std::vector<FieldId> ids;
    if (mask & CHANNEL_VEL)
        for (const FieldId id : {FIELD_VELOCITY_X, FIELD_VELOCITY_Y, FIELD_VELOCITY_Z}) ids.push_back(id);
    if (mask & CHANNEL_TEMP) ids.push_back(FIELD_TEMPERATURE);
    if (mask & CHANNEL_SMOKE) ids.push_back(FIELD_SMOKE);
    if (mask & CHANNEL_FIRE) ids.push_back(FIELD_FUEL);
    if (mask & CHANNEL_OXY) ids.push_back(FIELD_OXYGEN);
    if (mask & CHANNEL_TEX) {
        for (int id = FIELD_TEXTURE_X; id <= FIELD_TEXTURE_BZ; ++id) ids.push_back(FieldId(id));
        // The energy of the detail mode is stored from the first output texture field.
        if (o.eigMode) ids.push_back(FIELD_OUT_TEXTURE_X);
    }
    return ids;
}

/// The channels --save asks the save for.
ChannelMask SaveMask(const SmokeDynamicsMem& o) { return o.channelMask | CHANNEL_FLAGS; }

/// Whether the fields the run writes (what --save stores when `saving`, then each --write
/// field) hold finite values only: true when they do (or nothing is written); otherwise
/// false, with one line naming the first field that does not.
bool FieldsFitToWrite(SmokeDynamicsMem& o, const Options& opt, bool saving)
{
    std::vector<FieldId> written;
    if (saving) written = SavedFloatFields(o, SaveMask(o));
    for (const auto& [id, path] : opt.writes) written.push_back(FieldId(id));
    for (const FieldId id : written) {
        const float* v = o.GetField(id);
        if (v == nullptr) continue;
        for (int64_t i = 0; i < o.cellCount; ++i) {
            if (std::isfinite(v[i])) continue;
            std::fprintf(stderr, "kvrkernel: field %d (%s) became non-finite; nothing written\n", int(id),
                         kFieldNames[id]);
            return false;
        }
    }
    return true;
}

/// Writes the --write fields; false when one could not be written.
bool WriteAll(SmokeDynamicsMem& o, const Options& opt)
{
    bool ok = true;
    for (const auto& [id, file] : opt.writes)
        if (!WriteNpy(o, FieldId(id), file)) ok = false;
    return ok;
}

/// The step mode: k RunStep calls with the host's skips, cancel and pause times.
int RunSteps(SmokeDynamicsMem& o, PrintingHost& host, const Options& opt)
{
    host.skip = opt.skip;
    std::atomic<bool> finished{false};
    const auto start = std::chrono::steady_clock::now();
    // One thread plays the user: it pauses and resumes, and stops the run, at the
    // times the options give.
    std::thread user([&] {
        using namespace std::chrono;
        auto at = [&](int ms) { return start + milliseconds(ms); };
        auto waitUntil = [&](steady_clock::time_point t) {
            while (!finished.load() && steady_clock::now() < t) std::this_thread::sleep_for(milliseconds(1));
            return !finished.load();
        };
        struct Event {
            int ms;
            int what;  // 0 pause, 1 resume, 2 cancel
        };
        std::vector<Event> events;
        if (opt.pauseAtMs >= 0) {
            events.push_back({opt.pauseAtMs, 0});
            events.push_back({opt.pauseAtMs + opt.pauseForMs, 1});
        }
        if (opt.cancelAfterMs >= 0) events.push_back({opt.cancelAfterMs, 2});
        std::stable_sort(events.begin(), events.end(), [](const Event& a, const Event& b) { return a.ms < b.ms; });
        for (const Event& e : events) {
            if (!waitUntil(at(e.ms))) break;
            if (e.what == 0) o.SetPause(1);
            if (e.what == 1) o.SetPause(0);
            if (e.what == 2) host.keepRunning = false;
        }
        o.SetPause(0);
    });

    bool cancelled = false;
    int result = kExitOk;
    const int first = o.frame;
    try {
        for (int k = 0; k < opt.steps && !cancelled; ++k) {
            const Stopwatch watch;
            const int r = o.RunStep(opt.threads, first + 1 + k);
            std::printf("step %d (frame %d): %s in %.3f s\n", k + 1, first + 1 + k,
                        r == 1 ? "done" : r == 0 ? "cancelled" : "refused", watch.Seconds());
            if (r == 0) cancelled = true;
            if (r < 0) result = kExitFailed;
        }
    } catch (const VfError& e) {
        std::fprintf(stderr, "kvrkernel: step failed: %s\n", NarrowPath(e.Message()).c_str());
        result = kExitFailed;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kvrkernel: step failed: %s\n", e.what());
        result = kExitFailed;
    }
    finished = true;
    user.join();

    if (!FieldsFitToWrite(o, opt, !opt.save.empty())) return kExitFailed;
    if (!WriteAll(o, opt)) result = kExitFailed;
    if (!opt.save.empty()) {
        const std::wstring out = WidenBytes(opt.save);
        if (o.SaveOutput(out.c_str(), SaveMask(o), nullptr, 1) != 1) {
            const std::string cause = ToolHost::FailureCause(o, out, true);
            if (cause.empty())
                std::fprintf(stderr, "kvrkernel: cannot save %s\n", Shown(opt.save).c_str());
            else
                std::fprintf(stderr, "kvrkernel: cannot save %s: %s\n", Shown(opt.save).c_str(), cause.c_str());
            result = kExitFailed;
        }
    }
    if (result == kExitOk && cancelled) return kExitCancelled;
    return result;
}

/// 0 when the grid the frame's header gives fits in this machine, or when the header
/// cannot be read (the load then says why); else the exit code, with one line. A frame
/// whose data cannot fill the grid its header states is damaged, not too large: its data
/// is read as the load reads it before the grid is weighed. With --set memoryCap the user
/// has said how large a grid may be: a fixed grid of more cells is refused, and the
/// machine is not asked.
int CheckGridMemory(SmokeDynamicsMem& o, const std::wstring& path, const Options& opt)
{
    vfCacheHeader header;
    if (o.LoadOutputHeader(path.c_str(), &header) != 1) return 0;
    if (CheckFrameData(o, path.c_str()) != IoFailure::None) {
        std::fprintf(stderr, "kvrkernel: cannot load %s: %s\n", Shown(opt.in).c_str(),
                     ToolHost::FailureCause(o, path, false).c_str());
        return kExitFailed;
    }
    const double cells = simscene::FrameGridCells(header.N, header.Nmax, header.adaptive != 0);
    const std::string refusal = simscene::GridRefusal(cells, 0.0, header.adaptive == 0, o.memoryCap);
    if (refusal.empty()) return 0;
    std::fprintf(stderr, "kvrkernel: %s: %s\n", Shown(opt.in).c_str(), refusal.c_str());
    return kExitBadCommand;
}

/// The line of a load that ran out of memory.
int NoMemory(const Options& opt, const char* what)
{
    std::fprintf(stderr, "kvrkernel: %s: not enough memory %s\n", Shown(opt.in).c_str(), what);
    return kExitFailed;
}

int Run(const Options& opt)
{
    SmokeDynamicsMem o;
    PrintingHost host;
    o.SetHost(&host);
    for (const auto& [name, value] : opt.settings) ApplySetting(o, name, value);

    const std::wstring path = WidenBytes(opt.in);
    if (const int refused = CheckGridMemory(o, path, opt)) return refused;
    int loaded = 0;
    try {
        loaded = o.LoadOutput(path.c_str(), nullptr, 0, CHANNEL_ALL, 1);
    } catch (const std::bad_alloc&) {
        return NoMemory(opt, "to load the frame");
    } catch (const VfError&) {
        // The object throws when the fields of the frame could not be had, and says so
        // in its failure value; anything else it throws ends the run in its own words.
        if (o.ioFailure == IoFailure::NoMemory) return NoMemory(opt, "to load the frame");
        throw;
    }
    if (loaded != 1 && o.ioFailure == IoFailure::NoMemory) return NoMemory(opt, "to load the frame");
    if (loaded != 1) {
        const std::string cause = ToolHost::FailureCause(o, path, false);
        if (cause.empty())
            std::fprintf(stderr, "kvrkernel: cannot load %s\n", Shown(opt.in).c_str());
        else
            std::fprintf(stderr, "kvrkernel: cannot load %s: %s\n", Shown(opt.in).c_str(), cause.c_str());
        return kExitFailed;
    }
    for (FieldId id : {FIELD_VELOCITY_X, FIELD_VELOCITY_Y, FIELD_VELOCITY_Z, FIELD_TEMPERATURE, FIELD_SMOKE,
                       FIELD_DIVERGENCE, FIELD_PRESSURE, FIELD_FLAGS, FIELD_PROJECTION_SPARE, FIELD_OUT_VELOCITY_X,
                       FIELD_OUT_VELOCITY_Y, FIELD_OUT_VELOCITY_Z, FIELD_COLOR_R, FIELD_COLOR_G, FIELD_COLOR_B}) {
        if (!o.fieldData[id] && !o.AllocateField(id)) {
            const std::string what = "for field " + std::to_string(int(id));
            return NoMemory(opt, what.c_str());
        }
    }
    o.useDensityWeights = (o.smokeDensityWeight > 0.0f || o.temperatureDensityWeight > 0.0f) ? 1 : 0;
    std::printf("frame %d: grid %d x %d x %d, voxel size %g\n", o.frame, o.Nx(), o.Ny(), o.Nz(),
                double(o.voxelSize));

    const KernelRow* kernel = FindKernel(opt.kernel);
    if (kernel->run == nullptr) return RunSteps(o, host, opt);
    const Stopwatch watch;
    const int used = kernel->run(KernelRun{o, opt});
    std::printf("%s ran on %d thread%s in %.3f s\n", kernel->name, used, used == 1 ? "" : "s", watch.Seconds());

    // Only the step saves.
    if (!FieldsFitToWrite(o, opt, false)) return kExitFailed;
    int result = kExitOk;
    for (const auto& [id, file] : opt.writes)
        if (!WriteNpy(o, FieldId(id), file)) result = kExitFailed;
    return result;
}

}  // namespace

int main(int argc, char** argv)
{
    IgnoreFileSizeSignal();
    // Before any thread starts: a stop signal ends the program without its temporaries.
    EndAtStopSignals();
    Options opt;
    const int parsed = ParseOptions(argc, argv, &opt);
    if (parsed == -1) return kExitOk;
    if (parsed != 0) return parsed;
    if (const int refused = RefuseReplacingInput(opt)) return refused;
    try {
        return Run(opt);
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "kvrkernel: %s: not enough memory\n", Shown(opt.in).c_str());
    } catch (const VfError& e) {
        std::fprintf(stderr, "kvrkernel: %s\n", NarrowPath(e.Message()).c_str());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kvrkernel: %s\n", e.what());
    }
    return kExitFailed;
}

// kvrgen: writes a sample series of cache frames for trying out and testing the
// converter.
//
//   kvrgen --out <base_.kvc> --frames <first> <last> [--size N]
//
// Each frame holds a smoke plume rising from a drifting burner: smoke, temperature,
// fire near the burner (burning fuel, which the files store positive; negative fuel is
// fuel below its ignition), oxygen, a swirling updraft, colour graded by height, two
// texture-coordinate sets, voxel flags (burner cells, a ball-shaped obstacle) and one
// nested-simulation bridge record. The grid is adaptive: it follows the plume inside a
// tall container with a few empty cells of margin, so minimizing has something to
// crop. Frames are written by the voxel-flow object's own save, so they are what a
// simulation would write.
//
// Exit codes: 0 every frame written, 1 a frame could not be written (one stderr line
// names the frame, its path and the cause), 2 a bad command line.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cache/FileNaming.h"
#include "cache/NativeFrameLayout.h"
#include "converter/FailureReason.h"
#include "core/CacheRecords.h"
#include "core/ChannelMask.h"
#include "core/FieldIds.h"
#include "core/NSimBridge.h"
#include "core/SmokeDynamicsMem.h"
#include "core/VfError.h"
#include "core/VoxelFlags.h"
#include "platform/FileSizeSignal.h"
#include "platform/QuotedInput.h"
#include "platform/StopSignalEnd.h"
#include "platform/TemporarySweep.h"
#include "platform/WideString.h"
#include "tools/common/PathLimit.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitBadCommand = 2;

constexpr int kDefaultSize = 40;
constexpr int kMinSize = 8;
constexpr int kMaxSize = 512;
constexpr int64_t kMaxFrames = 100000;

constexpr float kContainerWidth = 4.0f;  // world units across x and y; z is twice that
constexpr float kFramesPerSecond = 24.0f;
constexpr int kMarginCells = 3;  // empty cells kept around the plume

const char kUsage[] =
    "Usage: kvrgen --out <base_.kvc> --frames <first> <last> [--size N]\n"
    "  Writes frames <first> to <last> (within 0 to 9999999) of a rising smoke plume as\n"
    "  cache files named like the converter's input (<base>0001.kvc, ...). N is the\n"
    "  container's cell\n"
    "  count across (8 to 512, default 40; the container is twice as tall). An existing\n"
    "  frame is replaced atomically; the output folder must exist. The flame above the\n"
    "  burner is burning fuel: positive fuel values (negative ones are fuel below ignition).\n"
    "  Exit codes: 0 every frame written, 1 a frame could not be written, 2 a bad command line.\n";

struct Options {
    std::string out;  // bytes as given: the path need not be UTF-8
    int first = 0;
    int last = 0;
    int size = kDefaultSize;
};

bool ParseInt(const char* text, int* value)
{
    const char* end = text + std::strlen(text);
    const auto [ptr, ec] = std::from_chars(text, end, *value);
    return ec == std::errc() && ptr == end && ptr != text;
}

/// 0 when the options are complete and sound; otherwise an exit code (2, or 0 for --help).
int ParseOptions(int argc, char** argv, Options* o)
{
    bool haveOut = false, haveFrames = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            return -1;
        }
        if (a == "--out" && i + 1 < argc) {
            o->out = argv[++i];
            haveOut = !o->out.empty();
        } else if (a == "--frames" && i + 2 < argc) {
            if (!ParseInt(argv[i + 1], &o->first) || !ParseInt(argv[i + 2], &o->last)) {
                std::fprintf(stderr, "kvrgen: --frames needs two whole numbers\n");
                return kExitBadCommand;
            }
            haveFrames = true;
            i += 2;
        } else if (a == "--size" && i + 1 < argc) {
            if (!ParseInt(argv[++i], &o->size) || o->size < kMinSize || o->size > kMaxSize) {
                std::fprintf(stderr, "kvrgen: --size must be a whole number from %d to %d\n", kMinSize, kMaxSize);
                return kExitBadCommand;
            }
        } else {
            std::fprintf(stderr, "kvrgen: unexpected argument '%s'\n", QuotedInput(argv[i]).c_str());
            std::fputs(kUsage, stderr);
            return kExitBadCommand;
        }
    }
    if (!haveOut || !haveFrames) {
        std::fputs(kUsage, stderr);
        return kExitBadCommand;
    }
    // The object names each frame into a buffer of its own: a longer name is refused
    // here rather than reported as a file that cannot be written.
    if (const std::string fault = tooloptions::SeriesPathLengthFault("--out", o->out, o->first, o->last);
        !fault.empty()) {
        std::fprintf(stderr, "kvrgen: %s\n", fault.c_str());
        return kExitBadCommand;
    }
    // A frame's header keeps its number, and readers take only the numbers a run gives
    // its frames.
    if (!KvcRunFrameNumber(o->first) || !KvcRunFrameNumber(o->last)) {
        std::fprintf(stderr, "kvrgen: --frames must lie in 0 to %d\n", kKvcLastFrameNumber);
        return kExitBadCommand;
    }
    if (o->first > o->last || int64_t{o->last} - o->first >= kMaxFrames) {
        std::fprintf(stderr, "kvrgen: --frames needs first <= last and at most %lld frames\n",
                     static_cast<long long>(kMaxFrames));
        return kExitBadCommand;
    }
    return 0;
}

float Smoothstep(float e0, float e1, float x)
{
    const float t = std::clamp((x - e0) / (e1 - e0), 0.0f, 1.0f);
    return t * t * (3.0f - 2.0f * t);
}

/// The plume at one moment, in container coordinates (x and y from the container's
/// low corner, z up from the floor), world units.
struct Plume {
    float t;        // seconds
    float baseX, baseY;
    float height;   // top of the column
    float lean;     // sideways drift of the column per unit of height
    float radius0;  // radius at the burner
    float widen;    // radius growth per unit of height

    static Plume At(int frame, float lx, float lz)
    {
        Plume p;
        p.t = static_cast<float>(frame) / kFramesPerSecond;
        p.baseX = 0.5f * lx + 0.35f * lx * 0.25f * std::sin(0.9f * p.t);
        p.baseY = 0.5f * lx + 0.35f * lx * 0.25f * std::cos(0.6f * p.t);
        p.height = std::min(0.6f + 0.4f * static_cast<float>(std::max(frame, 0)) * 0.8f, 0.92f * lz);
        p.lean = 0.08f;
        p.radius0 = 0.08f * lx;
        p.widen = 0.12f;
        return p;
    }
    float AxisX(float z) const { return baseX + lean * z; }
    float AxisY(float z) const { return baseY + 0.3f * lean * z * std::sin(Phase(z)); }
    float Radius(float z) const { return radius0 + widen * z; }
    float Phase(float z) const { return 1.3f * z - 2.0f * t; }
    float MaxRadius() const { return Radius(height); }
};

/// The obstacle ball, fixed in the container.
struct Ball {
    float x, y, z, r;
    bool Inside(float px, float py, float pz) const
    {
        const float dx = px - x, dy = py - y, dz = pz - z;
        return dx * dx + dy * dy + dz * dz < r * r;
    }
};

/// Cells of the adaptive grid on one axis: the plume's extent plus the margin, at
/// least 8 cells, inside the container.
void FitAxis(float lo, float hi, float voxel, int nmax, int* n0, int* n)
{
    int a = static_cast<int>(std::floor(lo / voxel)) - kMarginCells;
    int b = static_cast<int>(std::ceil(hi / voxel)) + kMarginCells;
    a = std::clamp(a, 0, nmax);
    b = std::clamp(b, 0, nmax);
    while (b - a < 8) {
        if (b < nmax) ++b;
        if (b - a < 8 && a > 0) --a;
    }
    *n0 = a;
    *n = b - a;
}

uint16_t ToColor(float v) { return static_cast<uint16_t>(std::lround(std::clamp(v, 0.0f, 1.0f) * 65535.0f)); }

/// Fills the object with the plume of `frame` and sets its geometry.
bool BuildFrame(SmokeDynamicsMem& o, int frame, int size)
{
    const int nmax[3] = {size, size, 2 * size};
    const float voxel = kContainerWidth / static_cast<float>(size);
    const float lx = kContainerWidth, lz = 2.0f * kContainerWidth;
    const Plume plume = Plume::At(frame, lx, lz);
    const Ball ball{0.5f * lx + 0.9f, 0.5f * lx - 0.3f, 0.55f * lz, 0.35f};

    vfCacheHeader g;
    g.frame = frame;
    g.adaptive = 1;
    g.voxelSize = voxel;
    const float r = plume.MaxRadius() * 1.6f;
    const float xs[2] = {std::min(plume.AxisX(0), plume.AxisX(plume.height)) - r,
                         std::max(plume.AxisX(0), plume.AxisX(plume.height)) + r};
    const float ys[2] = {plume.baseY - 0.3f * plume.lean * plume.height - r,
                         plume.baseY + 0.3f * plume.lean * plume.height + r};
    FitAxis(xs[0], xs[1], voxel, nmax[0], &g.N0[0], &g.N[0]);
    FitAxis(ys[0], ys[1], voxel, nmax[1], &g.N0[1], &g.N[1]);
    FitAxis(0.0f, plume.height + 0.3f, voxel, nmax[2], &g.N0[2], &g.N[2]);
    for (int a = 0; a < 3; ++a) {
        g.Nmax[a] = nmax[a];
        g.Lmax[a] = static_cast<float>(nmax[a]) * voxel;
        g.L[a] = static_cast<float>(g.N[a]) * voxel;
    }
    o.SetGeometry(g);
    o.invVoxelSize = 1.0f / voxel;

    for (FieldId id : {FIELD_FLAGS, FIELD_OUT_SMOKE, FIELD_OUT_TEMPERATURE, FIELD_OUT_FIRE, FIELD_OUT_OXYGEN,
                       FIELD_OUT_VELOCITY_X, FIELD_OUT_VELOCITY_Y, FIELD_OUT_VELOCITY_Z, FIELD_COLOR_R, FIELD_COLOR_G,
                       FIELD_COLOR_B, FIELD_OUT_TEXTURE_X, FIELD_OUT_TEXTURE_Y, FIELD_OUT_TEXTURE_Z,
                       FIELD_OUT_TEXTURE_BX, FIELD_OUT_TEXTURE_BY, FIELD_OUT_TEXTURE_BZ}) {
        if (!o.AllocateField(id)) return false;
    }
    auto f = [&o](FieldId id) { return static_cast<float*>(o.fieldData[id]); };
    auto u = [&o](FieldId id) { return static_cast<uint16_t*>(o.fieldData[id]); };
    uint16_t* flags = u(FIELD_FLAGS);
    float* smoke = f(FIELD_OUT_SMOKE);
    float* temp = f(FIELD_OUT_TEMPERATURE);
    float* fire = f(FIELD_OUT_FIRE);
    float* oxygen = f(FIELD_OUT_OXYGEN);
    float* vel[3] = {f(FIELD_OUT_VELOCITY_X), f(FIELD_OUT_VELOCITY_Y), f(FIELD_OUT_VELOCITY_Z)};
    uint16_t* col[3] = {u(FIELD_COLOR_R), u(FIELD_COLOR_G), u(FIELD_COLOR_B)};
    float* tex[3] = {f(FIELD_OUT_TEXTURE_X), f(FIELD_OUT_TEXTURE_Y), f(FIELD_OUT_TEXTURE_Z)};
    float* texB[3] = {f(FIELD_OUT_TEXTURE_BX), f(FIELD_OUT_TEXTURE_BY), f(FIELD_OUT_TEXTURE_BZ)};

    const float lmaxAll = std::max({g.Lmax[0], g.Lmax[1], g.Lmax[2]});
    const float rise = 0.45f;  // texture drift upwards, units per second
    int64_t i = 0;
    for (int ix = 0; ix < g.N[0]; ++ix) {
        const float x = (static_cast<float>(g.N0[0] + ix) + 0.5f) * voxel;
        for (int iy = 0; iy < g.N[1]; ++iy) {
            const float y = (static_cast<float>(g.N0[1] + iy) + 0.5f) * voxel;
            for (int iz = 0; iz < g.N[2]; ++iz, ++i) {
                const float z = (static_cast<float>(g.N0[2] + iz) + 0.5f) * voxel;
                const float dx = x - plume.AxisX(z), dy = y - plume.AxisY(z);
                const float rad = plume.Radius(z);
                const float d2 = (dx * dx + dy * dy) / (rad * rad);
                const float cap = 1.0f - Smoothstep(plume.height - 0.5f, plume.height, z);
                const float curl = 1.0f + 0.25f * std::sin(7.0f * z - 3.0f * plume.t + 2.0f * std::atan2(dy, dx));
                float density = std::exp(-2.0f * d2) * cap * curl;
                if (density < 2e-3f) density = 0.0f;

                // Texture coordinates travel up with the smoke; the second set lags
                // half a second behind, as a second advected set would.
                tex[0][i] = x / lmaxAll;
                tex[1][i] = y / lmaxAll;
                tex[2][i] = (z - rise * plume.t) / lmaxAll;
                texB[0][i] = x / lmaxAll;
                texB[1][i] = y / lmaxAll;
                texB[2][i] = (z - rise * (plume.t - 0.5f)) / lmaxAll;

                uint16_t fl = 0;
                if (ball.Inside(x, y, z)) {
                    flags[i] = VOXEL_OBSTACLE;
                    oxygen[i] = 0.21f;
                    continue;  // nothing flows inside the obstacle
                }
                if (z < 2.0f * voxel && d2 < 1.0f) fl |= VOXEL_SOURCE;
                flags[i] = fl;

                const float heat = std::exp(-3.0f * d2) * std::exp(-z / 1.6f) * cap;
                smoke[i] = 1.2f * density;
                temp[i] = heat > 1e-3f ? 900.0f * heat : 0.0f;
                // Fire burns just above the burner: burning fuel, which the files store
                // as a positive amount (unburnt fuel is negative).
                const float flame = std::exp(-4.0f * d2) * (1.0f - Smoothstep(0.2f, 1.1f, z));
                fire[i] = flame > 1e-3f ? 1.5f * flame : 0.0f;
                oxygen[i] = 0.21f * (1.0f - 0.9f * std::min(flame, 1.0f));

                if (density > 0.0f) {
                    const float swirl = 1.8f * density;
                    vel[0][i] = -swirl * dy + 0.25f * density;
                    vel[1][i] = swirl * dx;
                    vel[2][i] = 2.4f * density + 1.5f * heat;
                    const float h = std::clamp(z / std::max(plume.height, 1e-3f), 0.0f, 1.0f);
                    col[0][i] = ToColor(0.95f - 0.35f * h);
                    col[1][i] = ToColor(0.45f + 0.4f * h);
                    col[2][i] = ToColor(0.2f + 0.7f * h);
                }
            }
        }
    }
    o.phaseTime = plume.t;
    o.phaseA = std::fmod(plume.t, 1.0f);
    o.phaseB = 1.0f - o.phaseA;
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    IgnoreFileSizeSignal();
    // Before any thread starts: a stop signal ends the program without its temporaries.
    EndAtStopSignals();
    Options opt;
    const int parsed = ParseOptions(argc, argv, &opt);
    if (parsed != 0) return parsed < 0 ? kExitOk : parsed;

    const std::wstring base = WidenBytes(opt.out);
    // Every frame's channels; the save leaves out those that come out empty.
    const ChannelMask mask = CHANNEL_FIRE | CHANNEL_TEMP | CHANNEL_SMOKE | CHANNEL_TEX | CHANNEL_VEL |
                             CHANNEL_FLAGS | CHANNEL_COL | CHANNEL_OXY;
    int written = 0;
    TemporarySweep sweep;  // what killed writers left of the frames' names
    try {
        for (int frame = opt.first;; ++frame) {
            const std::wstring path = MakeOutputName(base, frame);
            auto object = std::make_unique<SmokeDynamicsMem>();
            if (!BuildFrame(*object, frame, opt.size)) {
                std::fprintf(stderr, "kvrgen: not enough memory for frame %d\n", frame);
                return kExitFailed;
            }
            // A nested simulation blends in across the upper half of the container.
            NSimBridge bridge;
            bridge.axis = 2;
            bridge.inverted = frame % 2;
            bridge.box.min = {-1.0f, -1.0f, 0.5f * object->gridAxis[2].Lmax};
            bridge.box.max = {1.0f, 1.0f, 0.75f * object->gridAxis[2].Lmax};
            bridge.simulationA = object.get();
            object->nodes.push_back(&bridge);

            vfFrameIOInfo info;
            sweep.Of(ToPath(path));
            const int64_t result = object->SaveOutput(path.c_str(), mask, &info, 2);
            object->nodes.clear();
            const std::string shown = NarrowPath(path);
            if (result != 1) {
                // The save says only that it failed; the path says why. The frame lines
                // print the path as it is (they are the output); this line quotes it.
                std::wstring reason = SaveFailureReason(*object, path);
                if (reason.empty()) reason = L"could not be written";
                std::fprintf(stderr, "kvrgen: cannot write frame %d to %s: %s\n", frame, QuotedInput(shown).c_str(),
                             NarrowPath(reason).c_str());
                return kExitFailed;
            }
            std::printf(" frame %d | grid %dx%dx%d at %d,%d,%d of %dx%dx%d | %s\n", frame, object->Nx(),
                        object->Ny(), object->Nz(), object->gridCells[0].N0, object->gridCells[1].N0,
                        object->gridCells[2].N0, object->gridCells[0].Nmax, object->gridCells[1].Nmax,
                        object->gridCells[2].Nmax, shown.c_str());
            ++written;
            if (frame == opt.last) break;
        }
    } catch (const VfError& e) {
        std::fprintf(stderr, "kvrgen: %s\n", NarrowPath(e.Message()).c_str());
        return kExitFailed;
    }
    std::printf("wrote %d frame%s\n", written, written == 1 ? "" : "s");
    return kExitOk;
}

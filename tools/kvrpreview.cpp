// kvrpreview: renders the GPU preview headless, through the display a host would use.
//
//   kvrpreview render (--scene sphere|plane-cube | --in <frame.kvc>) --size WxH
//              --out <f.png|f.bmp> [--quality 0-4] [--text T] [--trace <file>]
//              [--framing region|container] [--fire <from> <to>]
//   kvrpreview movie --in <base_.kvc> --frames <first> <last> --size WxH --fps N
//              [--codec MSVC|"DIB "] [--framing region|container] [--background]
//              [--fire <from> <to>] (--out <f.avi> [--still <f.png>] | --render-only)
//   kvrpreview illum --in <frame.kvc> --out <f.raw> [--fire <from> <to>]
//
// A movie loads each frame as the converter does, renders it through the display (in
// the foreground, or as a background request the tool waits for) and appends the image
// to the movie; the last image is also written as the still. The scene of a frame is
// described in the help text, with every number an outside check needs.
//
// The sphere scene: a 24^3 grid holding a ball of constant smoke density 2 (radius 7
// cells, centred), shaded grey (0.9, 0.9, 0.9) with opacity 1, extinction 1 and the
// density range 0.05 to 2, no light, seen orthographically along -z so that the grid's
// unit box covers the middle half of the image; background (0, 0, 1). Its help
// paragraph also states how the renderer reads the grid (cell-centred codes,
// interpolated, then decoded) and how finely it samples, so that an outside script
// can integrate the optical depth and compute the image.
//
// Whatever a line on standard error repeats of the command line or of a file (a value,
// a path) is quoted: control bytes escaped and cut after 80 bytes, so that it cannot
// drive the terminal nor make a line of kilobytes.
//
// Exit codes: 0 written; 1 the render or a file failed (one line naming the file and
// the cause); 2 a bad command line (with the short usage); 3 stopped by Ctrl-C, SIGTERM,
// SIGHUP or SIGQUIT, nothing written. A second signal ends the program at once, by that
// signal.
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cache/CacheFormat.h"
#include "cache/FileNaming.h"
#include "cache/FormatDispatch.h"
#include "converter/FailureReason.h"
#include "core/BaseVoxelFlow.h"
#include "core/CacheRecords.h"
#include "core/ChannelMask.h"
#include "core/Factories.h"
#include "core/FieldIds.h"
#include "core/IoFailure.h"
#include "core/SmokeDynamicsMem.h"
#include "core/VfError.h"
#include "core/VoxelSample.h"
#include "platform/AtomicFile.h"
#include "platform/DebugTrace.h"
#include "platform/FileSizeSignal.h"
#include "platform/QuotedInput.h"
#include "platform/WideString.h"
#include "preview/AviWriter.h"
#include "preview/Buffer3D.h"
#include "preview/KvrImage.h"
#include "preview/PWDataSource.h"
#include "preview/PWDisplay.h"
#include "preview/PWLight.h"
#include "preview/ShadeParamsTable.h"
#include "preview/ShadingTypes.h"
#include "preview/PWUnitBoxScene.h"
#include "tools/common/PathLimit.h"
#include "tools/common/PlaneCubeScene.h"
#include "tools/common/CacheFiles.h"
#include "tools/common/StopSignals.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitBadCommand = 2;
constexpr int kExitStopped = 3;
constexpr int kMaxSide = 4096;

constexpr int kSphereCells = 24;
constexpr float kSphereRadius = 7.0f;
constexpr float kSphereDensity = 2.0f;
constexpr float kSphereExtinction = 1.0f;
constexpr float kSphereSamplingCells = 1024.0f;

// The movie's scene; the help text states each number.
constexpr float kBackground[3] = {0.1f, 0.12f, 0.16f};
constexpr float kSmokeGrey = 0.8f;
constexpr float kSmokeMax = 0.05f;
constexpr float kSmokeAmbient = 0.35f;
constexpr float kSmokeExtinction = 1.0f;
constexpr float kSmokeOpacity = 10.0f;
// The fire: kelvin = temperature x 1 + 273. Fire shows from the first kelvin of its
// range (--fire) and is hottest at the second; over the range its colour is a black
// body's from kFireColourFrom to kFireColourTo kelvin. The range's own black-body
// colours would show kvrsim's flame (about 450 degrees, 720 K) as a flat dull red; a
// flame that reads as one runs from deep orange at its edge to yellow in its core.
constexpr float kFireFrom = 550.0f, kFireTo = 750.0f;                // kelvin, --fire's default
constexpr float kFireColourFrom = 1000.0f, kFireColourTo = 3000.0f;  // kelvin of the colour shown
constexpr float kFireLowest = 1.0f, kFireHighest = 100000.0f;        // what --fire takes
// Brightness by colour alone: the black-body weight's ratio would compare the shown
// colour's kelvin with the range's, two different scales.
constexpr float kFireIntensity = 3.0f, kFireOpacity = 4.0f, kBlackbodyWeight = 0.0f;
constexpr int kBlackbodyEntries = 16;
constexpr float kLightFrom[3] = {-0.5f, -0.9f, 1.6f};  // in the container box, 0..1 per axis
constexpr float kEyeAzimuth = 35.0f, kEyeElevation = 25.0f, kFieldOfView = 30.0f;  // degrees
// The region framing: a voxel shows when its smoke reaches this (a fiftieth of the
// smoke's density range) or its temperature is fire; the box gets this many cells
// more on each side, since the renderer interpolates between cell centres.
constexpr float kShownSmoke = 0.001f;
constexpr int kShownMarginCells = 1;
constexpr int kMaxFps = 1000;
constexpr int64_t kMaxFrames = 100000;
constexpr auto kBackgroundWait = std::chrono::minutes(10);
// Frame loads as the converter's: every kind of empty voxel marked, every channel
// wanted, loaded into the output fields.
constexpr int kEmptySelectorAll = 0xFFFFF;
constexpr ChannelMask kWantAllChannels = 0xFFFFF;
constexpr int kLoadIntoOutput = 0;

// What a bad command line gets: the forms and where the rest is.
const char kShortUsage[] =
    "Usage: kvrpreview render (--scene sphere|plane-cube | --in <frame.kvc>) --size WxH\n"
    "                         --out <f.png|f.bmp> [--quality 0-4] [--text T] [--trace <file>]\n"
    "                         [--framing region|container] [--fire <from> <to>]\n"
    "       kvrpreview movie --in <base_.kvc> --frames <first> <last> --size WxH --fps N\n"
    "                        [--codec MSVC|\"DIB \"] [--framing region|container] [--background]\n"
    "                        [--fire <from> <to>]\n"
    "                        (--out <f.avi> [--still <f.png>] | --render-only)\n"
    "       kvrpreview illum --in <frame.kvc> --out <f.raw> [--fire <from> <to>]\n"
    "       kvrpreview --help   (each option's meaning and default, the scenes' numbers)\n";

// --help: the short usage, then this.
const char kReference[] =
    "\n"
    "Options:\n"
    "  --in F        render, illum: the cache frame to load (.kvc, .f3d or .vdb). movie: the\n"
    "                series' base name; frame N is the base with N in four digits before\n"
    "                the extension (<base>0001.kvc, ...).\n"
    "  --scene S     render: the built-in scene sphere or plane-cube (below); no default,\n"
    "                give --scene or --in.\n"
    "  --size WxH    the image's width and height in pixels, 1 to 4096 each; required. A\n"
    "                movie in the MSVC codec needs both to be multiples of 4 (the codec\n"
    "                codes whole 4x4 blocks); with \"DIB \" the movie is exactly WxH.\n"
    "  --out F       render: the image, PNG or BMP by its extension (.png, .bmp). movie:\n"
    "                the AVI movie (.avi). illum: the grid (.raw). Required (a movie may\n"
    "                give --render-only instead). An existing file is replaced once the new\n"
    "                one is complete; a folder, pipe or device there is refused, and\n"
    "                missing folders are not made. An output that is an input frame\n"
    "                (through a link or another spelling of its folder) is refused.\n"
    "  --quality Q   render: 0 best to 4 fastest (default 2); a movie renders at 2.\n"
    "  --text T      render: the overlay text handed to the scene (default none).\n"
    "  --trace F     render: the preview's debug trace is appended to F, a path of at most\n"
    "                260 bytes (default none). A trace that is the input frame (through a\n"
    "                link or another spelling of its folder) is refused.\n"
    "  --frames A B  movie: frames A to B, whole numbers, A <= B, at most 100000 frames;\n"
    "                required.\n"
    "  --fps N       movie: frames per second, 1 to 1000; required.\n"
    "  --codec C     movie: MSVC (Microsoft Video 1, the default) or \"DIB \" (uncompressed).\n"
    "  --framing M   movie and render --in: where the view aims (default region). region:\n"
    "                at the box of the voxels that show in any of the movie's frames (smoke\n"
    "                density at least 0.001, or a temperature that shows as fire), one cell\n"
    "                wider on each side; a movie reads its frames once before the first\n"
    "                render to find it. A series where nothing shows is framed as with\n"
    "                container. container: at the whole container.\n"
    "  --fire A B    movie, illum and render --in: the fire's range in kelvin, A below B,\n"
    "                each 1 to 100000 (default 550 750): fire shows from A and is hottest\n"
    "                at B; its colours are described under movie below.\n"
    "  --background  movie: each frame is rendered as a background request the tool waits\n"
    "                for (default: in the foreground).\n"
    "  --still F     movie: the last frame's image is also written as PNG F (default none).\n"
    "  --render-only movie: renders the frames and writes no file, given instead of --out\n"
    "                and --still (to time the renders alone).\n"
    "\n"
    "Scenes:\n"
    "  render: renders a scene through the GPU preview (off-screen) and writes the image;\n"
    "  --in renders one cache frame as a movie's frame is rendered (below), with --text.\n"
    "  sphere: a 24x24x24 grid (unit box) holding smoke density 2 inside the ball of\n"
    "    radius 7 cells around its centre, 0 elsewhere; grey smoke (0.9, 0.9, 0.9),\n"
    "    opacity 1, extinction 1, density range 0.05 to 2, one gradient entry, no light;\n"
    "    orthographic along -z, the box covering the middle half of the image;\n"
    "    background (0, 0, 1). Densities sit at the cell centres ((i + 0.5) / 24 in the\n"
    "    box); each is stored as the 16-bit code f = 0.5 (1 - d / (|d| + 2)), truncated;\n"
    "    the codes are interpolated trilinearly between cell centres (clamped at the\n"
    "    faces) and decoded: d = 2 s / (1 - |s|) with s = 1 - 2 f. Where the density is\n"
    "    below 0.05 nothing is added; elsewhere the extinction per unit of the box is\n"
    "    density x opacity x extinction. A pixel's ray runs along -z through its centre,\n"
    "    at box x = 2 (col + 0.5) / W - 0.5, y = 1.5 - 2 (row + 0.5) / H (row 0 at the\n"
    "    top); tau is the extinction's integral along it, alpha = 1 - exp(-tau), and the\n"
    "    pixel grey x alpha + background x (1 - alpha), so alpha = 1 - (blue - red). The\n"
    "    ray takes 500, 400, 300, 200 or 100 samples per box diagonal (quality 0 to 4),\n"
    "    each at the middle of its step.\n"
    KVR_PLANE_CUBE_USAGE
    "  movie: loads frames <first> to <last> of the cache series, renders each and\n"
    "    appends it to the AVI movie. One line per frame on standard output. --out and\n"
    "    --still are checked before the first render, and region framing reads every\n"
    "    frame first: a frame it cannot read ends the run with 1 with nothing written.\n"
    "    A frame that fails later ends the run with 1, the frames before it kept in the\n"
    "    movie.\n"
    "    Each frame: one volume record over the loaded grid: smoke as density, fire from\n"
    "    temperature, the colour channel; grey smoke (0.8, 0.8, 0.8), opacity 10,\n"
    "    extinction 1, ambient 0.35, density 0 to 0.05, one gradient entry, opacity\n"
    "    curve 1; fire from temperature (kelvin = temperature x 1 + 273), shown from\n"
    "    the first kelvin of --fire (default 550 K, 277 degrees) and hottest at its\n"
    "    second (default 750 K, 477 degrees): colour mode 2 (black body), 16 curve\n"
    "    entries evenly from 1000 K to 3000 K over that range (the colour is a black\n"
    "    body's at the entry's kelvin), weight 0, intensity 3, opacity 4; a flame of\n"
    "    about 450 degrees shows orange at its edge and yellow in its core;\n"
    "    one directional light, white, intensity 1, no shadow map, shining from\n"
    "    (-0.5, -0.9, 1.6) towards the centre of the container box (0..1 per axis, z\n"
    "    up); illumination on; quality 2 (render --in: its --quality); a perspective\n"
    "    view (vertical field 30 degrees) from azimuth 35 and elevation 25 degrees, aimed\n"
    "    at the centre of the framed box (--framing): the whole container from far\n"
    "    enough that the sphere around it fits the image (1.02 times that distance), a\n"
    "    region from far enough that each corner of its box is in the image (1.05 times\n"
    "    that distance); background (0.1, 0.12, 0.16); the overlay text \"frame N\" at\n"
    "    the top left.\n"
    "  illum: the illumination map of one frame's scene (as a movie frame's, above): a\n"
    "    line \"<nx> <ny> <nz>\" and then, x fastest, then y, then z, each voxel's red,\n"
    "    green and blue as little-endian 32-bit floats.\n"
    "\n"
    "Exit codes: 0 written; 1 failed (one line on standard error naming the file and the\n"
    "cause); 2 a bad command line; 3 stopped by Ctrl-C, SIGTERM, SIGHUP (a closed terminal)\n"
    "or SIGQUIT: the run ends after the frame in hand and writes nothing (an older file at\n"
    "--out or --still stays). A second one ends the program at once, by that signal (130\n"
    "after Ctrl-C, 143 after SIGTERM, 129 after SIGHUP, 131 after SIGQUIT in a shell), and\n"
    "leaves no temporary file either. A signal ignored when kvrpreview started (a script's\n"
    "background job, nohup) stays ignored.\n";

/// The sphere's data source: one record over a grid the tool owns.
class SphereSource : public GPUPWDataSource {
public:
    SphereSource(SmokeDynamicsMem* grid, int quality) : GPUPWDataSource(false), grid_(grid), quality_(quality) {}

    bool SampleDeformed(int32_t, float*, SDPoint3*) override { return true; }
    bool SampleValue(int32_t, float*, SDPoint3*) override { return true; }
    bool MeshesChanged(const PWSceneItems&, int32_t, bool, int32_t*) override { return false; }
    void GetMeshes(const PWSceneItems&, int32_t, bool, PW_MESH**) override {}
    int32_t Update(float, float, uint32_t, bool*) override
    {
        KVRPW_STATE& s = *State();
        if (s.records) return 0;
        s.sceneItems.assign(1, nullptr);
        s.records = static_cast<PW_VolumeRecord*>(std::calloc(1, sizeof(PW_VolumeRecord)));
        if (!s.records) return -1;
        s.records[0].grid = grid_;
        s.records[0].sampleSelector = SAMPLE_SMOKE;
        for (uint64_t& d : s.gridDimensions) d = kSphereCells;
        for (int i = 0; i < 4; ++i) s.transforms[i] = SDMatrix3::Identity;
        s.PopulateComplexMatrices();
        s.PopulateInverseMatrices();
        ShowUnitBoxAlongZ(s);
        s.quality = quality_;
        s.background = SDColor(0.0f, 0.0f, 1.0f);
        // The quality alone sets the samples per box diagonal: capped at the grid's
        // diagonal in cells (about one sample per cell), the grey a step adds (sigma ds)
        // would outweigh the light it hides (1 - exp(-sigma ds)) by about 4%. A grid
        // this fine never caps the quality's count.
        s.setSamplingStep(SDPoint3(kSphereSamplingCells, kSphereSamplingCells, kSphereSamplingCells), 1.0f);
        return 1;
    }
    bool GetShaderParams(KVRBUF3DBase& table, int32_t, bool) override
    {
        ShadeParams p = PlainSmokeShading(gradient_, curve_);
        // Extinction 1: a sample hides the background as much as it adds its grey, so the
        // image is grey x alpha + background x (1 - alpha) with alpha = 1 - exp(-tau).
        p.smokeExtinction = kSphereExtinction;
        p.smokeShadowExtinction = kSphereExtinction;
        return FillShadeParamsTable(reinterpret_cast<float*>(table.data), table.byteSize / sizeof(float), p);
    }
    void BeginUpdate(float) override {}
    void EndUpdate(float) override {}
    void HostSlot9() override {}
    void HostSlot10() override {}

private:
    SmokeDynamicsMem* grid_;
    int quality_;
    SDAColor gradient_[1] = {{0.9f, 0.9f, 0.9f, 1.0f}};
    float curve_[1] = {1.0f};
};

/// The movie's data source: one record over the frame the tool loaded last. Every
/// source of the run reads the same frame; a source rebuilds its state when the
/// frame's serial is not the one it last built, so a new frame always counts as
/// changed volume data. The view aims at `framed`, a box in container units (0 to the
/// container's size per axis) that the tool sets before the first render.
struct LoadedFrame {
    BaseVoxelFlow* object = nullptr;
    int serial = 0;
    float fireFrom = kFireFrom, fireTo = kFireTo;  ///< kelvin: the fire's range (--fire)
    bool framedSet = false;  ///< false: the whole container
    float framedLow[3] = {};
    float framedHigh[3] = {};
};

SDPoint3 Normalized(SDPoint3 v)
{
    const float length = v.Length();
    return length == 0.0f ? SDPoint3(1.0f, 0.0f, 0.0f) : v / length;
}

/// The container's size per axis (the grid's when the frame gives none).
void ContainerOf(const BaseVoxelFlow& o, float container[3])
{
    const int32_t n[3] = {o.Nx(), o.Ny(), o.Nz()};
    for (int a = 0; a < 3; ++a)
        container[a] = o.gridAxis[a].Lmax > 0.0f ? o.gridAxis[a].Lmax : static_cast<float>(n[a]) * o.voxelSize;
}

class PlumeSource : public GPUPWDataSource {
public:
    PlumeSource(const LoadedFrame* frame, float aspect, int quality)
        : GPUPWDataSource(false), frame_(frame), aspect_(aspect), quality_(quality)
    {
        for (int i = 0; i < kBlackbodyEntries; ++i)
            blackbody_[i] = kFireColourFrom + (kFireColourTo - kFireColourFrom) * static_cast<float>(i) /
                                                  static_cast<float>(kBlackbodyEntries - 1);
    }

    bool SampleDeformed(int32_t, float*, SDPoint3*) override { return true; }
    bool SampleValue(int32_t, float*, SDPoint3*) override { return true; }
    bool MeshesChanged(const PWSceneItems&, int32_t, bool, int32_t*) override { return false; }
    void GetMeshes(const PWSceneItems&, int32_t, bool, PW_MESH**) override {}
    int32_t Update(float, float, uint32_t, bool*) override
    {
        KVRPW_STATE& s = *State();
        BaseVoxelFlow* o = frame_->object;
        if (s.records && built_ == frame_->serial) return 0;
        std::free(s.records);
        s.records = static_cast<PW_VolumeRecord*>(std::calloc(1, sizeof(PW_VolumeRecord)));
        if (!s.records) return -1;
        built_ = frame_->serial;
        s.sceneItems.assign(1, nullptr);
        const int32_t n[3] = {o->Nx(), o->Ny(), o->Nz()};
        for (int a = 0; a < 3; ++a) s.gridDimensions[a] = static_cast<uint64_t>(n[a]);

        PW_VolumeRecord& r = s.records[0];
        r.grid = o;
        r.sampleSelector = SAMPLE_SMOKE;
        r.valueInput = o;
        if (o->channelMask & CHANNEL_SMOKE) r.smokeChannel = o;
        if (o->channelMask & CHANNEL_TEMP) {
            r.sampleSelector |= SAMPLE_TEMPERATURE | SAMPLE_FUEL;
            r.temperatureChannel = o;
            r.fireFromTemperature = 1;
            r.temperatureScale = 1.0f;
            r.temperatureThreshold = frame_->fireFrom;
        }
        if (o->channelMask & CHANNEL_COL) {
            r.sampleSelector |= SAMPLE_COLOR;
            r.colorInput = o;
            r.channelFlags |= PW_CHANNEL_COLOR;
        }

        // The unit box of the texture is the grid's box inside the container; the
        // container, scaled so that its longest side is 1, is centred on the origin.
        float container[3], scale = 0.0f;
        ContainerOf(*o, container);
        for (int a = 0; a < 3; ++a) scale = std::max(scale, container[a]);
        if (!(scale > 0.0f)) return -1;
        SDPoint3 size, offset;
        for (int a = 0; a < 3; ++a) {
            size[a] = n[a] * o->voxelSize / scale;
            offset[a] = (o->gridAxis[a].origin - 0.5f * container[a]) / scale;
        }
        for (int i = 0; i < 4; ++i) s.transforms[i] = SDMatrix3::Identity;
        s.transforms[PW_T0] = SDMatrix3(SDPoint3(size.x, 0, 0), SDPoint3(0, size.y, 0), SDPoint3(0, 0, size.z), offset);
        s.PopulateComplexMatrices();
        s.PopulateInverseMatrices();

        // The light's direction in the unit box: from kLightFrom (container box) to
        // the container's centre.
        SDPoint3 from, centre;
        for (int a = 0; a < 3; ++a) {
            const float box = container[a] / scale;
            from[a] = ((kLightFrom[a] - 0.5f) * box - offset[a]) / size[a];
            centre[a] = (0.0f - offset[a]) / size[a];
        }
        PW_Light light = PWDefaultIMLight(0, from, s.transforms[PW_T3T0T1]);
        light.type = 2;
        light.direction = Normalized(centre - from);
        light.flags = static_cast<uint8_t>(light.flags & ~2u);  // no shadow map: no meshes cast one
        r.lights[0] = light;
        r.lightCount = 1;

        // The framed box in the scene's units.
        SDPoint3 low, high;
        for (int a = 0; a < 3; ++a) {
            low[a] = ((frame_->framedSet ? frame_->framedLow[a] : 0.0f) - 0.5f * container[a]) / scale;
            high[a] = ((frame_->framedSet ? frame_->framedHigh[a] : container[a]) - 0.5f * container[a]) / scale;
        }
        SetView(s, low, high, frame_->framedSet);
        s.volumeShown = 1;
        s.marchForward = 1;
        s.quality = quality_;
        s.illumination = 1;
        s.background = SDColor(kBackground[0], kBackground[1], kBackground[2]);
        s.setSamplingStep(SDPoint3(static_cast<float>(n[0]), static_cast<float>(n[1]), static_cast<float>(n[2])), 1.0f);
        return 1;
    }
    bool GetShaderParams(KVRBUF3DBase& table, int32_t, bool) override
    {
        ShadeParams p;
        p.smokeOn = 1;
        p.smokeOpacity = kSmokeOpacity;
        p.smokeExtinction = kSmokeExtinction;
        p.smokeShadowExtinction = kSmokeExtinction;
        p.smokeGradient = grey_;
        p.smokeGradientCount = 1;
        p.smokeOpacityCurve = one_;
        p.smokeOpacityCount = 1;
        p.smokeMin = 0.0f;
        for (float& c : p.smokeAmbient) c = kSmokeAmbient;
        p.smokeMax = kSmokeMax;
        p.fireOn = 1;
        p.fireIntensity = kFireIntensity;
        p.fireOpacity = kFireOpacity;
        p.fireColorMode = 2;
        p.blackbodyWeight = kBlackbodyWeight;
        p.fireGradient = white_;
        p.fireGradientCount = 1;
        p.fireOpacityCurve = one_;
        p.fireOpacityCount = 1;
        p.temperatureScale = 1.0f;
        p.temperatureMin = frame_->fireFrom;
        p.temperatureMax = frame_->fireTo;
        p.blackbodyCurve = blackbody_;
        p.blackbodyCurveCount = kBlackbodyEntries;
        return FillShadeParamsTable(reinterpret_cast<float*>(table.data), table.byteSize / sizeof(float), p);
    }
    void BeginUpdate(float) override {}
    void EndUpdate(float) override {}
    void HostSlot9() override {}
    void HostSlot10() override {}

private:
    /// A perspective view from the three-quarter direction, aimed at the centre of the
    /// framed box. The whole container is framed as it always was: far enough that the
    /// box's bounding sphere fits both the vertical and the horizontal field. A region
    /// is framed closer: far enough that each corner of the box is inside both fields,
    /// with a twentieth to spare.
    void SetView(KVRPW_STATE& s, const SDPoint3& low, const SDPoint3& high, bool region) const
    {
        const float pi = 3.14159265f, rad = pi / 180.0f;
        const SDPoint3 target = (low + high) * 0.5f;
        float radius = 0.5f * (high - low).Length();
        if (!(radius > 0.0f)) radius = 0.5f;
        const float half = 0.5f * kFieldOfView * rad;
        const float halfX = std::atan(std::tan(half) * aspect_);
        const SDPoint3 back(std::cos(kEyeElevation * rad) * std::sin(kEyeAzimuth * rad),
                            -std::cos(kEyeElevation * rad) * std::cos(kEyeAzimuth * rad), std::sin(kEyeElevation * rad));
        const SDPoint3 f = Normalized(-back);
        const SDPoint3 side = Normalized(Cross(f, SDPoint3(0.0f, 0.0f, 1.0f)));
        const SDPoint3 up = Cross(side, f);
        float distance = radius / std::sin(std::min(half, halfX)) * 1.02f;
        if (region) {
            distance = 0.0f;
            for (int corner = 0; corner < 8; ++corner) {
                const SDPoint3 p(corner & 1 ? high.x : low.x, corner & 2 ? high.y : low.y, corner & 4 ? high.z : low.z);
                const SDPoint3 d = p - target;
                const float along = Dot(d, f);
                distance = std::max({distance, std::fabs(Dot(d, side)) / std::tan(halfX) - along,
                                     std::fabs(Dot(d, up)) / std::tan(half) - along});
            }
            distance *= 1.05f;
        }
        const SDPoint3 eye(target.x + distance * back.x, target.y + distance * back.y, target.z + distance * back.z);
        // Row vectors: a point times the matrix; the rows of the rotation are the axes.
        const float view[16] = {side.x, up.x, -f.x, 0, side.y, up.y, -f.y, 0, side.z, up.z, -f.z, 0,
                                -Dot(side, eye), -Dot(up, eye), Dot(f, eye), 1};
        const float nearPlane = std::max(0.01f, distance - radius * 1.5f), farPlane = distance + radius * 1.5f;
        const float focal = 1.0f / std::tan(half);
        const float projection[16] = {focal / aspect_, 0, 0, 0, 0, focal, 0, 0,
                                      0, 0, (nearPlane + farPlane) / (nearPlane - farPlane), -1,
                                      0, 0, 2.0f * nearPlane * farPlane / (nearPlane - farPlane), 0};
        s.views[0] = PW_MATRIX(projection);
        s.views[1] = PW_MATRIX(view);
    }

    const LoadedFrame* frame_;
    float aspect_;
    int quality_;
    int built_ = -1;
    SDAColor grey_[1] = {{kSmokeGrey, kSmokeGrey, kSmokeGrey, 1.0f}};
    SDAColor white_[1] = {{1.0f, 1.0f, 1.0f, 1.0f}};
    float one_[1] = {1.0f};
    float blackbody_[kBlackbodyEntries];
};

/// The tool's display: its view is the requested size. The export stages the frame
/// number with a copy of the image the render left, since that image may only be read
/// under the display's lock; the files are written after Render returned. A
/// background request's image arrives through the completion callback.
class ToolDisplay : public PW_DISPLAY {
public:
    using SourceMaker = std::function<GPUPWDataSource*()>;

    ToolDisplay(const SourceMaker& makeSource, int w, int h, std::wstring text)
        : PW_DISPLAY(nullptr, &caller_, KVRPW_STATE::AccessorDefault, makeSource(), nullptr, makeSource(), nullptr,
                     nullptr, nullptr, &ToolDisplay::Done),
          makeSource_(makeSource), width_(w), height_(h), text_(std::move(text))
    {
    }
    void GetFrameTxt(wchar_t* buffer) override
    {
        PW_DISPLAY::GetFrameTxt(buffer);
        text_.copy(buffer, std::min<size_t>(text_.size(), kFrameTextChars - 1));
    }
    void HostOperation() override {}
    bool DoMakingPWDuringSim() const override { return true; }
    bool ExportPreview(bool, int frame) override
    {
        staged.Release();
        stagedFrame = frame;
        if (!LastImage().IsEmpty()) LastImage().CopyTo(&staged);
        return true;
    }
    GPUPWDataSource* GetDataSource(void*) override { return makeSource_(); }
    void GetPWInfo(PWInfo* info, int) override
    {
        *info = PWInfo{};
        info->imageWidth = info->surfaceWidth = info->cropRight = width_;
        info->imageHeight = info->surfaceHeight = info->cropBottom = height_;
    }
    void SetText(std::wstring text) { text_ = std::move(text); }
    /// The illumination-map pipeline's grid, rendered in the foreground; null on error.
    const PW_3D_DATA<float, SDColor>* RenderIllumination()
    {
        PWInfo info;
        GetPWInfo(&info, 0);
        Renderer()->UpdatePWInfo(info);
        return Renderer()->RenderIM(0.0f);
    }

    /// A foreground render: true with the frame's image staged.
    bool RenderForeground(int frame)
    {
        stagedFrame = -1;
        return Render(nullptr, true, 0.0f, frame) && stagedFrame == frame && !staged.IsEmpty();
    }
    /// A background request, waited for: true with the frame's image staged.
    bool RenderBackground(int frame)
    {
        {
            std::lock_guard<std::mutex> lock(doneLock_);
            done_ = false;
            doneOk_ = false;
        }
        staged.Release();
        stagedFrame = -1;
        // A refused request has already called back (failed) by the time Render returns.
        const bool accepted = Render(nullptr, false, 0.0f, frame);
        std::unique_lock<std::mutex> lock(doneLock_);
        if (!doneCv_.wait_for(lock, kBackgroundWait, [this] { return done_; })) {
            timedOut = true;
            return false;
        }
        if (!accepted || !doneOk_ || doneImage_.IsEmpty() || !doneImage_.CopyTo(&staged)) return false;
        stagedFrame = frame;
        return true;
    }

    KVRIMG staged;
    int stagedFrame = -1;
    /// A background request that never called back: it may still, so this display
    /// must not be destroyed while the process goes on.
    bool timedOut = false;

private:
    static bool Done(int32_t error, float, const KVRIMG& image, const PW_3D_DATA<float, SDColor>&,
                     const PW_3D_DATA<unsigned char, SDAColor>&, void*, void* display)
    {
        ToolDisplay* self = static_cast<ToolDisplay*>(static_cast<PW_DISPLAY*>(display));
        std::lock_guard<std::mutex> lock(self->doneLock_);
        self->doneImage_.Release();
        self->doneOk_ = error == 0 && !image.IsEmpty() && image.CopyTo(&self->doneImage_);
        self->done_ = true;
        self->doneCv_.notify_all();
        return true;
    }

    std::recursive_mutex caller_;
    SourceMaker makeSource_;
    int width_, height_;
    std::wstring text_;
    std::mutex doneLock_;
    std::condition_variable doneCv_;
    bool done_ = false, doneOk_ = false;
    KVRIMG doneImage_;
};

bool ParseSize(std::string_view text, int* w, int* h)
{
    const size_t x = text.find('x');
    if (x == std::string_view::npos) return false;
    const auto whole = [](std::string_view t, int* v) {
        const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), *v);
        return ec == std::errc() && end == t.data() + t.size() && *v >= 1 && *v <= kMaxSide;
    };
    return whole(text.substr(0, x), w) && whole(text.substr(x + 1), h);
}

bool EndsWith(const std::string& s, const char* tail)
{
    const size_t n = std::strlen(tail);
    if (s.size() < n) return false;
    for (size_t i = 0; i < n; ++i)
        if (std::tolower(static_cast<unsigned char>(s[s.size() - n + i])) != tail[i]) return false;
    return true;
}

/// A bad command line: what was wrong, naming the option, and the short usage.
int BadCommand(const std::string& why)
{
    std::fprintf(stderr, "kvrpreview: %s\n%s", why.c_str(), kShortUsage);
    return kExitBadCommand;
}

/// Outside input in a line of the tool: control bytes escaped, at most 80 bytes.
std::string Shown(std::string_view text) { return QuotedInput(text); }
std::string Shown(const std::wstring& path) { return QuotedInput(NarrowPath(path)); }

/// A value of the command line in quotes, as a refusal repeats it.
std::string Quoted(std::string_view text) { return std::string("'").append(Shown(text)).append("'"); }

void MakeSphere(SmokeDynamicsMem& grid)
{
    constexpr int n = kSphereCells;
    grid.AllocateChannelFields(n, n, n, n, n, n, 1.0f, CHANNEL_SMOKE);
    float* smoke = static_cast<float*>(grid.fieldData[FIELD_OUT_SMOKE]);
    for (int x = 0; x < n; ++x)
        for (int y = 0; y < n; ++y)
            for (int z = 0; z < n; ++z) {
                const float dx = x + 0.5f - n / 2.0f, dy = y + 0.5f - n / 2.0f, dz = z + 0.5f - n / 2.0f;
                smoke[x * grid.strideX + y * n + z] =
                    dx * dx + dy * dy + dz * dz < kSphereRadius * kSphereRadius ? kSphereDensity : 0.0f;
            }
}

bool ParseInt(std::string_view text, int64_t lo, int64_t hi, int64_t* v)
{
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *v);
    return ec == std::errc() && end == text.data() + text.size() && *v >= lo && *v <= hi;
}

/// The one line of a failure: the path and what went wrong.
int Failed(const std::string& path, const std::string& why)
{
    std::fprintf(stderr, "kvrpreview: %s: %s\n", Shown(path).c_str(), why.c_str());
    return kExitFailed;
}

/// `what` and, when one is known, the cause after a colon.
std::string WithCause(const char* what, const std::wstring& cause)
{
    return cause.empty() ? std::string(what) : std::string(what) + ": " + NarrowPath(cause);
}

/// Why an output at `path` could not be written: what the path itself shows (a missing
/// folder, a folder or device in its place, a denied folder), else what the writer met.
std::wstring OutputCause(const std::string& path, const std::wstring& writerCause)
{
    const std::wstring fromPath = OutputFailureReason(WidenArg(path.c_str()));
    return fromPath.empty() ? writerCause : fromPath;
}

/// The run was stopped by a signal before its output was complete.
int Stopped(const std::string& path)
{
    std::fprintf(stderr, "kvrpreview: %s: stopped by a signal; nothing was written\n", Shown(path).c_str());
    return kExitStopped;
}

/// Why the object's last load (or header read) of the frame at `path` failed, in the
/// words every program gives for it (LoadFailureReason): what the path shows (missing,
/// not a regular file, denied), else why its format cannot be read here, else the
/// load's own failure value ("damaged cache data", "not a cache frame", ...).
std::string LoadCause(const BaseVoxelFlow& object, const std::wstring& path)
{
    const auto* o = dynamic_cast<const SmokeDynamicsMem*>(&object);
    const std::wstring reason = LoadFailureReason(o ? o->ioFailure : IoFailure::None, path);
    return reason.empty() ? std::string("the frame cannot be loaded") : NarrowPath(reason);
}

/// Whether the object's last load failed for want of memory for the frame's grid, as
/// its failure value says.
bool RanOutOfMemory(const BaseVoxelFlow& object)
{
    const auto* o = dynamic_cast<const SmokeDynamicsMem*>(&object);
    return o != nullptr && o->ioFailure == IoFailure::NoMemory;
}

/// Loads one frame as the converter does; empty, or why it could not. A header may
/// ask for a grid larger than the machine holds (a damaged cell count still within
/// what the file size allows): the object throws when its fields cannot be had, and
/// that is this frame's failure, not the program's end.
std::string LoadFrame(BaseVoxelFlow& object, const std::wstring& path)
{
    constexpr char kNoMemory[] = "not enough memory to load the frame";
    try {
        vfCacheHeader header;
        if (object.LoadOutputHeader(path.c_str(), &header) != 1)
            return LoadCause(object, path);
        vfFrameIOInfo info;
        if (object.LoadOutput(path.c_str(), &info, kEmptySelectorAll, kWantAllChannels, kLoadIntoOutput) != 1)
            return RanOutOfMemory(object) ? kNoMemory : LoadCause(object, path);
    } catch (const std::bad_alloc&) {
        return kNoMemory;
    } catch (const VfError& e) {
        // The load's own failure is its fields' allocation; anything else it may
        // throw (a mapping that would not go) is passed on in the object's words.
        if (RanOutOfMemory(object)) return kNoMemory;
        return "the frame cannot be loaded: " + NarrowPath(e.Message());
    }
    return {};
}

/// Widens [low, high] (container units) by the box of the loaded frame's voxels that
/// show; false (nothing changed) when none does.
bool AddShownBox(const BaseVoxelFlow& flow, float fireFrom, float low[3], float high[3])
{
    const auto* o = dynamic_cast<const SmokeDynamicsMem*>(&flow);
    if (!o) return false;
    const int32_t n[3] = {o->Nx(), o->Ny(), o->Nz()};
    if (n[0] <= 0 || n[1] <= 0 || n[2] <= 0) return false;
    const float* smoke =
        (o->channelMask & CHANNEL_SMOKE) ? static_cast<const float*>(o->fieldData[FIELD_OUT_SMOKE]) : nullptr;
    const float* temperature =
        (o->channelMask & CHANNEL_TEMP) ? static_cast<const float*>(o->fieldData[FIELD_OUT_TEMPERATURE]) : nullptr;
    if (!smoke && !temperature) return false;
    // The shading's own test: kelvin = temperature x 1 + 273 at or above the fire's start.
    const float hot = fireFrom - 273.0f;
    int32_t lo[3] = {n[0], n[1], n[2]}, hi[3] = {-1, -1, -1};
    for (int32_t x = 0; x < n[0]; ++x)
        for (int32_t y = 0; y < n[1]; ++y) {
            const int64_t row = x * o->strideX + int64_t{y} * n[2];
            for (int32_t z = 0; z < n[2]; ++z) {
                const bool shows = (smoke && smoke[row + z] >= kShownSmoke) || (temperature && temperature[row + z] >= hot);
                if (!shows) continue;
                const int32_t c[3] = {x, y, z};
                for (int a = 0; a < 3; ++a) {
                    lo[a] = std::min(lo[a], c[a]);
                    hi[a] = std::max(hi[a], c[a]);
                }
            }
        }
    if (hi[0] < 0) return false;
    for (int a = 0; a < 3; ++a) {
        const int32_t first = std::max(0, lo[a] - kShownMarginCells);
        const int32_t end = std::min(n[a], hi[a] + 1 + kShownMarginCells);
        low[a] = std::min(low[a], o->gridAxis[a].origin + static_cast<float>(first) * o->voxelSize);
        high[a] = std::max(high[a], o->gridAxis[a].origin + static_cast<float>(end) * o->voxelSize);
    }
    return true;
}

/// Sets what the view frames: the box of what shows in the loaded frame (`object`
/// holds it), or with `more` the box over all the frames `more` loads in turn (it
/// returns false when none is left); the whole container when nothing shows.
void FrameShown(LoadedFrame& loaded, const std::function<bool()>& more)
{
    float low[3] = {HUGE_VALF, HUGE_VALF, HUGE_VALF}, high[3] = {-HUGE_VALF, -HUGE_VALF, -HUGE_VALF};
    bool any = false;
    if (more) {
        while (more()) any = AddShownBox(*loaded.object, loaded.fireFrom, low, high) || any;
    } else {
        any = AddShownBox(*loaded.object, loaded.fireFrom, low, high);
    }
    loaded.framedSet = any;
    for (int a = 0; a < 3 && any; ++a) {
        loaded.framedLow[a] = low[a];
        loaded.framedHigh[a] = high[a];
    }
}

using FlowPtr = std::unique_ptr<BaseVoxelFlow, void (*)(BaseVoxelFlow*)>;

FlowPtr NewFlow()
{
    return FlowPtr(CreateSmokeDynamicsMem(), [](BaseVoxelFlow* o) { DeleteVoxelFlow(o); });
}

/// Reads --framing's value; false when it is neither word.
bool ParseFraming(std::string_view text, bool* region)
{
    if (text != "region" && text != "container") return false;
    *region = text == "region";
    return true;
}

/// Reads --fire's two kelvins from argv[i + 1] and argv[i + 2]; empty, or what is wrong.
std::string ParseFire(int argc, char** argv, int i, LoadedFrame* frame)
{
    if (i + 2 >= argc) return "--fire needs <from> <to> in kelvin";
    const auto number = [](std::string_view t, float* v) {
        const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), *v);
        return ec == std::errc() && end == t.data() + t.size() && std::isfinite(*v);
    };
    float from = 0.0f, to = 0.0f;
    if (!number(argv[i + 1], &from) || !number(argv[i + 2], &to) || !(from >= kFireLowest) || !(from < to) ||
        !(to <= kFireHighest))
        return "--fire " + Quoted(argv[i + 1]) + " " + Quoted(argv[i + 2]) +
               ": give two kelvins of 1 to 100000, the first below the second";
    frame->fireFrom = from;
    frame->fireTo = to;
    return {};
}

/// Checks an output before anything is written to it: a folder, pipe or device at
/// `path` is never replaced. Empty when writing may go ahead.
std::wstring RefusedOutput(const std::string& path)
{
    return NamesNonRegularFile(WidenArg(path.c_str())) ? OutputFailureReason(WidenArg(path.c_str())) : std::wstring();
}

/// Whether writing `output` would replace the file at `file`: the same file through a
/// link, or the same name once "./", ".." and linked folders are resolved.
bool WouldReplace(const std::string& output, const std::wstring& file)
{
    const std::wstring out = WidenArg(output.c_str());
    return simscene::SameFile(out, file) || simscene::ResolvedFolderAndName(out) == simscene::ResolvedFolderAndName(file);
}

/// Refuses an output (`option` names it) that would replace one of the `inputs` the
/// run reads: an image written over its own frame leaves nothing to render again.
/// `does` is what the output would do to the frame ("replace", "append to"). 0 when the
/// output may go ahead, else the exit code after the one line naming both.
int RefuseReplacingInput(const char* option, const std::string& output, const std::vector<std::wstring>& inputs,
                         const char* does = "replace")
{
    for (const std::wstring& input : inputs) {
        if (!WouldReplace(output, input)) continue;
        std::fprintf(stderr, "kvrpreview: %s: %s would %s the input frame %s; give another name\n",
                     Shown(output).c_str(), option, does, Shown(input).c_str());
        return kExitBadCommand;
    }
    return 0;
}

int RunRender(int argc, char** argv, StopSignals& stop)
{
    std::string scene, in, out, trace, text;
    int w = 0, h = 0, quality = 2;
    bool region = true, framingGiven = false, fireGiven = false;
    LoadedFrame loaded;
    for (int i = 2; i < argc; ++i) {
        const std::string_view a = argv[i];
        if (a == "--fire") {
            const std::string wrong = ParseFire(argc, argv, i, &loaded);
            if (!wrong.empty()) return BadCommand(wrong);
            fireGiven = true;
            i += 2;
            continue;
        }
        if (a != "--scene" && a != "--in" && a != "--size" && a != "--out" && a != "--text" && a != "--trace" &&
            a != "--quality" && a != "--framing")
            return BadCommand("unknown option " + Quoted(a));
        if (i + 1 >= argc) return BadCommand(std::string(a) + " lacks its value");
        const std::string_view v = argv[++i];
        if (a == "--scene") {
            scene = v;
        } else if (a == "--in") {
            in = v;
        } else if (a == "--size") {
            if (!ParseSize(v, &w, &h)) return BadCommand("--size " + Quoted(v) + ": give WxH with sides of 1 to 4096");
        } else if (a == "--out") {
            out = v;
        } else if (a == "--text") {
            text = v;
        } else if (a == "--trace") {
            trace = v;
        } else if (a == "--quality") {
            if (v.size() != 1 || v[0] < '0' || v[0] > '4') return BadCommand("--quality " + Quoted(v) + ": give 0 to 4");
            quality = v[0] - '0';
        } else {
            if (!ParseFraming(v, &region)) return BadCommand("--framing " + Quoted(v) + ": give region or container");
            framingGiven = true;
        }
    }
    if (!in.empty() && !scene.empty()) return BadCommand("give --scene or --in, not both");
    if (in.empty() && scene.empty()) return BadCommand("give --scene sphere|plane-cube or --in <frame.kvc>");
    if (in.empty() && scene != "sphere" && scene != "plane-cube")
        return BadCommand("--scene " + Quoted(scene) + ": give sphere or plane-cube");
    // The built-in scenes have their own view and no fire: the options would be ignored.
    if (!scene.empty() && framingGiven) return BadCommand("--framing is for a frame (--in), not --scene " + scene);
    if (!scene.empty() && fireGiven) return BadCommand("--fire is for a frame (--in), not --scene " + scene);
    if (w == 0) return BadCommand("--size is required");
    if (out.empty()) return BadCommand("--out is required");
    const bool png = EndsWith(out, ".png"), bmp = EndsWith(out, ".bmp");
    if (!png && !bmp) return BadCommand("--out " + Quoted(out) + ": name a .png or .bmp file");
    if (!in.empty()) {
        if (const int refused = RefuseReplacingInput("--out", out, {WidenArg(in.c_str())})) return refused;
        // The trace is appended to: a frame behind it would be lengthened by text.
        if (!trace.empty())
            if (const int refused = RefuseReplacingInput("--trace", trace, {WidenArg(in.c_str())}, "append to"))
                return refused;
    }

    // The trace keeps only the first bytes of its path: a longer one would be written
    // to another file than the one named.
    if (const std::string fault = tooloptions::PathLengthFault("--trace", trace, kTracePathBytes); !fault.empty())
        return BadCommand(fault);
    if (!trace.empty() && !GPUPWDBG_SetFile(trace.c_str()))
        return Failed(trace, WithCause("the trace file cannot be opened", OutputFailureReason(WidenArg(trace.c_str()))));
    SmokeDynamicsMem grid;
    FlowPtr object = NewFlow();
    ToolDisplay::SourceMaker makeSource;
    PlaneCubeScene planeCube;
    if (scene == "plane-cube") {
        if (!planeCube.Make()) return Failed(out, "out of memory for the scene");
        const float aspect = static_cast<float>(w) / static_cast<float>(h);
        makeSource = [&planeCube, quality, aspect] { return planeCube.NewSource(quality, aspect); };
    } else if (in.empty()) {
        MakeSphere(grid);
        if (!grid.fieldData[FIELD_OUT_SMOKE]) return Failed(out, "out of memory for the scene");
        makeSource = [&grid, quality] { return new SphereSource(&grid, quality); };
    } else {
        if (!object) return Failed(in, "out of memory for the frame");
        const std::string why = LoadFrame(*object, WidenArg(in.c_str()));
        if (!why.empty()) return Failed(in, why);
        loaded.object = object.get();
        loaded.serial = 1;
        if (region) FrameShown(loaded, nullptr);
        const float aspect = static_cast<float>(w) / static_cast<float>(h);
        makeSource = [&loaded, aspect, quality] { return new PlumeSource(&loaded, aspect, quality); };
    }
    if (stop.Requested()) return Stopped(out);
    ToolDisplay display(makeSource, w, h, WidenArg(text.c_str()));
    if (!display.RenderForeground(1) || display.staged.IsEmpty()) return Failed(out, "the render failed");
    if (stop.Requested()) return Stopped(out);
    const std::wstring refused = RefusedOutput(out);
    if (!refused.empty()) return Failed(out, WithCause("the image could not be written", refused));
    const std::wstring path = WidenArg(out.c_str());
    bool written;
    {
        StopSignals::Quiet quiet(stop);
        written = png ? display.staged.SaveToPNGFile(path.c_str()) : display.staged.SaveToBMPFile(path.c_str());
    }
    if (!written) return Failed(out, WithCause("the image could not be written", OutputCause(out, L"")));
    return kExitOk;
}

/// The movie writer's messages, held while a quiet section lasts: a write to a stalled
/// standard error there would keep a second signal from ending the program.
bool holdAviMessages = false;
std::vector<std::string> heldAviMessages;

int TellAviMessage(const wchar_t* caption, const wchar_t* text, void*)
{
    std::string line = NarrowPath(caption) + ": " + NarrowPath(text);
    if (holdAviMessages)
        heldAviMessages.push_back(std::move(line));
    else
        std::fprintf(stderr, "%s\n", line.c_str());
    return 1;
}

/// A quiet section (StopSignals::Quiet) that writes the movie writer's messages of its
/// time once it has ended. End it before writing anything of the tool's own.
class QuietSection {
public:
    explicit QuietSection(StopSignals& stop) : quiet_(std::in_place, stop) { holdAviMessages = true; }
    ~QuietSection() { End(); }
    QuietSection(const QuietSection&) = delete;
    QuietSection& operator=(const QuietSection&) = delete;

    void End()
    {
        if (!quiet_) return;
        quiet_.reset();
        holdAviMessages = false;
        for (const std::string& line : heldAviMessages) std::fprintf(stderr, "%s\n", line.c_str());
        heldAviMessages.clear();
    }

private:
    std::optional<StopSignals::Quiet> quiet_;
};

/// Opens the movie at `out` for frames of w x h: the open movie's temporary is named
/// for the signals before a second one can end the program. Empty, or why it failed.
std::string OpenMovie(BitmapIO_AVI& writer, const std::string& out, int w, int h, int fps, StopSignals& stop)
{
    const std::wstring refused = RefusedOutput(out);
    if (!refused.empty()) return WithCause("the movie cannot be written", refused);
    BITMAPINFO format{};
    format.bmiHeader.biWidth = w;
    format.bmiHeader.biHeight = h;
    format.bmiHeader.biBitCount = 24;
    format.bmiHeader.biSizeImage = static_cast<uint32_t>(uint64_t((w * 3 + 3) / 4 * 4) * h);
    writer.SetFPS(fps);
    QuietSection quiet(stop);
    const bool opened = writer.OpenOutput(&format, nullptr, WidenArg(out.c_str()).c_str());
    if (opened) stop.SetTemporary(writer.TemporaryPath());
    quiet.End();
    if (!opened) return WithCause("the movie cannot be written", OutputCause(out, writer.FailureCause()));
    return {};
}

/// Appends the image as the movie's frame, at the image's own size: 24-bit rows,
/// bottom row first, each padded to four bytes as the format wants.
bool WriteMovieImage(BitmapIO_AVI& writer, const KVRIMG& image, int frame)
{
    KVRIMG copy;
    if (!image.CopyTo(&copy) || !copy.FormatToBMP()) return false;
    const size_t row = (size_t{copy.width} * 3 + 3) / 4 * 4;
    std::vector<uint8_t> rows(row * copy.height, 0);
    for (uint32_t r = 0; r < copy.height; ++r)
        std::memcpy(rows.data() + r * row, copy.pixels + size_t{r} * copy.rowBytes, size_t{copy.width} * 3);
    BITMAPINFO format{};
    format.bmiHeader.biWidth = static_cast<int32_t>(copy.width);
    format.bmiHeader.biHeight = static_cast<int32_t>(copy.height);
    format.bmiHeader.biBitCount = 24;
    format.bmiHeader.biSizeImage = static_cast<uint32_t>(rows.size());
    return writer.Write(frame, &format, rows.data());
}

int RunMovie(int argc, char** argv, StopSignals& stop)
{
    std::string in, out, still, codec = "MSVC";
    int w = 0, h = 0;
    int64_t first = -1, last = -1, fps = 0;
    bool background = false, framesGiven = false, renderOnly = false, region = true;
    LoadedFrame loaded;
    for (int i = 2; i < argc; ++i) {
        const std::string_view a = argv[i];
        if (a == "--fire") {
            const std::string wrong = ParseFire(argc, argv, i, &loaded);
            if (!wrong.empty()) return BadCommand(wrong);
            i += 2;
            continue;
        }
        if (a == "--background") {
            background = true;
            continue;
        }
        if (a == "--render-only") {
            renderOnly = true;
            continue;
        }
        if (a != "--in" && a != "--frames" && a != "--size" && a != "--fps" && a != "--codec" && a != "--out" &&
            a != "--still" && a != "--framing")
            return BadCommand("unknown option " + Quoted(a));
        if (i + 1 >= argc) return BadCommand(std::string(a) + " lacks its value");
        if (a == "--frames") {
            if (i + 2 >= argc) return BadCommand("--frames needs <first> <last>");
            if (!ParseInt(argv[i + 1], 0, INT32_MAX, &first) || !ParseInt(argv[i + 2], 0, INT32_MAX, &last) ||
                first > last || last - first >= kMaxFrames)
                return BadCommand("--frames " + Quoted(argv[i + 1]) + " " + Quoted(argv[i + 2]) +
                                  ": give whole numbers, first <= last, at most 100000 frames");
            framesGiven = true;
            i += 2;
            continue;
        }
        const std::string_view v = argv[++i];
        if (a == "--in") {
            in = v;
        } else if (a == "--size") {
            if (!ParseSize(v, &w, &h)) return BadCommand("--size " + Quoted(v) + ": give WxH with sides of 1 to 4096");
        } else if (a == "--fps") {
            if (!ParseInt(v, 1, kMaxFps, &fps)) return BadCommand("--fps " + Quoted(v) + ": give 1 to 1000");
        } else if (a == "--codec") {
            codec = v;
            if (codec != "MSVC" && codec != "DIB ") return BadCommand("--codec " + Quoted(v) + ": give MSVC or \"DIB \"");
        } else if (a == "--out") {
            out = v;
        } else if (a == "--still") {
            still = v;
        } else {
            if (!ParseFraming(v, &region)) return BadCommand("--framing " + Quoted(v) + ": give region or container");
        }
    }
    if (in.empty()) return BadCommand("--in is required");
    if (!framesGiven) return BadCommand("--frames is required");
    if (w == 0) return BadCommand("--size is required");
    if (fps == 0) return BadCommand("--fps is required");
    if (renderOnly) {
        if (!out.empty() || !still.empty()) return BadCommand("--render-only writes no file: give no --out or --still");
    } else if (out.empty()) {
        return BadCommand("--out is required (or --render-only)");
    } else if (!EndsWith(out, ".avi")) {
        return BadCommand("--out " + Quoted(out) + ": name an .avi file");
    }
    if (!still.empty() && !EndsWith(still, ".png")) return BadCommand("--still " + Quoted(still) + ": name a .png file");
    // Video 1 codes whole 4 x 4 blocks: a frame of another size cannot be stored whole.
    if (!renderOnly && codec == "MSVC" && (w % 4 != 0 || h % 4 != 0))
        return BadCommand("--size " + std::to_string(w) + "x" + std::to_string(h) +
                          ": the MSVC codec needs a width and height that are multiples of 4; \"DIB \" takes any size");

    const std::wstring base = WidenArg(in.c_str());
    const auto frameName = [&](int64_t frame) { return MakeOutputName(base, static_cast<int>(frame)); };
    if (!renderOnly) {
        // Only a frame that exists can be replaced; the folder is listed once.
        std::vector<std::wstring> inputs;
        for (int frame : simscene::ExistingFrames(base, static_cast<int>(first), static_cast<int>(last)))
            inputs.push_back(frameName(frame));
        if (const int refused = RefuseReplacingInput("--out", out, inputs)) return refused;
        if (!still.empty()) {
            if (const int refused = RefuseReplacingInput("--still", still, inputs)) return refused;
            if (WouldReplace(still, WidenArg(out.c_str()))) {
                std::fprintf(stderr, "kvrpreview: %s: --still would replace the movie %s; give another name\n",
                             Shown(still).c_str(), Shown(out).c_str());
                return kExitBadCommand;
            }
        }
    }
    FlowPtr object = NewFlow();
    if (!object) return Failed(in, "out of memory for the frame");
    loaded.object = object.get();
    const std::string& target = renderOnly ? in : out;

    BitmapIO_AVI writer;
    const std::wstring wideCodec = WidenArg(codec.c_str());
    writer.selectCodecByCC(wideCodec.c_str());
    bool opened = false;
    int64_t written = 0;
    // Frames written so far stay in the movie when a later one fails; a movie of no
    // frame is never kept, so an older one stays. The movie is ended before the failure
    // is told: what its writer said while it ended comes out when the quiet section
    // does, and the failure's line stays the run's last.
    const auto fail = [&](const std::string& path, const std::string& why) {
        if (opened) {
            QuietSection quiet(stop);
            if (written > 0)
                writer.Close();
            else
                writer.Abandon();
            stop.SetTemporary({});
            opened = false;
        }
        return Failed(path, why);
    };
    const auto stopped = [&] {
        if (opened) {
            QuietSection quiet(stop);
            writer.Abandon();
            stop.SetTemporary({});
        }
        return Stopped(target);
    };
    // Both outputs are tried before anything is read or rendered: a still that cannot be
    // written found only after the movie was closed would leave a new movie over the
    // older one and the run failed.
    if (!renderOnly) {
        const std::string failed = OpenMovie(writer, out, w, h, static_cast<int>(fps), stop);
        if (!failed.empty()) return Failed(out, failed);
        opened = true;
        if (!still.empty()) {
            const std::wstring cause = OutputFailureReason(WidenArg(still.c_str()));
            if (!cause.empty()) return fail(still, WithCause("the still cannot be written", cause));
        }
    }
    if (region) {
        // The framing reads every frame before the first render, so a frame that cannot
        // be read fails the run here, with nothing written.
        int64_t frame = first;
        std::string failedPath, failure;
        FrameShown(loaded, [&] {
            while (failure.empty() && frame <= last && !stop.Requested()) {
                const std::wstring path = frameName(frame++);
                if (path.empty()) {
                    failedPath = in;
                    failure = "no frame file name can be made from it";
                    break;
                }
                failure = LoadFrame(*object, path);
                if (failure.empty()) return true;
                failedPath = NarrowPath(path);
            }
            return false;
        });
        if (stop.Requested()) return stopped();
        if (!failure.empty()) return fail(failedPath, failure);
    }
    const float aspect = static_cast<float>(w) / static_cast<float>(h);
    ToolDisplay display([&loaded, aspect] { return new PlumeSource(&loaded, aspect, 2); }, w, h, L"");

    for (int64_t frame = first; frame <= last; ++frame) {
        if (stop.Requested()) return stopped();
        const int number = static_cast<int>(frame);
        const std::wstring path = frameName(frame);
        if (path.empty()) return fail(in, "no frame file name can be made from it");
        const std::string shown = NarrowPath(path);
        const std::string why = LoadFrame(*object, path);
        if (!why.empty()) return fail(shown, why);
        ++loaded.serial;
        display.SetText(L"frame " + std::to_wstring(number));
        display.setForceRedraw();
        const bool rendered = background ? display.RenderBackground(number) : display.RenderForeground(number);
        if (!rendered && display.timedOut) {
            // The request's thread may still call back into the display: end the process
            // without destroying it, the movie's frames so far kept.
            fail(shown, "the background render did not finish");
            std::fflush(nullptr);
            std::_Exit(kExitFailed);
        }
        if (!rendered) return fail(shown, "the preview render failed");
        if (stop.Requested()) return stopped();
        if (renderOnly) {
            std::printf("frame %d | %s rendered (%dx%d)\n", number, shown.c_str(), w, h);
            std::fflush(stdout);
            continue;
        }
        if (!WriteMovieImage(writer, display.staged, number))
            return fail(out, WithCause("the movie cannot be written", OutputCause(out, writer.FailureCause())));
        ++written;
        std::printf("frame %d | %s --> %s (%dx%d)\n", number, shown.c_str(), out.c_str(), w, h);
        std::fflush(stdout);
    }
    if (renderOnly) return kExitOk;
    if (stop.Requested()) return stopped();
    QuietSection closing(stop);
    const int closed = writer.Close();
    stop.SetTemporary({});
    opened = false;
    closing.End();
    if (closed != 1) return Failed(out, WithCause("the movie cannot be written", OutputCause(out, writer.FailureCause())));
    if (!still.empty()) {
        const std::wstring refused = RefusedOutput(still);
        if (!refused.empty()) return Failed(still, WithCause("the still cannot be written", refused));
        QuietSection saving(stop);
        const bool saved = display.staged.SaveToPNGFile(WidenArg(still.c_str()).c_str());
        saving.End();
        if (!saved) return Failed(still, WithCause("the still cannot be written", OutputCause(still, L"")));
    }
    return kExitOk;
}

/// Writes the grid as "<nx> <ny> <nz>\n" and then, x fastest, then y, then z, each
/// voxel's red, green and blue as little-endian 32-bit floats, through the atomic
/// writer. Empty, or the writer's cause of the failure.
std::wstring WriteIllumination(const PW_3D_DATA<float, SDColor>& grid, const std::string& out)
{
    AtomicFileWriter file;
    if (!file.Open(ToPath(WidenArg(out.c_str())))) return file.ErrorText();
    char head[64];
    const int headBytes = std::snprintf(head, sizeof head, "%u %u %u\n", grid.nx, grid.ny, grid.nz);
    bool ok = headBytes > 0 && file.Write(head, static_cast<size_t>(headBytes));
    std::vector<uint8_t> row(size_t{grid.nx} * 12);
    for (uint32_t z = 0; ok && z < grid.nz; ++z)
        for (uint32_t y = 0; ok && y < grid.ny; ++y) {
            for (uint32_t x = 0; x < grid.nx; ++x) {
                float rgb[3];
                std::memcpy(rgb, grid.data + size_t{z} * grid.sliceBytes + size_t{y} * grid.rowBytes +
                                     size_t{x} * PW_3D_DATA<float, SDColor>::kVoxelBytes,
                            sizeof(rgb));
                for (int c = 0; c < 3; ++c) {
                    uint32_t bits;
                    std::memcpy(&bits, &rgb[c], 4);
                    for (int b = 0; b < 4; ++b) row[size_t{x} * 12 + size_t(c) * 4 + size_t(b)] = static_cast<uint8_t>(bits >> (8 * b));
                }
            }
            ok = file.Write(row.data(), row.size());
        }
    if (ok && file.Commit()) return {};
    const std::wstring cause = file.ErrorText();
    file.Abandon();
    return cause.empty() ? L"the write failed" : cause;
}

int RunIllum(int argc, char** argv, StopSignals& stop)
{
    std::string in, out;
    LoadedFrame loaded;
    for (int i = 2; i < argc; ++i) {
        const std::string_view a = argv[i];
        if (a == "--fire") {
            const std::string wrong = ParseFire(argc, argv, i, &loaded);
            if (!wrong.empty()) return BadCommand(wrong);
            i += 2;
            continue;
        }
        if (a != "--in" && a != "--out") return BadCommand("unknown option " + Quoted(a));
        if (i + 1 >= argc) return BadCommand(std::string(a) + " lacks its value");
        (a == "--in" ? in : out) = argv[++i];
    }
    if (in.empty()) return BadCommand("--in is required");
    if (out.empty()) return BadCommand("--out is required");
    if (!EndsWith(out, ".raw")) return BadCommand("--out " + Quoted(out) + ": name a .raw file");
    if (const int refused = RefuseReplacingInput("--out", out, {WidenArg(in.c_str())})) return refused;
    FlowPtr object = NewFlow();
    if (!object) return Failed(in, "out of memory for the frame");
    const std::string why = LoadFrame(*object, WidenArg(in.c_str()));
    if (!why.empty()) return Failed(in, why);
    loaded.object = object.get();
    loaded.serial = 1;
    ToolDisplay display([&loaded] { return new PlumeSource(&loaded, 1.0f, 2); }, 64, 64, L"");
    const PW_3D_DATA<float, SDColor>* grid = display.RenderIllumination();
    if (!grid || !grid->data || grid->voxelCount == 0) return Failed(in, "the illumination map could not be rendered");
    if (stop.Requested()) return Stopped(out);
    const std::wstring refused = RefusedOutput(out);
    if (!refused.empty()) return Failed(out, WithCause("the illumination map could not be written", refused));
    std::wstring cause;
    {
        StopSignals::Quiet quiet(stop);
        cause = WriteIllumination(*grid, out);
    }
    if (!cause.empty()) return Failed(out, WithCause("the illumination map could not be written", OutputCause(out, cause)));
    return kExitOk;
}

}  // namespace

int main(int argc, char** argv)
{
    IgnoreFileSizeSignal();
    InitLocale();
    if (argc >= 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(kShortUsage, stdout);
        std::fputs(kReference, stdout);
        return kExitOk;
    }
    if (argc < 2) return BadCommand("no command given: give render, movie or illum");
    const std::string_view command = argv[1];
    if (command != "render" && command != "movie" && command != "illum")
        return BadCommand("unknown command " + Quoted(command) + ": give render, movie or illum");
    // Before the preview starts any thread of its own.
    SetAviMessageBoxCallback(TellAviMessage, nullptr);
    StopSignals stop;
    if (!stop.Start()) {
        std::fprintf(stderr, "kvrpreview: the stop signals cannot be taken over: %s\n", std::strerror(errno));
        return kExitFailed;
    }
    if (command == "render") return RunRender(argc, argv, stop);
    if (command == "movie") return RunMovie(argc, argv, stop);
    return RunIllum(argc, argv, stop);
}

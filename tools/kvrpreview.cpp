// kvrpreview: renders the GPU preview headless, through the display a host would use.
//
//   kvrpreview render (--scene sphere|plane-cube | --in <frame.kvc>) --size WxH
//              --out <f.png|f.bmp> [--quality 0-4] [--text T] [--trace <file>]
//   kvrpreview movie --in <base_.kvc> --frames <first> <last> --size WxH --fps N
//              [--codec MSVC|"DIB "] [--background] --out <f.avi> [--still <f.png>]
//   kvrpreview illum --in <frame.kvc> --out <f.raw>
//
// A movie loads each frame as the converter does, renders it through the display (in
// the foreground, or as a background request the tool waits for) and appends the image
// to the movie; the last image is also written as the still. The scene of a frame is
// described in the usage text, with every number an outside check needs.
//
// The sphere scene: a 24^3 grid holding a ball of constant smoke density 2 (radius 7
// cells, centred), shaded grey (0.9, 0.9, 0.9) with opacity 1, extinction 1 and the
// density range 0.05 to 2, no light, seen orthographically along -z so that the grid's
// unit box covers the middle half of the image; background (0, 0, 1). Its usage
// paragraph also states how the renderer reads the grid (cell-centred codes,
// interpolated, then decoded) and how finely it samples, so that an outside script
// can integrate the optical depth and compute the image.
//
// Exit codes: 0 the image was written; 1 the render or the file failed (one line
// saying which); 2 a bad command line (with the usage).
#include <algorithm>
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
#include <string>
#include <string_view>

#include "cache/FileNaming.h"
#include "core/BaseVoxelFlow.h"
#include "core/CacheRecords.h"
#include "core/ChannelMask.h"
#include "core/Factories.h"
#include "core/FieldIds.h"
#include "core/SmokeDynamicsMem.h"
#include "core/VoxelSample.h"
#include "platform/DebugTrace.h"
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
#include "tools/common/PlaneCubeScene.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitBadCommand = 2;
constexpr int kMaxSide = 4096;

constexpr int kSphereCells = 24;
constexpr float kSphereRadius = 7.0f;
constexpr float kSphereDensity = 2.0f;
constexpr float kSphereExtinction = 1.0f;
constexpr float kSphereSamplingCells = 1024.0f;

// The movie's scene; the usage text states each number.
constexpr float kBackground[3] = {0.1f, 0.12f, 0.16f};
constexpr float kSmokeGrey = 0.8f;
constexpr float kSmokeMax = 0.05f;
constexpr float kSmokeAmbient = 0.35f;
constexpr float kSmokeExtinction = 1.0f;
constexpr float kSmokeOpacity = 10.0f;
constexpr float kFireThreshold = 600.0f;  // kelvin
constexpr float kFireMin = 600.0f, kFireMax = 1200.0f;
constexpr int kBlackbodyEntries = 16;
constexpr float kFireIntensity = 2.0f, kFireOpacity = 2.0f;
constexpr float kLightFrom[3] = {-0.5f, -0.9f, 1.6f};  // in the container box, 0..1 per axis
constexpr float kEyeAzimuth = 35.0f, kEyeElevation = 25.0f, kFieldOfView = 30.0f;  // degrees
constexpr int kMaxFps = 1000;
constexpr int64_t kMaxFrames = 100000;
constexpr auto kBackgroundWait = std::chrono::minutes(10);
// Frame loads as the converter's: every kind of empty voxel marked, every channel
// wanted, loaded into the output fields.
constexpr int kEmptySelectorAll = 0xFFFFF;
constexpr ChannelMask kWantAllChannels = 0xFFFFF;
constexpr int kLoadIntoOutput = 0;

const char kUsage[] =
    "Usage: kvrpreview render (--scene sphere|plane-cube | --in <frame.kvc>) --size WxH\n"
    "                         --out <f.png|f.bmp> [--quality 0-4] [--text T] [--trace <file>]\n"
    "       kvrpreview movie --in <base_.kvc> --frames <first> <last> --size WxH --fps N\n"
    "                        [--codec MSVC|\"DIB \"] [--background] --out <f.avi> [--still <f.png>]\n"
    "       kvrpreview illum --in <frame.kvc> --out <f.raw>\n"
    "  render: renders a scene through the GPU preview (off-screen) and writes the image;\n"
    "  --in renders one cache frame as a movie's frame is rendered (below), with --text.\n"
    "  --quality: 0 best to 4 fastest (default 2). --text: the overlay text handed to the\n"
    "  scene. --trace: the preview's debug trace is appended to <file>.\n"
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
    "  movie: loads frames <first> to <last> of the cache series <base_.kvc> (files\n"
    "    <base>0001.kvc, ...), renders each (in the foreground, or with --background as a\n"
    "    background request the tool waits for) and appends it to the AVI movie (codec\n"
    "    MSVC, the default, or \"DIB \" uncompressed; N frames per second, 1 to 1000);\n"
    "    --still writes the last frame's image as PNG. One line per frame on standard\n"
    "    output; a frame that fails ends the run with 1, the frames before it kept.\n"
    "    --render-only, given instead of --out and --still, renders the frames as a\n"
    "    movie's and writes no file (to time the renders alone).\n"
    "    Each frame: one volume record over the loaded grid: smoke as density, fire from\n"
    "    temperature (kelvin = temperature x 1 + 273, shown above 600 K), the colour\n"
    "    channel; grey smoke (0.8, 0.8, 0.8), opacity 10, extinction 1, ambient 0.35,\n"
    "    density 0 to 0.05, one gradient entry, opacity curve 1; blackbody fire (colour\n"
    "    mode 2, 600 K to 1200 K, weight 1, intensity 2, opacity 2, 16 curve entries\n"
    "    evenly from 600 to 1200); one directional light, white, intensity 1,\n"
    "    no shadow map, shining from (-0.5, -0.9, 1.6) towards the centre of the\n"
    "    container box (0..1 per axis, z up); illumination on; quality 2 (render --in:\n"
    "    its --quality); a perspective view (vertical field 30 degrees) from azimuth 35\n"
    "    and elevation 25 degrees that frames the whole container;\n"
    "    background (0.1, 0.12, 0.16); the overlay text \"frame N\" at the top left.\n"
    "  illum: the illumination map of one frame's scene (as a movie frame's, above): a\n"
    "    line \"<nx> <ny> <nz>\" and then, x fastest, then y, then z, each voxel's red,\n"
    "    green and blue as little-endian 32-bit floats.\n"
    KVR_PLANE_CUBE_USAGE
    "  W and H: 1 to 4096. Exit codes: 0 written, 1 failed, 2 bad command line.\n";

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
/// changed volume data.
struct LoadedFrame {
    BaseVoxelFlow* object = nullptr;
    int serial = 0;
};

SDPoint3 Normalized(SDPoint3 v)
{
    const float length = v.Length();
    return length == 0.0f ? SDPoint3(1.0f, 0.0f, 0.0f) : v / length;
}

class PlumeSource : public GPUPWDataSource {
public:
    PlumeSource(const LoadedFrame* frame, float aspect, int quality)
        : GPUPWDataSource(false), frame_(frame), aspect_(aspect), quality_(quality)
    {
        for (int i = 0; i < kBlackbodyEntries; ++i)
            blackbody_[i] = kFireMin + (kFireMax - kFireMin) * static_cast<float>(i) / (kBlackbodyEntries - 1);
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
            r.temperatureThreshold = kFireThreshold;
        }
        if (o->channelMask & CHANNEL_COL) {
            r.sampleSelector |= SAMPLE_COLOR;
            r.colorInput = o;
            r.channelFlags |= PW_CHANNEL_COLOR;
        }

        // The unit box of the texture is the grid's box inside the container; the
        // container, scaled so that its longest side is 1, is centred on the origin.
        float container[3], scale = 0.0f;
        for (int a = 0; a < 3; ++a) {
            container[a] = o->gridAxis[a].Lmax > 0.0f ? o->gridAxis[a].Lmax : n[a] * o->voxelSize;
            scale = std::max(scale, container[a]);
        }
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

        SetView(s, container, scale);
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
        p.blackbodyWeight = 1.0f;
        p.fireGradient = white_;
        p.fireGradientCount = 1;
        p.fireOpacityCurve = one_;
        p.fireOpacityCount = 1;
        p.temperatureScale = 1.0f;
        p.temperatureMin = kFireMin;
        p.temperatureMax = kFireMax;
        p.blackbodyCurve = blackbody_;
        p.blackbodyCurveCount = kBlackbodyEntries;
        return FillShadeParamsTable(reinterpret_cast<float*>(table.data), table.byteSize / sizeof(float), p);
    }
    void BeginUpdate(float) override {}
    void EndUpdate(float) override {}
    void HostSlot9() override {}
    void HostSlot10() override {}

private:
    /// A perspective view from the three-quarter direction, far enough that the
    /// container's bounding sphere fits both the vertical and the horizontal field.
    void SetView(KVRPW_STATE& s, const float container[3], float scale) const
    {
        const float pi = 3.14159265f, rad = pi / 180.0f;
        float radius = 0.0f;
        for (int a = 0; a < 3; ++a) radius += (container[a] / scale) * (container[a] / scale);
        radius = 0.5f * std::sqrt(radius);
        const float half = 0.5f * kFieldOfView * rad;
        const float halfX = std::atan(std::tan(half) * aspect_);
        const float distance = radius / std::sin(std::min(half, halfX)) * 1.02f;
        const SDPoint3 eye(distance * std::cos(kEyeElevation * rad) * std::sin(kEyeAzimuth * rad),
                           -distance * std::cos(kEyeElevation * rad) * std::cos(kEyeAzimuth * rad),
                           distance * std::sin(kEyeElevation * rad));
        const SDPoint3 f = Normalized(-eye);
        const SDPoint3 side = Normalized(Cross(f, SDPoint3(0.0f, 0.0f, 1.0f)));
        const SDPoint3 up = Cross(side, f);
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

int BadCommand(const char* why)
{
    std::fprintf(stderr, "kvrpreview: %s\n%s", why, kUsage);
    return kExitBadCommand;
}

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

int Failed(const std::string& path, const char* why)
{
    std::fprintf(stderr, "kvrpreview: %s: %s\n", path.c_str(), why);
    return kExitFailed;
}

/// Loads one frame as the converter does; null, or why it could not.
const char* LoadFrame(BaseVoxelFlow& object, const std::wstring& path)
{
    vfCacheHeader header;
    if (object.LoadOutputHeader(path.c_str(), &header) != 1) return "the frame's cache header cannot be read";
    vfFrameIOInfo info;
    if (object.LoadOutput(path.c_str(), &info, kEmptySelectorAll, kWantAllChannels, kLoadIntoOutput) != 1)
        return "the frame's cache data cannot be read";
    return nullptr;
}

using FlowPtr = std::unique_ptr<BaseVoxelFlow, void (*)(BaseVoxelFlow*)>;

FlowPtr NewFlow()
{
    return FlowPtr(CreateSmokeDynamicsMem(), [](BaseVoxelFlow* o) { DeleteVoxelFlow(o); });
}

int RunRender(int argc, char** argv)
{
    std::string scene, in, out, trace, text;
    int w = 0, h = 0, quality = 2;
    for (int i = 2; i < argc; ++i) {
        const std::string_view a = argv[i];
        if (i + 1 >= argc) return BadCommand("an option lacks its value");
        if (a == "--scene") {
            scene = argv[++i];
        } else if (a == "--in") {
            in = argv[++i];
        } else if (a == "--size") {
            if (!ParseSize(argv[++i], &w, &h)) return BadCommand("--size must be WxH with sides of 1 to 4096");
        } else if (a == "--out") {
            out = argv[++i];
        } else if (a == "--text") {
            text = argv[++i];
        } else if (a == "--trace") {
            trace = argv[++i];
        } else if (a == "--quality") {
            const std::string_view q = argv[++i];
            if (q.size() != 1 || q[0] < '0' || q[0] > '4') return BadCommand("--quality must be 0 to 4");
            quality = q[0] - '0';
        } else {
            return BadCommand("unknown option");
        }
    }
    if (!in.empty() && !scene.empty()) return BadCommand("give --scene or --in, not both");
    if (in.empty() && scene != "sphere" && scene != "plane-cube")
        return BadCommand("--scene must be 'sphere' or 'plane-cube' (or give --in <frame.kvc>)");
    if (w == 0) return BadCommand("--size is required");
    const bool png = EndsWith(out, ".png"), bmp = EndsWith(out, ".bmp");
    if (!png && !bmp) return BadCommand("--out must name a .png or .bmp file");

    if (!trace.empty() && !GPUPWDBG_SetFile(trace.c_str())) {
        std::fprintf(stderr, "kvrpreview: %s: the trace file cannot be opened\n", trace.c_str());
        return kExitFailed;
    }
    SmokeDynamicsMem grid;
    FlowPtr object = NewFlow();
    LoadedFrame loaded;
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
        if (const char* why = LoadFrame(*object, WidenArg(in.c_str()))) return Failed(in, why);
        loaded.object = object.get();
        loaded.serial = 1;
        const float aspect = static_cast<float>(w) / static_cast<float>(h);
        makeSource = [&loaded, aspect, quality] { return new PlumeSource(&loaded, aspect, quality); };
    }
    ToolDisplay display(makeSource, w, h, WidenArg(text.c_str()));
    if (!display.RenderForeground(1) || display.staged.IsEmpty()) {
        std::fprintf(stderr, "kvrpreview: %s: the render failed\n", out.c_str());
        return kExitFailed;
    }
    const std::wstring path = WidenArg(out.c_str());
    const bool written = png ? display.staged.SaveToPNGFile(path.c_str()) : display.staged.SaveToBMPFile(path.c_str());
    if (!written) {
        std::fprintf(stderr, "kvrpreview: %s: the image could not be written\n", out.c_str());
        return kExitFailed;
    }
    return kExitOk;
}

int RunMovie(int argc, char** argv)
{
    std::string in, out, still, codec = "MSVC";
    int w = 0, h = 0;
    int64_t first = -1, last = -1, fps = 0;
    bool background = false, framesGiven = false, renderOnly = false;
    for (int i = 2; i < argc; ++i) {
        const std::string_view a = argv[i];
        if (a == "--background") {
            background = true;
            continue;
        }
        if (a == "--render-only") {
            renderOnly = true;
            continue;
        }
        if (i + 1 >= argc) return BadCommand("an option lacks its value");
        if (a == "--in") {
            in = argv[++i];
        } else if (a == "--frames") {
            if (i + 2 >= argc) return BadCommand("--frames needs <first> <last>");
            if (!ParseInt(argv[i + 1], 0, INT32_MAX, &first) || !ParseInt(argv[i + 2], 0, INT32_MAX, &last) ||
                first > last || last - first >= kMaxFrames)
                return BadCommand("--frames needs <first> <last>: whole numbers, first <= last, at most 100000 frames");
            framesGiven = true;
            i += 2;
        } else if (a == "--size") {
            if (!ParseSize(argv[++i], &w, &h)) return BadCommand("--size must be WxH with sides of 1 to 4096");
        } else if (a == "--fps") {
            if (!ParseInt(argv[++i], 1, kMaxFps, &fps)) return BadCommand("--fps must be 1 to 1000");
        } else if (a == "--codec") {
            codec = argv[++i];
            if (codec != "MSVC" && codec != "DIB ") return BadCommand("--codec must be MSVC or \"DIB \"");
        } else if (a == "--out") {
            out = argv[++i];
        } else if (a == "--still") {
            still = argv[++i];
        } else {
            return BadCommand("unknown option");
        }
    }
    if (in.empty()) return BadCommand("--in is required");
    if (!framesGiven) return BadCommand("--frames is required");
    if (w == 0) return BadCommand("--size is required");
    if (fps == 0) return BadCommand("--fps is required");
    if (renderOnly) {
        if (!out.empty() || !still.empty()) return BadCommand("--render-only writes no file: give no --out or --still");
    } else if (!EndsWith(out, ".avi")) {
        return BadCommand("--out must name an .avi file");
    }
    if (!still.empty() && !EndsWith(still, ".png")) return BadCommand("--still must name a .png file");

    const std::wstring base = WidenArg(in.c_str());
    FlowPtr object = NewFlow();
    if (!object) return Failed(in, "out of memory for the frame");
    LoadedFrame loaded;
    loaded.object = object.get();
    const float aspect = static_cast<float>(w) / static_cast<float>(h);
    ToolDisplay display([&loaded, aspect] { return new PlumeSource(&loaded, aspect, 2); }, w, h, L"");

    BitmapIO_AVI writer;
    const std::wstring wideCodec = WidenArg(codec.c_str());
    writer.selectCodecByCC(wideCodec.c_str());
    const std::wstring movie = WidenArg(out.c_str());
    bool opened = false;
    // Frames written so far stay in the movie when a later one fails.
    const auto finish = [&](int code) {
        if (opened) writer.Close();
        return code;
    };
    for (int64_t frame = first; frame <= last; ++frame) {
        const int number = static_cast<int>(frame);
        const std::wstring path = MakeOutputName(base, number);
        std::string shown = in;
        if (!path.empty()) shown = NarrowPath(path);
        if (path.empty()) return finish(Failed(in, "no frame file name can be made from it"));
        if (const char* why = LoadFrame(*object, path)) return finish(Failed(shown, why));
        ++loaded.serial;
        display.SetText(L"frame " + std::to_wstring(number));
        display.setForceRedraw();
        const bool rendered = background ? display.RenderBackground(number) : display.RenderForeground(number);
        if (!rendered && display.timedOut) {
            // The request's thread may still call back into the display: end the process
            // without destroying it, the movie's frames so far kept.
            finish(Failed(shown, "the background render did not finish"));
            std::fflush(nullptr);
            std::_Exit(kExitFailed);
        }
        if (!rendered) return finish(Failed(shown, "the preview render failed"));
        if (renderOnly) {
            std::printf("frame %d | %s rendered (%dx%d)\n", number, shown.c_str(), w, h);
            std::fflush(stdout);
            continue;
        }
        if (!opened) {
            if (!display.staged.OpenMovieFile(movie.c_str(), 0, static_cast<uint32_t>(fps), &writer))
                return Failed(out, "the movie cannot be written");
            opened = true;
        }
        if (!display.staged.WriteMovieFrame(&writer, number)) return finish(Failed(out, "the movie cannot be written"));
        if (frame == last && !still.empty()) {
            const std::wstring png = WidenArg(still.c_str());
            if (!display.staged.SaveToPNGFile(png.c_str())) return finish(Failed(still, "the still cannot be written"));
        }
        std::printf("frame %d | %s --> %s (%dx%d)\n", number, shown.c_str(), out.c_str(), w, h);
        std::fflush(stdout);
    }
    return finish(kExitOk);
}

/// Writes the grid as "<nx> <ny> <nz>\n" and then, x fastest, then y, then z, each
/// voxel's red, green and blue as little-endian 32-bit floats; into a temporary that
/// is renamed when complete.
bool WriteIllumination(const PW_3D_DATA<float, SDColor>& grid, const std::string& out)
{
    const std::string temporary = out + ".part";
    std::FILE* f = std::fopen(temporary.c_str(), "wb");
    if (!f) return false;
    bool ok = std::fprintf(f, "%u %u %u\n", grid.nx, grid.ny, grid.nz) > 0;
    for (uint32_t z = 0; ok && z < grid.nz; ++z)
        for (uint32_t y = 0; ok && y < grid.ny; ++y)
            for (uint32_t x = 0; ok && x < grid.nx; ++x) {
                float rgb[3];
                std::memcpy(rgb, grid.data + size_t{z} * grid.sliceBytes + size_t{y} * grid.rowBytes +
                                     size_t{x} * PW_3D_DATA<float, SDColor>::kVoxelBytes,
                            sizeof(rgb));
                uint8_t bytes[12];
                for (int c = 0; c < 3; ++c) {
                    uint32_t bits;
                    std::memcpy(&bits, &rgb[c], 4);
                    for (int b = 0; b < 4; ++b) bytes[c * 4 + b] = static_cast<uint8_t>(bits >> (8 * b));
                }
                ok = std::fwrite(bytes, 1, sizeof(bytes), f) == sizeof(bytes);
            }
    ok = std::fclose(f) == 0 && ok;
    if (ok) ok = std::rename(temporary.c_str(), out.c_str()) == 0;
    if (!ok) std::remove(temporary.c_str());
    return ok;
}

int RunIllum(int argc, char** argv)
{
    std::string in, out;
    for (int i = 2; i < argc; ++i) {
        const std::string_view a = argv[i];
        if (i + 1 >= argc) return BadCommand("an option lacks its value");
        if (a == "--in")
            in = argv[++i];
        else if (a == "--out")
            out = argv[++i];
        else
            return BadCommand("unknown option");
    }
    if (in.empty()) return BadCommand("--in is required");
    if (!EndsWith(out, ".raw")) return BadCommand("--out must name a .raw file");
    FlowPtr object = NewFlow();
    if (!object) return Failed(in, "out of memory for the frame");
    if (const char* why = LoadFrame(*object, WidenArg(in.c_str()))) return Failed(in, why);
    LoadedFrame loaded;
    loaded.object = object.get();
    loaded.serial = 1;
    ToolDisplay display([&loaded] { return new PlumeSource(&loaded, 1.0f, 2); }, 64, 64, L"");
    const PW_3D_DATA<float, SDColor>* grid = display.RenderIllumination();
    if (!grid || !grid->data || grid->voxelCount == 0) return Failed(in, "the illumination map could not be rendered");
    if (!WriteIllumination(*grid, out)) return Failed(out, "the illumination map could not be written");
    return kExitOk;
}

}  // namespace

int main(int argc, char** argv)
{
    InitLocale();
    if (argc >= 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(kUsage, stdout);
        return kExitOk;
    }
    if (argc >= 2 && std::strcmp(argv[1], "render") == 0) return RunRender(argc, argv);
    if (argc >= 2 && std::strcmp(argv[1], "movie") == 0) return RunMovie(argc, argv);
    if (argc >= 2 && std::strcmp(argv[1], "illum") == 0) return RunIllum(argc, argv);
    return BadCommand("the command must be 'render', 'movie' or 'illum'");
}

// kvrpreview: renders the GPU preview headless, through the display a host would use.
//
//   kvrpreview render --scene sphere --size WxH --out <f.png|f.bmp> [--quality 0-4]
//              [--text T] [--trace <file>]
//
// The sphere scene: a 24^3 grid holding a ball of constant smoke density 2 (radius 7
// cells, centred), shaded grey (0.9, 0.9, 0.9) with opacity 1 and the density range
// 0.05 to 2, no light, seen orthographically along -z so that the grid's unit box
// covers the middle half of the image; background (0, 0, 1).
//
// Exit codes: 0 the image was written; 1 the render or the file failed (one line
// saying which); 2 a bad command line (with the usage).
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "core/FieldIds.h"
#include "core/SmokeDynamicsMem.h"
#include "core/VoxelSample.h"
#include "platform/DebugTrace.h"
#include "platform/WideString.h"
#include "preview/Buffer3D.h"
#include "preview/KvrImage.h"
#include "preview/PWDataSource.h"
#include "preview/PWDisplay.h"
#include "preview/ShadeParamsTable.h"
#include "preview/ShadingTypes.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitBadCommand = 2;
constexpr int kMaxSide = 4096;

constexpr int kSphereCells = 24;
constexpr float kSphereRadius = 7.0f;
constexpr float kSphereDensity = 2.0f;

const char kUsage[] =
    "Usage: kvrpreview render --scene sphere --size WxH --out <f.png|f.bmp> [--quality 0-4]\n"
    "                         [--text T] [--trace <file>]\n"
    "  Renders a scene through the GPU preview (off-screen) and writes the image.\n"
    "  --quality: 0 best to 4 fastest (default 2). --text: the overlay text handed to the\n"
    "  scene. --trace: the preview's debug trace is appended to <file>.\n"
    "  sphere: a 24x24x24 grid (unit box) holding smoke density 2 inside the ball of\n"
    "    radius 7 cells around its centre, 0 elsewhere; grey smoke (0.9, 0.9, 0.9),\n"
    "    opacity 1, density range 0.05 to 2, one gradient entry, no light; orthographic\n"
    "    along -z, the box covering the middle half of the image; background (0, 0, 1).\n"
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
        const float projection[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, -1, 0, -0.5f, -0.5f, 0.5f, 1};
        s.views[0] = PW_MATRIX(projection);
        s.views[1] = PW_MATRIX::Identity;
        s.volumeShown = 1;
        s.marchForward = 1;
        s.quality = quality_;
        s.background = SDColor(0.0f, 0.0f, 1.0f);
        s.setSamplingStep(SDPoint3(kSphereCells, kSphereCells, kSphereCells), 1.0f);
        return 1;
    }
    bool GetShaderParams(KVRBUF3DBase& table, int32_t, bool) override
    {
        ShadeParams p;
        p.smokeOn = 1;
        p.smokeOpacity = 1.0f;
        p.smokeGradient = gradient_;
        p.smokeGradientCount = 1;
        p.smokeOpacityCurve = curve_;
        p.smokeOpacityCount = 1;
        p.smokeMin = 0.05f;
        p.smokeMax = 2.0f;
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

/// The tool's display: its view is the requested size, and the export only keeps a
/// copy of the image the render left (the file is written after Render returned).
class ToolDisplay : public PW_DISPLAY {
public:
    ToolDisplay(SmokeDynamicsMem* grid, int w, int h, int quality, std::wstring text)
        : PW_DISPLAY(nullptr, &caller_, KVRPW_STATE::AccessorDefault, new SphereSource(grid, quality), nullptr,
                     nullptr, nullptr, nullptr, nullptr, nullptr),
          grid_(grid), width_(w), height_(h), quality_(quality), text_(std::move(text))
    {
    }
    void GetFrameTxt(wchar_t* buffer) override
    {
        PW_DISPLAY::GetFrameTxt(buffer);
        text_.copy(buffer, std::min<size_t>(text_.size(), kFrameTextChars - 1));
    }
    void HostOperation() override {}
    bool DoMakingPWDuringSim() const override { return true; }
    bool ExportPreview(bool, int) override
    {
        staged.Release();
        if (!LastImage().IsEmpty()) LastImage().CopyTo(&staged);
        return true;
    }
    GPUPWDataSource* GetDataSource(void*) override { return new SphereSource(grid_, quality_); }
    void GetPWInfo(PWInfo* info, int) override
    {
        *info = PWInfo{};
        info->imageWidth = info->surfaceWidth = info->cropRight = width_;
        info->imageHeight = info->surfaceHeight = info->cropBottom = height_;
    }
    bool RenderForeground(int frame) { return Render(nullptr, true, 0.0f, frame); }

    KVRIMG staged;

private:
    std::recursive_mutex caller_;
    SmokeDynamicsMem* grid_;
    int width_, height_, quality_;
    std::wstring text_;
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

}  // namespace

int main(int argc, char** argv)
{
    InitLocale();
    if (argc >= 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(kUsage, stdout);
        return kExitOk;
    }
    if (argc < 2 || std::strcmp(argv[1], "render") != 0) return BadCommand("the command must be 'render'");
    std::string scene, out, trace, text;
    int w = 0, h = 0, quality = 2;
    for (int i = 2; i < argc; ++i) {
        const std::string_view a = argv[i];
        if (i + 1 >= argc) return BadCommand("an option lacks its value");
        if (a == "--scene")
            scene = argv[++i];
        else if (a == "--size") {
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
    if (scene != "sphere") return BadCommand("--scene must be 'sphere'");
    if (w == 0) return BadCommand("--size is required");
    const bool png = EndsWith(out, ".png"), bmp = EndsWith(out, ".bmp");
    if (!png && !bmp) return BadCommand("--out must name a .png or .bmp file");

    if (!trace.empty() && !GPUPWDBG_SetFile(trace.c_str())) {
        std::fprintf(stderr, "kvrpreview: %s: the trace file cannot be opened\n", trace.c_str());
        return kExitFailed;
    }
    SmokeDynamicsMem grid;
    MakeSphere(grid);
    if (!grid.fieldData[FIELD_OUT_SMOKE]) {
        std::fprintf(stderr, "kvrpreview: %s: out of memory for the scene\n", out.c_str());
        return kExitFailed;
    }
    ToolDisplay display(&grid, w, h, quality, WidenArg(text.c_str()));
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

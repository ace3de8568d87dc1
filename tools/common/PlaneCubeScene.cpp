#include "tools/common/PlaneCubeScene.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "core/ChannelMask.h"
#include "core/FieldIds.h"
#include "core/SDBox.h"
#include "core/SmokeDynamicsMem.h"
#include "core/VoxelSample.h"
#include "preview/Buffer3D.h"
#include "preview/Mesh.h"
#include "preview/PWDataSource.h"
#include "preview/PWState.h"
#include "preview/PWUnitBoxScene.h"
#include "preview/PreviewMatrix.h"
#include "preview/ShadeParamsTable.h"
#include "preview/ShadingTypes.h"

namespace {

// The numbers of KVR_PLANE_CUBE_USAGE, world units, z up.
constexpr float kPlaneHalf = 400.0f, kPlaneZ = 0.0f;
constexpr float kPlaneColour[3] = {0.8f, 0.8f, 0.8f};
constexpr float kCubeLo[3] = {-80.0f, -80.0f, 120.0f}, kCubeHi[3] = {80.0f, 80.0f, 280.0f};
constexpr float kCubeColour[3] = {0.9f, 0.45f, 0.15f};
constexpr float kLightTravel[3] = {1.0f, 0.5f, -1.5f};
constexpr float kEye[3] = {-240.0f, -800.0f, 640.0f}, kTarget[3] = {60.0f, -20.0f, 80.0f};
constexpr float kFieldOfView = 40.0f;  // degrees, vertical
constexpr float kNear = 100.0f, kFar = 4000.0f;
constexpr float kBackground[3] = {0.25f, 0.3f, 0.4f};
// The empty volume: its unit box is the cube x, y -400..400, z 0..800, so that world
// and unit box differ by a uniform scale and directions carry over unchanged.
constexpr int kCells = 8;
constexpr float kBoxLo[3] = {-400.0f, -400.0f, 0.0f}, kBoxSide = 800.0f;

SDPoint3 Point(const float p[3]) { return SDPoint3(p[0], p[1], p[2]); }

SDPoint3 Unit(SDPoint3 v)
{
    const float length = v.Length();
    return length == 0.0f ? SDPoint3(1.0f, 0.0f, 0.0f) : v / length;
}

struct Quad {
    SDPoint3 corners[4];  ///< counter-clockwise seen from the side its normal points to
    SDPoint3 normal;
};

/// One mesh of flat quads in one part: four vertices a quad, each with the quad's
/// normal. Null when its storage cannot be had.
PW_MESH* NewMesh(const std::vector<Quad>& quads, const float colour[3])
{
    unsigned counts[PW_MESH::kMaxParts] = {};
    counts[0] = static_cast<unsigned>(2 * quads.size());
    SDBox box(quads[0].corners[0], quads[0].corners[0]);
    for (const Quad& q : quads)
        for (const SDPoint3& c : q.corners)
            for (int a = 0; a < 3; ++a) {
                box.min[a] = std::min(box.min[a], c[a]);
                box.max[a] = std::max(box.max[a], c[a]);
            }
    const float identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    auto* mesh = new (std::nothrow) PW_MESH(static_cast<unsigned>(4 * quads.size()), 1, counts, identity, box);
    if (!mesh) return nullptr;
    SDPoint3* vertices = nullptr;
    SDPoint3** normals = nullptr;
    unsigned** indices = nullptr;
    if (!mesh->GetBuffers(&vertices, &normals, &indices)) {
        delete mesh;
        return nullptr;
    }
    for (size_t q = 0; q < quads.size(); ++q) {
        const unsigned base = static_cast<unsigned>(4 * q);
        for (unsigned k = 0; k < 4; ++k) {
            vertices[base + k] = quads[q].corners[k];
            normals[0][base + k] = quads[q].normal;
        }
        const unsigned triangles[6] = {base, base + 1, base + 2, base, base + 2, base + 3};
        std::memcpy(indices[0] + 6 * q, triangles, sizeof triangles);
    }
    std::memcpy(mesh->colour, colour, 3 * sizeof(float));
    mesh->colour[3] = 1.0f;
    return mesh;
}

/// The plane followed by the cube; null when either cannot be made.
PW_MESH* NewChain()
{
    const float h = kPlaneHalf, z = kPlaneZ;
    PW_MESH* plane = NewMesh({{{{-h, -h, z}, {h, -h, z}, {h, h, z}, {-h, h, z}}, {0, 0, 1}}}, kPlaneColour);
    const float x0 = kCubeLo[0], y0 = kCubeLo[1], z0 = kCubeLo[2];
    const float x1 = kCubeHi[0], y1 = kCubeHi[1], z1 = kCubeHi[2];
    PW_MESH* cube = NewMesh(
        {
            {{{x0, y0, z1}, {x1, y0, z1}, {x1, y1, z1}, {x0, y1, z1}}, {0, 0, 1}},
            {{{x0, y1, z0}, {x1, y1, z0}, {x1, y0, z0}, {x0, y0, z0}}, {0, 0, -1}},
            {{{x1, y0, z0}, {x1, y1, z0}, {x1, y1, z1}, {x1, y0, z1}}, {1, 0, 0}},
            {{{x0, y1, z0}, {x0, y0, z0}, {x0, y0, z1}, {x0, y1, z1}}, {-1, 0, 0}},
            {{{x1, y1, z0}, {x0, y1, z0}, {x0, y1, z1}, {x1, y1, z1}}, {0, 1, 0}},
            {{{x0, y0, z0}, {x1, y0, z0}, {x1, y0, z1}, {x0, y0, z1}}, {0, -1, 0}},
        },
        kCubeColour);
    if (!plane || !cube) {
        delete plane;
        delete cube;
        return nullptr;
    }
    plane->Add(cube);
    return plane;
}

/// The directional light. Its shadow map looks down the light frame's -z axis (the
/// travel) with the frame given in world space: shadowView takes the light frame to
/// the world, frameC the world to the light frame.
PW_Light DirectionalLight(const KVRPW_STATE& s)
{
    const SDPoint3 travel = Unit(Point(kLightTravel));
    const SDMatrix3& grid = s.transforms[PW_T3T0T1];
    // A position is part of every light; a directional one only needs it placed
    // against its travel, outside the unit box.
    PW_Light light = PWDefaultIMLight(0x2, SDPoint3(0.5f, 0.5f, 0.5f) - travel * 2.0f, grid);
    light.type = 2;
    light.direction = travel;  // the unit box and the world differ by a uniform scale
    const SDPoint3 z = -travel;
    const SDPoint3 helper = std::fabs(z.z) < 0.9f ? SDPoint3(0.0f, 0.0f, 1.0f) : SDPoint3(1.0f, 0.0f, 0.0f);
    const SDPoint3 x = Unit(Cross(helper, z));
    const SDPoint3 y = Cross(z, x);
    light.shadowView = SDMatrix3(x, y, z, light.position * grid);
    light.frameC = Inverse(light.shadowView);
    return light;
}

/// The standard look-at view and perspective projection, column-major (a point is a
/// column on the right), as the preview's views take them.
void SetCamera(KVRPW_STATE& s, float aspect)
{
    const SDPoint3 eye = Point(kEye);
    const SDPoint3 f = Unit(Point(kTarget) - eye);
    const SDPoint3 side = Unit(Cross(f, SDPoint3(0.0f, 0.0f, 1.0f)));
    const SDPoint3 up = Cross(side, f);
    const float view[16] = {side.x, up.x, -f.x, 0, side.y, up.y, -f.y, 0, side.z, up.z, -f.z, 0,
                            -Dot(side, eye), -Dot(up, eye), Dot(f, eye), 1};
    const float focal = 1.0f / std::tan(0.5f * kFieldOfView * 3.14159265f / 180.0f);
    const float projection[16] = {focal / aspect, 0, 0, 0, 0, focal, 0, 0, 0, 0, (kNear + kFar) / (kNear - kFar), -1,
                                  0, 0, 2.0f * kNear * kFar / (kNear - kFar), 0};
    s.views[0] = PW_MATRIX(projection);
    s.views[1] = PW_MATRIX(view);
}

class PlaneCubeSource final : public GPUPWDataSource {
public:
    PlaneCubeSource(SmokeDynamicsMem* grid, int quality, float aspect)
        : GPUPWDataSource(false), grid_(grid), quality_(quality), aspect_(aspect)
    {
    }

    bool SampleDeformed(int32_t, float*, SDPoint3*) override { return true; }
    bool SampleValue(int32_t, float*, SDPoint3*) override { return true; }
    /// The chain never changes: it is fetched once per state.
    bool MeshesChanged(const PWSceneItems&, int32_t, bool, int32_t*) override { return !fetched_; }
    void GetMeshes(const PWSceneItems&, int32_t, bool, PW_MESH** chain) override
    {
        // Called on the preview's threads: no exception may leave it.
        try {
            *chain = NewChain();
        } catch (...) {
            *chain = nullptr;
        }
        fetched_ = *chain != nullptr;
    }
    int32_t Update(float, float, uint32_t, bool*) override
    {
        KVRPW_STATE& s = *State();
        if (s.records) return 0;
        s.records = static_cast<PW_VolumeRecord*>(std::calloc(1, sizeof(PW_VolumeRecord)));
        if (!s.records) return -1;
        s.sceneItems.assign(1, nullptr);
        PW_VolumeRecord& r = s.records[0];
        r.grid = grid_;
        r.sampleSelector = SAMPLE_SMOKE;
        for (uint64_t& d : s.gridDimensions) d = kCells;
        for (int i = 0; i < 4; ++i) s.transforms[i] = SDMatrix3::Identity;
        s.transforms[PW_T0] = SDMatrix3(SDPoint3(kBoxSide, 0, 0), SDPoint3(0, kBoxSide, 0), SDPoint3(0, 0, kBoxSide),
                                        Point(kBoxLo));
        s.PopulateComplexMatrices();
        s.PopulateInverseMatrices();
        r.lights[0] = DirectionalLight(s);
        r.lightCount = 1;
        SetCamera(s, aspect_);
        // The lights and shadow maps are made with the volume: it is drawn, showing nothing.
        s.volumeShown = 1;
        s.meshesShown = 1;
        s.illumination = 1;  // the shadow maps are rendered only with it
        s.marchForward = 1;
        s.quality = quality_;
        s.background = SDColor(kBackground[0], kBackground[1], kBackground[2]);
        s.setSamplingStep(SDPoint3(kCells, kCells, kCells), 1.0f);
        return 1;
    }
    bool GetShaderParams(KVRBUF3DBase& table, int32_t, bool) override
    {
        const ShadeParams p = PlainSmokeShading(gradient_, curve_);
        return FillShadeParamsTable(reinterpret_cast<float*>(table.data), table.byteSize / sizeof(float), p);
    }
    void BeginUpdate(float) override {}
    void EndUpdate(float) override {}
    void HostSlot9() override {}
    void HostSlot10() override {}

private:
    SmokeDynamicsMem* grid_;
    int quality_;
    float aspect_;
    bool fetched_ = false;
    SDAColor gradient_[1] = {{0.9f, 0.9f, 0.9f, 1.0f}};
    float curve_[1] = {1.0f};
};

}  // namespace

PlaneCubeScene::PlaneCubeScene() = default;
PlaneCubeScene::~PlaneCubeScene() = default;

bool PlaneCubeScene::Make()
{
    try {
        grid_ = std::make_unique<SmokeDynamicsMem>();
        grid_->AllocateChannelFields(kCells, kCells, kCells, kCells, kCells, kCells, 1.0f, CHANNEL_SMOKE);
    } catch (...) {
        grid_.reset();
        return false;
    }
    auto* smoke = static_cast<float*>(grid_->fieldData[FIELD_OUT_SMOKE]);
    if (!smoke) return false;
    std::fill(smoke, smoke + kCells * kCells * kCells, 0.0f);
    return true;
}

GPUPWDataSource* PlaneCubeScene::NewSource(int quality, float aspect) const
{
    return new PlaneCubeSource(grid_.get(), quality, aspect);
}

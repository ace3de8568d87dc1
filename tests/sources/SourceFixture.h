// A real object with a fixed grid and every simulation field, as the source tests use
// it: operation 78 has run, dt, stepCount and threadCount are set, and both transforms
// are the identity (they start zero).
#pragma once

#include <cstdint>
#include <memory>
#include <random>

#include "core/SmokeDynamicsMem.h"
#include "support/RecordingHost.h"
#include "support/SceneNodeDoubles.h"

namespace sourcetest {

struct Scene {
    RecordingHost host;
    std::unique_ptr<SmokeDynamicsMem> o = std::make_unique<SmokeDynamicsMem>();

    /// A fixed grid of n cells per axis (voxel size v); the container is centred on x
    /// and y, so cell x holds p.x in [x v - n v / 2, (x + 1) v - n v / 2).
    explicit Scene(int nx = 8, int ny = 8, int nz = 8, float v = 1.0f, float dt = 0.5f)
    {
        o->SetHost(&host);
        const bool ok = o->AllocateSimulationFields(nx, ny, nz, nx * v, ny * v, nz * v, v, false, true, 0);
        if (!ok) throw std::runtime_error("fields");
        o->dt = dt;
        o->stepCount = 1;
        o->threadCount = 1;
        o->simToWorld = SDMatrix3::Identity;
        o->worldToSim = SDMatrix3::Identity;
    }

    float* F(FieldId id) { return o->GetField(id); }
    uint16_t* U(FieldId id) { return o->GetFieldU16(id); }
    int64_t Index(int x, int y, int z) const { return x * o->strideX + int64_t{y} * o->Nz() + z; }
    /// Centre of cell (x, y, z) in simulation space.
    SDPoint3 Centre(int x, int y, int z) const
    {
        const float v = o->voxelSize;
        return {(x + 0.5f) * v - o->halfLmax.x, (y + 0.5f) * v - o->halfLmax.y, (z + 0.5f) * v};
    }
    /// The box of cells lo..hi, a tenth of a voxel inside their faces.
    SDBox CellBox(int x0, int y0, int z0, int x1, int y1, int z1) const
    {
        const SDPoint3 lo = Centre(x0, y0, z0), hi = Centre(x1, y1, z1);
        const float h = 0.4f * o->voxelSize;
        return SDBox({lo.x - h, lo.y - h, lo.z - h}, {hi.x + h, hi.y + h, hi.z + h});
    }

    /// Random values in every float field and colour; flags 0.
    void Randomise(uint32_t seed, float fuelSign = 1.0f)
    {
        std::mt19937 rng(seed);
        std::uniform_real_distribution<float> u(0.05f, 0.95f);
        const int64_t n = o->cellCount;
        for (FieldId id : {FIELD_SMOKE, FIELD_TEMPERATURE, FIELD_OXYGEN, FIELD_VELOCITY_X, FIELD_VELOCITY_Y,
                           FIELD_VELOCITY_Z}) {
            float* f = F(id);
            for (int64_t i = 0; i < n; ++i) f[i] = u(rng);
        }
        float* fuel = F(FIELD_FUEL);
        for (int64_t i = 0; i < n; ++i) fuel[i] = fuelSign * u(rng);
        for (FieldId id : {FIELD_COLOR_R, FIELD_COLOR_G, FIELD_COLOR_B}) {
            uint16_t* c = U(id);
            for (int64_t i = 0; i < n; ++i) c[i] = static_cast<uint16_t>(u(rng) * 65535.0f);
        }
    }
};

}  // namespace sourcetest

#include <filesystem>
#include <stdlib.h>

namespace sourcetest {

/// A folder of its own under the temporary folder, removed with its content.
class ScratchDir {
public:
    ScratchDir()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "kvrsrc-XXXXXX").string();
        if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    }
    ~ScratchDir()
    {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

}  // namespace sourcetest

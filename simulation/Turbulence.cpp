// The turbulence noise of one cell for the host: the same octave sums as the force
// stage's noise, at the cell's corner, optionally in world space.
#include "core/SDMatrix3.h"
#include "simulation/PerlinNoise.h"
#include "simulation/StepSupport.h"

SDPoint3* SmokeDynamicsMem::GetTurbulence(SDPoint3* out, int i, int j, int k)
{
    if (out == nullptr) return out;
    const float vs = voxelSize;
    // In 64 bits: a host's index far outside the grid must not overflow the sum.
    SDPoint3 p{static_cast<float>(int64_t{i} + gridCells[0].N0) * vs, static_cast<float>(int64_t{j} + gridCells[1].N0) * vs,
               static_cast<float>(int64_t{k} + gridCells[2].N0) * vs};
    if (gridMotion || useSimToWorld) p = PointTransform(p, simToWorld);
    if (noiseSize > 0.0f) {
        p.x /= noiseSize;
        p.y /= noiseSize;
        p.z /= noiseSize;
    }
    const float q[3] = {p.x, p.y, p.z};
    float t[3];
    TurbulenceNoise4(q, noisePhase, noiseOctaves, t);
    *out = SDPoint3{t[0], t[1], t[2]};
    return out;
}

void SmokeDynamicsMem::AddTurbulenceAt(int i, int j, int k, const SDPoint3& factors)
{
    if (i < 0 || j < 0 || k < 0 || i >= Nx() || j >= Ny() || k >= Nz()) return;
    if (!fieldData[FIELD_VELOCITY_X] || !fieldData[FIELD_VELOCITY_Y] || !fieldData[FIELD_VELOCITY_Z]) return;
    SDPoint3 t;
    GetTurbulence(&t, i, j, k);
    const uint64_t index = static_cast<uint64_t>(int64_t{i} * strideX + int64_t{j} * Nz() + k);
    SDPoint3 v;
    GetSimVelocity(index, v);
    v.x += t.x * dt * factors.x;
    v.y += t.y * dt * factors.y;
    v.z += t.z * dt * factors.z;
    SetSimVelocity(index, v);
}

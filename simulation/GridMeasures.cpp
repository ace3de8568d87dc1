// Grid measures for the frame loop and the texture reset of the texture cycling.
#include <algorithm>
#include <cmath>

#include "simulation/ResetTextureCoordSet.h"
#include "simulation/StepSupport.h"

void SmokeDynamicsMem::GetVmax(float* maxSpeed, double* totalSmoke)
{
    const float* vx = step::F(*this, FIELD_VELOCITY_X);
    const float* vy = step::F(*this, FIELD_VELOCITY_Y);
    const float* vz = step::F(*this, FIELD_VELOCITY_Z);
    const float* smoke = step::F(*this, FIELD_SMOKE);
    float largest = 0.0f;
    double sum = 0.0;
    // All three components are needed: a grid with velocity x alone has no speed to give.
    if (vx && vy && vz) {
        const int64_t cells = cellCount;
        for (int64_t i = 0; i < cells; ++i) {
            const float s = vx[i] * vx[i] + vy[i] * vy[i] + vz[i] * vz[i];
            largest = std::max(largest, s);  // a NaN speed is passed over
        }
        if (smoke)
            for (int64_t i = 0; i < cells; ++i) sum += smoke[i];
    }
    if (maxSpeed) *maxSpeed = std::sqrt(largest);
    if (totalSmoke) *totalSmoke = sum;
}

void ResetTextureCoordSet(float* x, float* y, float* z, int nx, int ny, int nz, int n0x, int n0y, int n0z,
                          float voxelSize)
{
    if (nx <= 0 || ny <= 0 || nz <= 0) return;
    const float h = voxelSize;
    int64_t c = 0;
    for (int i = 0; i < nx; ++i) {
        const float px = static_cast<float>(n0x) * h + static_cast<float>(i) * h;
        for (int j = 0; j < ny; ++j) {
            const float py = static_cast<float>(n0y) * h + static_cast<float>(j) * h;
            for (int k = 0; k < nz; ++k, ++c) {
                if (x) x[c] = px;
                if (y) y[c] = py;
                if (z) z[c] = static_cast<float>(n0z) * h + static_cast<float>(k) * h;
            }
        }
    }
}

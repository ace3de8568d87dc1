// Removes the velocity component that points into an obstacle next to a fluid voxel,
// keeping the speed, and blends in the obstacle's own velocity.
#include <cmath>

#include "simulation/StepSupport.h"

void SmokeDynamicsMem::ConstrainVelocityAtObstacles(int threadIndex, int threadCount)
{
    const int t = threadIndex, n = threadCount;
    const uint16_t* flags = step::U16(*this, FIELD_FLAGS);
    float* v[3] = {step::F(*this, FIELD_VELOCITY_X), step::F(*this, FIELD_VELOCITY_Y),
                   step::F(*this, FIELD_VELOCITY_Z)};
    // Without flags or any velocity component nothing changes, but the closing barrier still runs.
    if (flags && v[0] && v[1] && v[2]) {
        const int nx = Nx(), ny = Ny(), nz = Nz();
        const int64_t sx = strideX;
        const int count[3] = {nx, ny, nz};
        step::ForPlanes(*this, t, n, 1, [&](int x) {
            for (int y = 1; y < ny - 1; ++y) {
                for (int z = 1; z < nz - 1; ++z) {
                    const int64_t i = int64_t{x} * sx + int64_t{y} * nz + z;
                    const uint16_t f = flags[i];
                    // An obstacle voxel is no fluid voxel, even with a stale 0x01: it is read here as a
                    // neighbour, so it must never be written.
                    if (!(f & VOXEL_NEAR_OBSTACLE) || (f & VOXEL_SOLID_OR_SOURCE)) continue;
                    const int at[3] = {x, y, z};
                    int lo[3], hi[3];
                    for (int a = 0; a < 3; ++a) {
                        // The window leaves out the layer at index 1 for a voxel at 2, and the
                        // layer at count - 2 for one at count - 3.
                        lo[a] = at[a] == 2 ? 0 : -1;
                        hi[a] = at[a] == count[a] - 3 ? 0 : 1;
                    }
                    int found = 0;
                    int normal[3] = {0, 0, 0};
                    int64_t last = -1;
                    // The centre lies in the window at offset (0, 0, 0) and adds nothing to the
                    // normal.
                    for (int a = lo[0]; a <= hi[0]; ++a)
                        for (int b = lo[1]; b <= hi[1]; ++b)
                            for (int c = lo[2]; c <= hi[2]; ++c) {
                                const int64_t j = i + a * sx + int64_t{b} * nz + c;
                                if (!(flags[j] & VOXEL_OBSTACLE)) continue;
                                ++found;
                                // The normal sums offsets pointing away from each obstacle
                                // neighbour: one obstacle at (+1, 0, 0) gives (-1, 0, 0).
                                normal[0] -= a;
                                normal[1] -= b;
                                normal[2] -= c;
                                // Only the last obstacle in scan order, greatest a, then b, then
                                // c, lends its velocity below.
                                last = j;
                            }
                    if (found == 0) continue;
                    // Obstacles on opposite sides cancel out, and the voxel is stopped.
                    if (normal[0] == 0 && normal[1] == 0 && normal[2] == 0) {
                        v[0][i] = v[1][i] = v[2][i] = 0.0f;
                        continue;
                    }
                    const float len = std::sqrt(float(normal[0] * normal[0] + normal[1] * normal[1] +
                                                      normal[2] * normal[2]));
                    const float nh[3] = {normal[0] / len, normal[1] / len, normal[2] / len};
                    const float u[3] = {v[0][i], v[1][i], v[2][i]};
                    // t = (n x v) x n: v without its part along n.
                    const float c1[3] = {nh[1] * u[2] - nh[2] * u[1], nh[2] * u[0] - nh[0] * u[2],
                                         nh[0] * u[1] - nh[1] * u[0]};
                    // For a unit n this is u minus its component along n.
                    const float tg[3] = {c1[1] * nh[2] - c1[2] * nh[1], c1[2] * nh[0] - c1[0] * nh[2],
                                         c1[0] * nh[1] - c1[1] * nh[0]};
                    const float tLen = std::sqrt(tg[0] * tg[0] + tg[1] * tg[1] + tg[2] * tg[2]);
                    // A velocity along the normal, or a zero one, is left as it is.
                    if (!(tLen > 0.0f)) continue;
                    const float speed = std::sqrt(u[0] * u[0] + u[1] * u[1] + u[2] * u[2]);
                    // The tangent is stretched back to the full speed, so only the direction
                    // changes.
                    const float vp[3] = {tg[0] * speed / tLen, tg[1] * speed / tLen, tg[2] * speed / tLen};
                    const float w[3] = {v[0][last], v[1][last], v[2][last]};
                    const float vpLen = std::sqrt(vp[0] * vp[0] + vp[1] * vp[1] + vp[2] * vp[2]);
                    const float wLen = std::sqrt(w[0] * w[0] + w[1] * w[1] + w[2] * w[2]);
                    float out[3] = {0.0f, 0.0f, 0.0f};
                    // Each velocity is weighted by its own length: vp = (0, 2, 0) and w = (0, 0,
                    // 1) give (0, 4, 1) / 3.
                    if (vpLen > 0.0f)
                        for (int a = 0; a < 3; ++a) out[a] += vp[a] * vpLen;
                    if (wLen > 0.0f)
                        for (int a = 0; a < 3; ++a) out[a] += w[a] * wLen;
                    const float sum = vpLen + wLen;
                    if (sum > 0.0f)
                        for (int a = 0; a < 3; ++a) out[a] /= sum;
                    for (int a = 0; a < 3; ++a) v[a][i] = out[a];
                }
            }
        });
    }
    // Every thread reaches this barrier, which runs the cancel check with the whole team's count.
    Sync(t, n, [&] { CheckCancel(0, n); });
}

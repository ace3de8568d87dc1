// Which channels hold data, found the way the force stage finds them: interior voxels
// outside obstacles and walls, a scalar counting when its magnitude exceeds 1e-6, the
// colour when any component is not 0.
#include <cmath>

#include "simulation/StepSupport.h"

void SmokeDynamicsMem::RebuildActiveChannels(int threadIndex, int threadCount)
{
    const int t = threadIndex, n = threadCount;
    const uint16_t* flags = step::U16(*this, FIELD_FLAGS);
    const struct {
        const float* values;
        uint32_t bit;
    } scalars[4] = {{step::F(*this, FIELD_SMOKE), CHANNEL_SMOKE},
                    {step::F(*this, FIELD_FUEL), CHANNEL_FIRE},
                    {step::F(*this, FIELD_OXYGEN), CHANNEL_OXY},
                    {step::F(*this, FIELD_TEMPERATURE), CHANNEL_TEMP}};
    const uint16_t* rgb[3] = {step::U16(*this, FIELD_COLOR_R), step::U16(*this, FIELD_COLOR_G),
                              step::U16(*this, FIELD_COLOR_B)};
    uint32_t wanted = 0;
    for (const auto& s : scalars)
        if (s.values) wanted |= s.bit;
    if (rgb[0] || rgb[1] || rgb[2]) wanted |= CHANNEL_COL;
    uint32_t found = 0;
    const int ny = Ny(), nz = Nz();
    step::ForPlanes(*this, t, n, 1, [&](int x) {
        if ((found & wanted) == wanted) return;  // nothing left to find
        for (int y = 1; y < ny - 1; ++y) {
            const int64_t row = int64_t{x} * strideX + int64_t{y} * nz;
            for (int64_t i = row + 1; i < row + nz - 1; ++i) {
                if (flags && (flags[i] & VOXEL_SOLID)) continue;
                for (const auto& s : scalars)
                    if (s.values && std::fabs(s.values[i]) > 1e-6f) found |= s.bit;
                for (const uint16_t* c : rgb)
                    if (c && c[i] != 0) found |= CHANNEL_COL;
            }
        }
    });
    if (found) activeChannels.fetch_or(found, std::memory_order_relaxed);
}

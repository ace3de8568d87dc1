// The bridge fill against a cell-by-cell reference: both simulations read through their
// own nearest-voxel lookup at the transformed cell centre, blended as one cell. Every
// channel must match bit for bit, under rotating, permuting, scaling and degenerate
// transforms (the fill takes per-axis shortcuts for transforms that do not mix axes).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "SourceFixture.h"

namespace KVR_UNITY_ID {

using sourcetest::Scene;

// Copies the float's raw bit pattern into an integer. Comparing these patterns makes NaN equal to
// a NaN with the same bits, and tells +0 from -0, neither of which operator== does.
uint32_t Bits(float v)
{
    uint32_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

struct FillCase {
    const char* name;
    SDMatrix3 worldToA, worldToB, rotationA, rotationB;
    int axis, inverted;
    uint32_t channels;
};

// Each of these goes into one matrix entry, to check that non-finite coordinates and products
// still come out bit-identical to the reference.
const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

TEST(NSimBridgeFill, EveryChannelMatchesAWholeCellReferenceBitForBit)
{
    const SDMatrix3 I = SDMatrix3::Identity;
    // rotate feeds input x into both output x and y, so cells cannot be mapped one axis at a time.
    // permute and scaleShift each send every input axis to a single output axis.
    const SDMatrix3 rotate({0.8f, 0.6f, 0}, {-0.6f, 0.8f, 0}, {0, 0, 1.1f}, {0.3f, -0.2f, 1.0f});
    const SDMatrix3 permute({1.2f, 0, 0}, {0, 0, 1}, {0, -1, 0}, {-1.0f, 0.5f, 6.0f});
    const SDMatrix3 scaleShift({0.7f, 0, 0}, {0, -1.3f, 0}, {0, 0, 0.9f}, {0.25f, 1.5f, 2.0f});
    // Output y depends on no input; output x and z both on input x; negative zeros.
    const SDMatrix3 degenerate({1.0f, 0, -0.5f}, {-0.0f, 0, 0}, {0, -0.0f, 0}, {0, 0.1f, 4.0f});
    // The NaN sits in entry [1][2], the same entry the check after the cell loop looks at.
    const SDMatrix3 withNaN({1, 0, 0}, {0, 1, kNaN}, {0, 0, 1}, {0, 0, 0});
    // Used as B's velocity rotation. An infinite factor can turn velocity products into infinity
    // or NaN, and the bit comparison still demands exactly the reference's bits.
    const SDMatrix3 infRotation({1, 0, 0}, {0, kInf, 0}, {0, 0, 1}, {});
    const SDMatrix3 swapXY({0, 1, 0}, {-1, 0, 0}, {0, 0, 1}, {});
    // Most cases ask for 0xAE. The last two ask for fewer channels, so the buffers that were not
    // requested must stay null and their checks are skipped.
    const FillCase cases[] = {
        {"rotate/permute", rotate, permute, swapXY, I, 1, 1, 0xAE},
        {"identity both", I, I, I, I, 0, 0, 0xAE},
        {"scale-shift/rotate, z axis", scaleShift, rotate, I, swapXY, 2, 0, 0xAE},
        {"degenerate/scale-shift, inverted z", degenerate, scaleShift, I, I, 2, 1, 0xAE},
        {"NaN entry reads nothing", withNaN, permute, I, I, 0, 1, 0xAE},
        {"infinite velocity rotation", permute, scaleShift, I, infRotation, 1, 0, 0xAE},
        {"smoke only", scaleShift, permute, I, I, 0, 0, 0x08},
        {"fuel and colour", rotate, degenerate, I, I, 1, 0, 0x82},
    };

    // Two grids of different sizes, randomised with different seeds, so values read from A and
    // from B never coincide by accident.
    Scene a(12, 10, 14, 0.5f), b(9, 16, 8, 1.25f);
    a.Randomise(21, -1.0f);
    b.Randomise(22, 1.0f);
    // A grid whose cell tables pay, and a thin row whose cells go through the whole
    // transform one by one.
    const SDBox boxes[] = {SDBox({-4.0f, -3.0f, -1.0f}, {4.0f, 3.0f, 8.0f}),
                           SDBox({-4.0f, -3.0f, 2.0f}, {4.0f, -2.7f, 2.3f})};
    for (const FillCase& fc : cases) {
        for (const SDBox& box : boxes) {
            // box is a reference into boxes, so comparing addresses tells which of the two boxes
            // this pass uses.
            const bool thin = &box != &boxes[0];
            SCOPED_TRACE(std::string(fc.name) + (thin ? ", thin row" : ""));
            NSimBridge br;
            br.simulationA = a.o.get();
            br.simulationB = b.o.get();
            br.worldToA = fc.worldToA;
            br.worldToB = fc.worldToB;
            br.velocityRotationA = fc.rotationA;
            br.velocityRotationB = fc.rotationB;
            br.axis = fc.axis;
            br.inverted = fc.inverted;
            br.voxelSize = 0.4f;
            br.channelFlags = fc.channels;
            br.box = box;
            br.threadCount = 3;
            // SimulationStart sizes the grid and allocates the requested channels. The blended
            // fill that the loop below reads is the one SimulationUpdate writes at time 3.
            br.SimulationStart(0, nullptr, 0, 0, nullptr);
            br.SimulationUpdate(3, nullptr, SDBox(), nullptr, nullptr);
            // Guards against an empty grid, which would make the whole cell loop pass without
            // checking anything.
            ASSERT_GT(br.cellCount, thin ? 10u : 1000u);

            const int n[3] = {br.nx, br.ny, br.nz};
            int insideA = 0, insideB = 0, outside = 0;
            for (int x = 0; x < br.nx; ++x)
                for (int y = 0; y < br.ny; ++y)
                    for (int z = 0; z < br.nz; ++z) {
                        // z is contiguous, a y row holds nz cells and an x slab holds xStride
                        // cells. y is widened to 64 bits before the multiply.
                        const int64_t i = x * br.xStride + int64_t{y} * br.nz + z;
                        // Cell centre: box minimum plus (index + 0.5) voxels. For example, x = 0
                        // with min.x -4 and voxel 0.4 gives -3.8.
                        const SDPoint3 p{br.box.min.x + (static_cast<float>(x) + 0.5f) * br.voxelSize,
                                         br.box.min.y + (static_cast<float>(y) + 0.5f) * br.voxelSize,
                                         br.box.min.z + (static_cast<float>(z) + 0.5f) * br.voxelSize};
                        VoxelSample sa, sb;
                        InitVoxelSample(&sa);
                        InitVoxelSample(&sb);
                        // Every value is zeroed after InitVoxelSample. A lookup that misses a grid
                        // then contributes zeros to the blend, and the fill must weigh a miss the
                        // same way.
                        sa.fuel = sa.smoke = sa.temperature = sb.fuel = sb.smoke = sb.temperature = 0.0f;
                        sa.velocity = sb.velocity = SDPoint3{};
                        for (int c = 0; c < 3; ++c) sa.color[c] = sb.color[c] = 0.0f;
                        const bool inA = a.o->LookupSampleAt(PointTransform(p, br.worldToA), 0xD1E, &sa);
                        const bool inB = b.o->LookupSampleAt(PointTransform(p, br.worldToB), 0xD1E, &sb);
                        insideA += inA;
                        insideB += inB;
                        outside += !inA + !inB;
                        const int along = fc.axis == 0 ? x : (fc.axis == 1 ? y : z);
                        // t runs from 0 at the first cell to 1 at the last cell along the axis.
                        // With 20 cells, cell 5 gives 5/19. A single cell gives span 0 and t = 0,
                        // which avoids 0/0.
                        const float span = static_cast<float>(n[fc.axis] - 1);
                        float t = span > 0.0f ? static_cast<float>(along) / span : 0.0f;
                        if (fc.inverted) t = 1.0f - t;
                        // s weights A and t weights B, so the first cell is all A unless the blend
                        // is inverted.
                        const float s = 1.0f - t;
                        // Only channels the bridge allocated are compared; the others stay null.
                        if (br.fuel) {
                            ASSERT_EQ(Bits(br.fuel[i]), Bits(s * sa.fuel + t * sb.fuel)) << x << ' ' << y << ' ' << z;
                        }
                        if (br.smoke) {
                            ASSERT_EQ(Bits(br.smoke[i]), Bits(s * sa.smoke + t * sb.smoke));
                        }
                        if (br.temperature) {
                            ASSERT_EQ(Bits(br.temperature[i]), Bits(s * sa.temperature + t * sb.temperature));
                        }
                        if (br.velocity[0]) {
                            // Each velocity is turned by its own simulation's rotation before the
                            // two are blended component by component.
                            const SDPoint3 va = VectorTransform(sa.velocity, br.velocityRotationA);
                            const SDPoint3 vb = VectorTransform(sb.velocity, br.velocityRotationB);
                            ASSERT_EQ(Bits(br.velocity[0][i]), Bits(s * va.x + t * vb.x));
                            ASSERT_EQ(Bits(br.velocity[1][i]), Bits(s * va.y + t * vb.y));
                            ASSERT_EQ(Bits(br.velocity[2][i]), Bits(s * va.z + t * vb.z));
                        }
                        if (br.color[0])
                            for (int c = 0; c < 3; ++c) {
                                const float v = (s * sa.color[c] + t * sb.color[c]) * 65535.0f;
                                // Expected 16-bit code: !(v > 0) sends NaN and non-positive values
                                // to 0, v of 65535 or more clamps to 65535, and anything else
                                // truncates. A blend of 0.5 gives 32767.5, which becomes 32767.
                                const uint16_t code = !(v > 0.0f) ? 0 : (v >= 65535.0f ? 65535 : static_cast<uint16_t>(v));
                                ASSERT_EQ(br.color[c][i], code);
                            }
                    }
            // A NaN in a transform puts every centre outside that simulation.
            if (std::isnan(fc.worldToA.m[1][2])) {
                EXPECT_EQ(insideA, 0);
            } else if (!thin) {
                EXPECT_GT(insideA, 0);
            }
            if (!thin) {
                EXPECT_GT(insideB, 0);
                EXPECT_GT(outside, 0);
            }
            EXPECT_EQ(br.fuel != nullptr, (fc.channels & 0x02) != 0);
            EXPECT_EQ(br.color[0] != nullptr, (fc.channels & 0x80) != 0);
        }
    }
}

}  // namespace KVR_UNITY_ID

// The volume a frame shows against the renderers' CPU test marcher: a source over
// grids with analytic smoke, fire and temperature, in one record and split over two,
// drawn through the GL thread, covers the pixels the marcher covers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "PWSceneFixture.h"
#include "preview/PWThrCom.h"
#include "preview/PreviewMatrix.h"
#include "support/VolumeMarcherReference.h"
#include "support/Watchdog.h"

namespace KVR_UNITY_ID {

using pwscene::Pixel;

// Each grid is 24 cells on a side and the frame is 64 x 64 pixels.
constexpr int kCells = 24, kSurface = 64;

struct Blob {
    float cx, cy, cz, r;
};
// Centres and radii are in cells; the first blob spans x 2 to 14 and the second 12.5 to 22.5, so
// in the one-record case they overlap.
const Blob kBlobs[2] = {{8.0f, 12.0f, 12.0f, 6.0f}, {17.5f, 11.0f, 12.0f, 5.0f}};

/// Smoke falls off towards the rim; the core is hot (degrees above 273), so fire shows
/// where the temperature passes the record's threshold.
void FillBlobs(SmokeDynamicsMem& grid, std::initializer_list<Blob> blobs)
{
    float* smoke = illumtest::Field(grid, FIELD_OUT_SMOKE);
    float* temperature = illumtest::Field(grid, FIELD_OUT_TEMPERATURE);
    for (int x = 0; x < kCells; ++x)
        for (int y = 0; y < kCells; ++y)
            for (int z = 0; z < kCells; ++z) {
                // x steps by the grid's strideX, y by kCells and z by 1.
                const size_t i = static_cast<size_t>(x) * grid.strideX + static_cast<size_t>(y) * kCells + z;
                smoke[i] = 0.0f;
                temperature[i] = 0.0f;
                for (const Blob& b : blobs) {
                    // Distances are measured from the cell centre, hence the 0.5 offsets.
                    const float dx = x + 0.5f - b.cx, dy = y + 0.5f - b.cy, dz = z + 0.5f - b.cz;
                    const float d = std::sqrt(dx * dx + dy * dy + dz * dz);
                    if (d < b.r) {
                        // Both fields fall off linearly to 0 at the rim: the centre gets smoke 2
                        // and 600 degrees, and overlapping blobs add. With the 500 threshold, fire
                        // shows only where 600 · (1 − d/r) > 500, that is d < r/6: within 1 cell
                        // of the first centre and 0.83 cells of the second.
                        smoke[i] += 2.0f * (1.0f - d / b.r);
                        temperature[i] += 600.0f * (1.0f - d / b.r);
                    }
                }
            }
}

void HotRecord(PW_VolumeRecord& r, SmokeDynamicsMem* grid)
{
    r.grid = grid;
    // Smoke, temperature and fuel are all sampled, with every channel read from the one grid.
    r.sampleSelector = SAMPLE_SMOKE | SAMPLE_TEMPERATURE | SAMPLE_FUEL;
    r.valueInput = grid;  // density and fire in one texel
    r.smokeChannel = grid;
    r.temperatureChannel = grid;
    r.fireFromTemperature = 1;
    r.temperatureScale = 1.0f;
    r.temperatureThreshold = 500.0f;
}

TEST(PWSilhouetteThread, FrameCoversWhatTheCpuMarcherCovers)
{
    // Run once with both blobs in one grid and record, once with each blob in its own grid and
    // record.
    for (const int records : {1, 2}) {
        SCOPED_TRACE(records == 1 ? "one record" : "two records");
        // The whole case is bounded by the watchdog at 240 seconds.
        RunBounded(
            [records] {
                pwscene::Scene scene(kCells, kSurface, [](float, float, float) { return 0.0f; });
                PW_RENDER_STATE& s = scene.state;
                scene.source->WithFire();
                // Declared outside the branch so the second grid outlives the render that reads it
                // through records[1].
                SmokeDynamicsMem second;
                if (records == 1) {
                    FillBlobs(scene.grid, {kBlobs[0], kBlobs[1]});
                    HotRecord(s.records[0], &scene.grid);
                } else {
                    illumtest::MakeGrid(second, kCells, kCells, kCells);
                    FillBlobs(scene.grid, {kBlobs[0]});
                    FillBlobs(second, {kBlobs[1]});
                    // The scene's one-record array is freed and replaced by two, and sceneItems
                    // resized to match.
                    std::free(s.records);
                    s.records = pwtest::NewRecords(2);
                    s.sceneItems.assign(2, nullptr);
                    HotRecord(s.records[0], &scene.grid);
                    HotRecord(s.records[1], &second);
                }
                // The reference volume copies exactly the texels built for the GPU path, at the
                // same resolution, so both sides march the same data.
                scene.BuildTexels();
                const PW_SCENEDATA& d = s.sceneData;
                ReferenceVolume volume;
                volume.nx = static_cast<int>(d.resolution[0]);
                volume.ny = static_cast<int>(d.resolution[1]);
                volume.nz = static_cast<int>(d.resolution[2]);
                volume.texels.resize(static_cast<size_t>(volume.nx) * volume.ny * volume.nz);
                std::memcpy(volume.texels.data(), d.value.data, volume.texels.size() * sizeof(ZQGLVolumeTexel));

                const int32_t crop[4] = {0, 0, kSurface, kSurface};
                KVRIMG image;
                {
                    // The communicator lives only for this render; the image is read after the
                    // block ends.
                    PW_THRCOM com(nullptr);
                    // Shading, texels and a redraw are all marked changed so nothing from an
                    // earlier state is reused; 0 means success.
                    ASSERT_EQ(com.Render(&s, true, crop, nullptr, &image, false,
                                         PW_CHANGE_SHADING | PW_CHANGE_TEXELS | PW_CHANGE_REDRAW),
                              0);
                }
                ASSERT_EQ(image.width, static_cast<uint32_t>(kSurface));

                // The marcher's view from the same matrices: unit box to clip space.
                ReferenceView view;
                view.width = view.height = kSurface;
                // vm = views[2] · views[1] and pvm = vm · views[0]; the marcher takes the inverse
                // of pvm to unproject pixels.
                const PW_MATRIX vm = s.views[2] * s.views[1];
                const PW_MATRIX pvm = vm * s.views[0];
                float vmInverse[16];
                InvertMatrix4(vmInverse, vm.m);
                InvertMatrix4(view.PVMinv, pvm.m);
                // The eye position is read from elements 12 to 14 of vm's inverse.
                view.eye_ds[0] = vmInverse[12];
                view.eye_ds[1] = vmInverse[13];
                view.eye_ds[2] = vmInverse[14];
                view.eye_ds[3] = s.normalizedStep;
                view.gammaShadowsDsW[0] = 1.0f;
                view.gammaShadowsDsW[1] = 1.0f;
                view.gammaShadowsDsW[2] = records > 1 ? 0.666f : 0.0f;
                view.gammaShadowsDsW[3] = s.stepLength;
                const std::vector<float> reference = ReferenceMarch(volume, scene.source->params, view, 4);

                // Covered: visibly off the blue background (premultiplied over it).
                const float bg[3] = {0.0f, 0.0f, 1.0f};
                int both = 0, either = 0;
                for (int y = 0; y < kSurface; ++y)
                    for (int x = 0; x < kSurface; ++x) {
                        // The reference rows run the other way up, so image row y reads reference
                        // row kSurface − 1 − y.
                        const float* r = &reference[(static_cast<size_t>(kSurface - 1 - y) * kSurface + x) * 4];
                        float refDiff = 0.0f;
                        for (int c = 0; c < 3; ++c) {
                            // The reference colour is premultiplied, so it is composited over blue
                            // as colour + (1 − alpha) · background, clamped to 1.
                            const float over = std::min(1.0f, r[c] + (1.0f - r[3]) * bg[c]);
                            refDiff = std::max(refDiff, std::fabs(over - bg[c]));
                        }
                        const uint8_t* p = Pixel(image, x, y);
                        // Pixel bytes are in blue, green, red order.
                        const float rgb[3] = {p[2] / 255.0f, p[1] / 255.0f, p[0] / 255.0f};
                        float diff = 0.0f;
                        for (int c = 0; c < 3; ++c) diff = std::max(diff, std::fabs(rgb[c] - bg[c]));
                        // A pixel counts as covered when any channel is more than 0.04 off the
                        // background.
                        const bool a = refDiff > 0.04f, b = diff > 0.04f;
                        both += a && b;
                        either += a || b;
                    }
                ASSERT_GT(either, 300) << "both blobs cover a good part of the frame";
                // Of all pixels either side covers, at least 97 percent must be covered by both.
                EXPECT_GE(static_cast<double>(both) / either, 0.97) << both << " of " << either;
            },
            std::chrono::seconds(240));
    }
}

}  // namespace KVR_UNITY_ID

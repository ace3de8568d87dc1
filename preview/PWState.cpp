/*
 * Holds the host-facing preview state. KVRPW_STATE owns its adopted data source and the malloc'd
 * record and record-transform arrays. CopyTo duplicates it field by field with fresh arrays, and
 * static helpers build the grid and normalization transforms and bounding boxes.
 * PopulateComplexMatrices and PopulateInverseMatrices derive the combined and inverted products
 * from T0 to T3, so those four must be set first. setSamplingStep then turns the quality and grid
 * size into a sample count and a ray step through those products.
 */
#include "preview/PWState.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "core/BaseVoxelFlow.h"
#include "platform/DebugTrace.h"

namespace {

constexpr uint8_t kTraceClass = 12;

/// A fresh malloc'd copy of `count` elements; null for none or without memory.
template <typename T>
T* CopyArray(const T* source, size_t count)
{
    // Returns null for no source or a zero count, so a copied state with no scene items has null
    // arrays.
    if (!source || count == 0) return nullptr;
    T* copy = static_cast<T*>(std::malloc(sizeof(T) * count));
    if (copy) std::memcpy(static_cast<void*>(copy), source, sizeof(T) * count);
    return copy;
}

/// The 4 x 4 of an SDMatrix3 with column 3 = (0, 0, 0, 1).
PW_MATRIX ToMatrix4(const SDMatrix3& m) { return PW_MATRIX(m); }

}  // namespace

GPUPWDataSource::~GPUPWDataSource()
{
    GPUPWDBG_Log(16, 2, 1, 0);
    GPUPWDBG_Log(16, 2, 2, 0);
}

KVRPW_STATE::KVRPW_STATE(AccessorType accessor, GPUPWDataSource* adopted)
    : source(adopted), accessorType(accessor)
{
    GPUPWDBG_Log(kTraceClass, 1, 1, 0);
    // The state adopts the source and tells it which state it serves; the destructor deletes it.
    if (source) source->SetState(this);
    GPUPWDBG_Log(kTraceClass, 1, 2, 0);
}

KVRPW_STATE::~KVRPW_STATE()
{
    GPUPWDBG_Log(kTraceClass, 2, 1, 0);
    // The arrays are freed before the source is deleted.
    Reset(true);
    delete source;
    source = nullptr;
    GPUPWDBG_Log(kTraceClass, 2, 2, 0);
}

void KVRPW_STATE::Reset(bool arrays)
{
    GPUPWDBG_Log(kTraceClass, 3, 1, arrays ? 1 : 0);
    // Reset(false) changes nothing; only true frees the arrays and clears the key, the dimensions
    // and the host data.
    if (!arrays) return;
    sceneKey = 0;
    std::free(recordTransforms);
    recordTransforms = nullptr;
    std::free(records);
    records = nullptr;
    std::memset(hostData, 0, sizeof(hostData));
    gridDimensions[0] = gridDimensions[1] = gridDimensions[2] = 0;
    scaleA = 1.0f;
    // The scales return to 1, not 0.
    scaleB = 1.0f;
    GPUPWDBG_Log(kTraceClass, 3, 2, 0);
}

void KVRPW_STATE::CopyTo(KVRPW_STATE* d) const
{
    GPUPWDBG_Log(kTraceClass, 4, 1, 0);
    if (!d || d == this) return;
    // Both arrays are sized by the number of scene items, so records and recordTransforms must
    // hold at least that many entries.
    const size_t count = sceneItems.size();
    // The new arrays are made before the destination's are freed, so a copy of a
    // state into itself through another path never reads freed memory.
    SDMatrix3* newTransforms = CopyArray(recordTransforms, count);
    PW_VolumeRecord* newRecords = CopyArray(records, count);
    std::free(d->recordTransforms);
    std::free(d->records);
    d->recordTransforms = newTransforms;
    d->records = newRecords;
    d->sceneItems = sceneItems;

    d->sceneKey = sceneKey;
    std::memcpy(d->gridDimensions, gridDimensions, sizeof(gridDimensions));
    d->scaleA = scaleA;
    d->scaleB = scaleB;
    d->reserved0 = reserved0;
    d->imageWidth = imageWidth;
    d->imageHeight = imageHeight;
    d->surfaceWidth = surfaceWidth;
    d->surfaceHeight = surfaceHeight;
    std::memcpy(d->hostParams, hostParams, sizeof(hostParams));
    d->hostSwitch0 = hostSwitch0;
    d->gamma = gamma;
    d->hostSwitch1 = hostSwitch1;
    d->quality = quality;
    d->illumination = illumination;
    d->hostSwitch2 = hostSwitch2;
    d->volumeShown = volumeShown;
    d->meshesShown = meshesShown;
    d->stepLength = stepLength;
    d->normalizedStep = normalizedStep;
    d->samples = samples;
    std::memcpy(d->reserved1, reserved1, sizeof(reserved1));
    d->background = background;
    d->hostParam = hostParam;
    d->hostSwitch3 = hostSwitch3;
    d->marchForward = marchForward;
    // The transforms and views are copied whole, derived products included, so the destination
    // needs no repopulating.
    for (int i = 0; i < PW_TRANSFORM_COUNT; ++i) d->transforms[i] = transforms[i];
    for (int i = 0; i < 4; ++i) d->views[i] = views[i];
    std::memcpy(d->hostData, hostData, sizeof(hostData));
    GPUPWDBG_Log(kTraceClass, 4, 2, 0);
}

SDMatrix3 KVRPW_STATE::GetGrid2KVRTM(float voxelSize, const SDPoint3& p)
{
    SDMatrix3 m = SDMatrix3::Identity;
    m.Translate(SDPoint3(0.5f, 0.5f, 0.5f));
    m.Scale(SDPoint3(voxelSize, voxelSize, voxelSize), false);
    // The translation takes p's components in x, z, y order.
    m.Translate(SDPoint3(-p.x, -p.z, -p.y));
    return m;
}

SDMatrix3 KVRPW_STATE::GetGrid2KVRTM(const BaseVoxelFlow* grid)
{
    if (!grid) return SDMatrix3::Identity;
    // For x and y, p is half the extent minus the axis origin; for z it is only the negated
    // origin.
    const SDPoint3 p(grid->halfLmax.x - grid->gridAxis[0].origin, grid->halfLmax.y - grid->gridAxis[1].origin,
                     -grid->gridAxis[2].origin);
    return GetGrid2KVRTM(grid->voxelSize, p);
}

SDMatrix3 KVRPW_STATE::GetNorm2GridTM(const SDPoint3& n)
{
    SDMatrix3 m = SDMatrix3::Identity;
    // Scales by one less than the point count per axis, with y and z swapped: a 65 x 33 x 17 grid
    // gives (64, 16, 32).
    m.Scale(SDPoint3(n.x - 1.0f, n.z - 1.0f, n.y - 1.0f), false);
    return m;
}

SDMatrix3 KVRPW_STATE::GetNorm2GridTM(const BaseVoxelFlow* grid)
{
    if (!grid) return SDMatrix3::Identity;
    return GetNorm2GridTM(SDPoint3(static_cast<float>(grid->Nx()), static_cast<float>(grid->Ny()),
                                   static_cast<float>(grid->Nz())));
}

SDBox KVRPW_STATE::GetBBox3(SDPoint3 size, SDMatrix3 tm)
{
    // Every corner counts: a mirroring transform swaps which corner is smallest.
    SDPoint3 lo = SDPoint3::Big;
    SDPoint3 hi = -SDPoint3::Big;
    for (int corner = 0; corner < 8; ++corner) {
        // Bits 0, 1 and 2 of the corner index choose the size on x, y and z: corner 5 is (size.x,
        // 0, size.z).
        const SDPoint3 c((corner & 1) ? size.x : 0.0f, (corner & 2) ? size.y : 0.0f, (corner & 4) ? size.z : 0.0f);
        const SDPoint3 t = c * tm;
        for (int a = 0; a < 3; ++a) {
            if (t[a] < lo[a]) lo[a] = t[a];
            if (t[a] > hi[a]) hi[a] = t[a];
        }
    }
    return SDBox(lo, hi);
}

SDPoint3 KVRPW_STATE::GetDefaultLightPosition() const
{
    // The fixed point (200, 200, 200) is taken through the inverse of T3·T0·T1, so
    // PopulateComplexMatrices must have run first.
    return SDPoint3(200.0f, 200.0f, 200.0f) * transforms[PW_T3T0T1_INV];
}

void KVRPW_STATE::PopulateComplexMatrices()
{
    GPUPWDBG_Log(kTraceClass, 5, 1, 0);
    const SDMatrix3* t = transforms;
    // Each call rebuilds its products from the base transforms, so this and
    // PopulateInverseMatrices can run in either order.
    const SDMatrix3 t0t1 = t[PW_T0] * t[PW_T1];
    const SDMatrix3 t3t0t1 = t[PW_T3] * t0t1;
    transforms[PW_T0T1T2] = t0t1 * t[PW_T2];
    transforms[PW_T0T1_INV] = Inverse(t0t1);
    transforms[PW_T1T2] = t[PW_T1] * t[PW_T2];
    transforms[PW_T3T0T1T2] = t3t0t1 * t[PW_T2];
    transforms[PW_T3T0T1_INV] = Inverse(t3t0t1);
    GPUPWDBG_Log(kTraceClass, 5, 2, 0);
}

void KVRPW_STATE::PopulateInverseMatrices()
{
    GPUPWDBG_Log(kTraceClass, 6, 1, 0);
    const SDMatrix3* t = transforms;
    const SDMatrix3 t0t1 = t[PW_T0] * t[PW_T1];
    const SDMatrix3 t3t0t1 = t[PW_T3] * t0t1;
    transforms[PW_T0T1] = t0t1;
    transforms[PW_T3_INV] = Inverse(t[PW_T3]);
    transforms[PW_T3T0T1] = t3t0t1;
    transforms[PW_T3T0T1T2_INV] = Inverse(t3t0t1 * t[PW_T2]);
    transforms[PW_T2_INV] = Inverse(t[PW_T2]);
    // views[2] and views[3] are the 4 x 4 forms of T3·T0·T1 and its inverse; DrawMeshes passes
    // views[3] as the world-to-grid matrix.
    views[2] = ToMatrix4(t3t0t1);
    views[3] = ToMatrix4(Inverse(t3t0t1));
    GPUPWDBG_Log(kTraceClass, 6, 2, 0);
}

void KVRPW_STATE::ChooseSampleCount(const SDPoint3& gridSize)
{
    // Quality is a host field: out of range it would index past both tables.
    samples = kSamplesPerQuality[QualityIndex()];
    // Example: if the quality's table gives 200 and the grid is 10 x 10 x 10, the length 17.32
    // floors to 17 samples.
    const float floorLength = std::floor(gridSize.Length());
    // Compared in float first: a huge or NaN length never reaches the conversion.
    if (floorLength < static_cast<float>(samples)) samples = static_cast<int32_t>(floorLength);
    if (samples < 1) samples = 1;  // a zero grid would give a step of sqrt(3)/0
}

void KVRPW_STATE::setSamplingStep(const SDPoint3& gridSize, float scale)
{
    GPUPWDBG_Log(kTraceClass, 7, 1, 0);
    ChooseSampleCount(gridSize);
    // The negated third column of T1·T2 is taken through the inverse of T3·T0·T1·T2 and
    // normalized, falling back to +x when its length is 0.
    SDPoint3 d = -transforms[PW_T1T2].GetColumn3(2);
    d = VectorTransform(d, transforms[PW_T3T0T1T2_INV]);
    const float length = d.Length();
    d = length == 0.0f ? SDPoint3(1.0f, 0.0f, 0.0f) : d / length;
    // sqrt(3) is the unit cube's diagonal, so at scale 1 the samples steps span it: 17 samples
    // give about 0.102.
    normalizedStep = std::sqrt(3.0f) / static_cast<float>(samples) * scale;
    // stepLength is that step carried back through T3·T0·T1·T2, so both Populate calls must run
    // first.
    stepLength = VectorTransform(d * normalizedStep, transforms[PW_T3T0T1T2]).Length();
    GPUPWDBG_Log(kTraceClass, 7, 2, static_cast<uint32_t>(samples));
}

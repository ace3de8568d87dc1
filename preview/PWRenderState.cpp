/*
 * Carries a render state through one preparation. PWPrepareRender probes GL, lets the data source
 * update the state while the change flags are collected, rebuilds the scene data, then decides
 * whether GPU data must be rebuilt. CopyFrom makes the snapshot that another thread renders from,
 * and the destructor empties both result grids.
 */
#include "preview/PWRenderState.h"

#include <cstring>
#include <utility>

#include "platform/DebugTrace.h"

namespace {

constexpr uint8_t kTraceClass = 11;

template <typename T, typename C>
void SwapGrids(PW_3D_DATA<T, C>& a, PW_3D_DATA<T, C>& b)
{
    // Swapping every field puts the target's old storage into the local grid that goes out of
    // scope. The target keeps the new storage with a consistent size.
    std::swap(a.data, b.data);
    std::swap(a.rowBytes, b.rowBytes);
    std::swap(a.sliceBytes, b.sliceBytes);
    std::swap(a.byteSize, b.byteSize);
    std::swap(a.voxelCount, b.voxelCount);
    std::swap(a.maxX, b.maxX);
    std::swap(a.maxY, b.maxY);
    std::swap(a.maxZ, b.maxZ);
    std::swap(a.nx, b.nx);
    std::swap(a.ny, b.ny);
    std::swap(a.nz, b.nz);
}

/// Copies a result grid. The copy is made in a grid of its own and swapped in only
/// when its storage was had: a grid whose resize fails keeps its old size and content
/// (a resize in place would empty it), and the copy of the state goes on.
template <typename T, typename C>
void CopyResult(const PW_3D_DATA<T, C>& from, PW_3D_DATA<T, C>* to)
{
    PW_3D_DATA<T, C> fresh;
    if (!fresh.Resize(from.nx, from.ny, from.nz)) return;
    // The bytes are copied only when both grids have storage of the same size. Otherwise the new
    // grid keeps what Resize gave it.
    if (from.data && fresh.data && from.byteSize == fresh.byteSize) std::memcpy(fresh.data, from.data, from.byteSize);
    SwapGrids(fresh, *to);
}

}  // namespace

PW_RENDER_STATE::~PW_RENDER_STATE()
{
    GPUPWDBG_Log(kTraceClass, 2, 1, 0);
    illumMap.Resize(0, 0, 0);
    cvVolume.Resize(0, 0, 0);
    GPUPWDBG_Log(kTraceClass, 2, 2, 0);
}

void PW_RENDER_STATE::Reset(bool arrays)
{
    GPUPWDBG_Log(kTraceClass, 3, 1, arrays ? 1 : 0);
    KVRPW_STATE::Reset(arrays);
    sceneData.Reset(true);
    GPUPWDBG_Log(kTraceClass, 3, 2, 0);
}

void PW_RENDER_STATE::CopyFrom(const PW_RENDER_STATE& s)
{
    GPUPWDBG_Log(kTraceClass, 4, 1, 0);
    // A self-copy returns before the exit trace, so the trace shows only an entry for it.
    if (&s == this) return;
    CopyResult(s.illumMap, &illumMap);
    CopyResult(s.cvVolume, &cvVolume);
    illumMapWanted = s.illumMapWanted;
    cvWanted = s.cvWanted;
    s.CopyTo(this);
    s.sceneData.CopyTo(&sceneData);
    // A copy never inherits a pending rebuild. Only PWPrepareRender sets one.
    rebuild = 0;
    probeStatus = s.probeStatus;
    probeLargest3D = s.probeLargest3D;
    probed = s.probed;
    GPUPWDBG_Log(kTraceClass, 4, 2, 0);
}

int32_t PW_RENDER_STATE::CollectChanges(float time, float tolerance, uint32_t* flags)
{
    GPUPWDBG_Log(kTraceClass, 5, 1, *flags);
    // The transform and scene key are captured before the source updates, so any change the update
    // makes can be detected.
    const SDMatrix3 before = transforms[PW_T3T0T1_INV];
    const int32_t keyBefore = sceneKey;
    bool extra = false;
    const int32_t result = source ? source->Update(time, tolerance, *flags, &extra) : 0;
    GPUPWDBG_Log(kTraceClass, 5, 3, static_cast<uint32_t>(result));
    if (!transforms[PW_T3T0T1_INV].Equals(before, tolerance) || sceneKey != keyBefore) *flags |= PW_CHANGE_GEOMETRY;
    // Order matters because SHADING is set from the result only afterwards. With illumination on,
    // result 5 adds TEXELS, LIGHTS, SHADING and REDRAW. Result 100 or -1 adds LIGHTS, SHADING and
    // REDRAW but not TEXELS, unless SHADING came in with the flags.
    if ((*flags & PW_CHANGE_SHADING) || (result >= 1 && result <= 99)) *flags |= PW_CHANGE_TEXELS;
    if (illumination && result != 0) *flags |= PW_CHANGE_LIGHTS;
    if (result != 0) *flags |= PW_CHANGE_SHADING;
    if (*flags != 0 || extra) {
        *flags |= PW_CHANGE_REDRAW;
        // The source's extra signal alone adds only REDRAW. Shown meshes whose geometry changed
        // also mark the lights as changed.
        if (meshesShown && (*flags & PW_CHANGE_GEOMETRY)) *flags |= PW_CHANGE_LIGHTS;
    }
    GPUPWDBG_Log(kTraceClass, 5, 2, *flags);
    return result;
}

int32_t PW_RENDER_STATE::UpdateFromSource(float time, void* window, int32_t sw, int32_t sh, int32_t iw, int32_t ih,
                                          uint32_t* flags)
{
    (void)window;
    GPUPWDBG_Log(kTraceClass, 6, 1, 0);
    // The surface and image sizes are stored inside the Begin/End bracket, after the changes are
    // collected. Only a negative result is an error, and any result of 0 or above counts as
    // success.
    if (source) source->BeginUpdate(time);
    const int32_t result = CollectChanges(time, kPWTolerance, flags);
    surfaceWidth = sw;
    surfaceHeight = sh;
    imageWidth = iw;
    imageHeight = ih;
    if (source) source->EndUpdate(time);
    GPUPWDBG_Log(kTraceClass, 6, 2, static_cast<uint32_t>(result));
    return result < 0 ? PWERR_SCENE_DATA : PWERR_NO_ERROR;
}

int32_t PW_RENDER_STATE::UpdateSceneData(uint32_t flags)
{
    GPUPWDBG_Log(kTraceClass, 7, 1, flags);
    // The illumination-map pipeline fetches meshes only when they are shown.
    if (illumMapWanted && !meshesShown) sceneData.sourceMeshKey = -1;
    else sceneData.UpdateMeshes(*this, (flags & PW_CHANGE_GEOMETRY) != 0);
    const int32_t result = sceneData.UpdateVolumeTexture(*this, probeLargest3D, (flags & PW_CHANGE_TEXELS) != 0);
    if (result != PWERR_NO_ERROR) {
        // Texels that could not be built take the meshes with them: the scene data is
        // left as a new one is, so the next preparation fetches and builds everything.
        sceneData.Reset(false);
        GPUPWDBG_Log(kTraceClass, 7, 3, static_cast<uint32_t>(result));
        return result;
    }
    GPUPWDBG_Log(kTraceClass, 7, 2, 0);
    return PWERR_NO_ERROR;
}

int32_t PWPrepareRender(const PWInfo& info, float time, PW_RENDER_STATE& state, uint32_t* flags, void* window)
{
    GPUPWDBG_Log(kTraceClass, 8, 1, *flags);
    // Each stage runs only when the one before succeeded. The first error is returned and leaves
    // state.rebuild and meshUpdateMark as they were.
    int32_t result = state.ProbeGL();
    if (result == PWERR_NO_ERROR)
        result = state.UpdateFromSource(time, window, info.surfaceWidth, info.surfaceHeight, info.imageWidth,
                                        info.imageHeight, flags);
    if (result == PWERR_NO_ERROR) result = state.UpdateSceneData(*flags);
    if (result != PWERR_NO_ERROR) {
        GPUPWDBG_Log(kTraceClass, 8, 3, static_cast<uint32_t>(result));
        return result;
    }
    const bool meshesFetched = state.sceneData.meshUpdateMark != 0;
    // A rebuild is needed when volume texels exist, or when shown meshes changed geometry or were
    // just fetched. The mark is cleared afterwards so the next preparation sees only its own
    // fetch.
    state.rebuild = (state.sceneData.value.data != nullptr ||
                     (state.meshesShown && ((*flags & PW_CHANGE_GEOMETRY) || meshesFetched)))
                        ? 1
                        : 0;
    state.sceneData.meshUpdateMark = 0;
    GPUPWDBG_Log(kTraceClass, 8, 2, state.rebuild);
    return PWERR_NO_ERROR;
}

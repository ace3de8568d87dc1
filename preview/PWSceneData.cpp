/*
 * Keeps the CPU side of a scene between preparations. UpdateMeshes asks the state's source whether
 * its meshes changed and, when they did, registers a new chain under a fresh key through the mesh
 * link. UpdateVolumeTexture picks a per-axis resolution, sizes the value buffer and the optional
 * colour buffer, and fills them on a thread team. Each object owns its buffers and its registered
 * key: FreeBuffers and ReleaseMeshes undo them and Reset combines the two. CopyTo gives another
 * object the description and a counted chain reference but no texels. A failed texel build leaves
 * both buffers freed and complete at 0.
 */
#include "preview/PWSceneData.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/DebugTrace.h"
#include "platform/Processors.h"
#include "preview/PWMeshLink.h"
#include "preview/PWState.h"
#include "preview/PWTypes.h"

namespace {

// Every trace call here uses this class; the second argument names the method and the third marks
// entry (1), exit (2) or a failure exit (3, 4).
constexpr uint8_t kTraceClass = 13;

/// Bytes of a buffer of 8-byte texels; 0 when the product does not fit.
uint64_t BufferBytes(const uint32_t r[3])
{
    // Both factors are 32-bit, so this product fits in 64 bits; only the multiplications by r[2]
    // and 8 can overflow, and the next line checks them by division first. Example: 256 x 256 x
    // 256 gives 65536 * 256 * 8 = 134217728 bytes.
    const uint64_t count = uint64_t{r[0]} * r[1];
    if (r[2] != 0 && count > UINT64_MAX / 8 / r[2]) return 0;
    return count * r[2] * 8;
}

bool Reallocate(PWTexelBuffer* buffer, uint64_t bytes, const uint32_t r[3])
{
    // A size of 0 (an empty axis or an overflow) counts as failure without calling realloc. When
    // realloc fails the old block stays in buffer->data, so the caller's FreeBuffers still frees
    // it.
    void* block = bytes ? std::realloc(buffer->data, bytes) : nullptr;
    if (!block) return false;
    buffer->data = static_cast<uint16_t*>(block);
    // A row is 8 bytes per texel times x, and a slice is a row times y, which matches the
    // x-fastest layout.
    buffer->rowBytes = uint64_t{8} * r[0];
    buffer->sliceBytes = buffer->rowBytes * r[1];
    return true;
}

// Decides whether the colour buffer is built at all.
bool AnyColourRecord(const KVRPW_STATE& s)
{
    if (!s.records) return false;
    for (uint32_t k = 0; k < s.RecordCount(); ++k)
        if (s.records[k].channelFlags & PW_CHANNEL_COLOR) return true;
    return false;
}

}  // namespace

PW_SCENEDATA::~PW_SCENEDATA()
{
    // Both calls pass false, so the keys and sizes are cleared along with the storage.
    ReleaseMeshes(false);
    FreeBuffers(false);
}

void PW_SCENEDATA::FreeBuffers(bool keepSizes)
{
    // The pointers are nulled right after, so a later call (a failed build followed by the
    // destructor) frees nothing twice.
    std::free(value.data);
    std::free(color.data);
    value.data = nullptr;
    color.data = nullptr;
    // With keepSizes the resolution, row and slice sizes survive. Without it the resolution
    // becomes zeros, which ChooseResolution always reports as a change, so the next
    // UpdateVolumeTexture rebuilds even when not forced.
    if (!keepSizes) {
        resolution[0] = resolution[1] = resolution[2] = 0;
        scale = SDPoint3();
        value = PWTexelBuffer{};
        color = PWTexelBuffer{};
        resolutionChanged = 1;
        complete = 0;
    }
}

void PW_SCENEDATA::ReleaseMeshes(bool keepKeys)
{
    const PWMeshLink& link = PWGetMeshLink();
    // Drops this object's reference on the registered chain; without a release hook the key is
    // only forgotten.
    if (registeredMeshKey >= 0 && link.release) link.release(static_cast<uint64_t>(registeredMeshKey));
    registeredMeshKey = -1;
    // keepKeys keeps sourceMeshKey, the source's change marker, so UpdateMeshes can drop the old
    // chain without losing what MeshesChanged just stored.
    if (!keepKeys) {
        sourceMeshKey = -1;
        meshUpdateMark = 1;
    }
}

void PW_SCENEDATA::Reset(bool keep)
{
    GPUPWDBG_Log(kTraceClass, 3, 1, keep ? 1 : 0);
    // Reset(true) keeps the texels and sizes and only gives up the registered chain reference,
    // keeping the source key.
    if (!keep) FreeBuffers(false);
    ReleaseMeshes(keep);
    GPUPWDBG_Log(kTraceClass, 3, 2, 0);
}

void PW_SCENEDATA::CopyTo(PW_SCENEDATA* d) const
{
    if (!d || d == this) return;
    GPUPWDBG_Log(kTraceClass, 4, 1, 0);
    // The copy never carries texels: a copied state (a background request's) builds
    // its own or uploads none. The destination's own buffers are its to free, not to
    // lose under the copied description.
    d->FreeBuffers(true);
    // The reference is taken before the destination lets its own chain go, so copying
    // a chain onto a state that already shares it never drops the count to 0.
    const PWMeshLink& link = PWGetMeshLink();
    if (registeredMeshKey >= 0 && link.addRef) link.addRef(static_cast<uint64_t>(registeredMeshKey));
    // Here this only releases the destination's previous chain reference; its buffers were already
    // freed with sizes kept, and every size is overwritten below.
    d->Reset(true);
    std::memcpy(d->resolution, resolution, sizeof(resolution));
    d->scale = scale;
    d->value = value;
    d->color = color;
    // The struct copies above carried the source's data pointers along; nulling them keeps the two
    // objects from freeing the same block.
    d->value.data = nullptr;
    d->color.data = nullptr;
    d->resolutionChanged = resolutionChanged;
    d->complete = complete;
    d->registeredMeshKey = registeredMeshKey;
    d->sourceMeshKey = sourceMeshKey;
    d->meshUpdateMark = meshUpdateMark;
    GPUPWDBG_Log(kTraceClass, 4, 2, 0);
}

void PW_SCENEDATA::UpdateMeshes(const KVRPW_STATE& state, bool force)
{
    GPUPWDBG_Log(kTraceClass, 1, 1, force ? 1 : 0);
    // Without a source nothing is fetched and the current chain stays registered.
    if (!state.source) return;
    const bool several = state.RecordCount() > 1;
    // several is true when more than one record is present; MeshesChanged can store a new source
    // key through the pointer.
    const bool changed = state.source->MeshesChanged(state.sceneItems, state.sceneKey, several, &sourceMeshKey);
    if (!force && !changed) {
        GPUPWDBG_Log(kTraceClass, 1, 2, 0);
        return;
    }
    // The mark is set on every refetch, even when the new chain turns out empty.
    meshUpdateMark = 1;
    // Keeps the sourceMeshKey just written while dropping the old chain's reference, so
    // registeredMeshKey stays -1 unless a chain is inserted below.
    ReleaseMeshes(true);
    PW_MESH* chain = nullptr;
    state.source->GetMeshes(state.sceneItems, state.sceneKey, several, &chain);
    if (chain) {
        const PWMeshLink& link = PWGetMeshLink();
        const uint64_t vertices = link.chainVertexCount ? link.chainVertexCount(chain) : 0;
        // A chain with no vertices, or with no insert hook, is not registered but handed to
        // destroyChain, which leaves registeredMeshKey at -1.
        if (vertices != 0 && link.insert) {
            const uint64_t key = PWNextMeshKey();
            link.insert(key, chain);
            registeredMeshKey = static_cast<int64_t>(key);
        } else if (link.destroyChain) {
            link.destroyChain(chain);
        }
    }
    GPUPWDBG_Log(kTraceClass, 1, 2, registeredMeshKey >= 0 ? 1 : 0);
}

bool PW_SCENEDATA::ChooseResolution(const KVRPW_STATE& state, int32_t largest3D, uint32_t resolution[3],
                                    SDPoint3* scale)
{
    // p ends as the largest power of two not above largest3D, or 1 below 2: 300 gives 256 and 2048
    // gives 2048. The cap clamps p into 16..256, so 0 gives 16 and 2048 gives 256.
    uint32_t p = 1;
    while (largest3D >= 2 && p <= static_cast<uint32_t>(largest3D) / 2) p *= 2;
    const uint32_t cap = std::max<uint32_t>(std::min<uint32_t>(p, 256), 16);
    const uint32_t limit = KVRPW_STATE::kTextureLimitPerQuality[state.QualityIndex()];
    bool changed = false;
    for (int a = 0; a < 3; ++a) {
        const uint64_t d = state.gridDimensions[a];
        // Each axis takes the grid size clamped to the quality's limit, then to the cap, with at
        // least 8. Example with a limit of 128 and a cap of 256: d = 300 gives 128 and scale 2.34,
        // and d = 3 gives 8 and scale 0.375.
        uint32_t r = d < limit ? static_cast<uint32_t>(d) : limit;
        if (cap < r) r = cap;
        else if (r < 8) r = 8;
        if (scale) (*scale)[a] = static_cast<float>(d) / static_cast<float>(r);
        // The comparison is against the caller's previous array, so that array must hold the last
        // choice; zeros always count as a change because r is at least 8.
        if (resolution[a] != r) changed = true;
        resolution[a] = r;
    }
    return changed;
}

int32_t PW_SCENEDATA::UpdateVolumeTexture(const KVRPW_STATE& state, int32_t largest3D, bool force)
{
    GPUPWDBG_Log(kTraceClass, 2, 1, force ? 1 : 0);
    // The flag reflects only this call: it goes back to 0 whenever the resolution matches the last
    // one.
    resolutionChanged = ChooseResolution(state, largest3D, resolution, &scale) ? 1 : 0;
    if (!force && !resolutionChanged) {
        GPUPWDBG_Log(kTraceClass, 2, 2, 0);
        return PWERR_NO_ERROR;
    }
    // Cleared before any allocation, so a failure below never leaves an old complete = 1.
    complete = 0;
    const uint64_t bytes = BufferBytes(resolution);
    const bool colour = AnyColourRecord(state);
    // When the test hook is set and returns true, the call behaves exactly as if allocation
    // failed.
    const bool refused = texelAllocationFails && texelAllocationFails();
    // The value buffer is sized first, then the colour buffer only when a record needs it. Any
    // failure frees both and clears the sizes, so the next call sees a changed resolution.
    if (refused || !Reallocate(&value, bytes, resolution) || (colour && !Reallocate(&color, bytes, resolution))) {
        FreeBuffers(false);
        GPUPWDBG_Log(kTraceClass, 2, 3, PWERR_NO_MEMORY);
        return PWERR_NO_MEMORY;
    }
    // A build without colour drops a colour buffer left from an earlier build, so the job's color
    // pointer is null.
    if (!colour && color.data) {
        std::free(color.data);
        color = PWTexelBuffer{};
    }
    PWTexelJob job;
    job.state = &state;
    std::memcpy(job.resolution, resolution, sizeof(resolution));
    job.value = value.data;
    job.color = color.data;
    // The team size is bounded by the processor count, by 48 and by resolution[0]: 16 processors
    // and a resolution of 8 give 8 threads.
    const int threads = std::min({ProcessorCount(), 48, static_cast<int>(std::min<uint32_t>(resolution[0], 48))});
    try {
        PWBuildTexels(job, threads);
    } catch (const std::bad_alloc&) {
        FreeBuffers(false);
        return PWERR_NO_MEMORY;
    } catch (...) {
        // A host sampling call threw: the buffer is half-filled and must not reach
        // the GPU, and the exception must not leave the preview.
        FreeBuffers(false);
        GPUPWDBG_Log(kTraceClass, 2, 4, PWERR_SCENE_DATA);
        return PWERR_SCENE_DATA;
    }
    complete = 1;
    GPUPWDBG_Log(kTraceClass, 2, 2, 1);
    return PWERR_NO_ERROR;
}

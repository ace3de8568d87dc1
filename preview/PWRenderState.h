// PW_RENDER_STATE: a render state with its pipeline's run-time part (the results,
// the CPU scene data, the rebuild decision and the GL capability probe), and the
// preparation that runs before every render.
#pragma once

#include <cstdint>
#include <functional>
#include <thread>

#include "core/SDColor.h"
#include "platform/Export.h"
#include "preview/Buffer3D.h"
#include "preview/PWSceneData.h"
#include "preview/PWState.h"
#include "preview/PWTypes.h"

class KVR_API PW_RENDER_STATE : public KVRPW_STATE {
public:
    PW_RENDER_STATE(AccessorType accessor, GPUPWDataSource* source) : KVRPW_STATE(accessor, source) {}
    ~PW_RENDER_STATE();

    /// KVRPW_STATE::Reset with the same bool, then the scene data's full reset.
    void Reset(bool arrays);
    /// Results (when they can be resized), wanted bytes, the state, the scene data
    /// (registered chain shared), the probe; the rebuild byte cleared.
    void CopyFrom(const PW_RENDER_STATE& source);

    /// Once per state: the largest 3D texture size read on a short-lived thread.
    /// 0, 2 (no thread), 15 (no context) or 17 (below 16; probed again next time).
    int32_t ProbeGL();
    /// BeginUpdate, CollectChanges, the four sizes stored, EndUpdate; 19 when the
    /// source failed.
    int32_t UpdateFromSource(float time, void* window, int32_t surfaceWidth, int32_t surfaceHeight,
                             int32_t imageWidth, int32_t imageHeight, uint32_t* flags);
    /// The source's Update and the change bits it implies; returns Update's result.
    int32_t CollectChanges(float time, float tolerance, uint32_t* flags);
    /// Meshes (forced by bit 1), then the texels (forced by bit 4).
    int32_t UpdateSceneData(uint32_t flags);

    PW_3D_DATA<float, SDColor> illumMap;
    uint8_t illumMapWanted = 0;
    PW_3D_DATA<unsigned char, SDAColor> cvVolume;
    uint8_t cvWanted = 0;
    PW_SCENEDATA sceneData;
    uint8_t rebuild = 0;        ///< this render brings new texels or meshes
    int32_t probeStatus = 0;    ///< the probe's context status, 0 success
    int32_t probeLargest3D = 0; ///< min(GL_MAX_3D_TEXTURE_SIZE, 1024); 0 until probed
    uint8_t probed = 0;
};

/// What the probe thread does: fills status and largest 3D texture size. The real one
/// makes an 8 x 8 context; tests install stubs. Null restores the real one.
using PWCapsProbeFunction = void (*)(int32_t* status, int32_t* largest3D);
KVR_API void PWSetCapsProbe(PWCapsProbeFunction probe);

/// Test seam: how the probe thread is started (empty: std::thread). A starter that
/// throws std::system_error stands for a thread that cannot be had (code 2).
using PWProbeThreadStarter = std::function<std::thread(std::function<void()>)>;
KVR_API void PWSetProbeThreadStarter(PWProbeThreadStarter starter);

/// The probe thread's body: runs the installed probe and keeps min(value, 1024).
KVR_API void PWCapsProbeThreadProc(int32_t* result);

/// The preparation of one render (run under the caller's lock): probe, source update
/// with the view's sizes, scene data, rebuild decision.
KVR_API int32_t PWPrepareRender(const PWInfo& info, float time, PW_RENDER_STATE& state, uint32_t* flags,
                                void* window = nullptr);

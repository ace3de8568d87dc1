// The records and codes that cross the boundary between a host and the GPU preview:
// the view description, the result codes with their message tables, the change bits
// of a frame and the completion callback of background renders.
//
// Hosts build against these layouts, so every record has fixed-width members and its
// size is checked below.
#pragma once

#include <cstdint>

#include "core/SDColor.h"
#include "platform/Export.h"

class KVRIMG;
template <typename T, typename C>
class PW_3D_DATA;

/// One view: image size, drawing-surface size, crop rectangle in surface pixels and
/// four integers the preview carries but never reads.
struct PWInfo {
    int32_t imageWidth = 0;
    int32_t imageHeight = 0;
    int32_t surfaceWidth = 0;
    int32_t surfaceHeight = 0;
    int32_t cropLeft = 0;
    int32_t cropTop = 0;
    int32_t cropRight = 0;
    int32_t cropBottom = 0;
    int32_t carried[4] = {};
};

static_assert(sizeof(PWInfo) == 48, "PWInfo is twelve 32-bit integers");

/// The result of a render operation. The numbers are the host's: never renumber.
enum PWERR : int32_t {
    PWERR_NO_ERROR = 0,
    PWERR_NO_MEMORY = 1,
    PWERR_THREAD = 2,
    PWERR_NO_DEPTH_TEXTURE = 3,
    PWERR_BEAUTY_SHADER = 4,
    PWERR_IM_CANCELED = 5,
    PWERR_NO_VALUE_DATA = 6,
    PWERR_NO_COLOR_DATA = 7,
    PWERR_TEXTURE_FORMAT = 8,
    PWERR_SHADER_PARAMS = 9,
    PWERR_IM_SHADER = 10,
    PWERR_NO_IM_TEXTURE = 11,
    PWERR_IM_FRAMEBUFFER = 12,
    PWERR_RESIZE_SURFACE = 13,
    PWERR_GL_ERROR = 14,
    PWERR_GL_CONTEXT = 15,
    PWERR_THRCOM = 16,
    PWERR_LARGE_3D_TEXTURES = 17,
    PWERR_COMPLEX_LIGHTS = 18,
    PWERR_SCENE_DATA = 19,
};

static_assert(sizeof(PWERR) == 4, "PWERR crosses the boundary as a 32-bit integer");

constexpr int32_t kPWErrorCount = 20;

/// The message of each code, as 8-bit and as wide strings (same texts). The preview
/// never prints them; they are for the host.
KVR_API extern const char* const PWErrorMessages[kPWErrorCount];
KVR_API extern const wchar_t* const PWErrorMessagesW[kPWErrorCount];

/// The message of a code; null for a number outside the table.
KVR_API const char* PWErrorMessage(int32_t code);
KVR_API const wchar_t* PWErrorMessageW(int32_t code);

/// Change bits of one frame: what must be redone.
enum PWChangeBits : uint32_t {
    PW_CHANGE_GEOMETRY = 1,  ///< geometry or view changed
    PW_CHANGE_SHADING = 2,   ///< shading or data changed
    PW_CHANGE_TEXELS = 4,    ///< the volume texels must be rebuilt
    PW_CHANGE_LIGHTS = 8,    ///< lights, shadow maps and illumination maps must be redone
    PW_CHANGE_REDRAW = 16,   ///< a new draw is needed
    PW_CHANGE_ALL = 31,      ///< what a changed PWInfo sets
};

/// Called when a background render finishes; the two user pointers come back as they
/// were given with the request. The result is ignored.
using PWCompletionCallback = bool (*)(int32_t error, float time, const KVRIMG& image,
                                      const PW_3D_DATA<float, SDColor>& illumination,
                                      const PW_3D_DATA<unsigned char, SDAColor>& cv, void* user1, void* user2);

// The GL scene of one GL thread: it turns a prepared render state into GPU objects and
// pixels. The worker drives it through this interface (Prepare, Draw, Release); the
// built-in scene is made by PWMakeGLScene, tests may install another.
#pragma once

#include <cstdint>

#include "platform/Export.h"

class KVRIMG;
class PW_RENDER_STATE;

class KVR_API PWGLSceneBase {
public:
    virtual ~PWGLSceneBase();
    /// Brings the GPU objects up to date for `flags`; *drawNeeded false means the
    /// image of the last frame still stands.
    virtual int32_t Prepare(PW_RENDER_STATE& state, uint32_t flags, bool* drawNeeded) = 0;
    /// Draws into the current surface and, with an image, reads it back cropped to
    /// crop = (left, top, right, bottom).
    virtual int32_t Draw(PW_RENDER_STATE& state, const int32_t crop[4], const wchar_t* text, KVRIMG* image) = 0;
    /// With true deletes every GL object (a context is current); with false only unbinds.
    virtual void Release(bool all) = 0;
};

/// Makes the scene of a new GL worker; null when it cannot be had.
using PWGLSceneFactory = PWGLSceneBase* (*)();
/// Installs the factory (null restores the built-in scene). Not while a render runs.
KVR_API void PWSetGLSceneFactory(PWGLSceneFactory factory);
KVR_API PWGLSceneBase* PWMakeGLScene();

/// Reads back the current surface (framebuffer 0, its back buffer) of surfaceWidth x
/// surfaceHeight into `image` cropped to crop = (left, top, right, bottom). A crop
/// that is reversed, empty or reaches outside the surface is refused: the image is
/// released and 13 returned (nothing is clamped). 1 when the read-back fails.
KVR_API int32_t PWReadBackCropped(int32_t surfaceWidth, int32_t surfaceHeight, const int32_t crop[4],
                                  KVRIMG* image);

/// Takes every pending OpenGL error; true when there was any.
KVR_API bool PWDrainGLErrors();

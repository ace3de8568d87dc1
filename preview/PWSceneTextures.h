// The textures and renderers a GL scene holds, made, adopted and deleted through one
// place that counts them, so tests can see that a released scene leaves none behind.
// Both parts of the scene (shadow maps and volume) use it; neither includes the other
// for it.
#pragma once

#include <cstdint>

#include "platform/Export.h"

/// Test hook: textures the preview's GL scenes created and have not deleted yet.
KVR_API int64_t PWLiveSceneTextures();
/// Creates or deletes one texture and keeps the count above.
KVR_API uint32_t PWGenSceneTexture();
KVR_API void PWDeleteSceneTexture(uint32_t* name);
/// Counts a texture a renderer made for the scene (0 is none); returns the name.
KVR_API uint32_t PWAdoptSceneTexture(uint32_t name);
/// Test hook: renderers (geometry, grid, illumination map, text) the preview's GL
/// scenes hold; each deletes its programs, buffers and framebuffers when it goes.
KVR_API int64_t PWLiveSceneRenderers();
KVR_API void PWCountSceneRenderer(int delta);

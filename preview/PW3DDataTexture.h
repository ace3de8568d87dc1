// Reading a 3D texture of the GPU back into memory (the illumination map's result grid).
#pragma once

#include <cstdint>

#include "platform/Export.h"

/// Reads level 0 of the 3D texture `texture` into `buffer` as RGB (components 3) or
/// RGBA (4) in unsigned bytes, unsigned shorts or floats (`componentType` GL_UNSIGNED_BYTE,
/// GL_UNSIGNED_SHORT or GL_FLOAT), rows packed at alignment 4 for floats and 1 otherwise,
/// without byte swapping, rows and images tight, into client memory whatever pack buffer
/// the caller has bound; the 3D texture bound before is bound again and the caller's
/// pack state (alignment, swapping, row length, image height, skips, pack buffer)
/// restored. False, with nothing written, for another component count or type, or when
/// the level does not fit the `bufferBytes` the buffer holds (a context is current).
KVR_API bool PWGetTex3DImage(void* buffer, uint64_t bufferBytes, uint32_t texture, int components,
                             uint32_t componentType);

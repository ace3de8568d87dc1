// Reading a 3D texture back into memory: the helper and the result grid's use of it.
#include "preview/PW3DDataTexture.h"

#include <GL/glew.h>

#include "preview/Buffer3D.h"

namespace {

/// The pack state a tight read-back needs, set for the lifetime of the object and the
/// host's own put back after: a host may have a row length, image height or skips set
/// (rows and images spaced wider than the level, an overrun of the buffer) or a pack
/// buffer bound (the texture read into that buffer at the pointer's offset).
class TightPackState {
public:
    explicit TightPackState(GLint alignment)
    {
        for (size_t i = 0; i < kCount; ++i) glGetIntegerv(kNames[i], &kept_[i]);
        glGetIntegerv(GL_PIXEL_PACK_BUFFER_BINDING, &buffer_);
        glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
        for (size_t i = 0; i < kCount; ++i) glPixelStorei(kNames[i], kNames[i] == GL_PACK_ALIGNMENT ? alignment : 0);
    }
    ~TightPackState()
    {
        for (size_t i = 0; i < kCount; ++i) glPixelStorei(kNames[i], kept_[i]);
        glBindBuffer(GL_PIXEL_PACK_BUFFER, static_cast<GLuint>(buffer_));
    }
    TightPackState(const TightPackState&) = delete;
    TightPackState& operator=(const TightPackState&) = delete;

private:
    static constexpr size_t kCount = 7;
    static constexpr GLenum kNames[kCount] = {GL_PACK_ALIGNMENT,    GL_PACK_SWAP_BYTES,  GL_PACK_ROW_LENGTH,
                                              GL_PACK_IMAGE_HEIGHT, GL_PACK_SKIP_PIXELS, GL_PACK_SKIP_ROWS,
                                              GL_PACK_SKIP_IMAGES};
    GLint kept_[kCount] = {};
    GLint buffer_ = 0;
};

}  // namespace

bool PWGetTex3DImage(void* buffer, uint64_t bufferBytes, uint32_t texture, int components, uint32_t componentType)
{
    uint64_t componentBytes = 0;
    switch (componentType) {
    case GL_UNSIGNED_BYTE: componentBytes = 1; break;
    case GL_UNSIGNED_SHORT: componentBytes = 2; break;
    case GL_FLOAT: componentBytes = 4; break;
    default: return false;
    }
    if ((components != 3 && components != 4) || !buffer) return false;
    GLint kept = 0;
    glGetIntegerv(GL_TEXTURE_BINDING_3D, &kept);
    glBindTexture(GL_TEXTURE_3D, texture);
    GLint w = 0, h = 0, d = 0;
    glGetTexLevelParameteriv(GL_TEXTURE_3D, 0, GL_TEXTURE_WIDTH, &w);
    glGetTexLevelParameteriv(GL_TEXTURE_3D, 0, GL_TEXTURE_HEIGHT, &h);
    glGetTexLevelParameteriv(GL_TEXTURE_3D, 0, GL_TEXTURE_DEPTH, &d);
    // glGetTexImage writes the whole level: a buffer of another size would be overrun.
    // Rows are tight at either alignment (float rows are whole multiples of 4 bytes).
    const uint64_t bytes = uint64_t(w > 0 ? w : 0) * uint64_t(h > 0 ? h : 0) * uint64_t(d > 0 ? d : 0) *
                           static_cast<uint64_t>(components) * componentBytes;
    const bool fits = bytes > 0 && bytes <= bufferBytes;
    if (fits) {
        const TightPackState tight(componentType == GL_FLOAT ? 4 : 1);
        glGetTexImage(GL_TEXTURE_3D, 0, components == 3 ? GL_RGB : GL_RGBA, componentType, buffer);
    }
    glBindTexture(GL_TEXTURE_3D, static_cast<GLuint>(kept));
    return fits;
}

template <typename T, typename C>
bool PW_3D_DATA<T, C>::ReadTexture(uint32_t texture)
{
    if (!data || nx == 0 || ny == 0 || nz == 0) return false;
    // The texture must be exactly the grid's size: a smaller level would leave voxels
    // of an earlier map behind.
    GLint kept = 0, w = 0, h = 0, d = 0;
    glGetIntegerv(GL_TEXTURE_BINDING_3D, &kept);
    glBindTexture(GL_TEXTURE_3D, texture);
    glGetTexLevelParameteriv(GL_TEXTURE_3D, 0, GL_TEXTURE_WIDTH, &w);
    glGetTexLevelParameteriv(GL_TEXTURE_3D, 0, GL_TEXTURE_HEIGHT, &h);
    glGetTexLevelParameteriv(GL_TEXTURE_3D, 0, GL_TEXTURE_DEPTH, &d);
    glBindTexture(GL_TEXTURE_3D, static_cast<GLuint>(kept));
    if (w != static_cast<GLint>(nx) || h != static_cast<GLint>(ny) || d != static_cast<GLint>(nz)) return false;
    return PWGetTex3DImage(data, byteSize, texture, 3, GL_FLOAT);
}

template bool PW_3D_DATA<float, SDColor>::ReadTexture(uint32_t);

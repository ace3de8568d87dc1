// Reading OpenGL framebuffers and textures into a KVRIMG.
#include <GL/glew.h>

#include <cmath>
#include <cstring>

#include "preview/KvrImage.h"
#include "preview/MemoryPool.h"

namespace {

// Spreads depth with a power of 200. d = 1 gives 255, d = 0.99 gives about 0.134 x 255, so 34, d =
// 0.98 gives 4 and d = 0.97 gives 0.
uint8_t DepthByte(float d)
{
    // Depth near 1 dominates a perspective buffer; the high power spreads it out.
    float v = std::pow(d, 200.0f) * 255.0f;
    // Catches NaN as well as negatives.
    if (!(v >= 0.0f))
        return 0;
    return v >= 255.0f ? 255 : static_cast<uint8_t>(static_cast<int>(v));
}

// The pack state belongs to the host's context: each read-back sets what it needs and
// gives back the alignment and byte order it found, whichever way it leaves.
class PackStateScope {
public:
    // Captures the host's values at construction; the destructor writes them back.
    PackStateScope()
    {
        glGetIntegerv(GL_PACK_ALIGNMENT, &alignment_);
        glGetIntegerv(GL_PACK_SWAP_BYTES, &swapBytes_);
    }
    ~PackStateScope()
    {
        glPixelStorei(GL_PACK_ALIGNMENT, alignment_);
        glPixelStorei(GL_PACK_SWAP_BYTES, swapBytes_);
    }
    PackStateScope(const PackStateScope&) = delete;
    PackStateScope& operator=(const PackStateScope&) = delete;

private:
    GLint alignment_ = 4;
    GLint swapBytes_ = GL_FALSE;
};

}  // namespace

bool KVRIMG::LoadFramebuffer(uint32_t w, uint32_t h, bool flip, uint32_t c, bool order, uint32_t format)
{
    // Declared before anything else, so the pack state is restored on every return, the Init
    // failure included.
    const PackStateScope packState;
    // Unflipped, because glReadPixels delivers the bottom row first, which is the unflipped
    // layout.
    if (!Init(c, order, w, h, false))
        return false;
    glFlush();
    GLint readBuffer = GL_BACK;
    // The host's read buffer is saved here and restored after reading GL_BACK.
    glGetIntegerv(GL_READ_BUFFER, &readBuffer);
    // Keeps rows tight so they match rowBytes. Width 5 in RGB is 15 bytes, which alignment 4 would
    // pad to 16, skewing every later row.
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glPixelStorei(GL_PACK_SWAP_BYTES, 1);
    glReadBuffer(GL_BACK);
    glReadPixels(0, 0, static_cast<GLsizei>(w), static_cast<GLsizei>(h), format, GL_UNSIGNED_BYTE, pixels);
    glReadBuffer(static_cast<GLenum>(readBuffer));
    // Same channels and order, so FormatTo only flips the rows; a failure releases the image.
    if (flip && !FormatTo(channels, bgr, true))
        return false;
    return true;
}

bool KVRIMG::LoadFromOGL_BGR(uint32_t w, uint32_t h, bool flip)
{
    return LoadFramebuffer(w, h, flip, 3, true, GL_BGR);
}

bool KVRIMG::LoadFromOGL_BGRA(uint32_t w, uint32_t h, bool flip)
{
    return LoadFramebuffer(w, h, flip, 4, true, GL_BGRA);
}

bool KVRIMG::LoadFromOGL_RGB(uint32_t w, uint32_t h, bool flip)
{
    return LoadFramebuffer(w, h, flip, 3, false, GL_RGB);
}

bool KVRIMG::LoadFromOGL_RGBA(uint32_t w, uint32_t h, bool flip)
{
    return LoadFramebuffer(w, h, flip, 4, false, GL_RGBA);
}

// The flip argument is ignored.
bool KVRIMG::LoadFromOGL(uint32_t w, uint32_t h, bool)
{
    return LoadFromOGL_BGRA(w, h, true);
}

bool KVRIMG::LoadFromOGLDepth(uint32_t w, uint32_t h, bool floatDepth)
{
    const PackStateScope packState;
    // Depth is shown as grey RGB.
    if (!Init(3, false, w, h, false))
        return false;
    glFlush();
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
    glPixelStorei(GL_PACK_SWAP_BYTES, 0);
    // One 4-byte value per pixel, float or unsigned int, so alignment 4 adds no row padding.
    size_t bytes = size_t{w} * h * 4;
    // The pool may raise bytes to its block's real size, which is the size handed back below.
    void* block = KVRGetFromGlobalMemoryPool(&bytes);
    if (!block) {
        Release();
        return false;
    }
    glReadPixels(0, 0, static_cast<GLsizei>(w), static_cast<GLsizei>(h), GL_DEPTH_COMPONENT,
                 floatDepth ? GL_FLOAT : GL_UNSIGNED_INT, block);
    for (size_t p = 0; p < pixelCount; ++p) {
        float d;
        if (floatDepth)
            d = static_cast<const float*>(block)[p];
        else
            d = static_cast<float>(static_cast<double>(static_cast<const uint32_t*>(block)[p]) * 0x1p-32);
        std::memset(pixels + p * 3, DepthByte(d), 3);
    }
    KVRAddToGlobalMemoryPool(block, bytes);
    return true;
}

namespace {

// Binds `texture` and reads its level-0 size; restores the earlier binding on destruction.
class TextureScope {
public:
    explicit TextureScope(GLuint texture)
    {
        glGetIntegerv(GL_TEXTURE_BINDING_2D, &previous_);
        glBindTexture(GL_TEXTURE_2D, texture);
        glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &width);
        glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_HEIGHT, &height);
        glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_INTERNAL_FORMAT, &internalFormat);
    }
    ~TextureScope() { glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(previous_)); }
    TextureScope(const TextureScope&) = delete;
    TextureScope& operator=(const TextureScope&) = delete;

    GLint width = 0, height = 0, internalFormat = 0;

private:
    GLint previous_ = 0;
};

}  // namespace

bool KVRIMG::LoadFromOGLDepthTex2D(uint32_t texture)
{
    if (texture == 0)
        return false;
    const PackStateScope packState;
    // Declared after the pack scope, so the binding is restored first.
    TextureScope scope(texture);
    // A non-positive reported size fails before Init, leaving the image as it was.
    if (scope.width <= 0 || scope.height <= 0 ||
        !Init(3, false, static_cast<uint32_t>(scope.width), static_cast<uint32_t>(scope.height), false))
        return false;
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
    glPixelStorei(GL_PACK_SWAP_BYTES, 0);
    // The block holds 4 bytes per pixel: room for one float each, converted in place.
    glGetTexImage(GL_TEXTURE_2D, 0, GL_DEPTH_COMPONENT, GL_FLOAT, pixels);
    // Converting in place works walking up. Pixel 1 reads bytes 4..7 and writes 3..5, while pixel
    // 2's float at 8..11 is still untouched.
    for (size_t p = 0; p < pixelCount; ++p) {
        float d;
        std::memcpy(&d, pixels + p * 4, 4);
        std::memset(pixels + p * 3, DepthByte(d), 3);
    }
    return true;
}

bool KVRIMG::LoadFromOGLTex2D(uint32_t texture)
{
    if (texture == 0)
        return false;
    const PackStateScope packState;
    TextureScope scope(texture);
    uint32_t c = 0;
    // Only these internal formats map to 3 or 4 channels. Any other fails before Init, leaving the
    // image unchanged.
    switch (scope.internalFormat) {
    case 3: case GL_RGB: case GL_R3_G3_B2: case GL_RGB4: case GL_RGB5: case GL_RGB8: case GL_RGB10: case GL_RGB12:
    case GL_RGB16:
        c = 3;
        break;
    case 4: case GL_RGBA: case GL_RGBA2: case GL_RGBA4: case GL_RGB5_A1: case GL_RGBA8: case GL_RGB10_A2:
    case GL_RGBA12: case GL_RGBA16:
        c = 4;
        break;
    default:
        return false;
    }
    if (scope.width <= 0 || scope.height <= 0 ||
        !Init(c, false, static_cast<uint32_t>(scope.width), static_cast<uint32_t>(scope.height), false))
        return false;
    // Alignment 1 keeps the rows tight, as for framebuffer reads.
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glPixelStorei(GL_PACK_SWAP_BYTES, 1);
    glGetTexImage(GL_TEXTURE_2D, 0, c == 3 ? GL_RGB : GL_RGBA, GL_UNSIGNED_BYTE, pixels);
    return true;
}

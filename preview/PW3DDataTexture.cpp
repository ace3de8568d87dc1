// Reading a 3D texture back into a result grid (the illumination map of the GPU).
#include <GL/glew.h>

#include "preview/Buffer3D.h"

template <typename T, typename C>
bool PW_3D_DATA<T, C>::ReadTexture(uint32_t texture)
{
    if (!data || nx == 0 || ny == 0 || nz == 0) return false;
    GLint kept = 0;
    glGetIntegerv(GL_TEXTURE_BINDING_3D, &kept);
    glBindTexture(GL_TEXTURE_3D, texture);
    GLint w = 0, h = 0, d = 0;
    glGetTexLevelParameteriv(GL_TEXTURE_3D, 0, GL_TEXTURE_WIDTH, &w);
    glGetTexLevelParameteriv(GL_TEXTURE_3D, 0, GL_TEXTURE_HEIGHT, &h);
    glGetTexLevelParameteriv(GL_TEXTURE_3D, 0, GL_TEXTURE_DEPTH, &d);
    // glGetTexImage writes the texture's whole level: a grid of another size would be
    // overrun.
    const bool fits = w == static_cast<GLint>(nx) && h == static_cast<GLint>(ny) && d == static_cast<GLint>(nz);
    if (fits) {
        GLint packAlignment = 4, swap = 0;
        glGetIntegerv(GL_PACK_ALIGNMENT, &packAlignment);
        glGetIntegerv(GL_PACK_SWAP_BYTES, &swap);
        glPixelStorei(GL_PACK_ALIGNMENT, 4);
        glPixelStorei(GL_PACK_SWAP_BYTES, 0);
        glGetTexImage(GL_TEXTURE_3D, 0, GL_RGB, GL_FLOAT, data);
        glPixelStorei(GL_PACK_ALIGNMENT, packAlignment);
        glPixelStorei(GL_PACK_SWAP_BYTES, swap);
    }
    glBindTexture(GL_TEXTURE_3D, static_cast<GLuint>(kept));
    return fits;
}

template bool PW_3D_DATA<float, SDColor>::ReadTexture(uint32_t);

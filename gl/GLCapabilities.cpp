// The OpenGL capability check of every new context.
#include <GL/glew.h>

#include "gl/GLContext.h"
#include "platform/DebugTrace.h"

namespace {

// Walks the required versions from 1.2 up to 3.1 and returns at the first gap, so the code names
// the lowest missing piece. A missing version returns 16 to 21 in order. A missing entry point of
// a version that was reported returns from 96 upward: 96 and 97 for 1.2, 98 for 1.4, 99 to 101 for
// 1.5, 102 to 122 for 2.0, and 123 to 130 for 3.0.
int Check()
{
    if (!glewIsSupported("GL_VERSION_1_2"))
        return 16;
    if (!glTexImage3D)
        return 96;
    if (!glCopyTexSubImage3D)
        return 97;
    if (!glewIsSupported("GL_VERSION_1_4"))
        return 17;
    if (!glWindowPos2i)
        return 98;
    if (!glewIsSupported("GL_VERSION_1_5"))
        return 18;
    // A null pointer means GLEW loaded no function for that name, even though it reported the
    // version.
    const void* const v15[] = {reinterpret_cast<const void*>(glGenBuffers), reinterpret_cast<const void*>(glBindBuffer),
                               reinterpret_cast<const void*>(glDeleteBuffers)};
    for (int i = 0; i < 3; ++i)
        if (!v15[i])
            return 99 + i;
    if (!glewIsSupported("GL_VERSION_2_0"))
        return 19;
    const void* const v20[] = {
        reinterpret_cast<const void*>(glCreateShader),       reinterpret_cast<const void*>(glShaderSource),
        reinterpret_cast<const void*>(glCompileShader),      reinterpret_cast<const void*>(glGetShaderiv),
        reinterpret_cast<const void*>(glGetShaderInfoLog),   reinterpret_cast<const void*>(glAttachShader),
        reinterpret_cast<const void*>(glDetachShader),       reinterpret_cast<const void*>(glDeleteShader),
        reinterpret_cast<const void*>(glCreateProgram),      reinterpret_cast<const void*>(glLinkProgram),
        reinterpret_cast<const void*>(glGetProgramiv),       reinterpret_cast<const void*>(glGetProgramInfoLog),
        reinterpret_cast<const void*>(glUseProgram),         reinterpret_cast<const void*>(glDeleteProgram),
        reinterpret_cast<const void*>(glGetUniformLocation), reinterpret_cast<const void*>(glUniform4fv),
        reinterpret_cast<const void*>(glUniformMatrix4fv),   reinterpret_cast<const void*>(glUniform1i),
        reinterpret_cast<const void*>(glEnableVertexAttribArray), reinterpret_cast<const void*>(glVertexAttribPointer),
        reinterpret_cast<const void*>(glDisableVertexAttribArray)};
    // The bound must equal the array's length. Index i returns 102 + i, so glDetachShader, the
    // seventh entry, gives 108, and the last entry gives 122.
    for (int i = 0; i < 21; ++i)
        if (!v20[i])
            return 102 + i;
    if (!glewIsSupported("GL_VERSION_3_0"))
        return 20;
    const void* const v30[] = {
        reinterpret_cast<const void*>(glGenFramebuffers),      reinterpret_cast<const void*>(glBindFramebuffer),
        reinterpret_cast<const void*>(glFramebufferTexture2D), reinterpret_cast<const void*>(glCheckFramebufferStatus),
        reinterpret_cast<const void*>(glDeleteFramebuffers),   reinterpret_cast<const void*>(glGenVertexArrays),
        reinterpret_cast<const void*>(glBindVertexArray),      reinterpret_cast<const void*>(glDeleteVertexArrays)};
    // The last entry here returns 123 + 7 = 130, the top of the range that the header documents.
    for (int i = 0; i < 8; ++i)
        if (!v30[i])
            return 123 + i;
    // The 3.1 flag is set by glewInit. No entry points are tested for this version.
    if (!GLEW_VERSION_3_1)
        return 21;
    return 0;
}

}  // namespace

// Brackets the check with two trace records; the second one carries the result code.
int ZQGLCheckCapabilities()
{
    GPUPWDBG_Log(10, 8, 1, 0x801);
    int code = Check();
    GPUPWDBG_Log(10, 8, 2, static_cast<uint32_t>(code));
    return code;
}

// The OpenGL helper layer of the ZQGL classes.
//
// Every ZQGL class reaches OpenGL only through these free functions. They run on a
// thread whose PW_GLCONTEXT is current; those that can fail report through
// ZQGLReportError with code 1 and return false or 0. None calls glGetError.
#pragma once

#include <GL/glew.h>

#include <cstdint>
#include <string>

#include "gl/ZQGLError.h"
#include "platform/Export.h"

/// The value of a sampler uniform (type code 32).
struct ZQGLTextureBinding {
    uint32_t texture = 0;  ///< 0 unbinds the unit's target
    int32_t unit = 0;      ///< 0 for GL_TEXTURE0
    uint32_t target = 0;   ///< GL_TEXTURE_2D, GL_TEXTURE_3D, ...
};

/// Uniform type codes of ZQGLSetUniform; every other code is rejected.
enum ZQGLUniformType : uint32_t {
    ZQGL_INT = 4,
    ZQGL_IVEC2 = 5,
    ZQGL_IVEC3 = 6,
    ZQGL_IVEC4 = 7,
    ZQGL_UINT = 8,
    ZQGL_UVEC2 = 9,
    ZQGL_UVEC3 = 10,
    ZQGL_UVEC4 = 11,
    ZQGL_FLOAT = 12,
    ZQGL_VEC2 = 13,
    ZQGL_VEC3 = 14,
    ZQGL_VEC4 = 15,
    ZQGL_MAT4 = 28,
    ZQGL_SAMPLER = 32,
};

KVR_API void ZQGLUseProgram(GLuint program);
KVR_API void ZQGLBindVAO(GLuint vertexArray);
KVR_API void ZQGLBindIBO(GLuint buffer);
KVR_API void ZQGLBindFBO(GLuint framebuffer);
KVR_API void ZQGLGenVAOs(int count, GLuint* names);
KVR_API void ZQGLDeleteVAOs(int count, const GLuint* names);
KVR_API void ZQGLGenBuffers(int count, GLuint* names);
KVR_API void ZQGLDeleteBuffers(int count, const GLuint* names);
/// Nothing for count 0; else framebuffers and both texture arrays.
KVR_API void ZQGLGenFBOs(int count, GLuint* framebuffers, GLuint* colourTextures, GLuint* depthTextures);
KVR_API void ZQGLDeleteFBOs(int count, const GLuint* framebuffers, const GLuint* colourTextures,
                            const GLuint* depthTextures);
/// Deletes *program when both pointer and name are non-zero, and sets it to 0.
KVR_API void ZQGLDeleteProgram(GLuint* program);
KVR_API bool ZQGLEnableAttrib(GLint location);   ///< false for a negative location
KVR_API bool ZQGLDisableAttrib(GLint location);  ///< false for a negative location
KVR_API void ZQGLSaveFBOState(GLint* readBinding, GLint* drawBinding, GLint viewport[4]);
KVR_API void ZQGLRestoreFBOState(GLint readBinding, GLint drawBinding, const GLint viewport[4]);
KVR_API void ZQGLUploadVBO(GLuint buffer, GLsizeiptr bytes, const void* data, GLenum usage);
KVR_API void ZQGLUploadIBO(GLuint buffer, GLsizeiptr bytes, const void* data, GLenum usage);
/// Points the attribute at `buffer` in the bound vertex array; false for a negative location.
KVR_API bool ZQGLSetAttribPointer(GLint location, GLint components, GLenum componentType, GLsizei stride,
                                  uint64_t offset, GLuint buffer);
/// Uploads one value of the given type code; false (calling nothing) for a rejected code.
KVR_API bool ZQGLSetUniform(GLint location, const void* value, uint32_t type);

KVR_API GLuint ZQGLInitVS(const char* source, const std::string& label, ZQGLError* err);
KVR_API GLuint ZQGLInitFS(const char* source, const std::string& label, ZQGLError* err);
/// Links the two shaders; always consumes (deletes and zeroes) both.
KVR_API GLuint ZQGLInitProgram(GLuint* vertexShader, GLuint* fragmentShader, const std::string& label,
                               ZQGLError* err);
/// Shaders labelled "VS_" / "FS_" and program "PROG_" + name; 0 leaves no GL object.
KVR_API GLuint ZQGLCreateProgram(const char* vertexSource, const char* fragmentSource, const std::string& name,
                                 ZQGLError* err);
/// Stores the location (-1 when the program lacks the name, then reported and warned,
/// still true).
KVR_API bool ZQGLGetAttribLocation(GLuint program, const char* attribute, GLint* location,
                                   const std::string& programName, ZQGLError* err);
KVR_API bool ZQGLGetUniformLocation(GLuint program, const char* uniform, GLint* location,
                                    const std::string& programName, ZQGLError* err);
/// Allocates the textures and attaches them; the framebuffer bindings and viewport are
/// restored whatever the outcome. False for framebuffer 0 or an incomplete framebuffer.
KVR_API bool ZQGLSetupFBO(int width, int height, GLint colourInternalFormat, GLenum colourFormat,
                          GLenum colourType, GLint depthInternalFormat, GLenum depthFormat, GLenum depthType,
                          GLuint framebuffer, GLuint colourTexture, GLuint depthTexture, ZQGLError* err);
/// (Re)creates *texture for a 2D, 3D, 2D-array or cube-map target, without mipmaps.
KVR_API void ZQGLCreateTexture(GLuint* texture, GLenum target, GLint internalFormat, int width, int height,
                               int depth, GLenum format, GLenum type, GLint filter, const void* data);

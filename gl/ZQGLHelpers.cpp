/*
 * Thin wrappers over GL calls that the program sets use to create and delete objects, set
 * attributes and uniforms, compile and link shaders, set up framebuffers and create textures.
 * Failures are sent to a ZQGLError chain through ZQGLReportError. A missing attribute or uniform
 * name is only a warning, so it never fails the chain. Several helpers bind an object, work on it
 * and then bind 0 again, so they leave that binding at zero rather than at its earlier value.
 */
#include "gl/ZQGLHelpers.h"

#include <cstdio>

void ZQGLUseProgram(GLuint program) { glUseProgram(program); }
void ZQGLBindVAO(GLuint vertexArray) { glBindVertexArray(vertexArray); }
void ZQGLBindIBO(GLuint buffer) { glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, buffer); }
void ZQGLBindFBO(GLuint framebuffer) { glBindFramebuffer(GL_FRAMEBUFFER, framebuffer); }
void ZQGLGenVAOs(int count, GLuint* names) { glGenVertexArrays(count, names); }
void ZQGLDeleteVAOs(int count, const GLuint* names) { glDeleteVertexArrays(count, names); }
void ZQGLGenBuffers(int count, GLuint* names) { glGenBuffers(count, names); }
void ZQGLDeleteBuffers(int count, const GLuint* names) { glDeleteBuffers(count, names); }

// All three arrays must hold count entries. A count of 0 returns without calling GL.
void ZQGLGenFBOs(int count, GLuint* framebuffers, GLuint* colourTextures, GLuint* depthTextures)
{
    if (count == 0)
        return;
    glGenFramebuffers(count, framebuffers);
    glGenTextures(count, colourTextures);
    glGenTextures(count, depthTextures);
}

// Deletes what ZQGLGenFBOs made, in the same three arrays.
void ZQGLDeleteFBOs(int count, const GLuint* framebuffers, const GLuint* colourTextures, const GLuint* depthTextures)
{
    if (count == 0)
        return;
    glDeleteFramebuffers(count, framebuffers);
    glDeleteTextures(count, colourTextures);
    glDeleteTextures(count, depthTextures);
}

// A null pointer or a 0 name does nothing. Zeroing the name makes a repeated call harmless.
void ZQGLDeleteProgram(GLuint* program)
{
    if (program && *program) {
        glDeleteProgram(*program);
        *program = 0;
    }
}

// A location of -1, which ZQGLGetAttribLocation keeps for names the program lacks, returns false
// without a GL call.
bool ZQGLEnableAttrib(GLint location)
{
    if (location < 0)
        return false;
    glEnableVertexAttribArray(static_cast<GLuint>(location));
    return true;
}

bool ZQGLDisableAttrib(GLint location)
{
    if (location < 0)
        return false;
    glDisableVertexAttribArray(static_cast<GLuint>(location));
    return true;
}

// Read and draw bindings are saved separately so that split bindings come back exactly as they
// were.
void ZQGLSaveFBOState(GLint* readBinding, GLint* drawBinding, GLint viewport[4])
{
    glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, readBinding);
    glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, drawBinding);
    glGetIntegerv(GL_VIEWPORT, viewport);
}

void ZQGLRestoreFBOState(GLint readBinding, GLint drawBinding, const GLint viewport[4])
{
    glBindFramebuffer(GL_READ_FRAMEBUFFER, static_cast<GLuint>(readBinding));
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, static_cast<GLuint>(drawBinding));
    glViewport(viewport[0], viewport[1], viewport[2], viewport[3]);
}

void ZQGLUploadVBO(GLuint buffer, GLsizeiptr bytes, const void* data, GLenum usage)
{
    // Binds, uploads and unbinds, leaving GL_ARRAY_BUFFER at 0.
    glBindBuffer(GL_ARRAY_BUFFER, buffer);
    glBufferData(GL_ARRAY_BUFFER, bytes, data, usage);
    glBindBuffer(GL_ARRAY_BUFFER, 0);
}

void ZQGLUploadIBO(GLuint buffer, GLsizeiptr bytes, const void* data, GLenum usage)
{
    // The element buffer binding belongs to the bound vertex array, so with a vertex array bound
    // this leaves that array's element binding at 0.
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, buffer);
    glBufferData(GL_ELEMENT_ARRAY_BUFFER, bytes, data, usage);
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, 0);
}

bool ZQGLSetAttribPointer(GLint location, GLint components, GLenum componentType, GLsizei stride, uint64_t offset,
                          GLuint buffer)
{
    if (location < 0)
        return false;
    // The attribute records the buffer bound at this call, so unbinding afterwards does not affect
    // it. The offset becomes a pointer as GL's convention for buffer offsets requires, and values
    // are not normalised.
    glBindBuffer(GL_ARRAY_BUFFER, buffer);
    glVertexAttribPointer(static_cast<GLuint>(location), components, componentType, GL_FALSE, stride,
                          reinterpret_cast<const void*>(static_cast<uintptr_t>(offset)));
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    return true;
}

bool ZQGLSetUniform(GLint location, const void* value, uint32_t type)
{
    // Writes to the program currently in use. An unknown type returns false without a GL call.
    switch (type) {
    case ZQGL_INT: glUniform1iv(location, 1, static_cast<const GLint*>(value)); return true;
    case ZQGL_IVEC2: glUniform2iv(location, 1, static_cast<const GLint*>(value)); return true;
    case ZQGL_IVEC3: glUniform3iv(location, 1, static_cast<const GLint*>(value)); return true;
    case ZQGL_IVEC4: glUniform4iv(location, 1, static_cast<const GLint*>(value)); return true;
    case ZQGL_UINT: glUniform1uiv(location, 1, static_cast<const GLuint*>(value)); return true;
    case ZQGL_UVEC2: glUniform2uiv(location, 1, static_cast<const GLuint*>(value)); return true;
    case ZQGL_UVEC3: glUniform3uiv(location, 1, static_cast<const GLuint*>(value)); return true;
    case ZQGL_UVEC4: glUniform4uiv(location, 1, static_cast<const GLuint*>(value)); return true;
    case ZQGL_FLOAT: glUniform1fv(location, 1, static_cast<const GLfloat*>(value)); return true;
    case ZQGL_VEC2: glUniform2fv(location, 1, static_cast<const GLfloat*>(value)); return true;
    case ZQGL_VEC3: glUniform3fv(location, 1, static_cast<const GLfloat*>(value)); return true;
    case ZQGL_VEC4: glUniform4fv(location, 1, static_cast<const GLfloat*>(value)); return true;
    case ZQGL_MAT4: glUniformMatrix4fv(location, 1, GL_FALSE, static_cast<const GLfloat*>(value)); return true;
    case ZQGL_SAMPLER: {
        const auto* binding = static_cast<const ZQGLTextureBinding*>(value);
        // A sampler binds its texture to its unit and gives the uniform that unit number; the
        // active texture unit is left changed.
        glActiveTexture(GL_TEXTURE0 + static_cast<GLenum>(binding->unit));
        glBindTexture(binding->target, binding->texture);
        glUniform1i(location, binding->unit);
        return true;
    }
    default: return false;
    }
}

namespace {

GLuint InitShader(GLenum kind, const char* source, const std::string& createText, const std::string& compileText,
                  ZQGLError* err)
{
    // Returns 0 when creation or compilation fails. A shader that fails to compile is deleted, and
    // its info log is not read.
    GLuint shader = glCreateShader(kind);
    if (shader == 0) {
        ZQGLReportError(err, 1, createText);
        return 0;
    }
    glShaderSource(shader, 1, &source, nullptr);
    glCompileShader(shader);
    GLint status = 0;
    glGetShaderiv(shader, GL_COMPILE_STATUS, &status);
    if (status != 0)
        return shader;
    ZQGLReportError(err, 1, compileText);
    glDeleteShader(shader);
    return 0;
}

bool ReportMissing(const char* what, const char* name, const std::string& programName, ZQGLError*)
{
    // A name the linked program lacks (a compiler that dropped an unused uniform) is a
    // warning: printed as a report line and a WARNING line, but kept out of the
    // caller's chain, so one optimised-away name cannot fail every later pass.
    std::string text = std::string("Cannot find shader ") + what + ": " + name + " of program " + programName;
    ZQGLReportError(nullptr, 1, text);
    std::printf("WARNING: %s\n", text.c_str());
    return true;
}

}  // namespace

GLuint ZQGLInitVS(const char* source, const std::string& label, ZQGLError* err)
{
    return InitShader(GL_VERTEX_SHADER, source, "[ZQGLInitVS] Cannot create vertex shader " + label,
                      "[ZQGLInitVS] Cannot compile vertex shader " + label, err);
}

GLuint ZQGLInitFS(const char* source, const std::string& label, ZQGLError* err)
{
    return InitShader(GL_FRAGMENT_SHADER, source, "[ZQGLInitFS] Cannot create fragment shader " + label,
                      "[ZQGLInitFS] Cannot compile fragment shader " + label, err);
}

// Takes over both shaders: they are deleted and the caller's names set to 0 on every path, whether
// linking succeeds or fails.
GLuint ZQGLInitProgram(GLuint* vertexShader, GLuint* fragmentShader, const std::string& label, ZQGLError* err)
{
    GLuint program = glCreateProgram();
    if (program == 0) {
        ZQGLReportError(err, 1, "[ZQGLInitProgram] Cannot create shader program " + label);
        glDeleteShader(*vertexShader);
        glDeleteShader(*fragmentShader);
        *vertexShader = 0;
        *fragmentShader = 0;
        return 0;
    }
    glAttachShader(program, *vertexShader);
    glAttachShader(program, *fragmentShader);
    glLinkProgram(program);
    // Detaching and deleting right after linking is enough, because the linked program keeps its
    // own executable.
    glDetachShader(program, *vertexShader);
    glDetachShader(program, *fragmentShader);
    glDeleteShader(*vertexShader);
    glDeleteShader(*fragmentShader);
    *vertexShader = 0;
    *fragmentShader = 0;
    GLint status = 0;
    glGetProgramiv(program, GL_LINK_STATUS, &status);
    if (status != 0)
        return program;
    ZQGLReportError(err, 1, "[ZQGLInitProgram] Cannot link shader program " + label);
    glDeleteProgram(program);
    return 0;
}

// Labels are prefixed per stage. The name "GRID_RM" gives "VS_GRID_RM", "FS_GRID_RM" and
// "PROG_GRID_RM".
GLuint ZQGLCreateProgram(const char* vertexSource, const char* fragmentSource, const std::string& name,
                         ZQGLError* err)
{
    GLuint vertexShader = ZQGLInitVS(vertexSource, "VS_" + name, err);
    if (vertexShader == 0)
        return 0;
    GLuint fragmentShader = ZQGLInitFS(fragmentSource, "FS_" + name, err);
    if (fragmentShader == 0) {
        // The vertex shader is freed here because ZQGLInitProgram, which would free it, is not
        // reached.
        glDeleteShader(vertexShader);
        return 0;
    }
    return ZQGLInitProgram(&vertexShader, &fragmentShader, "PROG_" + name, err);
}

bool ZQGLGetAttribLocation(GLuint program, const char* attribute, GLint* location, const std::string& programName,
                           ZQGLError* err)
{
    *location = glGetAttribLocation(program, attribute);
    if (*location != -1)
        return true;
    // The location stays -1 and true is returned. GL ignores uniform calls at -1, and the
    // attribute helpers return false for it.
    return ReportMissing("attribute", attribute, programName, err);
}

bool ZQGLGetUniformLocation(GLuint program, const char* uniform, GLint* location, const std::string& programName,
                            ZQGLError* err)
{
    *location = glGetUniformLocation(program, uniform);
    if (*location != -1)
        return true;
    return ReportMissing("uniform", uniform, programName, err);
}

namespace {

// Storage only, with no data: linear filtering and edge clamping on both axes. The texture is
// unbound afterwards.
void AllocateAttachment(GLuint texture, int width, int height, GLint internalFormat, GLenum format, GLenum type)
{
    glBindTexture(GL_TEXTURE_2D, texture);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glTexImage2D(GL_TEXTURE_2D, 0, internalFormat, width, height, 0, format, type, nullptr);
    glBindTexture(GL_TEXTURE_2D, 0);
}

}  // namespace

bool ZQGLSetupFBO(int width, int height, GLint colourInternalFormat, GLenum colourFormat, GLenum colourType,
                  GLint depthInternalFormat, GLenum depthFormat, GLenum depthType, GLuint framebuffer,
                  GLuint colourTexture, GLuint depthTexture, ZQGLError* err)
{
    // Only generated framebuffers can be set up. A 0 colour or depth name skips that attachment.
    if (framebuffer == 0) {
        ZQGLReportError(err, 1, "ERROR: cannot initialize non-generated FBO!");
        return false;
    }
    if (colourTexture)
        AllocateAttachment(colourTexture, width, height, colourInternalFormat, colourFormat, colourType);
    if (depthTexture)
        AllocateAttachment(depthTexture, width, height, depthInternalFormat, depthFormat, depthType);
    GLint readBinding = 0, drawBinding = 0, viewport[4] = {};
    ZQGLSaveFBOState(&readBinding, &drawBinding, viewport);
    glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
    if (colourTexture)
        glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, colourTexture, 0);
    if (depthTexture)
        glFramebufferTexture2D(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_TEXTURE_2D, depthTexture, 0);
    // The status is taken while the framebuffer is bound, and the caller's bindings and viewport
    // are restored before either return.
    GLenum status = glCheckFramebufferStatus(GL_FRAMEBUFFER);
    ZQGLRestoreFBOState(readBinding, drawBinding, viewport);
    if (status == GL_FRAMEBUFFER_COMPLETE)
        return true;
    std::fprintf(stderr, "<FBO incomplete>< fbo_status:0x%04X fbo:%d texColor:%d texDepth:%d\n", status,
                 static_cast<int>(framebuffer), static_cast<int>(colourTexture), static_cast<int>(depthTexture));
    std::fflush(stderr);
    ZQGLReportError(err, 1, "ERROR: Incomplete FBO!");
    return false;
}

void ZQGLCreateTexture(GLuint* texture, GLenum target, GLint internalFormat, int width, int height, int depth,
                       GLenum format, GLenum type, GLint filter, const void* data)
{
    // A name that is already set is deleted first, so the same variable can be refilled. *texture
    // must be 0 or a live name.
    if (*texture) {
        glDeleteTextures(1, texture);
        *texture = 0;
    }
    glGenTextures(1, texture);
    glBindTexture(target, *texture);
    glTexParameteri(target, GL_TEXTURE_MIN_FILTER, filter);
    glTexParameteri(target, GL_TEXTURE_MAG_FILTER, filter);
    glTexParameteri(target, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(target, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glTexParameteri(target, GL_TEXTURE_WRAP_R, GL_CLAMP_TO_EDGE);
    switch (target) {
    case GL_TEXTURE_2D:
        glTexImage2D(target, 0, internalFormat, width, height, 0, format, type, data);
        break;
    case GL_TEXTURE_3D:
    case GL_TEXTURE_2D_ARRAY:
        glTexImage3D(target, 0, internalFormat, width, height, depth, 0, format, type, data);
        break;
    // All six faces get the same size and the same data.
    case GL_TEXTURE_CUBE_MAP:
        for (GLenum face = 0; face < 6; ++face)
            glTexImage2D(GL_TEXTURE_CUBE_MAP_POSITIVE_X + face, 0, internalFormat, width, height, 0, format, type,
                         data);
        break;
    // Any other target gets a name and parameters but no storage.
    default:
        break;
    }
    glBindTexture(target, 0);
}

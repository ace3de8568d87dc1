/*
 * Tests the ZQGL helper functions, each on the fresh 64 x 64 context that GLTest makes current.
 * They cover which type codes ZQGLSetUniform accepts and how it binds samplers,
 * ZQGLCreateProgram's reports and cleanup when compiling or linking fails, and the warnings from
 * uniform and attribute lookups. They also check that ZQGLSetupFBO restores framebuffer bindings
 * and the viewport whether or not it succeeds, plus cube-map and recreated textures. Failures go
 * into a ZQGLError chain, where the first fills the record passed in and a later one is linked at
 * its next. Each failure is also printed to stdout as an "[ERROR] [0x0001]" line.
 */
#include "gl/ZQGLHelpers.h"

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "GLTestSupport.h"

namespace KVR_UNITY_ID {

// A vertex shader with vertPos3d as its only input, enough to compile and link against either
// fragment shader here.
const char* kVertex = "#version 140\nin vec3 vertPos3d;\nvoid main() { gl_Position = vec4(vertPos3d, 1.0); }\n";
// Both uniforms feed the output, so neither is optimised away and both have locations.
const char* kFragment =
    "#version 140\nuniform ivec4 iv; uniform vec4 fv; out vec4 c;\n"
    "void main() { c = fv + vec4(iv); }\n";

using HelpersTest = GLTest;

TEST_F(HelpersTest, SetUniformAcceptsOnlyItsTypeCodes)
{
    ZQGLError err;
    GLuint program = ZQGLCreateProgram(kVertex, kFragment, "CODES", &err);
    ASSERT_NE(program, 0u);
    ZQGLUseProgram(program);
    GLint iv = glGetUniformLocation(program, "iv");
    GLint fv = glGetUniformLocation(program, "fv");
    ASSERT_GE(iv, 0);
    ASSERT_GE(fv, 0);

    // These are the codes the helper accepts. Every other code from 0 to 33 must return false,
    // leave the uniform as it was and raise no GL error.
    const std::set<uint32_t> accepted = {4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 28, 32};
    for (uint32_t code = 0; code <= 33; ++code) {
        if (accepted.count(code))
            continue;
        SCOPED_TRACE(code);
        // The uniform is reset on every pass, so a rejected code that still wrote the nines would
        // show as a difference.
        const GLint before[4] = {1, 2, 3, 4};
        glUniform4iv(iv, 1, before);
        const GLint other[4] = {9, 9, 9, 9};
        EXPECT_FALSE(ZQGLSetUniform(iv, other, code));
        GLint now[4] = {};
        glGetUniformiv(program, iv, now);
        EXPECT_EQ(0, std::memcmp(now, before, sizeof now));  // nothing was called
        EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    }

    const GLint values[4] = {5, -6, 7, -8};
    EXPECT_TRUE(ZQGLSetUniform(iv, values, ZQGL_IVEC4));
    GLint got[4] = {};
    glGetUniformiv(program, iv, got);
    EXPECT_EQ(0, std::memcmp(got, values, sizeof got));
    // Each of these floats is exact in binary, so memcmp can compare the uploaded and read-back
    // values byte for byte.
    const float floats[4] = {0.5f, 0.25f, -1.0f, 8.0f};
    EXPECT_TRUE(ZQGLSetUniform(fv, floats, ZQGL_VEC4));
    float gotf[4] = {};
    glGetUniformfv(program, fv, gotf);
    EXPECT_EQ(0, std::memcmp(gotf, floats, sizeof gotf));
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    ZQGLUseProgram(0);
    // ZQGLDeleteProgram also sets the caller's handle to 0, as the next check confirms.
    ZQGLDeleteProgram(&program);
    EXPECT_EQ(program, 0u);
    EXPECT_EQ(err.code, 0);
}

TEST_F(HelpersTest, SamplerBindsItsTextureToItsUnitEvenTextureZero)
{
    GLuint texture = 0;
    ZQGLCreateTexture(&texture, GL_TEXTURE_2D, GL_RGBA8, 2, 2, 1, GL_RGBA, GL_UNSIGNED_BYTE, GL_NEAREST, nullptr);
    const char* fs = "#version 140\nuniform sampler2D tex; out vec4 c;\nvoid main() { c = texture(tex, vec2(0.5)); }\n";
    GLuint program = ZQGLCreateProgram(kVertex, fs, "SAMPLER", nullptr);
    ASSERT_NE(program, 0u);
    ZQGLUseProgram(program);
    GLint location = glGetUniformLocation(program, "tex");
    // The binding names the texture, texture unit 5 and the target to bind it to.
    ZQGLTextureBinding binding{texture, 5, GL_TEXTURE_2D};
    // A sampler upload makes unit 5 active, binds the texture to that unit's target and sets the
    // uniform to 5, not to the texture name.
    EXPECT_TRUE(ZQGLSetUniform(location, &binding, ZQGL_SAMPLER));
    EXPECT_EQ(GetInteger(GL_ACTIVE_TEXTURE), GL_TEXTURE0 + 5);
    EXPECT_EQ(GetInteger(GL_TEXTURE_BINDING_2D), static_cast<GLint>(texture));
    GLint unit = -1;
    glGetUniformiv(program, location, &unit);
    EXPECT_EQ(unit, 5);
    // Texture 0 is accepted too and unbinds unit 5's 2D target instead of being skipped.
    ZQGLTextureBinding none{0, 5, GL_TEXTURE_2D};
    EXPECT_TRUE(ZQGLSetUniform(location, &none, ZQGL_SAMPLER));
    EXPECT_EQ(GetInteger(GL_TEXTURE_BINDING_2D), 0);
    // Unit 0 is made active again so that later texture calls do not land on unit 5.
    glActiveTexture(GL_TEXTURE0);
    ZQGLUseProgram(0);
    ZQGLDeleteProgram(&program);
    glDeleteTextures(1, &texture);
}

TEST_F(HelpersTest, BrokenFragmentShaderLeavesNoObjectAndOneReport)
{
    // The shader names made just before and just after bracket any the helper created; every name
    // between them must be deleted by the time it returns.
    GLuint before = glCreateShader(GL_VERTEX_SHADER);
    ZQGLError err;
    testing::internal::CaptureStdout();
    GLuint program = ZQGLCreateProgram(kVertex, "#version 140\nvoid main() { broken }\n", "FONT", &err);
    std::string out = testing::internal::GetCapturedStdout();
    GLuint after = glCreateShader(GL_VERTEX_SHADER);
    EXPECT_EQ(program, 0u);
    EXPECT_TRUE(err.set);
    // The name argument is prefixed FS_, VS_ or PROG_ in messages, depending on which step failed.
    EXPECT_EQ(err.message, "[ZQGLInitFS] Cannot compile fragment shader FS_FONT");
    EXPECT_EQ(err.next, nullptr);
    // Exactly one stdout line is written for the failure.
    EXPECT_EQ(out, "[ERROR] [0x0001] \"[ZQGLInitFS] Cannot compile fragment shader FS_FONT\"\n");
    for (GLuint name = before + 1; name < after; ++name)
        EXPECT_FALSE(glIsShader(name)) << name;
    glDeleteShader(before);
    glDeleteShader(after);
}

TEST_F(HelpersTest, BrokenVertexShaderAndLinkFailureAreReported)
{
    ZQGLError err;
    testing::internal::CaptureStdout();
    // The first failure fills err itself; the link failure below is appended as err.next.
    EXPECT_EQ(ZQGLCreateProgram("#version 140\nvoid main() { nope }\n", kFragment, "P1", &err), 0u);
    // Compiles, but a program without a vertex main() does not link.
    EXPECT_EQ(ZQGLCreateProgram("#version 140\nvoid helper() {}\n", kFragment, "P2", &err), 0u);
    // The printed reports are discarded here; only the chain is checked.
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(err.message, "[ZQGLInitVS] Cannot compile vertex shader VS_P1");
    ASSERT_NE(err.next, nullptr);
    EXPECT_EQ(err.next->message, "[ZQGLInitProgram] Cannot link shader program PROG_P2");
}

TEST_F(HelpersTest, MissingNamesWarnWithoutChaining)
{
    GLuint program = ZQGLCreateProgram(kVertex, kFragment, "WARN", nullptr);
    ASSERT_NE(program, 0u);
    ZQGLError err;
    GLint location = 7;
    testing::internal::CaptureStdout();
    // A missing name is not an error: the lookup returns true, sets the location to -1, prints an
    // error line and a warning line, and leaves err unset.
    EXPECT_TRUE(ZQGLGetUniformLocation(program, "odd#name", &location, "WARN", &err));
    GLint attribute = 7;
    EXPECT_TRUE(ZQGLGetAttribLocation(program, "vertNorm3d", &attribute, "WARN", &err));
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(location, -1);
    EXPECT_EQ(attribute, -1);
    EXPECT_EQ(err.code, 0);
    EXPECT_EQ(out,
              "[ERROR] [0x0001] \"Cannot find shader uniform: odd#name of program WARN\"\n"
              "WARNING: Cannot find shader uniform: odd#name of program WARN\n"
              "[ERROR] [0x0001] \"Cannot find shader attribute: vertNorm3d of program WARN\"\n"
              "WARNING: Cannot find shader attribute: vertNorm3d of program WARN\n");
    // Location -1, as just returned for a missing attribute, is refused by the attribute helpers
    // with false.
    EXPECT_FALSE(ZQGLEnableAttrib(-1));
    EXPECT_FALSE(ZQGLDisableAttrib(-1));
    EXPECT_FALSE(ZQGLSetAttribPointer(-1, 3, GL_FLOAT, 12, 0, 1));
    ZQGLDeleteProgram(&program);
}

TEST_F(HelpersTest, SetupFBOColourOnlyRestoresBindingsAndViewport)
{
    GLuint framebuffers[2] = {}, colour[2] = {}, depth[2] = {};
    ZQGLGenFBOs(2, framebuffers, colour, depth);
    ASSERT_NE(framebuffers[1], 0u);
    glBindFramebuffer(GL_FRAMEBUFFER, framebuffers[1]);  // something other than 0 to restore
    ASSERT_TRUE(ZQGLSetupFBO(8, 8, GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE, GL_DEPTH_COMPONENT24, GL_DEPTH_COMPONENT,
                             GL_UNSIGNED_INT, framebuffers[1], colour[1], depth[1], nullptr));
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glViewport(3, 4, 50, 60);

    ZQGLError err;
    // Passing 0 for the depth format, type and texture makes a colour-only framebuffer. Afterwards
    // the draw and read bindings are 0 again and the viewport is back at 3, 4, 50, 60.
    EXPECT_TRUE(ZQGLSetupFBO(16, 8, GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE, 0, 0, 0, framebuffers[0], colour[0], 0, &err));
    EXPECT_EQ(err.code, 0);
    EXPECT_EQ(GetInteger(GL_DRAW_FRAMEBUFFER_BINDING), 0);
    EXPECT_EQ(GetInteger(GL_READ_FRAMEBUFFER_BINDING), 0);
    GLint viewport[4];
    glGetIntegerv(GL_VIEWPORT, viewport);
    EXPECT_EQ(viewport[0], 3);
    EXPECT_EQ(viewport[3], 60);
    glBindFramebuffer(GL_FRAMEBUFFER, framebuffers[0]);
    GLint depthType = -1;
    glGetFramebufferAttachmentParameteriv(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_FRAMEBUFFER_ATTACHMENT_OBJECT_TYPE,
                                          &depthType);
    // No depth attachment was made.
    EXPECT_EQ(depthType, GL_NONE);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);

    // 0 x 0 attachments: incomplete, reported, bindings and viewport restored all the same.
    glBindFramebuffer(GL_READ_FRAMEBUFFER, framebuffers[1]);
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    // Zero-sized attachments leave the framebuffer incomplete. The read binding (framebuffers[1])
    // and the draw binding (0) are still restored separately.
    EXPECT_FALSE(ZQGLSetupFBO(0, 0, GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE, 0, 0, 0, framebuffers[0], colour[0], 0, &err));
    std::string out = testing::internal::GetCapturedStdout();
    std::string errText = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.message, "ERROR: Incomplete FBO!");
    // The stderr line gives the completeness status in hex and the framebuffer and texture names;
    // a depth texture of 0 prints as 0.
    EXPECT_NE(errText.find("<FBO incomplete>< fbo_status:0x8CD6"), std::string::npos) << errText;
    EXPECT_NE(errText.find(" fbo:" + std::to_string(framebuffers[0]) + " texColor:" + std::to_string(colour[0]) +
                           " texDepth:0\n"),
              std::string::npos)
        << errText;
    EXPECT_EQ(GetInteger(GL_READ_FRAMEBUFFER_BINDING), static_cast<GLint>(framebuffers[1]));
    EXPECT_EQ(GetInteger(GL_DRAW_FRAMEBUFFER_BINDING), 0);
    glGetIntegerv(GL_VIEWPORT, viewport);
    EXPECT_EQ(viewport[2], 50);

    ZQGLError none;
    testing::internal::CaptureStdout();
    // Framebuffer 0 is refused with its own message.
    EXPECT_FALSE(ZQGLSetupFBO(4, 4, GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE, 0, 0, 0, 0, colour[0], 0, &none));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(none.message, "ERROR: cannot initialize non-generated FBO!");
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    ZQGLDeleteFBOs(2, framebuffers, colour, depth);
    // ZQGLDeleteFBOs deletes the framebuffers it was given.
    EXPECT_FALSE(glIsFramebuffer(framebuffers[0]));
}

TEST_F(HelpersTest, CountZeroFBOsCallNothing)
{
    // With a count of 0, neither call writes to the arrays or issues a GL call, so the values stay
    // as set and no error is raised.
    GLuint f = 77, c = 78, d = 79;
    ZQGLGenFBOs(0, &f, &c, &d);
    ZQGLDeleteFBOs(0, &f, &c, &d);
    EXPECT_EQ(f, 77u);
    EXPECT_EQ(c, 78u);
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

TEST_F(HelpersTest, CubeMapWithDataHasSixEqualFacesAndIsReplacedOnRecreate)
{
    // A 4 x 4 RGBA image of 64 bytes whose bytes follow i * 7 + 3, wrapping at 256, so a face
    // filled from the wrong place would differ.
    std::vector<unsigned char> image(4 * 4 * 4);
    for (size_t i = 0; i < image.size(); ++i)
        image[i] = static_cast<unsigned char>(i * 7 + 3);
    GLuint texture = 0;
    ZQGLCreateTexture(&texture, GL_TEXTURE_CUBE_MAP, GL_RGBA8, 4, 4, 1, GL_RGBA, GL_UNSIGNED_BYTE, GL_LINEAR,
                      image.data());
    ASSERT_NE(texture, 0u);
    // ZQGLCreateTexture leaves the cube-map target unbound after creating the texture.
    EXPECT_EQ(GetInteger(GL_TEXTURE_BINDING_CUBE_MAP), 0);
    glBindTexture(GL_TEXTURE_CUBE_MAP, texture);
    // An alignment of 1 keeps the read-back bytes tightly packed, matching the vector's layout.
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    // The six face targets are consecutive enums, so POSITIVE_X + 0 to 5 visits every face.
    for (GLenum face = 0; face < 6; ++face) {
        std::vector<unsigned char> read(image.size());
        glGetTexImage(GL_TEXTURE_CUBE_MAP_POSITIVE_X + face, 0, GL_RGBA, GL_UNSIGNED_BYTE, read.data());
        EXPECT_EQ(read, image) << face;
    }
    GLint filter = 0;
    glGetTexParameteriv(GL_TEXTURE_CUBE_MAP, GL_TEXTURE_MIN_FILTER, &filter);
    EXPECT_EQ(filter, GL_LINEAR);
    glBindTexture(GL_TEXTURE_CUBE_MAP, 0);

    GLuint old = texture;
    // Recreating into the same handle as a 2 x 2 x 2 single-channel texture uses the first 8 bytes
    // of the image.
    ZQGLCreateTexture(&texture, GL_TEXTURE_3D, GL_R8, 2, 2, 2, GL_RED, GL_UNSIGNED_BYTE, GL_NEAREST, image.data());
    // GL may hand out a freed name again, so deletion of the old texture is only checked when the
    // name changed.
    if (texture != old) {
        EXPECT_FALSE(glIsTexture(old));  // the earlier texture was deleted, not leaked
    }
    glBindTexture(GL_TEXTURE_3D, texture);
    GLint depth = 0;
    glGetTexLevelParameteriv(GL_TEXTURE_3D, 0, GL_TEXTURE_DEPTH, &depth);
    EXPECT_EQ(depth, 2);
    glBindTexture(GL_TEXTURE_3D, 0);
    glDeleteTextures(1, &texture);
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

}  // namespace KVR_UNITY_ID

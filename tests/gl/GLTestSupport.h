// Shared pieces of the GL tests: a live context per test and output capture.
#pragma once

#include <GL/glew.h>

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gl/GLContext.h"

/// A 64 x 64 context current on the test's thread.
class GLTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(context.Create(64, 64), 0);
        ASSERT_EQ(context.Resize(64, 64), 0);
        glViewport(0, 0, 64, 64);
    }

    PW_GLCONTEXT context;
};

/// Reads the RGBA bytes of the bound read buffer.
inline std::vector<unsigned char> ReadPixels(int width, int height)
{
    std::vector<unsigned char> pixels(static_cast<size_t>(width) * height * 4);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
    return pixels;
}

inline GLint GetInteger(GLenum name)
{
    GLint value = -1;
    glGetIntegerv(name, &value);
    return value;
}

/*
 * Tests PW_GLCONTEXT, which holds an EGL-backed OpenGL context. They check the holder's state
 * before Create, and the current 3.1+ core, forward-compatible context with 8-bit RGBA that Create
 * makes. They also cover what Resize returns and stores across a table of sizes, that resizing
 * keeps GL objects and draws at the new size, that repeated Create on one holder opens no extra
 * descriptors, the exact line format of the debug callback, and the trace points written to a
 * file. As the tests expect, Status is 0 after a successful Create and 1 before it, and Resize
 * returns 0 when it applies a size and 2 when it refuses one.
 */
#include "gl/GLContext.h"

#include <GL/glew.h>
#include <EGL/egl.h>

#include <dirent.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "GLTestSupport.h"
#include "platform/DebugTrace.h"

namespace KVR_UNITY_ID {

// Counts the entries of /proc/self/fd, Linux's listing of this process's open descriptors. The
// iterator's own directory handle is counted in every call, so only the difference between two
// calls means anything.
size_t OpenDescriptors()
{
    size_t n = 0;
    for (auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)entry;
        ++n;
    }
    return n;
}

// Reads the file line by line without newlines; a missing or unreadable file makes getline fail at
// once and gives an empty vector.
std::vector<std::string> ReadLines(const std::filesystem::path& path)
{
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// A default-constructed holder has no context, so MakeCurrent fails, Resize refuses with 2, and
// the size and pixel format read as zero.
TEST(PWGLContext, NewHolderHasNoContext)
{
    PW_GLCONTEXT holder;
    EXPECT_EQ(holder.Status(), 1);
    EXPECT_FALSE(holder.MakeCurrent());
    EXPECT_EQ(holder.Resize(64, 64), 2);
    EXPECT_EQ(holder.Width(), 0);
    EXPECT_EQ(holder.PixelFormat().depthBits, 0);
}

TEST(PWGLContext, CreateGivesACurrent31CoreContextWith8BitRGBA)
{
    PW_GLCONTEXT holder;
    ASSERT_EQ(holder.Create(32, 16), 0);
    EXPECT_EQ(holder.Status(), 0);
    EXPECT_EQ(holder.Width(), 0);  // Create leaves the stored size 0
    const PW_GLPIXELFORMAT& f = holder.PixelFormat();
    EXPECT_EQ(f.redBits, 8);
    EXPECT_EQ(f.greenBits, 8);
    EXPECT_EQ(f.blueBits, 8);
    EXPECT_EQ(f.alphaBits, 8);
    EXPECT_GE(f.depthBits, 24);
    EXPECT_GE(f.stencilBits, 8);
    EXPECT_NE(eglGetCurrentContext(), EGL_NO_CONTEXT);
    // The version is compared as major * 10 + minor, so 4.6 gives 46 and passes while 3.0 gives 30
    // and fails the 31 minimum.
    GLint major = 0, minor = 0, flags = 0, profile = 0;
    glGetIntegerv(GL_MAJOR_VERSION, &major);
    glGetIntegerv(GL_MINOR_VERSION, &minor);
    glGetIntegerv(GL_CONTEXT_FLAGS, &flags);
    glGetIntegerv(GL_CONTEXT_PROFILE_MASK, &profile);
    EXPECT_GE(major * 10 + minor, 31);
    EXPECT_TRUE(flags & GL_CONTEXT_FLAG_FORWARD_COMPATIBLE_BIT);
    EXPECT_TRUE(profile & GL_CONTEXT_CORE_PROFILE_BIT);
    // Create turns debug output on, which the debug callback test below relies on to see an error
    // line without enabling anything itself.
    EXPECT_TRUE(glIsEnabled(GL_DEBUG_OUTPUT));
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    EXPECT_EQ(ZQGLCheckCapabilities(), 0);

    // Destroy(1) returns 1 here and leaves no context current; the holder then behaves as a new
    // one, with MakeCurrent failing and the pixel format cleared.
    EXPECT_EQ(holder.Destroy(1), 1);
    EXPECT_EQ(eglGetCurrentContext(), EGL_NO_CONTEXT);
    EXPECT_FALSE(holder.MakeCurrent());
    EXPECT_EQ(holder.PixelFormat().redBits, 0);
}

TEST(PWGLContext, ResizeTable)
{
    PW_GLCONTEXT holder;
    EXPECT_EQ(holder.Resize(10, 10), 2);  // before Create
    ASSERT_EQ(holder.Create(8, 8), 0);
    // EGL reports a context's config only as an id, so the id is looked up and the config chosen
    // again by it to read the largest pbuffer width that config allows.
    EGLint maxWidth = 0;
    {
        EGLDisplay display = eglGetCurrentDisplay();
        EGLint configId = 0;
        eglQueryContext(display, eglGetCurrentContext(), EGL_CONFIG_ID, &configId);
        const EGLint wanted[] = {EGL_CONFIG_ID, configId, EGL_NONE};
        EGLConfig config;
        EGLint n = 0;
        ASSERT_TRUE(eglChooseConfig(display, wanted, &config, 1, &n));
        eglGetConfigAttrib(display, config, EGL_MAX_PBUFFER_WIDTH, &maxWidth);
    }
    ASSERT_GT(maxWidth, 0);

    struct Case {
        int width, height, result, storedWidth, storedHeight;
    };
    // Each row gives the requested size, the expected result and the size stored afterwards. A
    // refusal keeps the previous size: for example, maxWidth + 1 leaves 100 x 50 from the row
    // before, and the three bad sizes at the start leave 0 x 0.
    const Case cases[] = {
        {0, 100, 2, 0, 0},       {100, 0, 2, 0, 0},       {-5, 5, 2, 0, 0},
        {100, 50, 0, 100, 50},   {100, 50, 0, 100, 50},   // same size: nothing to do
        {maxWidth + 1, 50, 2, 100, 50},                   // beyond the largest pbuffer
        {40, 30, 0, 40, 30},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height));
        EXPECT_EQ(holder.Resize(c.width, c.height), c.result);
        EXPECT_EQ(holder.Width(), c.storedWidth);
        EXPECT_EQ(holder.Height(), c.storedHeight);
        // Whatever happened, a surface of the stored size is current.
        EGLint w = 0, h = 0;
        EGLSurface surface = eglGetCurrentSurface(EGL_DRAW);
        ASSERT_NE(surface, EGL_NO_SURFACE);
        eglQuerySurface(eglGetCurrentDisplay(), surface, EGL_WIDTH, &w);
        eglQuerySurface(eglGetCurrentDisplay(), surface, EGL_HEIGHT, &h);
        // While the stored size is still 0, the current surface is the one Create made, so its
        // size is not compared.
        if (c.storedWidth > 0) {
            EXPECT_EQ(w, c.storedWidth);
            EXPECT_EQ(h, c.storedHeight);
        }
    }
}

TEST(PWGLContext, ResizeKeepsContextAndObjectsAndDrawsAtTheNewSize)
{
    PW_GLCONTEXT holder;
    ASSERT_EQ(holder.Create(8, 8), 0);
    GLuint texture = 0;
    glGenTextures(1, &texture);
    glBindTexture(GL_TEXTURE_2D, texture);
    // The texture made before the resize must still exist afterwards, which shows that Resize
    // swaps the surface but keeps the same context.
    ASSERT_EQ(holder.Resize(300, 200), 0);
    EXPECT_TRUE(glIsTexture(texture));
    glViewport(0, 0, 300, 200);
    glClearColor(0.0f, 1.0f, 0.0f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    glReadBuffer(GL_BACK);
    std::vector<unsigned char> pixels = ReadPixels(300, 200);
    // (199 * 300 + 299) * 4 + 1 is the green byte of the top-right pixel, the last one read back.
    // A value of 255 there shows the clear covered the full 300 x 200 surface and not only
    // Create's 8 x 8.
    EXPECT_EQ(pixels[(199 * 300 + 299) * 4 + 1], 255);
    glDeleteTextures(1, &texture);
}

TEST(PWGLContext, FiftyCreatesOnOneHolderLeakNothing)
{
    PW_GLCONTEXT holder;
    ASSERT_EQ(holder.Create(16, 16), 0);  // the first one loads what stays loaded
    holder.Destroy(1);
    // The baseline is taken after one full Create and Destroy, so anything loaded once and kept is
    // not counted as a leak.
    size_t descriptors = OpenDescriptors();
    // Every Create after the first runs on a holder that already owns a context and a resized
    // surface, so each call must release both before making new ones.
    for (int i = 0; i < 50; ++i) {
        ASSERT_EQ(holder.Create(16, 16), 0) << i;
        ASSERT_EQ(holder.Resize(24, 24), 0);
    }
    holder.Destroy(1);
    EXPECT_EQ(OpenDescriptors(), descriptors);
    // LeakSanitizer checks the heap at exit.
}

TEST(PWGLContext, DebugCallbackNamesAnInvalidEnum)
{
    PW_GLCONTEXT holder;
    ASSERT_EQ(holder.Create(8, 8), 0);
    testing::internal::CaptureStderr();
    glEnable(0x1234);  // not a capability
    // The error line is expected to reach stderr before glEnable returns, so the capture ends
    // directly after that call.
    std::string line = testing::internal::GetCapturedStderr();
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_INVALID_ENUM));
    // rfind with position 0 only matches at the start, which makes this a prefix check on the
    // line.
    EXPECT_EQ(line.rfind("<KVRGL>< [ID:0x", 0), 0u) << line;
    EXPECT_NE(line.find("Source:API Severity:HIGH Type:ERROR] \""), std::string::npos) << line;
    EXPECT_EQ(line.back(), '\n');
}

TEST(PWGLContext, DebugCallbackNamesUnknownValues)
{
    testing::internal::CaptureStderr();
    // Source 1, type 2 and severity 3 match no named value and print as unknown. The id prints as
    // eight hex digits, and the message is followed by its length in brackets.
    ZQGLDebugCB(1, 2, 0xABCDu, 3, 5, "hello", nullptr);
    // Known values print their names, in the lower-case or capitalised spelling the expected text
    // shows for each field.
    ZQGLDebugCB(GL_DEBUG_SOURCE_SHADER_COMPILER_ARB, GL_DEBUG_TYPE_PORTABILITY_ARB, 7, GL_DEBUG_SEVERITY_LOW_ARB, 2,
                "hi", nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "<KVRGL>< [ID:0x0000ABCD Source:unknown Severity:unknown Type:Unknown] \"hello\"[5]\n"
              "<KVRGL>< [ID:0x00000007 Source:shader compiler Severity:low Type:Portability] \"hi\"[2]\n");
}

TEST(PWGLContext, CreateWritesItsTracePoints)
{
    // The process id in the file name keeps test processes that run at the same time from writing
    // to one file.
    std::filesystem::path path = std::filesystem::temp_directory_path() /
                                 ("kvr_gl_trace_" + std::to_string(::getpid()) + ".txt");
    // The old file is removed first so that lines left by an earlier run cannot satisfy the checks
    // below.
    std::filesystem::remove(path);
    ASSERT_TRUE(GPUPWDBG_SetFile(path.c_str()));
    {
        // The holder is destroyed when this block ends, so its teardown is traced before
        // SetFile(nullptr) stops tracing.
        PW_GLCONTEXT holder;
        ASSERT_EQ(holder.Create(8, 8), 0);
        holder.Resize(9, 9);
    }
    GPUPWDBG_SetFile(nullptr);
    std::vector<std::string> lines = ReadLines(path);
    std::filesystem::remove(path);
    // Matches whole lines exactly; a trace line that only contains the expected text does not
    // count.
    auto has = [&](const std::string& line) {
        for (const std::string& l : lines)
            if (l == line)
                return true;
        return false;
    };
    EXPECT_TRUE(has("0x0A 0x05 0x01 0x00000501"));
    EXPECT_TRUE(has("0x0A 0x05 0x07 0x00000001"));  // the 3.1 context is made directly
    EXPECT_TRUE(has("0x0A 0x05 0x0A 0x00000000"));  // GLEW's kept result
    EXPECT_TRUE(has("0x0A 0x05 0x0B 0x0000050B"));
    EXPECT_TRUE(has("0x0A 0x08 0x02 0x00000000"));  // the capability check passed
    EXPECT_TRUE(has("0x0A 0x06 0x07 0x00000607"));
    EXPECT_TRUE(has("0x0A 0x02 0x02 0x00000202"));
}

}  // namespace KVR_UNITY_ID

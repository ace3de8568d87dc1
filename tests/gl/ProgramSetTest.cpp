/*
 * Exercises ZQGLProgramSet through TestRenderer on a live GL context: exact-colour drawing, FBO
 * creation, broken shaders, missing uniforms, loops failing mid-way, uploads from byte offsets,
 * attribute errors, concurrent contexts and table allocation failures. Failures chain through
 * ZQGLError::next with the first failure at the head. They are also printed to stdout as "[ERROR]
 * [0x0001] ..." lines, which the tests capture and compare. After every pass, successful or not,
 * the set is expected to leave no program, vertex array or element buffer bound.
 */
#include "gl/ZQGLProgramSet.h"

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "GLTestSupport.h"
#include "TestRenderer.h"

namespace KVR_UNITY_ID {

using ProgramSetTest = GLTest;

struct Rgba {
    unsigned char r, g, b, a;
};

// Draws the flat quad in `colour` on the default framebuffer and checks every pixel.
void ExpectFlatQuad(TestRenderer& renderer, int size, const float colour[4], const Rgba& expected)
{
    // The flat program's colour uniform reads this field of the value block by offset. Clearing to
    // transparent black makes any pixel the quad misses count as wrong.
    std::memcpy(renderer.values.colour, colour, sizeof renderer.values.colour);
    glClearColor(0, 0, 0, 0);
    glClear(GL_COLOR_BUFFER_BIT);
    ZQGLError err;
    ASSERT_TRUE(renderer.RenderFlat(&err));
    EXPECT_EQ(err.code, 0);
    // glFinish makes sure the draw has completed before the back buffer is read.
    glFinish();
    glReadBuffer(GL_BACK);
    std::vector<unsigned char> pixels = ReadPixels(size, size);
    size_t wrong = 0;
    for (size_t i = 0; i < pixels.size(); i += 4)
        if (pixels[i] != expected.r || pixels[i + 1] != expected.g || pixels[i + 2] != expected.b ||
            pixels[i + 3] != expected.a)
            ++wrong;
    // Only the first pixel is printed, which keeps a full-frame failure to a single line.
    EXPECT_EQ(wrong, 0u) << "first pixel " << int(pixels[0]) << " " << int(pixels[1]) << " " << int(pixels[2]) << " "
                         << int(pixels[3]);
}

void ExpectNothingBound()
{
    EXPECT_EQ(GetInteger(GL_CURRENT_PROGRAM), 0);
    EXPECT_EQ(GetInteger(GL_VERTEX_ARRAY_BINDING), 0);
    EXPECT_EQ(GetInteger(GL_ELEMENT_ARRAY_BUFFER_BINDING), 0);
}

TEST_F(ProgramSetTest, TestRendererDrawsItsColourExactly)
{
    ZQGLError err;
    TestRenderer renderer(&err);
    ASSERT_EQ(err.code, 0) << err.message;
    ASSERT_NE(renderer.Program(0), 0u);
    // One upload already happened during construction, because the constructor sets
    // initUploadsBuffers.
    EXPECT_EQ(renderer.bufferUpdates, 1u);  // uploaded once when built
    const float colour[4] = {1.0f, 0.0f, 1.0f, 1.0f};
    ExpectFlatQuad(renderer, 64, colour, {255, 0, 255, 255});
    const float grey[4] = {0.2f, 0.4f, 0.6f, 0.8f};
    // Each channel is scaled to 0 to 255: 0.2 → 51, 0.4 → 102, 0.6 → 153 and 0.8 → 204, alpha
    // included.
    ExpectFlatQuad(renderer, 64, grey, {51, 102, 153, 204});
    // Each RenderFlat issues exactly one _draw.
    EXPECT_EQ(renderer.draws, 2u);
    ExpectNothingBound();
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

TEST_F(ProgramSetTest, FramebufferOfTheSetIsBuiltAndRebuilt)
{
    ZQGLError err;
    TestRenderer renderer(&err);
    ASSERT_NE(renderer.Framebuffer(), 0u);
    ASSERT_TRUE(renderer.CreateFBO(32, 16, &err));
    glBindFramebuffer(GL_FRAMEBUFFER, renderer.Framebuffer());
    EXPECT_EQ(glCheckFramebufferStatus(GL_FRAMEBUFFER), static_cast<GLenum>(GL_FRAMEBUFFER_COMPLETE));
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // A 0×0 size gives an incomplete framebuffer. The chain holds the incomplete report first and
    // the creation failure after it, and the console output is captured to keep the log quiet.
    EXPECT_FALSE(renderer.CreateFBO(0, 0, &err));
    testing::internal::GetCapturedStderr();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(err.message, "ERROR: Incomplete FBO!");
    ASSERT_NE(err.next, nullptr);
    EXPECT_EQ(err.next->message, "ERROR: Cannot create FBO!");
}

TEST_F(ProgramSetTest, BrokenFragmentShaderLeavesAnUnusableSet)
{
    ZQGLError err;
    testing::internal::CaptureStdout();
    TestRenderer renderer(&err, TestRenderer::Variant::BrokenFragment);
    std::string out = testing::internal::GetCapturedStdout();
    // The shader compile error is printed before the program-level error that wraps it.
    EXPECT_EQ(out,
              "[ERROR] [0x0001] \"[ZQGLInitFS] Cannot compile fragment shader FS_TEST_FLAT\"\n"
              "[ERROR] [0x0001] \"[_initialize] Cannot initialize program TEST_FLAT!\"\n");
    EXPECT_EQ(err.message, "[ZQGLInitFS] Cannot compile fragment shader FS_TEST_FLAT");
    ASSERT_NE(err.next, nullptr);
    EXPECT_EQ(err.next->message, "[_initialize] Cannot initialize program TEST_FLAT!");
    EXPECT_EQ(err.next->next, nullptr);
    // All three programs stay 0, not just TEST_FLAT, because the build stops at the first failure
    // and keeps nothing.
    for (unsigned p = 0; p < 3; ++p)
        EXPECT_EQ(renderer.Program(p), 0u);
    // No shader or program object is left: names up to a fresh one are all gone.
    GLuint probe = glCreateShader(GL_VERTEX_SHADER);
    for (GLuint name = 1; name < probe; ++name) {
        EXPECT_FALSE(glIsShader(name)) << name;
        EXPECT_FALSE(glIsProgram(name)) << name;
    }
    glDeleteShader(probe);

    ZQGLError pass;
    testing::internal::CaptureStdout();
    // Both passes append to the same chain: RenderFlat adds two entries and RenderGeo adds a
    // third. Neither pass draws.
    EXPECT_FALSE(renderer.RenderFlat(&pass));
    EXPECT_FALSE(renderer.RenderGeo(&pass));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(pass.message, "[_update_vars] Cannot set variables of uninitialized program TEST_FLAT!");
    ASSERT_NE(pass.next, nullptr);
    EXPECT_EQ(pass.next->message, "[_render] Cannot update variables!");
    ASSERT_NE(pass.next->next, nullptr);
    EXPECT_EQ(pass.next->next->message, "[_update_vars] Cannot set variables of uninitialized program TEST_GEO!");
    EXPECT_EQ(renderer.draws, 0u);
    ExpectNothingBound();
}

TEST_F(ProgramSetTest, DroppedUniformWarnsButBuildsAndDraws)
{
    ZQGLError err;
    testing::internal::CaptureStdout();
    TestRenderer renderer(&err, TestRenderer::Variant::DroppedUniform);
    std::string built = testing::internal::GetCapturedStdout();
    EXPECT_NE(built.find("WARNING: Cannot find shader uniform: colour of program TEST_FLAT\n"), std::string::npos)
        << built;
    EXPECT_EQ(err.code, 0);
    // A uniform missing from the shader is only a warning, so the build neither sets nor codes an
    // error.
    EXPECT_FALSE(err.set);
    ASSERT_NE(renderer.Program(0), 0u);
    // The dropped uniform keeps location -1.
    EXPECT_EQ(renderer.Uniforms(0)->GetLocation(0, 0, 0), -1);

    const float red[4] = {1, 0, 0, 1};
    testing::internal::CaptureStdout();
    // The pass prints an error for the missing uniform but still draws and leaves err.code at 0.
    // The quad therefore shows the shader's built-in green rather than red.
    ExpectFlatQuad(renderer, 64, red, {0, 255, 0, 255});  // the shader's own colour
    std::string pass = testing::internal::GetCapturedStdout();
    EXPECT_EQ(pass, "[ERROR] [0x0001] \"ERROR: Uniform colour not found in program!\"\n");
}

TEST_F(ProgramSetTest, RenderLoopOfZeroIterationsDrawsNothingButRunsTheStates)
{
    ZQGLError err;
    TestRenderer renderer(&err);
    ASSERT_EQ(err.code, 0);
    // With zero iterations the states are still enabled and disabled once and the buffers
    // refreshed a second time, but nothing is drawn.
    EXPECT_TRUE(renderer.RenderFlatLoop(0, &err));
    EXPECT_EQ(renderer.loopDraws, 0u);
    EXPECT_EQ(renderer.enables, 1u);
    EXPECT_EQ(renderer.disables, 1u);
    EXPECT_EQ(renderer.bufferUpdates, 2u);  // the loop refreshes the buffers
    EXPECT_EQ(err.code, 0);
    ExpectNothingBound();
}

TEST_F(ProgramSetTest, RenderLoopFailingInTheThirdIterationStopsAfterTwoDraws)
{
    ZQGLError err;
    TestRenderer renderer(&err);
    ASSERT_EQ(err.code, 0);
    // Iterations count from 0, so the value 2 makes the third iteration's _set_loop_uniforms hide
    // the table. _update_vars then fails and the loop stops after two draws, while _disable_states
    // still runs once and turns GL_BLEND off.
    renderer.failIteration = 2;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(renderer.RenderFlatLoop(6, &err));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(renderer.loopDraws, 2u);
    EXPECT_EQ(renderer.disables, 1u);
    EXPECT_FALSE(glIsEnabled(GL_BLEND));
    EXPECT_EQ(err.message, "[_update_vars] Cannot set uniforms of program TEST_FLAT!");
    ASSERT_NE(err.next, nullptr);
    EXPECT_EQ(err.next->message, "[_renderLoop] Cannot update variables!");
    ExpectNothingBound();
    GLint enabled = 1;
    glBindVertexArray(0);
    // The attribute table survives the failed loop and still resolves vertPos3d.
    GLint location = renderer.Attributes(0)->GetLocation(0);
    ASSERT_GE(location, 0);
    // ~0u matches no iteration. The rerun adds six draws to reach 2 + 6 = 8, which shows the
    // hidden table was restored, and it accepts a null error pointer.
    renderer.failIteration = ~0u;
    EXPECT_TRUE(renderer.RenderFlatLoop(6, nullptr));
    EXPECT_EQ(renderer.loopDraws, 8u);
    (void)enabled;
}

TEST_F(ProgramSetTest, GeometryShapedTableHasAll197ElementsActive)
{
    ZQGLError err;
    TestRenderer renderer(&err);
    ASSERT_EQ(err.code, 0) << err.message;
    ZQGLUniformsBase* table = renderer.Uniforms(TestRenderer::kGeoProgram);
    ASSERT_TRUE(table->IsInitialized());
    unsigned elements = 0, active = 0;
    // The 36 descriptors expand to 197 elements: 5 single entries, 2 × 8 lgMaps switches, 2
    // samplers, 8 PV_2dmap matrices, 4 more scalars, 20 × 8 light fields and 2 trailing scalars.
    for (unsigned i = 0; i < 36; ++i) {
        const ZQGLUniformDesc& d = test_renderer::kGeoUniforms[i];
        for (unsigned g = 0; g < d.outerCount; ++g, ++elements)
            if (table->GetLocation(i, g, 0) >= 0)
                ++active;
            else
                ADD_FAILURE() << d.name << " element " << g << " is not active";
    }
    EXPECT_EQ(elements, 197u);
    EXPECT_EQ(active, 197u);
    EXPECT_TRUE(renderer.RenderGeo(&err));
    EXPECT_EQ(err.code, 0);
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

TEST_F(ProgramSetTest, TablesUploadEveryElementFromItsByteOffset)
{
    ZQGLError err;
    TestRenderer renderer(&err);
    ASSERT_EQ(err.code, 0);
    ZQGLLightBlock& block = renderer.values.lights;
    for (int i = 0; i < 64; ++i)
        block.gSuppLgt[i] = i * 3 + 1;
    for (int l = 0; l < 8; ++l) {
        block.lights[l].posW[0] = float(l) + 0.5f;
        block.lights[l].posW[1] = -float(l);
        block.lights[l].posW[2] = float(l * l);
        block.lights[l].nearAttenDo = l % 2;
        block.lights[l].farAttenDo = (l / 2) % 2;
        // The switches use ZQGL_INT_FROM_BYTE. Their reading back as exactly 0 or 1 shows that no
        // neighbouring bytes are taken in.
        block.lights[l].nearSEndFarSEAtten[0] = 12345.0f;  // must not leak into the switches
    }
    EXPECT_TRUE(renderer.RenderSupp(&err));
    EXPECT_EQ(err.code, 0);

    GLuint program = renderer.Program(TestRenderer::kSuppProgram);
    ZQGLUniformsBase* table = renderer.Uniforms(TestRenderer::kSuppProgram);
    // gSuppLgt[#] (8 groups of 8): 64 names, 64 consecutive ints.
    for (unsigned g = 0; g < 8; ++g)
        for (unsigned i = 0; i < 8; ++i) {
            // Descriptor 0 is 8 × 8, and index (g, i) is element g * 8 + i. For example, g = 2 and
            // i = 3 give gSuppLgt[19], which should hold 58.
            GLint location = table->GetLocation(0, g, i);
            std::string name = "gSuppLgt[" + std::to_string(g * 8 + i) + "]";
            EXPECT_EQ(location, glGetUniformLocation(program, name.c_str())) << name;
            GLint value = -1;
            glGetUniformiv(program, location, &value);
            EXPECT_EQ(value, int(g * 8 + i) * 3 + 1) << name;
        }
    for (unsigned l = 0; l < 8; ++l) {
        std::string base = "lights[" + std::to_string(l) + "].";
        float posW[3] = {};
        glGetUniformfv(program, glGetUniformLocation(program, (base + "posW").c_str()), posW);
        EXPECT_EQ(0, std::memcmp(posW, block.lights[l].posW, sizeof posW)) << l;
        GLint nearDo = -1, farDo = -1;
        glGetUniformiv(program, glGetUniformLocation(program, (base + "nearAttenDo").c_str()), &nearDo);
        glGetUniformiv(program, glGetUniformLocation(program, (base + "farAttenDo").c_str()), &farDo);
        EXPECT_EQ(nearDo, int(l % 2)) << l;
        EXPECT_EQ(farDo, int((l / 2) % 2)) << l;
    }
    // Element 7 of lights[#].posW reads the eighth record: 7 * 408 bytes on.
    const ZQGLUniformDesc& posW = test_renderer::kSuppUniforms[1];
    // Element n of a per-light descriptor starts at value + n × stride, where stride is the
    // 408-byte light record. Element 7 therefore lands 2856 bytes past light 0's posW.
    EXPECT_EQ(posW.value + 7 * posW.stride,
              offsetof(TestValues, lights) + 7 * 408 + offsetof(ZQGLShaderLight, posW));
}

TEST_F(ProgramSetTest, ArrayNameWithoutMarkFailsInitLocations)
{
    ZQGLError err;
    TestRenderer renderer(&err);
    // The first entry is a plain single name. The second declares an 8 × 8 array without the #
    // mark, so its element names cannot be built.
    const ZQGLUniformDesc bad[] = {
        {1, 1, 4, "gSuppLgt[0]", ZQGL_INT, 0},
        {8, 8, 4, "gSuppLgt", ZQGL_INT, 0},
    };
    ZQGLUniforms<2> table(bad, &renderer.values);
    ZQGLError chain;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(table.InitLocations(renderer.Program(TestRenderer::kSuppProgram), "TEST_SUPP", &chain));
    testing::internal::GetCapturedStdout();
    // After the failure the table stays uninitialised and reports location -1, and the chain holds
    // just the one report.
    EXPECT_FALSE(table.IsInitialized());
    EXPECT_EQ(table.GetLocation(0, 0, 0), -1);
    EXPECT_EQ(chain.message, "ERROR: Uniform gSuppLgt of program TEST_SUPP does not contain # to insert array index!");
    EXPECT_EQ(chain.next, nullptr);

    ZQGLError setChain;
    testing::internal::CaptureStdout();
    // Index 5 is outside this two-entry table.
    EXPECT_FALSE(table.SetValue(5, &setChain));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(setChain.message, "ERROR: Invalid index to set uniform value!");
}

TEST_F(ProgramSetTest, PlainNameHoldingMarkIsLookedUpAsWritten)
{
    ZQGLError err;
    TestRenderer renderer(&err);
    // A 1 × 1 descriptor takes its name literally, '#' included. The lookup finds nothing, which
    // gives only a warning and location -1 while the table still initialises.
    const ZQGLUniformDesc plain[] = {{1, 1, 4, "gSuppLgt[#]", ZQGL_INT, 0}};
    ZQGLUniforms<1> table(plain, &renderer.values);
    testing::internal::CaptureStdout();
    EXPECT_TRUE(table.InitLocations(renderer.Program(TestRenderer::kSuppProgram), "TEST_SUPP", &err));
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(table.IsInitialized());
    EXPECT_EQ(table.GetLocation(0, 0, 0), -1);
    EXPECT_NE(out.find("WARNING: Cannot find shader uniform: gSuppLgt[#] of program TEST_SUPP"), std::string::npos);
    EXPECT_EQ(err.code, 0);
}

TEST_F(ProgramSetTest, AttributeWithoutItsBufferIsNotPointed)
{
    ZQGLError err;
    TestRenderer renderer(&err);
    const GLuint noBuffers[2] = {0, 0};
    ZQGLError chain;
    testing::internal::CaptureStdout();
    // A zero buffer name is refused first, then index 3, which is past the table's one attribute.
    // SetAll still returns true, leaving the attribute unpointed rather than failing.
    EXPECT_FALSE(renderer.Attributes(0)->SetAttribute(0, noBuffers, &chain));
    EXPECT_FALSE(renderer.Attributes(0)->SetAttribute(3, noBuffers, &chain));
    EXPECT_TRUE(renderer.Attributes(0)->SetAll(noBuffers, &chain));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(chain.message, "ERROR: Invalid VBO to set attribute!");
    ASSERT_NE(chain.next, nullptr);
    EXPECT_EQ(chain.next->message, "ERROR: Invalid index to set attribute!");
}

// Two GL threads, each with its own context and renderer, draw at the same time.
TEST(ProgramSetThreadTest, TwoThreadsDrawTheirOwnColoursAtOnce)
{
    // Each thread uses its own colour, so output landing in the wrong context shows up as wrong
    // pixels.
    const float colours[2][4] = {{1, 0, 0, 1}, {0, 0, 1, 1}};
    const Rgba expected[2] = {{255, 0, 0, 255}, {0, 0, 255, 255}};
    std::vector<std::thread> threads;
    // Each thread writes only its own slot t of a vector that is never resized.
    std::vector<int> failures(2, 0);
    for (int t = 0; t < 2; ++t)
        threads.emplace_back([&, t] {
            PW_GLCONTEXT context;
            if (context.Create(48, 48) != 0 || context.Resize(48, 48) != 0) {
                failures[t] = 1;
                return;
            }
            glViewport(0, 0, 48, 48);
            ZQGLError err;
            // The renderer is declared after the context and so is destroyed first, while its
            // context is still alive.
            TestRenderer renderer(&err);
            for (int round = 0; round < 5; ++round) {
                std::memcpy(renderer.values.colour, colours[t], sizeof colours[t]);
                glClear(GL_COLOR_BUFFER_BIT);
                if (!renderer.RenderFlat(&err))
                    ++failures[t];
                glFinish();
                glReadBuffer(GL_BACK);
                std::vector<unsigned char> pixels = ReadPixels(48, 48);
                for (size_t i = 0; i < pixels.size(); i += 4)
                    if (pixels[i] != expected[t].r || pixels[i + 1] != expected[t].g ||
                        pixels[i + 2] != expected[t].b || pixels[i + 3] != expected[t].a) {
                        ++failures[t];
                        // At most one failure is counted per round.
                        break;
                    }
            }
        });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(failures[0], 0);
    EXPECT_EQ(failures[1], 0);
}

TEST(ProgramSetThreadTest, ContextsComeAndGoOnSeveralThreads)
{
    std::vector<std::thread> threads;
    std::vector<int> failures(4, 0);
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            // Each round creates and destroys a context and a renderer, which stresses setup and
            // teardown across threads.
            for (int i = 0; i < 5; ++i) {
                PW_GLCONTEXT context;
                if (context.Create(16, 16) != 0) {
                    ++failures[t];
                    continue;
                }
                ZQGLError err;
                TestRenderer renderer(&err);
                if (err.code != 0 || !renderer.RenderFlat(&err))
                    ++failures[t];
            }
        });
    for (std::thread& thread : threads)
        thread.join();
    for (int f : failures)
        EXPECT_EQ(f, 0);
}

/// A set of N programs that only builds its tables, with one table made to fail.
template <unsigned N>
class TablesOnlySet : public ZQGLProgramSet<N, 2, 1, 0> {
    using Base = ZQGLProgramSet<N, 2, 1, 0>;

public:
    // The failure target lives in static members because the predicate lambda below captures
    // nothing. Each N has its own pair.
    TablesOnlySet(int failProgram, bool failAttributes, ZQGLError* err)
        : Base(test_renderer::kPrograms, nullptr, kZQGLKeyTest)
    {
        g_failProgram = failProgram;
        g_failAttributes = failAttributes;
        // Asked once per program and table kind, this makes exactly the chosen table's allocation
        // fail.
        this->tableAllocationFails = [](unsigned p, bool attributes) {
            return static_cast<int>(p) == g_failProgram && attributes == g_failAttributes;
        };
        const ZQGLAttributeDesc* const attributes[3] = {test_renderer::kPositionOnly,
                                                        test_renderer::kPositionNormal, test_renderer::kPositionOnly};
        const ZQGLUniformDesc* const uniformTables[3] = {test_renderer::kFlatUniforms, test_renderer::kGeoUniforms,
                                                         test_renderer::kSuppUniforms};
        // Only the tables are built: no shader is compiled and no FBO descriptors are given.
        built = this->_initializeVars(attributes, uniformTables, &values, err);
    }
    // Reports whether any attribute or uniform table pointer is still set.
    bool AnyTable() const
    {
        for (unsigned p = 0; p < N; ++p)
            if (this->attributes[p] || this->uniforms[p])
                return true;
        return false;
    }
    bool AllTables() const
    {
        for (unsigned p = 0; p < N; ++p)
            if (!this->attributes[p] || !this->uniforms[p])
                return false;
        return true;
    }

    bool built = false;
    TestValues values;
    static inline int g_failProgram = -1;
    static inline bool g_failAttributes = false;

protected:
    // Rendering hooks are no-ops, since this set is never drawn.
    void _set_uniforms(unsigned, ZQGLRenderParams*) override {}
    void _set_loop_uniforms(unsigned, unsigned, ZQGLRenderParams*) override {}
    void _update_buffers(ZQGLRenderParams*) override {}
    bool _update_FBOs(ZQGLError*) override { return true; }
    void _draw(unsigned, ZQGLRenderParams*) override {}
    void _draw_loop(unsigned, unsigned, ZQGLRenderParams*) override {}
    void _enable_states(unsigned) override {}
    void _disable_states(unsigned) override {}
};

/// Builds a set of N programs whose table `failProgram` (attributes or uniforms) is
/// not had; checks the report, that no table is left, and that nothing was thrown.
template <unsigned N>
void ExpectTablesOutOfMemory(int failProgram, bool failAttributes, const char* text)
{
    SCOPED_TRACE(std::to_string(N) + " programs, table " + std::to_string(failProgram) +
                 (failAttributes ? " attributes" : " uniforms"));
    ZQGLError err;
    testing::internal::CaptureStdout();
    std::unique_ptr<TablesOnlySet<N>> set;
    // Failure must arrive through err, not an exception. The console output is compared below.
    EXPECT_NO_THROW(set = std::make_unique<TablesOnlySet<N>>(failProgram, failAttributes, &err));
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(set);
    EXPECT_FALSE(set->built);
    // A failure on a later program must also delete the tables already made for earlier ones.
    EXPECT_FALSE(set->AnyTable()) << "every table made before the failure is deleted";
    EXPECT_EQ(err.code, 1);
    EXPECT_EQ(err.message, text);
    EXPECT_EQ(err.next, nullptr);
    EXPECT_EQ(out, std::string("[ERROR] [0x0001] \"") + text + "\"\n");
}

// A uniform or attribute table that cannot be allocated fails _initializeVars with
// the set's out-of-memory report, and every table made before it is deleted.
TEST_F(ProgramSetTest, TableAllocationFailureReportsOutOfMemory)
{
    for (const bool attributes : {false, true}) {
        // The report's bracket holds N - 1 commas: "<>" for one program, "<,>" for two and "<,,>"
        // for three.
        ExpectTablesOutOfMemory<1>(0, attributes, "[_initializeVars<>] Out-of-memory!");
        ExpectTablesOutOfMemory<2>(1, attributes, "[_initializeVars<,>] Out-of-memory!");
        for (int p = 0; p < 3; ++p)
            ExpectTablesOutOfMemory<3>(p, attributes, "[_initializeVars<,,>] Out-of-memory!");
    }
    ZQGLError err;
    // -1 matches no program, so every table is built.
    TablesOnlySet<3> whole(-1, false, &err);
    EXPECT_TRUE(whole.built);
    EXPECT_TRUE(whole.AllTables());
    EXPECT_EQ(err.code, 0);
}

}  // namespace KVR_UNITY_ID

// ZQGLProgramSet: the base of every ZQGL renderer.
//
// A set owns NPROG GLSL programs, each with its vertex array, attribute table and
// uniform table, plus NVBO vertex buffers, NIBO index buffers and NFBO framebuffer
// objects, and runs the fixed sequence of a render pass: bind, upload the variables,
// draw, unbind. The renderer supplies descriptor tables, its value block, the stored
// shader sources and the virtual operations that fill values and issue draws. A set
// belongs to the GL thread that built it and is used only there.
#pragma once

#include <GL/glew.h>

#include <cstdint>
#include <memory>
#include <new>
#include <string>

#include "gl/TwofishContext.h"
#include "gl/ZQGLError.h"
#include "gl/ZQGLHelpers.h"
#include "gl/ZQGLRenderParams.h"
#include "gl/ZQGLTables.h"

/// Static record of one program of a set.
struct ZQGLProgramDesc {
    const char* name;         ///< used in every message and as the shader labels' stem
    uint32_t attributeCount;  ///< size of the program's attribute table
    uint32_t uniformCount;    ///< size of the program's uniform table
};

/// Formats and attachments of one framebuffer object of a set.
struct ZQGLFBODesc {
    uint32_t colourInternalFormat;
    uint32_t colourFormat;
    uint32_t colourType;
    uint32_t depthInternalFormat;
    uint32_t depthFormat;
    uint32_t depthType;
    uint32_t flags;  ///< bit 0: attach the colour texture; bit 1: the depth texture
};

template <unsigned NFBO>
struct ZQGLFBOSet {
    const ZQGLFBODesc* descriptors = nullptr;
    GLuint framebuffers[NFBO > 0 ? NFBO : 1] = {};
    GLuint colourTextures[NFBO > 0 ? NFBO : 1] = {};
    GLuint depthTextures[NFBO > 0 ? NFBO : 1] = {};
    GLint savedRead = 0;
    GLint savedDraw = 0;
    GLint savedViewport[4] = {};

    ~ZQGLFBOSet()
    {
        if (NFBO > 0 && framebuffers[0] != 0)
            ZQGLDeleteFBOs(static_cast<int>(NFBO), framebuffers, colourTextures, depthTextures);
    }

    /// Sets up framebuffer i with its descriptor's formats and attachments.
    bool ZQGLCreateFBO(unsigned i, int width, int height, ZQGLError* err)
    {
        if (i >= NFBO || !descriptors) {
            ZQGLReportError(err, 1, "ERROR: Cannot create FBO!");
            return false;
        }
        const ZQGLFBODesc& d = descriptors[i];
        GLuint colour = (d.flags & 1u) ? colourTextures[i] : 0;
        GLuint depth = (d.flags & 2u) ? depthTextures[i] : 0;
        if (ZQGLSetupFBO(width, height, static_cast<GLint>(d.colourInternalFormat), d.colourFormat, d.colourType,
                         static_cast<GLint>(d.depthInternalFormat), d.depthFormat, d.depthType, framebuffers[i],
                         colour, depth, err))
            return true;
        ZQGLReportError(err, 1, "ERROR: Cannot create FBO!");
        return false;
    }
};

template <unsigned N>
struct ZQGLBufferNames {
    GLuint names[N] = {};
    ~ZQGLBufferNames()
    {
        if (names[0] != 0)
            ZQGLDeleteBuffers(static_cast<int>(N), names);
    }
};

template <unsigned NPROG, unsigned NVBO, unsigned NIBO, unsigned NFBO>
class ZQGLProgramSet {
    static_assert(NPROG >= 1 && NVBO >= 1 && NIBO >= 1, "a set has programs and buffers");

public:
    virtual ~ZQGLProgramSet()
    {
        for (unsigned p = 0; p < NPROG; ++p)
            ZQGLDeleteProgram(&programs[p]);
        if (vertexArrays[0] != 0)
            ZQGLDeleteVAOs(static_cast<int>(NPROG), vertexArrays);
        DeleteTables();
    }
    ZQGLProgramSet(const ZQGLProgramSet&) = delete;
    ZQGLProgramSet& operator=(const ZQGLProgramSet&) = delete;

protected:
    /// The renderer's static records; `key` is its 16-character cipher key.
    ZQGLProgramSet(const ZQGLProgramDesc* const* programDescriptors, const ZQGLFBODesc* fboDescriptors,
                   const char* key)
    {
        fboSet.descriptors = NFBO > 0 ? fboDescriptors : nullptr;
        for (unsigned p = 0; p < NPROG; ++p)
            descriptors[p] = programDescriptors[p];
        cipher.SetKey(key);
    }

    // The renderer's operations, in slot order after the destructor.
    virtual void _set_uniforms(unsigned program, ZQGLRenderParams* params) = 0;
    virtual void _set_loop_uniforms(unsigned program, unsigned iteration, ZQGLRenderParams* params) = 0;
    virtual void _update_buffers(ZQGLRenderParams* params) = 0;
    virtual bool _update_FBOs(ZQGLError* err) = 0;
    virtual void _draw(unsigned program, ZQGLRenderParams* params) = 0;
    virtual void _draw_loop(unsigned program, unsigned iteration, ZQGLRenderParams* params) = 0;
    virtual void _enable_states(unsigned program) = 0;
    virtual void _disable_states(unsigned program) = 0;

    /// Builds every program's tables over the renderer's descriptors and value block.
    bool _initializeVars(const ZQGLAttributeDesc* const* attributeDescs, const ZQGLUniformDesc* const* uniformDescs,
                         void* valueBlock, ZQGLError* err)
    {
        // Every allocation here is one that cannot throw: a table that is not had (the
        // object or its own storage) is a report and a false result, never an exception
        // out of a renderer's constructor.
        bool ok = true;
        for (unsigned p = 0; p < NPROG && ok; ++p) {
            ZQGLUniformTable* table = nullptr;
            if (!TableAllocationFails(p, false))
                table = new (std::nothrow) ZQGLUniformTable(uniformDescs[p], descriptors[p]->uniformCount, valueBlock);
            if (table && !table->Allocated()) {
                delete table;
                table = nullptr;
            }
            uniforms[p] = table;
            ok = table != nullptr;
        }
        for (unsigned p = 0; p < NPROG && ok; ++p) {
            ZQGLAttributeTable<NVBO>* table = nullptr;
            if (!TableAllocationFails(p, true))
                table = new (std::nothrow) ZQGLAttributeTable<NVBO>(attributeDescs[p], descriptors[p]->attributeCount);
            if (table && !table->Allocated()) {
                delete table;
                table = nullptr;
            }
            attributes[p] = table;
            ok = table != nullptr;
        }
        if (ok)
            return true;
        DeleteTables();
        ZQGLReportError(err, 1, OutOfMemoryText());
        return false;
    }

    /// Compiles and links every program and looks its names up; on failure every
    /// program built so far is deleted (vertex arrays and buffers stay for the
    /// destructor). `initUploadsBuffers` ends a successful run with _update_buffers.
    bool _initialize(const char* const* vertexSources, const char* const* fragmentSources, ZQGLError* err)
    {
        for (unsigned p = 0; p < NPROG; ++p) {
            if (!attributes[p]) {
                ZQGLReportError(err, 1, std::string("[_initialize] Attributes of program ") + Name(p) +
                                            " are not initialized!");
                return false;
            }
            if (!uniforms[p]) {
                ZQGLReportError(err, 1,
                                std::string("[_initialize] Uniforms of program ") + Name(p) + " are not initialized!");
                return false;
            }
        }
        if (vertexArrays[0] == 0)
            ZQGLGenVAOs(static_cast<int>(NPROG), vertexArrays);
        for (unsigned p = 0; p < NPROG; ++p) {
            programs[p] = ZQGLCreateProgram(vertexSources[p], fragmentSources[p], Name(p), err);
            if (programs[p] == 0) {
                ZQGLReportError(err, 1, std::string("[_initialize] Cannot initialize program ") + Name(p) + "!");
                return FailInitialize();
            }
            if (!attributes[p]->InitLocations(programs[p], Name(p), err)) {
                ZQGLReportError(err, 1, std::string("[_initialize] Cannot initialize attributes ") + Name(p) + "!");
                return FailInitialize();
            }
            if (!uniforms[p]->InitLocations(programs[p], Name(p), err)) {
                ZQGLReportError(err, 1, std::string("[_initialize] Cannot initialize uniforms ") + Name(p) + "!");
                return FailInitialize();
            }
        }
        if (vertexBuffers.names[0] == 0)
            ZQGLGenBuffers(static_cast<int>(NVBO), vertexBuffers.names);
        if (indexBuffers.names[0] == 0)
            ZQGLGenBuffers(static_cast<int>(NIBO), indexBuffers.names);
        if (NFBO > 0) {
            if (fboSet.framebuffers[0] == 0)
                ZQGLGenFBOs(static_cast<int>(NFBO), fboSet.framebuffers, fboSet.colourTextures, fboSet.depthTextures);
            if (!_update_FBOs(err)) {
                ZQGLReportError(err, 1, "[_initialize] Cannot update FBOs!");
                return FailInitialize();
            }
        }
        if (initUploadsBuffers)
            _update_buffers(nullptr);
        return true;
    }

    /// Deciphers every program's stored sources (a vertex source may be stored once
    /// and named for two programs) and runs _initialize on them. The plain texts live
    /// only during this call and are wiped before it returns.
    bool _initializeStored(const ZQGLStoredSource* const* vertexSources, const ZQGLStoredSource* const* fragmentSources,
                           ZQGLError* err)
    {
        std::unique_ptr<ZQGLDecipheredSource> texts[2 * NPROG];
        const char* vertex[NPROG] = {};
        const char* fragment[NPROG] = {};
        for (unsigned p = 0; p < NPROG; ++p) {
            texts[2 * p].reset(new (std::nothrow) ZQGLDecipheredSource(cipher, *vertexSources[p]));
            texts[2 * p + 1].reset(new (std::nothrow) ZQGLDecipheredSource(cipher, *fragmentSources[p]));
            vertex[p] = texts[2 * p] ? texts[2 * p]->Text() : nullptr;
            fragment[p] = texts[2 * p + 1] ? texts[2 * p + 1]->Text() : nullptr;
            if (!vertex[p] || !fragment[p]) {
                ZQGLReportError(err, 1, OutOfMemoryText());
                return false;
            }
        }
        return _initialize(vertex, fragment, err);
    }

    /// Uploads program P's uniforms and points its attributes.
    template <unsigned P>
    bool _update_vars(ZQGLError* err)
    {
        static_assert(P < NPROG);
        if (programs[P] == 0) {
            ZQGLReportError(err, 1,
                            std::string("[_update_vars] Cannot set variables of uninitialized program ") + Name(P) + "!");
            return false;
        }
        if (!uniforms[P]) {
            ZQGLReportError(err, 1, std::string("[_update_vars] Cannot set uniforms of program ") + Name(P) + "!");
            return false;
        }
        if (!attributes[P]) {
            ZQGLReportError(err, 1, std::string("[_update_vars] Cannot set attributes of program ") + Name(P) + "!");
            return false;
        }
        if (!uniforms[P]->SetAll(err)) {
            ZQGLReportError(err, 1, "[_update_vars] Cannot update uniforms!");
            return false;
        }
        if (!attributes[P]->EnableAll()) {
            ZQGLReportError(err, 1, "[_update_vars] Cannot enable attributes!");
            return false;
        }
        if (!attributes[P]->SetAll(vertexBuffers.names, err)) {
            ZQGLReportError(err, 1, "[_update_vars] Cannot update attributes!");
            return false;
        }
        return true;
    }

    /// One pass of program P; with Refresh the buffers are uploaded first.
    template <unsigned P, bool Refresh>
    bool _render(ZQGLRenderParams* params, ZQGLError* err)
    {
        _set_uniforms(P, params);
        if (Refresh)
            _update_buffers(params);  // while no vertex array is bound
        BindPass<P>();
        bool result;
        if (_update_vars<P>(err)) {
            _draw(P, params);
            result = true;
        } else {
            ZQGLReportError(err, 1, "[_render] Cannot update variables!");
            result = false;
        }
        if (attributes[P] && !attributes[P]->DisableAll()) {
            ZQGLReportError(err, 1, "[_render] Cannot disable attributes!");
            result = false;
        }
        UnbindPass();
        return result;
    }

    /// `count` iterations of program P between _enable_states and _disable_states.
    template <unsigned P, bool Refresh>
    bool _renderLoop(ZQGLRenderParams* params, unsigned count, ZQGLError* err)
    {
        if (Refresh)
            _update_buffers(params);
        BindPass<P>();
        _enable_states(P);
        bool result = true;
        for (unsigned i = 0; i < count; ++i) {
            _set_loop_uniforms(P, i, params);
            if (!_update_vars<P>(err)) {
                ZQGLReportError(err, 1, "[_renderLoop] Cannot update variables!");
                result = false;
                break;
            }
            _draw_loop(P, i, params);
        }
        _disable_states(P);
        if (attributes[P] && !attributes[P]->DisableAll()) {
            ZQGLReportError(err, 1, "[_renderLoop] Cannot disable attributes!");
            result = false;
        }
        UnbindPass();
        return result;
    }

    const char* Name(unsigned p) const { return descriptors[p]->name; }

    GLuint programs[NPROG] = {};
    ZQGLBufferNames<NVBO> vertexBuffers;
    ZQGLBufferNames<NIBO> indexBuffers;
    ZQGLFBOSet<NFBO> fboSet;
    GLuint vertexArrays[NPROG] = {};
    ZQGLAttributesBase<NVBO>* attributes[NPROG] = {};
    ZQGLUniformsBase* uniforms[NPROG] = {};
    const ZQGLProgramDesc* descriptors[NPROG] = {};
    TwofishContext cipher;
    /// Set by a renderer whose buffers are uploaded once when the set is built.
    bool initUploadsBuffers = false;
    /// Test seam of _initializeVars: answers true for the table that is to fail as if
    /// its memory could not be had (program index; attributes or uniforms). Null: every
    /// table is allocated.
    bool (*tableAllocationFails)(unsigned program, bool attributes) = nullptr;

private:
    template <unsigned P>
    void BindPass()
    {
        ZQGLUseProgram(programs[P]);
        ZQGLBindVAO(vertexArrays[P]);
        // A set with one index buffer per program binds the program's own.
        ZQGLBindIBO(indexBuffers.names[NIBO == NPROG ? P : 0]);
    }

    static void UnbindPass()
    {
        ZQGLBindIBO(0);
        ZQGLBindVAO(0);
        ZQGLUseProgram(0);
    }

    bool TableAllocationFails(unsigned program, bool attributeTable) const
    {
        return tableAllocationFails && tableAllocationFails(program, attributeTable);
    }

    static const char* OutOfMemoryText()
    {
        return NPROG >= 3 ? "[_initializeVars<,,>] Out-of-memory!"
               : NPROG == 2 ? "[_initializeVars<,>] Out-of-memory!"
                            : "[_initializeVars<>] Out-of-memory!";
    }

    bool FailInitialize()
    {
        for (unsigned p = 0; p < NPROG; ++p)
            ZQGLDeleteProgram(&programs[p]);
        return false;
    }

    void DeleteTables()
    {
        for (unsigned p = 0; p < NPROG; ++p) {
            delete attributes[p];
            attributes[p] = nullptr;
            delete uniforms[p];
            uniforms[p] = nullptr;
        }
    }
};

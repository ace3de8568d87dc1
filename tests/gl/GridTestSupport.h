// Scenes for the grid ray marcher's tests: textures made from a reference volume and a
// ShadeParams, the cameras, and one render with the preview's states.
#pragma once

#include <GL/glew.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "gl/ZQGLGrid.h"
#include "gl/ZQGLHelpers.h"
#include "preview/ShadeParamsTable.h"
#include "support/VolumeMarcherReference.h"

/// The four textures of a march, deleted with the object (a context must be current).
struct GridTextures {
    GLuint value = 0, colour = 0, illum = 0, params = 0;

    GridTextures() = default;
    GridTextures(const GridTextures&) = delete;
    GridTextures& operator=(const GridTextures&) = delete;
    ~GridTextures()
    {
        const GLuint names[4] = {value, colour, illum, params};
        for (GLuint n : names)
            if (n) glDeleteTextures(1, &n);
    }

    void Upload(const ReferenceVolume& v, const ShadeParams& p)
    {
        ZQGLCreateTexture(&value, GL_TEXTURE_3D, GL_RGBA16, v.nx, v.ny, v.nz, GL_RGBA, GL_UNSIGNED_SHORT, GL_LINEAR,
                          v.texels.data());
        if (!v.colour.empty())
            ZQGLCreateTexture(&colour, GL_TEXTURE_3D, GL_RGBA16, v.nx, v.ny, v.nz, GL_RGBA, GL_UNSIGNED_SHORT,
                              GL_LINEAR, v.colour.data());
        if (!v.illum.empty())
            ZQGLCreateTexture(&illum, GL_TEXTURE_3D, GL_RGB32F, v.nx, v.ny, v.nz, GL_RGB, GL_FLOAT, GL_LINEAR,
                              v.illum.data());
        std::vector<float> table(kShadeParamsTableFloats);
        FillShadeParamsTable(table.data(), table.size(), p);
        ZQGLCreateTexture(&params, GL_TEXTURE_2D, GL_RGBA32F, 1024, 1024, 1, GL_RGBA, GL_FLOAT, GL_NEAREST,
                          table.data());
        glBindTexture(GL_TEXTURE_3D, 0);
        glBindTexture(GL_TEXTURE_2D, 0);
    }
};

/// Camera of a march: the three matrices the preview passes (column-major).
struct GridCamera {
    float P[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    float V[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    float M[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

    /// Orthographic along -z: the box covers the middle half of the viewport in x and
    /// y (ndc = coordinate - 0.5) and z_ndc = 0.5 - z, so rays enter at z = 1 after 0.5
    /// of their chord of 2 and leave at z = 0.
    static GridCamera AxisOrtho()
    {
        GridCamera c;
        const float p[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, -1, 0, -0.5f, -0.5f, 0.5f, 1};
        std::memcpy(c.P, p, sizeof p);
        return c;
    }

    /// A perspective view at an angle of a box of side 2 centred on the origin.
    static GridCamera Oblique()
    {
        GridCamera c;
        const float fovy = 40.0f * 3.14159265f / 180.0f, zn = 0.5f, zf = 12.0f;
        const float f = 1.0f / std::tan(fovy / 2.0f);
        const float p[16] = {f, 0, 0, 0, 0, f, 0, 0, 0, 0, (zf + zn) / (zn - zf), -1, 0, 0, 2 * zf * zn / (zn - zf), 0};
        std::memcpy(c.P, p, sizeof p);
        const float eye[3] = {2.6f, 1.7f, 3.4f}, target[3] = {0, 0, 0}, up[3] = {0, 1, 0};
        ZQGLLookAt(c.V, eye, target, up);
        const float m[16] = {2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 2, 0, -1, -1, -1, 1};
        std::memcpy(c.M, m, sizeof m);
        return c;
    }
};

/// Sets the grid's values as the preview does.
inline void SetGrid(ZQGLGrid& grid, const GridCamera& c, const GridTextures& t, float step, float worldStep,
                    float gamma, bool illuminated, bool positiveStep)
{
    ZQGLSetGridParams(&grid, &step, &worldStep, &gamma, illuminated, false, positiveStep, c.P, c.V, c.M, t.value,
                      t.colour, t.illum, t.params);
}

/// The reference's view of the same values.
inline ReferenceView ViewOf(const ZQGLGrid& grid, int width, int height)
{
    ReferenceView v;
    v.width = width;
    v.height = height;
    std::memcpy(v.PVMinv, grid.values.PVMinv, sizeof v.PVMinv);
    std::memcpy(v.eye_ds, grid.values.eye_ds, sizeof v.eye_ds);
    std::memcpy(v.gammaShadowsDsW, grid.values.Gamma_DoShadows_dsW, sizeof v.gammaShadowsDsW);
    return v;
}

/// Clears colour, depth (to `clearDepth`) and stencil, sets the preview's volume states
/// and renders; returns Render's result.
inline bool RenderGrid(ZQGLGrid& grid, int width, int height, bool hasDepth, ZQGLError* err,
                       float clearDepth = 1.0f)
{
    glViewport(0, 0, width, height);
    glDepthMask(GL_TRUE);
    glClearColor(0, 0, 0, 0);
    glClearDepth(clearDepth);
    glClearStencil(0);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
    glEnable(GL_BLEND);
    glBlendFunc(GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
    glDisable(GL_CULL_FACE);
    glFrontFace(GL_CW);
    glEnable(GL_DEPTH_TEST);
    glDepthMask(GL_FALSE);
    glDepthFunc(GL_LEQUAL);
    const bool ok = grid.Render(hasDepth, err);
    glDisable(GL_BLEND);
    glFinish();
    return ok;
}

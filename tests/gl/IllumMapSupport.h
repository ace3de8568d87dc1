// Inputs and read-back of the illumination-map tests: value volumes in the texel code
// of gl/ZQGLVolumeContract.h, parameters tables written slot by slot from that header
// (not through the preview's filler), shadow-map arrays and the map read as floats.
#pragma once

#include <GL/glew.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <vector>

#include "gl/ZQGLIllumMap.h"
#include "gl/ZQGLVolumeContract.h"

namespace illum_test {

inline GLuint MakeVolume(int w, int h, int d, const std::function<ZQGLVolumeTexel(int, int, int)>& texel)
{
    std::vector<ZQGLVolumeTexel> texels(static_cast<size_t>(w) * h * d);
    for (int k = 0; k < d; ++k)
        for (int j = 0; j < h; ++j)
            for (int i = 0; i < w; ++i)
                texels[(static_cast<size_t>(k) * h + j) * w + i] = texel(i, j, k);
    GLuint texture = 0;
    ZQGLCreateTexture(&texture, GL_TEXTURE_3D, GL_RGBA16, w, h, d, GL_RGBA, GL_UNSIGNED_SHORT, GL_LINEAR,
                      texels.data());
    return texture;
}

inline GLuint MakeUniformVolume(float density, float weight = 1.0f, int index = 0)
{
    return MakeVolume(6, 5, 7, [=](int, int, int) { return ZQGLMakeVolumeTexel(density, 0.0f, weight, index); });
}

/// A colour volume of one colour (alpha 0: a colour volume is present).
inline GLuint MakeColourVolume(float r, float g, float b)
{
    std::vector<uint16_t> texels(4 * 4 * 4 * 4);
    for (size_t t = 0; t < texels.size(); t += 4) {
        texels[t] = ZQGLVolumeCode(r);
        texels[t + 1] = ZQGLVolumeCode(g);
        texels[t + 2] = ZQGLVolumeCode(b);
        texels[t + 3] = 0;
    }
    GLuint texture = 0;
    ZQGLCreateTexture(&texture, GL_TEXTURE_3D, GL_RGBA16, 4, 4, 4, GL_RGBA, GL_UNSIGNED_SHORT, GL_LINEAR,
                      texels.data());
    return texture;
}

/// The smoke settings the maps read; smoke off unless opacity or colour is given.
struct Smoke {
    bool on = true;
    float min = 0.0f, max = 2.0f;
    float opacity = 0.0f, extinction = 0.0f;
    float gradient[3] = {1, 1, 1};  ///< one entry
    float curve = 1.0f;             ///< one entry
    int colourMode = 0;
    float scatter = 0.0f;
    // Unburnt fuel: a negative fire value.
    bool fuelOn = false;
    float fuelOpacity = 0.0f, fuelExtinction = 0.0f;
    int fireColourMode = 0;
};

inline GLuint MakeParams(const Smoke& smoke)
{
    std::vector<float> table(static_cast<size_t>(kZQGLParamsSize) * kZQGLParamsSize * 4, 0.0f);
    auto set = [&](ZQGLParamsSlot slot, float v) { table[ZQGLParamsIndex(slot)] = v; };
    set(kZQGLParamSmokeOn, smoke.on ? 1.0f : 0.0f);
    set(kZQGLParamSmokeMin, smoke.min);
    set(kZQGLParamSmokeMax, smoke.max);
    set(kZQGLParamSmokeOpacity, smoke.opacity);
    set(kZQGLParamSmokeExtinction, smoke.extinction);
    set(kZQGLParamSmokeShadowExtinction, 1000.0f);  // never the one the maps use
    set(kZQGLParamSmokeColorMode, static_cast<float>(smoke.colourMode));
    set(kZQGLParamSmokeGradientCount, 1.0f);
    set(kZQGLParamSmokeOpacityCount, 1.0f);
    set(kZQGLParamScatter, smoke.scatter);
    set(kZQGLParamFuelOn, smoke.fuelOn ? 1.0f : 0.0f);
    set(kZQGLParamFuelOpacity, smoke.fuelOpacity);
    set(kZQGLParamFuelExtinction, smoke.fuelExtinction);
    set(kZQGLParamFireColorMode, static_cast<float>(smoke.fireColourMode));
    for (int c = 0; c < 3; ++c)
        table[ZQGLParamsIndex(kZQGLParamsRowSmokeGradient, 0, c)] = smoke.gradient[c];
    table[ZQGLParamsIndex(kZQGLParamsRowSmokeGradient, 0, 3)] = 1.0f;
    table[ZQGLParamsIndex(kZQGLParamsRowSmokeOpacity, 0, 0)] = smoke.curve;
    GLuint texture = 0;
    ZQGLCreateTexture(&texture, GL_TEXTURE_2D, GL_RGBA32F, kZQGLParamsSize, kZQGLParamsSize, 1, GL_RGBA, GL_FLOAT,
                      GL_NEAREST, table.data());
    return texture;
}

/// A GL_R32F array of `layers` layers of side `size`, layer l filled with values[l].
inline GLuint MakeMapArray(int size, const std::vector<float>& values)
{
    const int layers = static_cast<int>(values.size());
    std::vector<float> texels(static_cast<size_t>(size) * size * layers);
    for (int l = 0; l < layers; ++l)
        std::fill(texels.begin() + static_cast<long>(l) * size * size,
                  texels.begin() + static_cast<long>(l + 1) * size * size, values[l]);
    GLuint texture = 0;
    ZQGLCreateTexture(&texture, GL_TEXTURE_2D_ARRAY, GL_R32F, size, size, layers, GL_RED, GL_FLOAT, GL_NEAREST,
                      texels.data());
    return texture;
}

/// One light of the block with colour (r, g, b); every other field at its default.
inline ZQGLShaderLight Light(int type, float r, float g, float b)
{
    ZQGLShaderLight light = ZQGLDefaultLightBlock.lights[0];
    light.type = type;
    light.color[0] = r;
    light.color[1] = g;
    light.color[2] = b;
    light.dsNW[0] = light.dsNW[1] = 1.0f / 64.0f;
    return light;
}

/// A block of the given lights, all lighting record 0.
inline ZQGLLightBlock Block(const std::vector<ZQGLShaderLight>& lights)
{
    ZQGLLightBlock block = ZQGLDefaultLightBlock;
    for (size_t l = 0; l < lights.size() && l < 8; ++l) {
        block.lights[l] = lights[l];
        block.gSuppLgt[l] = 1;
    }
    block.nlights = static_cast<int32_t>(lights.size());
    block.nvolumes = 1;
    return block;
}

inline const float* Identity()
{
    static const float kIdentity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    return kIdentity;
}

/// The map as floats, r, g, b per texel, x fastest.
struct Map {
    int w = 0, h = 0, d = 0;
    std::vector<float> rgb;
    const float* At(int i, int j, int k) const { return &rgb[((static_cast<size_t>(k) * h + j) * w + i) * 3]; }
    /// The texel's place in the grid's unit box.
    void Place(int i, int j, int k, float p[3]) const
    {
        p[0] = (i + 0.5f) / w;
        p[1] = (j + 0.5f) / h;
        p[2] = static_cast<float>(k) / (d - 1);
    }
};

inline Map ReadMap(GLuint texture)
{
    Map map;
    glBindTexture(GL_TEXTURE_3D, texture);
    glGetTexLevelParameteriv(GL_TEXTURE_3D, 0, GL_TEXTURE_WIDTH, &map.w);
    glGetTexLevelParameteriv(GL_TEXTURE_3D, 0, GL_TEXTURE_HEIGHT, &map.h);
    glGetTexLevelParameteriv(GL_TEXTURE_3D, 0, GL_TEXTURE_DEPTH, &map.d);
    map.rgb.resize(static_cast<size_t>(map.w) * map.h * map.d * 3);
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
    glGetTexImage(GL_TEXTURE_3D, 0, GL_RGB, GL_FLOAT, map.rgb.data());
    glBindTexture(GL_TEXTURE_3D, 0);
    return map;
}

inline GLint InternalFormat(GLuint texture)
{
    GLint format = 0;
    glBindTexture(GL_TEXTURE_3D, texture);
    glGetTexLevelParameteriv(GL_TEXTURE_3D, 0, GL_TEXTURE_INTERNAL_FORMAT, &format);
    glBindTexture(GL_TEXTURE_3D, 0);
    return format;
}

/// The decoded density of a stored value, as the shaders see a uniform volume.
inline float StoredDensity(float density)
{
    return ZQGLDecodeVolumeValue(static_cast<float>(ZQGLEncodeVolumeValue(density)) / 65535.0f);
}

}  // namespace illum_test

// The keys under which the build step enciphers each renderer's GLSL sources.
//
// This is obfuscation, not a secret: the keys sit in the binary beside the data they
// unlock, and only keep the shader text from showing up in a plain dump of the
// library. Each key is 16 characters of A-Z and '_'. The build reads the keys from
// this file (one `kZQGLKey...[] = "..."` per line), so a key changes here only.
#pragma once

inline constexpr char kZQGLKeyGeometry[] = "GEOMETRY_SHADOWS";
inline constexpr char kZQGLKeyGrid[] = "GRID_RAY_MARCHER";
inline constexpr char kZQGLKeyIllumMap[] = "ILLUMINATION_MAP";
inline constexpr char kZQGLKeyFont[] = "TEXT_GLYPH_ATLAS";
/// The test renderer's programs (tests and benchmarks only).
inline constexpr char kZQGLKeyTest[] = "TEST_RENDERER_KY";

static_assert(sizeof(kZQGLKeyGeometry) == 17 && sizeof(kZQGLKeyGrid) == 17 && sizeof(kZQGLKeyIllumMap) == 17 &&
                  sizeof(kZQGLKeyFont) == 17 && sizeof(kZQGLKeyTest) == 17,
              "a key is 16 characters");

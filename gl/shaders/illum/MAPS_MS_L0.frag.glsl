#version 140
// First multiple-scattering order: each texel of the 8 x 8 x 8 map is the mean, over
// 8 x 8 x 8 points spread through its cell, of the direct light (texIM) times the
// scattering albedo (the smoke gradient's colour at the density, tinted by the colour
// volume in smoke colour mode 1) times the scattering density (smoke density x
// weight where smoke is shaded, else 0; records from 8 on scatter nothing when
// isMV is set).

uniform float d;
uniform int isMV;
uniform sampler3D texVal;
uniform sampler3D texCol;
uniform sampler3D texIM;
uniform sampler2D texParams;

in vec2 slicePos;
out vec4 fragColour;

const int kBox = 8;
const float kMaxS = 65534.0 / 65535.0;

float DecodeValue(float unit)
{
    float s = clamp(1.0 - 2.0 * unit, -kMaxS, kMaxS);
    return 2.0 * s / (1.0 - abs(s));
}

int CurveIndex(float v, float lo, float hi, int n)
{
    float t = (v - lo) * float(n - 1) / (hi - lo);
    if (!(t >= 0.0))
        return 0;
    return int(min(t, float(n - 1)));
}

// Texture coordinate of the illumination map at unit-box depth z: its slice k holds
// z = k / (depth - 1).
vec3 MapCoord(vec3 p)
{
    float depth = float(textureSize(texIM, 0).z);
    return vec3(p.xy, (p.z * (depth - 1.0) + 0.5) / depth);
}

void main()
{
    vec4 s4 = texelFetch(texParams, ivec2(4, 0), 0);
    vec4 s8 = texelFetch(texParams, ivec2(8, 0), 0);
    bool smokeOn = s4.b != 0.0;
    float smokeMin = s4.a;
    float smokeMax = texelFetch(texParams, ivec2(5, 0), 0).r;
    bool tinted = s8.r == 1.0;
    int gradientCount = int(s8.g);

    // This texel's cell: x and y centres (a + 0.5) / 8, and slice c of 8 (d gives
    // c / 7) centred at (c + 0.5) / 8 as the texture's own slices are.
    vec3 centre = vec3(slicePos, ((d + 1.0) * 0.5 * 7.0 + 0.5) / 8.0);
    vec3 sum = vec3(0.0);
    for (int z = 0; z < kBox; ++z)
        for (int y = 0; y < kBox; ++y)
            for (int x = 0; x < kBox; ++x) {
                vec3 q = clamp(centre + (vec3(x, y, z) + 0.5 - 4.0) / 64.0, 0.0, 1.0);
                vec4 t = texture(texVal, q);
                float s = DecodeValue(t.r);
                if (!smokeOn || !(s >= smokeMin) || gradientCount < 1)
                    continue;
                if (isMV != 0 && int(floor(t.a * 655.35 + 0.5)) >= 8)
                    continue;
                vec3 albedo = texelFetch(texParams, ivec2(CurveIndex(s, smokeMin, smokeMax, gradientCount), 4), 0).rgb;
                if (tinted) {
                    vec4 c = texture(texCol, q);
                    if (c.a < 0.5)
                        albedo *= c.rgb;  // no colour volume reads alpha 1: untinted
                }
                sum += texture(texIM, MapCoord(q)).rgb * albedo * (s * t.b);
            }
    fragColour = vec4(sum / float(kBox * kBox * kBox), 1.0);
}

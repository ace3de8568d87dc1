#version 140
// The final map with multiple scattering: the direct light plus scatter (a row-0
// scalar of the parameters table, 0 by default) times the first scattering order
// (texL0, trilinear) times the texel's scattering density (smoke density x weight
// where smoke is shaded; records from 8 on scatter nothing when isMV is set).

uniform float d;
uniform int isMV;
uniform sampler3D texVal;
uniform sampler3D texIM;
uniform sampler3D texL0;
uniform sampler2D texParams;

in vec2 slicePos;
out vec4 fragColour;

const float kMaxS = 65534.0 / 65535.0;

float DecodeValue(float unit)
{
    float s = clamp(1.0 - 2.0 * unit, -kMaxS, kMaxS);
    return 2.0 * s / (1.0 - abs(s));
}

void main()
{
    vec4 s4 = texelFetch(texParams, ivec2(4, 0), 0);
    float scatter = texelFetch(texParams, ivec2(11, 0), 0).g;
    vec3 p = vec3(slicePos, (d + 1.0) * 0.5);
    float depth = float(textureSize(texIM, 0).z);
    vec3 direct = texture(texIM, vec3(p.xy, (p.z * (depth - 1.0) + 0.5) / depth)).rgb;

    vec4 t = texture(texVal, p);
    float s = DecodeValue(t.r);
    float density = (s4.b != 0.0 && s >= s4.a) ? s * t.b : 0.0;
    if (isMV != 0 && int(floor(t.a * 655.35 + 0.5)) >= 8)
        density = 0.0;
    fragColour = vec4(direct + scatter * texture(texL0, p).rgb * density, 1.0);
}

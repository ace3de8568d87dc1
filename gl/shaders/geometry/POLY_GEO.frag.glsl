#version 140
// Mesh shading: Lambert over the lights of the block, each light shadowed by its map
// and, when a volume is bound, attenuated by the volume between surface and light.
// Every loop has a constant bound, so no uniform value can hang the GL thread.
struct ShadowMaps {
    int useTexCubeMap;
    int useTex2DMap;
    mat4 PV_2dmap;
};
struct Light {
    int type;
    int doShadows;
    int shape;
    float aspect;
    vec2 fhSize;
    float spotDropoff;
    int overshoot;
    int decayType;
    float decayRadius;
    int nearAttenDo;
    int farAttenDo;
    vec4 nearSEndFarSEAtten;
    vec4 color;
    vec3 posW;
    vec3 dirW;
    vec3 posN;
    vec3 dirN;
    vec2 dsNW;
    mat4 w2l;
    mat4 n2l;
};
struct Mesh {
    vec4 col;
};

uniform mat4 V2N;
uniform sampler3D texVal;
uniform sampler2D texParams;
uniform ShadowMaps lgMaps[8];
uniform sampler2DArray lgCubeMaps;
uniform sampler2DArray lg2DMaps;
uniform float map_bias;
uniform int doTraceGrid;
uniform int isMV;
uniform Mesh mesh;
uniform Light lights[8];
uniform int nlights;
uniform float camera_gamma;

in vec3 worldPos;
in vec3 worldNormal;
out vec4 fragColour;

const int kMaxLights = 8;
const int kMaxMarchSteps = 512;

// Cube faces in OpenGL's order: view direction and up vector of each face's pass.
const vec3 kFaceDir[6] = vec3[6](vec3(1, 0, 0), vec3(-1, 0, 0), vec3(0, 1, 0), vec3(0, -1, 0), vec3(0, 0, 1),
                                 vec3(0, 0, -1));
const vec3 kFaceUp[6] = vec3[6](vec3(0, -1, 0), vec3(0, -1, 0), vec3(0, 0, 1), vec3(0, 0, -1), vec3(0, -1, 0),
                                vec3(0, -1, 0));

bool Finite(float x)
{
    return !isnan(x) && !isinf(x);
}

// Shadow of a positioned light. The receiver's distance is taken where the stored
// texel's centre ray meets the receiver's own plane, which is what the map holds for
// that plane: flat receivers do not shadow themselves between texel centres.
float CubeShadow(int i, vec3 p, vec3 planeNormal)
{
    ivec3 size = textureSize(lgCubeMaps, 0);
    vec3 dv = p - lights[i].posW;
    int face = 0;
    float best = -1.0;
    for (int f = 0; f < 6; ++f) {
        float along = dot(kFaceDir[f], dv);
        if (along > best) {
            best = along;
            face = f;
        }
    }
    int layer = i * 6 + face;
    if (best <= 0.0 || layer >= size.z)
        return 1.0;
    vec3 f = kFaceDir[face];
    vec3 s = normalize(cross(f, kFaceUp[face]));
    vec3 u = cross(s, f);
    vec2 ndc = vec2(dot(s, dv), dot(u, dv)) / best;
    ivec2 texel = clamp(ivec2(floor((ndc * 0.5 + 0.5) * vec2(size.xy))), ivec2(0), size.xy - 1);
    float stored = texelFetch(lgCubeMaps, ivec3(texel, layer), 0).r;
    if (stored == 0.0)
        return 1.0;
    float receiver = length(dv);
    vec2 centre = (vec2(texel) + 0.5) / vec2(size.xy) * 2.0 - 1.0;
    vec3 ray = f + centre.x * s + centre.y * u;
    float facing = dot(planeNormal, ray);
    if (facing != 0.0) {
        float atPlane = dot(planeNormal, dv) / facing * length(ray);
        if (atPlane > 0.0 && abs(atPlane - receiver) < 0.05 * receiver)
            receiver = atPlane;
    }
    return receiver <= stored + map_bias ? 1.0 : 0.0;
}

// Shadow of a directional light; its direction is -z of the inverse of w2l.
float MapShadow(int i, vec3 p, vec3 planeNormal)
{
    ivec3 size = textureSize(lg2DMaps, 0);
    if (i >= size.z)
        return 1.0;
    mat4 l2w = inverse(lights[i].w2l);
    vec3 lDir = -normalize(vec3(l2w[0][2], l2w[1][2], l2w[2][2]));
    mat4 projView = lgMaps[i].PV_2dmap;
    vec2 ndc = (vec4(p, 1.0) * projView).xy;
    if (any(greaterThan(abs(ndc), vec2(1.0))))
        return 1.0;
    ivec2 texel = clamp(ivec2(floor((ndc * 0.5 + 0.5) * vec2(size.xy))), ivec2(0), size.xy - 1);
    float stored = texelFetch(lg2DMaps, ivec3(texel, i), 0).r;
    if (stored == 0.0)
        return 1.0;
    float receiver = 10000.0 + dot(p, lDir);
    vec2 centre = (vec2(texel) + 0.5) / vec2(size.xy) * 2.0 - 1.0;
    vec3 offset = inverse(transpose(mat3(projView))) * vec3(centre - ndc, 0.0);
    float facing = dot(planeNormal, lDir);
    if (facing != 0.0) {
        float shift = -dot(planeNormal, offset) / facing;
        if (abs(shift) < 8.0 * length(offset) + 1.0)
            receiver += shift;
    }
    return receiver <= stored + map_bias ? 1.0 : 0.0;
}

// The volume's texel code: 16-bit f = 0.5 (1 - x / (|x| + 2)).
float DecodeValue(float f)
{
    float s = 1.0 - 2.0 * f;
    return 2.0 * s / max(1.0 - abs(s), 1.0e-6);
}

// Transmittance of the volume from p toward light i, in the normalised grid (midpoint
// rule, step dsNW.y; dsNW.x is the light's own radius, where the march stops).
float Transmittance(int i, vec3 p)
{
    float ds = lights[i].dsNW.y;
    if (!Finite(ds) || ds <= 0.0)
        return 1.0;
    vec3 q = (V2N * vec4(p, 1.0)).xyz;
    vec3 dir;
    float len;
    if (lights[i].type == 2) {
        dir = -normalize(lights[i].dirN);
        len = 2.0;
    } else {
        vec3 toLight = lights[i].posN - q;
        len = max(length(toLight) - lights[i].dsNW.x, 0.0);
        dir = toLight / max(length(toLight), 1.0e-6);
    }
    ivec2 tableSize = textureSize(texParams, 0);
    float depth = 0.0;
    for (int k = 0; k < kMaxMarchSteps; ++k) {
        float t = (float(k) + 0.5) * ds;
        if (t >= len)
            break;
        vec3 x = q + dir * t;
        if (any(lessThan(x, vec3(0.0))) || any(greaterThan(x, vec3(1.0))))
            break;
        // A spot light sees nothing behind its own origin plane.
        if (lights[i].type == 1 && (vec4(x, 1.0) * lights[i].n2l).z >= 0.0)
            break;
        vec4 texel = texture(texVal, x);
        int row = 0;
        if (isMV != 0)
            row = clamp(int(floor(texel.a * 655.35 + 0.5)) + 1, 0, tableSize.y - 1);
        float extinction = texelFetch(texParams, ivec2(0, row), 0).r;
        depth += max(DecodeValue(texel.r), 0.0) * extinction * ds;
    }
    return exp(-depth);
}

// Spot cone: 1 inside the hotspot, 0 outside the falloff (both full angles in degrees).
float Cone(int i, vec3 p, vec3 toLight)
{
    if (lights[i].overshoot != 0)
        return 1.0;
    float angle;
    if (lights[i].shape == 1) {
        vec3 lp = (vec4(p, 1.0) * lights[i].w2l).xyz;
        if (lp.z >= 0.0)
            return 0.0;
        angle = max(atan(abs(lp.x), -lp.z), atan(abs(lp.y) * lights[i].aspect, -lp.z));
    } else {
        angle = acos(clamp(dot(-toLight, normalize(lights[i].dirW)), -1.0, 1.0));
    }
    float fall = radians(lights[i].fhSize.x) * 0.5;
    float hot = min(radians(lights[i].fhSize.y) * 0.5, fall);
    float cone = fall > hot ? 1.0 - smoothstep(hot, fall, angle) : (angle <= fall ? 1.0 : 0.0);
    if (lights[i].spotDropoff > 0.0)
        cone *= pow(max(cos(angle), 0.0), lights[i].spotDropoff);
    return cone;
}

float Ramp(float a, float b, float x)
{
    return b > a ? clamp((x - a) / (b - a), 0.0, 1.0) : (x >= a ? 1.0 : 0.0);
}

void main()
{
    vec3 n = normalize(worldNormal);
    vec3 planeNormal = cross(dFdx(worldPos), dFdy(worldPos));
    planeNormal = dot(planeNormal, planeNormal) > 0.0 ? normalize(planeNormal) : n;
    int count = clamp(nlights, 0, kMaxLights);
    vec3 colour = vec3(0.0);
    for (int i = 0; i < kMaxLights; ++i) {
        if (i >= count)
            break;
        vec3 toLight;
        float dist = 0.0;
        float atten = 1.0;
        if (lights[i].type == 2) {
            toLight = -normalize(lights[i].dirW);
        } else {
            vec3 d = lights[i].posW - worldPos;
            dist = length(d);
            toLight = d / max(dist, 1.0e-6);
            float r = lights[i].decayRadius;
            if (lights[i].decayType == 1 && dist > r)
                atten *= r / dist;
            else if (lights[i].decayType == 2 && dist > r)
                atten *= (r * r) / (dist * dist);
            vec4 ramps = lights[i].nearSEndFarSEAtten;
            if (lights[i].nearAttenDo != 0)
                atten *= Ramp(ramps.x, ramps.y, dist);
            if (lights[i].farAttenDo != 0)
                atten *= 1.0 - Ramp(ramps.z, ramps.w, dist);
            if (lights[i].type == 1)
                atten *= Cone(i, worldPos, toLight);
        }
        float lambert = max(dot(n, toLight), 0.0);
        if (lambert <= 0.0 || atten <= 0.0)
            continue;
        float shadow = 1.0;
        if (lights[i].doShadows != 0) {
            if (lights[i].type == 2 && lgMaps[i].useTex2DMap != 0)
                shadow = MapShadow(i, worldPos, planeNormal);
            else if (lights[i].type != 2 && lgMaps[i].useTexCubeMap != 0)
                shadow = CubeShadow(i, worldPos, planeNormal);
        }
        if (shadow > 0.0 && doTraceGrid != 0)
            shadow *= Transmittance(i, worldPos);
        colour += lights[i].color.rgb * (lambert * atten * shadow);
    }
    colour *= mesh.col.rgb;
    if (camera_gamma > 0.0 && camera_gamma != 1.0)
        colour = pow(max(colour, vec3(0.0)), vec3(1.0 / camera_gamma));
    fragColour = vec4(colour, mesh.col.a);
}

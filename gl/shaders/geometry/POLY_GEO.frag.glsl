#version 140
// Mesh shading: Lambert over the lights of the block, each light shadowed by its map
// and, when a volume is bound, attenuated by the volume between surface and light.
// Every loop has a constant bound, so no uniform value can hang the GL thread.
#include "LightModel.glsl"

struct ShadowMaps {
    int useTexCubeMap;
    int useTex2DMap;
    mat4 PV_2dmap;
};
struct Mesh {
    vec4 col;
};

uniform mat4 V2N;
uniform ShadowMaps lgMaps[8];
uniform sampler2DArray lgCubeMaps;
uniform sampler2DArray lg2DMaps;
uniform float map_bias;
uniform int doTraceGrid;
uniform Mesh mesh;
uniform float camera_gamma;

in vec3 worldPos;
in vec3 worldNormal;
out vec4 fragColour;

const int kMaxMarchSteps = 512;

// Cube faces in OpenGL's order: view direction and up vector of each face's pass.
const vec3 kFaceDir[6] = vec3[6](vec3(1, 0, 0), vec3(-1, 0, 0), vec3(0, 1, 0), vec3(0, -1, 0), vec3(0, 0, 1),
                                 vec3(0, 0, -1));
const vec3 kFaceUp[6] = vec3[6](vec3(0, -1, 0), vec3(0, -1, 0), vec3(0, 0, 1), vec3(0, 0, -1), vec3(0, -1, 0),
                                vec3(0, -1, 0));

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
    vec3 lDir = -normalize(LightAxis(lights[i].w2l, 2));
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

// Transmittance from p (unit box) towards the light, at most `reach` away: the midpoint
// rule over equal steps of at most dsNW.x (unit box) that end at the box's face, each
// dsNW.y / dsNW.x world units per unit. At most 512 steps; a step that is 0, negative
// or not finite gives the unattenuated light.
float Transmittance(Medium m, vec3 p, vec3 dir, float reach, vec2 dsNW)
{
    if (!Finite(dsNW.x) || !Finite(dsNW.y) || !(dsNW.x > 0.0) || !(dsNW.y > 0.0))
        return 1.0;
    if (any(lessThan(p, vec3(0.0))) || any(greaterThan(p, vec3(1.0))))
        return 1.0;  // the surface lies outside the volume's box
    float chord = min(BoxExit(p, dir), reach);
    if (!(chord > 0.0) || !Finite(chord))
        return 1.0;
    float count = clamp(ceil(chord / dsNW.x), 1.0, float(kMaxMarchSteps));
    int n = int(count);
    float step = chord / count;
    float tau = 0.0;
    for (int k = 0; k < kMaxMarchSteps; ++k) {
        if (k >= n)
            break;
        tau += Extinction(m, p + dir * ((float(k) + 0.5) * step), isMV != 0);
    }
    return exp(-tau * step * (dsNW.y / dsNW.x));
}

float Decay(int l, float dist)
{
    int kind = lights[l].decayType;
    if (kind != 1 && kind != 2)
        return 1.0;
    float r = lights[l].decayRadius > 0.0 ? lights[l].decayRadius : 1.0;
    if (dist <= r)
        return 1.0;
    float q = r / dist;
    return kind == 1 ? q : q * q;
}

// Spot cone: full inside half the hotspot angle, none beyond half the falloff angle, a
// smooth ramp between; spotDropoff > 0 also weights by cos^dropoff of the angle. A
// round cone (shape 0) is measured around dirW in world space, a rectangular one
// (shape 1) in the grid's unit box around dirN with its sides along the light's x and
// y axes there (n2l). v and vN run from the light to the point.
float Cone(int l, vec3 v, vec3 vN)
{
    if (lights[l].overshoot != 0)
        return 1.0;
    float hot = radians(min(lights[l].fhSize.x, lights[l].fhSize.y)) * 0.5;
    float fall = radians(max(lights[l].fhSize.x, lights[l].fhSize.y)) * 0.5;
    float rho = 3.14159265;
    if (lights[l].shape == 1) {
        float along = dot(vN, normalize(lights[l].dirN));
        if (along > 0.0) {
            float tx = abs(dot(vN, normalize(LightAxis(lights[l].n2l, 0)))) / along;
            float ty = abs(dot(vN, normalize(LightAxis(lights[l].n2l, 1)))) / along;
            ty *= max(lights[l].aspect, 1e-6);
            rho = atan(max(tx, ty));
        }
    } else {
        float along = dot(v, normalize(lights[l].dirW));
        if (along > 0.0)
            rho = acos(clamp(along / length(v), -1.0, 1.0));
    }
    float c = rho <= hot ? 1.0 : (rho >= fall ? 0.0 : 1.0 - smoothstep(hot, fall, rho));
    if (lights[l].spotDropoff > 0.0)
        c *= pow(max(cos(rho), 0.0), lights[l].spotDropoff);
    return c;
}

void main()
{
    vec3 n = normalize(worldNormal);
    vec3 planeNormal = cross(dFdx(worldPos), dFdy(worldPos));
    planeNormal = dot(planeNormal, planeNormal) > 0.0 ? normalize(planeNormal) : n;
    // V2N takes world positions into the grid's unit box (column-major, like M).
    vec4 grid = V2N * vec4(worldPos, 1.0);
    vec3 pN = grid.w != 0.0 ? grid.xyz / grid.w : grid.xyz;
    Medium medium;
    if (doTraceGrid != 0)
        medium = ReadMedium();
    int count = clamp(nlights, 0, kMaxLights);
    vec3 colour = vec3(0.0);
    for (int i = 0; i < kMaxLights; ++i) {
        if (i >= count)
            break;
        vec3 toLight;
        vec3 towardsN;
        float reach;
        float atten = 1.0;
        if (lights[i].type == 2) {
            toLight = -normalize(lights[i].dirW);
            towardsN = -lights[i].dirN;
            reach = 1e30;
        } else {
            vec3 v = worldPos - lights[i].posW;
            float dist = length(v);
            toLight = -v / max(dist, 1.0e-6);
            towardsN = lights[i].posN - pN;
            reach = length(towardsN);
            atten = Decay(i, dist) * Ramps(i, dist);
            if (lights[i].type == 1)
                atten *= Cone(i, v, -towardsN);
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
        float length2 = dot(towardsN, towardsN);
        if (shadow > 0.0 && doTraceGrid != 0 && length2 > 0.0 && Finite(length2))
            shadow *= Transmittance(medium, pN, towardsN * inversesqrt(length2), reach, lights[i].dsNW);
        colour += lights[i].color.rgb * (lambert * atten * shadow);
    }
    colour *= mesh.col.rgb;
    if (camera_gamma > 0.0 && camera_gamma != 1.0)
        colour = pow(max(colour, vec3(0.0)), vec3(1.0 / camera_gamma));
    fragColour = vec4(colour, mesh.col.a);
}

#version 140
// The direct light reaching one texel of the illumination map: for every light that
// lights the texel's record, its colour times decay, near/far ramps, spot cone, mesh
// shadow and the volume's transmittance on the way to the light.
//
// Spaces: pN is the texel's place in the unit box of the grid (texVal's texture
// coordinates), pW = M pN in world space. Decay, ramps, cone and shadow maps work in
// world space, as the mesh shading does; the transmittance is marched in the unit box
// with the step dsNW.y, stopping dsNW.x short of a positioned light. Every loop has
// a constant bound.
#include "LightModel.glsl"

struct ZQMapFlags {
    int useTexCubeMap;
    int useTex2DMap;
};

uniform mat4 M;
uniform mat4 P_2dmap;
uniform float d;
uniform ZQMapFlags lgMaps[8];
uniform sampler2DArray lgCubeMaps;
uniform sampler2DArray lg2DMaps;
uniform int gSuppLgt[64];

in vec2 slicePos;
out vec4 fragColour;

const int kMaxSteps = 512;
const float kMapBias = 0.1;

// Transmittance from p towards the light (unit vector dir, at most `reach` away), by
// the midpoint rule over equal steps of at most dsNW.y that end exactly at the box's
// face or at `reach`. More than 512 steps are stretched to 512. A step that is 0,
// negative or not finite gives the unattenuated light. A spot light sees nothing
// behind its own origin plane (light-space z of n2l at or above 0): the march ends
// there.
float Transmittance(Medium m, int l, vec3 p, vec3 dir, float reach)
{
    float h = lights[l].dsNW.y;
    if (!Finite(h) || !(h > 0.0))
        return 1.0;
    float chord = min(BoxExit(p, dir), reach);
    if (!(chord > 0.0) || !Finite(chord))
        return 1.0;
    float count = clamp(ceil(chord / h), 1.0, float(kMaxSteps));
    int n = int(count);
    float step = chord / count;
    bool spot = lights[l].type == 1;
    float tau = 0.0;
    for (int k = 0; k < kMaxSteps; ++k) {
        if (k >= n)
            break;
        vec3 q = p + dir * ((float(k) + 0.5) * step);
        if (spot && (vec4(q, 1.0) * lights[l].n2l).z >= 0.0)
            break;
        tau += Extinction(m, q, false);
    }
    return exp(-tau * step);
}

// 2D map of a directional light: the map was rendered looking down the light's -z with
// its y up; a texel holds 10000 + the distance along that direction from the origin.
float Shadow2D(int l, vec3 pW)
{
    if (lights[l].doShadows == 0 || lgMaps[l].useTex2DMap == 0)
        return 1.0;
    vec3 f = -normalize(LightAxis(lights[l].w2l, 2));
    vec3 up = normalize(LightAxis(lights[l].w2l, 1));
    vec3 s = normalize(cross(f, up));
    vec3 u = cross(s, f);
    vec4 clip = P_2dmap * vec4(dot(s, pW), dot(u, pW), -dot(f, pW), 1.0);
    vec2 uv = clip.xy / clip.w * 0.5 + 0.5;
    if (any(lessThan(uv, vec2(0.0))) || any(greaterThan(uv, vec2(1.0))))
        return 1.0;
    float stored = texture(lg2DMaps, vec3(uv, float(l))).r;
    if (stored == 0.0)
        return 1.0;  // a cleared texel: nothing casts there
    return 10000.0 + dot(pW, f) <= stored + kMapBias ? 1.0 : 0.0;
}

// Cube map of a positioned light: six faces per light (layer light x 6 + face, faces
// +x, -x, +y, -y, +z, -z), each a 90-degree view; a texel holds the distance from the
// light to the nearest caster.
float ShadowCube(int l, vec3 v)
{
    if (lights[l].doShadows == 0 || lgMaps[l].useTexCubeMap == 0)
        return 1.0;
    vec3 a = abs(v);
    int face;
    vec3 dir, up;
    if (a.x >= a.y && a.x >= a.z) {
        face = v.x > 0.0 ? 0 : 1;
        dir = vec3(sign(v.x), 0.0, 0.0);
        up = vec3(0.0, -1.0, 0.0);
    } else if (a.y >= a.z) {
        face = v.y > 0.0 ? 2 : 3;
        dir = vec3(0.0, sign(v.y), 0.0);
        up = vec3(0.0, 0.0, sign(v.y));
    } else {
        face = v.z > 0.0 ? 4 : 5;
        dir = vec3(0.0, 0.0, sign(v.z));
        up = vec3(0.0, -1.0, 0.0);
    }
    float depth = dot(v, dir);
    if (!(depth > 0.0))
        return 1.0;
    vec3 s = normalize(cross(dir, up));
    vec3 u = cross(s, dir);
    vec2 uv = vec2(dot(s, v), dot(u, v)) / depth * 0.5 + 0.5;
    float stored = texture(lgCubeMaps, vec3(uv, float(l * 6 + face))).r;
    if (stored == 0.0)
        return 1.0;
    return length(v) <= stored + kMapBias ? 1.0 : 0.0;
}

float Decay(int l, float dist)
{
    int kind = lights[l].decayType;
    float r = max(lights[l].decayRadius, 0.0);
    if ((kind != 1 && kind != 2) || dist <= r)
        return 1.0;
    float q = r / dist;
    return kind == 1 ? q : q * q;
}

// Spot cone, both angles full angles in degrees: 1 inside the hotspot (fhSize.y), 0
// outside the falloff (fhSize.x), a smooth ramp between; spotDropoff > 0 also weights
// by cos^dropoff of the angle. A round cone (shape 0) is measured around dirW; a
// rectangular one (shape 1) in light space (w2l) around its -z axis, the y angle's
// tangent scaled by aspect. Overshoot lights every direction. v runs from the light
// to the texel, in world space.
float Cone(int l, vec3 pW, vec3 v)
{
    if (lights[l].overshoot != 0)
        return 1.0;
    float angle;
    if (lights[l].shape == 1) {
        vec3 lp = (vec4(pW, 1.0) * lights[l].w2l).xyz;
        if (lp.z >= 0.0)
            return 0.0;
        angle = max(atan(abs(lp.x), -lp.z), atan(abs(lp.y) * lights[l].aspect, -lp.z));
    } else {
        float along = length(v) > 0.0 ? dot(normalize(v), normalize(lights[l].dirW)) : 1.0;
        angle = acos(clamp(along, -1.0, 1.0));
    }
    float fall = radians(lights[l].fhSize.x) * 0.5;
    float hot = min(radians(lights[l].fhSize.y) * 0.5, fall);
    float cone = fall > hot ? 1.0 - smoothstep(hot, fall, angle) : (angle <= fall ? 1.0 : 0.0);
    if (lights[l].spotDropoff > 0.0)
        cone *= pow(max(cos(angle), 0.0), lights[l].spotDropoff);
    return cone;
}

vec3 LightAt(Medium m, int l, vec3 pN, vec3 pW)
{
    vec3 colour = lights[l].color.rgb;
    vec3 towards;
    float reach;
    float factor;
    if (lights[l].type == 2) {
        towards = -lights[l].dirN;
        reach = 1e30;
        factor = Shadow2D(l, pW);
    } else {
        towards = lights[l].posN - pN;
        float stop = Finite(lights[l].dsNW.x) ? max(lights[l].dsNW.x, 0.0) : 0.0;
        reach = max(length(towards) - stop, 0.0);
        vec3 v = pW - lights[l].posW;
        float dist = length(v);
        factor = Decay(l, dist) * Ramps(l, dist) * ShadowCube(l, v);
        if (lights[l].type == 1)
            factor *= Cone(l, pW, v);
    }
    if (factor <= 0.0)
        return vec3(0.0);
    float length2 = dot(towards, towards);
    float transmittance = 1.0;
    if (length2 > 0.0 && Finite(length2))
        transmittance = Transmittance(m, l, pN, towards * inversesqrt(length2), reach);
    return colour * factor * transmittance;
}

void main()
{
    Medium medium = ReadMedium();

    vec3 pN = vec3(slicePos, (d + 1.0) * 0.5);
    vec4 world = M * vec4(pN, 1.0);
    vec3 pW = world.w != 0.0 ? world.xyz / world.w : world.xyz;
    // The texel's record chooses its row of the light assignment; records from 8 on
    // have none and stay dark.
    int row = isMV != 0 ? int(floor(texture(texVal, pN).a * 655.35 + 0.5)) : 0;
    vec3 sum = vec3(0.0);
    if (row >= 0 && row < 8) {
        int count = clamp(nlights, 0, kMaxLights);
        for (int l = 0; l < kMaxLights; ++l) {
            if (l >= count)
                break;
            if (gSuppLgt[row * 8 + l] != 0)
                sum += LightAt(medium, l, pN, pW);
        }
    }
    fragColour = vec4(sum, 1.0);
}

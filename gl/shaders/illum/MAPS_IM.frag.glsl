#version 140
// The direct light reaching one texel of the illumination map: for every light that
// lights the texel's record, its colour times decay, near/far ramps, spot cone, mesh
// shadow and the volume's transmittance on the way to the light.
//
// Spaces: pN is the texel's place in the unit box of the grid (texVal's texture
// coordinates), pW = M pN in world space. Decay, ramps, cone and shadow maps work in
// world space, as the mesh shading does; the transmittance is marched in the unit box
// with the step dsNW.y, stopping dsNW.x short of a positioned light. The light
// records' matrices (w2l, n2l) are in the light layout (element 4r + c is row r,
// column c), so GLSL holds them transposed: a point maps as vec4(p, 1) * matrix.
// Every loop has a constant bound.

struct ZQLight {
    int type;  // 0 omni, 1 spot, 2 directional (others as omni)
    int doShadows;
    int shape;  // spot cone: 0 circle, 1 rectangle of width / height = aspect
    float aspect;
    vec2 fhSize;  // spot cone: falloff and hotspot, full angles in degrees
    float spotDropoff;
    int overshoot;
    int decayType;  // 0 none, 1 inverse, 2 inverse square beyond decayRadius
    float decayRadius;
    int nearAttenDo;
    int farAttenDo;
    vec4 nearSEndFarSEAtten;
    vec4 color;
    vec3 posW;
    vec3 dirW;
    vec3 posN;
    vec3 dirN;
    vec2 dsNW;  // the light march: stop short of a positioned light by x, step y (unit box)
    mat4 w2l;
    mat4 n2l;
};

struct ZQMapFlags {
    int useTexCubeMap;
    int useTex2DMap;
};

uniform mat4 M;
uniform mat4 P_2dmap;
uniform float d;
uniform sampler3D texVal;
uniform sampler2D texParams;
uniform ZQMapFlags lgMaps[8];
uniform sampler2DArray lgCubeMaps;
uniform sampler2DArray lg2DMaps;
uniform int isMV;
uniform ZQLight lights[8];
uniform int nlights;
uniform int gSuppLgt[64];

in vec2 slicePos;
out vec4 fragColour;

const int kMaxLights = 8;
const int kMaxSteps = 512;
const float kMapBias = 0.1;
const float kMaxS = 65534.0 / 65535.0;

// What absorbs: row-0 scalars of the parameters table, read once per fragment.
struct Medium {
    bool smokeOn;
    float smokeMin, smokeMax, smokeOpacity, smokeExtinction;
    int smokeOpacityCount;
    bool fuel;  // fuel is a negative fire value, in fire colour modes 0 and 1 only
    float fuelOpacity, fuelExtinction;
};

float DecodeValue(float unit)
{
    float s = clamp(1.0 - 2.0 * unit, -kMaxS, kMaxS);
    return 2.0 * s / (1.0 - abs(s));
}

vec4 Scalars(int texel)
{
    return texelFetch(texParams, ivec2(texel, 0), 0);
}

int CurveIndex(float v, float lo, float hi, int n)
{
    float t = (v - lo) * float(n - 1) / (hi - lo);
    if (!(t >= 0.0))
        return 0;  // NaN and below 0
    return int(min(t, float(n - 1)));
}

bool Finite(float x)
{
    return !isnan(x) && !isinf(x);
}

// Extinction per world length of smoke and unburnt fuel; fire casts no shadow. The
// weight channel scales it (an empty texel hides nothing).
float Extinction(Medium m, vec3 p)
{
    vec4 t = texture(texVal, p);
    float sigma = 0.0;
    if (m.smokeOn) {
        float s = DecodeValue(t.r);
        if (s >= m.smokeMin && m.smokeOpacityCount > 0) {
            float curve = texelFetch(texParams, ivec2(CurveIndex(s, m.smokeMin, m.smokeMax, m.smokeOpacityCount), 5), 0).r;
            sigma += s * m.smokeOpacity * curve * m.smokeExtinction;
        }
    }
    if (m.fuel) {
        float x = DecodeValue(t.g);
        if (x < -0.01)
            sigma += -x * m.fuelOpacity * m.fuelExtinction;
    }
    return max(sigma, 0.0) * t.b;
}

// Distance from p along the unit vector dir to where the ray leaves the unit box.
float BoxExit(vec3 p, vec3 dir)
{
    float t = 1e30;
    for (int a = 0; a < 3; ++a) {
        if (dir[a] > 0.0)
            t = min(t, (1.0 - p[a]) / dir[a]);
        else if (dir[a] < 0.0)
            t = min(t, -p[a] / dir[a]);
    }
    return max(t, 0.0);
}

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
        tau += Extinction(m, q);
    }
    return exp(-tau * step);
}

// Axis 0, 1 or 2 of the light in the space a light-layout matrix maps from: the
// corresponding row of its inverse's rotation as GLSL holds it.
vec3 LightAxis(mat4 toLight, int axis)
{
    mat4 inv = inverse(toLight);
    return vec3(inv[0][axis], inv[1][axis], inv[2][axis]);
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

// Near ramp from 0 at near start to 1 at near end; far ramp from 1 at far start to 0
// at far end.
float Ramps(int l, float dist)
{
    vec4 a = lights[l].nearSEndFarSEAtten;
    float f = 1.0;
    if (lights[l].nearAttenDo != 0)
        f *= a.y > a.x ? clamp((dist - a.x) / (a.y - a.x), 0.0, 1.0) : (dist >= a.x ? 1.0 : 0.0);
    if (lights[l].farAttenDo != 0)
        f *= a.w > a.z ? 1.0 - clamp((dist - a.z) / (a.w - a.z), 0.0, 1.0) : (dist <= a.z ? 1.0 : 0.0);
    return f;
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
    vec4 s4 = Scalars(4), s5 = Scalars(5), s6 = Scalars(6), s8 = Scalars(8), s10 = Scalars(10);
    float fireMode = Scalars(2).r;
    Medium medium;
    medium.smokeOn = s4.b != 0.0;
    medium.smokeMin = s4.a;
    medium.smokeMax = s5.r;
    medium.smokeOpacity = s6.r;
    medium.smokeExtinction = s6.g;
    medium.smokeOpacityCount = int(s8.b);
    medium.fuel = s8.a != 0.0 && fireMode != 2.0 && fireMode != 3.0;
    medium.fuelOpacity = s10.r;
    medium.fuelExtinction = s10.g;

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

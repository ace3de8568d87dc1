// What the mesh shading (POLY_GEO) and the illumination map (MAPS_IM) read alike: the
// light records of the block, the medium of the parameters table, the volume texel's
// extinction and the helpers of the light model both use. The build puts this text
// where a program's source names it, before the source is stored enciphered.
//
// The light records' matrices (w2l, n2l) are in the light layout (element 4r + c is
// row r, column c), so GLSL holds them transposed: a point maps as vec4(p, 1) * matrix.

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

uniform ZQLight lights[8];
uniform int nlights;
uniform sampler3D texVal;
uniform sampler2D texParams;
uniform int isMV;

const int kMaxLights = 8;

bool Finite(float x)
{
    return !isnan(x) && !isinf(x);
}

// Axis 0, 1 or 2 of the light in the space a light-layout matrix maps from: the
// corresponding row of its inverse's rotation as GLSL holds it.
vec3 LightAxis(mat4 toLight, int axis)
{
    mat4 inv = inverse(toLight);
    return vec3(inv[0][axis], inv[1][axis], inv[2][axis]);
}

// The volume texel code and the parameters table are those of gl/ZQGLVolumeContract.h.
const float kMaxS = 65534.0 / 65535.0;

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

// What absorbs: row-0 scalars of the parameters table, read once per fragment.
struct Medium {
    bool smokeOn;
    float smokeMin, smokeMax, smokeOpacity, smokeExtinction;
    int smokeOpacityCount;
    bool fuel;  // fuel is a negative fire value, in fire colour modes 0 and 1 only
    float fuelOpacity, fuelExtinction;
};

Medium ReadMedium()
{
    vec4 s4 = Scalars(4), s5 = Scalars(5), s6 = Scalars(6), s8 = Scalars(8), s10 = Scalars(10);
    float fireMode = Scalars(2).r;
    Medium m;
    m.smokeOn = s4.b != 0.0;
    m.smokeMin = s4.a;
    m.smokeMax = s5.r;
    m.smokeOpacity = s6.r;
    m.smokeExtinction = s6.g;
    m.smokeOpacityCount = int(s8.b);
    m.fuel = s8.a != 0.0 && fireMode != 2.0 && fireMode != 3.0;
    m.fuelOpacity = s10.r;
    m.fuelExtinction = s10.g;
    return m;
}

// Extinction per world length of smoke and unburnt fuel at p (unit box); fire casts no
// shadow, and the weight channel scales it (an empty texel hides nothing). With
// servedOnly, only the records a light block serves (the first eight) absorb.
float Extinction(Medium m, vec3 p, bool servedOnly)
{
    vec4 t = texture(texVal, p);
    if (servedOnly && floor(t.a * 655.35 + 0.5) >= 8.0)
        return 0.0;
    float sigma = 0.0;
    if (m.smokeOn) {
        float s = DecodeValue(t.r);
        if (s >= m.smokeMin && m.smokeOpacityCount > 0) {
            int entry = CurveIndex(s, m.smokeMin, m.smokeMax, m.smokeOpacityCount);
            sigma += s * m.smokeOpacity * texelFetch(texParams, ivec2(entry, 5), 0).r * m.smokeExtinction;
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

#version 140
// Ray marching of the normalised grid: one ray per marked pixel from the near plane
// through the unit box, samples at the middle of each step, stopped by the scene depth.
// Every sample is shaded as the CPU volume shading does for a sample of kind 0 without
// matte, source fraction, maps or lights, with the illumination map (or 1) as its base
// light. Texel codes and the parameters table are laid out as gl/ZQGLVolumeContract.h
// states; the numbers below are that header's.
uniform mat4 PVMinv;
uniform sampler3D texVal;
uniform sampler3D texCol;
uniform sampler3D texIM;
uniform sampler2D texParams;
uniform sampler2D texDepth;
uniform vec4 eye_ds;
uniform vec4 Gamma_DoShadows_dsW;

in vec2 ndc;
out vec4 fragColour;

const int kMaxSteps = 2048;
const float kMaxS = 65534.0 / 65535.0;
const float kActive = 1e-9;

const int kRowFireGradient = 1;
const int kRowFireOpacity = 2;
const int kRowSmokeGradient = 4;
const int kRowSmokeOpacity = 5;
const int kRowBlackbodyColour = 6;

// Row-0 texels of the parameters table, read once per pixel in main.
vec4 P0 = vec4(0.0), P2 = vec4(0.0), P3 = vec4(0.0), P4 = vec4(0.0), P5 = vec4(0.0);
vec4 P6 = vec4(0.0), P8 = vec4(0.0), P9 = vec4(0.0), P10 = vec4(0.0);
bool illuminated = false;

float decodeValue(float f)
{
    float s = clamp(1.0 - 2.0 * f, -kMaxS, kMaxS);
    return 2.0 * s / (1.0 - abs(s));
}

// Entry of a row of n entries for v between lo and hi, truncated and clamped; NaN takes
// entry 0, -1 when the row is empty.
int tableIndex(float v, float lo, float hi, int n)
{
    if (n <= 0) return -1;
    float t = (v - lo) * float(n - 1) / (hi - lo);
    if (isnan(t) || t <= 0.0) return 0;
    if (t >= float(n - 1)) return n - 1;
    return int(t);
}

vec4 rowEntry(int row, int j)
{
    return texelFetch(texParams, ivec2(j, row), 0);
}

vec3 gradientAt(int row, int n, float v, float lo, float hi)
{
    int i = tableIndex(v, lo, hi, n);
    return i < 0 ? vec3(0.0) : rowEntry(row, i).rgb;
}

float curveAt(int row, int n, float v, float lo, float hi)
{
    int i = tableIndex(v, lo, hi, n);
    return i < 0 ? 0.0 : rowEntry(row, i).r;
}

// Colour (rgb) and transmittance (a) of one step of length ds at p.
vec4 shade(vec3 p, float ds)
{
    bool fireOn = P0.x != 0.0, smokeOn = P4.z != 0.0, fuelOn = P8.w != 0.0;
    if (!fireOn && !smokeOn && !fuelOn) return vec4(0.0, 0.0, 0.0, 1.0);

    vec4 v = texture(texVal, p);
    float S = decodeValue(v.r);
    float fire = decodeValue(v.g);
    // The weight multiplies every opacity of the step.
    ds *= v.b;
    vec4 c4 = texture(texCol, p);
    vec3 sampleColour = c4.a > 0.5 ? vec3(1.0) : c4.rgb;

    int fireColourMode = int(P2.x);
    bool byTemperature = fireColourMode == 2 || fireColourMode == 3;
    float X = byTemperature ? fire * 100.0 : fire;
    float fuel = byTemperature ? 0.0 : fire;
    float tMin = P3.z, tMax = P3.w;
    float threshold = byTemperature ? tMin : 0.01;
    float smokeMin = P4.w, smokeMax = P5.x;
    int fireGradientCount = int(P2.y), fireOpacityCount = int(P2.z), blackbodyCount = int(P2.w);

    vec3 fireColour = vec3(0.0), smokeColour = vec3(0.0), fuelColour = vec3(0.0);
    float fireOpacity = 0.0, smokeOpacity = 0.0, fuelOpacity = 0.0;
    float fade = 0.0;
    bool fireActive = false;

    if (fireOn && X >= threshold) {
        if (!byTemperature) {
            fireColour = gradientAt(kRowFireGradient, fireGradientCount, X, 0.01, 1.0) * P0.y;
            if (fireColourMode == 1) fireColour *= sampleColour;
            fireOpacity = P0.w * curveAt(kRowFireOpacity, fireOpacityCount, X, 0.01, 1.0);
        } else {
            X = min(X, tMax);
            if (fireColourMode == 2) {
                // Colour x intensity per blackbody curve entry, T' in alpha; entry 0
                // serves a missing curve.
                vec4 e = rowEntry(kRowBlackbodyColour, tableIndex(X, tMin, tMax, max(blackbodyCount, 1)));
                fireColour = e.rgb * P0.y;
                X = e.a;
            } else {
                fireColour = gradientAt(kRowFireGradient, fireGradientCount, X + P3.y, tMin, tMax) * P0.y;
            }
            if (fireColour.r + fireColour.g + fireColour.b <= 1e-4) {
                fireColour = vec3(0.0);
                fireOpacity = 0.0;
            } else {
                int opacityMode = int(P4.y);
                if (opacityMode == 0)
                    fireOpacity = P0.w;
                else if (opacityMode == 1)
                    fireOpacity = S * P0.w * curveAt(kRowFireOpacity, fireOpacityCount, S, smokeMin, smokeMax);
                fade = P4.x != 0.0 ? (X - tMin) / P4.x : 2.0;
                if (fade > 1.0 || isnan(fade) || fade < 0.0)
                    fade = 0.0;
                else
                    fireOpacity *= fade;
            }
        }
        fireActive = fireOpacity > kActive;
        if (!fireActive) fade = 0.0;
    }

    bool smokeActive = false, fuelActive = false;
    if (!fireActive || fade > 0.0) {
        if (smokeOn && S >= smokeMin) {
            smokeColour = gradientAt(kRowSmokeGradient, int(P8.y), S, smokeMin, smokeMax);
            if (int(P8.x) == 1) smokeColour *= sampleColour;
            smokeOpacity = S * P6.x * curveAt(kRowSmokeOpacity, int(P8.z), S, smokeMin, smokeMax);
            if (fade > 0.0) smokeOpacity *= 1.0 - fade;
            smokeActive = smokeOpacity > kActive;
        }
        if (fuelOn && fuel < -0.01) {
            fuelColour = P9.yzw;
            if (int(P9.x) == 1) fuelColour *= sampleColour;
            fuelOpacity = abs(fuel) * P10.x;
            fuelActive = fuelOpacity > kActive;
        }
        if (smokeActive || fuelActive) {
            vec3 light = illuminated ? texture(texIM, p).rgb : vec3(1.0);
            smokeColour *= P5.yzw + light;
            fuelColour *= light;
        }
    }
    if (!fireActive && !smokeActive && !fuelActive) return vec4(0.0, 0.0, 0.0, 1.0);

    float tFuel = fuelActive ? exp(-(fuelOpacity * P10.y * ds)) : 1.0;
    float tSmoke = smokeActive ? exp(-(P6.y * smokeOpacity * ds)) : 1.0;
    float tFire = fireActive ? exp(ds * -0.1 * fireOpacity) : 1.0;
    vec3 colour = (smokeColour * smokeOpacity + fireColour * fireOpacity + fuelColour * fuelOpacity) * ds;
    return vec4(colour, tFire * tSmoke * tFuel);
}

void main()
{
    float step = abs(eye_ds.w);
    float worldStep = Gamma_DoShadows_dsW.w;
    if (!(step > 0.0) || isnan(step) || isinf(step) || isnan(worldStep) || isinf(worldStep)) {
        fragColour = vec4(0.0);
        return;
    }

    // The ray through this pixel from the near to the far plane, in normalised grid space.
    vec4 a = PVMinv * vec4(ndc, -1.0, 1.0);
    vec4 b = PVMinv * vec4(ndc, 1.0, 1.0);
    vec3 origin = a.xyz / a.w;
    vec3 chord = b.xyz / b.w - origin;
    float chordLength = length(chord);
    if (!(chordLength > 0.0) || isinf(chordLength) || isnan(chordLength)) {
        fragColour = vec4(0.0);
        return;
    }
    vec3 dir = chord / chordLength;

    // Scene depth along the ray.
    ivec2 depthSize = textureSize(texDepth, 0);
    ivec2 texel = clamp(ivec2(gl_FragCoord.xy), ivec2(0), depthSize - ivec2(1));
    float depth = texelFetch(texDepth, texel, 0).r;
    vec4 q = PVMinv * vec4(ndc, 2.0 * depth - 1.0, 1.0);
    float tDepth = dot(q.xyz / q.w - origin, dir);

    // The unit box, slab by slab.
    float tIn = 0.0, tOut = chordLength;
    for (int k = 0; k < 3; ++k) {
        if (abs(dir[k]) < 1e-20) {
            if (origin[k] < 0.0 || origin[k] > 1.0) tOut = -1.0;
        } else {
            float t0 = (0.0 - origin[k]) / dir[k];
            float t1 = (1.0 - origin[k]) / dir[k];
            tIn = max(tIn, min(t0, t1));
            tOut = min(tOut, max(t0, t1));
        }
    }
    float tEnd = min(tOut, tDepth);
    // Samples t_k = tIn + (k + 0.5) step while t_k < tEnd.
    float span = (tEnd - tIn) / step - 0.5;
    int n = span > 0.0 ? int(min(ceil(span), float(kMaxSteps))) : 0;

    int code = int(Gamma_DoShadows_dsW.z * 3.0 + 0.5);
    illuminated = (code & 1) == 1;
    P0 = texelFetch(texParams, ivec2(0, 0), 0);
    P2 = texelFetch(texParams, ivec2(2, 0), 0);
    P3 = texelFetch(texParams, ivec2(3, 0), 0);
    P4 = texelFetch(texParams, ivec2(4, 0), 0);
    P5 = texelFetch(texParams, ivec2(5, 0), 0);
    P6 = texelFetch(texParams, ivec2(6, 0), 0);
    P8 = texelFetch(texParams, ivec2(8, 0), 0);
    P9 = texelFetch(texParams, ivec2(9, 0), 0);
    P10 = texelFetch(texParams, ivec2(10, 0), 0);

    vec3 colour = vec3(0.0);
    float transmittance = 1.0;
    bool backToFront = eye_ds.w < 0.0;
    for (int i = 0; i < kMaxSteps; ++i) {
        if (i >= n) break;
        int k = backToFront ? n - 1 - i : i;
        vec3 p = origin + dir * (tIn + (float(k) + 0.5) * step);
        vec4 s = shade(p, worldStep);
        if (backToFront) {
            colour = s.rgb + s.a * colour;
        } else {
            colour += transmittance * s.rgb;
        }
        transmittance *= s.a;
    }
    vec3 rgb = Gamma_DoShadows_dsW.x * pow(max(colour, vec3(0.0)), vec3(Gamma_DoShadows_dsW.y));
    fragColour = vec4(rgb, 1.0 - transmittance);
}

// The four-dimensional gradient noise written step by step as described: tables built
// at start with the 15-bit generator, lattice set-up per coordinate, corner gradients,
// and interpolation along x, then y, z and w. Kept plain on purpose: the library's
// noise4 must give the same bits and be at least as fast.
#pragma once

#include <cmath>
#include <cstdint>

namespace reference {

// Holds a permutation of 0..255 and 256 unit four-component gradients, each table extended past
// index 255 so that sums such as p[i + by0], with both terms at most 255, stay inside the 514
// entries without a second mask.
struct Perlin {
    int p[514];
    float g4[514][4];
    uint32_t state = 1;

    // One linear congruential step on the 32-bit state, wrapping modulo 2^32; bits 16 to 30 are
    // returned, so results lie in 0..32767.
    int Rand()
    {
        state = state * 214013u + 2531011u;
        return static_cast<int>((state >> 16) & 0x7FFF);
    }

    Perlin()
    {
        // Every Rand call below advances this one state, so the unused g1, g2 and g3 draws must
        // still happen in this order, or g4 and the shuffle would get other values.
        state = 548485u;
        float g1[256], g2[256][2], g3[256][3];
        for (int i = 0; i < 256; ++i) {
            p[i] = i;
            g1[i] = static_cast<float>((Rand() % 512) - 256) / 256.0f;
            Draw(g2[i], 2);
            Draw(g3[i], 3);
            Draw(g4[i], 4);
        }
        (void)g1;
        // Each entry from 255 down to 1 swaps with an index drawn from all of 0..255, not only
        // 0..i, so the permutation depends on exactly this sequence of draws.
        for (int i = 255; i > 0; --i) {
            const int k = p[i];
            const int j = Rand() % 256;
            p[i] = p[j];
            p[j] = k;
        }
        // Makes p[256..513] equal p[0..257], and g4 the same, so index sums up to 510 read valid
        // entries.
        for (int i = 0; i < 258; ++i) {
            p[256 + i] = p[i];
            for (int j = 0; j < 4; ++j) g4[256 + i][j] = g4[i][j];
        }
    }

    // Rejection sampling: components are multiples of 1/256 in [-1, 255/256], vectors with squared
    // length above 1 are drawn again, and the kept one is scaled to unit length.
    void Draw(float* v, int n)
    {
        for (;;) {
            float s = 0.0f;
            for (int j = 0; j < n; ++j) {
                v[j] = static_cast<float>((Rand() % 512) - 256) / 256.0f;
                s += v[j] * v[j];
            }
            if (s > 1.0f) continue;
            const float l = std::sqrt(s);
            for (int j = 0; j < n; ++j) v[j] = v[j] / l;
            return;
        }
    }

    // Smoothstep 3r^2 - 2r^3: 0 at r = 0, 1 at r = 1, flat at both ends.
    static float S(float r) { return r * r * (3.0f - 2.0f * r); }
    static float Lerp(float t, float a, float b) { return a + t * (b - a); }

    float Noise4(const float* vec, float wc) const
    {
        double t;
        int n;
        // The offset keeps t positive for inputs above -10000, so the truncating cast acts as a
        // floor; for vec[0] = -0.25, t = 9999.75, n = 9999, bx0 = 9999 & 255 = 15, rx0 = 0.75.
        t = vec[0] + 10000.0;
        n = static_cast<int>(t);
        const int bx0 = n & 255, bx1 = (bx0 + 1) & 255;
        const float rx0 = static_cast<float>(t - n), rx1 = rx0 - 1.0f;
        t = vec[1] + 10000.0;
        n = static_cast<int>(t);
        const int by0 = n & 255, by1 = (by0 + 1) & 255;
        const float ry0 = static_cast<float>(t - n), ry1 = ry0 - 1.0f;
        t = vec[2] + 10000.0;
        n = static_cast<int>(t);
        const int bz0 = n & 255, bz1 = (bz0 + 1) & 255;
        const float rz0 = static_cast<float>(t - n), rz1 = rz0 - 1.0f;
        t = wc + 10000.0;
        n = static_cast<int>(t);
        const int bw0 = n & 255, bw1 = (bw0 + 1) & 255;
        const float rw0 = static_cast<float>(t - n), rw1 = rw0 - 1.0f;

        // Chained lookups p[p[p[bx] + by] + bz] + bw select each corner's gradient.
        const int i = p[bx0], j = p[bx1];
        const int b00 = p[i + by0], b10 = p[j + by0], b01 = p[i + by1], b11 = p[j + by1];
        const float sx = S(rx0), sy = S(ry0), sz = S(rz0), sw = S(rw0);

        float a, b, c, d, u, v, e, f;
        const float* q;
#define KVR_AT4(rx, ry, rz, rw) (rx * q[0] + ry * q[1] + rz * q[2] + rw * q[3])
        // w side 0
        q = g4[p[b00 + bz0] + bw0]; u = KVR_AT4(rx0, ry0, rz0, rw0);
        q = g4[p[b10 + bz0] + bw0]; v = KVR_AT4(rx1, ry0, rz0, rw0);
        // Corner dot products blend along x, then y into c, and z into e, all on w side 0.
        a = Lerp(sx, u, v);
        q = g4[p[b01 + bz0] + bw0]; u = KVR_AT4(rx0, ry1, rz0, rw0);
        q = g4[p[b11 + bz0] + bw0]; v = KVR_AT4(rx1, ry1, rz0, rw0);
        b = Lerp(sx, u, v);
        c = Lerp(sy, a, b);
        q = g4[p[b00 + bz1] + bw0]; u = KVR_AT4(rx0, ry0, rz1, rw0);
        q = g4[p[b10 + bz1] + bw0]; v = KVR_AT4(rx1, ry0, rz1, rw0);
        a = Lerp(sx, u, v);
        q = g4[p[b01 + bz1] + bw0]; u = KVR_AT4(rx0, ry1, rz1, rw0);
        q = g4[p[b11 + bz1] + bw0]; v = KVR_AT4(rx1, ry1, rz1, rw0);
        b = Lerp(sx, u, v);
        d = Lerp(sy, a, b);
        e = Lerp(sz, c, d);
        // w side 1
        q = g4[p[b00 + bz0] + bw1]; u = KVR_AT4(rx0, ry0, rz0, rw1);
        q = g4[p[b10 + bz0] + bw1]; v = KVR_AT4(rx1, ry0, rz0, rw1);
        a = Lerp(sx, u, v);
        q = g4[p[b01 + bz0] + bw1]; u = KVR_AT4(rx0, ry1, rz0, rw1);
        q = g4[p[b11 + bz0] + bw1]; v = KVR_AT4(rx1, ry1, rz0, rw1);
        b = Lerp(sx, u, v);
        c = Lerp(sy, a, b);
        q = g4[p[b00 + bz1] + bw1]; u = KVR_AT4(rx0, ry0, rz1, rw1);
        q = g4[p[b10 + bz1] + bw1]; v = KVR_AT4(rx1, ry0, rz1, rw1);
        a = Lerp(sx, u, v);
        q = g4[p[b01 + bz1] + bw1]; u = KVR_AT4(rx0, ry1, rz1, rw1);
        q = g4[p[b11 + bz1] + bw1]; v = KVR_AT4(rx1, ry1, rz1, rw1);
        b = Lerp(sx, u, v);
        d = Lerp(sy, a, b);
        f = Lerp(sz, c, d);
#undef KVR_AT4
        // Final blend along w between the two cube results.
        return Lerp(sw, e, f);
    }
};

}  // namespace reference

/*
 * Encodes a bottom-up BGR image as one Video 1 key frame, one 4 x 4 block at a time in the
 * format's block order. EncodeVideo1Frame gathers each block's sixteen pixels as RGB, then
 * EncodeBlock tries one colour, then one colour pair for the whole block, then a pair per
 * quadrant. It keeps the first mode whose summed squared error, measured after 555 quantisation,
 * is within kGoodEnough. SplitTwo supplies each pair with its pixel mask, and Put16 appends every
 * word low byte first.
 */
#include "preview/Video1Encoder.h"

#include <cstring>

namespace {

struct Rgb {
    int r, g, b;
};

uint16_t To555(int r, int g, int b)
{
    // Rounds to 5 bits: 255 gives (7905 + 127) / 255 = 31 and 128 gives 16.
    auto q = [](int v) { return static_cast<uint16_t>((v * 31 + 127) / 255); };
    return static_cast<uint16_t>((q(r) << 10) | (q(g) << 5) | q(b));
}

// What a decoder shows for a 555 colour (5 bits widened to 8).
Rgb From555(uint16_t c)
{
    // Copies the top bits into the low three, so 31 widens to 255 and 16 to 132.
    auto w = [](int v) { return (v << 3) | (v >> 2); };
    return {w((c >> 10) & 31), w((c >> 5) & 31), w(c & 31)};
}

int Distance(const Rgb& a, const Rgb& b)
{
    const int dr = a.r - b.r, dg = a.g - b.g, db = a.b - b.b;
    return dr * dr + dg * dg + db * db;
}

struct Split {
    uint16_t colourA, colourB;  // 555
    uint32_t maskA;             // bit i set: pixel i takes colour A
    int error;
};

// Two-colour split of the pixels listed in `index` (n of them): seeded at the two ends
// of the widest channel, refined twice, scored after quantisation.
Split SplitTwo(const Rgb* px, const int* index, int n)
{
    int lo[3] = {255, 255, 255}, hi[3] = {0, 0, 0};
    for (int k = 0; k < n; ++k) {
        const Rgb& p = px[index[k]];
        const int v[3] = {p.r, p.g, p.b};
        for (int c = 0; c < 3; ++c) {
            lo[c] = v[c] < lo[c] ? v[c] : lo[c];
            hi[c] = v[c] > hi[c] ? v[c] : hi[c];
        }
    }
    // The channel with the widest range; on a tie the earlier channel is kept.
    int axis = 0;
    for (int c = 1; c < 3; ++c)
        if (hi[c] - lo[c] > hi[axis] - lo[axis])
            axis = c;
    // Seeds are the last pixels at the minimum and the maximum of that channel; if every pixel is
    // equal both seeds match and every pixel goes to A.
    Rgb a{}, b{};
    for (int k = 0; k < n; ++k) {
        const Rgb& p = px[index[k]];
        const int v = axis == 0 ? p.r : axis == 1 ? p.g : p.b;
        if (v == lo[axis])
            a = p;
        if (v == hi[axis])
            b = p;
    }
    for (int iteration = 0; iteration < 2; ++iteration) {
        Rgb sa{0, 0, 0}, sb{0, 0, 0};
        int na = 0, nb = 0;
        for (int k = 0; k < n; ++k) {
            const Rgb& p = px[index[k]];
            // Ties go to A.
            if (Distance(p, a) <= Distance(p, b)) {
                sa.r += p.r, sa.g += p.g, sa.b += p.b, ++na;
            } else {
                sb.r += p.r, sb.g += p.g, sb.b += p.b, ++nb;
            }
        }
        // Rounded means; a side that drew no pixels keeps its previous centre.
        if (na)
            a = {(sa.r + na / 2) / na, (sa.g + na / 2) / na, (sa.b + na / 2) / na};
        if (nb)
            b = {(sb.r + nb / 2) / nb, (sb.g + nb / 2) / nb, (sb.b + nb / 2) / nb};
    }
    Split s{To555(a.r, a.g, a.b), To555(b.r, b.g, b.b), 0, 0};
    const Rgb qa = From555(s.colourA), qb = From555(s.colourB);
    // Scored against the decoded colours, with mask bits at the block positions index[k], so the
    // quadrant masks can be ORed together.
    for (int k = 0; k < n; ++k) {
        const Rgb& p = px[index[k]];
        const int da = Distance(p, qa), db = Distance(p, qb);
        if (da <= db) {
            s.maskA |= 1u << index[k];
            s.error += da;
        } else {
            s.error += db;
        }
    }
    return s;
}

void Put16(std::vector<uint8_t>& out, uint16_t v)
{
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}

// Below this summed squared error (16 pixels) a simpler mode is kept.
constexpr int kGoodEnough = 16 * 3 * 9;

void EncodeBlock(const Rgb* px, std::vector<uint8_t>& out)
{
    static const int kAll[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    Rgb sum{0, 0, 0};
    for (int i = 0; i < 16; ++i)
        sum.r += px[i].r, sum.g += px[i].g, sum.b += px[i].b;
    // Rounded mean of the sixteen pixels, e.g. a red sum of 2040 gives (2040 + 8) / 16 = 128.
    const uint16_t mean = To555((sum.r + 8) / 16, (sum.g + 8) / 16, (sum.b + 8) / 16);
    const Rgb qm = From555(mean);
    int error1 = 0;
    for (int i = 0; i < 16; ++i)
        error1 += Distance(px[i], qm);

    // Red = 1 would make a one-colour word look like a skip code: use two equal colours.
    if (error1 <= kGoodEnough && ((mean >> 10) & 31) != 1) {
        Put16(out, static_cast<uint16_t>(0x8000 | mean));
        return;
    }
    Split two = SplitTwo(px, kAll, 16);
    // Two copies of the mean with mask 0 (every pixel takes the second colour) replace a split
    // that is no better; this also covers a good one-colour block whose red is 1.
    if (error1 <= two.error)
        two = {mean, mean, 0, error1};
    if (two.error <= kGoodEnough) {
        uint32_t flags = two.maskA;
        uint16_t c0 = two.colourA, c1 = two.colourB;
        // A set top bit would make the word read like the 0x8000 one-colour code; inverting the
        // mask and swapping the colours shows the same picture.
        if (flags & 0x8000u) {  // the last pixel's flag must be 0
            flags = ~flags & 0xFFFFu;
            c0 = two.colourB;
            c1 = two.colourA;
        }
        Put16(out, static_cast<uint16_t>(flags));
        Put16(out, c0);
        Put16(out, c1);
        return;
    }
    // Quadrants in the order the format pairs its eight colours.
    static const int kQuadrant[4][4] = {{0, 1, 4, 5}, {2, 3, 6, 7}, {8, 9, 12, 13}, {10, 11, 14, 15}};
    uint16_t colours[8];
    uint32_t flags = 0;
    for (int q = 0; q < 4; ++q) {
        Split s = SplitTwo(px, kQuadrant[q], 4);
        uint32_t mask = s.maskA;
        uint16_t a = s.colourA, b = s.colourB;
        // Only quadrant 3 holds pixel 15.
        if (q == 3 && (mask & 0x8000u)) {
            uint32_t quad = 0;
            for (int k = 0; k < 4; ++k)
                quad |= 1u << kQuadrant[q][k];
            mask = ~mask & quad;
            a = s.colourB;
            b = s.colourA;
        }
        flags |= mask;
        colours[2 * q] = a;
        colours[2 * q + 1] = b;
    }
    // To555 leaves bit 15 clear, so the bit is free to mark the mode.
    colours[0] |= 0x8000;  // marks the eight-colour mode
    Put16(out, static_cast<uint16_t>(flags));
    for (uint16_t c : colours)
        Put16(out, c);
}

}  // namespace

void EncodeVideo1Frame(const uint8_t* bgr, uint32_t width, uint32_t height, std::vector<uint8_t>& out)
{
    const size_t stride = size_t{width} * 3;
    Rgb px[16];
    // Integer division drops any columns or rows past the last whole block.
    for (uint32_t by = 0; by < height / 4; ++by)
        for (uint32_t bx = 0; bx < width / 4; ++bx) {
            // Pixel i = row * 4 + column, rows from the bottom of the block up.
            for (int row = 0; row < 4; ++row) {
                // Block column bx starts 12 bytes (four pixels of B, G, R) after the previous one.
                const uint8_t* src = bgr + (size_t{by} * 4 + row) * stride + size_t{bx} * 12;
                for (int col = 0; col < 4; ++col)
                    px[row * 4 + col] = {src[col * 3 + 2], src[col * 3 + 1], src[col * 3]};
            }
            EncodeBlock(px, out);
        }
}

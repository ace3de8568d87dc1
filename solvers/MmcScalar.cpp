// The MMC transport of fuel, temperature, smoke and colour.
#include <algorithm>
#include <cmath>

#include "platform/FieldMemory.h"
#include "solvers/MmcDriver.h"

using namespace mmc;

namespace {

/// The float channels: input, output and activeChannels bit.
struct Channel {
    // in is the field read as the channel's source values; out receives the transported content
    // and is swapped back into in when the transport closes.
    FieldId in, out;
    uint32_t bit;
};
// The order fuel, temperature, smoke is the order of every values[3] array below and of
// MMCGatherChannels' outputs; Close walks the table backwards as 2, 1, 0.
constexpr Channel kChannels[3] = {{FIELD_FUEL, FIELD_OUT_FIRE, CHANNEL_FIRE},
                                  {FIELD_TEMPERATURE, FIELD_OUT_TEMPERATURE, CHANNEL_TEMP},
                                  {FIELD_SMOKE, FIELD_OUT_SMOKE, CHANNEL_SMOKE}};

/// What one call works with.
struct ScalarView {
    SmokeDynamicsMem& o;
    GridDims d;
    const uint16_t* flags;
    const float* in[3] = {};  ///< taking part: exists and active
    float* out[3] = {};
    const uint16_t* rgb[3] = {};
    bool colorExists = false;  ///< colour fields and the caller's buffers and mask
    bool colorActive = false;

    // A channel takes part only when both its fields exist and its bit is set in activeChannels,
    // read once here, so in[q] and out[q] are either both set or both null. rgb is filled even
    // when the colour fields are absent, leaving null pointers that only colorExists-guarded code
    // reads.
    explicit ScalarView(SmokeDynamicsMem& object) : o(object), flags(static_cast<const uint16_t*>(object.fieldData[FIELD_FLAGS]))
    {
        KernelGridOf(o, d);
        const uint32_t active = o.activeChannels.load(std::memory_order_relaxed);
        for (int q = 0; q < 3; ++q) {
            if (o.fieldData[kChannels[q].in] && o.fieldData[kChannels[q].out] && (active & kChannels[q].bit)) {
                in[q] = static_cast<const float*>(o.fieldData[kChannels[q].in]);
                out[q] = static_cast<float*>(o.fieldData[kChannels[q].out]);
            }
        }
        colorExists = o.fieldData[FIELD_COLOR_R] && o.fieldData[FIELD_COLOR_G] && o.fieldData[FIELD_COLOR_B] &&
                      o.fieldData[FIELD_DIVERGENCE] && o.fieldData[FIELD_PRESSURE] && o.workMaskU16;
        colorActive = colorExists && (active & CHANNEL_COL);
        for (int c = 0; c < 3; ++c) rgb[c] = static_cast<const uint16_t*>(o.fieldData[FIELD_COLOR_R + c]);
    }
};

/// Claims of the eight corners at a point (solid corners 0; over-claimed corners scaled
/// to hand out exactly their content) and the sum over source corners.
void Claims(const SmokeDynamicsMem& o, const GridDims& d, const uint16_t* flags, const Stencil& s,
            const CornerOffsets& off, float claim[8], float* sourceClaims)
{
    // A corner's claim is its trilinear weight, shrunk when the cell's remainder r is negative: w
    // * 1 / (1 - r), so w = 0.4 with r = -1 claims 0.2. Solid corners claim nothing, and the
    // claims of source corners are also summed into ws.
    float ws = 0.0f;
    for (int k = 0; k < 8; ++k) {
        const int64_t i = s.base + off.off[k];
        if (flags[i] & VOXEL_SOLID) {
            claim[k] = 0.0f;
            continue;
        }
        const float r = o.mmcRemainder[i];
        claim[k] = r < 0.0f ? s.w[k] * (1.0f / (1.0f - r)) : s.w[k];
        if (flags[i] & VOXEL_SOURCE) ws += claim[k];
    }
    (void)d;
    *sourceClaims = ws;
}

/// Adds a colour share to a cell's sums; the weight goes with it once a sum exceeds 1.
inline void AddColor(SmokeDynamicsMem& o, int64_t i, const float colour[3], float weight)
{
    // The sums grow first and the weight is tested afterwards, so a share that carries a sum past
    // 1 brings its own weight along.
    for (int c = 0; c < 3; ++c) o.mmcColorSum[c][i] += colour[c];
    if (o.mmcColorSum[0][i] > 1.0f || o.mmcColorSum[1][i] > 1.0f || o.mmcColorSum[2][i] > 1.0f)
        o.mmcColorWeight[i] += weight;
}

// Spreads remainder over the non-solid corners of the end point's stencil and renormalises by
// their weight sum, so the shares always total remainder. With two corners of weight 0.5, one of
// them solid, sum = 0.5 and the free corner gets the whole remainder. first and last select
// corners 0-3 or 4-7, but the sum still covers all eight, so the two halves together equal one
// full call.
void Splat(SmokeDynamicsMem& o, const ScalarView& v, float remainder, const float values[3], const float* colour,
           float px, float py, float pz, bool withColour, int first, int last)
{
    const Stencil s = StencilAt(v.d, px, py, pz);
    const CornerOffsets off(v.d);
    float w[8];
    float sum = 0.0f;
    for (int k = 0; k < 8; ++k) {
        w[k] = (v.flags[s.base + off.off[k]] & VOXEL_SOLID) ? 0.0f : s.w[k];
        sum += w[k];
    }
    // Nothing to spread onto (every corner solid).
    if (!(sum > 0.0f)) return;
    // The reciprocal of the weight sum is formed in double and then applied as one float factor to
    // every corner.
    const float k = remainder * static_cast<float>(1.0 / static_cast<double>(sum));
    const bool colourToo = withColour && v.colorActive && colour;
    float share[8];
    // Each share adds to gamma, to every output channel times the cell's value, and, when colour
    // goes along, to the three colour sums times the colour.
    for (int c = first; c < last; ++c) {
        const int64_t i = s.base + off.off[c];
        share[c] = w[c] * k;
        o.mmcGamma[i] += share[c];
        for (int q = 0; q < 3; ++q)
            if (v.out[q]) v.out[q][i] += share[c] * values[q];
        if (colourToo)
            for (int ch = 0; ch < 3; ++ch) o.mmcColorSum[ch][i] += share[c] * colour[ch];
    }
    if (!colourToo) return;
    // The weight test runs only after every sum of the splat has been raised, so a corner's weight
    // takes its share when any of its sums exceeds 1 after this splat.
    for (int c = first; c < last; ++c) {
        const int64_t i = s.base + off.off[c];
        if (o.mmcColorSum[0][i] > 1.0f || o.mmcColorSum[1][i] > 1.0f || o.mmcColorSum[2][i] > 1.0f)
            o.mmcColorWeight[i] += share[c];
    }
}

// The hooks that RunThreadedTransport and RunSingleTransport call for fuel, temperature, smoke and
// colour; the blocked value is VOXEL_SOLID, so only solid cells stop an end point.
struct ScalarPolicy {
    SmokeDynamicsMem& o;
    ScalarView v;
    uint16_t blocked = VOXEL_SOLID;
    double smokeBefore = 0.0;

    explicit ScalarPolicy(SmokeDynamicsMem& object) : o(object), v(object) {}

    bool Ready() const { return true; }
    // Smoke mass is measured before any work array exists, and Close compares it with the output
    // mass. The first two colour sums borrow the divergence and pressure fields; the third sum and
    // the weight are allocated zeroed. A failed allocation returns false and leaves its pointers
    // set, so Close can free what was made.
    bool Open(bool threaded)
    {
        smokeBefore = MMCTotalMass(static_cast<const float*>(o.fieldData[FIELD_SMOKE]), v.flags, v.d.nx, v.d.ny,
                                   v.d.nz);
        if (!AllocateWork(o, threaded)) return false;
        if (v.colorExists) {
            const size_t bytes = static_cast<size_t>(o.cellCount) * sizeof(float);
            o.mmcColorSum[0] = static_cast<float*>(o.fieldData[FIELD_DIVERGENCE]);
            o.mmcColorSum[1] = static_cast<float*>(o.fieldData[FIELD_PRESSURE]);
            o.mmcColorSum[2] = static_cast<float*>(HeapAllocZeroed(bytes));
            o.mmcColorWeight = static_cast<float*>(HeapAllocZeroed(bytes));
            if (!o.mmcColorSum[2] || !o.mmcColorWeight) return false;
        }
        return true;
    }
    // Only solid cells are skipped; source cells are traced like open ones.
    bool Traced(uint16_t f) const { return !(f & VOXEL_SOLID); }
    void NotTraced(int64_t, uint16_t) {}
    // The backward trace always starts at the cell centre; the threaded flag is ignored here.
    void BackwardStart(int x, int y, int z, float s[3], bool) const
    {
        s[0] = x + 0.5f;
        s[1] = y + 0.5f;
        s[2] = z + 0.5f;
    }
    // accumulate chooses between adding to and overwriting both gamma and the channel outputs of
    // cell c.
    void Gather(int64_t c, const float e[3], bool accumulate)
    {
        float weight = 0.0f, values[3] = {}, colour[3] = {};
        o.MMCGatherChannels(&weight, &values[0], &values[1], &values[2], colour, e[0], e[1], e[2]);
        // values are fuel, temperature, smoke: the order of kChannels.
        if (accumulate)
            o.mmcGamma[c] += weight;
        else
            o.mmcGamma[c] = weight;
        for (int q = 0; q < 3; ++q) {
            if (!v.out[q]) continue;
            if (accumulate)
                v.out[q][c] += values[q];
            else
                v.out[q][c] = values[q];
        }
        // AddColor adds the gathered weight only once a sum passes 1, so gamma and mmcColorWeight
        // can differ.
        if (v.colorActive) AddColor(o, c, colour, weight);
    }
    // half 0 splats the whole stencil; 1 splats the base x plane (corners 0-3) and any other value
    // splats the x + 1 plane. Inactive channels send 0, and colour goes along only where
    // workMaskU16 is nonzero.
    void Splat(int64_t c, const float e[3], int half)
    {
        float values[3];
        for (int q = 0; q < 3; ++q) values[q] = v.in[q] ? v.in[q][c] : 0.0f;
        float colour[3] = {};
        if (v.colorExists)
            for (int ch = 0; ch < 3; ++ch) colour[ch] = static_cast<float>(v.rgb[ch][c]);
        const bool withColour = v.colorExists && o.workMaskU16[c] != 0;
        if (half == 0)
            o.MMCSplatChannels(o.mmcRemainder[c], values[0], values[1], values[2], colour, e[0], e[1], e[2], withColour);
        else
            o.MMCSplatChannelsHalf(o.mmcRemainder[c], values[0], values[1], values[2], colour, e[0], e[1], e[2],
                                   withColour, half == 1);
    }
    // Output channels come first and the three colour sums and the weight come last, which is what
    // colorCount = 4 in Moved relies on; only the single form sets the mask.
    Moved MovedArrays(bool threaded) const
    {
        Moved m;
        for (int q = 0; q < 3; ++q)
            if (v.out[q]) m.a[m.count++] = v.out[q];
        if (v.colorActive) {
            for (int ch = 0; ch < 3; ++ch) m.a[m.count++] = o.mmcColorSum[ch];
            m.a[m.count++] = o.mmcColorWeight;
            m.colorCount = 4;
            if (!threaded) m.mask = o.workMaskU16;
        }
        return m;
    }
    /// Sources keep their input; the colour sums become colours per weight.
    void SourcesIn(int64_t begin, int64_t end)
    {
        // After transport each source cell gets its input values back; in[q] is set wherever
        // out[q] is, by the view's constructor.
        for (int64_t i = begin; i < end; ++i) {
            if (!(v.flags[i] & VOXEL_SOURCE)) continue;
            for (int q = 0; q < 3; ++q)
                if (v.out[q]) v.out[q][i] = v.in[q][i];
        }
        if (!v.colorActive) return;
        // Source cells take their own colour back. Every other non-solid cell has its sums divided
        // by its weight and capped at 65535: a sum of 300 with weight 2 becomes 150.
        for (int64_t i = begin; i < end; ++i) {
            const uint16_t f = v.flags[i];
            if (f & VOXEL_SOURCE)
                for (int ch = 0; ch < 3; ++ch) o.mmcColorSum[ch][i] = static_cast<float>(v.rgb[ch][i]);
            if (f & VOXEL_SOLID_OR_SOURCE) continue;
            const float w = o.mmcColorWeight[i];
            // Without weight the raw sums stay (they are at most 1 unless the weight
            // rule never fired; see the closing note).
            if (!(w != 0.0f)) continue;
            for (int ch = 0; ch < 3; ++ch) o.mmcColorSum[ch][i] = std::min(o.mmcColorSum[ch][i] / w, 65535.0f);
        }
    }
    // Logging, the smoke check and the field swaps happen only on success; the colour cleanup
    // below runs either way.
    void Close(int sweeps, float hi, float lo, double seconds, bool threaded, bool failed)
    {
        if (!failed) {
            if (threaded)
                Log(o, L"MMC scalar diffusion done in %d steps with gamma %.4f/%.4f in %.1f seconds", sweeps,
                    static_cast<double>(hi), static_cast<double>(lo), seconds);
            else
                Log(o, L"MMC scalar diffusion done in %d steps with gamma %.4f/%.4f", sweeps, static_cast<double>(hi),
                    static_cast<double>(lo));
            const double after = MMCTotalMass(static_cast<const float*>(o.fieldData[FIELD_OUT_SMOKE]), v.flags,
                                              v.d.nx, v.d.ny, v.d.nz);
            Log(o, L"MMC smoke loss = %.4f percent", LossPercent(smokeBefore, after));
            // Smoke, temperature, fuel: every channel whose input exists.
            for (int q : {2, 1, 0})
                if (o.fieldData[kChannels[q].in] && o.fieldData[kChannels[q].out])
                    o.SwapFields(kChannels[q].in, kChannels[q].out);
        }
        // The weight, the third sum and workMaskU16 are freed here. The first two sums belong to
        // the divergence and pressure fields, so they are only unhooked. The conversion maps
        // non-positive or NaN sums to 0, sums of 65535 or more to 65535, and truncates the rest
        // (12.7 becomes 12).
        if (v.colorExists) {
            HeapFree(o.mmcColorWeight);
            o.mmcColorWeight = nullptr;
            HeapFree(o.workMaskU16);
            o.workMaskU16 = nullptr;
            if (!failed && o.mmcColorSum[2]) {
                for (int ch = 0; ch < 3; ++ch) {
                    uint16_t* dst = static_cast<uint16_t*>(o.fieldData[FIELD_COLOR_R + ch]);
                    const float* sum = o.mmcColorSum[ch];
                    for (int64_t i = 0; i < o.cellCount; ++i) {
                        const float s = sum[i];
                        dst[i] = !(s > 0.0f) ? 0 : s >= 65535.0f ? 65535 : static_cast<uint16_t>(s);
                    }
                }
            }
            HeapFree(o.mmcColorSum[2]);
            for (float*& s : o.mmcColorSum) s = nullptr;
        }
    }
};

}  // namespace

// Has two modes. When any source corner has a claim, each value is the claim-weighted mean over
// source corners only, and the weight is 1. Otherwise each value is the claim-weighted sum over
// all corners, and the weight is the total claim. The early return writes nothing, so callers keep
// the values they set beforehand.
void SmokeDynamicsMem::MMCGatherChannels(float* weight, float* fuel, float* temperature, float* smoke, float* colour,
                                         float px, float py, float pz)
{
    const ScalarView v(*this);
    if (!mmcRemainder || !v.flags || !v.d.Usable()) return;
    const Stencil s = StencilAt(v.d, px, py, pz);
    const CornerOffsets off(v.d);
    float claim[8], ws;
    Claims(*this, v.d, v.flags, s, off, claim, &ws);
    float* outs[3] = {fuel, temperature, smoke};
    if (ws != 0.0f) {
        for (int q = 0; q < 3; ++q) {
            if (!v.in[q] || !outs[q]) continue;
            float sum = 0.0f;
            for (int k = 0; k < 8; ++k) {
                const int64_t i = s.base + off.off[k];
                if (v.flags[i] & VOXEL_SOURCE) sum += claim[k] * v.in[q][i];
            }
            *outs[q] = sum / ws;
        }
        // In the source mode each corner's colour is multiplied by its workMaskU16 value before it
        // is averaged.
        if (v.colorActive && colour) {
            for (int ch = 0; ch < 3; ++ch) {
                float sum = 0.0f;
                for (int k = 0; k < 8; ++k) {
                    const int64_t i = s.base + off.off[k];
                    if (v.flags[i] & VOXEL_SOURCE)
                        sum += claim[k] * (static_cast<float>(workMaskU16[i]) * static_cast<float>(v.rgb[ch][i]));
                }
                colour[ch] = sum / ws;
            }
        }
        if (weight) *weight = 1.0f;
        return;
    }
    float total = 0.0f;
    for (int k = 0; k < 8; ++k) total += claim[k];
    for (int q = 0; q < 3; ++q) {
        if (!v.in[q] || !outs[q]) continue;
        float sum = 0.0f;
        for (int k = 0; k < 8; ++k) sum += claim[k] * v.in[q][s.base + off.off[k]];
        *outs[q] = sum;
    }
    if (v.colorActive && colour) {
        // Claims of unmasked corners are dropped and the masked ones are scaled up to the full
        // claim: a total of 1 with masked claims of 0.5 gives a scale of 2. With no masked claim
        // at all, the colour is 0.
        float masked[8];
        double sc = 0.0;
        for (int k = 0; k < 8; ++k) {
            masked[k] = workMaskU16[s.base + off.off[k]] != 0 ? claim[k] : 0.0f;
            sc += masked[k];
        }
        for (int ch = 0; ch < 3; ++ch) {
            if (sc == 0.0) {
                colour[ch] = 0.0f;
                continue;
            }
            const float scale = static_cast<float>(total / sc);
            float sum = 0.0f;
            for (int k = 0; k < 8; ++k) sum += masked[k] * scale * static_cast<float>(v.rgb[ch][s.base + off.off[k]]);
            colour[ch] = sum;
        }
    }
    if (weight) *weight = total;
}

void SmokeDynamicsMem::MMCSplatChannels(float remainder, float fuel, float temperature, float smoke,
                                        const float* colour, float px, float py, float pz, bool withColour)
{
    const ScalarView v(*this);
    if (!mmcGamma || !v.flags || !v.d.Usable()) return;
    const float values[3] = {fuel, temperature, smoke};
    Splat(*this, v, remainder, values, colour, px, py, pz, withColour, 0, 8);
}

// basePlane picks corners 0-3 (dx = 0) and otherwise corners 4-7, so a plane's owner can splat its
// half without touching the next plane.
void SmokeDynamicsMem::MMCSplatChannelsHalf(float remainder, float fuel, float temperature, float smoke,
                                            const float* colour, float px, float py, float pz, bool withColour,
                                            bool basePlane)
{
    const ScalarView v(*this);
    if (!mmcGamma || !v.flags || !v.d.Usable()) return;
    const float values[3] = {fuel, temperature, smoke};
    Splat(*this, v, remainder, values, colour, px, py, pz, withColour, basePlane ? 0 : 4, basePlane ? 4 : 8);
}

// One thread or fewer runs the single form. Otherwise every thread builds its own policy and joins
// the threaded transport with its index.
void SmokeDynamicsMem::MMCScalarDiffusion(int threadIndex, int threadCount)
{
    if (threadCount <= 1) {
        MMCScalarDiffusionSingle(0, 1);
        return;
    }
    ScalarPolicy policy(*this);
    RunThreadedTransport(*this, threadIndex, threadCount, policy);
}

// The thread arguments are ignored; the single form covers the whole grid on one thread.
void SmokeDynamicsMem::MMCScalarDiffusionSingle(int, int)
{
    ScalarPolicy policy(*this);
    RunSingleTransport(*this, policy);
}

// The per-line steps of the line sharpening filters.
#include "solvers/LineFilterKernels.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

/// The flags, or null when no edge of the line is solid (the passes then read none).
const uint16_t* SolidOrNull(const uint16_t* flags, int n)
{
    // Returning null when no edge is solid lets every later Solid call skip the flag read.
    if (flags == nullptr) return nullptr;
    for (int e = 0; e < n; ++e)
        if (flags[e] != 0) return flags;
    return nullptr;
}

inline bool Solid(const uint16_t* flags, int e) { return flags != nullptr && flags[e] != 0; }

/// "a is higher than b" in the direction of the sign s of the edge being classified.
inline bool Higher(int s, float a, float b) { return s > 0 ? a > b : a < b; }

/// Whether neighbour j of an edge closes its side of the window.
inline __attribute__((always_inline)) bool StopsWindow(const float* g, int n, int j, float g0)
{
    // A neighbour closes the window when it is zero, when its sign differs from g0, or when it is
    // a strict local extreme of its own sign. For g = 1, 3, 2 the 3 closes the window of the first
    // edge, so a peak is never averaged into its flank.
    const float v = g[j];
    if (v == 0.0f) return true;
    if (g0 != 0.0f && ((v > 0.0f) != (g0 > 0.0f))) return true;
    // The first and last edges lack a neighbour on one side, so they are never treated as
    // extremes.
    if (j >= 1 && j + 1 <= n - 1) {
        if (v > 0.0f && v > g[j - 1] && v > g[j + 1]) return true;
        if (v < 0.0f && v < g[j - 1] && v < g[j + 1]) return true;
    }
    return false;
}

/// Where the flows of one pass go. Scalar: into the new gradients. Velocity: into the
/// pass's own flow line (F or B), with peak marks from the forward pass.
struct ScalarSink {
    float* out;
    const float* w;
    bool backward;
    void Zero(int e) { out[e] = 0.0f; }
    // Give adds the incoming carry and removes the edge's own flow, so out keeps the gradient plus
    // the net change from both passes.
    void Give(int e, double c) { out[e] = static_cast<float>(double{out[e]} + c - double{w[e]}); }
    void Receive(int e, double c) { out[e] = static_cast<float>(double{out[e]} + c); }
    /// A valley edge: the forward pass takes its whole flow, the backward pass leaves it.
    void Valley(int e)
    {
        if (!backward) out[e] = static_cast<float>(double{out[e]} - double{w[e]});
    }
};

// Each pass writes its net flows into its own line rather than adding them to out; edges the pass
// never sets keep kLineFilterUnset.
struct VelocitySink {
    float* flows;
    uint8_t* marks;  ///< null in the backward pass
    const float* w;
    void Zero(int e) { flows[e] = kLineFilterUnset; }
    void Give(int e, double c) { flows[e] = static_cast<float>(c - double{w[e]}); }
    void Receive(int e, double c)
    {
        // Mark 1 tags a peak made by the forward pass. Only the forward sink has marks.
        flows[e] = static_cast<float>(c);
        if (marks) marks[e] = 1;
    }
    void Valley(int e)
    {
        // A valley gives half of its flow each way. The forward pass marks it 0xFF, which the run
        // search treats as an ordinary edge.
        flows[e] = static_cast<float>(-double{w[e]} / 2.0);
        if (marks) marks[e] = 0xFF;
    }
};

/// One pass of the flow scheme: forward (dir +1) walks the edges from the first to the
/// last; backward (dir -1) is its mirror image, worked in positions t along the pass.
template <int dir, class Sink>
void FlowPass(const float* g, const uint16_t* flags, const float* w, int n, Sink& sink)
{
    // E maps a position along the pass to an edge index, so the backward pass runs the same code
    // from the last edge down.
    const auto E = [n](int t) { return dir > 0 ? t : n - 1 - t; };
    const auto solidAt = [&](int t) { return Solid(flags, E(t)); };
    // Finds the last position of a stretch of equal gradients that does not cross a solid edge.
    const auto plateauEnd = [&](int t) {
        int p = t;
        while (p < n - 1 && !solidAt(p + 1) && g[E(p)] == g[E(p + 1)]) ++p;
        return p;
    };
    // c is the flow carried toward the next higher edge, and run is the sign of the current
    // monotone stretch.
    double c = 0.0;
    int run = 1;
    int t = 0;
    while (t < n) {
        const int e = E(t);
        const bool hasPrev = t > 0, hasNext = t < n - 1;
        const bool prevSolid = hasPrev && solidAt(t - 1), nextSolid = hasNext && solidAt(t + 1);
        // Solid edges and edges with no open neighbour on the line drop the carry and are
        // otherwise left alone.
        if (solidAt(t) || (prevSolid && nextSolid) || (!hasPrev && nextSolid) || (!hasNext && prevSolid) ||
            (!hasPrev && !hasNext)) {
            c = 0.0;
            ++t;
            continue;
        }
        const float x = g[e];
        if (x == 0.0f) {
            sink.Zero(e);
            c = 0.0;
            ++t;
            continue;
        }
        const int s = x > 0.0f ? 1 : -1;
        // A change of sign starts a new stretch, so no flow crosses a zero crossing.
        if (s != run) {
            run = s;
            c = 0.0;
        }
        const float y = hasPrev ? g[E(t - 1)] : 0.0f;
        const float z = hasNext ? g[E(t + 1)] : 0.0f;
        const bool end = !hasNext || nextSolid;
        const bool start = !hasPrev || prevSolid;

        // At the last edge before the line end or a solid edge, an edge higher than its
        // predecessor takes the carry as a peak.
        if (end) {
            if (Higher(s, x, y)) {
                sink.Receive(e, c);
                c = 0.0;
            }
            ++t;
            continue;
        }
        if (start) {
            if (Higher(s, z, x)) {
                sink.Give(e, 0.0);
                c = w[e];
                ++t;
            } else if (Higher(s, x, z)) {
                c = 0.0;
                ++t;
            } else {
                const int p = plateauEnd(t);
                if (p == n - 1 || solidAt(p + 1)) {
                    // A plateau that runs into the line end or a solid edge is skipped together
                    // with the two positions after it.
                    t = p + 3;
                } else if (Higher(s, g[E(p + 1)], g[E(p)])) {
                    c = 0.0;
                    for (int k = t; k <= p; ++k) {
                        sink.Give(E(k), c);
                        c = w[E(k)];
                    }
                    t = p + 1;
                } else {
                    t = p + 1;
                }
            }
            continue;
        }
        // Inside: both neighbours on the line and not solid.
        if (Higher(s, x, y) && Higher(s, x, z)) {
            sink.Receive(e, c);
            c = 0.0;
            ++t;
        } else if (Higher(s, y, x) && Higher(s, z, x)) {
            sink.Valley(e);
            c = double{w[e]} / 2.0;
            ++t;
        } else if (Higher(s, z, x)) {
            sink.Give(e, c);
            c = w[e];
            ++t;
        } else if (Higher(s, x, z)) {
            c = 0.0;
            ++t;
        } else {
            const int p = plateauEnd(t);
            if (p == n - 1 || solidAt(p + 1)) {
                if (Higher(s, x, y)) {
                    for (int k = t; k <= p; ++k) {
                        if (k < p)
                            sink.Give(E(k), c);
                        else
                            sink.Receive(E(k), c);
                        c = w[E(k)];
                    }
                    c = 0.0;
                }
                t = p + 3;
                continue;
            }
            // The plateau's middle edge is computed in edge numbering and converted back to a pass
            // position. For the backward pass with n 10, t 2 and p 5, the edges are 7 and 4, so
            // mid is 5 and tm is 4.
            const int mid = (e + E(p)) / 2;
            const int tm = dir > 0 ? mid : n - 1 - mid;
            const float gp = g[E(p)], gp1 = g[E(p + 1)];
            // A plateau above both sides acts as a peak: positions up to tm give, and tm receives.
            if (Higher(s, x, y) && Higher(s, gp, gp1)) {
                for (int k = t; k <= tm; ++k) {
                    if (k < tm)
                        sink.Give(E(k), c);
                    else
                        sink.Receive(E(k), c);
                    c = w[E(k)];
                }
                c = 0.0;
            } else if (Higher(s, y, x) && Higher(s, gp1, gp)) {
                c = 0.0;
                for (int k = tm; k <= p; ++k) {
                    if (k == tm) {
                        sink.Valley(E(k));
                        c = double{w[E(k)]} / 2.0;
                    } else {
                        sink.Give(E(k), c);
                        c = w[E(k)];
                    }
                }
            } else if (Higher(s, x, y)) {
                for (int k = t; k <= p; ++k) {
                    sink.Give(E(k), c);
                    c = w[E(k)];
                }
            }
            t = p + 1;
        }
    }
}

// Edges a pass never set count as zero flow.
inline double Flow(float v) { return v == kLineFilterUnset ? 0.0 : double{v}; }

}  // namespace

void LineFilterWindowMean(const float* g, const uint16_t* flagsIn, int n, int radius, float* mean)
{
    if (n <= 0) return;
    const uint16_t* flags = SolidOrNull(flagsIn, n);
    // K is the radius clipped to the distance to each line end; with n 10 and R 3, edges 1 and 8
    // both get K 1.
    const int R = std::clamp(radius, 0, n - 1);
    for (int e = 0; e < n; ++e) {
        const float g0 = g[e];
        int K = R;
        if (e <= R) K = std::min(K, e);
        if (e >= n - R - 1) K = std::min(K, n - 1 - e);
        double sum = g0;
        int count = 1;
        bool leftOpen = true, rightOpen = true;
        for (int k = 1; k <= K && (leftOpen || rightOpen); ++k) {
            const int l = e - k, r = e + k;
            // A solid edge on an open side skips the whole step k for both sides without closing
            // either one, so larger k still read past it.
            if ((leftOpen && Solid(flags, l)) || (rightOpen && Solid(flags, r))) continue;
            if (leftOpen) {
                if (StopsWindow(g, n, l, g0)) {
                    leftOpen = false;
                } else {
                    sum += g[l];
                    ++count;
                }
            }
            if (rightOpen) {
                if (StopsWindow(g, n, r, g0)) {
                    rightOpen = false;
                } else {
                    sum += g[r];
                    ++count;
                }
            }
        }
        // count is at least 1, since the edge itself always counts.
        mean[e] = static_cast<float>(sum / count);
    }
}

void LineFilterScatterScalar(const float* g, const uint16_t* flagsIn, const float* w, int n, float* out)
{
    const uint16_t* flags = SolidOrNull(flagsIn, n);
    // Both passes add into out, so out must start as the gradients.
    std::copy(g, g + n, out);
    ScalarSink forward{out, w, false};
    FlowPass<1>(g, flags, w, n, forward);
    ScalarSink backward{out, w, true};
    FlowPass<-1>(g, flags, w, n, backward);
}

void LineFilterScatterVelocity(const float* g, const uint16_t* flagsIn, const float* w, int n, float* out,
                               const LineFilterVelocityLines& lines)
{
    const uint16_t* flags = SolidOrNull(flagsIn, n);
    float* F = lines.forward;
    float* B = lines.backward;
    uint8_t* marks = lines.marks;
    std::copy(g, g + n, out);
    // The unset marker lets the run search and Flow tell which edges a pass reached.
    std::fill(F, F + n, kLineFilterUnset);
    std::fill(B, B + n, kLineFilterUnset);
    std::fill(marks, marks + n, uint8_t{0});
    VelocitySink forward{F, marks, w};
    FlowPass<1>(g, flags, w, n, forward);
    VelocitySink backward{B, nullptr, w};
    FlowPass<-1>(g, flags, w, n, backward);

    // Runs of the forward flows toward the marked peaks, from the left.
    LineFilterRun* fwd = lines.forwardRuns;
    int nf = 0;
    // A forward run goes from an unmarked edge with a set flow to the next edge marked 1. The
    // search stops once no peak remains to its right.
    for (int e = 0; e < n;) {
        if (F[e] != kLineFilterUnset && marks[e] != 1) {
            int k = e + 1;
            while (k < n && marks[k] != 1) ++k;
            if (k >= n) break;
            fwd[nf++] = {e, k, double{F[k]}};
            e = k + 1;
        } else {
            ++e;
        }
    }
    // Runs of the backward flows, from the right; then in the order of their peaks.
    LineFilterRun* bwd = lines.backwardRuns;
    int nb = 0;
    // Backward runs are found from the right, so first is each run's rightmost edge.
    for (int e = n - 1; e >= 0;) {
        if (B[e] != kLineFilterUnset && marks[e] != 1) {
            int k = e - 1;
            while (k >= 0 && marks[k] != 1) --k;
            if (k < 0) break;
            bwd[nb++] = {e, k, double{B[k]}};
            e = k - 1;
        } else {
            --e;
        }
    }
    // Reversed into ascending peak order so the two run lists can be merged.
    std::reverse(bwd, bwd + nb);

    // Pairs: a forward and a backward run with the same peak (indexes into the runs).
    struct Pair {
        int f, b;
    };
    // Reused by every line of the thread: the scatter runs once per line.
    thread_local std::vector<Pair> pairs;
    pairs.clear();
    // Two-pointer merge over both lists sorted by peak; a peak found in only one list gets no
    // pair.
    for (int i = 0, j = 0; i < nf && j < nb;) {
        if (fwd[i].peak == bwd[j].peak) {
            pairs.push_back({i, j});
            ++i;
            ++j;
        } else if (fwd[i].peak < bwd[j].peak) {
            ++i;
        } else {
            ++j;
        }
    }
    // The pair table of the line arrays keeps a copy of the paired runs for inspection.
    for (size_t q = 0; q < pairs.size() && 2 * q + 1 < static_cast<size_t>(n); ++q) {
        lines.pairs[2 * q] = fwd[pairs[q].f];
        lines.pairs[2 * q + 1] = bwd[pairs[q].b];
    }

    // Shared valleys: a valley between a paired hill and one that is not paired gives
    // its whole flow to the paired side.
    const int np = static_cast<int>(pairs.size());
    for (int q = 0; q < np; ++q) {
        const int fi = pairs[q].f, bi = pairs[q].b;
        int s = fwd[fi].first;
        // When the backward run before this hill starts at the same valley edge and belongs to no
        // pair, the valley's backward half moves to this hill. With F[s] -0.5 and F[s+1] 0.3 this
        // gives F[s+1] 0.8 and F[s] -1.0.
        if (bi > 0 && bwd[bi - 1].first == s && !(q > 0 && pairs[q - 1].b == bi - 1) && s + 1 < n &&
            F[s] != kLineFilterUnset && F[s + 1] != kLineFilterUnset) {
            F[s + 1] = static_cast<float>(double{F[s + 1]} - double{F[s]});
            if (fwd[fi].peak == s + 1) fwd[fi].value = F[s + 1];
            F[s] = 2.0f * F[s];
        }
        s = bwd[bi].first;
        // Mirror case on the right flank, for a next forward run that shares the valley but has no
        // pair.
        if (fi + 1 < nf && fwd[fi + 1].first == s && !(q + 1 < np && pairs[q + 1].f == fi + 1) && s - 1 >= 0 &&
            B[s] != kLineFilterUnset && B[s - 1] != kLineFilterUnset) {
            B[s - 1] = static_cast<float>(double{B[s - 1]} - double{B[s]});
            if (bwd[bi].peak == s - 1) bwd[bi].value = B[s - 1];
            B[s] = 2.0f * B[s];
        }
    }

    // Each hill: both flanks scaled to the smaller first moment about the peak.
    for (const Pair& pr : pairs) {
        const LineFilterRun& f = fwd[pr.f];
        const LineFilterRun& b = bwd[pr.b];
        const int a = f.first, p = f.peak, last = b.first;
        if (!(a < p && last > p && b.peak == p)) continue;  // a broken pairing changes nothing
        // First moments of each flank's flows about the peak, each weighted by its distance from
        // the peak.
        double sf = 0.0, sb = 0.0;
        for (int k = a; k < p; ++k) sf += double(p - k) * Flow(F[k]);
        for (int k = p + 1; k <= last; ++k) sb += double(k - p) * Flow(B[k]);
        if (!(std::fabs(sf) >= 1e-5 && std::fabs(sb) >= 1e-5)) continue;
        // Both flanks are scaled to the smaller moment in magnitude; sf 4 and sb 2 give rf 0.5 and
        // rb 1.
        const double S = std::fabs(sf) <= std::fabs(sb) ? sf : sb;
        const double rf = S / sf, rb = S / sb;
        for (int k = a; k < p; ++k) out[k] = static_cast<float>(double{out[k]} + Flow(F[k]) * rf);
        // The peak gets both runs' delivered values with their flanks' scales.
        out[p] = static_cast<float>(double{out[p]} + rf * f.value + rb * b.value);
        for (int k = p + 1; k <= last; ++k) out[k] = static_cast<float>(double{out[k]} + Flow(B[k]) * rb);
    }
}

void LineFilterRebuild(float* values, const float* out, int n, bool clampNegative)
{
    // values holds n + 1 cells. values[0] seeds the running sum and is never written.
    double v = values[0];
    for (int e = 0; e < n; ++e) {
        v += double{out[e]};
        float& cell = values[e + 1];
        // The running sum goes on with the unclamped v, so a zeroed cell does not shift the cells
        // after it.
        if (cell == 0.0f || (clampNegative && v < 0.0))
            cell = 0.0f;
        else
            cell = static_cast<float>(v);
    }
}

void LineFilterOneLine(float* values, int cells, const uint16_t* cellFlags, float strength, int radius, bool velocity)
{
    // A line of fewer than 2 cells has no edge and is left unchanged.
    const int n = cells - 1;
    if (n < 1) return;
    std::vector<float> g(n), mean(n), w(n), out(n), F(n), B(n);
    std::vector<uint16_t> flags(n, 0);
    std::vector<uint8_t> marks(n);
    // One buffer of 3n runs, split into forward runs, backward runs and the pair table.
    std::vector<LineFilterRun> runs(3 * static_cast<size_t>(n));
    for (int e = 0; e < n; ++e) {
        g[e] = values[e + 1] - values[e];
        // An edge is solid when either of its cells has any bit of kLineFilterSolidEdge set.
        if (cellFlags && ((cellFlags[e] | cellFlags[e + 1]) & kLineFilterSolidEdge)) flags[e] = kLineFilterSolidEdge;
    }
    LineFilterWindowMean(g.data(), flags.data(), n, radius, mean.data());
    for (int e = 0; e < n; ++e) w[e] = mean[e] * strength;
    if (velocity) {
        const LineFilterVelocityLines lines{F.data(), B.data(), marks.data(), runs.data(), runs.data() + n,
                                            runs.data() + 2 * n};
        LineFilterScatterVelocity(g.data(), flags.data(), w.data(), n, out.data(), lines);
    } else {
        LineFilterScatterScalar(g.data(), flags.data(), w.data(), n, out.data());
    }
    // Negative values are clamped to 0 only in the scalar form.
    LineFilterRebuild(values, out.data(), n, !velocity);
}

/*
 * Builds a short list of (Ref, Fus) pairs, kept rising in both members, that matches reference
 * value levels to fused low-frequency levels. FindAnchorPoints takes a dark percentile point and,
 * in adaptive mode, a dark and a bright histogram peak; it averages the fused values of reference
 * pixels near each one and hands the dark pair out separately. For faces, LFFaceIntensity measures
 * the face's fused range, and FaceAnchorTarget (through FaceTargetBlend) turns that range into
 * target levels. InsertFaceAnchorPoints then places both face pairs into the list, and
 * RefineAnchorPoints pulls its segments back inside the nAnchorPointSlopeThres limits.
 */
#include <mutex>
#include <stdio.h>

#include "fuse/tone/ColourPass.h"
#include "fuse/tone/ToneInternal.h"
#include "fuse/core/ParallelFor.h"

namespace {

// A zero divisor gives 0, which covers equal low and high and a slope limit of 0.
inline int32_t Div0(int32_t a, int32_t b) { return b == 0 ? 0 : a / b; }

// Narrows [lo, hi] by the width limits tMin and tMax around its centre.
void LimitWidth(int32_t tMin, int32_t tMax, int32_t& lo, int32_t& hi) {
    // Also widens: lo 100 and hi 104 with tMin 20 give s 204, lo 92 and hi 112. The centre stays,
    // up to integer halving.
    const int32_t w = hi - lo, s = lo + hi;
    if (w < tMin) {
        lo = (s - tMin) / 2;
        hi = (s + tMin) / 2;
    } else if (w > tMax) {
        lo = (s - tMax) / 2;
        hi = (s + tMax) / 2;
    }
}

void PrintAnchors(const char* title, int32_t n, const int32_t Ref[], const int32_t Fus[]) {
    printf("%s\n", title);
    for (int32_t i = 0; i < n; ++i) printf("%ith\t\t%i\t%i\n", i, Ref[i], Fus[i]);
    printf("\n");
}

// Puts (r, f) into the list ordered by Fus; returns its position.
int32_t InsertOne(int32_t& n, int32_t Ref[8], int32_t Fus[8], int32_t r, int32_t f) {
    if (n <= 0) {
        n = 1;
        Ref[0] = r;
        Fus[0] = f;
        return 0;
    }
    // t counts the leading entries with Fus <= f, so a pair with an equal Fus lands after the
    // existing ones.
    int32_t t = 0;
    while (t < n && Fus[t] <= f) ++t;
    // A new entry is made only if r also fits strictly between its Ref neighbours; otherwise the
    // entry at pos is overwritten. Example: with Ref {50, 120} and Fus {60, 130}, the pair (90,
    // 100) gives t 1 and a new middle entry, while (40, 100) overwrites entry 1.
    bool grow;
    int32_t pos;
    if (t == 0) {
        grow = r < Ref[0];
        pos = 0;
    } else if (t < n) {
        grow = Ref[t - 1] < r && r < Ref[t];
        pos = t;
    } else {
        grow = Ref[n - 1] < r;
        pos = grow ? n : n - 1;
    }
    // A full list never grows. The pair replaces the entry at pos, which is the last entry when
    // the pair would have been appended.
    if (grow && n >= kMaxAnchors) {
        grow = false;
        if (pos >= n) pos = n - 1;
    }
    if (grow) {
        for (int32_t j = n; j > pos; --j) {
            Ref[j] = Ref[j - 1];
            Fus[j] = Fus[j - 1];
        }
        ++n;
    }
    Ref[pos] = r;
    Fus[pos] = f;
    return pos;
}

void InsertFaceCore(const ColourPassParams& params, int32_t& n, int32_t Tlo, int32_t Thi, const int32_t F[2],
                    int32_t Ref[8], int32_t Fus[8], int32_t idx[2]) {
    if (n > kMaxAnchors) n = kMaxAnchors;
    if (n < 0) n = 0;
    idx[0] = InsertOne(n, Ref, Fus, Tlo, F[0]);
    idx[1] = InsertOne(n, Ref, Fus, Thi, F[1]);
    // Entries between the two face points take the high point's values, so the strict-order sweep
    // below removes them as duplicates.
    for (int32_t i = idx[0] + 1; i < idx[1]; ++i) {
        Ref[i] = Ref[idx[1]];
        Fus[i] = Fus[idx[1]];
    }
    // Walks from the end and removes entry j whenever it does not rise above entry j - 1 in both
    // Ref and Fus. Face indices after j move down by one, and a removed face entry becomes -1.
    for (int32_t j = n - 1; j >= 1; --j) {
        if (Fus[j - 1] >= Fus[j] || Ref[j - 1] >= Ref[j]) {
            for (int32_t m = j; m < n - 1; ++m) {
                Ref[m] = Ref[m + 1];
                Fus[m] = Fus[m + 1];
            }
            --n;
            for (int32_t f = 0; f < 2; ++f) {
                if (idx[f] > j)
                    --idx[f];
                else if (idx[f] == j)
                    idx[f] = -1;
            }
        }
    }
    if (params.bDebugDumpEnable) PrintAnchors("AnchorPoint IST\tRef\tFus", n, Ref, Fus);
}

}  // namespace

bool FindAnchorPoints(const ColourPassParams& params, int32_t& n, const int32_t RefVHist[256], int32_t& darkRef,
                      int32_t& darkFus, const CBasicImageArray<unsigned char>& refV, const CMultiChannelImage& lfV,
                      int32_t Ref[8], int32_t Fus[8], int32_t p, int32_t low, int32_t high) {
    n = 0;
    if (params.bDebugDumpEnable) {
        printf("Hist Ref:\n");
        for (int k = 0; k < 256; ++k) printf("%i ", RefVHist[k]);
        printf("\n");
    }
    const int32_t W = RegionW(refV), H = RegionH(refV);
    if (refV.m_pData == nullptr || lfV.m_pData == nullptr || W <= 0 || H <= 0 || RegionW(lfV) < W ||
        RegionH(lfV) < H) {
        printf("FindAnchorPoints: value images missing or lfV smaller than refV, no anchors\n");
        return true;
    }
    const int64_t area = (int64_t)W * H;
    // p is a fraction of 65536: a 1000 x 1000 image with p 655 gives T 9994 pixels. The dark point
    // is the first level whose running count reaches T.
    const int64_t T = (area * p) >> 16;
    int32_t N = 1;
    // No level reaching T (or an empty search range) puts the dark point at the end of the range.
    int32_t endDark = params.nAnchorIntensityRange[1];
    if (endDark > 256) endDark = 256;
    // This default is used when no level reaches T. It is clamped to 0 when the range end is 0 or
    // below.
    Ref[0] = endDark - 1 < 0 ? 0 : endDark - 1;
    int64_t run = 0;
    for (int32_t b = 0; b < endDark; ++b) {
        run += RefVHist[b];
        if (run >= T) {
            Ref[0] = b;
            break;
        }
    }
    if (params.nAnchorPointAdaptive == 1) {
        // A peak must hold more than area / 512 pixels. Mode 0 scores by count, mode 1 by count
        // times distance from 128, and mode 2 by count times distance from the range end. The dark
        // search covers max(r0, 0)..127 and the bright search min(r1, 255)..129, so level 128 is
        // never a peak.
        const int64_t cand = area / 512;
        const int32_t r0 = params.nAnchorIntensityRange[0], r1 = params.nAnchorIntensityRange[1];
        const int32_t m0 = params.nAnchorPointAdaptiveMode[0], m1 = params.nAnchorPointAdaptiveMode[1];
        int64_t best = 0;
        int32_t peak = -1;
        if (m0 >= 0 && m0 <= 2)
            for (int32_t b = r0 < 0 ? 0 : r0; b <= 127; ++b) {
                if (RefVHist[b] <= cand) continue;
                const int64_t c = RefVHist[b];
                const int64_t s = m0 == 0 ? c : (m0 == 1 ? c * (128 - b) : c * (b - r0));
                if (s > best) {
                    best = s;
                    peak = b;
                }
            }
        // A dark peak, when found, is stored before the bright one.
        if (peak >= 0) Ref[N++] = peak;
        best = 0;
        peak = -1;
        if (m1 >= 0 && m1 <= 2)
            for (int32_t b = r1 > 255 ? 255 : r1; b >= 129; --b) {
                if (RefVHist[b] <= cand) continue;
                const int64_t c = RefVHist[b];
                const int64_t s = m1 == 0 ? c : (m1 == 1 ? c * (b - 128) : c * (r1 - b));
                if (s > best) {
                    best = s;
                    peak = b;
                }
            }
        if (peak >= 0) Ref[N++] = peak;
    }

    int32_t lo[3], hi[3];
    for (int32_t k = 0; k < N; ++k) {
        const int32_t a = Ref[k];
        // The test below is strict, so anchor 100 averages the pixels valued 96..104. For an
        // anchor above 260 both bounds are 255, and no pixel matches.
        lo[k] = a - 5 < 0 ? 0 : a - 5;
        hi[k] = a > 250 ? 255 : (a + 5 < 0 ? 0 : a + 5);
        if (a > 260) lo[k] = hi[k] = 255;
    }
    int64_t sum[3] = {0, 0, 0}, cnt[3] = {0, 0, 0};
    const int32_t rDim = refV.m_nDim, fDim = lfV.m_nDim;
    std::mutex merge;
    // Each team member sums its rows into local arrays and merges them once under the lock, so
    // only one member at a time writes the shared totals.
    xlqpar::ParallelRegion(4, [&](int, int team) {
        int64_t ls[3] = {0, 0, 0}, lc[3] = {0, 0, 0};
        xlqpar::TeamLoopDynamic(0, H, xlqpar::BalancedChunk(H, team), [&](int64_t y_) {
            const int32_t y = (int32_t)y_;
            const unsigned char* r = refV.GetRow(y);
            const short* f = lfV.GetRow(y);
            for (int32_t x = 0; x < W; ++x) {
                const int32_t v = r[(size_t)x * rDim];
                for (int32_t k = 0; k < N; ++k)
                    if (lo[k] < v && v < hi[k]) {
                        ls[k] += f[(size_t)x * fDim];
                        ++lc[k];
                    }
            }
        });
        // Integer sums: the order the members add in does not matter.
        std::lock_guard<std::mutex> lock(merge);
        for (int32_t k = 0; k < 3; ++k) {
            sum[k] += ls[k];
            cnt[k] += lc[k];
        }
    });
    // Rounded mean: a sum of 1005 over 10 pixels gives 101. An anchor with no pixels keeps Fus
    // equal to Ref.
    for (int32_t k = 0; k < N; ++k) Fus[k] = cnt[k] == 0 ? Ref[k] : (int32_t)((sum[k] + cnt[k] / 2) / cnt[k]);
    // The dark pair leaves the list through darkRef and darkFus; the remaining peaks move to the
    // front, and n counts only them.
    darkRef = Ref[0];
    darkFus = Fus[0];
    for (int32_t k = 1; k < kMaxAnchors; ++k) {
        Ref[k - 1] = Ref[k];
        Fus[k - 1] = Fus[k];
    }
    n = N - 1;
    // Each peak's Ref is raised to at least its Fus mapped from [low, high] onto 0..256: low 0,
    // high 512 and Fus 300 give 150, so a Ref of 120 becomes 150.
    if (N == 2 || N == 3)
        for (int32_t k = 0; k < n; ++k) {
            const int32_t v = Div0((Fus[k] - low) * 256, high - low);
            if (v > Ref[k]) Ref[k] = v;
        }
    return true;
}

bool LFFaceIntensity(const ColourPassParams& params, const CMultiChannelImage& lfV, const int32_t rect[4],
                     const CBasicImageArray<unsigned char>& faceMask, int32_t F[2]) {
    // The histogram has 512 levels; fused values below 0 or above 511 are counted at the ends.
    int64_t hist[512] = {0};
    int64_t m = 0;
    const int32_t x0 = rect[0], y0 = rect[1];
    int32_t xa = x0 < 0 ? 0 : x0, xb = rect[2];
    if (lfV.m_pData != nullptr && faceMask.m_pData != nullptr && RegionH(lfV) > 0 && RegionH(faceMask) > 0) {
        // Columns are cut to the picture and the mask; rows are not: a rectangle row above or
        // below the picture reads its nearest row (and the mask's), and counts again.
        if (xb > RegionW(lfV) - 1) xb = RegionW(lfV) - 1;
        if (xb > x0 + RegionW(faceMask) - 1) xb = x0 + RegionW(faceMask) - 1;
        const int32_t fDim = lfV.m_nDim, mDim = faceMask.m_nDim;
        // Rectangle bounds are inclusive. The mask is addressed relative to (x0, y0), and only
        // pixels with mask value 255 are counted.
        for (int64_t y = y0; xa <= xb && y <= rect[3]; ++y) {
            const short* f = RegionRowClamped(lfV, y);
            const unsigned char* mk = RegionRowClamped(faceMask, y - y0);
            for (int32_t x = xa; x <= xb; ++x) {
                if (mk[(size_t)(x - x0) * mDim] != 255) continue;
                int32_t v = f[(size_t)x * fDim];
                v = v < 0 ? 0 : (v > 511 ? 511 : v);
                ++hist[v];
                ++m;
            }
        }
    }
    if (params.bDebugDumpEnable) {
        printf("LF Face Histogram: \n");
        for (int k = 0; k < 512; ++k) printf("%i ", (int)hist[k]);
        printf("\n");
    }
    int32_t lo = F[0], hi = F[1];
    // Drop rates are percents of the counted pixels: m 1000 with rate 5 gives cut 50, and lo is
    // the first level where the running count passes 50. With no counted pixels neither loop
    // moves, so F keeps its incoming range before LimitWidth.
    int64_t cut = m * params.nFaceHistDropLowLightRate / 100, run = 0;
    for (int32_t k = 0; k < 512; ++k) {
        run += hist[k];
        if (run > cut) {
            lo = k;
            break;
        }
    }
    cut = m * params.nFaceHistDropHighLightRate / 100;
    run = 0;
    for (int32_t k = 511; k >= 0; --k) {
        run += hist[k];
        if (run > cut) {
            hi = k;
            break;
        }
    }
    LimitWidth(params.nFaceIntensityRangeThres[0], params.nFaceIntensityRangeThres[1], lo, hi);
    F[0] = lo;
    F[1] = hi;
    printf("LF Face Intensity = [%i,%i]\n", lo, hi);
    return true;
}

void FaceTargetBlend(const ColourPassParams& params, int32_t w, const int32_t refFace[2], int32_t N0, int32_t N1,
                     int32_t& Tlo, int32_t& Thi) {
    // Weighted blend in percent: w 60, refFace[0] 100 and N0 150 give (6000 + 6000) / 100 = 120.
    int32_t lo = (refFace[0] * w + (100 - w) * N0) / 100;
    int32_t hi = (refFace[1] * w + (100 - w) * N1) / 100;
    // A blend whose centre falls below that of the scaled face range takes that range instead.
    if (lo + hi < N0 + N1) {
        lo = N0;
        hi = N1;
    }
    const int32_t R = refFace[0] + refFace[1];
    // The centre's shift from refFace is bounded by the two thresholds. Past either one, both ends
    // become refFace plus that threshold, which keeps refFace's width.
    if (lo + hi < R + 2 * params.nStretchFaceShiftThresLow) {
        lo = refFace[0] + params.nStretchFaceShiftThresLow;
        hi = refFace[1] + params.nStretchFaceShiftThresLow;
    } else if (lo + hi > R + 2 * params.nStretchFaceShiftThresHigh) {
        lo = refFace[0] + params.nStretchFaceShiftThresHigh;
        hi = refFace[1] + params.nStretchFaceShiftThresHigh;
    }
    LimitWidth(params.nFaceIntensityRangeThres[0], params.nFaceIntensityRangeThres[1], lo, hi);
    Tlo = lo;
    Thi = hi;
}

bool FaceAnchorTarget(const ColourPassParams& params, const int32_t F[2], const int32_t refFace[2], int32_t& Tlo,
                      int32_t& Thi, const int32_t Ref[], const int32_t Fus[], int32_t k, int32_t low, int32_t high) {
    // Returns false with Tlo and Thi untouched when k cannot index the 8-entry lists.
    if (k < 0 || k > 7) {
        printf("FaceAnchorTarget: list position %d outside 0..7, targets kept\n", k);
        return false;
    }
    const int32_t L = low, H = high, w = params.nPortraitFaceProtectWeight;
    const int32_t a = params.nAnchorPointSlopeThres[0], b = params.nAnchorPointSlopeThres[1];
    // F is scaled from [low, high] onto 0..256; equal low and high give 0 through Div0.
    const int32_t S0 = Div0((F[0] - L) * 256, H - L), S1 = Div0((F[1] - L) * 256, H - L);
    int32_t lo, hi;
    FaceTargetBlend(params, w, refFace, S0, S1, lo, hi);
    const int32_t A = H > 255 ? 255 : H + Ref[k] - Fus[k];
    const int32_t D = H - F[1];
    // When (A - hi) / D falls below a/100 or above b/100, hi moves to that limit and lo shifts by
    // the same amount, so the target width stays. Example: a 50, A 200, D 100 and hi 180 give 2000
    // < 5000, so hi becomes 150 and lo drops by 30.
    if (100 * (A - hi) < a * D) {
        const int32_t t = A - (a * D) / 100;
        lo += t - hi;
        hi = t;
    }
    if (b * D < 100 * (A - hi)) {
        const int32_t t = A - (b * D) / 100;
        lo += t - hi;
        hi = t;
    }
    Tlo = lo;
    Thi = hi;
    return true;
}

bool InsertFaceAnchorPointsIndexed(const ColourPassParams& params, int32_t& n, int32_t Tlo, int32_t Thi,
                                   const int32_t F[2], int32_t Ref[8], int32_t Fus[8], int32_t idx[2]) {
    // Both indices start at -1, so a face point the sweep removes reads as absent.
    idx[0] = idx[1] = -1;
    InsertFaceCore(params, n, Tlo, Thi, F, Ref, Fus, idx);
    return true;
}

bool InsertFaceAnchorPoints(const ColourPassParams& params, int32_t& n, int32_t Tlo, int32_t Thi, const int32_t F[2],
                            int32_t Ref[8], int32_t Fus[8], uint8_t flags[8]) {
    int32_t idx[2] = {-1, -1};
    InsertFaceCore(params, n, Tlo, Thi, F, Ref, Fus, idx);
    // Only sets flags; entries of flags are never cleared here.
    for (int32_t f = 0; f < 2; ++f)
        if (idx[f] >= 0) flags[idx[f]] = 1;
    return true;
}

bool RefineAnchorPoints(const ColourPassParams& params, int32_t n, int32_t Ref[8], int32_t Fus[8], int32_t idx[2],
                        int32_t& start, int32_t& end, int32_t low, int32_t high) {
    // start and end are always low and high, whatever happens below.
    start = low;
    end = high;
    if (n <= 0) return true;
    if (n > kMaxAnchors) n = kMaxAnchors;
    const int32_t a = params.nAnchorPointSlopeThres[0], b = params.nAnchorPointSlopeThres[1];
    // A segment keeps when its slope dR / dF lies within [a/100, b/100]: a 50, b 200, dR 30 and dF
    // 40 give 2000 <= 3000 <= 8000.
    auto keeps = [&](int32_t dR, int32_t dF) { return a * dF <= 100 * dR && 100 * dR <= b * dF; };
    // Segment (i - 1, i) held by moving Ref[i - 1] (backward) or Ref[i] (forward).
    auto backward = [&](int32_t i) {
        // Moves the lower end until the slope meets the broken limit: a 50, Ref values 110 and
        // 100, and dF 40 give 1000 < 2000, so Ref[i - 1] becomes 110 - 20 = 90.
        if (100 * (Ref[i] - Ref[i - 1]) < a * (Fus[i] - Fus[i - 1])) Ref[i - 1] = Ref[i] - (a * (Fus[i] - Fus[i - 1])) / 100;
        if (b * (Fus[i] - Fus[i - 1]) < 100 * (Ref[i] - Ref[i - 1])) Ref[i - 1] = Ref[i] - (b * (Fus[i] - Fus[i - 1])) / 100;
    };
    auto forward = [&](int32_t i) {
        if (100 * (Ref[i] - Ref[i - 1]) < a * (Fus[i] - Fus[i - 1])) Ref[i] = Ref[i - 1] + (a * (Fus[i] - Fus[i - 1])) / 100;
        if (b * (Fus[i] - Fus[i - 1]) < 100 * (Ref[i] - Ref[i - 1])) Ref[i] = Ref[i - 1] + (b * (Fus[i] - Fus[i - 1])) / 100;
    };
    if (idx[0] >= 0 || idx[1] >= 0) {
        // When only one face index is known, the other takes its value.
        if (idx[0] < 0) idx[0] = idx[1];
        if (idx[1] < 0) idx[1] = idx[0];
        const int32_t p = idx[0], q = idx[1];
        if (p >= kMaxAnchors || q >= kMaxAnchors) {
            printf("RefineAnchorPoints: face index %d/%d outside the list, anchors kept\n", p, q);
            return true;
        }
        // Sweeps outward from the face points and never moves Ref[p] or Ref[q]: below p each
        // segment moves its lower end, and above q its upper end.
        for (int32_t i = p; i >= 1; --i) backward(i);
        for (int32_t i = q + 1; i <= n - 1; ++i) forward(i);
        // Between the face points, a forward pass and then a backward pass adjust the inner
        // points. A segment still outside the limits collapses its upper point onto the lower one.
        if (q > p + 1) {
            for (int32_t i = p + 1; i <= q - 1; ++i) forward(i);
            for (int32_t i = q; i >= p + 2; --i) backward(i);
            for (int32_t i = p + 1; i <= q - 1; ++i)
                if (!keeps(Ref[i] - Ref[i - 1], Fus[i] - Fus[i - 1])) {
                    Ref[i] = Ref[i - 1];
                    Fus[i] = Fus[i - 1];
                }
        }
    } else {
        uint8_t flag[kMaxAnchors] = {0};
        // The first and last points are checked against a segment starting at (Ref 0, Fus low). An
        // interior failure flags both ends of its segment.
        if (!keeps(Ref[0], Fus[0] - low)) flag[0] = 1;
        if (!keeps(Ref[n - 1], Fus[n - 1] - low)) flag[n - 1] = 1;
        for (int32_t i = 1; i < n; ++i)
            if (!keeps(Ref[i] - Ref[i - 1], Fus[i] - Fus[i - 1])) flag[i - 1] = flag[i] = 1;
        // This branch moves Fus, not Ref, to bring a flagged point's slope back to the nearest
        // limit.
        auto fromLow = [&](int32_t i) {
            if (100 * Ref[i] < a * (Fus[i] - low))
                Fus[i] = low + Div0(100 * Ref[i], a);
            else if (b * (Fus[i] - low) < 100 * Ref[i])
                Fus[i] = low + Div0(100 * Ref[i], b);
        };
        if (flag[0]) fromLow(0);
        if (flag[n - 1]) fromLow(n - 1);
        // A forward pass over the interior points is followed by a backward pass from n - 2, so
        // each flagged point is set from its neighbour on that side. The last point changes only
        // through fromLow.
        for (int32_t i = 1; i <= n - 2; ++i) {
            if (!flag[i]) continue;
            const int32_t dR = Ref[i] - Ref[i - 1], dF = Fus[i] - Fus[i - 1];
            if (100 * dR < a * dF)
                Fus[i] = Fus[i - 1] + Div0(100 * dR, a);
            else if (b * dF < 100 * dR)
                Fus[i] = Fus[i - 1] + Div0(100 * dR, b);
        }
        for (int32_t i = n - 2; i >= 0; --i) {
            if (!flag[i]) continue;
            const int32_t dR = Ref[i + 1] - Ref[i], dF = Fus[i + 1] - Fus[i];
            if (100 * dR < a * dF)
                Fus[i] = Fus[i + 1] - Div0(100 * dR, a);
            else if (b * dF < 100 * dR)
                Fus[i] = Fus[i + 1] - Div0(100 * dR, b);
        }
    }
    if (params.bDebugDumpEnable) PrintAnchors("Refined:", n, Ref, Fus);
    return true;
}

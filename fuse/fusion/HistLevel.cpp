// Tone levels from luma histograms.
#include "fuse/fusion/HistLevel.h"

#include <cstdio>
#include <vector>

#include "fuse/core/ParallelFor.h"

namespace {

// Number of partial tables the parallel counts write into. Each worker member adds to its own
// table, so bins are counted without locks, and the tables are summed once every row is done.
constexpr int kHistTeam = 4;

// Every search below takes N = BinCount() - 1. This check runs first so that an empty range (N =
// -1) never reaches the table sizes or the loops.
bool CheckRange(const HistLevelParams& p, const char* who) {
    if (p.BinCount() == 0) {
        printf("%s: nMaxHighLevel %d below nMinLowLevel %d, no histogram bins\n", who, p.nMaxHighLevel, p.nMinLowLevel);
        return false;
    }
    return true;
}

// Folds any value into bins 0..N. With nMinLowLevel 16 and nMaxHighLevel 235 (N = 219): v = 10
// goes to bin 0, v = 240 to bin 219 and v = 100 to bin 84.
inline int BinOf(const HistLevelParams& p, int32_t v, int N) {
    if (v < p.nMinLowLevel) return 0;
    if (v > p.nMaxHighLevel) return N;
    return v - p.nMinLowLevel;
}

// Q16 share of a pixel count. For example, 1,000,000 pixels at pct 655 give (655,000,000 >> 16) =
// 9994 pixels.
inline int64_t Threshold(int64_t count, int32_t pct) { return (count * (int64_t)pct) >> 16; }

// Smallest i with h[0] + ... + h[i] > t; N + 1 when none.
int DarkIndex(const int32_t* h, int N, int64_t t) {
    // The comparison is strict, so a histogram whose total never exceeds t yields N + 1. Callers
    // must clamp or test that value before using it as a bin.
    int64_t a = 0;
    for (int i = 0; i <= N; ++i) {
        a += h[i];
        if (a > t) return i;
    }
    return N + 1;
}
// Largest i with h[i] + ... + h[N] > t; -1 when none.
int BrightIndex(const int32_t* h, int N, int64_t t) {
    // Mirrors DarkIndex from the top bin down. It yields -1 when even the whole total is at most
    // t.
    int64_t a = 0;
    for (int i = N; i >= 0; --i) {
        a += h[i];
        if (a > t) return i;
    }
    return -1;
}

// With dark detail disabled the low target is always 0. Otherwise it is clamped to
// nMinLowLevel..nMaxLowLevel, and the upper bound is tested first.
int32_t LowLimit(const HistLevelParams& p, int32_t x) {
    if (p.bKeepDarkDetailEnable == 0) return 0;
    if (x > p.nMaxLowLevel) return p.nMaxLowLevel;
    return x > p.nMinLowLevel ? x : p.nMinLowLevel;
}
int32_t HighLimit(const HistLevelParams& p, int32_t x) {
    // The high target is clamped to nMinHighLevel..nMaxHighLevel. It is used only when
    // bKeepHighLightDetailEnable is exactly 1; any other value forces 255.
    int32_t v = x > p.nMaxHighLevel ? p.nMaxHighLevel : (x > p.nMinHighLevel ? x : p.nMinHighLevel);
    return p.bKeepHighLightDetailEnable == 1 ? v : 255;
}
void SmoothLow(const HistLevelParams& p, HistLevelState* s, int32_t target) {
    // Moves the level by step/16 of the gap to the target, rounded. Step 16 jumps straight to the
    // target and step 0 freezes the level. Example: level 20, target 40, step 4 gives (80 + 8) >>
    // 4 = 5, so the new level is 25.
    s->m_nLowLevel += (p.nLowLevelStep * (target - s->m_nLowLevel) + 8) >> 4;
}
void SmoothHigh(const HistLevelParams& p, HistLevelState* s, int32_t target) {
    s->m_nHighLevel += (p.nHighLevelStep * (target - s->m_nHighLevel) + 8) >> 4;
}
// The night share takes precedence over the face share, which takes precedence over the default.
int32_t DarkPct(const HistLevelParams& p, bool face, bool night) {
    return night ? p.nDarkPercetageNight : (face ? p.nDarkPercetageFace : p.nDarkPercetage);
}
int32_t BrightPct(const HistLevelParams& p, bool face, bool night) {
    return night ? p.nHLPercetageNight : (face ? p.nHLPercetageFace : p.nHLPercetage);
}
// Keeps a zero or negative nEndPointMaxNumDis from becoming a division by zero; such values act as
// 1.
inline int32_t Divisor(int32_t d) { return d < 1 ? 1 : d; }

// Index of the first largest bin over 0..end (start: bin 0, or 0 when bin 0 is negative).
int DarkPeak(const int32_t* h, int end, int32_t* pv) {
    int p = 0;
    // The strict comparison keeps the earliest of equal peaks. The peak value is returned through
    // pv for the end-point thresholds.
    int32_t v = h[0] < 0 ? 0 : h[0];
    for (int i = 1; i <= end; ++i)
        if (h[i] > v) {
            v = h[i];
            p = i;
        }
    *pv = v;
    return p;
}
// Index of the largest bin scanning N down to `stop` (start: bin N, or index 0 with value 0 when
// bin N is 0 or less); a later bin replaces it only when strictly larger.
int BrightPeak(const int32_t* h, int N, int stop, int32_t* qv) {
    int q = N;
    int32_t v = h[N];
    // When the top bin is empty, the start is index 0 with value 0. A bin inside the scanned range
    // then wins only if it holds at least one pixel.
    if (v <= 0) {
        q = 0;
        v = 0;
    }
    // The scan never goes below bin 0, even when stop is negative.
    for (int i = N - 1; i >= stop && i >= 0; --i)
        if (h[i] > v) {
            v = h[i];
            q = i;
        }
    *qv = v;
    return q;
}

template <typename Fn>
void CountRegion(const HistLevelParams& p, const CMultiChannelImage& img, int32_t* table, int N, Fn value) {
    const int w = img.m_nRight - img.m_nLeft, h = img.m_nBottom - img.m_nTop;
    std::vector<int32_t> part((size_t)kHistTeam * (N + 1), 0);
    xlqpar::ParallelForDynamic(kHistTeam, 0, h, 8, [&](int64_t y, int member) {
        int32_t* mine = part.data() + (size_t)member * (N + 1);
        const int16_t* row = img.GetRow((int)y);
        for (int x = 0; x < w; ++x) ++mine[BinOf(p, value(row + (int64_t)x * img.m_nDim), N)];
    });
    // After the parallel loop, the partial tables are summed bin by bin, which overwrites
    // table[0..N].
    for (int i = 0; i <= N; ++i) {
        int32_t s = 0;
        for (int t = 0; t < kHistTeam; ++t) s += part[(size_t)t * (N + 1) + i];
        table[i] = s;
    }
}

}  // namespace

int32_t HistLumaProxy(int32_t type, int32_t b, int32_t g, int32_t r) {
    switch (type) {
        // Case 0 is the max of the three channels, case 1 the min, case 2 the rounded mean. Case 3
        // weights sum to 16; for example, b 100, g 200, r 50 give (1800 + 200 + 250 + 8) / 16 =
        // 141.
        case 0: return b > g ? (b > r ? b : r) : (g > r ? g : r);
        case 1: return b < g ? (b < r ? b : r) : (g < r ? g : r);
        case 2: return (b + g + r + 1) / 3;
        case 3: return (9 * g + 2 * b + 5 * r + 8) / 16;
        default: return g;
    }
}

bool HistogramPerChannel(const HistLevelParams& p, const CMultiChannelImage& img, int32_t* table, int tableLen) {
    if (!CheckRange(p, "HistogramPerChannel")) return false;
    const int N = p.BinCount() - 1;
    // Only the first N + 1 entries of the table are written. A longer table keeps its remaining
    // entries unchanged.
    if (table == nullptr || tableLen < N + 1 || img.m_pData == nullptr || img.m_nDim < 1) {
        printf("HistogramPerChannel: needs an image and a table of %d bins\n", N + 1);
        return false;
    }
    if (img.m_nDim > 2) {
        const int32_t type = p.nHistStatType;
        CountRegion(p, img, table, N, [type](const int16_t* s) { return HistLumaProxy(type, s[0], s[1], s[2]); });
    } else {
        CountRegion(p, img, table, N, [](const int16_t* s) { return (int32_t)s[0]; });
    }
    return true;
}

bool LevelStatFromImage(const HistLevelParams& p, HistLevelState* s, const CMultiChannelImage& img) {
    if (!CheckRange(p, "LevelStatFromImage") || s == nullptr) return false;
    const int N = p.BinCount() - 1;
    const bool addHF = p.bAddHighFrequency == 1;
    // With bAddHighFrequency, channels 3..5 hold the terms added to channels 0..2, so six channels
    // are required; otherwise three are required.
    if (img.m_pData == nullptr || img.m_nDim < (addHF ? 6 : 3)) {
        printf("LevelStatFromImage: needs %d channels (has %d)\n", addHF ? 6 : 3, img.m_nDim);
        return false;
    }
    const int w = img.m_nRight - img.m_nLeft, h = img.m_nBottom - img.m_nTop;
    std::vector<int32_t> hist((size_t)N + 1, 0);
    for (int y = 0; y < h; ++y) {
        const int16_t* row = img.GetRow(y);
        for (int x = 0; x < w; ++x) {
            const int16_t* q = row + (int64_t)x * img.m_nDim;
            int32_t v;
            // In the high-frequency case, a proxy type outside 0..3 takes channel 1 alone, without
            // its added channel 4.
            if (!addHF)
                v = HistLumaProxy(p.nHistStatType, q[0], q[1], q[2]);
            else if (p.nHistStatType >= 0 && p.nHistStatType <= 3)
                v = HistLumaProxy(p.nHistStatType, q[0] + q[3], q[1] + q[4], q[2] + q[5]);
            else
                v = q[1];
            ++hist[BinOf(p, v, N)];
        }
    }
    // The pixel count passed on is the full region area, so the percentiles are shares of every
    // pixel.
    return FindHistLevelBright(p, s, hist.data(), (int64_t)w * h);
}

bool FindHistLevelBright(const HistLevelParams& p, HistLevelState* s, const int32_t* hist, int64_t count) {
    if (!CheckRange(p, "FindHistLevelBright") || s == nullptr || hist == nullptr) return false;
    const int N = p.BinCount() - 1;
    // The low target sits one bin below the dark percentile and the high target one bin above the
    // bright percentile. If no bin passes (D = N + 1 or B = -1), the targets fall outside the
    // range and the limits clamp them.
    const int D = DarkIndex(hist, N, Threshold(count, p.nDarkPercetage));
    const int B = BrightIndex(hist, N, Threshold(count, p.nHLPercetage));
    SmoothLow(p, s, LowLimit(p, p.nMinLowLevel + D - 1));
    SmoothHigh(p, s, HighLimit(p, p.nMinLowLevel + B + 1));
    return true;
}

bool FindHistLevelDark(const HistLevelParams& p, HistLevelState* s, const int32_t* hist, int64_t count,
                       bool keepHigh, bool keepLow, bool face) {
    if (!CheckRange(p, "FindHistLevelDark") || s == nullptr || hist == nullptr) return false;
    const int N = p.BinCount() - 1;
    const int D = DarkIndex(hist, N, Threshold(count, face ? p.nDarkPercetageFace : p.nDarkPercetage));
    int32_t pv, qv;
    // The dark peak is sought in bins 0..min(D, N), so it can never lie past the dark percentile.
    const int pk = DarkPeak(hist, D < N ? D : N, &pv);
    const int B = BrightIndex(hist, N, Threshold(count, face ? p.nHLPercetageFace : p.nHLPercetage));
    const int q = BrightPeak(hist, N, B < 0 ? 0 : B, &qv);
    // The low index is the lower of the dark peak and the bin before the percentile. The high
    // index is the higher of the bright peak and the bin after the percentile.
    const int lowIdx = pk < D - 1 ? pk : D - 1;
    const int highIdx = B + 1 > q ? B + 1 : q;
    // keepLow and keepHigh leave the corresponding level exactly as it was, with no smoothing
    // step.
    if (!keepLow) SmoothLow(p, s, LowLimit(p, p.nMinLowLevel + lowIdx));
    if (!keepHigh) SmoothHigh(p, s, HighLimit(p, p.nMinLowLevel + highIdx));
    return true;
}

bool FindHistLevelPeak(const HistLevelParams& p, HistLevelState* s, const int32_t* hist, int64_t count, bool face,
                       bool night) {
    if (!CheckRange(p, "FindHistLevelPeak") || s == nullptr || hist == nullptr) return false;
    const int N = p.BinCount() - 1;
    const int D = DarkIndex(hist, N, Threshold(count, DarkPct(p, face, night)));
    int32_t pv;
    const int pk = DarkPeak(hist, D < N ? D : N, &pv);
    int lowIdx;
    // With D at 0 or 1, the low index is min(pk, D - 1), so it is -1 or 0 before the limit clamps
    // it.
    if (D < 2) {
        lowIdx = pk < D - 1 ? pk : D - 1;
    } else {
        // T is 10 × peak / nEndPointMaxNumDis[0]; for example, a peak of 1000 with a divisor of
        // 100 gives T = 100. The end point e is the bin before the first of bins 1..D-2 that
        // reaches T. It is -1 when bin 0 already reaches T, and D - 1 when no bin does.
        const int32_t T = (int32_t)((10 * (int64_t)pv) / Divisor(p.nEndPointMaxNumDis[0]));
        int e = D - 1;
        if (hist[0] >= T) {
            e = -1;
        } else {
            for (int j = 1; j <= D - 2; ++j)
                if (hist[j] >= T) {
                    e = j - 1;
                    break;
                }
        }
        lowIdx = pk < e ? pk : e;
    }
    const int B = BrightIndex(hist, N, Threshold(count, BrightPct(p, face, night)));
    int32_t qv;
    const int q = BrightPeak(hist, N, B < 0 ? 0 : B, &qv);
    int Z = B + 1 > q ? B + 1 : q;
    // The high end is pushed just past the highest bin above Z that reaches T2. Z can therefore
    // become N + 1; HighLimit clamps it.
    if (Z < N) {
        const int32_t T2 = (int32_t)((10 * (int64_t)qv) / Divisor(p.nEndPointMaxNumDis[1]));
        for (int j = N; j >= Z + 1; --j)
            if (hist[j] >= T2) {
                Z = j + 1;
                break;
            }
    }
    SmoothLow(p, s, LowLimit(p, p.nMinLowLevel + lowIdx));
    SmoothHigh(p, s, HighLimit(p, p.nMinLowLevel + Z));
    return true;
}

bool HistStatDarkBrightLegacy(const HistLevelParams& p, HistLevelState* s, const int32_t* guideHist,
                              const CMultiChannelImage& guide, const CMultiChannelImage& value,
                              const int32_t* secondHist, int64_t count, bool face, bool night, int32_t guideScale) {
    if (!CheckRange(p, "HistStatDarkBrightLegacy") || s == nullptr || guideHist == nullptr || secondHist == nullptr)
        return false;
    const int w = value.m_nRight - value.m_nLeft, h = value.m_nBottom - value.m_nTop;
    if (value.m_pData == nullptr || guide.m_pData == nullptr || guide.m_nRight - guide.m_nLeft < w ||
        guide.m_nBottom - guide.m_nTop < h) {
        printf("HistStatDarkBrightLegacy: images missing or the guide smaller than the value image\n");
        return false;
    }
    const int N = p.BinCount() - 1;
    const int64_t t = Threshold(count, DarkPct(p, face, night));
    const int64_t t2 = Threshold(count, BrightPct(p, face, night));
    // a2 is half the dark percentile index of the second histogram. It is 0 when bin 0 alone
    // exceeds t, and it stays nMaxLowLevel / 2 when no bin exceeds t. It can raise the upper bound
    // of the low target.
    int32_t a2 = p.nMaxLowLevel / 2;
    if (secondHist[0] > t) {
        a2 = 0;
    } else {
        const int D2 = DarkIndex(secondHist, N, t);
        if (D2 <= N) a2 = D2 / 2;
    }
    const int nDark = guideHist[0] > t ? 0 : DarkIndex(guideHist, N, t);
    const int bBright = BrightIndex(guideHist, N, t2);
    // The guide edges are guide-histogram levels scaled by guideScale. For example, scale 4,
    // nMinLowLevel 16 and nDark 10 give a darkEdge of 104.
    const int64_t darkEdge = (int64_t)guideScale * (p.nMinLowLevel + nDark);
    const int64_t brightEdge = (int64_t)guideScale * (p.nMinLowLevel + bBright);
    std::vector<int32_t> part((size_t)kHistTeam * 2 * (N + 1), 0);
    xlqpar::ParallelForDynamic(kHistTeam, 0, h, 8, [&](int64_t y, int member) {
        int32_t* dark = part.data() + (size_t)member * 2 * (N + 1);
        int32_t* bright = dark + (N + 1);
        const int16_t* vr = value.GetRow((int)y);
        const int16_t* gr = guide.GetRow((int)y);
        for (int x = 0; x < w; ++x) {
            const int32_t v = vr[(int64_t)x * value.m_nDim];
            const int64_t g = gr[(int64_t)x * guide.m_nDim];
            // Out-of-range values go to dark bin 0 or bright bin N whatever the guide says. Pixels
            // whose guide lies strictly between the edges are counted in neither histogram, and
            // the dark test is made first.
            if (v < p.nMinLowLevel)
                ++dark[0];
            else if (v > p.nMaxHighLevel)
                ++bright[N];
            else if (g <= darkEdge)
                ++dark[v - p.nMinLowLevel];
            else if (g >= brightEdge)
                ++bright[v - p.nMinLowLevel];
        }
    });
    std::vector<int32_t> dark((size_t)N + 1, 0), bright((size_t)N + 1, 0);
    for (int t_ = 0; t_ < kHistTeam; ++t_)
        for (int i = 0; i <= N; ++i) {
            dark[i] += part[(size_t)t_ * 2 * (N + 1) + i];
            bright[i] += part[(size_t)t_ * 2 * (N + 1) + (N + 1) + i];
        }
    if (p.bDebugDumpEnable) {
        printf("Dark Hist Stat:");
        for (int i = 0; i <= N; ++i) printf("%i ", dark[i]);
        printf("\n");
        printf("Bright Hist Stat:");
        for (int i = 0; i <= N; ++i) printf("%i ", bright[i]);
        printf("\n");
    }
    // Dark end point: the first largest dark bin (bin 0 only when populated) and the first bin that
    // reaches a tenth-scaled share of it.
    int pz = 0;
    int32_t pzv = dark[0] >= 1 ? dark[0] : 0;
    for (int i = 1; i <= N; ++i)
        if (dark[i] > pzv) {
            pzv = dark[i];
            pz = i;
        }
    // When the dark histogram is empty, both pzv and T are 0, so the test below passes and the
    // dark index is 0.
    const int32_t T = (int32_t)((10 * (int64_t)pzv) / Divisor(p.nEndPointMaxNumDis[0]));
    int darkIdx;
    if (dark[0] >= T) {
        darkIdx = 0;
    } else {
        int j0 = nDark;
        for (int j = 1; j <= N; ++j)
            if (dark[j] >= T) {
                j0 = j;
                break;
            }
        // A dark peak before the first bin reaching T is preferred, except a peak at bin 0. The
        // fallback index is nDark when no bin from 1 up reaches T.
        darkIdx = (pz != 0 && pz < j0) ? pz : j0;
    }
    // Bright end point: the highest largest bright bin (bin N only when populated).
    int pe = 0;
    // The bright peak starts from bin N only when that bin is populated; otherwise a scanned bin
    // must hold at least one pixel to win.
    int32_t pev = 0;
    if (bright[N] >= 1) {
        pe = N;
        pev = bright[N];
    }
    for (int i = N - 1; i >= 0; --i)
        if (bright[i] > pev) {
            pev = bright[i];
            pe = i;
        }
    const int32_t T2 = (int32_t)((10 * (int64_t)pev) / Divisor(p.nEndPointMaxNumDis[1]));
    int kB;
    if (bright[N] >= T2) {
        kB = N;
    } else {
        // The fallback is the guide histogram's bright percentile index when no bin below N
        // reaches T2.
        kB = bBright;
        for (int j = N - 1; j >= 0; --j)
            if (bright[j] >= T2) {
                kB = j;
                break;
            }
    }
    // A bright peak above the end point moves the high index up to it, unless the peak is at index
    // 0.
    const int brightIdx = (pe != 0 && kB < pe) ? pe : kB;
    // The raw low level is kept unclamped, so RefineLowLevelWithEV0 can reuse it later.
    s->m_nRawLowLevel = p.nMinLowLevel + darkIdx;
    int32_t lowTarget = 0;
    if (p.bKeepDarkDetailEnable != 0) {
        // Unlike LowLimit, the upper clamp here is the larger of a2 and nMaxLowLevel.
        const int32_t upper = a2 > p.nMaxLowLevel ? a2 : p.nMaxLowLevel;
        lowTarget = s->m_nRawLowLevel > upper ? upper : (s->m_nRawLowLevel > p.nMinLowLevel ? s->m_nRawLowLevel
                                                                                           : p.nMinLowLevel);
    }
    SmoothLow(p, s, lowTarget);
    SmoothHigh(p, s, HighLimit(p, p.nMinLowLevel + brightIdx));
    return true;
}

bool RefineLowLevelWithEV0(const HistLevelParams& p, HistLevelState* s, const int32_t* hist, int64_t count,
                           bool face, bool night) {
    if (!CheckRange(p, "RefineLowLevelWithEV0") || s == nullptr || hist == nullptr) return false;
    const int N = p.BinCount() - 1;
    const int64_t t = Threshold(count, DarkPct(p, face, night));
    int32_t k;
    if (hist[0] > t) {
        k = 0;
    } else {
        const int D = DarkIndex(hist, N, t);
        // k is the dark percentile index of this histogram. It is nMaxLowLevel when no bin passes
        // the threshold.
        k = D <= N ? D : p.nMaxLowLevel;
    }
    // A zero divisor makes r 0. Either way, r is raised to at least nMaxLowLevel.
    int32_t r = p.nDarkPointRefineWithEV0 != 0 ? k / p.nDarkPointRefineWithEV0 : 0;
    if (r < p.nMaxLowLevel) r = p.nMaxLowLevel;
    // Sets the level directly, with no smoothing step: the raw low level capped at r and floored
    // at nMinLowLevel.
    if (s->m_nRawLowLevel > r)
        s->m_nLowLevel = r;
    else
        s->m_nLowLevel = s->m_nRawLowLevel > p.nMinLowLevel ? s->m_nRawLowLevel : p.nMinLowLevel;
    return true;
}

bool ApplyLevelLUT(const CMultiChannelImage& src, CMultiChannelImage* dst, const int16_t* table, int tableLen,
                   int32_t low, int32_t high) {
    // The call is refused when writing in place or when the table is shorter than high - low + 1.
    // For example, low 16 and high 235 need 220 entries.
    if (dst == nullptr || dst == &src || src.m_pData == nullptr || table == nullptr || high < low ||
        (int64_t)high - low + 1 > tableLen) {
        printf("ApplyLevelLUT: refused (levels %d..%d, table of %d entries)\n", low, high, tableLen);
        return false;
    }
    const int w = src.m_nRight - src.m_nLeft, h = src.m_nBottom - src.m_nTop;
    // dst is reallocated to the source region's size with one channel, whatever it held before.
    if (!dst->Allocate(w, h, 1)) return false;
    dst->m_nBitDepth = 8;
    dst->m_nMaxValue = 255;
    dst->m_nMinValue = 0;
    // Each row reads only its own source row and writes only its own destination row, so rows can
    // run in parallel.
    xlqpar::ParallelForDynamic(xlqpar::DefaultTeamSize(), 0, h, 8, [&](int64_t y_, int) {
        const int y = (int)y_;
        const int16_t* s = src.GetRow(y);
        int16_t* d = dst->GetRow(y);
        for (int x = 0; x < w; ++x) {
            const int32_t v = s[(int64_t)x * src.m_nDim];
            // Only channel 0 of each source pixel is read. With low 16 and high 235: v = 10 reads
            // table[0], v = 240 reads table[219] and v = 100 reads table[84].
            d[x] = table[v < low ? 0 : (v > high ? high - low : v - low)];
        }
    });
    return true;
}

// Frame accumulators of the multi-frame denoise filter: plain and weighted 16-bit sums of a
// burst of aligned YUV420 frames, the boost gain taken from them, and the average written back
// plain or brightened (with the colour-kill table damping dark chroma).
#include <cmath>
#include <cstdio>

#include "fuse/core/FilterImageUtil.h"
#include "fuse/core/ParallelFor.h"
#include "fuse/denoise/MultiFrameYUVDNSFilter.h"

namespace {

// Largest total weight (1/16 units) whose 8-bit sums still fit 16 bits: 257 x 255 = 65535.
constexpr int kMaxAccumWeight = 257;

using xlqfilt::RegionH;
using xlqfilt::RegionW;

// Returns luma row r of the frame; the const is cast away only to call GetYRow, and the row is
// only read.
const uint8_t* LumaRow(const CYUV420Image* f, int r) { return const_cast<CYUV420Image*>(f)->GetYRow(r); }
// Chroma row r2 (the pairs of luma rows 2 r2 and 2 r2 + 1).
const uint8_t* ChromaRow(const CYUV420Image* f, int r2) { return const_cast<CYUV420Image*>(f)->GetUVRow(2 * r2); }

// Accepts frame counts 1 to 16 only; otherwise it prints the caller's name and fails, and the
// caller then leaves the accumulators untouched.
bool FrameCountOk(int n, const char* who) {
    if (n < 1 || n > 16) {
        printf("%s: frame count %d outside 1..16\n", who, n);
        return false;
    }
    return true;
}

// Sizes the two accumulators for frames of w x h; `first` allows a new size (the sums restart).
// False when the frame does not fit the sums already held or a buffer cannot be had.
bool SizeAccumulators(CBasicImageArray<unsigned short>& Y, CBasicImageArray<unsigned short>& UV, int w, int h,
                      bool first, const char* who) {
    // Accumulators already match a w x h frame: luma is one channel of w x h, chroma is two
    // interleaved channels of w/2 x h/2, which is w values per chroma row.
    const bool sized = Y.m_pData != nullptr && RegionW(&Y) == w && RegionH(&Y) == h && Y.m_nDim == 1 &&
                       UV.m_pData != nullptr && RegionW(&UV) == w / 2 && RegionH(&UV) == h / 2 && UV.m_nDim == 2;
    if (sized) return true;
    // Only the first frame may allocate, because reallocating would drop the sums gathered so far,
    // so a later frame of another size is rejected.
    if (!first) {
        printf("%s: a %d x %d frame does not match the accumulated frames\n", who, w, h);
        return false;
    }
    // If the luma buffer is allocated but the chroma one fails, the result is still false.
    return Y.Allocate(w, h, 1) && UV.Allocate(w / 2, h / 2, 2);
}

bool FrameOk(const CYUV420Image* f, const char* who) {
    // Both planes must exist, and chroma layout 2 is refused. SizeOutput likewise accepts only
    // layout 1 for the output.
    if (f == nullptr || f->m_pY == nullptr || f->m_pUV == nullptr || f->m_nChromaLayout == 2) {
        printf("%s: not a semi-planar YUV420 frame\n", who);
        return false;
    }
    const int w = RegionW(f), h = RegionH(f);
    // Even sizes of at least 2 give every 2x2 luma block one chroma pair, so w/2 x h/2 chroma
    // samples exist.
    if (w < 2 || h < 2 || (w & 1) || (h & 1)) {
        printf("%s: frame size %d x %d is not even\n", who, w, h);
        return false;
    }
    return true;
}

// The output frame takes the accumulator's size (reallocated only when its region differs).
bool SizeOutput(CYUV420Image* out, int w, int h, const char* who) {
    if (out == nullptr) {
        printf("%s: no output frame\n", who);
        return false;
    }
    // An output that already matches is reused as it is; otherwise it is allocated afresh as
    // semi-planar w x h.
    if (out->m_pData != nullptr && RegionW(out) == w && RegionH(out) == h && out->m_nChromaLayout == 1 &&
        out->m_pY != nullptr && out->m_pUV != nullptr)
        return true;
    return out->AllocateSemiPlanar(w, h);
}

inline uint8_t Clamp8(int64_t v) { return (uint8_t)(v < 0 ? 0 : (v > 255 ? 255 : v)); }

// Gain and clipping flag from the luma accumulator for a divisor `div` (frames, or weight).
struct GainResult {
    int gain;
    bool clipped;
};

}  // namespace

// Plain sum: frame 1 overwrites the buffers and later frames add to them. At most 16 frames x 255
// = 4080 per sample, so the 16-bit sums cannot wrap.
bool CMultiFrameYUVDNSFilter::AccumulateFrameYUV420(const CYUV420Image* pFrame) {
    if (!FrameOk(pFrame, "AccumulateFrameYUV420") || !FrameCountOk(m_nFrameNum, "AccumulateFrameYUV420"))
        return false;
    const int w = RegionW(pFrame), h = RegionH(pFrame);
    // The caller sets m_nFrameNum to the 1-based index of the frame being added, so it must be 1
    // for the first frame of a burst.
    const bool first = m_nFrameNum == 1;
    if (!SizeAccumulators(m_YAccumulator, m_UVAccumulator, w, h, first, "AccumulateFrameYUV420")) return false;
    for (int r = 0; r < h; ++r) {
        const uint8_t* s = LumaRow(pFrame, r);
        uint16_t* a = m_YAccumulator.GetRow(r);
        if (first)
            for (int x = 0; x < w; ++x) a[x] = s[x];
        else
            for (int x = 0; x < w; ++x) a[x] = (uint16_t)(a[x] + s[x]);
    }
    // Steps over luma rows two at a time, one chroma row per pair, and copies w interleaved chroma
    // bytes per row.
    for (int r = 0; r < h; r += 2) {
        const uint8_t* s = ChromaRow(pFrame, r / 2);
        uint16_t* a = m_UVAccumulator.GetRow(r / 2);
        if (first)
            for (int x = 0; x < w; ++x) a[x] = s[x];
        else
            for (int x = 0; x < w; ++x) a[x] = (uint16_t)(a[x] + s[x]);
    }
    return true;
}

// Weighted sum in 1/16 units: frame 1 always counts as 16, whatever nWeight is, and each later
// frame adds nWeight x sample.
bool CMultiFrameYUVDNSFilter::AccumulateFrameYUV420Weighted(const CYUV420Image* pFrame, int nWeight) {
    const char* who = "AccumulateFrameYUV420Weighted";
    if (!FrameOk(pFrame, who) || !FrameCountOk(m_nFrameNum, who)) return false;
    const bool first = m_nFrameNum == 1;
    const int wt = first ? 16 : nWeight;
    // The running weight may not pass 257, because 257 x 255 = 65535. For example, after 15 frames
    // at 16 the total is 240; a weight of 16 gives 256 and is taken, while 18 gives 258 and is
    // refused. The first frame skips this check.
    if (!first && (nWeight < 0 || (int64_t)m_nAccumWeight + nWeight > kMaxAccumWeight)) {
        printf("%s: weight %d on a total of %d would pass %d and wrap the sums\n", who, nWeight, m_nAccumWeight,
               kMaxAccumWeight);
        return false;
    }
    const int w = RegionW(pFrame), h = RegionH(pFrame);
    if (!SizeAccumulators(m_YAccumulator, m_UVAccumulator, w, h, first, who)) return false;
    const int team = xlqpar::DefaultTeamSize();
    // Rows are independent, so they are split across the team in chunks of 64. The lambdas only
    // read first, wt and w, and each writes only its own row.
    xlqpar::ParallelForDynamic(team, 0, h, 64, [&](int64_t r, int) {
        const uint8_t* s = LumaRow(pFrame, (int)r);
        uint16_t* a = m_YAccumulator.GetRow((int)r);
        if (first)
            for (int x = 0; x < w; ++x) a[x] = (uint16_t)(s[x] * 16);
        else
            for (int x = 0; x < w; ++x) a[x] = (uint16_t)(a[x] + wt * s[x]);
    });
    xlqpar::ParallelForDynamic(team, 0, h / 2, 64, [&](int64_t r2, int) {
        const uint8_t* s = ChromaRow(pFrame, (int)r2);
        uint16_t* a = m_UVAccumulator.GetRow((int)r2);
        if (first)
            for (int x = 0; x < w; ++x) a[x] = (uint16_t)(s[x] * 16);
        else
            for (int x = 0; x < w; ++x) a[x] = (uint16_t)(a[x] + wt * s[x]);
    });
    // The total weight restarts at 16 with each first frame, so it always matches the sums held.
    m_nAccumWeight = first ? 16 : m_nAccumWeight + wt;
    return true;
}

namespace {

// Boost gain from the luma accumulator: divisor `div` turns the sums into a mean, the gain is
// limited to `cap`; `useLow` adds the exclusive lower bound of the weighted form.
GainResult AccumulatedGain(const CBasicImageArray<unsigned short>& acc, int div, int cap, bool useLow, int low,
                           int thre, int target) {
    const int w = RegionW(&acc), h = RegionH(&acc);
    float s = 0.0f;
    uint32_t mx = 0;
    if (acc.m_pData != nullptr)
        for (int r = 0; r < h; ++r) {
            const uint16_t* a = acc.GetRow(r);
            for (int x = 0; x < w; ++x) {
                s += (float)a[x];
                if (a[x] > mx) mx = a[x];
            }
        }
    const bool empty = acc.m_pData == nullptr || w <= 0 || h <= 0;
    // Divides by the pixel count and div, so the mean is in 8-bit luma units. For example, 4
    // frames with a sum of 400 per pixel give 100.
    const float mean = empty ? 0.0f : s / (float)((int64_t)w * h * div);
    printf("MeanY=%f\t", (double)mean);
    // A gain of 128 is unity (1/128 units) and is kept when the mean is out of range or nothing
    // was accumulated.
    int gain = 128;
    const bool inRange = useLow ? ((float)low < mean && mean < (float)thre) : mean < (float)thre;
    if (!empty && inRange) {
        if (mean == 0.0f) {
            gain = cap;
        } else {
            // Gain that lifts the mean to target, truncated. For example, target 100 and mean 50
            // give 256 (x2), limited to cap.
            const double g = std::trunc((double)target * 128.0 / (double)mean);
            gain = g > (double)cap ? cap : (int)g;
        }
    }
    // Predicts the brightest boosted pixel in 1/128 units, then rounds with +64 >> 7. For example,
    // mx 1020, div 4 and gain 256 give q 65280 and maxY 510.
    const uint32_t q = div == 0 ? 0u : ((uint32_t)gain * mx) / (uint32_t)div;
    const uint32_t maxY = (q + 64u) >> 7;
    printf("nAutoBoostGain=%d maxY=%d\n", gain, (int)maxY);
    // Clipped only when that pixel would pass 255 and the gain actually brightens.
    return GainResult{gain, maxY > 255 && gain > 128};
}

}  // namespace

bool CMultiFrameYUVDNSFilter::ComputeAccumulatedBoostGain() {
    if (!FrameCountOk(m_nFrameNum, "ComputeAccumulatedBoostGain")) return false;
    // The cap grows with the square root of the frame count: 4 frames give 512 (x4), and 16 frames
    // give 1024 (x8).
    const int cap = (int)(std::sqrt((double)m_nFrameNum) * 256.0);
    const GainResult g = AccumulatedGain(m_YAccumulator, m_nFrameNum, cap, false, 0, nAutoBoostMeanYThre,
                                         nAutoBoostMeanYTarget);
    nAutoBoostGain = g.gain;
    // The flag is both stored and returned, and the gain is kept for the boosted output.
    m_bBoostClipped = g.clipped ? 1 : 0;
    return g.clipped;
}

bool CMultiFrameYUVDNSFilter::ComputeWeightedAccumulatedBoostGain() {
    if (!FrameCountOk(m_nFrameNum, "ComputeWeightedAccumulatedBoostGain")) return false;
    // The cap still comes from the frame count, while the mean divides by the accumulated weight;
    // the mean must lie strictly above nBoostTargetLow.
    const int cap = (int)(std::sqrt((double)m_nFrameNum) * 256.0);
    const GainResult g = AccumulatedGain(m_YAccumulator, m_nAccumWeight, cap, true, nBoostTargetLow,
                                         nAutoBoostMeanYThre, nAutoBoostMeanYTarget);
    nAutoBoostGain = g.gain;
    m_bBoostClipped = g.clipped ? 1 : 0;
    return g.clipped;
}

namespace {

// Average of the accumulators divided by `div` into a semi-planar frame.
bool AccumToFrame(const CBasicImageArray<unsigned short>& Y, const CBasicImageArray<unsigned short>& UV, int div,
                  CYUV420Image* out, const char* who) {
    if (Y.m_pData == nullptr || UV.m_pData == nullptr) {
        printf("%s: nothing accumulated\n", who);
        return false;
    }
    const int w = RegionW(&Y), h = RegionH(&Y);
    if (!SizeOutput(out, w, h, who)) return false;
    // A 16.16 reciprocal of the divisor, truncated; a divisor of 0 gives luma 0 and chroma 128
    // everywhere.
    const uint32_t d = div == 0 ? 0u : (uint32_t)(65536 / div);
    for (int r = 0; r < h; ++r) {
        const uint16_t* a = Y.GetRow(r);
        uint8_t* o = out->m_pY + (int64_t)r * out->m_nYStride;
        for (int x = 0; x < w; ++x) {
            // Rounds by adding half before the shift. For example, div 3 (d 21845) and a sum of
            // 765 give 255.
            const uint32_t v = ((uint32_t)a[x] * d + 32768u) >> 16;
            o[x] = (uint8_t)(v > 255 ? 255 : v);
        }
    }
    // Chroma sums are centred on 128 x div, so only the signed offset is scaled before 128 is
    // added back; the product needs 64 bits because the offset can be negative.
    const int32_t mid = 128 * div;
    for (int j = 0; j < h / 2; ++j) {
        const uint16_t* a = UV.GetRow(j);
        uint8_t* o = out->m_pUV + (int64_t)j * out->m_nUVStride;
        for (int x = 0; x < w; ++x) {
            const int64_t v = (int64_t)d * ((int32_t)a[x] - mid);
            o[x] = Clamp8(128 + (v + 32768) / 65536);
        }
    }
    return true;
}

// The average brightened by gain G (1/128 units) in 2x2 blocks, chroma damped by the colour-kill
// factor of the block's luma before the boost when `kill` is set.
bool AccumToBoostedFrame(const CBasicImageArray<unsigned short>& Y, const CBasicImageArray<unsigned short>& UV,
                         int div, int G, bool kill, const int32_t* killLut, CYUV420Image* out, const char* who) {
    if (Y.m_pData == nullptr || UV.m_pData == nullptr) {
        printf("%s: nothing accumulated\n", who);
        return false;
    }
    const int w = RegionW(&Y), h = RegionH(&Y);
    // 2x2 blocks read row j+1 and column x+1, so odd sizes are refused before any write.
    if ((w & 1) || (h & 1)) {
        printf("%s: accumulator size %d x %d is not even\n", who, w, h);
        return false;
    }
    if (!SizeOutput(out, w, h, who)) return false;
    // Combines gain/128 and 1/div into one 16.16 factor, G x 512 / div. For example, G 256 and div
    // 4 give 32768, so a sum of 400 (mean 100) becomes 200.
    const int64_t l = div == 0 ? 0 : ((int64_t)G * 512) / div;
    // The inverse gain lets the kill index use the luma from before the boost.
    const int64_t r = G == 0 ? 0 : 65536 / G;
    const int64_t mid = 128 * (int64_t)div;
    for (int j = 0; j < h; j += 2) {
        const uint16_t* a0 = Y.GetRow(j);
        const uint16_t* a1 = Y.GetRow(j + 1);
        // The block's one chroma row; c[x] and c[x+1] are its two interleaved samples.
        const uint16_t* c = UV.GetRow(j / 2);
        uint8_t* o0 = out->m_pY + (int64_t)j * out->m_nYStride;
        uint8_t* o1 = o0 + out->m_nYStride;
        uint8_t* oc = out->m_pUV + (int64_t)(j / 2) * out->m_nUVStride;
        for (int x = 0; x < w; x += 2) {
            uint32_t ys[4];
            const uint16_t in[4] = {a0[x], a0[x + 1], a1[x], a1[x + 1]};
            for (int i = 0; i < 4; ++i) {
                const uint32_t v = ((uint32_t)l * in[i] + 32768u) >> 16;
                ys[i] = v > 255 ? 255 : v;
            }
            o0[x] = (uint8_t)ys[0];
            o0[x + 1] = (uint8_t)ys[1];
            o1[x] = (uint8_t)ys[2];
            o1[x + 1] = (uint8_t)ys[3];
            // The kill factor is in 1/256 units, and 256 leaves chroma unchanged.
            int64_t k = 256;
            if (kill) {
                // Four boosted values x 65536/G >> 11 give the block's mean luma before the boost.
                // For example, ys of 200 each with G 256 give 800 x 256 >> 11 = 100. Luma clipped
                // at 255 lowers the index.
                int64_t idx = ((int64_t)(ys[0] + ys[1] + ys[2] + ys[3]) * r) >> 11;
                idx = idx < 0 ? 0 : (idx > 255 ? 255 : idx);
                k = killLut[idx];
            }
            for (int ch = 0; ch < 2; ++ch) {
                const int64_t du = (int64_t)c[x + ch] - mid;
                const int64_t v = k == 256 ? 128 + (l * du + 32768) / 65536
                                           : 128 + (k * ((l * du + 128) / 256) + 32768) / 65536;
                oc[x + ch] = Clamp8(v);
            }
        }
    }
    return true;
}

}  // namespace

bool CMultiFrameYUVDNSFilter::AccumulatorToYUV420(CYUV420Image* pOut) {
    if (!FrameCountOk(m_nFrameNum, "AccumulatorToYUV420")) return false;
    return AccumToFrame(m_YAccumulator, m_UVAccumulator, m_nFrameNum, pOut, "AccumulatorToYUV420");
}

bool CMultiFrameYUVDNSFilter::WeightedAccumulatorToYUV420(CYUV420Image* pOut) {
    // No frame-count check here, because the divisor is the accumulated weight.
    return AccumToFrame(m_YAccumulator, m_UVAccumulator, m_nAccumWeight, pOut, "WeightedAccumulatorToYUV420");
}

bool CMultiFrameYUVDNSFilter::AccumulatorToBoostedYUV420(CYUV420Image* pOut) {
    // The table is rebuilt on every call, before the frame count is checked.
    int32_t kill[256];
    BuildColorKillLUT(kill);
    if (!FrameCountOk(m_nFrameNum, "AccumulatorToBoostedYUV420")) return false;
    return AccumToBoostedFrame(m_YAccumulator, m_UVAccumulator, m_nFrameNum, nAutoBoostGain, bColorKillEnable != 0,
                               kill, pOut, "AccumulatorToBoostedYUV420");
}

// Same as the plain boosted output, but divides by the accumulated weight and has no frame-count
// check.
bool CMultiFrameYUVDNSFilter::WeightedAccumulatorToBoostedYUV420(CYUV420Image* pOut) {
    int32_t kill[256];
    BuildColorKillLUT(kill);
    return AccumToBoostedFrame(m_YAccumulator, m_UVAccumulator, m_nAccumWeight, nAutoBoostGain,
                               bColorKillEnable != 0, kill, pOut, "WeightedAccumulatorToBoostedYUV420");
}

// Temporal fusion of a frame group at one wavelet level: per-frame squared differences against
// the reference, 9-tap smoothing over a ring of rows, combine weights blended with the stored
// ones, weighted means written into frame 0, the noise-coefficient map, and the frame update.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "fuse/denoise/NLMFast.h"
#include "fuse/denoise/NLMKernelUtil.h"
#include "fuse/core/ImageAlloc.h"
#include "fuse/core/ParallelFor.h"

using namespace nlmkernel;

namespace {

// Clamps only the top. Callers pass squares or their non-negative quotients.
inline uint16_t ClampU16(int64_t v) { return (uint16_t)(v > 65535 ? 65535 : v); }

// Both tap sets sum to 16, so a row pass and a column pass together weigh 256. ColumnSum's >> 8
// undoes exactly that.
constexpr int kTap9[9] = {1, 2, 2, 2, 2, 2, 2, 2, 1};
constexpr int kTap5[5] = {2, 3, 6, 3, 2};

// Ring slots are pixel-major: pixel x owns N consecutive groups of m channels, so a slot pointer
// plus N * x * m reaches its group. Slot pointers differ by multiples of m.
template <int N>
void RowSum(const uint16_t* in, uint32_t* slot, int m, int W, const int* taps) {
    constexpr int r = N / 2;
    for (int x = 0; x < W; ++x) {
        uint32_t* o = slot + (int64_t)N * x * m;
        // Pixels at least r from both ends take their taps straight from the row. Edge pixels go
        // through Reflect for every tap.
        if (x >= r && x + r < W) {
            // Inside the row: no mirrored taps.
            const uint16_t* p = in + (int64_t)(x - r) * m;
            for (int j = 0; j < m; ++j) {
                uint32_t s = 0;
                // At most 16 times 65535, so the row sum fits uint32.
                for (int t = 0; t < N; ++t) s += (uint32_t)taps[t] * p[(int64_t)t * m + j];
                o[j] = s;
            }
            continue;
        }
        for (int j = 0; j < m; ++j) {
            uint32_t s = 0;
            for (int t = -r; t <= r; ++t) s += (uint32_t)taps[t + r] * in[(int64_t)Reflect(x + t, W) * m + j];
            o[j] = s;
        }
    }
}

template <int N>
void ColumnSum(const uint32_t* const* slots, uint16_t* out, int m, int W, const int* taps, uint32_t round) {
    // Reads the N slots for pixel x and channel j. No more than 16 channels are computed per
    // pixel.
    for (int x = 0; x < W; ++x)
        for (int j = 0; j < m && j < 16; ++j) {
            uint32_t s = round;
            for (int t = 0; t < N; ++t) s += (uint32_t)taps[t] * slots[t][(int64_t)N * x * m + j];
            // The total tap weight is 256, so the result stays within 0..65535. round is 0 for the
            // 9-tap form (truncating) and 128 for the 5-tap form (rounding).
            out[(int64_t)x * m + j] = (uint16_t)(s >> 8);
        }
}

}  // namespace

void CNLMDNSFilter7x7::TemporalSquaredDiffRows(const int16_t* const* rows, uint16_t* out, int step, int W, int n,
                                               int shift) {
    // One distance per frame other than 0, interleaved per pixel: channel k - 1 compares frame k
    // with frame 0.
    const int m = n - 1;
    for (int k = 1; k < n; ++k)
        for (int x = 0; x < W; ++x) {
            // Only the first sample of each pixel is compared; step skips the rest.
            const int64_t d = (int64_t)rows[k][(int64_t)x * step] - rows[0][(int64_t)x * step];
            out[(int64_t)x * m + k - 1] = ClampU16((d * d) >> (shift & 31));
        }
}

void CNLMDNSFilter7x7::TemporalSquaredDiffRows8(const uint8_t* const* rows, uint16_t* out, int W, int n) {
    const int m = n - 1;
    for (int k = 1; k < n; ++k)
        for (int x = 0; x < W; ++x) {
            const int32_t d = (int32_t)rows[k][x] - rows[0][x];
            // Byte differences square to at most 65025, so no clamp is needed.
            out[(int64_t)x * m + k - 1] = (uint16_t)(d * d);
        }
}

void CNLMDNSFilter7x7::TemporalSquaredDiffRowsH(const int16_t* const* rows, uint16_t* out, int W, int n) {
    const int m = n - 1;
    for (int k = 1; k < n; ++k)
        for (int x = 0; x < W; ++x) {
            int64_t s = 0;
            for (int c = 0; c < 3; ++c) {
                // Compares all three H channels. Each square is halved before summing.
                const int64_t d = (int64_t)rows[k][(int64_t)x * 3 + c] - rows[0][(int64_t)x * 3 + c];
                s += (d * d) >> 1;
            }
            // Averages the three halved squares. Differences 10, 20 and 0 give 50 + 200 + 0 = 250
            // and a distance of 83.
            out[(int64_t)x * m + k - 1] = ClampU16(s / 3);
        }
}

void CNLMDNSFilter7x7::TemporalDistanceRowSum9(const uint16_t* in, uint32_t* slot, int m, int W) {
    // 9-tap horizontal pass into one ring slot. The matching column pass truncates.
    RowSum<9>(in, slot, m, W, kTap9);
}
void CNLMDNSFilter7x7::TemporalDistanceColumnSum9(const uint32_t* const* slots, uint16_t* out, int m, int W) {
    ColumnSum<9>(slots, out, m, W, kTap9, 0);
}
void CNLMDNSFilter7x7::TemporalDistanceRowSum5(const uint16_t* in, uint32_t* slot, int m, int W) {
    RowSum<5>(in, slot, m, W, kTap5);
}
void CNLMDNSFilter7x7::TemporalDistanceColumnSum5(const uint32_t* const* slots, uint16_t* out, int m, int W) {
    // The 5-tap column pass adds 128, so it rounds before the >> 8.
    ColumnSum<5>(slots, out, m, W, kTap5, 128);
}

void CNLMDNSFilter7x7::MaskedColumnSumU16(const uint16_t* in, uint32_t* out, int m, int rows, const int32_t* mask,
                                          int r, uint32_t total) {
    // Runs along index i over count entries of m interleaved channels. Taps past either end repeat
    // the end entry rather than mirroring it.
    for (int i = 0; i < rows; ++i)
        for (int j = 0; j < m; ++j) {
            uint32_t s = 0;
            for (int k = -r; k <= r; ++k) {
                int src = i + k;
                src = src < 0 ? 0 : (src > rows - 1 ? rows - 1 : src);
                s += (uint32_t)mask[k + r] * in[(int64_t)src * m + j];
            }
            // Scaled by 16 to keep four fractional bits. Mask {1,2,1} on 10, 20, 30 gives 80 at
            // the middle and (80 << 4) / 4 = 320, that is 20 times 16. A zero mask total gives 0.
            out[(int64_t)i * m + j] = total == 0 ? 0 : (s << 4) / total;
        }
}

void CNLMDNSFilter7x7::MaskedColumnSumU32(const uint32_t* const* rows, uint16_t* out, int m, int nRows,
                                          const int32_t* mask, int r, uint32_t total) {
    for (int i = 0; i < nRows; ++i)
        for (int j = 0; j < m; ++j) {
            int64_t s = 0;
            // rows[k] is the k-th of the 2r + 1 entries. The sum is taken in 64 bits.
            for (int k = 0; k <= 2 * r; ++k) s += (int64_t)rows[k][(int64_t)i * m + j] * mask[k];
            // Divides by the mask total and drops the four fractional bits, then saturates to 16
            // bits.
            const uint64_t q = total == 0 ? 0 : ((uint64_t)s / total) >> 4;
            out[(int64_t)i * m + j] = (uint16_t)(q > 65535 ? 65535 : q);
        }
}

namespace {

// Reciprocal h of the distance scale g (steps shared by the weight update and the 8-bit maps).
int32_t TrimmedReciprocal(const uint16_t* dist, int m, int T) {
    // S, lo and hi are the sum, least and greatest of the m distances. The least and greatest are
    // trimmed away when m is at least 3.
    int64_t S = 0;
    int32_t lo = dist[0], hi = dist[0];
    for (int k = 0; k < m; ++k) {
        S += dist[k];
        if (dist[k] < lo) lo = dist[k];
        if (dist[k] > hi) hi = dist[k];
    }
    int32_t g;
    if (m >= 3) {
        // Trimmed mean. For distances 100, 200, 300, 400 and T = 500: t = (1000 - 100 - 400) / 2 =
        // 250. hi is below T, so g = (250 + 400) / 2 = 325 and h = 32768 / 325 = 100.
        const int32_t t = (int32_t)((S - lo - hi) / (m - 2));
        if (hi < T)
            g = (t + hi) / 2;
        else if (t < T)
            g = (t + lo) / 2;
        else
            g = lo < T ? lo : T;
    } else if (m == 2) {
        // T reaches 2^31 - 1 (a saturated noise strength): the sums are formed in 64 bits.
        if (T > 2 * hi)
            g = (int32_t)(((int64_t)hi + T) >> 1);
        else if (T > 2 * lo)
            g = (int32_t)(((int64_t)lo + T) >> 1);
        else if (T > hi)
            g = (lo + hi) >> 1;
        else
            g = lo < T ? lo : T;
    } else {
        // A single distance d: the midpoint of d and T when T exceeds 2d, otherwise the lesser of
        // d and T.
        const int32_t d = dist[0];
        g = T > 2 * d ? (int32_t)(((int64_t)d + T) / 2) : (d < T ? d : T);
    }
    // A zero scale gives 32768, the same as g = 1.
    return g > 0 ? 32768 / g : 32768;
}

}  // namespace

void CNLMDNSFilter7x7::TrimmedSum(const uint16_t* dist, uint8_t* weights, int m, int T, int b) {
    // No other frames means no weights to update.
    if (m <= 0) return;
    const int32_t h = TrimmedReciprocal(dist, m, T);
    for (int k = 0; k < m; ++k) {
        // q is roughly the distance over the scale g, in whole steps.
        const int64_t q = ((int64_t)dist[k] * h) >> 15;
        const int32_t w = weights[k];
        // Beyond seven steps the target is 0, so the stored weight just shrinks by b / 16.
        if (q > 7) {
            weights[k] = (uint8_t)((w * b) >> 4);
        } else {
            // The target halves per step from 128. The stored weight w moves toward it, keeping (w
            // - tgt) * b / 16 of the gap. b = 0 gives the target outright. For distance 650 with h
            // = 100: q = 1 and the target is 64; stored 128 with b = 8 becomes 64 + 32 = 96.
            const int32_t tgt = 1 << (7 - q);
            weights[k] = (uint8_t)(w < tgt ? tgt - (((tgt - w) * b) >> 4) : tgt + (((w - tgt) * b) >> 4));
        }
    }
}

// The products pass 64 bits with a saturated radial gain (CombineT times ((2^31 - 1)^2 + 64) >> 7):
// they are formed in 128 bits and each step is held at the int64 range, which keeps the sign and
// leaves a magnitude that every caller holds at the int32 range anyway.
int64_t CNLMDNSFilter7x7::FusionNoiseStrength(int32_t v, int combineT, int32_t x, int32_t y) const {
    // The luma is clamped to a byte. Its top three bits pick a table interval and the low five
    // bits interpolate, so entries 0..8 are read. For v = 100, i = 3 and f = 4: L = (4 * t[4] + 28
    // * t[3]) >> 5.
    v = v < 0 ? 0 : (v > 255 ? 255 : v);
    const int32_t i = v >> 5, f = v & 31;
    const int64_t L = ((int64_t)f * m_nLumaNoiseTable[i + 1] + (int64_t)(32 - f) * m_nLumaNoiseTable[i]) >> 5;
    // Strength is combineT times L squared, with two rounded shifts of 7.
    int64_t T = nlmfast::SatS64(((__int128)combineT * ((L * L + 64) >> 7) + 64) >> 7);
    if (m_bRadiusGainEnable == 1) {
        const int64_t G = RadialGain(x, y);
        // With radius gain enabled, the strength is scaled again by the square of the radial gain
        // at (x, y), in the same fixed point.
        T = nlmfast::SatS64(((__int128)T * ((G * G + 64) >> 7) + 64) >> 7);
    }
    return T;
}

void CNLMDNSFilter7x7::TemporalFuseRowsAny(const int16_t* const* rows, const int16_t* const* hRows, int16_t* hOut,
                                           int16_t* const* detailRows, const int16_t* const* hDetailRows,
                                           const uint16_t* dist, uint8_t* weightsRow, uint8_t* noiseRow, int16_t* out,
                                           int ch, int W, int n, int combineT, int prevCoef, int shift, int yPos,
                                           bool pre2D) {
    const int m = n - 1;
    const int s = shift & 31;
    for (int x = 0; x < W; ++x) {
        // The strength uses frame 0's first channel at this level, scaled by the shift. The column
        // coordinate is x << s, matching yPos.
        const int64_t T = FusionNoiseStrength(rows[0][(int64_t)x * ch] >> s, combineT, (int32_t)((uint32_t)x << s), yPos);
        uint8_t* w = weightsRow + (int64_t)x * m;
        // Weights are updated in weightsRow in place. A strength of zero or less clears them.
        if (m > 0) {
            if (T > 0)
                TrimmedSum(dist + (int64_t)x * m, w, m, nlmfast::SatS32(T), prevCoef);
            else
                memset(w, 0, (size_t)m);
        }
        int32_t we[16];
        // Frame 0 always weighs 128. wsum and sq start with its weight and its square.
        int64_t wsum = 128, sq = 16384;
        for (int k = 1; k < n; ++k) {
            // Optional per-frame gain, applied as a rounded fraction of 128.
            we[k] = m_bFrameWeightEnable ? (m_nFrameWeight[k - 1] * (int32_t)w[k - 1] + 64) >> 7 : w[k - 1];
            wsum += we[k];
            sq += (int64_t)we[k] * we[k];
        }
        // Weighted mean with frame 0 at 128, divided by truncation. Two frames with weight 64 and
        // samples 100 and 130 give (12800 + 8320) / 192 = 110.
        auto mean = [&](auto sample) {
            int64_t acc = 128 * (int64_t)sample(0);
            for (int k = 1; k < n; ++k) acc += (int64_t)we[k] * sample(k);
            return (int32_t)nlmfast::DivTrunc(acc, wsum);
        };
        int32_t mc[3];
        // Every channel of the pixel is averaged with the same weights. RunFusion holds ch at
        // 1..3.
        for (int c = 0; c < ch; ++c) mc[c] = mean([&](int k) { return rows[k][(int64_t)x * ch + c]; });
        int32_t coef;
        int32_t gain = 128;
        int32_t y0 = mc[0];
        if (pre2D) {
            // The detail images' weighted mean is read, and then the detail sample of every frame
            // is cleared at this pixel.
            const int32_t dm = mean([&](int k) { return detailRows[k][x]; });
            for (int k = 0; k < n; ++k) detailRows[k][x] = 0;
            // coef is 128 when only frame 0 weighs (wsum 128) and 64 when wsum is 256.
            coef = (int32_t)(16384 / wsum);
            if (m_bNoiseCoefAddBackEnable) {
                const int32_t div = 128 - m_nNoiseCoefThre;
                // The add-back gain grows as coef falls below 128, scaled by 128 - threshold.
                // Threshold 0 with coef 64 gives 64. A threshold of 128 gives gain 0.
                gain = div == 0 ? 0 : (int32_t)(((int64_t)(128 - coef) << 7) / div);
            }
            // The fused luma gets back the detail mean scaled by gain / 128. The gain defaults to
            // 128, the full detail.
            y0 = mc[0] + (int32_t)(((int64_t)gain * dm) / 128);
        } else {
            // Without details, coef is 128 times the sum of squared weights over the squared
            // weight sum. One frame gives 128, and two equal weights give 64.
            coef = (int32_t)nlmfast::DivTrunc(128 * sq, wsum * wsum);
        }
        // Only the first channel is clamped, to 0..m_nMaxY. The other channels are narrowed as
        // they are.
        out[(int64_t)x * ch] = (int16_t)(y0 < 0 ? 0 : (y0 > m_nMaxY ? m_nMaxY : y0));
        for (int c = 1; c < ch; ++c) out[(int64_t)x * ch + c] = (int16_t)mc[c];
        if (hRows != nullptr) {
            for (int c = 0; c < 3; ++c) {
                // H channels are fused with the same weights and written to hOut. With details,
                // their own detail means are added back with the same gain.
                int32_t hv = mean([&](int k) { return hRows[k][(int64_t)x * 3 + c]; });
                if (pre2D)
                    hv += (int32_t)(((int64_t)gain * mean([&](int k) { return hDetailRows[k][(int64_t)x * 3 + c]; })) /
                                    128);
                hOut[(int64_t)x * 3 + c] = (int16_t)hv;
            }
            // The coefficient is floored at 1 only on the rows that carry H channels.
            if (coef < 1) coef = 1;
        }
        noiseRow[x] = (uint8_t)coef;
    }
}

namespace {

// Makes img W x H with m channels, stride W; a buffer smaller than W x H x m samples + 128 bytes is
// replaced from the pool (not counted in the usage counters; the image is left empty when the
// pool fails). Not cleared.
template <typename T>
bool SizeUncountedImage(CBasicImageArray<T>& img, int W, int H, int m, const char* name, const char* what) {
    // The buffer asked for holds all samples plus 128 spare bytes.
    if (PrepareImageBuffer(&img, W, H, m, (uint64_t)W * H * (uint64_t)m * sizeof(T) + 128, false)) return true;
    XlqLogError("%s: no memory for the %s", name, what);
    return false;
}

// Noise-coefficient map of W x H, stride W; a buffer below W x H + 128 bytes is replaced from the
// pool and counted in the usage counters. Not cleared.
bool PrepareNoiseMap(CGrayImage& noise, int W, int H, const char* name) {
    const uint64_t needN = (uint64_t)W * H + 128;
    // The buffer is kept when it is large enough. Otherwise an owned buffer is freed and uncounted
    // before a new one is drawn; an external buffer is only dropped.
    if (noise.m_pData == nullptr || noise.m_nBufferSize < needN) {
        if (noise.m_pData != nullptr && !noise.m_bExternal) {
            MemPool::Free(noise.m_pData);
            MemUsageSub((size_t)noise.m_nBufferSize);
        }
        // The old pointer is cleared first, so a failed allocation leaves an empty map rather than
        // a freed pointer.
        noise.m_pData = nullptr;
        noise.m_nBufferSize = 0;
        void* p = MemPool::Alloc((size_t)needN);
        if (p == nullptr) {
            XlqLogError("%s: no memory for the noise-coefficient map", name);
            return false;
        }
        noise.m_pData = static_cast<unsigned char*>(p);
        noise.m_nBufferSize = needN;
        noise.m_bExternal = false;
        MemUsageAdd((size_t)needN);
    }
    // The layout is set even when the buffer is reused, so the map is always W x H with stride W.
    noise.SetLayout(W, H, 1, W);
    return true;
}

// Weights image of W x H x (n - 1) and noise-coefficient map of W x H; *pPrev becomes 0 when the
// weights are reset.
bool PrepareFusionImages(CBasicImageArray<unsigned char>& weights, CGrayImage& noise, int W, int H, int n,
                         int* pPrev, const char* name) {
    const int m = n - 1;
    // Weights are rebuilt when the image is smaller than the frames, has another frame count, or
    // has no data.
    if (RegionW(weights) < W || RegionH(weights) < H || weights.m_nDim != m || weights.m_pData == nullptr) {
        if (!SizeUncountedImage(weights, W, H, m, name, "weights image")) return false;
        memset(weights.m_pData, 0, (size_t)((uint64_t)W * H * (uint64_t)m));
        *pPrev = 0;
    }
    return PrepareNoiseMap(noise, W, H, name);
}

// Ring of nine horizontally smoothed distance rows.
struct TemporalRing {
    // sq holds one row of squared differences. ring holds nine horizontally summed rows in
    // RowSum's pixel-major layout.
    uint16_t* sq = nullptr;
    uint32_t* ring = nullptr;
    int m = 0, W = 0;
    ~TemporalRing() {
        delete[] sq;
        delete[] ring;
    }
    bool Init(int w, int mm) {
        W = w;
        m = mm;
        // With no other frames, one element is still allocated, so the arrays are never of size
        // zero.
        sq = new (std::nothrow) uint16_t[(size_t)((int64_t)W * (m > 0 ? m : 1))];
        ring = new (std::nothrow) uint32_t[(size_t)((int64_t)9 * W * (m > 0 ? m : 1))];
        return sq != nullptr && ring != nullptr;
    }
    // Row r lands in slot r mod 9. Any nine consecutive rows therefore occupy distinct slots.
    uint32_t* Slot(int row) const { return ring + (int64_t)(row % 9) * m; }
    // Vertical pass for output row y of an image of H rows into out.
    void Column(int y, int H, uint16_t* out) const {
        const uint32_t* t[9];
        // Output row y needs rows y - 4..y + 4, reflected at the image edges. All nine must
        // already have been loaded into the ring.
        for (int k = 0; k < 9; ++k) t[k] = Slot(Reflect(y + k - 4, H));
        CNLMDNSFilter7x7::TemporalDistanceColumnSum9(t, out, m, W);
    }
};

struct FusionSets {
    // Each pointer is to an array of n images, one per frame. Unneeded sets are null.
    CMultiChannelImage* frames;
    CMultiChannelImage* h;
    CMultiChannelImage* details;
    CMultiChannelImage* hDetails;
};

template <typename T>
bool SetCovers(T* set, int n, int dim, int W, int H) {
    // True only if each of the n images has dim channels covering W x H.
    for (int k = 0; k < n; ++k)
        if (!Covers(set[k], dim, W, H)) return false;
    return true;
}

}  // namespace

namespace {

bool RunFusion(CNLMDNSFilter7x7& f, const FusionSets& sets, CBasicImageArray<unsigned char>& weights,
               CGrayImage& noise, int combineT, int prevCoef, int n, int shift, bool level0, bool pre2D,
               int hDistWeight, const char* name, const CBasicImageArray<unsigned short>* distImg = nullptr) {
    CMultiChannelImage* frames = sets.frames;
    // Sixteen frames at most, as every per-frame array here has 16 entries.
    if (frames == nullptr || n < 1 || n > 16) {
        XlqLogError("%s: %d frames refused (1 to 16)", name, n);
        return false;
    }
    // The fused luma clamp comes from frame 0. It is copied into every band's local filter below.
    f.m_nMaxY = frames[0].m_nMaxValue;
    const int ch = frames[0].m_nDim, W = RegionW(frames[0]), H = RegionH(frames[0]);
    // The ring of smoothed distances reads four pixels and rows on each side (at least 5 x 8); the
    // forms given a distance image fuse each row from that row alone.
    const int minW = distImg != nullptr ? 1 : 5, minH = distImg != nullptr ? 1 : 8;
    if (ch < 1 || ch > 3 || W < minW || H < minH || !SetCovers(frames, n, ch, W, H)) {
        XlqLogError("%s: frames %d x %d x %d refused (1 to 3 channels, at least %d x %d, all alike)", name, W, H, ch,
                    minW, minH);
        return false;
    }
    // Level 0 needs H images. The detail forms need detail images, and both together need H detail
    // images.
    if ((level0 && (sets.h == nullptr || !SetCovers(sets.h, n, 3, W, H))) ||
        (pre2D && (sets.details == nullptr || !SetCovers(sets.details, n, 1, W, H))) ||
        (level0 && pre2D && (sets.hDetails == nullptr || !SetCovers(sets.hDetails, n, 3, W, H)))) {
        XlqLogError("%s: H or detail images missing or smaller than %d x %d", name, W, H);
        return false;
    }
    const int m = n - 1;
    // A given distance image must hold one channel per frame other than 0 over the whole frame.
    if (distImg != nullptr && m > 0 && !Covers(*distImg, m, W, H)) {
        XlqLogError("%s: distance image is not %d channels covering %d x %d", name, m, W, H);
        return false;
    }
    // H distances are built only at level 0 with details, a positive H weight and no distance
    // image.
    const bool useH = distImg == nullptr && level0 && pre2D && hDistWeight > 0;
    // Row bands over the team. Frame 0 (and H[0]) is fused in place, so each band takes the
    // unfiltered rows of its neighbours (4 above, 4 below) before any band writes.
    const int bands = BandCount(H, 16);
    const int64_t rowLen = (int64_t)W * ch, hLen = (int64_t)W * 3;
    struct Band {
        TemporalRing ringY, ringH;
        uint16_t* dist = nullptr;
        uint16_t* distH = nullptr;
        int16_t* edge = nullptr;
        int16_t* edgeH = nullptr;
        ~Band() {
            delete[] dist;
            delete[] distH;
            delete[] edge;
            delete[] edgeH;
        }
    };
    // All scratch is allocated before the weights and noise map are prepared and before any image
    // is written.
    std::vector<Band> band((size_t)bands);
    bool scratchOk = true;
    for (Band& bd : band) {
        bd.dist = new (std::nothrow) uint16_t[(size_t)((int64_t)W * (m > 0 ? m : 1))];
        bd.edge = new (std::nothrow) int16_t[(size_t)(8 * rowLen)];
        scratchOk = scratchOk && bd.dist != nullptr && bd.edge != nullptr && bd.ringY.Init(W, m);
        if (useH) {
            bd.distH = new (std::nothrow) uint16_t[(size_t)((int64_t)W * m)];
            bd.edgeH = new (std::nothrow) int16_t[(size_t)(8 * hLen)];
            scratchOk = scratchOk && bd.distH != nullptr && bd.edgeH != nullptr && bd.ringH.Init(W, m);
        }
    }
    if (!scratchOk) {
        XlqLogError("%s: no memory for the distance rows", name);
        return false;
    }
    // This may reset prevCoef to 0, so every band then fuses with fresh target weights.
    if (!PrepareFusionImages(weights, noise, W, H, n, &prevCoef, name)) return false;
    for (int i = 0; i < bands; ++i) {
        const int y0 = BandStart(i, bands, H), y1 = BandStart(i + 1, bands, H);
        for (int k = 0; k < 4; ++k) {
            // Saves frame 0 rows y0 - 4..y0 - 1 in edge slots 0..3 and rows y1..y1 + 3 in slots
            // 4..7, skipping rows outside the image.
            const int rows2[2] = {y0 - 4 + k, y1 + k};
            for (int e = 0; e < 2; ++e) {
                if (rows2[e] < 0 || rows2[e] >= H) continue;
                // Copies rowLen int16 samples, that is 2 * rowLen bytes.
                memcpy(band[i].edge + (e * 4 + k) * rowLen, frames[0].GetRow(rows2[e]), (size_t)rowLen * 2);
                if (useH) memcpy(band[i].edgeH + (e * 4 + k) * hLen, sets.h[0].GetRow(rows2[e]), (size_t)hLen * 2);
            }
        }
    }
    // Level 0 always works on a shift of 1.
    const int s = level0 ? 1 : shift;
    xlqpar::ParallelRegion(bands, [&](int i, int) {
        Band& bd = band[(size_t)i];
        // Each band works on its own copy of the filter, so members written during fusion are not
        // shared between bands.
        CNLMDNSFilter7x7 local(f);
        const int y0 = BandStart(i, bands, H), y1 = BandStart(i + 1, bands, H);
        // Frame 0 rows outside the band come from the saved copies. Inside the band a row is read
        // at row y - 4, before it is fused.
        auto ref0 = [&](int r, const int16_t* edge, int64_t len, const int16_t* own) {
            if (r < y0) return edge + (r - (y0 - 4)) * len;
            if (r >= y1) return edge + (4 + r - y1) * len;
            return own;
        };
        const int16_t* rows[16];
        const int16_t* hRows[16];
        const int16_t* hdRows[16];
        int16_t* dRows[16];
        auto input = [&](int r) {
            // No distances are built when there are no other frames or the distance image supplies
            // them.
            if (m == 0 || distImg != nullptr) return;
            rows[0] = ref0(r, bd.edge, rowLen, frames[0].GetRow(r));
            for (int k = 1; k < n; ++k) rows[k] = frames[k].GetRow(r);
            // Squared differences for row r go into the ring's single sq row, then are summed
            // horizontally into row r's slot.
            CNLMDNSFilter7x7::TemporalSquaredDiffRows(rows, bd.ringY.sq, ch, W, n, s);
            CNLMDNSFilter7x7::TemporalDistanceRowSum9(bd.ringY.sq, bd.ringY.Slot(r), m, W);
            if (useH) {
                hRows[0] = ref0(r, bd.edgeH, hLen, sets.h[0].GetRow(r));
                for (int k = 1; k < n; ++k) hRows[k] = sets.h[k].GetRow(r);
                CNLMDNSFilter7x7::TemporalSquaredDiffRowsH(hRows, bd.ringH.sq, W, n);
                CNLMDNSFilter7x7::TemporalDistanceRowSum9(bd.ringH.sq, bd.ringH.Slot(r), m, W);
            }
        };
        // Primes rows y0 - 4..y0 + 3. Above the image they reflect to rows that are still unfused.
        for (int a = y0 - 4; a < y0 + 4; ++a) input(Reflect(a, H));
        for (int y = y0; y < y1; ++y) {
            // Loads the ring's last row for y before the column pass. Rows past the bottom are
            // never loaded, because Column reflects them onto rows already in the ring.
            if (y + 4 < H) input(y + 4);
            uint16_t* dist = bd.dist;
            if (m > 0 && distImg != nullptr) {
                memcpy(dist, distImg->GetRow(y), (size_t)W * m * sizeof(uint16_t));
            } else if (m > 0) {
                bd.ringY.Column(y, H, dist);
                if (useH) {
                    bd.ringH.Column(y, H, bd.distH);
                    for (int64_t j = 0; j < (int64_t)W * m; ++j) {
                        // H distances are scaled by hDistWeight / 16, rounded. The larger of the H
                        // and luma distances is kept: weight 24 makes an H distance of 100 into
                        // 150.
                        const uint16_t t = ClampU16(((int64_t)hDistWeight * bd.distH[j] + 8) >> 4);
                        if (t > dist[j]) dist[j] = t;
                    }
                }
            }
            for (int k = 0; k < n; ++k) {
                // Frame 0's own row is used for fusing, because row y of this band has not been
                // written yet.
                rows[k] = frames[k].GetRow(y);
                if (level0) {
                    hRows[k] = sets.h[k].GetRow(y);
                    if (pre2D) hdRows[k] = sets.hDetails[k].GetRow(y);
                }
                if (pre2D) dRows[k] = sets.details[k].GetRow(y);
            }
            // Fuses in place into frame 0's row y and, at level 0, into H[0]'s row y. yPos is 2y
            // at level 0, the same as x << 1 for the columns.
            local.TemporalFuseRowsAny(rows, level0 ? hRows : nullptr, level0 ? sets.h[0].GetRow(y) : nullptr,
                                      pre2D ? dRows : nullptr, level0 && pre2D ? hdRows : nullptr, dist,
                                      weights.GetRow(y), noise.GetRow(y), frames[0].GetRow(y), ch, W, n, combineT,
                                      prevCoef, s, level0 ? 2 * y : (int)((uint32_t)y << (s & 31)), pre2D);
        }
    });
    return true;
}

}  // namespace

bool CNLMDNSFilter7x7::TemporalFusionLevel(CMultiChannelImage* frames, CBasicImageArray<unsigned char>& weights,
                                           CGrayImage& noiseCoef, int combineT, int prevCoef, int n, int shift) {
    // A level above 0 without details or H images.
    return RunFusion(*this, {frames, nullptr, nullptr, nullptr}, weights, noiseCoef, combineT, prevCoef, n, shift,
                     false, false, 0, "TemporalFusionLevel");
}

bool CNLMDNSFilter7x7::TemporalFusionLevelPre2D(CMultiChannelImage* frames, CMultiChannelImage* details,
                                                CBasicImageArray<unsigned char>& weights, CGrayImage& noiseCoef,
                                                int /*nFusionWinW*/, const int32_t* /*nFusionMask1D*/, int combineT,
                                                int prevCoef, int n, int shift) {
    // The window width and mask are not used. Smoothing is always the fixed 9-tap ring.
    return RunFusion(*this, {frames, nullptr, details, nullptr}, weights, noiseCoef, combineT, prevCoef, n, shift,
                     false, true, 0, "TemporalFusionLevelPre2D");
}

bool CNLMDNSFilter7x7::TemporalFusionLevel0(CMultiChannelImage* frames, CMultiChannelImage* h,
                                            CBasicImageArray<unsigned char>& weights, CGrayImage& noiseCoef,
                                            int combineT, int prevCoef, int n, int /*hDistWeight*/) {
    // Level 0 with H images. The H weight is not passed, so no H distances are built.
    return RunFusion(*this, {frames, h, nullptr, nullptr}, weights, noiseCoef, combineT, prevCoef, n, 1, true, false,
                     0, "TemporalFusionLevel0");
}

bool CNLMDNSFilter7x7::TemporalFusionLevel0Pre2D(CMultiChannelImage* frames, CMultiChannelImage* h,
                                                 CMultiChannelImage* details, CMultiChannelImage* hDetails,
                                                 CBasicImageArray<unsigned char>& weights, CGrayImage& noiseCoef,
                                                 int /*nFusionWinW*/, const int32_t* /*nFusionMask1D*/, int combineT,
                                                 int prevCoef, int n, int hDistWeight) {
    // The only form that can mix H distances into the luma distances.
    return RunFusion(*this, {frames, h, details, hDetails}, weights, noiseCoef, combineT, prevCoef, n, 1, true, true,
                     hDistWeight, "TemporalFusionLevel0Pre2D");
}

namespace {

void UpdateMembers(const CMultiChannelImage& fused, CMultiChannelImage* const* members, int count,
                   const CBasicImageArray<unsigned char>& weights) {
    // m is the weights' channel count. Channel k of the weights drives member k.
    const int W = RegionW(fused), H = RegionH(fused), m = weights.m_nDim;
    for (int y = 0; y < H; ++y) {
        const int16_t* f = fused.GetRow(y);
        const uint8_t* w = weights.GetRow(y);
        for (int k = 0; k < count; ++k) {
            int16_t* r = members[k]->GetRow(y);
            const int step = members[0]->m_nDim;
            for (int x = 0; x < W; ++x) {
                // Only the first channel of fused and member pixels takes part. Any other channels
                // are left as they were.
                const int32_t D = f[(int64_t)x * fused.m_nDim];
                int32_t v = r[(int64_t)x * step];
                // Moves the member's sample toward the fused one by weight / 128, truncating. With
                // 100, fused 140 and weight 64 the result is 120; weight 128 takes the fused
                // value.
                v += ((D - v) * (int32_t)w[(int64_t)x * m + k]) / 128;
                r[(int64_t)x * step] = (int16_t)v;
            }
        }
    }
}

bool CheckUpdate(const CMultiChannelImage& fused, CMultiChannelImage* const* members, int count,
                 const CBasicImageArray<unsigned char>& weights, const char* name) {
    const int W = RegionW(fused), H = RegionH(fused);
    // The weights must cover the fused image and hold a channel for every member. With no members
    // only the fused data is needed.
    bool ok = fused.m_pData != nullptr && (count == 0 || Covers(weights, weights.m_nDim, W, H)) &&
              (count == 0 || weights.m_nDim >= count);
    for (int k = 0; ok && k < count; ++k)
        ok = Covers(*members[k], members[0]->m_nDim, W, H) && members[k]->m_nDim >= 1;
    if (!ok) XlqLogError("%s: frames or weights smaller than the fused %d x %d image", name, W, H);
    return ok;
}

}  // namespace

bool CNLMDNSFilter7x7::UpdateFramesFromFused(CMultiChannelImage* frames, const CBasicImageArray<unsigned char>& weights,
                                             int n) {
    if (frames == nullptr || n < 1 || n > 16) {
        XlqLogError("UpdateFramesFromFused: %d frames refused (1 to 16)", n);
        return false;
    }
    // Frames 1..n-1 become the members; 15 at most.
    CMultiChannelImage* members[15];
    for (int k = 1; k < n; ++k) members[k - 1] = &frames[k];
    if (!CheckUpdate(frames[0], members, n - 1, weights, "UpdateFramesFromFused")) return false;
    UpdateMembers(frames[0], members, n - 1, weights);
    return true;
}

bool CNLMDNSFilter7x7::UpdateGroupFramesFromFused(const CMultiChannelImage& fused, CMultiChannelImage* members,
                                                  const CBasicImageArray<unsigned char>& weights, int M) {
    // Groups of up to four give at most three members. members may be null only for a single-frame
    // group.
    if (M < 1 || M > 4 || (M > 1 && members == nullptr)) {
        XlqLogError("UpdateGroupFramesFromFused: group of %d refused (1 to 4)", M);
        return false;
    }
    CMultiChannelImage* list[3];
    for (int k = 0; k < M - 1; ++k) list[k] = &members[k];
    if (!CheckUpdate(fused, list, M - 1, weights, "UpdateGroupFramesFromFused")) return false;
    UpdateMembers(fused, list, M - 1, weights);
    return true;
}

bool CNLMDNSFilter7x7::TemporalFusionFromMapPre2D(CMultiChannelImage* frames, CMultiChannelImage* details,
                                                  const CBasicImageArray<unsigned short>& dist,
                                                  CBasicImageArray<unsigned char>& weights, CGrayImage& noiseCoef,
                                                  int combineT, int prevCoef, int n, int shift) {
    // Distances are read per row from dist, so no smoothing ring is built.
    return RunFusion(*this, {frames, nullptr, details, nullptr}, weights, noiseCoef, combineT, prevCoef, n, shift,
                     false, true, 0, "TemporalFusionFromMapPre2D", &dist);
}

bool CNLMDNSFilter7x7::TemporalFusionLevel0FromMapPre2D(CMultiChannelImage* frames, CMultiChannelImage* h,
                                                        CMultiChannelImage* details, CMultiChannelImage* hDetails,
                                                        const CBasicImageArray<unsigned short>& dist,
                                                        CBasicImageArray<unsigned char>& weights, CGrayImage& noiseCoef,
                                                        int combineT, int prevCoef, int n) {
    // Level 0 from a distance map, with H images and details; shift 1.
    return RunFusion(*this, {frames, h, details, hDetails}, weights, noiseCoef, combineT, prevCoef, n, 1, true, true,
                     0, "TemporalFusionLevel0FromMapPre2D", &dist);
}

// ---- whole-image temporal distances ---------------------------------------------------------------

namespace {

bool PrepareDistImage(CBasicImageArray<unsigned short>& out, int W, int H, int m, const char* name) {
    if (!SizeUncountedImage(out, W, H, m, name, "distance image")) return false;
    // The image is cleared before filling, after sizing.
    memset(out.m_pData, 0, (size_t)((uint64_t)W * H * (uint64_t)m * 2));
    return true;
}

template <typename Fn>
bool SquaredDiffImage(CBasicImageArray<unsigned short>& out, int W, int H, int n, Fn pixel, const char* name) {
    // n = 1 gives a zero-channel image with no samples written.
    if (n < 1 || n > 16 || W < 1 || H < 1) {
        XlqLogError("%s: %d frames of %d x %d refused", name, n, W, H);
        return false;
    }
    if (!PrepareDistImage(out, W, H, n - 1, name)) return false;
    for (int y = 0; y < H; ++y) {
        uint16_t* o = out.GetRow(y);
        for (int x = 0; x < W; ++x)
            for (int k = 1; k < n; ++k) o[(int64_t)x * (n - 1) + k - 1] = pixel(k, x, y);
    }
    return true;
}

}  // namespace

bool CNLMDNSFilter7x7::TemporalSquaredDiffImage(CMultiChannelImage* frames, CBasicImageArray<unsigned short>& out,
                                                int n, int shift) {
    const int W = frames ? RegionW(frames[0]) : 0, H = frames ? RegionH(frames[0]) : 0;
    const int ch = frames ? frames[0].m_nDim : 0;
    if (frames == nullptr || n < 1 || n > 16 || ch < 1 || !SetCovers(frames, n, ch, W, H)) {
        XlqLogError("TemporalSquaredDiffImage: frames refused");
        return false;
    }
    return SquaredDiffImage(
        out, W, H, n,
        [&](int k, int x, int y) {
            // Compares only the first channel, after the shift, clamped to 16 bits.
            const int64_t d = (int64_t)frames[k].GetRow(y)[(int64_t)x * ch] - frames[0].GetRow(y)[(int64_t)x * ch];
            return ClampU16((d * d) >> (shift & 31));
        },
        "TemporalSquaredDiffImage");
}

bool CNLMDNSFilter7x7::TemporalSquaredDiffImageH(CMultiChannelImage* frames, CBasicImageArray<unsigned short>& out,
                                                 int n, int shift) {
    const int W = frames ? RegionW(frames[0]) : 0, H = frames ? RegionH(frames[0]) : 0;
    const int ch = frames ? frames[0].m_nDim : 0;
    if (frames == nullptr || n < 1 || n > 16 || ch < 3 || !SetCovers(frames, n, ch, W, H)) {
        XlqLogError("TemporalSquaredDiffImageH: frames refused (at least 3 channels)");
        return false;
    }
    return SquaredDiffImage(
        out, W, H, n,
        [&](int k, int x, int y) {
            int64_t s = 0;
            for (int c = 0; c < 3; ++c) {
                const int64_t d =
                    (int64_t)frames[k].GetRow(y)[(int64_t)x * ch + c] - frames[0].GetRow(y)[(int64_t)x * ch + c];
                // Each H channel square is shifted before the three are summed, and their mean is
                // clamped.
                s += (d * d) >> (shift & 31);
            }
            return ClampU16(s / 3);
        },
        "TemporalSquaredDiffImageH");
}

bool CNLMDNSFilter7x7::TemporalSquaredDiffImageYUV8(CYUV420Image* frames, CBasicImageArray<unsigned short>& out,
                                                    int n) {
    const int W = frames ? RegionW(frames[0]) : 0, H = frames ? RegionH(frames[0]) : 0;
    bool ok = frames != nullptr && n >= 1 && n <= 16;
    for (int k = 0; ok && k < n; ++k)
        ok = frames[k].m_pY != nullptr && RegionW(frames[k]) >= W && RegionH(frames[k]) >= H;
    if (!ok) {
        XlqLogError("TemporalSquaredDiffImageYUV8: frames refused");
        return false;
    }
    return SquaredDiffImage(
        out, W, H, n,
        [&](int k, int x, int y) {
            const int32_t d = (int32_t)YRow(frames[k], y)[x] - YRow(frames[0], y)[x];
            // Byte differences square to at most 65025.
            return (uint16_t)(d * d);
        },
        "TemporalSquaredDiffImageYUV8");
}

bool CNLMDNSFilter7x7::TemporalSquaredDiffImageGray8(const CYUV420Image& reference, CGrayImage* others,
                                                     CBasicImageArray<unsigned short>& out, int n) {
    const int W = RegionW(reference), H = RegionH(reference);
    // The reference is frame 0 and others[k - 1] is frame k, so others may be null only when n is
    // 1.
    bool ok = reference.m_pY != nullptr && n >= 1 && n <= 16 && (n == 1 || others != nullptr);
    for (int k = 0; ok && k < n - 1; ++k) ok = Covers(others[k], 1, W, H);
    if (!ok) {
        XlqLogError("TemporalSquaredDiffImageGray8: frames refused");
        return false;
    }
    // The const is cast away only to reach the luma rows through YRow.
    CYUV420Image& ref = const_cast<CYUV420Image&>(reference);
    return SquaredDiffImage(
        out, W, H, n,
        [&](int k, int x, int y) {
            const int32_t d = (int32_t)others[k - 1].GetRow(y)[x] - YRow(ref, y)[x];
            return (uint16_t)(d * d);
        },
        "TemporalSquaredDiffImageGray8");
}

bool CNLMDNSFilter7x7::SmoothDistanceImageMasked(CBasicImageArray<unsigned short>& image, const int32_t* mask, int r) {
    const int W = RegionW(image), H = RegionH(image), ch = image.m_nDim;
    // r is capped at 4 because the row pointer array below has nine entries.
    if (r < 0 || r > 4 || mask == nullptr || image.m_pData == nullptr || W < 1 || H < 1 || ch < 1) {
        XlqLogError("SmoothDistanceImageMasked: half-width %d or image refused", r);
        return false;
    }
    uint32_t S = 0;
    // The mask total normalises both passes.
    for (int j = 0; j <= 2 * r; ++j) S += (uint32_t)mask[j];
    const int taps = 2 * r + 1;
    const int64_t rowLen = (int64_t)W * ch;
    uint32_t* ring = new (std::nothrow) uint32_t[(size_t)(taps * rowLen)];
    if (ring == nullptr) {
        XlqLogError("SmoothDistanceImageMasked: no memory for the row ring");
        return false;
    }
    // Horizontal pass of row a (original values) in slot a % taps.
    auto hpass = [&](int a) { MaskedColumnSumU16(image.GetRow(a), ring + (a % taps) * rowLen, ch, W, mask, r, S); };
    // Primes rows 0..r from the original values.
    for (int a = 0; a <= r && a < H; ++a) hpass(a);
    const uint32_t* rows[9];
    for (int y = 0; y < H; ++y) {
        // Row y + r is filtered horizontally before row y is overwritten. Rows y - r..y + r are
        // consecutive, so each sits in its own slot.
        if (y > 0 && y + r < H) hpass(y + r);
        for (int j = 0; j < taps; ++j) {
            int a = y + j - r;
            // Rows past the top or bottom repeat the edge row.
            a = a < 0 ? 0 : (a > H - 1 ? H - 1 : a);
            rows[j] = ring + (a % taps) * rowLen;
        }
        // The whole row is treated as one entry of rowLen values. The vertical pass writes back
        // into row y, dropping the four fractional bits of the horizontal pass.
        MaskedColumnSumU32(rows, image.GetRow(y), (int)rowLen, 1, mask, r, S);
    }
    delete[] ring;
    return true;
}

// ---- 8-bit fusion and weight maps ---------------------------------------------------------------

void CNLMDNSFilter7x7::TemporalWeightRows8(const uint8_t* luma0, const uint16_t* dist, uint8_t* weightsRow,
                                           uint8_t* noiseRow, int W, int n, int combineT, int yPos, int shift) {
    const int m = n - 1;
    for (int x = 0; x < W; ++x) {
        // The luma is taken unshifted. Only the column coordinate is scaled by the shift.
        const int64_t T = FusionNoiseStrength(luma0[x], combineT, (int32_t)((uint32_t)x << (shift & 31)), yPos);
        uint8_t* w = weightsRow + (int64_t)x * m;
        // With no other frames there are no weights, and the coefficient is the one-frame value
        // 128.
        if (n < 2) {
            noiseRow[x] = 128;
            continue;
        }
        if (T <= 0) {
            memset(w, 0, (size_t)m);
            noiseRow[x] = 128;
            continue;
        }
        // Unlike TrimmedSum, the weights here are built fresh from the targets, with nothing
        // carried over from the stored weights.
        const int64_t h = TrimmedReciprocal(dist + (int64_t)x * m, m, nlmfast::SatS32(T));
        int64_t wsum = 128, s2 = 16384;
        for (int k = 0; k < m; ++k) {
            const int64_t q = ((int64_t)dist[(int64_t)x * m + k] * h) >> 15;
            const int32_t wk = q <= 7 ? 1 << (7 - q) : 0;
            w[k] = (uint8_t)wk;
            wsum += wk;
            s2 += (int64_t)wk * wk;
        }
        // Rounds 128 times the sum of squared weights over the squared weight sum. One other frame
        // at 128: wsum 256, s2 32768, giving (32768 + 4194304) / 65536 = 64.
        noiseRow[x] = (uint8_t)(((wsum * wsum >> 1) + 128 * s2) / (wsum * wsum));
    }
}

namespace {

// N = 9: the 9-tap smoothing (frames at least 5 x 8); N = 5: the 5-tap smoothing, whose window of
// rows y - 2 .. y + 2 and pixels x - 2 .. x + 2 reflects inside frames of at least 3 x 3.
template <int N>
bool RunWeightMap8(CNLMDNSFilter7x7& f, CBasicImageArray<unsigned char>* frames, CBasicImageArray<unsigned char>& weights,
                   CGrayImage& noise, int combineT, int n, int shift, const char* name) {
    const int W = frames ? RegionW(frames[0]) : 0, H = frames ? RegionH(frames[0]) : 0;
    // The 9-tap ring needs at least 5 x 8, the 5-tap ring 3 x 3.
    const int minW = N == 9 ? 5 : 3, minH = N == 9 ? 8 : 3;
    if (frames == nullptr || n < 1 || n > 16 || W < minW || H < minH || !SetCovers(frames, n, 1, W, H)) {
        XlqLogError("%s: %d frames of %d x %d refused (1 to 16 frames, at least %d x %d)", name, n, W, H, minW, minH);
        return false;
    }
    if (N == 5) printf("nWidth, nHeight: %d %d \n", W, H);
    const int m = n - 1, half = N / 2;
    const int mm = m > 0 ? m : 1;
    uint16_t* sq = new (std::nothrow) uint16_t[(size_t)((int64_t)W * mm)];
    uint16_t* dist = new (std::nothrow) uint16_t[(size_t)((int64_t)W * mm)];
    uint32_t* ring = new (std::nothrow) uint32_t[(size_t)((int64_t)N * W * mm)];
    bool ok = sq != nullptr && dist != nullptr && ring != nullptr;
    if (!ok) XlqLogError("%s: no memory for the distance rows", name);
    // The weights image is made W x H (stride W) at every call, whatever it was.
    if (ok) ok = SizeUncountedImage(weights, W, H, m, name, "weights image") && PrepareNoiseMap(noise, W, H, name);
    if (ok) {
        const uint8_t* rows[16];
        // Same pixel-major ring layout as TemporalRing, with N slots.
        auto slot = [&](int r) { return ring + (int64_t)(r % N) * m; };
        auto input = [&](int r) {
            if (m == 0) return;
            for (int k = 0; k < n; ++k) rows[k] = frames[k].GetRow(r);
            CNLMDNSFilter7x7::TemporalSquaredDiffRows8(rows, sq, W, n);
            if (N == 9)
                CNLMDNSFilter7x7::TemporalDistanceRowSum9(sq, slot(r), m, W);
            else
                CNLMDNSFilter7x7::TemporalDistanceRowSum5(sq, slot(r), m, W);
        };
        // Primes the first half rows. Each row y then loads row y + half before its column pass,
        // and the rows above the top reflect onto loaded rows.
        for (int r = 0; r < half; ++r) input(r);
        for (int y = 0; y < H; ++y) {
            if (y + half < H) input(y + half);
            if (m > 0) {
                const uint32_t* t[9];
                for (int k = 0; k < N; ++k) t[k] = slot(Reflect(y + k - half, H));
                if (N == 9)
                    CNLMDNSFilter7x7::TemporalDistanceColumnSum9(t, dist, m, W);
                else
                    CNLMDNSFilter7x7::TemporalDistanceColumnSum5(t, dist, m, W);
            }
            // Writes row y of the weights and of the noise map.
            f.TemporalWeightRows8(frames[0].GetRow(y), dist, weights.GetRow(y), noise.GetRow(y), W, n, combineT,
                                  (int)((uint32_t)y << (shift & 31)), shift);
        }
    }
    delete[] sq;
    delete[] dist;
    delete[] ring;
    return ok;
}

}  // namespace

bool CNLMDNSFilter7x7::TemporalWeightMap8(CBasicImageArray<unsigned char>* frames, CBasicImageArray<unsigned char>& weights,
                                          CGrayImage& noiseCoef, int combineT, int n, int shift) {
    return RunWeightMap8<9>(*this, frames, weights, noiseCoef, combineT, n, shift, "TemporalWeightMap8");
}

bool CNLMDNSFilter7x7::TemporalWeightMap8_5x5(CBasicImageArray<unsigned char>* frames,
                                              CBasicImageArray<unsigned char>& weights, CGrayImage& noiseCoef,
                                              int combineT, int n, int shift) {
    return RunWeightMap8<5>(*this, frames, weights, noiseCoef, combineT, n, shift, "TemporalWeightMap8_5x5");
}

bool CNLMDNSFilter7x7::FuseCells2x2FromWeights8(CBasicImageArray<unsigned char>* frames,
                                                const CBasicImageArray<unsigned char>& weights, int n) {
    // Each weight pixel governs a 2 x 2 cell of frame pixels. Frame 0 is fused in place.
    const int W = RegionW(weights), H = RegionH(weights), m = n - 1;
    // Frame rows 2y and 2y + 1 below the region's top are clamped to the frame's rows, so frames
    // shorter than 2H repeat their last row; only frames narrower than 2W are refused.
    bool ok = frames != nullptr && n >= 1 && n <= 16 && weights.m_pData != nullptr && weights.m_nDim == m && W >= 0 &&
              H >= 0;
    for (int k = 0; ok && k < n; ++k) ok = ServesRows(frames[k], 1, 2 * W);
    if (!ok) {
        XlqLogError("FuseCells2x2FromWeights8: %d frames or weights of %d x %d refused", n, W, H);
        return false;
    }
    for (int y = 0; y < H; ++y) {
        const uint8_t* w = weights.GetRow(y);
        for (int dy = 0; dy < 2; ++dy) {
            uint8_t* r0 = ClampedRow(frames[0], 2 * y + dy);
            const uint8_t* rk[16];
            for (int k = 1; k < n; ++k) rk[k] = ClampedRow(frames[k], 2 * y + dy);
            for (int x = 0; x < W; ++x) {
                // Frame 0 weighs 128. The stored weights are used as they are, without frame
                // gains.
                int64_t wsum = 128;
                for (int k = 0; k < m; ++k) wsum += w[(int64_t)x * m + k];
                for (int dx = 0; dx < 2; ++dx) {
                    int64_t acc = 128 * (int64_t)r0[2 * x + dx];
                    for (int k = 1; k < n; ++k)
                        acc += (int64_t)w[(int64_t)x * m + k - 1] * rk[k][2 * x + dx];
                    // Truncating mean. For frames 0 and 1 at 100 and 120 with weight 128: (12800 +
                    // 15360) / 256 = 110.
                    r0[2 * x + dx] = (uint8_t)(acc / wsum);
                }
            }
        }
    }
    return true;
}

bool CNLMDNSFilter7x7::TemporalFusionFromMapYUV8(const CYUV420Image& reference, CGrayImage* others, CGrayImage* details,
                                                 const CBasicImageArray<unsigned short>& dist,
                                                 CBasicImageArray<unsigned char>& weights, CGrayImage& noiseCoef,
                                                 CYUV420Image& out, int combineT, int prevCoef, int n) {
    CYUV420Image& ref = const_cast<CYUV420Image&>(reference);
    const int W = RegionW(reference), H = RegionH(reference), m = n - 1;
    bool ok = reference.m_pY != nullptr && reference.m_pUV != nullptr && n >= 1 && n <= 16 && details != nullptr &&
              (n == 1 || others != nullptr) && W >= 1 && H >= 1 && (m == 0 || Covers(dist, m, W, H));
    for (int k = 0; ok && k < n - 1; ++k) ok = Covers(others[k], 1, W, H);
    for (int k = 0; ok && k < n; ++k) ok = Covers(details[k], 1, W, H);
    if (!ok) {
        XlqLogError("TemporalFusionFromMapYUV8: frames, details or distances refused");
        return false;
    }
    // This may reset prevCoef to 0 when the weights are rebuilt.
    if (!PrepareFusionImages(weights, noiseCoef, W, H, n, &prevCoef, "TemporalFusionFromMapYUV8")) return false;
    // A separate output is sized to the reference and takes its chroma unchanged. When out is the
    // reference, only the luma is rewritten in place.
    if (&out != &reference) {
        if (RegionW(out) != W || RegionH(out) != H || out.m_pY == nullptr || out.m_pUV == nullptr) {
            if (!out.AllocateSemiPlanar(W, H)) {
                out.m_nWidth = out.m_nHeight = 0;
                XlqLogError("TemporalFusionFromMapYUV8: no memory for the output");
                return false;
            }
        }
        // Copies the H / 2 chroma rows of the reference, W / 2 interleaved pairs each. Rows are
        // addressed by luma row 2r.
        for (int r = 0; r < H / 2; ++r) memcpy(UVRow(out, 2 * r), UVRow(ref, 2 * r), (size_t)(W / 2) * 2);
    }
    for (int y = 0; y < H; ++y) {
        const uint8_t* y0 = YRow(ref, y);
        const uint16_t* d = m > 0 ? dist.GetRow(y) : nullptr;
        uint8_t* wRow = weights.GetRow(y);
        uint8_t* nRow = noiseCoef.GetRow(y);
        uint8_t* o = YRow(out, y);
        for (int x = 0; x < W; ++x) {
            // Coordinates go unscaled at this resolution.
            const int64_t T = FusionNoiseStrength(y0[x], combineT, x, y);
            uint8_t* w = wRow + (int64_t)x * m;
            if (m > 0) {
                if (T > 0)
                    TrimmedSum(d + (int64_t)x * m, w, m, nlmfast::SatS32(T), prevCoef);
                else
                    memset(w, 0, (size_t)m);
            }
            // Details are stored offset by 128, and frame 0 again weighs 128. Each pixel reads
            // y0[x] before o[x] is written, so in-place output is consistent.
            int64_t wsum = 128, ym = 128 * (int64_t)y0[x], dm = 128 * ((int64_t)details[0].GetRow(y)[x] - 128);
            for (int k = 1; k < n; ++k) {
                // Same optional frame gains as TemporalFuseRowsAny.
                const int64_t we = m_bFrameWeightEnable ? (m_nFrameWeight[k - 1] * (int32_t)w[k - 1] + 64) >> 7 : w[k - 1];
                wsum += we;
                ym += we * others[k - 1].GetRow(y)[x];
                dm += we * ((int64_t)details[k].GetRow(y)[x] - 128);
            }
            ym /= wsum;
            dm /= wsum;
            // The same coefficient and add-back gain as the detail path of TemporalFuseRowsAny.
            int32_t t = (int32_t)(16384 / wsum);
            int64_t g = 128;
            if (m_bNoiseCoefAddBackEnable) {
                const int32_t div = 128 - m_nNoiseCoefThre;
                g = div == 0 ? 0 : (((int64_t)(128 - t)) << 7) / div;
            }
            const int64_t v = ym + (g * dm) / 128;
            o[x] = (uint8_t)(v < 0 ? 0 : (v > 255 ? 255 : v));
            // The noise byte is floored at 1.
            nRow[x] = (uint8_t)(t < 1 ? 1 : t);
        }
    }
    return true;
}

// Six-tap [1 5 10 10 5 1] halving on the library's thread team (row pass first, then a
// ring of six half rows per thread combined vertically), and the five-tap
// [1 4 6 4 1] halving through a ring of five half rows.
#include <string.h>

#include "fuse/pyramid/GaussianPyramid2.h"
#include "fuse/pyramid/PyramidInternal.h"
#include "fuse/core/ParallelFor.h"

using namespace xlqpyr;

namespace {

// Spare elements after the used part of every half row.
const int kHalfRowSlack = 8;

// Source position of tap t (t = -2 .. 3) of the six-tap output centred between
// p and p + 1 on an axis of n samples: the first sample repeats before the
// axis, and near the end (p + 3 >= n) taps p + 2 and p + 3 read p and p + 1.
inline int SixTapPos(int p, int t, int n) {
    int q = p + t;
    if (p + 3 >= n && t >= 2) q -= 2;
    return q < 0 ? 0 : q;
}

// Source position of tap t (t = -2 .. 2) of the five-tap output centred on p:
// the first sample repeats before the axis, and near the end (p + 3 >= n)
// taps p + 1 and p + 2 read p - 1 and p.
inline int FiveTapPos(int p, int t, int n) {
    int q = p + t;
    if (p + 3 >= n && t >= 1) q -= 2;
    return q < 0 ? 0 : q;
}

template <typename TS, typename TH>
inline TH SixTapBorder(const TS* x, int p, int w, int dim) {
    static const int kW[6] = {1, 5, 10, 10, 5, 1};
    int32_t s = 0;
    for (int t = -2; t <= 3; ++t) s += kW[t + 2] * int32_t(x[int64_t(SixTapPos(p, t, w)) * dim]);
    return TH(s);
}

// Row pass: (w / 2) * dim values at 32 times the source scale.
template <int D, typename TS, typename TH>
XLQPYR_HOT void HalveRow6(const TS* src, TH* half, int w, int dimRt) {
    const int dim = D > 0 ? D : dimRt;
    const int nOut = w / 2;
    if (nOut < 1) return;
    // Interior outputs k with 2k - 2 >= 0 and 2k + 3 < w use the full kernel.
    int kEnd = (w - 4) / 2 + 1;  // first k with 2k + 3 >= w
    if (kEnd > nOut) kEnd = nOut;
    for (int ch = 0; ch < dim; ++ch) half[ch] = SixTapBorder<TS, TH>(src + ch, 0, w, dim);
    for (int64_t k = 1; k < kEnd; ++k) {
        const TS* c = src + 2 * k * dim;
        TH* o = half + k * dim;
        for (int ch = 0; ch < dim; ++ch) {
            o[ch] = TH(int32_t(c[ch - 2 * dim]) + 5 * int32_t(c[ch - dim]) + 10 * int32_t(c[ch]) +
                       10 * int32_t(c[ch + dim]) + 5 * int32_t(c[ch + 2 * dim]) + int32_t(c[ch + 3 * dim]));
        }
    }
    for (int k = kEnd > 1 ? kEnd : 1; k < nOut; ++k)
        for (int ch = 0; ch < dim; ++ch)
            half[int64_t(k) * dim + ch] = SixTapBorder<TS, TH>(src + ch, 2 * k, w, dim);
}

// One-channel byte row pass: pixel pairs (2k, 2k + 1) are read as one 16-bit
// word, so every load is unit-stride; E = even pixel, O = odd pixel.
XLQPYR_HOT void HalveByteRow6OneChannel(const uint8_t* src, uint16_t* half, int w) {
    const int nOut = w / 2;
    if (nOut < 1) return;
    int kEnd = (w - 4) / 2 + 1;
    if (kEnd > nOut) kEnd = nOut;
    half[0] = SixTapBorder<uint8_t, uint16_t>(src, 0, w, 1);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    for (int64_t k = 1; k < kEnd; ++k) {
        uint16_t a, b, c;
        memcpy(&a, src + 2 * k - 2, 2);
        memcpy(&b, src + 2 * k, 2);
        memcpy(&c, src + 2 * k + 2, 2);
        uint16_t ea = a & 255, oa = a >> 8, eb = b & 255, ob = b >> 8, ec = c & 255, oc = c >> 8;
        half[k] = uint16_t(ea + oc + 5 * (oa + ec) + 10 * (eb + ob));
    }
#else
    for (int64_t k = 1; k < kEnd; ++k) {
        const uint8_t* c = src + 2 * k;
        half[k] = uint16_t(c[-2] + 5 * c[-1] + 10 * c[0] + 10 * c[1] + 5 * c[2] + c[3]);
    }
#endif
    for (int k = kEnd > 1 ? kEnd : 1; k < nOut; ++k) half[k] = SixTapBorder<uint8_t, uint16_t>(src, 2 * k, w, 1);
}

template <typename TS, typename TH>
void HalveRow6Dispatch(const TS* src, TH* half, int w, int dim) {
    switch (dim) {
        case 1: HalveRow6<1>(src, half, w, 1); break;
        case 2: HalveRow6<2>(src, half, w, 2); break;
        case 3: HalveRow6<3>(src, half, w, 3); break;
        case 4: HalveRow6<4>(src, half, w, 4); break;
        default: HalveRow6<0>(src, half, w, dim); break;
    }
}

template <>
void HalveRow6Dispatch<uint8_t, uint16_t>(const uint8_t* src, uint16_t* half, int w, int dim) {
    switch (dim) {
        case 1: HalveByteRow6OneChannel(src, half, w); break;
        case 2: HalveRow6<2>(src, half, w, 2); break;
        case 3: HalveRow6<3>(src, half, w, 3); break;
        case 4: HalveRow6<4>(src, half, w, 4); break;
        default: HalveRow6<0>(src, half, w, dim); break;
    }
}

template <int D>
XLQPYR_HOT void HalveRow5(const uint8_t* src, uint16_t* half, int w, int dimRt) {
    const int dim = D > 0 ? D : dimRt;
    const int nOut = w / 2;
    static const int kW[5] = {1, 4, 6, 4, 1};
    auto border = [&](int p, int ch) {
        int32_t s = 0;
        for (int t = -2; t <= 2; ++t) s += kW[t + 2] * int32_t(src[int64_t(FiveTapPos(p, t, w)) * dim + ch]);
        return uint16_t(s);
    };
    if (nOut < 1) return;
    int kEnd = (w - 4) / 2 + 1;
    if (kEnd > nOut) kEnd = nOut;
    for (int ch = 0; ch < dim; ++ch) half[ch] = border(0, ch);
    for (int64_t k = 1; k < kEnd; ++k) {
        const uint8_t* c = src + 2 * k * dim;
        uint16_t* o = half + k * dim;
        for (int ch = 0; ch < dim; ++ch)
            o[ch] = uint16_t(c[ch - 2 * dim] + 4 * c[ch - dim] + 6 * c[ch] + 4 * c[ch + dim] + c[ch + 2 * dim]);
    }
    for (int k = kEnd > 1 ? kEnd : 1; k < nOut; ++k)
        for (int ch = 0; ch < dim; ++ch) half[int64_t(k) * dim + ch] = border(2 * k, ch);
}

// Small cache of filtered half rows per thread, tagged by source row: a row
// needed by consecutive output rows is filtered once.
template <typename TH, int N>
struct HalfRowCache {
    TH* slot[N];
    int tag[N];

    void Init(TH* base, int64_t len) {
        for (int i = 0; i < N; ++i) {
            slot[i] = base + i * len;
            tag[i] = -1;
        }
    }
    // Returns the half row of source row r; `needed` lists the rows that the
    // current output row uses (they must not be evicted).
    template <typename Fill>
    TH* Get(int r, const int* needed, int nNeeded, Fill fill) {
        for (int i = 0; i < N; ++i)
            if (tag[i] == r) return slot[i];
        int victim = -1;
        for (int i = 0; i < N && victim < 0; ++i) {
            bool used = false;
            for (int k = 0; k < nNeeded; ++k) used = used || (tag[i] == needed[k]);
            if (!used) victim = i;
        }
        tag[victim] = r;
        fill(r, slot[victim]);
        return slot[victim];
    }
};

enum SixTapOut { kSixByte, kSixUShort, kSixShort };

template <typename TS, typename TH, typename TD, SixTapOut kOut>
bool RunHalve6(const char* op, const TS* src, TD* dst, int w, int h, int dim) {
    if (!CheckPlane(op, src, dst, w, h, dim)) return false;
    if (w < 2 || h < 2) {
        PyrLogError("%s: width and height must be at least 2 (%d x %d)", op, w, h);
        return false;
    }
    // An odd height gives floor(h / 2) rows from the first h - 1 rows.
    const int hEff = h & ~1;
    const int ow = w / 2;
    const int64_t halfLen = int64_t(ow) * dim + kHalfRowSlack;
    const int T = TeamSize();
    TH* scratch = NewArray<TH>(size_t(6 * halfLen * T));
    if (scratch == nullptr) {
        PyrLogError("%s: out of memory for the row rings", op);
        return false;
    }
    const int nOut = hEff / 2;
    const int64_t pitchIn = int64_t(w) * dim;
    const int64_t pitchOut = int64_t(ow) * dim;
    // Output rows are independent: they are handed out in chunks as the members ask; each
    // member's cache of halved source rows serves the consecutive rows of its chunks.
    xlqpar::ParallelRegionSized(T, int64_t(nOut) * pitchIn, [&](int t, int tTeam) {
        HalfRowCache<TH, 6> cache;
        cache.Init(scratch + 6 * halfLen * t, halfLen);
        auto fill = [&](int r, TH* half) { HalveRow6Dispatch<TS, TH>(src + r * pitchIn, half, w, dim); };
        xlqpar::TeamLoopDynamic(0, nOut, xlqpar::BalancedChunk(nOut, tTeam), [&](int64_t j_) {
            const int j = (int)j_;
            const int p = 2 * j;
            int rows[6];
            for (int k = 0; k < 6; ++k) rows[k] = SixTapPos(p, k - 2, hEff);
            CSixTapRowRing ring;
            for (int k = 0; k < 6; ++k) ring.rows[k] = cache.Get(rows[k], rows, 6, fill);
            TD* out = dst + j * pitchOut;
            if (kOut == kSixByte)
                ring.CombineToByte(reinterpret_cast<uint8_t*>(out), w, dim);
            else if (kOut == kSixUShort)
                ring.CombineToUShort(reinterpret_cast<uint16_t*>(out), w, dim);
            else
                ring.CombineToShort(reinterpret_cast<int16_t*>(out), w, dim);
        });
    });
    delete[] scratch;
    return true;
}

}  // namespace

void HalveByteRow6Tap(const uint8_t* src, uint16_t* half, int w, int dim) {
    if (src == nullptr || half == nullptr || w < 2 || dim < 1) return;
    HalveRow6Dispatch<uint8_t, uint16_t>(src, half, w, dim);
}

void HalveShortRow6Tap(const int16_t* src, int32_t* half, int w, int dim) {
    if (src == nullptr || half == nullptr || w < 2 || dim < 1) return;
    HalveRow6Dispatch<int16_t, int32_t>(src, half, w, dim);
}

void HalveByteRow5Tap(const uint8_t* src, uint16_t* half, int w, int dim) {
    if (src == nullptr || half == nullptr || w < 2 || dim < 1) return;
    switch (dim) {
        case 1: HalveRow5<1>(src, half, w, 1); break;
        case 2: HalveRow5<2>(src, half, w, 2); break;
        case 3: HalveRow5<3>(src, half, w, 3); break;
        default: HalveRow5<0>(src, half, w, dim); break;
    }
}

namespace {

// Vertical six-tap sum of byte half rows (each at most 32 * 255), divided by
// 2^(10 - scaleShift) and floored, in 16-bit lanes: with A = r0 + r5 and
// M = r1 + r4 + 2 (r2 + r3) the sum is A + 5M, and
// floor((A + 5M) / 4) = (A >> 2) + 5 (M >> 2) + (((A & 3) + 5 (M & 3)) >> 2) <= 65284.
template <int kShift, typename TD>
XLQPYR_HOT void CombineHalfRows6To(const uint16_t* r0, const uint16_t* r1, const uint16_t* r2, const uint16_t* r3,
                                   const uint16_t* r4, const uint16_t* r5, TD* out, int64_t n) {
    for (int64_t e = 0; e < n; ++e) {
        uint16_t A = uint16_t(r0[e] + r5[e]);
        uint16_t M = uint16_t(r1[e] + r4[e] + 2 * (r2[e] + r3[e]));
        uint16_t q = uint16_t((A >> 2) + 5 * (M >> 2) + (((A & 3) + 5 * (M & 3)) >> 2));
        out[e] = TD(q >> kShift);
    }
}

}  // namespace

void CSixTapRowRing::CombineToByte(uint8_t* out, int w, int dim) const {
    // Half rows of the byte row pass: sum >> 10.
    CombineHalfRows6To<8, uint8_t>(static_cast<const uint16_t*>(rows[0]), static_cast<const uint16_t*>(rows[1]),
                                   static_cast<const uint16_t*>(rows[2]), static_cast<const uint16_t*>(rows[3]),
                                   static_cast<const uint16_t*>(rows[4]), static_cast<const uint16_t*>(rows[5]), out,
                                   int64_t(w / 2) * dim);
}

void CSixTapRowRing::CombineToUShort(uint16_t* out, int w, int dim) const {
    // Half rows of the byte row pass: sum >> 8.
    CombineHalfRows6To<6, uint16_t>(static_cast<const uint16_t*>(rows[0]), static_cast<const uint16_t*>(rows[1]),
                                    static_cast<const uint16_t*>(rows[2]), static_cast<const uint16_t*>(rows[3]),
                                    static_cast<const uint16_t*>(rows[4]), static_cast<const uint16_t*>(rows[5]), out,
                                    int64_t(w / 2) * dim);
}

XLQPYR_HOT void CSixTapRowRing::CombineToShort(int16_t* out, int w, int dim) const {
    const int32_t* r0 = static_cast<const int32_t*>(rows[0]);
    const int32_t* r1 = static_cast<const int32_t*>(rows[1]);
    const int32_t* r2 = static_cast<const int32_t*>(rows[2]);
    const int32_t* r3 = static_cast<const int32_t*>(rows[3]);
    const int32_t* r4 = static_cast<const int32_t*>(rows[4]);
    const int32_t* r5 = static_cast<const int32_t*>(rows[5]);
    const int64_t n = int64_t(w / 2) * dim;
    for (int64_t e = 0; e < n; ++e) {
        int32_t s = r0[e] + 5 * r1[e] + 10 * r2[e] + 10 * r3[e] + 5 * r4[e] + r5[e];
        out[e] = int16_t(s >> 10);
    }
}

void CSixTapRowRing::Rotate2() {
    void* a = rows[0];
    void* b = rows[1];
    for (int k = 0; k < 4; ++k) rows[k] = rows[k + 2];
    rows[4] = a;
    rows[5] = b;
}

XLQPYR_HOT void CFiveTapRowRing::CombineToByte(uint8_t* out, int w, int dim) const {
    const int64_t n = int64_t(w / 2) * dim;
    for (int64_t e = 0; e < n; ++e) {
        uint32_t s = uint32_t(rows[0][e]) + 4u * rows[1][e] + 6u * rows[2][e] + 4u * rows[3][e] + uint32_t(rows[4][e]);
        out[e] = uint8_t(s >> 8);
    }
}

bool CGaussianPyramid2::DownScaleByteImage6Tap_opt(const uint8_t* src, uint8_t* dst, int w, int h, int dim,
                                                   bool /*dither*/) {
    return RunHalve6<uint8_t, uint16_t, uint8_t, kSixByte>("DownScaleByteImage6Tap_opt", src, dst, w, h, dim);
}

bool CGaussianPyramid2::DownScaleByteImage6Tap(const uint8_t* src, uint8_t* dst, int w, int h, int dim,
                                               bool /*dither*/) {
    return RunHalve6<uint8_t, uint16_t, uint8_t, kSixByte>("DownScaleByteImage6Tap", src, dst, w, h, dim);
}

bool CGaussianPyramid2::DownScaleByteImage6TapToUShort(const uint8_t* src, uint16_t* dst, int w, int h, int dim,
                                                       bool /*dither*/) {
    return RunHalve6<uint8_t, uint16_t, uint16_t, kSixUShort>("DownScaleByteImage6TapToUShort", src, dst, w, h, dim);
}

bool CGaussianPyramid2::DownScaleShortImage6Tap_opt(const int16_t* src, int16_t* dst, int w, int h, int dim) {
    return RunHalve6<int16_t, int32_t, int16_t, kSixShort>("DownScaleShortImage6Tap_opt", src, dst, w, h, dim);
}

bool CGaussianPyramid2::DownScaleByteImage5Tap(const uint8_t* src, uint8_t* dst, int w, int h, int dim,
                                               bool /*dither*/) {
    const char* op = "DownScaleByteImage5Tap";
    if (!CheckPlane(op, src, dst, w, h, dim)) return false;
    if (w < 2 || h < 2) {
        PyrLogError("%s: width and height must be at least 2 (%d x %d)", op, w, h);
        return false;
    }
    const int ow = w / 2;
    const int64_t halfLen = int64_t(ow) * dim + kHalfRowSlack;
    const int T = TeamSize();
    uint16_t* scratch = NewArray<uint16_t>(size_t(5 * halfLen * T));
    if (scratch == nullptr) {
        PyrLogError("%s: out of memory for the row rings", op);
        return false;
    }
    const int nOut = h / 2;
    const int64_t pitchIn = int64_t(w) * dim;
    const int64_t pitchOut = int64_t(ow) * dim;
    xlqpar::ParallelRegionSized(T, int64_t(nOut) * pitchIn, [&](int t, int tTeam) {
        HalfRowCache<uint16_t, 5> cache;
        cache.Init(scratch + 5 * halfLen * t, halfLen);
        auto fill = [&](int r, uint16_t* half) { HalveByteRow5Tap(src + r * pitchIn, half, w, dim); };
        xlqpar::TeamLoopDynamic(0, nOut, xlqpar::BalancedChunk(nOut, tTeam), [&](int64_t j_) {
            const int j = (int)j_;
            // The vertical rows follow the row pass's border rule, so the
            // halving treats both axes alike.
            int rows[5];
            for (int k = 0; k < 5; ++k) rows[k] = FiveTapPos(2 * j, k - 2, h);
            CFiveTapRowRing ring;
            for (int k = 0; k < 5; ++k) ring.rows[k] = cache.Get(rows[k], rows, 5, fill);
            ring.CombineToByte(dst + j * pitchOut, w, dim);
        });
    });
    delete[] scratch;
    return true;
}

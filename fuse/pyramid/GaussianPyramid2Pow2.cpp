// Power-of-two resampling: box means over runs and blocks of B = 2^k samples,
// and linear enlargement by B along rows or down columns.
#include "fuse/pyramid/GaussianPyramid2.h"
#include "fuse/pyramid/PyramidInternal.h"

using namespace xlqpyr;

namespace {

// Division of the enlargements by 2^s: shift for unsigned samples, truncation
// toward zero for signed ones.
template <typename T>
inline T DivUp(int32_t v, int s) {
    // Signed types divide to truncate toward zero, so v = -5 with s = 1 gives -2 rather than the
    // -3 of an arithmetic shift; unsigned types shift.
    if (T(-1) < T(0)) return T(v / (1 << s));
    return T(v >> s);
}

bool CheckK(const char* op, int k, int lo, int hi) {
    // The range lo..hi is inclusive; on failure the calling pass returns without writing anything.
    if (k < lo || k > hi) {
        PyrLogError("%s: exponent k = %d outside %d..%d", op, k, lo, hi);
        return false;
    }
    return true;
}

// Box reductions: the sum of the run is shifted right by k (2k for blocks);
// the shift of a signed sum is arithmetic.
template <typename T>
void AvgRows(const char* op, const T* src, T* dst, int w, int h, int dim, int k, int kMax) {
    if (!CheckPlane(op, src, dst, w, h, dim) || !CheckK(op, k, 0, kMax)) return;
    // ow = w / B drops the last w % B samples of each row: w = 10 with k = 2 gives ow = 2 blocks
    // of 4 and ignores samples 8 and 9. The output row pitch is ow * dim.
    const int B = 1 << k;
    const int ow = w / B;
    for (int64_t y = 0; y < h; ++y) {
        // y is int64_t, so the row offsets are formed in 64 bits.
        const T* s = src + y * w * dim;
        T* d = dst + y * ow * dim;
        for (int64_t x = 0; x < ow; ++x) {
            for (int ch = 0; ch < dim; ++ch) {
                int32_t sum = 0;
                for (int j = 0; j < B; ++j) sum += s[(x * B + j) * dim + ch];
                d[x * dim + ch] = T(sum >> k);
            }
        }
    }
}

template <typename T>
void AvgColumns(const char* op, const T* src, T* dst, int w, int h, int dim, int k, int kMax) {
    if (!CheckPlane(op, src, dst, w, h, dim) || !CheckK(op, k, 0, kMax)) return;
    const int B = 1 << k;
    // oh = h / B drops the last h % B rows; each output element averages B rows at the same
    // column.
    const int oh = h / B;
    const int64_t n = int64_t(w) * dim;
    for (int64_t y = 0; y < oh; ++y) {
        T* d = dst + y * n;
        for (int64_t e = 0; e < n; ++e) {
            int32_t sum = 0;
            for (int i = 0; i < B; ++i) sum += src[(y * B + i) * n + e];
            d[e] = T(sum >> k);
        }
    }
}

template <typename T>
void AvgImage(const char* op, const T* src, T* dst, int w, int h, int dim, int k, int kMax) {
    if (!CheckPlane(op, src, dst, w, h, dim) || !CheckK(op, k, 0, kMax)) return;
    const int B = 1 << k;
    // Both axes drop their remainders, and each output averages a B by B block of B * B samples.
    const int ow = w / B, oh = h / B;
    const int64_t n = int64_t(w) * dim;
    for (int64_t y = 0; y < oh; ++y) {
        T* d = dst + y * ow * dim;
        for (int64_t x = 0; x < ow; ++x) {
            for (int ch = 0; ch < dim; ++ch) {
                int32_t sum = 0;
                for (int i = 0; i < B; ++i) {
                    const T* s = src + (y * B + i) * n + x * B * dim + ch;
                    for (int j = 0; j < B; ++j) sum += s[int64_t(j) * dim];
                }
                d[x * dim + ch] = T(sum >> (2 * k));
            }
        }
    }
}

// The B outputs of source sample q with neighbours p (before) and r (after).
template <typename T, typename Store>
inline void LinearRun(int32_t p, int32_t q, int32_t r, int k, Store store) {
    // The first H = B / 2 outputs blend q with p and the rest blend q with r. In every case the
    // weights add up to D = 2B, so the sum is divided by 2^(k + 1). Example k = 1: (3q + p) / 4
    // and (3q + r) / 4. Example k = 2: (5q + 3p) / 8, (7q + p) / 8, (7q + r) / 8, (5q + 3r) / 8.
    const int B = 1 << k, H = B >> 1, D = 2 * B;
    for (int j = 0; j < H; ++j) store(j, DivUp<T>((B + 1 + 2 * j) * q + (B - 1 - 2 * j) * p, k + 1));
    for (int j = H; j < B; ++j) {
        const int i = j - H;
        store(j, DivUp<T>((2 * i + 1) * r + (D - 1 - 2 * i) * q, k + 1));
    }
}

// Largest k of the enlargements: the weighted sums reach 2B times the largest sample magnitude
// and stay within 32 bits up to 2^22 for bytes and 2^15 for shorts.
template <typename T>
constexpr int LinearMaxK() {
    return sizeof(T) == 1 ? 22 : 15;
}

template <typename T>
void LinearRows(const char* op, const T* src, T* dst, int w, int h, int dim, int k) {
    // k starts at 1: with k = 0, H would be 0 and the only output would be the mean of q and r
    // rather than q.
    if (!CheckPlane(op, src, dst, w, h, dim) || !CheckK(op, k, 1, LinearMaxK<T>())) return;
    const int B = 1 << k;
    // Output offsets are formed in 64 bits: a row of w * B * dim samples may pass 2^31.
    for (int64_t y = 0; y < h; ++y) {
        const T* s = src + y * w * dim;
        T* d = dst + y * w * B * dim;
        for (int64_t x = 0; x < w; ++x) {
            for (int ch = 0; ch < dim; ++ch) {
                // The first and last pixels stand in for their own missing neighbour, so the outer
                // half-runs of a row equal the edge sample: with p = q the sum is 2B * q.
                int32_t p = s[(x > 0 ? x - 1 : 0) * dim + ch];
                int32_t q = s[x * dim + ch];
                int32_t r = s[(x < w - 1 ? x + 1 : x) * dim + ch];
                // Source pixel x writes output pixels x * B through x * B + B - 1 of a row that is
                // w * B pixels wide.
                T* o = d + x * B * dim + ch;
                LinearRun<T>(p, q, r, k, [&](int j, T v) { o[int64_t(j) * dim] = v; });
            }
        }
    }
}

template <typename T>
void LinearColumns(const char* op, const T* src, T* dst, int w, int h, int dim, int k) {
    if (!CheckPlane(op, src, dst, w, h, dim) || !CheckK(op, k, 1, LinearMaxK<T>())) return;
    const int B = 1 << k;
    const int64_t n = int64_t(w) * dim;
    for (int64_t y = 0; y < h; ++y) {
        // Edge rows replicate the same way as the row edges; source row y fills output rows y * B
        // through y * B + B - 1, each n elements long.
        const T* P = src + (y > 0 ? y - 1 : 0) * n;
        const T* Q = src + y * n;
        const T* R = src + (y < h - 1 ? y + 1 : y) * n;
        T* d = dst + y * B * n;
        for (int64_t e = 0; e < n; ++e) {
            LinearRun<T>(P[e], Q[e], R[e], k, [&](int j, T v) { d[int64_t(j) * n + e] = v; });
        }
    }
}

}  // namespace

void CGaussianPyramid2::AvgDownScaleByteRows(const uint8_t* src, uint8_t* dst, int w, int h, int dim, int k) {
    // With k up to 23, a byte run sum stays inside int32_t: 2^23 * 255 < 2^31.
    AvgRows("AvgDownScaleByteRows", src, dst, w, h, dim, k, 23);
}
void CGaussianPyramid2::AvgDownScaleByteColumns(const uint8_t* src, uint8_t* dst, int w, int h, int dim, int k) {
    AvgColumns("AvgDownScaleByteColumns", src, dst, w, h, dim, k, 23);
}
void CGaussianPyramid2::AvgDownScaleByteImage(const uint8_t* src, uint8_t* dst, int w, int h, int dim, int k) {
    // Blocks hold 2^(2k) samples, so k <= 11 keeps the sum under the same bound of 2^22 * 255.
    AvgImage("AvgDownScaleByteImage", src, dst, w, h, dim, k, 11);
}
void CGaussianPyramid2::AvgDownScaleShortRows(const int16_t* src, int16_t* dst, int w, int h, int dim, int k) {
    // With k up to 16, a run holds at most 2^16 shorts, whose sum stays within int32_t.
    AvgRows("AvgDownScaleShortRows", src, dst, w, h, dim, k, 16);
}
void CGaussianPyramid2::AvgDownScaleShortColumns(const int16_t* src, int16_t* dst, int w, int h, int dim, int k) {
    AvgColumns("AvgDownScaleShortColumns", src, dst, w, h, dim, k, 16);
}
void CGaussianPyramid2::AvgDownScaleShortImage(const int16_t* src, int16_t* dst, int w, int h, int dim, int k) {
    // k <= 8 gives at most 2^16 samples per block, the same bound as the short runs.
    AvgImage("AvgDownScaleShortImage", src, dst, w, h, dim, k, 8);
}
void CGaussianPyramid2::LinearUpScaleByteRows(const uint8_t* src, uint8_t* dst, int w, int h, int dim, int k) {
    LinearRows("LinearUpScaleByteRows", src, dst, w, h, dim, k);
}
void CGaussianPyramid2::LinearUpScaleByteColumns(const uint8_t* src, uint8_t* dst, int w, int h, int dim, int k) {
    LinearColumns("LinearUpScaleByteColumns", src, dst, w, h, dim, k);
}
void CGaussianPyramid2::LinearUpScaleShortRows(const int16_t* src, int16_t* dst, int w, int h, int dim, int k) {
    LinearRows("LinearUpScaleShortRows", src, dst, w, h, dim, k);
}
void CGaussianPyramid2::LinearUpScaleShortColumns(const int16_t* src, int16_t* dst, int w, int h, int dim, int k) {
    LinearColumns("LinearUpScaleShortColumns", src, dst, w, h, dim, k);
}

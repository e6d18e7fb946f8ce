// Whole-pixel and sub-pixel shifts with mirrored borders, and their image wrappers.
#include "fuse/resample/ImageShift.h"

#include <cassert>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "fuse/core/MemPool.h"

namespace {

// Allocates with nothrow new, so failure returns an empty pointer that callers test instead of an
// exception. A count of zero is raised to one, so an empty request still gets a non-null block.
template <typename T>
std::unique_ptr<T[]> HeapBlock(size_t n) {
    return std::unique_ptr<T[]>(new (std::nothrow) T[n == 0 ? 1 : n]);
}

// One row of the integer shift: pixels of `pb` bytes, reversed runs at the mirrored ends.
void ShiftRow(const uint8_t* s, uint8_t* d, int width, int pb, int dx) {
    // Each output pixel x copies pb bytes from source pixel x + dx, mirrored into 0..width-1. For
    // example, with width 5 and dx 2, outputs 0..4 read pixels 2, 3, 4, 3, 2.
    for (int x = 0; x < width; ++x) std::memcpy(d + (size_t)x * pb, s + (size_t)MirrorIndex(x + dx, width) * pb, pb);
}

// Region sizes are right minus left and bottom minus top, so right and bottom are exclusive
// bounds.
inline int RegionW(const CBasicImageArray<unsigned char>& m) { return m.m_nRight - m.m_nLeft; }
inline int RegionH(const CBasicImageArray<unsigned char>& m) { return m.m_nBottom - m.m_nTop; }
// Row and pixel offsets are counted in pixels and scaled by m_nDim elements per pixel. The
// products are taken in 64 bits so a large stride times a row index does not wrap an int.
inline uint8_t* RegionRow(CBasicImageArray<unsigned char>& m, int y) {
    return m.m_pData + (int64_t)m.m_nDim * ((int64_t)(m.m_nTop + y) * m.m_nStride + m.m_nLeft);
}
inline const uint8_t* RegionRow(const CBasicImageArray<unsigned char>& m, int y) {
    return m.m_pData + (int64_t)m.m_nDim * ((int64_t)(m.m_nTop + y) * m.m_nStride + m.m_nLeft);
}

// Gathers the w x h region of a one-channel image into a dense block.
std::unique_ptr<uint8_t[]> GatherGray(const CGrayImage& m, int w, int h) {
    // Each region row is copied as w bytes, which holds only for one-channel images; callers check
    // that first. An empty pointer means the allocation failed and nothing was copied.
    std::unique_ptr<uint8_t[]> b = HeapBlock<uint8_t>((size_t)w * h);
    if (b)
        for (int y = 0; y < h; ++y) std::memcpy(b.get() + (size_t)y * w, RegionRow(m, y), (size_t)w);
    return b;
}

// Writes a dense w x h result into dst: into its region when it has that size and dst is not
// the source, else into dst resized to a packed one-channel image.
bool PutGray(const uint8_t* res, CGrayImage* dst, bool inPlace, int w, int h) {
    // In place always forces the Allocate branch, so dst then becomes packed. A region of another
    // size, or an image that is not one channel, is also reallocated instead of being written.
    const bool intoRegion = !inPlace && dst->m_pData != nullptr && dst->m_nDim == 1 && RegionW(*dst) == w &&
                            RegionH(*dst) == h;
    // Allocation failure returns false before any byte of dst is written. After it, rows go
    // through dst's own region pointer.
    if (!intoRegion && !dst->Allocate(w, h, 1)) return false;
    for (int y = 0; y < h; ++y) std::memcpy(RegionRow(*dst, y), res + (size_t)y * w, (size_t)w);
    return true;
}

// Checks both pointers, the source data, a positive region and exactly one channel, and logs under
// the caller's name.
bool GraySourceOk(const char* name, const CGrayImage* src, CGrayImage* dst) {
    if (src == nullptr || dst == nullptr || src->m_pData == nullptr || RegionW(*src) <= 0 || RegionH(*src) <= 0) {
        printf("%s: missing or empty source\n", name);
        return false;
    }
    if (src->m_nDim != 1) {
        printf("%s: source has %d channels, one expected\n", name, src->m_nDim);
        return false;
    }
    return true;
}

// Normalisation rules of the two passes per element type.
inline uint8_t HorizByte(int32_t s) { return s < 0 ? 0 : (s >= 1048576 ? 255 : (uint8_t)(s >> 12)); }
// Adding 2048, half of 4096, rounds to nearest, so 130 * 4096 + 2048 gives 131. Negative sums
// still give 0.
inline uint8_t VertByte(int32_t s) {
    const int32_t r = (s + 2048) >> 12;
    return r > 255 ? 255 : (s < 0 ? 0 : (uint8_t)r);
}
// Integer division truncates toward zero, unlike a right shift. The casts keep the low 16 bits of
// the quotient, with no clamping to the int16 range.
inline int16_t HorizShort(int32_t s) { return (int16_t)(uint16_t)(uint32_t)(s / 4096); }
// The 2048 bias rounds positive sums half up before the division.
inline int16_t VertShort(int32_t s) { return (int16_t)(uint16_t)(uint32_t)((s + 2048) / 4096); }
inline int32_t HorizInt(int32_t s) { return s / 4096; }
inline int32_t VertInt(int32_t s) { return (s + 2048) / 4096; }

// Each rules struct carries the horizontal (H) and vertical (V) normalisation of one element type,
// so the templates select them through a type parameter.
struct ByteRules {
    static uint8_t H(int32_t s) { return HorizByte(s); }
    static uint8_t V(int32_t s) { return VertByte(s); }
};
struct ShortRules {
    static int16_t H(int32_t s) { return HorizShort(s); }
    static int16_t V(int32_t s) { return VertShort(s); }
};
struct IntRules {
    static int32_t H(int32_t s) { return HorizInt(s); }
    static int32_t V(int32_t s) { return VertInt(s); }
};

// Interpolates along the index of the rows: output row r blends source rows base + r through base
// + r + 3, each mirrored into 0..rows-1. SubPixelShift passes channels as rowLength and width as
// rows, so every row is one pixel and this is the horizontal pass. With weight fraction 0 the
// weights are 0, 4096, 0, 0, and the output row r equals source row base + r + 1.
template <typename T, typename R>
void InterpolateRows(const T* src, T* dst, int base, const CubicWeightsQ12& wt, int rowLength, int rows) {
    for (int r = 0; r < rows; ++r) {
        const T* t0 = src + (size_t)MirrorIndex(base + r, rows) * rowLength;
        const T* t1 = src + (size_t)MirrorIndex(base + r + 1, rows) * rowLength;
        const T* t2 = src + (size_t)MirrorIndex(base + r + 2, rows) * rowLength;
        const T* t3 = src + (size_t)MirrorIndex(base + r + 3, rows) * rowLength;
        T* d = dst + (size_t)r * rowLength;
        for (int e = 0; e < rowLength; ++e)
            d[e] = R::H(wt.w[0] * (int32_t)t0[e] + wt.w[1] * (int32_t)t1[e] + wt.w[2] * (int32_t)t2[e] +
                        wt.w[3] * (int32_t)t3[e]);
    }
}

// Element-wise weighted sum of four equal-length blocks, using the type's vertical normalisation.
template <typename T, typename R>
void BlendRows(const T* r0, const T* r1, const T* r2, const T* r3, T* dst, const CubicWeightsQ12& wt, size_t n) {
    for (size_t i = 0; i < n; ++i)
        dst[i] = R::V(wt.w[0] * (int32_t)r0[i] + wt.w[1] * (int32_t)r1[i] + wt.w[2] * (int32_t)r2[i] +
                      wt.w[3] * (int32_t)r3[i]);
}

// Two passes: the horizontal pass writes a full-size scratch image in T, and the vertical pass
// reads that scratch into dst. The intermediate is therefore already normalised and, for bytes,
// clamped between passes. A non-positive size returns true with nothing written.
template <typename T, typename R>
bool SubPixelShift(const T* src, T* dst, int channels, int width, int height, float dx, float dy) {
    if (height <= 0 || width <= 0 || channels <= 0) return true;
    // Checked only by assert, which NDEBUG removes. The region wrappers validate offsets with
    // CubicOffsetValid before calling.
    assert(CubicOffsetValid(dx, width) && CubicOffsetValid(dy, height));
    int bx = 0, by = 0;
    float tx = 0.f, ty = 0.f;
    // For example, dx 1.25 gives bx 0 and tx 0.25, and dx -0.5 gives bx -2 and tx 0.5. Output x
    // then reads taps bx + x through bx + x + 3.
    SplitCubicOffset(dx, &bx, &tx);
    SplitCubicOffset(dy, &by, &ty);
    const CubicWeightsQ12 wx = MakeCubicWeights(tx), wy = MakeCubicWeights(ty);
    // Number of elements in one dense image row.
    const size_t line = (size_t)width * channels;
    std::unique_ptr<T[]> scratch = HeapBlock<T>(line * height);
    if (!scratch) {
        printf("SubPixelShift: no scratch for %d x %d x %d\n", width, height, channels);
        return false;
    }
    for (int y = 0; y < height; ++y)
        InterpolateRows<T, R>(src + line * y, scratch.get() + line * y, bx, wx, channels, width);
    // Output row y blends scratch rows by + y through by + y + 3, mirrored into 0..height-1.
    for (int y = 0; y < height; ++y) {
        const T* s = scratch.get();
        BlendRows<T, R>(s + line * MirrorIndex(by + y, height), s + line * MirrorIndex(by + y + 1, height),
                        s + line * MirrorIndex(by + y + 2, height), s + line * MirrorIndex(by + y + 3, height),
                        dst + line * y, wy, line);
    }
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Integer shift

void ShiftByteImage(const uint8_t* src, uint8_t* dst, int channels, int width, int height, int32_t dx, int32_t dy) {
    // With |dx| <= width - 1, x + dx lies in -(width - 1)..2(width - 1), and a single reflection
    // by MirrorIndex maps that whole span back into 0..width-1. The same holds for dy.
    assert(dx <= width - 1 && -dx <= width - 1 && dy <= height - 1 && -dy <= height - 1);
    const size_t line = (size_t)width * channels;
    for (int y = 0; y < height; ++y) {
        // The source row is chosen with vertical mirroring. A zero dx copies the whole row with a
        // single memcpy.
        const uint8_t* s = src + line * MirrorIndex(y + dy, height);
        if (dx == 0)
            std::memcpy(dst + line * y, s, line);
        else
            ShiftRow(s, dst + line * y, width, channels, dx);
    }
}

void ShiftBytePlane(const uint8_t* src, uint8_t* dst, int width, int height, int32_t dx, int32_t dy) {
    ShiftByteImage(src, dst, 1, width, height, dx, dy);
}

// The source region is gathered into a dense block first. The kernel therefore never sees strides
// or region offsets, and src == dst still reads the unshifted data.
bool ShiftGrayImage(const CGrayImage* src, CGrayImage* dst, int32_t dx, int32_t dy) {
    if (!GraySourceOk("ShiftGrayImage", src, dst)) return false;
    const int w = RegionW(*src), h = RegionH(*src);
    // Same bound as the kernel's assertion, but enforced here with a log line.
    if (dx > w - 1 || -dx > w - 1 || dy > h - 1 || -dy > h - 1) {
        printf("ShiftGrayImage: offset (%d, %d) outside the %d x %d region\n", dx, dy, w, h);
        return false;
    }
    std::unique_ptr<uint8_t[]> in = GatherGray(*src, w, h);
    std::unique_ptr<uint8_t[]> out = HeapBlock<uint8_t>((size_t)w * h);
    if (!in || !out) {
        printf("ShiftGrayImage: no scratch for %d x %d\n", w, h);
        return false;
    }
    ShiftBytePlane(in.get(), out.get(), w, h, dx, dy);
    // Passing src == dst as inPlace makes PutGray reallocate dst as a packed image.
    return PutGray(out.get(), dst, src == dst, w, h);
}

// levels must hold topLevel + 1 entries. External buffers are not returned to the pool, but their
// pointers are still cleared.
template <typename T>
void ReleaseImageLevels(CBasicImageArray<T>* levels, int topLevel) {
    if (levels == nullptr) return;
    for (int k = 0; k <= topLevel; ++k) {
        CBasicImageArray<T>& m = levels[k];
        if (m.m_pData != nullptr && !m.m_bExternal) MemPool::Free(m.m_pData);
        m.m_nWidth = m.m_nHeight = m.m_nDim = 0;
        m.m_pData = nullptr;
        m.m_nBufferSize = 0;
        m.m_nLeft = m.m_nTop = m.m_nRight = m.m_nBottom = 0;
        m.m_bExternal = false;
    }
}
// Explicit instantiations make the template, defined only in this file, linkable for these three
// element types.
template void ReleaseImageLevels<unsigned char>(CBasicImageArray<unsigned char>*, int);
template void ReleaseImageLevels<short>(CBasicImageArray<short>*, int);
template void ReleaseImageLevels<int>(CBasicImageArray<int>*, int);

// ---------------------------------------------------------------------------------------------
// Sub-pixel shift

void SplitCubicOffset(float d, int* base, float* t) {
    // The cast truncates toward zero, so a negative non-integer d gives a negative f. That branch
    // adds 1 to t and lowers base by one more, so base is floor(d) - 1 in both branches. For
    // example, d = -2 gives base -3 and t 0.
    const int i = (int)d;
    const float f = d - (float)i;
    if (f < 0.f) {
        *t = f + 1.f;
        *base = i - 2;
    } else {
        *t = f;
        *base = i - 1;
    }
}

// w0, w2 and w3 are the Lagrange polynomials for taps -1, 1 and 2, truncated to Q12. w1 takes the
// remainder so the four weights sum to exactly 4096. For example, t = 0.5 gives -256, 2304, 2304,
// -256.
CubicWeightsQ12 MakeCubicWeights(float t) {
    const float s = t * t;
    const float ts = t * s;
    CubicWeightsQ12 r;
    r.w[0] = (int32_t)(((3.f * s - ts) - 2.f * t) / 6.f * 4096.f);
    r.w[2] = (int32_t)(((s - ts) + 2.f * t) * 0.5f * 4096.f);
    r.w[3] = (int32_t)((ts - t) / 6.f * 4096.f);
    r.w[1] = 4096 - r.w[0] - r.w[2] - r.w[3];
    return r;
}

// Output index x in 0..n-1 uses taps floor(d) + x - 1 through floor(d) + x + 2. One reflection
// covers -(n - 1)..2(n - 1), which gives -(n - 2) <= floor(d) <= n - 3. For n = 5 that allows
// floor(d) from -3 to 2. NaN and infinities are rejected before the floor.
bool CubicOffsetValid(float d, int n) {
    if (n < 3 || !std::isfinite(d)) return false;
    const double f = std::floor((double)d);
    return f >= -(double)(n - 2) && f <= (double)(n - 3);
}

// Fixed-type entry points; each forwards its arguments unchanged to the template.
void CubicInterpolateRowsByte(const uint8_t* src, uint8_t* dst, int base, const CubicWeightsQ12& wt, int rowLength,
                              int rows) {
    InterpolateRows<uint8_t, ByteRules>(src, dst, base, wt, rowLength, rows);
}
void CubicInterpolateRowsShort(const int16_t* src, int16_t* dst, int base, const CubicWeightsQ12& wt,
                               int rowLength, int rows) {
    InterpolateRows<int16_t, ShortRules>(src, dst, base, wt, rowLength, rows);
}
void CubicInterpolateRowsInt(const int32_t* src, int32_t* dst, int base, const CubicWeightsQ12& wt, int rowLength,
                             int rows) {
    InterpolateRows<int32_t, IntRules>(src, dst, base, wt, rowLength, rows);
}

// The four void pointers are read as T, so the caller's blocks must have this element type and
// hold width * height elements each. A non-positive size writes nothing.
template <typename T, typename R>
static void BlendSet(const CubicRowSet& rows, T* dst, const CubicWeightsQ12& wt, int width, int height) {
    if (width <= 0 || height <= 0) return;
    BlendRows<T, R>(static_cast<const T*>(rows.rows[0]), static_cast<const T*>(rows.rows[1]),
                    static_cast<const T*>(rows.rows[2]), static_cast<const T*>(rows.rows[3]), dst, wt,
                    (size_t)width * height);
}
void CubicBlendRowsByte(const CubicRowSet& rows, uint8_t* dst, const CubicWeightsQ12& wt, int width, int height) {
    BlendSet<uint8_t, ByteRules>(rows, dst, wt, width, height);
}
void CubicBlendRowsShort(const CubicRowSet& rows, int16_t* dst, const CubicWeightsQ12& wt, int width, int height) {
    BlendSet<int16_t, ShortRules>(rows, dst, wt, width, height);
}
void CubicBlendRowsInt(const CubicRowSet& rows, int32_t* dst, const CubicWeightsQ12& wt, int width, int height) {
    BlendSet<int32_t, IntRules>(rows, dst, wt, width, height);
}

bool SubPixelShiftBytePlane(const uint8_t* src, uint8_t* dst, int width, int height, float dx, float dy) {
    return SubPixelShift<uint8_t, ByteRules>(src, dst, 1, width, height, dx, dy);
}
bool SubPixelShiftByteImage(const uint8_t* src, uint8_t* dst, int channels, int width, int height, float dx,
                            float dy) {
    return SubPixelShift<uint8_t, ByteRules>(src, dst, channels, width, height, dx, dy);
}
bool SubPixelShiftShortImage(const int16_t* src, int16_t* dst, int channels, int width, int height, float dx,
                             float dy) {
    return SubPixelShift<int16_t, ShortRules>(src, dst, channels, width, height, dx, dy);
}
bool SubPixelShiftIntImage(const int32_t* src, int32_t* dst, int channels, int width, int height, float dx,
                           float dy) {
    return SubPixelShift<int32_t, IntRules>(src, dst, channels, width, height, dx, dy);
}

// CubicOffsetValid also rejects regions narrower or shorter than 3.
bool SubPixelShiftGrayImage(const CGrayImage* src, CGrayImage* dst, float dx, float dy) {
    if (!GraySourceOk("SubPixelShiftGrayImage", src, dst)) return false;
    const int w = RegionW(*src), h = RegionH(*src);
    if (!CubicOffsetValid(dx, w) || !CubicOffsetValid(dy, h)) {
        printf("SubPixelShiftGrayImage: offset (%g, %g) invalid for the %d x %d region\n", dx, dy, w, h);
        return false;
    }
    std::unique_ptr<uint8_t[]> in = GatherGray(*src, w, h);
    std::unique_ptr<uint8_t[]> out = HeapBlock<uint8_t>((size_t)w * h);
    // The shift itself fails only when its scratch allocation fails, so a single message covers
    // all three cases.
    if (!in || !out || !SubPixelShiftBytePlane(in.get(), out.get(), w, h, dx, dy)) {
        printf("SubPixelShiftGrayImage: no scratch for %d x %d\n", w, h);
        return false;
    }
    // In place the region keeps its size, so the result goes back into it.
    return PutGray(out.get(), dst, false, w, h);
}

// Handles a luma plane plus one plane of interleaved chroma pairs at half resolution. Layout value
// 2, the planar form, is refused.
bool SubPixelShiftYUV420Image(const CYUV420Image* src, CYUV420Image* dst, float dx, float dy) {
    if (src == nullptr || dst == nullptr || src->m_pY == nullptr || src->m_pUV == nullptr) {
        printf("SubPixelShiftYUV420Image: missing frame\n");
        return false;
    }
    if (src->m_nChromaLayout == 2) {
        printf("SubPixelShiftYUV420Image: planar 4:2:0 frames are not supported\n");
        return false;
    }
    const int w = src->m_nRight - src->m_nLeft, h = src->m_nBottom - src->m_nTop;
    // Chroma sizes round down, so an odd luma size drops the last luma column or row from chroma.
    // The offset is halved because chroma samples are twice as far apart; for example, dx 3
    // becomes 1.5.
    const int cw = w / 2, ch = h / 2;
    const float cdx = dx * 0.5f, cdy = dy * 0.5f;
    // Chroma axes must also be at least 3, so the luma region needs at least 6 samples per axis.
    if (!CubicOffsetValid(dx, w) || !CubicOffsetValid(dy, h) || !CubicOffsetValid(cdx, cw) ||
        !CubicOffsetValid(cdy, ch)) {
        printf("SubPixelShiftYUV420Image: offset (%g, %g) invalid for the %d x %d frame\n", dx, dy, w, h);
        return false;
    }
    // Each scratch block holds the dense luma plane followed by ch rows of cw two-byte chroma
    // pairs.
    const size_t ySize = (size_t)w * h, cSize = (size_t)cw * 2 * ch;
    std::unique_ptr<uint8_t[]> in = HeapBlock<uint8_t>(ySize + cSize);
    std::unique_ptr<uint8_t[]> out = HeapBlock<uint8_t>(ySize + cSize);
    if (!in || !out) {
        printf("SubPixelShiftYUV420Image: no scratch for %d x %d\n", w, h);
        return false;
    }
    for (int y = 0; y < h; ++y)
        std::memcpy(in.get() + (size_t)y * w, src->m_pY + (int64_t)(src->m_nTop + y) * src->m_nYStride + src->m_nLeft,
                    (size_t)w);
    // The chroma row and pair start at half the luma top and left, rounded down.
    for (int y = 0; y < ch; ++y)
        std::memcpy(in.get() + ySize + (size_t)y * cw * 2,
                    src->m_pUV + (int64_t)(src->m_nTop / 2 + y) * src->m_nUVStride + (src->m_nLeft / 2) * 2,
                    (size_t)cw * 2);
    // Chroma is shifted as a two-channel image, so U and V are interpolated separately within
    // their pairs.
    if (!SubPixelShiftBytePlane(in.get(), out.get(), w, h, dx, dy) ||
        !SubPixelShiftByteImage(in.get() + ySize, out.get() + ySize, 2, cw, ch, cdx, cdy)) {
        printf("SubPixelShiftYUV420Image: no scratch for %d x %d\n", w, h);
        return false;
    }
    // The result comes from the dense copy, so when src == dst it can be written straight back
    // into the same region.
    const bool intoRegion = dst->m_pY != nullptr && dst->m_pUV != nullptr && dst->m_nChromaLayout != 2 &&
                            dst->m_nRight - dst->m_nLeft == w && dst->m_nBottom - dst->m_nTop == h;
    // Allocation failure returns false without a log line.
    if (!intoRegion && !dst->AllocateSemiPlanar(w, h)) return false;
    for (int y = 0; y < h; ++y)
        std::memcpy(dst->m_pY + (int64_t)(dst->m_nTop + y) * dst->m_nYStride + dst->m_nLeft,
                    out.get() + (size_t)y * w, (size_t)w);
    for (int y = 0; y < ch; ++y)
        std::memcpy(dst->m_pUV + (int64_t)(dst->m_nTop / 2 + y) * dst->m_nUVStride + (dst->m_nLeft / 2) * 2,
                    out.get() + ySize + (size_t)y * cw * 2, (size_t)cw * 2);
    return true;
}

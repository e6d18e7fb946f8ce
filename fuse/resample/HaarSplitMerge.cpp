// One-level Haar split of 8-bit frames into half-resolution 16-bit images, and the merges back.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "fuse/resample/WaveletPyramid.h"
#include "fuse/core/ParallelFor.h"

namespace {

// With needChroma an interleaved UV plane is required, and layout 2, separate U and V planes, is
// refused.
bool FrameOk(const CYUV420Image* f, bool needChroma, const char* who) {
    if (f == nullptr || f->m_pY == nullptr || (needChroma && f->m_pUV == nullptr)) {
        printf("%s: missing frame\n", who);
        return false;
    }
    if (needChroma && f->m_nChromaLayout == 2) {
        printf("%s: separate U and V planes are not supported\n", who);
        return false;
    }
    return true;
}

// Every 16-bit Haar output gets the range 0 to 511 and bit depth 8, whatever its channels hold.
bool Prepare(CMultiChannelImage* o, int W, int H, int nc) {
    if (o == nullptr || !o->Allocate(W, H, nc)) return false;
    o->m_nMaxValue = 511;
    o->m_nMinValue = 0;
    o->m_nBitDepth = 8;
    return true;
}

inline const uint8_t* YRow(const CYUV420Image* f, int y) {
    return f->m_pY + (int64_t)(f->m_nTop + y) * f->m_nYStride + f->m_nLeft;
}
// Interleaved chroma pair for luma (x, y): chroma row m_nTop / 2 + y / 2, byte m_nLeft + 2 * (x /
// 2), so with m_nLeft = 0, x = 5 reads bytes 4 and 5. Each pair spans two luma columns, which is
// why m_nLeft serves directly as a byte offset.
inline const uint8_t* UVPair(const CYUV420Image* f, int y, int x) {
    return f->m_pUV + (int64_t)(f->m_nTop / 2 + y / 2) * f->m_nUVStride + f->m_nLeft + 2 * (x / 2);
}

// The merge sums give twice the pixel, so this halves with rounding and clamps to 0 to 255.
inline uint8_t LumaOut(int s) { return s < 0 ? 0 : (uint8_t)std::min((s + 1) >> 1, 255); }
// Inverts the split's 2p - 256, since (2p - 256 + 257) >> 1 = p; below -256 gives 0, and 255 or
// more gives 255.
inline uint8_t ChromaOut(int m) { return m < -256 ? 0 : (m >= 255 ? 255 : (uint8_t)((m + 257) >> 1)); }

// Region row y of a 16-bit input: y limited to the region's last row, then placed in the buffer.
inline const int16_t* RegionRow16(const CMultiChannelImage* m, int y) {
    // The clamp lets an input region shorter than the low image repeat its last row; a region of
    // at least one row is required.
    const int h = m->m_nBottom - m->m_nTop;
    return m->m_pData +
           (int64_t)m->m_nDim * ((int64_t)(m->m_nTop + std::min(y, h - 1)) * m->m_nStride + m->m_nLeft);
}

// Buffer row of region row r of an output whose region is h rows high (r limited to the last one).
inline int64_t OutRow(int top, int r, int h) { return top + std::min(r, h - 1); }

// Splits the luma of rows 2Y and 2Y+1 (and the chroma of row Y when uvDst is set).
void SplitRow(const CYUV420Image* f, int Y, int W, int16_t* low, int lowStep, int16_t* det, int16_t* uvDst,
              int uvStep) {
    // Chroma row Y is stored as 2p - 256, so 0 to 255 maps to -256 to 254, near the 0 to 510 scale
    // of the luma low band.
    HaarSplitLumaRow(YRow(f, 2 * Y), YRow(f, 2 * Y + 1), W, low, lowStep, det);
    if (uvDst != nullptr)
        for (int X = 0; X < W; ++X) {
            const uint8_t* p = UVPair(f, 2 * Y, 2 * X);
            uvDst[(size_t)X * uvStep] = (int16_t)(2 * p[0] - 256);
            uvDst[(size_t)X * uvStep + 1] = (int16_t)(2 * p[1] - 256);
        }
}

bool MergeInputsOk(const CMultiChannelImage* low, const CMultiChannelImage* det, int lowCh, const char* who) {
    // lowCh 0 accepts 1 or 3 channels. The detail image needs 3 channels, at least the low width
    // and one row; rows past its end repeat its last.
    const bool lowOk = low != nullptr && low->m_pData != nullptr && low->m_nHeight > 0 &&
                       (lowCh == 0 ? (low->m_nDim == 1 || low->m_nDim == 3) : low->m_nDim == lowCh);
    const int W = lowOk ? low->m_nRight - low->m_nLeft : 0;
    const bool detOk = det == nullptr || (det->m_pData != nullptr && det->m_nDim == 3 &&
                                          det->m_nRight - det->m_nLeft >= W && det->m_nBottom - det->m_nTop > 0);
    if (!lowOk || !detOk || W <= 0 || low->m_nBottom - low->m_nTop <= 0) {
        printf("%s: missing inputs, wrong channel counts or detail image narrower than the low image\n", who);
        return false;
    }
    return true;
}

// Output frame of 2W x 2H: in place when the region has that size, else a new semi-planar frame.
bool PrepareFrame(CYUV420Image* out, int w, int h, const char* who) {
    // The region is reused only at exactly w x h and then needs an interleaved chroma plane;
    // otherwise a new semi-planar frame is allocated.
    if (out == nullptr) return false;
    if (out->m_pY != nullptr && out->m_nRight - out->m_nLeft == w && out->m_nBottom - out->m_nTop == h) {
        if (out->m_nChromaLayout == 2 || out->m_pUV == nullptr) {
            printf("%s: output frame without interleaved chroma\n", who);
            return false;
        }
        return true;
    }
    return out->AllocateSemiPlanar(w, h);
}

// Luma of half-resolution row Y into frame rows 2Y, 2Y + 1 (limited to the frame's last row).
void MergeLumaRow(const int16_t* L, int lstep, const int16_t* d, int W, uint8_t* r0, uint8_t* r1) {
    // The sign patterns invert HaarSplitLumaRow: low 50 with details -20, -10, 0 gives sums 20,
    // 40, 60, 80, output as 10, 20, 30, 40.
    for (int X = 0; X < W; ++X) {
        const int l = L[(size_t)X * lstep], d0 = d[3 * X], d1 = d[3 * X + 1], d2 = d[3 * X + 2];
        r0[2 * X] = LumaOut(l + d0 + d1 + d2);
        r0[2 * X + 1] = LumaOut(l + d0 - d1 - d2);
        r1[2 * X] = LumaOut(l - d0 + d1 - d2);
        r1[2 * X + 1] = LumaOut(l - d0 - d1 + d2);
    }
}

bool MergeToFrame(const CMultiChannelImage* low, int lstep, int chromaCh, const CMultiChannelImage* det, int detCh,
                  CYUV420Image* out, const char* who) {
    // lstep is the low image's channel count, chromaCh the offset of U within a low pixel (0 for
    // none) and detCh the offset of the details inside low, used only when det is null.
    const int W = low->m_nRight - low->m_nLeft, H = low->m_nBottom - low->m_nTop;
    if (!PrepareFrame(out, 2 * W, 2 * H, who)) return false;
    std::vector<int16_t> dbuf(3 * (size_t)W);
    const int oh = out->m_nBottom - out->m_nTop;
    for (int Y = 0; Y < H; ++Y) {
        const int16_t* L = RegionRow16(low, Y);
        const int16_t* d;
        if (det != nullptr) {
            d = RegionRow16(det, Y);
        } else {
            for (int X = 0; X < W; ++X)
                for (int c = 0; c < 3; ++c) dbuf[3 * X + c] = L[(size_t)X * lstep + detCh + c];
            d = dbuf.data();
        }
        const int64_t y0 = OutRow(out->m_nTop, 2 * Y, oh), y1 = OutRow(out->m_nTop, 2 * Y + 1, oh);
        MergeLumaRow(L, lstep, d, W, out->m_pY + y0 * out->m_nYStride + out->m_nLeft,
                     out->m_pY + y1 * out->m_nYStride + out->m_nLeft);
        // When chromaCh is 0 the frame's chroma is not written.
        if (chromaCh > 0) {
            // Chroma row m_nTop / 2 + Y, starting at byte m_nLeft as in UVPair.
            uint8_t* c = out->m_pUV + (int64_t)(out->m_nTop / 2 + Y) * out->m_nUVStride + out->m_nLeft;
            for (int X = 0; X < W; ++X) {
                c[2 * X] = ChromaOut(L[(size_t)X * lstep + chromaCh]);
                c[2 * X + 1] = ChromaOut(L[(size_t)X * lstep + chromaCh + 1]);
            }
        }
    }
    return true;
}

}  // namespace

void HaarSplitLumaRow(const uint8_t* __restrict a, const uint8_t* __restrict b, int w2, int16_t* __restrict low,
                      int lowStep, int16_t* __restrict det) {
    // For pixels 10, 20 / 30, 40: low = 100 >> 1 = 50 (range 0 to 510), details (30 - 70) / 2 =
    // -20, (40 - 60) / 2 = -10 and (50 - 50) / 2 = 0, each truncated toward zero within -255 to
    // 255.
    for (int X = 0; X < w2; ++X) {
        const int p00 = a[2 * X], p01 = a[2 * X + 1], p10 = b[2 * X], p11 = b[2 * X + 1];
        low[(size_t)X * lowStep] = (int16_t)((p00 + p01 + p10 + p11) >> 1);
        det[3 * X] = (int16_t)((p00 + p01 - p10 - p11) / 2);
        det[3 * X + 1] = (int16_t)((p00 - p01 + p10 - p11) / 2);
        det[3 * X + 2] = (int16_t)((p00 - p01 - p10 + p11) / 2);
    }
}

bool YUV420ToShortHaar6(const CYUV420Image* src, CMultiChannelImage* haar6) {
    if (!FrameOk(src, true, "YUV420ToShortHaar6")) return false;
    // An odd trailing row or column of the frame is dropped.
    const int W = (src->m_nRight - src->m_nLeft) / 2, H = (src->m_nBottom - src->m_nTop) / 2;
    if (!Prepare(haar6, W, H, 6)) return false;
    // At least one element, so the buffer is non-empty even when W is 0.
    std::vector<int16_t> det(3 * (size_t)std::max(W, 1));
    for (int Y = 0; Y < H; ++Y) {
        // Channels per pixel: 0 the luma low band, 1 and 2 the chroma, 3 to 5 the details copied
        // from det after the split.
        int16_t* o = haar6->m_pData + (size_t)Y * W * 6;
        SplitRow(src, Y, W, o, 6, det.data(), o + 1, 6);
        for (int X = 0; X < W; ++X) std::memcpy(o + 6 * X + 3, &det[3 * X], 3 * sizeof(int16_t));
    }
    return true;
}

bool YUV420ToShortYUV(const CYUV420Image* src, CMultiChannelImage* low, CMultiChannelImage* detail) {
    if (!FrameOk(src, true, "YUV420ToShortYUV")) return false;
    const int W = (src->m_nRight - src->m_nLeft) / 2, H = (src->m_nBottom - src->m_nTop) / 2;
    if (!Prepare(low, W, H, 3) || !Prepare(detail, W, H, 3)) return false;
    int16_t* lo = low->m_pData;
    int16_t* de = detail->m_pData;
    // Rows are split in parallel chunks of 64, and each task writes only output row Y of both
    // images.
    xlqpar::ParallelForDynamic(xlqpar::DefaultTeamSize(), 0, H, 64, [&](int64_t Y_, int) {
        const int Y = (int)Y_;
        int16_t* l = lo + (size_t)Y * W * 3;
        SplitRow(src, Y, W, l, 3, de + (size_t)Y * W * 3, l + 1, 3);
    });
    return true;
}

bool YUV420LumaToShortHaar(const CYUV420Image* src, CMultiChannelImage* low, CMultiChannelImage* detail) {
    if (!FrameOk(src, false, "YUV420LumaToShortHaar")) return false;
    const int W = (src->m_nRight - src->m_nLeft) / 2, H = (src->m_nBottom - src->m_nTop) / 2;
    if (!Prepare(low, W, H, 1) || !Prepare(detail, W, H, 3)) return false;
    // Luma only; the chroma plane is not required.
    for (int Y = 0; Y < H; ++Y)
        SplitRow(src, Y, W, low->m_pData + (size_t)Y * W, 1, detail->m_pData + (size_t)Y * W * 3, nullptr, 0);
    return true;
}

bool GrayToShortHaar(const CGrayImage* src, CMultiChannelImage* low, CMultiChannelImage* detail) {
    if (src == nullptr || src->m_pData == nullptr || src->m_nDim != 1) {
        printf("GrayToShortHaar: missing or multi-channel source\n");
        return false;
    }
    const int W = (src->m_nRight - src->m_nLeft) / 2, H = (src->m_nBottom - src->m_nTop) / 2;
    if (!Prepare(low, W, H, 1) || !Prepare(detail, W, H, 3)) return false;
    for (int Y = 0; Y < H; ++Y) {
        // Reads region rows 2Y and 2Y + 1 directly, one byte per pixel.
        const uint8_t* a = src->m_pData + (int64_t)(src->m_nTop + 2 * Y) * src->m_nStride + src->m_nLeft;
        HaarSplitLumaRow(a, a + src->m_nStride, W, low->m_pData + (size_t)Y * W, 1,
                         detail->m_pData + (size_t)Y * W * 3);
    }
    return true;
}

bool ShortHaar6ToYUV420(const CMultiChannelImage* haar6, CYUV420Image* out) {
    if (!MergeInputsOk(haar6, nullptr, 6, "ShortHaar6ToYUV420")) return false;
    // Haar6 layout: chroma at offset 1, details from channels 3 to 5 of the same pixels.
    return MergeToFrame(haar6, 6, 1, nullptr, 3, out, "ShortHaar6ToYUV420");
}

bool ShortYUVToYUV420(const CMultiChannelImage* low, const CMultiChannelImage* detail, CYUV420Image* out) {
    if (detail == nullptr || !MergeInputsOk(low, detail, 0, "ShortYUVToYUV420")) return false;
    // Chroma is written only when the low image has three channels.
    return MergeToFrame(low, low->m_nDim, low->m_nDim > 1 ? 1 : 0, detail, 0, out, "ShortYUVToYUV420");
}

bool HaarLowAndDetailToGray(const CMultiChannelImage* low, const CMultiChannelImage* detail, CGrayImage* out) {
    // Any channel count is accepted for low, and only channel 0 is read as the luma low band.
    if (out == nullptr || detail == nullptr || low == nullptr || low->m_pData == nullptr || low->m_nDim < 1 ||
        !MergeInputsOk(low, detail, low->m_nDim, "HaarLowAndDetailToGray"))
        return false;
    const int W = low->m_nRight - low->m_nLeft, H = low->m_nBottom - low->m_nTop;
    // An output whose region is already 2W x 2H is written in place, keeping its buffer and
    // stride.
    const bool inRegion = out->m_pData != nullptr && out->m_nDim == 1 && out->m_nRight - out->m_nLeft == 2 * W &&
                          out->m_nBottom - out->m_nTop == 2 * H;
    if (!inRegion && !out->Allocate(2 * W, 2 * H, 1)) return false;
    const int oh = out->m_nBottom - out->m_nTop;
    for (int Y = 0; Y < H; ++Y) {
        const int64_t y0 = OutRow(out->m_nTop, 2 * Y, oh), y1 = OutRow(out->m_nTop, 2 * Y + 1, oh);
        MergeLumaRow(RegionRow16(low, Y), low->m_nDim, RegionRow16(detail, Y), W,
                     out->m_pData + y0 * out->m_nStride + out->m_nLeft,
                     out->m_pData + y1 * out->m_nStride + out->m_nLeft);
    }
    return true;
}

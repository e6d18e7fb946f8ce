// Grey mask primitives of the multi-frame denoise filter (threshold mask, square-window dilation
// and erosion, local-extrema suppression) and the conversions between the half-resolution YUV
// plus luma details, the Y4UV cells and the full-resolution 4:2:0 frame.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

#include "fuse/core/DebugLog.h"
#include "fuse/core/FilterImageUtil.h"
#include "fuse/core/ImageAlloc.h"
#include "fuse/core/ParallelFor.h"
#include "fuse/denoise/MultiFrameYUVDNSFilter.h"
#include "fuse/resample/WaveletPyramid.h"

using xlqfilt::RegionH;
using xlqfilt::RegionW;

namespace {

// Window sizes must be odd and positive: 1, 3 and 5 are accepted, while 0, 2 and -1 are refused
// with a log entry; callers then take the radius as a >> 1.
bool WindowOk(int a, const char* who) {
    if (a < 1 || (a & 1) == 0) {
        XlqLogError("%s: window %d refused (odd and at least 1)", who, a);
        return false;
    }
    return true;
}

template <bool kMax>
inline uint8_t Pick(uint8_t a, uint8_t b) {
    return kMax ? (a > b ? a : b) : (a < b ? a : b);
}

template <bool kMax>
void RowPass(const uint8_t* src, uint8_t* dst, int w, int d, int r) {
    // A single-pixel row misses this fast path, and the general loop copies it through.
    if (d == 1 && r == 1 && w >= 2) {
        // The maps' case: a branch-free inner run the compiler turns into vector code.
        dst[0] = Pick<kMax>(src[0], src[1]);
        for (int x = 1; x < w - 1; ++x) dst[x] = Pick<kMax>(Pick<kMax>(src[x - 1], src[x]), src[x + 1]);
        dst[w - 1] = Pick<kMax>(src[w - 2], src[w - 1]);
        return;
    }
    for (int x = 0; x < w; ++x) {
        // For w = 5, r = 2 and x = 0 the window covers pixels 0..2, and for x = 4 it covers 2..4.
        const int x0 = std::max(0, x - r), x1 = std::min(w - 1, x + r);
        for (int j = 0; j < d; ++j) {
            uint8_t m = src[(size_t)x0 * d + j];
            for (int t = x0 + 1; t <= x1; ++t) {
                const uint8_t v = src[(size_t)t * d + j];
                m = kMax ? std::max(m, v) : std::min(m, v);
            }
            dst[(size_t)x * d + j] = m;
        }
    }
}

template <bool kMax>
void ColumnPass(const uint8_t* const* rows, uint8_t* dst, int w, int d, int r) {
    // rows must hold 2r + 1 row pointers; the r = 1 shortcut serves any channel count.
    const size_t n = (size_t)w * d;
    if (r == 1) {
        const uint8_t *a = rows[0], *b = rows[1], *c = rows[2];
        for (size_t i = 0; i < n; ++i) dst[i] = Pick<kMax>(Pick<kMax>(a[i], b[i]), c[i]);
        return;
    }
    // In the general case the output starts from the first row and folds in the other 2r rows.
    memcpy(dst, rows[0], n);
    for (int i = 1; i <= 2 * r; ++i)
        for (size_t b = 0; b < n; ++b) dst[b] = Pick<kMax>(dst[b], rows[i][b]);
}

// Square-window maximum (minimum): a ring of 2r + 1 row-filtered rows, rows outside the region
// repeating its first or last row.
template <bool kMax>
bool Morph(const CBasicImageArray<unsigned char>& src, CBasicImageArray<unsigned char>& dst, int a, const char* who) {
    if (!WindowOk(a, who)) return false;
    // Working in place is refused because source row y + r is still read after output row y has
    // been written.
    if (&src == &dst || src.m_pData == nullptr) {
        XlqLogError("%s: source missing or equal to the output", who);
        return false;
    }
    const int w = RegionW(&src), h = RegionH(&src), d = src.m_nDim, r = a >> 1;
    // The output is shaped as a compact image with rows of w * d bytes, which the indexing below
    // relies on, and it is shaped even when the region is empty.
    if (!PrepareImageBuffer(&dst, w, h, d, (uint64_t)w * h * d + 128, false)) return false;
    if (w <= 0 || h <= 0) return true;
    const size_t rowBytes = (size_t)w * d;
    CBasicImageArray<unsigned char> ring;
    // The ring holds a row-filtered rows, one for each window row.
    if (!PrepareImageBuffer(&ring, w, a, d, (uint64_t)rowBytes * a + 128, false)) return false;
    // One row pointer per window row, for any window size.
    std::unique_ptr<const uint8_t*[]> rows(new (std::nothrow) const uint8_t*[(size_t)a]);
    std::unique_ptr<uint8_t*[]> slot(new (std::nothrow) uint8_t*[(size_t)a]);
    if (rows == nullptr || slot == nullptr) {
        XlqLogError("%s: no row pointers for window %d", who, a);
        return false;
    }
    for (int i = 0; i < a; ++i) slot[i] = ring.m_pData + rowBytes * i;
    // Rows above 0 or below h - 1 are clamped to the edge rows, and the region's top and left
    // offsets are added in pixels before scaling by d.
    auto srcRow = [&](int y) { return src.m_pData + ((size_t)(src.m_nTop + std::min(std::max(y, 0), h - 1)) * src.m_nStride + src.m_nLeft) * d; };
    // The first a - 1 slots are primed with rows -r..r - 1; for a = 3 these are rows -1 and 0,
    // both taken from row 0.
    for (int i = 0; i < a - 1; ++i) RowPass<kMax>(srcRow(i - r), slot[i], w, d, r);
    for (int y = 0; y < h; ++y) {
        // The newest slot receives row y + r, which completes the window y - r..y + r.
        RowPass<kMax>(srcRow(y + r), slot[a - 1], w, d, r);
        for (int i = 0; i < a; ++i) rows[i] = slot[i];
        ColumnPass<kMax>(rows.get(), dst.m_pData + rowBytes * y, w, d, r);
        // Rotating the pointers drops the oldest row without copying any bytes, and its slot is
        // refilled on the next iteration.
        uint8_t* first = slot[0];
        for (int i = 0; i < a - 1; ++i) slot[i] = slot[i + 1];
        slot[a - 1] = first;
    }
    return true;
}

}  // namespace

void CMultiFrameYUVDNSFilter::GrayDilateRow(const uint8_t* src, uint8_t* dst, int w, int d, int r) {
    RowPass<true>(src, dst, w, d, r);
}
void CMultiFrameYUVDNSFilter::GrayErodeRow(const uint8_t* src, uint8_t* dst, int w, int d, int r) {
    RowPass<false>(src, dst, w, d, r);
}
void CMultiFrameYUVDNSFilter::GrayDilateColumn(const uint8_t* const* rows, uint8_t* dst, int w, int d, int r) {
    ColumnPass<true>(rows, dst, w, d, r);
}
void CMultiFrameYUVDNSFilter::GrayErodeColumn(const uint8_t* const* rows, uint8_t* dst, int w, int d, int r) {
    ColumnPass<false>(rows, dst, w, d, r);
}

bool CMultiFrameYUVDNSFilter::GrayDilate(const CBasicImageArray<unsigned char>& src,
                                         CBasicImageArray<unsigned char>& dst, int a) {
    return Morph<true>(src, dst, a, "GrayDilate");
}

bool CMultiFrameYUVDNSFilter::GrayErode(const CBasicImageArray<unsigned char>& src,
                                        CBasicImageArray<unsigned char>& dst, int a) {
    return Morph<false>(src, dst, a, "GrayErode");
}

float CMultiFrameYUVDNSFilter::ThresholdMaskBelow(const CBasicImageArray<unsigned char>& src,
                                                  CBasicImageArray<unsigned char>& dst, int t) {
    // Pixels below t become 0 and all others 128, and the fraction below t is returned; for t = 10
    // over 5, 10 and 200 the output is 0, 128, 128 and the result is 1/3.
    const int w = RegionW(&src), h = RegionH(&src);
    const int64_t n = (int64_t)w * h;
    if (src.m_nDim != 1) {
        XlqLogError("ThresholdMaskBelow: %d channels refused (one-channel maps)", src.m_nDim);
        return 0.0f;
    }
    // A dst of matching shape is written as it is, which allows src and dst to be the same image;
    // any other dst is reshaped.
    const bool keep = dst.m_pData != nullptr && dst.m_nDim == 1 && RegionW(&dst) == w && RegionH(&dst) == h;
    if (!keep && !PrepareImageBuffer(&dst, w, h, 1, (uint64_t)(n > 0 ? n : 0) + 128, false)) {
        // If the allocation fails, the stride and height are still set to the requested shape and
        // the returned fraction is 0.
        dst.m_nStride = w;
        dst.m_nAllocHeight = h;
        return 0.0f;
    }
    // No pixel: the fraction 0 / n, which for n = 0 is not a number.
    if (n <= 0) return n == 0 ? std::numeric_limits<float>::quiet_NaN() : 0.0f / (float)n;
    int64_t count = 0;
    // Rows stepped by each image's own stride; src and dst may be the same image.
    for (int y = 0; y < h; ++y) {
        const uint8_t* s = src.m_pData + (size_t)(src.m_nTop + y) * src.m_nStride + src.m_nLeft;
        uint8_t* o = dst.m_pData + (size_t)(dst.m_nTop + y) * dst.m_nStride + dst.m_nLeft;
        for (int x = 0; x < w; ++x) {
            const bool below = (int)s[x] < t;
            count += below;
            o[x] = below ? 0 : 128;
        }
    }
    return (float)count / (float)n;
}

bool CMultiFrameYUVDNSFilter::SuppressLocalExtrema(CBasicImageArray<unsigned char>& img, int a) {
    if (!WindowOk(a, "SuppressLocalExtrema")) return false;
    CBasicImageArray<unsigned char> D, E;
    // Both extrema are computed from the unmodified image before any pixel changes, so the
    // replacements below never feed back into them.
    if (!GrayDilate(img, D, a) || !GrayErode(img, E, a)) {
        XlqLogError("SuppressLocalExtrema: temporaries not allocated; image unchanged");
        return false;
    }
    const int w = RegionW(&img), h = RegionH(&img), d = img.m_nDim;
    for (int y = 0; y < h; ++y) {
        uint8_t* p = img.m_pData + ((size_t)(img.m_nTop + y) * img.m_nStride + img.m_nLeft) * d;
        // D and E are compact images, so their row offsets are y * w * d with no stride.
        const uint8_t* dr = D.m_pData + (size_t)y * w * d;
        const uint8_t* er = E.m_pData + (size_t)y * w * d;
        for (int x = 0; x < w * d; ++x)
            if (p[x] == dr[x] || p[x] == er[x]) p[x] = (uint8_t)((dr[x] + er[x]) >> 1);
    }
    return true;
}

// ---- Y4UV cells ------------------------------------------------------------------------------------

namespace {

// Halves with rounding and clamps to 0..255, so 301 gives 151, 600 gives 255, and a negative sum
// gives 0.
inline uint8_t LumaByte(int s) { return (uint8_t)std::min(std::max((s + 1) >> 1, 0), 255); }
// Halves with rounding and adds 128, so 0 gives 128, -256 gives 0, and 254 gives 255.
inline uint8_t ChromaByte(int c) { return (uint8_t)std::min(std::max((c + 257) >> 1, 0), 255); }

// One cell row: four luma bytes to y (step yStep), the chroma pair to uv (step uvStep).
void CellRow(const int16_t* a, const int16_t* d, int W, uint8_t* y, int yStep, uint8_t* uv, int uvStep) {
    // a and d are three-channel rows, stepped by one pixel (three values) per cell.
    for (int k = 0; k < W; ++k, a += 3, d += 3, y += yStep, uv += uvStep) {
        const int Y = a[0], h0 = d[0], h1 = d[1], h2 = d[2];
        // The four luma values are the low luma combined with the three details by sign pattern; Y
        // = 100, h0 = 10 and h1 = h2 = 0 give 110, 110, 90 and 90, which become the bytes 55, 55,
        // 45 and 45.
        y[0] = LumaByte(Y + h0 + h1 + h2);
        y[1] = LumaByte(Y + h0 - h1 - h2);
        y[2] = LumaByte(Y - h0 + h1 - h2);
        y[3] = LumaByte(Y - h0 - h1 + h2);
        // Chroma comes from channels 1 and 2 of the low band alone, with no detail added.
        uv[0] = ChromaByte(a[1]);
        uv[1] = ChromaByte(a[2]);
    }
}

// Both inputs three-channel, the detail at least as wide as the low band and, since its rows are
// read at min(row, height - 1), with a row when the low band has rows.
bool YUVHInputsOk(const CMultiChannelImage& yuv, const CMultiChannelImage& h, const char* who) {
    if (yuv.m_pData == nullptr || h.m_pData == nullptr || yuv.m_nDim != 3 || h.m_nDim != 3 ||
        RegionW(&h) < RegionW(&yuv) || (RegionH(&yuv) > 0 && h.m_nHeight < 1)) {
        XlqLogError("%s: inputs %d x %d x %d and %d x %d x %d refused (3 channels, detail as wide, with a row)", who,
                    RegionW(&yuv), RegionH(&yuv), yuv.m_nDim, RegionW(&h), h.m_nHeight, h.m_nDim);
        return false;
    }
    return true;
}

}  // namespace

bool CMultiFrameYUVDNSFilter::YUVH2Y4UVImage(const CMultiChannelImage& yuv, const CMultiChannelImage& h,
                                             CY4UVImage& out) {
    const int W = RegionW(&yuv), H = RegionH(&yuv);
    if (!YUVHInputsOk(yuv, h, "YUVH2Y4UVImage")) return false;
    // Each cell is 6 bytes, with luma in bytes 0..3 and chroma in bytes 4..5, stored in compact
    // rows of W cells.
    if (!PrepareImageBuffer<unsigned char>(&out, W, H, 6, (uint64_t)W * H * 6 + 128, false)) return false;
    // Rows are independent and each writes only its own output row, so they are split across the
    // team in chunks of 64.
    xlqpar::ParallelForDynamic(xlqpar::DefaultTeamSize(), 0, H, 64, [&](int64_t i, int) {
        uint8_t* c = out.m_pData + (size_t)i * W * 6;
        CellRow(yuv.GetRow((int)i), h.GetRow((int)i), W, c, 6, c + 4, 6);
    });
    return true;
}

bool CMultiFrameYUVDNSFilter::YUVH2Y4UVPlanes(const CMultiChannelImage& yuv, const CMultiChannelImage& h,
                                              CBasicImageArray<unsigned char>& y4, CBasicImageArray<unsigned char>& uv) {
    const int W = RegionW(&yuv), H = RegionH(&yuv);
    if (!YUVHInputsOk(yuv, h, "YUVH2Y4UVPlanes")) return false;
    // The same cells are split into a compact 4-byte luma plane and a compact 2-byte chroma plane.
    if (!PrepareImageBuffer(&y4, W, H, 4, (uint64_t)W * H * 4 + 128, false)) return false;
    if (!PrepareImageBuffer(&uv, W, H, 2, (uint64_t)W * H * 2 + 128, false)) return false;
    xlqpar::ParallelForDynamic(xlqpar::DefaultTeamSize(), 0, H, 64, [&](int64_t i, int) {
        CellRow(yuv.GetRow((int)i), h.GetRow((int)i), W, y4.m_pData + (size_t)i * W * 4, 4,
                uv.m_pData + (size_t)i * W * 2, 2);
    });
    return true;
}

bool CMultiFrameYUVDNSFilter::YUVH2YUV420Image(const CMultiChannelImage& yuv, const CMultiChannelImage& h,
                                               CYUV420Image& out) {
    if (!YUVHInputsOk(yuv, h, "YUVH2YUV420Image")) return false;
    // Whatever the frame held (a region, padded rows, separate chroma planes), it becomes a compact
    // semi-planar 2W x 2H frame, its buffer reused when large enough; the merge then fills it.
    if (!out.AllocateSemiPlanar(2 * RegionW(&yuv), 2 * RegionH(&yuv))) return false;
    return ShortYUVToYUV420(&yuv, &h, &out);
}

bool CMultiFrameYUVDNSFilter::Y4UV2YUV420Image(const CY4UVImage& cells, CYUV420Image& out) {
    if (cells.m_nDim != 6) {
        XlqLogError("Y4UV2YUV420Image: %d channels refused (6-byte cells)", cells.m_nDim);
        return false;
    }
    // The frame layout is reset (its buffer reused when large enough) before the cells are copied.
    if (!out.AllocateSemiPlanar(2 * RegionW(&cells), 2 * RegionH(&cells))) return false;
    return cells.ToYUV420Image(&out);
}

bool CMultiFrameYUVDNSFilter::SplitY4UVImage(const CY4UVImage& cells, CGrayImage& luma,
                                             CBasicImageArray<unsigned char>& uv) {
    const int W = RegionW(&cells), H = RegionH(&cells);
    if (cells.m_nDim != 6) {
        XlqLogError("SplitY4UVImage: %d channels refused (6-byte cells)", cells.m_nDim);
        return false;
    }
    // A luma image of the right size is kept even if it is a region of a larger buffer, which is
    // why its rows are addressed through its own top, left and stride.
    const bool keep = luma.m_pData != nullptr && luma.m_nDim == 1 && RegionW(&luma) == 2 * W && RegionH(&luma) == 2 * H;
    if (!keep && !PrepareImageBuffer<unsigned char>(&luma, 2 * W, 2 * H, 1, (uint64_t)4 * W * H + 128, false))
        return false;
    if (!PrepareImageBuffer(&uv, W, H, 2, (uint64_t)2 * W * H + 128, false)) return false;
    for (int i = 0; i < H; ++i) {
        const uint8_t* c = cells.GetRow(i);
        uint8_t* y0 = luma.m_pData + (size_t)(luma.m_nTop + 2 * i) * luma.m_nStride + luma.m_nLeft;
        uint8_t* y1 = y0 + luma.m_nStride;
        uint8_t* o = uv.m_pData + (size_t)i * W * 2;
        for (int k = 0; k < W; ++k, c += 6) {
            // Luma bytes 0 and 1 go to the upper row of the cell's 2 x 2 block and bytes 2 and 3
            // to the lower row.
            y0[2 * k] = c[0];
            y0[2 * k + 1] = c[1];
            y1[2 * k] = c[2];
            y1[2 * k + 1] = c[3];
            o[2 * k] = c[4];
            o[2 * k + 1] = c[5];
        }
    }
    return true;
}

bool CMultiFrameYUVDNSFilter::ExtractFirstChannel(const CBasicImageArray<unsigned char>& img, CGrayImage& out) {
    const int w = RegionW(&img), h = RegionH(&img);
    if (img.m_nDim < 1) return false;
    // The output is compact, and channel 0 is picked from every d-th value of each source row.
    if (!PrepareImageBuffer<unsigned char>(&out, w, h, 1, (uint64_t)w * h + 128, false)) return false;
    const int d = img.m_nDim;
    for (int y = 0; y < h; ++y) {
        const uint8_t* s = img.GetRow(y);
        for (int x = 0; x < w; ++x) out.m_pData[(size_t)y * w + x] = s[(size_t)x * d];
    }
    return true;
}

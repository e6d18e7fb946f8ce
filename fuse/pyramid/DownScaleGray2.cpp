#include "fuse/pyramid/DownScaleGray2.h"


#include <algorithm>
#include <new>

#include "fuse/core/ImageAlloc.h"
#include "fuse/core/ImageClasses.h"
#include "fuse/pyramid/PyramidInternal.h"

namespace {

// Row y of the region of `img`, y clamped into the region.
inline const uint8_t* RegionRow(const CBasicImageArray<unsigned char>& img, int y, int h) {
    y = std::min(std::max(y, 0), h - 1);
    return img.m_pData + (int64_t)img.m_nDim * ((int64_t)(img.m_nTop + y) * img.m_nStride + img.m_nLeft);
}

// Points *in at a source the kernels can read: the region itself, or (odd size, or a strided
// region when `needPacked`, or always with `forceCopy`) a packed copy in `temp` padded to even
// size by repeating the last column and row. False when a buffer cannot be had.
bool EvenSource(CGaussianPyramid2& pyr, const CBasicImageArray<unsigned char>* src, bool needPacked, bool forceCopy,
                CBasicImageArray<unsigned char>* temp, const CBasicImageArray<unsigned char>** in) {
    const int dim = src->m_nDim;
    const int w0 = src->m_nRight - src->m_nLeft, h0 = src->m_nBottom - src->m_nTop;
    const int w = w0 + (w0 & 1), h = h0 + (h0 & 1);
    const bool packed = src->m_nLeft == 0 && src->m_nStride == w0;
    *in = src;
    if (!forceCopy && w == w0 && h == h0 && (packed || !needPacked)) return true;
    if (!(dim == 1 ? AllocNewGrayImage(temp, w, h) : temp->Allocate(w, h, dim))) return false;
    if (packed) {
        pyr.ExtendByteImage(RegionRow(*src, 0, h0), temp->m_pData, w0, h0, w, h, dim);
    } else {
        // Pack the region row by row, then extend.
        CBasicImageArray<unsigned char> region;
        if (!region.Allocate(w0, h0, dim)) return false;
        for (int y = 0; y < h0; ++y)
            std::copy_n(RegionRow(*src, y, h0), (size_t)w0 * dim, region.m_pData + (int64_t)y * w0 * dim);
        pyr.ExtendByteImage(region.m_pData, temp->m_pData, w0, h0, w, h, dim);
    }
    *in = temp;
    return true;
}

}  // namespace

bool DownScaleGrayImage2(CGaussianPyramid2& pyr, const CBasicImageArray<unsigned char>* src,
                         CBasicImageArray<unsigned char>* dst, bool dither, bool fiveTap) {
    if (src == nullptr || dst == nullptr || src->m_pData == nullptr || src->m_nDim != 1) {
        PyrLogError("DownScaleGrayImage2: missing or multi-channel source");
        return false;
    }
    const int w0 = src->m_nRight - src->m_nLeft;
    const int h0 = src->m_nBottom - src->m_nTop;
    if (w0 < 1 || h0 < 1) {
        PyrLogError("DownScaleGrayImage2: empty region %d x %d", w0, h0);
        return false;
    }
    const int w = w0 + (w0 & 1);
    const int h = h0 + (h0 & 1);
    // The six-tap kernel reads packed rows; a padded size, a strided region or an in-place call
    // goes through a packed temporary.
    CGrayImage temp;
    const CBasicImageArray<unsigned char>* in = src;
    if (!EvenSource(pyr, src, !fiveTap, !fiveTap && src == dst, &temp, &in)) return false;
    // The five-tap rows read five source rows for each output row: halving in place is possible
    // only when the padded temporary (made for an odd size) is the source.
    if (fiveTap && in == dst) {
        PyrLogError("DownScaleGrayImage2: in-place halving is not supported");
        return false;
    }
    if (!ReallocGrayImage(dst, w / 2, h / 2)) return false;

    if (!fiveTap) return pyr.DownScaleByteImage6Tap(RegionRow(*in, 0, h), dst->m_pData, w, h, 1, dither);

    const int team = xlqpar::DefaultTeamSize();
    const int64_t line = (int64_t)w + 4;
    uint16_t* scratch = new (std::nothrow) uint16_t[(size_t)team * ((size_t)w + 40)];
    if (scratch == nullptr) {
        PyrLogError("DownScaleGrayImage2: out of memory for the row buffers (%d x %d)", w, team);
        return false;
    }
    uint16_t* carries = scratch + (size_t)team * (size_t)line;
    std::fill_n(carries, (size_t)team * kPyramidCarryEntries, (uint16_t)0);
    const int outH = h / 2;
    xlqpar::ParallelRegionSized(team, int64_t(outH) * w, [&](int t, int) {
        uint16_t* buf = scratch + t * line + 2;
        uint16_t* carry = carries + (size_t)t * kPyramidCarryEntries;
        // Source rows r = 0, 2, 4, ...: iteration k takes row 2k.
        xlqpar::TeamLoopDynamic(0, (h + 1) / 2, 8, [&](int64_t k) {
            const int r = 2 * (int)k;
            const bool last = r >= h - 2;
            const uint8_t* rows[5] = {RegionRow(*in, r - 2, h), RegionRow(*in, r - 1, h), RegionRow(*in, r, h),
                                      RegionRow(*in, last ? r : r + 1, h), RegionRow(*in, last ? r : r + 2, h)};
            CGaussianPyramid2::FilterByteColumns5Tap(rows, buf, w, 1);
            buf[-2] = buf[-1] = buf[0];
            buf[w] = buf[w + 1] = buf[w - 1];
            const int o = std::min(r / 2, outH - 1);
            CGaussianPyramid2::DownScaleByteRow5Tap(buf, dst->m_pData + (int64_t)o * dst->m_nStride, w, 1, carry,
                                                    false);
        });
    });
    delete[] scratch;
    return true;
}

bool DownScaleRGBImage2(CGaussianPyramid2& pyr, const CRGBYUVImage* src, CRGBYUVImage* dst, bool dither,
                        bool fiveTap) {
    if (src == nullptr || dst == nullptr || src->m_pData == nullptr || src->m_nDim != 3) {
        PyrLogError("DownScaleRGBImage2: missing or not three-channel source");
        return false;
    }
    const int w0 = src->m_nRight - src->m_nLeft;
    const int h0 = src->m_nBottom - src->m_nTop;
    if (w0 < 1 || h0 < 1) {
        PyrLogError("DownScaleRGBImage2: empty region %d x %d", w0, h0);
        return false;
    }
    const int w = w0 + (w0 & 1), h = h0 + (h0 & 1);
    CRGBYUVImage temp;
    const CBasicImageArray<unsigned char>* in = nullptr;
    // Both kernels read packed rows.
    if (!EvenSource(pyr, src, true, false, &temp, &in)) return false;
    // The kernels write output rows over source rows still to be read: in place only through
    // the padded temporary of an odd size.
    if (in == dst) {
        PyrLogError("DownScaleRGBImage2: in-place halving is not supported");
        return false;
    }
    const uint64_t bytes = (uint64_t)(w / 2) * (uint64_t)(h / 2) * 3 + 128;
    if (!PrepareImageBuffer(static_cast<CBasicImageArray<unsigned char>*>(dst), w / 2, h / 2, 3, bytes, false)) {
        PyrLogError("DownScaleRGBImage2: no buffer for %d x %d", w / 2, h / 2);
        return false;
    }
    dst->m_bYUV = false;
    // A packed region may start below the buffer's first row.
    const uint8_t* first = RegionRow(*in, 0, h);
    if (fiveTap) {
        pyr.DownScaleByteImage2_opt(first, dst->m_pData, w, h, 3, dither);
        return true;
    }
    pyr.DownScaleByteImage6Tap(first, dst->m_pData, w, h, 3, dither);
    return true;
}

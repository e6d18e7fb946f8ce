// Doubling of a three-channel 8-bit image and the add-back of a 16-bit detail onto one, on the
// pyramid kernels of the object they are called on.
#include <cstring>

#include "fuse/core/ImageAlloc.h"
#include "fuse/core/ImageClasses.h"
#include "fuse/pyramid/GaussianPyramid2.h"

namespace {

// Address of the region's first sample: the stride counts pixels, so the whole offset is scaled by
// the channel count; e.g. dim 3, top 2, stride 100, left 5 gives element 3 * 205 = 615.
template <typename T>
const T* RegionStart(const CBasicImageArray<T>& img) {
    return img.m_pData + (size_t)img.m_nDim * ((size_t)img.m_nTop * img.m_nStride + img.m_nLeft);
}

}  // namespace

// dst is marked non-YUV before any check, so it is marked so even when the call returns false.
bool CGaussianPyramid2::UpScaleRGBYUVImage(const CBasicImageArray<unsigned char>& src, CRGBYUVImage& dst, bool dither,
                                           bool binomial) {
    const int w = src.m_nRight - src.m_nLeft, h = src.m_nBottom - src.m_nTop;
    dst.m_bYUV = 0;
    if (src.m_pData == nullptr || src.m_nDim != 3) return false;
    if (!PrepareImageBuffer<unsigned char>(&dst, 2 * w, 2 * h, 3, (uint64_t)4 * w * h * 3 + 128, false)) return false;
    const uint8_t* s = RegionStart(src);
    // Only the region's start reaches the kernels, with no stride, so each source row is read as w
    // * 3 packed bytes from there.
    return binomial ? UpScaleByteImage2_opt(s, dst.m_pData, w, h, 3, dither)
                    : UpScaleByteImageBilinear_opt(s, dst.m_pData, w, h, 3, dither);
}

bool CGaussianPyramid2::AddBackRGBYUVEdge(CBasicImageArray<unsigned char>& low, const CMultiChannelImage& detail,
                                          CRGBYUVImage& out) {
    const int lw = low.m_nRight - low.m_nLeft, lh = low.m_nBottom - low.m_nTop;
    const int dw = detail.m_nRight - detail.m_nLeft, dh = detail.m_nBottom - detail.m_nTop;
    if (lh < dh || lw < dw || detail.m_nDim != 3 || low.m_pData == nullptr || detail.m_pData == nullptr) return false;
    const uint8_t* l = RegionStart(low);
    const int16_t* d = RegionStart(detail);
    // Passing the same object as out and low is detected by address; a separate out is sized to
    // the detail and filled from low read at its own stride.
    if (static_cast<void*>(&out) != static_cast<void*>(&low)) {
        out.m_bYUV = 0;
        if (!PrepareImageBuffer<unsigned char>(&out, dw, dh, 3, (uint64_t)dw * dh * 3 + 128, false)) return false;
        AddBackByteEdge(l, d, out.m_pData, low.m_nStride, lh, dw, dh, 3);
        return true;
    }
    // The in-place path is taken only when low is packed at the detail's size, so each written row
    // lies exactly over the row it came from.
    if (lw == dw && lh == dh && low.m_nStride == lw) {
        AddBackByteEdge(l, d, const_cast<uint8_t*>(l), lw, lh, dw, dh, 3);
        return true;
    }
    CBasicImageArray<unsigned char> tmp;
    if (!PrepareImageBuffer(&tmp, dw, dh, 3, (uint64_t)dw * dh * 3 + 128, false)) return false;
    AddBackByteEdge(l, d, tmp.m_pData, low.m_nStride, lh, dw, dh, 3);
    // Resizing low can replace the buffer that l points into, so the result goes to tmp first and
    // is copied back afterwards.
    if (!PrepareImageBuffer(&low, dw, dh, 3, (uint64_t)dw * dh * 3 + 128, false)) return false;
    memcpy(low.m_pData, tmp.m_pData, (size_t)dw * dh * 3);
    out.m_bYUV = 0;
    return true;
}

// Level-0 bands of one frame held as separate planes (luma low band, chroma, details) packed
// into the Y4UV cells of the cell kernels. The cell rule is the one of the three-channel
// conversion; these entry points only bring the planes into its input form.
#include <cstdio>
#include <cstring>

#include "fuse/denoise/MultiFrameYUVDNSFilter.h"

namespace {

bool PlanesOk(const CMultiChannelImage& Y, const CMultiChannelImage* UV, const CMultiChannelImage& H,
              const char* who) {
    // Every input is read over w pixels of its rows; the rows of the chroma and detail images are
    // clamped to their own heights, so those may be shorter than the luma, but not without a row.
    const int w = Y.m_nRight - Y.m_nLeft, h = Y.m_nBottom - Y.m_nTop;
    const int minRows = h > 0 ? 1 : 0;
    const bool ok = Y.m_pData != nullptr && Y.m_nDim == 1 && H.m_pData != nullptr && H.m_nDim == 3 &&
                    H.m_nRight - H.m_nLeft >= w && H.m_nHeight >= minRows &&
                    (UV == nullptr || (UV->m_pData != nullptr && UV->m_nDim == 2 && UV->m_nRight - UV->m_nLeft >= w &&
                                       UV->m_nHeight >= minRows && UV->m_nBottom - UV->m_nTop >= minRows));
    if (!ok)
        printf("%s: needs a one-channel luma, a two-channel chroma and three-channel details as wide, with rows\n",
               who);
    return ok;
}

}  // namespace

bool CMultiFrameYUVDNSFilter::YUVPlanesH2Y4UVImage(const CMultiChannelImage& Y, const CMultiChannelImage& UV,
                                                   const CMultiChannelImage& H, CY4UVImage& out) {
    if (!PlanesOk(Y, &UV, H, "YUVPlanesH2Y4UVImage")) return false;
    CMultiChannelImage yuv;
    return InterleaveYUVShort(&Y, &UV, &yuv) && YUVH2Y4UVImage(yuv, H, out);
}

bool CMultiFrameYUVDNSFilter::YH2Y4Image(const CMultiChannelImage& Y, const CMultiChannelImage& H, CY4UVImage& out) {
    if (!PlanesOk(Y, nullptr, H, "YH2Y4Image")) return false;
    const int w = Y.m_nRight - Y.m_nLeft, h = Y.m_nBottom - Y.m_nTop;
    CMultiChannelImage uv, yuv;
    CBasicImageArray<unsigned char> chroma;
    if (!uv.Allocate(w, h, 2)) return false;
    memset(uv.m_pData, 0, (size_t)w * h * 2 * sizeof(short));
    return InterleaveYUVShort(&Y, &uv, &yuv) && YUVH2Y4UVPlanes(yuv, H, out, chroma);
}

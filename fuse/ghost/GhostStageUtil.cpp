/*
 * Smooths an interleaved 16-bit image one channel at a time. Channel c is copied into a
 * one-channel plane that carries the image's value range and bit depth, run through the 5x5 short
 * smoothing into a second image, and written back into the same interleaved slot before the next
 * channel. Both scratch images are reused across channels.
 */
#include "fuse/ghost/GhostStageUtil.h"

#include "fuse/core/ImageAlloc.h"
#include "fuse/ghost/GhostImageUtil.h"

namespace ghoststage {

using ghostutil::RegionH;
using ghostutil::RegionW;
using ghostutil::Row;

bool SmoothShortChannels(CSmoothFilter5x5* smooth, CMultiChannelImage* img, bool dither) {
    if (smooth == nullptr || img == nullptr || img->m_pData == nullptr) return false;
    const int W = RegionW(*img), H = RegionH(*img), D = img->m_nDim;
    CMultiChannelImage plane, out;
    if (!ResizeShortImage(&plane, W, H, 1)) return false;
    plane.m_nMaxValue = img->m_nMaxValue;
    plane.m_nMinValue = img->m_nMinValue;
    plane.m_nBitDepth = img->m_nBitDepth;
    for (int c = 0; c < D; ++c) {
        for (int y = 0; y < H; ++y) {
            const short* s = Row(*img, y);
            short* p = Row(plane, y);
            for (int x = 0; x < W; ++x) p[x] = s[(size_t)x * D + c];
        }
        // A failing pass returns false after the earlier channels have already been written back,
        // so img may be left partly smoothed.
        if (!smooth->SmoothShortImage(&plane, &out, dither)) return false;
        for (int y = 0; y < H; ++y) {
            short* s = Row(*img, y);
            const short* p = Row(out, y);
            for (int x = 0; x < W; ++x) s[(size_t)x * D + c] = p[x];
        }
    }
    return true;
}

}  // namespace ghoststage

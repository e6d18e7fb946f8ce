// The HSV tone step of the portrait path: one pass gives the tone picture and the portrait picture.
#include <stdio.h>
#include <string.h>

#include "fuse/tone/ColourPass.h"
#include "fuse/tone/ToneInternal.h"
#include "fuse/core/ParallelFor.h"

bool ToneCurveHSVPortrait(const CMultiChannelImage& lfColour16, const CBasicImageArray<unsigned char>& refY,
                          const int16_t* lut, int32_t start, int32_t end, const int16_t sat[256], int32_t s,
                          const CBasicImageArray<unsigned char>& portraitMask, const int16_t* plut, int32_t pstart,
                          int32_t pend, CRGBYUVImage& toneBGR8, CRGBYUVImage& portraitBGR8) {
    const int32_t W = RegionW(lfColour16), H = RegionH(lfColour16);
    if (lfColour16.m_pData == nullptr || lfColour16.m_nDim < 3 || !CoversRegion(refY, W, H, 1) || lut == nullptr ||
        plut == nullptr || sat == nullptr || end < start || pend < pstart || s <= 0 ||
        portraitMask.m_pData == nullptr) {
        printf("ToneCurveHSVPortrait: inputs missing or not matching, tone images not written\n");
        return false;
    }
    if (!toneBGR8.Allocate(W, H, 3) || !portraitBGR8.Allocate(W, H, 3)) return false;
    toneBGR8.m_bYUV = false;
    portraitBGR8.m_bYUV = false;
    const int32_t dim = lfColour16.m_nDim, yDim = refY.m_nDim, mDim = portraitMask.m_nDim;
    // The mask may be shorter than the picture (its working scale rounds down): rows below it read
    // its last row, columns beyond it have no mask. A mask without rows masks nothing.
    const int32_t mW = RegionW(portraitMask);
    const bool maskRows = RegionH(portraitMask) > 0;
    xlqpar::ParallelForDynamic(xlqpar::DefaultTeamSize(), 0, H, 8, [&](int64_t y_, int) {
        const int32_t y = (int32_t)y_;
        ToneHSVPortraitRowBlock(lfColour16.GetRow(y), dim, refY.GetRow(y), yDim, lut, start, end, s, sat, W,
                                toneBGR8.GetRow(y), maskRows ? RegionRowClamped(portraitMask, y) : nullptr, mW, mDim, plut,
                                pstart, pend, portraitBGR8.GetRow(y));
    });
    return true;
}

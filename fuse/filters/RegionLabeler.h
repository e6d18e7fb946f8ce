// Connected-component labelling of 8-bit masks into 32-bit label images, hole filling, and the
// conversion of a label image to a one-hot 16-bit mask.
//
// Regions are numbered 1 .. R in raster order of each region's first pixel (topmost row first,
// then leftmost column); 0 is the background. Eight-connected when m_nConnectivity is 8, else
// four-connected. Progress lines go to standard output.
#pragma once

#include <cstdint>

#include "fuse/core/ImageClasses.h"

class CRegionLabeler {
public:
    CRegionLabeler() = default;
    ~CRegionLabeler();
    // The labeller owns its two arrays.
    CRegionLabeler(const CRegionLabeler&) = delete;
    CRegionLabeler& operator=(const CRegionLabeler&) = delete;

    // Labels the non-zero pixels of the mask's region. pCount is the caller's count of them; a
    // count of 0 reports no region ("nTotalRegionNum=0"). The label and edge images become W x H
    // (edge image: a region's label at its edge pixels, 0 elsewhere). False when the pool gives no
    // buffer or an argument is missing.
    bool Labeling(const CBasicImageArray<unsigned char>* pMask, CLabelImage32* pLabel, CLabelImage32* pEdge,
                  const int32_t* pCount);
    // Fills every zero-valued area of the mask that is not connected to the outside of the region
    // with 255; the mask becomes a whole W x H image of its former region.
    bool FillHoles(CBasicImageArray<unsigned char>* pMask, const int32_t* pCount);
    // Labels the pixels whose value is greater than nThreshold.
    bool LabelingWithStats(const CBasicImageArray<unsigned char>* pImage, CLabelImage32* pLabel,
                           CLabelImage32* pEdge, int32_t nThreshold);
    // One channel per region of the last labelling: channel L - 1 of a pixel of region L holds
    // nValue, every other channel 0. False (mask untouched) when the last labelling found no region
    // or the pool gives no buffer.
    bool LabelToMask(const CLabelImage32* pLabel, CMultiChannelImage* pMask, int32_t nValue);

    int32_t m_nConnectivity = 8;
    int32_t m_nTotalRegionNum = 0;  // regions + 1 (background); 0 after an empty count
    int32_t m_nTotalArea = 0;
    int32_t* m_pRegionArea = nullptr;  // entry k - 1: pixels of region k
    int32_t* m_pRegionEdge = nullptr;  // entry k - 1: edge pixels of region k

private:
    bool LabelMaskBytes(const CBasicImageArray<unsigned char>* pMask, CLabelImage32* pLabel, CLabelImage32* pEdge,
                        int32_t nThreshold);
};

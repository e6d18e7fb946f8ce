// Half-size working images of a camera mosaic: each 2 x 2 block of mosaic samples becomes one
// pixel of four channels ((2x, 2y) -> 0, (2x + 1, 2y) -> 1, (2x, 2y + 1) -> 2,
// (2x + 1, 2y + 1) -> 3) and back, a level estimate that derives the saturation maximum and black
// level from a packed image, and a 2 x 2 sum-and-difference split of an 8-bit plane.
//
// Destinations are reshaped only when their ROI size or channel count differs from what the
// operation needs (buffer reused when large enough); otherwise their own ROI position and stride
// are kept and written into. A failed allocation gives false.
#pragma once

#include <cstdint>

#include "fuse/core/ImageClasses.h"

class CMosaicHalfSize {
public:
    CMosaicHalfSize();

    // 32-bit packing of the mosaic's ROI (odd last row / column dropped); every sample is clamped
    // to m_nMAXS; the destination gets m_nMaxValue = m_nMAXS and m_nMinValue = m_nBLC.
    bool MosaicToHalfSizeInt(const CCFAImage& src, CMultiChannelHDRImage& dst) const;
    // 16-bit packing; samples are clamped to the mosaic's white level and to 32767, the largest
    // value a 16-bit signed sample holds. The destination gets m_nMaxValue = white level and
    // m_nMinValue = black level. Rows are shared over the calling thread's team.
    static bool MosaicToHalfSizeShort(const CCFAImage& src, CMultiChannelImage& dst);
    // Unpacking of a four-channel image into a 2w x 2h mosaic; each sample is clamped into
    // [0, min(m_nMAXS, 65535)] so that it fits the 16-bit mosaic. The mosaic gets black level
    // m_nBLC, white level m_nMAXS and pattern code 16.
    bool HalfSizeIntToMosaic(const CMultiChannelHDRImage& src, CCFAImage& dst) const;
    bool HalfSizeShortToMosaic(const CMultiChannelImage& src, CCFAImage& dst) const;
    // Copies the centre of a packed image (margin of a quarter of the width on every side) into
    // crop, averages the four channels per pixel and sets m_fMeanLevel (mean / 128, at most 3.5)
    // and m_nMAXS / m_nBLC from the largest average: up to 2047 -> 2047 / 32, 4095 -> 4095 / 64,
    // 8191 -> 8191 / 128, above -> 16384 / 256. Prints its figures to standard output. False, with
    // nothing changed, for a source without a buffer, with fewer than four channels or serving as
    // its own crop; false as well when the crop cannot be allocated (then handled like an empty
    // centre).
    bool EstimateMosaicLevels(const CMultiChannelHDRImage& src, CMultiChannelHDRImage& crop);
    // Per 2 x 2 block of a one-channel 8-bit image: sums = (tl + tr + bl + br) >> 1, differences
    // (tl + tr - bl - br) / 2, (tl + bl - tr - br) / 2, (tl + br - tr - bl) / 2 (truncating).
    static bool SplitHaar2x2(const CBasicImageArray<unsigned char>& src, CMultiChannelImage& sums,
                             CMultiChannelImage& diffs);

    int32_t m_nMAXS;     // saturation maximum of the mosaic samples
    int32_t m_nBLC;      // black level of the mosaic
    float m_fMeanLevel;  // mean level of the centre of the last estimated image / 128, at most 3.5
};

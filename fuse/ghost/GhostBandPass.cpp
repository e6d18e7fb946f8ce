// Halved and band-pass (Laplacian) pyramids of 8-bit images for the pyramid ghost detectors.
#include <algorithm>
#include <cstdio>

#include "fuse/core/ImageAlloc.h"
#include "fuse/ghost/GhostImageUtil.h"
#include "fuse/ghost/GhostProcessFilter.h"
#include "fuse/pyramid/DownScaleGray2.h"

using ghostutil::RegionH;
using ghostutil::RegionW;

namespace {

bool StartLevelOk(int L) {
    if (L < 0 || L > 8) {
        printf("ghost band-pass pyramid: start level %d out of range 0..8\n", L);
        return false;
    }
    return true;
}

// Packed rows of an image's region: the buffer itself when already packed, else a copy in tmp.
const uint8_t* PackedRegion(const CBasicImageArray<unsigned char>& img, CBasicImageArray<unsigned char>* tmp) {
    const int w = RegionW(img), h = RegionH(img), d = img.m_nDim;
    if (img.m_nLeft == 0 && img.m_nTop == 0 && img.m_nStride == w) return img.m_pData;
    if (!tmp->Allocate(w, h, d)) return nullptr;
    for (int y = 0; y < h; ++y)
        std::copy_n(ghostutil::Row(img, y), (size_t)w * d, tmp->m_pData + (int64_t)y * w * d);
    return tmp->m_pData;
}

}  // namespace

bool CGhostProcessFilter::BuildBandPassLevel(const ByteImage& level, const ByteImage& next, CMultiChannelImage* band) {
    const int w = RegionW(level), h = RegionH(level), d = level.m_nDim;
    const int nw = RegionW(next), nh = RegionH(next);
    if (band == nullptr || level.m_pData == nullptr || next.m_pData == nullptr || d != next.m_nDim ||
        (d != 1 && d != 3) || w <= 0 || h <= 0 || nw <= 0 || nh <= 0) {
        printf("BuildBandPassLevel: missing level or channel counts differ\n");
        return false;
    }
    if (2 * nw < w || 2 * nh < h) {
        printf("BuildBandPassLevel: doubled level %d x %d does not cover %d x %d\n", 2 * nw, 2 * nh, w, h);
        return false;
    }
    CBasicImageArray<unsigned char> packedLevel, packedNext, enlarged;
    const uint8_t* lv = PackedRegion(level, &packedLevel);
    const uint8_t* nx = PackedRegion(next, &packedNext);
    if (lv == nullptr || nx == nullptr || !enlarged.Allocate(2 * nw, 2 * nh, d)) {
        printf("BuildBandPassLevel: no buffer for %d x %d\n", 2 * nw, 2 * nh);
        return false;
    }
    const bool ok = m_bPyramidFilter ? UpScaleByteImage2_opt(nx, enlarged.m_pData, nw, nh, d, m_bUpScaleImageDither)
                                     : UpScaleByteImageBilinear_opt(nx, enlarged.m_pData, nw, nh, d,
                                                                    m_bUpScaleImageDither);
    if (!ok || !ResizeShortImage(band, w, h, d)) {
        printf("BuildBandPassLevel: doubling or band buffer failed\n");
        return false;
    }
    band->m_nMaxValue = 255;
    band->m_nMinValue = 0;
    band->m_nBitDepth = 8;
    SubtractByteEdge(lv, enlarged.m_pData, band->m_pData, w, h, 2 * nw, 2 * nh, d);
    return true;
}

void CGhostProcessFilter::BuildGrayBandPassPyramids(const ByteImage* const* src, CGrayImage (*levels)[16],
                                                    CMultiChannelImage (*bands)[16], int n) {
    const int L = nGhostPyramidStartLevel;
    if (src == nullptr || levels == nullptr || bands == nullptr || n < 0 || n > 8 || !StartLevelOk(L)) {
        printf("BuildGrayBandPassPyramids: missing arrays or image count %d out of range 0..8\n", n);
        return;
    }
#pragma omp for schedule(static)
    for (int g = 0; g < n; ++g) {
        const ByteImage* s = src[g];
        if (s == nullptr || s->m_pData == nullptr || s->m_nDim != 1 || s->m_nHeight <= 0) {
            printf("BuildGrayBandPassPyramids: image %d missing or not one-channel\n", g);
            continue;
        }
        const int w = RegionW(*s), h = RegionH(*s);
        if (!ReallocGrayImage(&levels[g][0], w, h)) continue;
        for (int y = 0; y < h; ++y)
            std::copy_n(ghostutil::ClampedRow(*s, y), w, levels[g][0].m_pData + (int64_t)y * w);
        for (int i = 0; i <= L; ++i) {
            if (!DownScaleGrayImage2(*this, &levels[g][i], &levels[g][i + 1], m_bDownScaleImageDither,
                                     m_bPyramidFilter))
                break;
            BuildBandPassLevel(levels[g][i], levels[g][i + 1], &bands[g][i]);
        }
    }
}

void CGhostProcessFilter::BuildBandPassLevels(const CRGBYUVImage* levels, CMultiChannelImage* bands) {
    const int L = nGhostPyramidStartLevel;
    if (levels == nullptr || bands == nullptr || !StartLevelOk(L)) return;
#pragma omp for schedule(static)
    for (int i = 0; i <= L; ++i) BuildBandPassLevel(levels[i], levels[i + 1], &bands[i]);
}

void CGhostProcessFilter::BuildRGBBandPassPyramidPair(CRGBYUVImage* levelsA, CRGBYUVImage* levelsB,
                                                      CMultiChannelImage* bandsA, CMultiChannelImage* bandsB) {
    const int L = nGhostPyramidStartLevel;
    if (levelsA == nullptr || levelsB == nullptr || bandsA == nullptr || bandsB == nullptr || !StartLevelOk(L))
        return;
    auto build = [&](CRGBYUVImage* lv, CMultiChannelImage* bp) {
        for (int i = 0; i <= L; ++i) {
            if (!DownScaleRGBImage2(*this, &lv[i], &lv[i + 1], m_bDownScaleImageDither, m_bPyramidFilter)) break;
            BuildBandPassLevel(lv[i], lv[i + 1], &bp[i]);
        }
    };
#pragma omp sections
    {
#pragma omp section
        build(levelsA, bandsA);
#pragma omp section
        build(levelsB, bandsB);
    }
}

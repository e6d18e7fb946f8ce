// Halved and band-pass (Laplacian) pyramids of 8-bit images for the pyramid ghost detectors.
#include <algorithm>
#include <cstdio>

#include "fuse/core/ImageAlloc.h"
#include "fuse/core/ParallelFor.h"
#include "fuse/ghost/GhostImageUtil.h"
#include "fuse/ghost/GhostProcessFilter.h"
#include "fuse/pyramid/DownScaleGray2.h"

using ghostutil::RegionH;
using ghostutil::RegionW;

namespace {

// Start levels 0..8 keep the loops within the 16-slot arrays, since they touch levels up to L + 1
// and bands up to L.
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
    // Packed means the region starts at the buffer origin with a stride of w; otherwise w * d
    // bytes per row are copied into tmp.
    if (img.m_nLeft == 0 && img.m_nTop == 0 && img.m_nStride == w) return img.m_pData;
    if (!tmp->Allocate(w, h, d)) return nullptr;
    for (int y = 0; y < h; ++y)
        std::copy_n(ghostutil::Row(img, y), (size_t)w * d, tmp->m_pData + (int64_t)y * w * d);
    return tmp->m_pData;
}

}  // namespace

// band = level minus the doubled next level over the level's w x h region, in 16-bit samples.
bool CGhostProcessFilter::BuildBandPassLevel(const ByteImage& level, const ByteImage& next, CMultiChannelImage* band) {
    const int w = RegionW(level), h = RegionH(level), d = level.m_nDim;
    const int nw = RegionW(next), nh = RegionH(next);
    if (band == nullptr || level.m_pData == nullptr || next.m_pData == nullptr || d != next.m_nDim ||
        (d != 1 && d != 3) || w <= 0 || h <= 0 || nw <= 0 || nh <= 0) {
        printf("BuildBandPassLevel: missing level or channel counts differ\n");
        return false;
    }
    // The doubled next level must cover the level. Example: a 101-wide level with a 51-wide next
    // doubles to 102 and passes; a 50-wide next gives 100 and is refused.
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
    // m_bPyramidFilter picks binomial over bilinear doubling, and both take the dither flag.
    const bool ok = m_bPyramidFilter ? UpScaleByteImage2_opt(nx, enlarged.m_pData, nw, nh, d, m_bUpScaleImageDither)
                                     : UpScaleByteImageBilinear_opt(nx, enlarged.m_pData, nw, nh, d,
                                                                    m_bUpScaleImageDither);
    if (!ok || !ResizeShortImage(band, w, h, d)) {
        printf("BuildBandPassLevel: doubling or band buffer failed\n");
        return false;
    }
    // The range and depth are set after the resize and mark an 8-bit difference band.
    band->m_nMaxValue = 255;
    band->m_nMinValue = 0;
    band->m_nBitDepth = 8;
    // Both widths are passed because the enlarged rows are 2 * nw wide while the band keeps the
    // level's width.
    SubtractByteEdge(lv, enlarged.m_pData, band->m_pData, w, h, 2 * nw, 2 * nh, d);
    return true;
}

namespace {

// The two overloads pick gray or colour halving by image type, so LevelLoop serves both.
bool HalveLevel(CGhostProcessFilter& f, CGrayImage* from, CGrayImage* to) {
    return DownScaleGrayImage2(f, from, to, f.m_bDownScaleImageDither, f.m_bPyramidFilter);
}
bool HalveLevel(CGhostProcessFilter& f, CRGBYUVImage* from, CRGBYUVImage* to) {
    return DownScaleRGBImage2(f, from, to, f.m_bDownScaleImageDither, f.m_bPyramidFilter);
}

// Levels 1 .. L+1 and band-pass levels 0 .. L from level 0; a level that cannot be halved ends it.
template <typename Img>
bool LevelLoop(CGhostProcessFilter& f, Img* levels, CMultiChannelImage* bands) {
    const int L = f.nGhostPyramidStartLevel;
    if (levels == nullptr || bands == nullptr || !StartLevelOk(L)) return false;
    // Builds levels[i + 1] and then bands[i] for i = 0..L. A halving failure ends the loop early
    // and the band results are not checked, so the call returns true once its arguments pass.
    for (int i = 0; i <= L; ++i) {
        if (!HalveLevel(f, &levels[i], &levels[i + 1])) break;
        f.BuildBandPassLevel(levels[i], levels[i + 1], &bands[i]);
    }
    return true;
}

}  // namespace

bool CGhostProcessFilter::BuildPyramidFromLevel0(CGrayImage* levels, CMultiChannelImage* bands) {
    return LevelLoop(*this, levels, bands);
}

bool CGhostProcessFilter::BuildPyramidFromLevel0(CRGBYUVImage* levels, CMultiChannelImage* bands) {
    return LevelLoop(*this, levels, bands);
}

void CGhostProcessFilter::BuildGrayBandPassPyramids(const ByteImage* const* src, CGrayImage (*levels)[16],
                                                    CMultiChannelImage (*bands)[16], int n) {
    if (src == nullptr || levels == nullptr || bands == nullptr || n < 0 || n > 8 ||
        !StartLevelOk(nGhostPyramidStartLevel)) {
        printf("BuildGrayBandPassPyramids: missing arrays or image count %d out of range 0..8\n", n);
        return;
    }
    // TeamLoopChunked splits the images over the enclosing team, so each image's pyramid is built
    // by one member.
    xlqpar::TeamLoopChunked(0, n, [&](int g) {
        const ByteImage* s = src[g];
        if (s == nullptr || s->m_pData == nullptr || s->m_nDim != 1 || s->m_nHeight <= 0) {
            printf("BuildGrayBandPassPyramids: image %d missing or not one-channel\n", g);
            return;
        }
        const int w = RegionW(*s), h = RegionH(*s);
        if (!ReallocGrayImage(&levels[g][0], w, h)) return;
        for (int y = 0; y < h; ++y)
            std::copy_n(ghostutil::ClampedRow(*s, y), w, levels[g][0].m_pData + (int64_t)y * w);
        BuildPyramidFromLevel0(levels[g], bands[g]);
    });
}

// Levels 0..L + 1 must already exist; the L + 1 bands are independent and built in parallel.
void CGhostProcessFilter::BuildBandPassLevels(const CRGBYUVImage* levels, CMultiChannelImage* bands) {
    const int L = nGhostPyramidStartLevel;
    if (levels == nullptr || bands == nullptr || !StartLevelOk(L)) return;
    xlqpar::TeamLoopChunked(0, L + 1, [&](int i) { BuildBandPassLevel(levels[i], levels[i + 1], &bands[i]); });
}

void CGhostProcessFilter::BuildRGBBandPassPyramidPair(CRGBYUVImage* levelsA, CRGBYUVImage* levelsB,
                                                      CMultiChannelImage* bandsA, CMultiChannelImage* bandsB) {
    if (levelsA == nullptr || levelsB == nullptr || bandsA == nullptr || bandsB == nullptr ||
        !StartLevelOk(nGhostPyramidStartLevel))
        return;
    // Two sections, taken by whichever members of the enclosing team ask first.
    xlqpar::TeamLoopChunked(0, 2, [&](int64_t k) {
        if (k == 0)
            BuildPyramidFromLevel0(levelsA, bandsA);
        else
            BuildPyramidFromLevel0(levelsB, bandsB);
    });
}

namespace {

// Checks shared by the exposure-pyramid bodies: the same answer on every thread of a team.
bool PyramidArgsOk(const char* name, const void* exposures, const void* levels, const void* bands, int n, int L) {
    if (exposures == nullptr || levels == nullptr || bands == nullptr || n < 0 || n > 8 || L < 0 || L > 8) {
        printf("%s: missing arrays, count %d or start level %d out of range\n", name, n, L);
        return false;
    }
    return true;
}

bool ColourExposureOk(const char* name, const CRGBYUVImage* e, int k) {
    if (e == nullptr || e->m_pData == nullptr || e->m_nDim != 3 || e->m_nHeight <= 0 || RegionW(*e) <= 0 ||
        RegionH(*e) <= 0) {
        printf("%s: exposure %d missing or not three-channel\n", name, k);
        return false;
    }
    return true;
}

}  // namespace

void CGhostProcessFilter::BuildGhostOriginPyramids(const CRGBYUVImage* const* exposures, CRGBYUVImage (*levels)[16],
                                                   CMultiChannelImage (*bands)[16], int n) {
    // The check depends only on arguments and members, so every member of a team returns at the
    // same point.
    if (!PyramidArgsOk("BuildGhostOriginPyramids", exposures, levels, bands, n, nGhostPyramidStartLevel)) return;
    xlqpar::TeamLoopChunked(0, n, [&](int k) {
        const CRGBYUVImage* e = exposures[k];
        if (!ColourExposureOk("BuildGhostOriginPyramids", e, k)) return;
        const int w = RegionW(*e), h = RegionH(*e);
        CRGBYUVImage& l0 = levels[k][0];
        if (!l0.Allocate(w, h, 3)) return;
        // Row by row through the exposure's stride (the same bytes as one block for packed images).
        for (int y = 0; y < h; ++y) std::copy_n(ghostutil::ClampedRow(*e, y), (size_t)w * 3, l0.m_pData + (int64_t)y * w * 3);
        // Level 0 keeps the exposure's colour-space flag through the pyramid.
        l0.m_bYUV = e->m_bYUV;
        BuildPyramidFromLevel0(levels[k], bands[k]);
    });
}

void CGhostProcessFilter::BuildGhostMappedPyramids(const CRGBYUVImage* const* exposures, const int32_t* darkToBright,
                                                   int n, CRGBYUVImage (*levels)[16],
                                                   CMultiChannelImage (*bands)[16]) {
    if (darkToBright == nullptr ||
        !PyramidArgsOk("BuildGhostMappedPyramids", exposures, levels, bands, n, nGhostPyramidStartLevel))
        return;
    // Only exposures 0..n - 2 are mapped, each with its own block of 768 table entries; exposure n
    // - 1 gets no pyramid here.
    xlqpar::TeamLoopChunked(0, n - 1, [&](int k) {
        if (!ColourExposureOk("BuildGhostMappedPyramids", exposures[k], k)) return;
        if (!exposures[k]->CopyRGBImage(darkToBright + (size_t)k * 768, levels[k][0])) return;
        BuildPyramidFromLevel0(levels[k], bands[k]);
    });
}

void CGhostProcessFilter::BuildGhostMappedPyramidsAll(const CRGBYUVImage* const* exposures, const int32_t* tables,
                                                      CRGBYUVImage (*levels)[16], CMultiChannelImage (*bands)[16],
                                                      int n) {
    if (tables == nullptr ||
        !PyramidArgsOk("BuildGhostMappedPyramidsAll", exposures, levels, bands, n, nGhostPyramidStartLevel))
        return;
    xlqpar::TeamLoopChunked(0, n, [&](int k) {
        if (!ColourExposureOk("BuildGhostMappedPyramidsAll", exposures[k], k)) return;
        // Here all n exposures are mapped, with 256 table entries each.
        if (!exposures[k]->CopyRGBImage(tables + (size_t)k * 256, levels[k][0])) return;
        BuildPyramidFromLevel0(levels[k], bands[k]);
    });
}

void CGhostProcessFilter::BuildGhostMappedPyramidsGray(const ByteImage* const* exposures,
                                                       const int32_t (*tables)[256], int n, CGrayImage (*levels)[16],
                                                       CMultiChannelImage (*bands)[16]) {
    if (tables == nullptr ||
        !PyramidArgsOk("BuildGhostMappedPyramidsGray", exposures, levels, bands, n, nGhostPyramidStartLevel))
        return;
    // As in the colour mapping, exposures 0..n - 2 are handled, each through its own 256-entry
    // table.
    xlqpar::TeamLoopChunked(0, n - 1, [&](int k) {
        const ByteImage* e = exposures[k];
        if (e == nullptr || e->m_pData == nullptr || e->m_nDim != 1 || RegionW(*e) <= 0 || RegionH(*e) <= 0) {
            printf("BuildGhostMappedPyramidsGray: exposure %d missing or not one-channel\n", k);
            return;
        }
        if (!ReallocGrayImage(&levels[k][0], RegionW(*e), RegionH(*e)) || !e->ApplyLUT(tables[k], levels[k][0]))
            return;
        BuildPyramidFromLevel0(levels[k], bands[k]);
    });
}

void CGhostProcessFilter::BuildGhostOriginPyramidsThread(const CRGBYUVImage* const* exposures,
                                                         CRGBYUVImage (*levels)[16], CMultiChannelImage (*bands)[16],
                                                         int n) {
    // Every member of the region runs the body, whose team loop then divides the images among
    // them.
    xlqpar::ParallelRegion(xlqpar::DefaultTeamSize(), [&](int, int) {
        BuildGhostOriginPyramids(exposures, levels, bands, n);
    });
}

void CGhostProcessFilter::BuildGhostOriginPyramidsGrayThread(const ByteImage* const* exposures,
                                                             CGrayImage (*levels)[16],
                                                             CMultiChannelImage (*bands)[16], int n) {
    xlqpar::ParallelRegion(xlqpar::DefaultTeamSize(), [&](int, int) {
        BuildGrayBandPassPyramids(exposures, levels, bands, n);
    });
}

void CGhostProcessFilter::BuildGhostMappedPyramidsAllParallel(const CRGBYUVImage* const* exposures,
                                                              const int32_t* tables, CRGBYUVImage (*levels)[16],
                                                              CMultiChannelImage (*bands)[16], int n) {
    xlqpar::ParallelRegion(xlqpar::DefaultTeamSize(), [&](int, int) {
        BuildGhostMappedPyramidsAll(exposures, tables, levels, bands, n);
    });
}

// Local tone curves: a grid of at most 16 x 16 tiles, one 64-bin luma histogram per tile, one
// 63-node tone curve per grid corner, and the bilinear application of the four corner curves
// around every pixel, with face hand-back and the flows that run these steps in order.
#ifndef XLQ_FUSE_TONE_LOCALAUTOCURVEFILTER_H
#define XLQ_FUSE_TONE_LOCALAUTOCURVEFILTER_H

#include <stdint.h>

#include "fuse/core/ImageClasses.h"
#include "fuse/framework/Filter.h"

#define XLQ_CURVE_GRID 17
#define XLQ_CURVE_NODES 63
#define XLQ_TILE_GRID 16
#define XLQ_TILE_BINS 64

// Face box x0, y0, x1, y1 in pixels of the pictures' regions (left, top, right, bottom); the same
// layout as the face record of the HDR API, which the context copies in.
struct ToneFaceRect {
    int32_t x0;
    int32_t y0;
    int32_t x1;
    int32_t y1;
};

class CLocalAutoCurveFilter : public CFilter {
public:
    // Named "CLocalAutoCurveFilter" with its parameters registered and every
    // curve of the grid set to the identity.
    CLocalAutoCurveFilter();

    void CreateFilter() override;
    void InitParamList() override;

    // ---- Tile grid and histograms ----
    // Tile sizes and fixed-point reciprocals for a W x H region. False (nothing changed) for an
    // empty region or a grid outside 1..16 per side.
    bool SetupTileGrid(int32_t width, int32_t height);
    // Counts the luma of every pixel of the counted tile rows into m_nTileHist (team of 4).
    void GetHistogram(const CBasicImageArray<unsigned char>& picture, int32_t width, int32_t height);
    // bFinish false: clears the used tile histograms and the global one. bFinish true: forms the
    // global histogram, gives empty tiles a flat histogram and mixes every tile with the global.
    void MixTileHistograms(int32_t width, int32_t height, bool bFinish);

    // ---- Tile curves ----
    void BuildTileCurve(const int32_t hist[XLQ_TILE_BINS], int32_t curve[XLQ_CURVE_NODES]) const;
    void SmoothTileCurves(int32_t corner[XLQ_CURVE_GRID][XLQ_CURVE_GRID][XLQ_CURVE_NODES]) const;
    // True when no node of m_nCornerCurve changed.
    bool UpdateCurve(int32_t step);
    void BuildTileCurveFaceProtect(const int32_t hist[XLQ_TILE_BINS], int32_t curve[XLQ_CURVE_NODES],
                                   const int32_t faceLevels[2]) const;
    bool UpdateCurveFaceProtect(int32_t step, const int32_t faceLevels[2]);

    // ---- Curve application ----
    // Three-channel B, G, R region of input into output (which may be input itself when input is
    // a whole image whose buffer holds W x H x 3 + 128 bytes). False when the output cannot be
    // allocated or in-place use is not possible; the output is then not written.
    bool ApplyImage(const CBasicImageArray<unsigned char>& input, CRGBYUVImage& output);
    // ApplyImage with the scalar row kernels only: the reference the vector rows are held to.
    bool ApplyImageReference(const CBasicImageArray<unsigned char>& input, CRGBYUVImage& output);
    bool ApplyImageGray(const CBasicImageArray<unsigned char>& input, CBasicImageArray<unsigned char>& output);
    bool ApplyImageShort(const CBasicImageArray<short>& input, CMultiChannelImage& output);
    bool ApplyImageFaceLoc(const CBasicImageArray<unsigned char>& input, CRGBYUVImage& output);
    bool ApplyImageSerial(const CBasicImageArray<unsigned char>& input, CRGBYUVImage& output);

    // ---- Face protection ----
    void FacePostProtect(CBasicImageArray<unsigned char>& processed, const CBasicImageArray<unsigned char>& unprocessed,
                         const ToneFaceRect& face, const CBasicImageArray<unsigned char>& mask, bool bMask) const;
    void FacePostProtectSerial(CBasicImageArray<unsigned char>& processed,
                               const CBasicImageArray<unsigned char>& unprocessed, const ToneFaceRect& face) const;
    void FacePostProtectShort(CBasicImageArray<short>& processed, const CBasicImageArray<short>& unprocessed,
                              const ToneFaceRect& face) const;

    // ---- Flows ----
    // Each refuses (false, picture unchanged) an empty picture and a work picture that cannot be
    // allocated.
    bool ProcessLocalCurves(CRGBYUVImage& picture);
    bool ProcessLocalCurvesFace(CRGBYUVImage& picture, void* pUnused, const ToneFaceRect& face,
                                const CBasicImageArray<unsigned char>& mask, bool bMask);
    bool ProcessLocalCurvesStretch(CBasicImageArray<unsigned char>& picture);
    bool ProcessLocalCurvesFaceCopy(CRGBYUVImage& picture, int32_t nUnused, const ToneFaceRect& face);
    bool ProcessLocalCurvesShort(CMultiChannelImage& picture, int32_t lowLevel, int32_t highLevel, bool bFace,
                                 int32_t nUnused, const ToneFaceRect& face);
    bool UpdateTileHistograms(const CBasicImageArray<unsigned char>& picture);
    bool UpdateTileHistogramsShort(const CBasicImageArray<short>& picture, int32_t lowLevel, int32_t highLevel);
    bool UpdateTileHistogramsGray(const CBasicImageArray<unsigned char>& picture);

    int32_t m_nTileHist[XLQ_TILE_GRID][XLQ_TILE_GRID][XLQ_TILE_BINS] = {};
    int32_t m_nGlobalHist[XLQ_TILE_BINS] = {};
    int32_t m_nTileWidth = 0;
    int32_t m_nTileHeight = 0;
    int32_t m_nTileWidthRecip = 0;
    int32_t m_nTileWidthShift = 0;
    int32_t m_nTileHeightRecip = 0;
    int32_t m_nTileHeightShift = 0;
    // Bit depth of the curves' levels (8) and the largest level (255).
    int32_t m_nCurveBitDepth = 0;
    int32_t m_nCurveMaxValue = 0;
    int32_t m_nImageWidth = 0;
    int32_t m_nImageHeight = 0;

    int32_t nWinXNum = 0;
    int32_t nWinYNum = 0;
    int32_t nLocalWeight = 0;
    int32_t nCurveStep = 0;
    int32_t nSmoothMaskSize = 0;
    int32_t nMaxBin = 0;
    int32_t nMinBin = 0;
    int32_t nContrastLevel = 0;
    int32_t nWYUV = 0;
    int32_t nSaturateBoost = 0;
    int32_t bContrastFaceProtect = 0;
    int32_t nContrastFaceTransitRange = 0;
    int32_t bDumpDebugFile = 0;

    // 17 x 17 corner curves of 63 nodes; node k is the output level for input level 4(k + 1).
    // Carried from run to run; only InitParamList resets it.
    int32_t m_nCornerCurve[XLQ_CURVE_GRID][XLQ_CURVE_GRID][XLQ_CURVE_NODES] = {};

    // The flow's debug-dump switch, handed in by the owner: the filter writes its dump files only
    // when this and bDumpDebugFile are both set.
    int32_t m_bFlowDumpEnable = 0;

private:
    bool DumpEnabled() const { return bDumpDebugFile != 0 && m_bFlowDumpEnable != 0; }
    // Extended corner curves [17][17][65] (0, the 63 nodes, max + 1); null when out of memory.
    int32_t* BuildExtendedCurves() const;
    void DumpCurves() const;
    // Checks that a w x h region fits the grid, writes the curve dump, builds the extended curves.
    int32_t* BeginApply(int32_t w, int32_t h, bool bUsable) const;
    void GetHistogramShort(const CBasicImageArray<short>& picture, int32_t width, int32_t height, int32_t lowLevel,
                           int32_t highLevel);
    void GetHistogramGray(const CBasicImageArray<unsigned char>& picture, int32_t width, int32_t height);
    // ApplyImage without its log line; bVector picks the vector rows where they apply.
    bool ApplyImageRows(const CBasicImageArray<unsigned char>& input, CRGBYUVImage& output, bool bVector);
    bool ApplyImageFaceLocImpl(const CBasicImageArray<unsigned char>& input, CRGBYUVImage& output,
                               bool bSerial);
    void DumpPicture(const CBasicImageArray<unsigned char>& picture, const char* name) const;
    void DumpShortPicture(const CBasicImageArray<short>& picture, const char* name, bool bHalf) const;
};

#endif

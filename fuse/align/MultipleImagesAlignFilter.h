// Frame alignment flow: its own tuning parameters, followed in the parameter
// text by the sections of its feature-point and warp filters.
#ifndef XLQ_FUSE_ALIGN_MULTIPLEIMAGESALIGNFILTER_H
#define XLQ_FUSE_ALIGN_MULTIPLEIMAGESALIGNFILTER_H

#include <cstdint>

#include "fuse/align/FeaturePointDetection.h"
#include "fuse/core/ImageClasses.h"
#include "fuse/align/HomographMappingFilter.h"
#include "fuse/framework/Filter.h"
#include "fuse/numerics/Matrix.h"
#include "fuse/pyramid/GaussianPyramid2.h"

// Pairs of matched features: pair k is (pA[k], pB[k]); room for kMatchListCapacity pairs,
// the count is kept by the caller.
struct MatchList {
    FeaturePoint* pA;
    FeaturePoint* pB;
};
// Features per frame and pairs per match list.
constexpr int32_t kFeatureCapacity = 8192;
constexpr int32_t kMatchListCapacity = 8192;
// Levels x frames of the alignment pyramid (element level * 8 + frame).
constexpr int kAlignPyramidLevels = 16;
constexpr int kAlignMaxFrames = 8;

class CMultipleImagesAlignFilter : public CMultipleFilterProcessFlow, public CGaussianPyramid2 {
public:
    // Named "CMultipleImagesAlignFilter", children added, parameters registered.
    CMultipleImagesAlignFilter();

    void CreateFilter() override;
    bool CreateFilterList() override;
    void InitParamList() override;
    // Keeps nHistogramMatchingLevel at or below nFeatureMatchLevel.
    bool UpdateInternalParameter() override;

    CHomographMappingFilter m_HomographMappingFilter;
    CFeaturePointDetectionOpt m_FeaturePointDetection;
    // Homography of each frame to the reference; 3 x 3 zeros after construction.
    CMatrix m_HomographyMatrix[8];

    int32_t bDumpDebug = 0;
    int32_t bSimpleHVDownForHDRHomo = 0;
    int32_t bDropAlignFail = 0;
    int32_t nFeatureMatchLevel = 0;
    int32_t nHistogramMatchingLevel = 0;
    int32_t nMaxSearchX = 0;
    int32_t nMaxSearchY = 0;
    int32_t nInitMatchThreX = 0;
    int32_t nInitMatchThreY = 0;
    int32_t nMinFeatureNum = 0;
    int32_t bRefineMatchEnable = 0;
    int32_t nRefineMatchThreX = 0;
    int32_t nRefineMatchThreY = 0;
    int32_t nMatchLevel = 0;
    int32_t nRANSACMaxIt = 0;
    int32_t nRANSACThre[2] = {};
    int32_t nRANSACPsThre[2] = {};
    int32_t nMatchNumThre = 0;
    int32_t bAlignPyramidFilter = 0;
    int32_t bAlignPyramidDither = 0;
    int32_t bEstimateGlobalOffsetEnable = 0;
    int32_t bForceGlobalOffsetEnable = 0;
    int32_t nInitOffsetRange = 0;
    int32_t nUpdateOffsetRange = 0;

    // Per-frame level arrays of the alternative flows (not owned).
    CGrayImage* m_pAlignPyramid[8] = {};
    // Per-frame normalised cumulative histograms of the alternative flows.
    float m_fAlignCumHist[8][256] = {};
    // Name of the frame pair being estimated ("EV%i_Ref%i"), used in messages and dump names.
    char m_szPairName[256] = {};
    // Dumps are written only when the owning flow enables them too (bDebugDumpEnable).
    int32_t m_bFlowDumpEnable = 0;
    bool DumpsOn() const { return bDumpDebug != 0 && m_bFlowDumpEnable != 0; }

    // ---- Pyramid feature detection: features of every frame at `level`, carried to level 0.
    // The buffer (count x 8192 records, heap) belongs to the caller from allocation on.
    bool PyramidFeatureDetect(const CGrayImage* pyramid, FeaturePoint** ppFeatures, int32_t counts[8], int count,
                              int level, int32_t* pStride);

    // ---- Feature matching.
    bool FindInitMatchPair(const CGrayImage* imageA, const CGrayImage* imageB, FeaturePoint* featuresA, int32_t nA,
                           FeaturePoint* featuresB, int32_t nB, MatchList* list, int32_t* count, int offsetX,
                           int offsetY, int level);
    bool RefineMatchPair(const CGrayImage* pyramid, int frameA, int frameB, MatchList* list, int32_t* count);
    bool RefineMatchPairPyramids(const CGrayImage* pyramidA, const CGrayImage* pyramidB, MatchList* list,
                                 int32_t* count);
    static bool BuildFeatureIndexMap(const CGrayImage* image, CBasicImageArray<unsigned short>* map,
                                     const FeaturePoint* features, int32_t n, int scale);
    static void CopyPatch(const CGrayImage* image, int x0, int x1, int y0, int y1, uint8_t* dst);

    // ---- Pair homography (maps centred level-0 coordinates of frame n to those of frame i).
    bool CalHomo(const CGrayImage* pyramid, int i, int n, int levels, FeaturePoint* featuresI, int32_t countI,
                 FeaturePoint* featuresN, int32_t countN, CMatrix& H, bool freeFeaturesI);
    bool FeatureMatchHomography(const CGrayImage* pyramid, int i, int n, FeaturePoint* featuresI, int32_t countI,
                                FeaturePoint* featuresN, int32_t countN, CMatrix& H);
    int32_t RansacHomography(const MatchList* list, int32_t n, const int widths[2], const int heights[2], CMatrix& H,
                             int iterations, bool translationOnly);

    // ---- Global translation search (offset: neighbour pixel (x, y) ~ frame pixel (x+dx, y+dy)).
    bool EstimateGlobalOffset(const CGrayImage* pyramid, int frame, int neighbour, int levels, int32_t offset[2],
                              int initRange, int updateRange);
    bool EstimateGlobalOffsetPyramids(const CGrayImage* pyramidN, const CGrayImage* pyramidF, int levels,
                                      int32_t offset[2], int initRange, int updateRange);
    bool SearchOffsetFull(const CGrayImage* imageN, const CGrayImage* imageF, int32_t offset[2], int R);
    bool SearchOffsetNeighbour(const CGrayImage* imageN, const CGrayImage* imageF, int32_t offset[2]);
    bool SearchOffsetLevel0(const CGrayImage* imageN, const CGrayImage* imageF, int32_t offset[2]);
    // Mean squared difference of P(x, y) and Q(x + dx, y + dy) over the overlap (4 of every 16
    // pixels of a row, then the whole tail); +infinity without overlap.
    static double CalcOffsetMSE_opt(const CGrayImage* imageP, const CGrayImage* imageQ, int dx, int dy);
    static double CalcOffsetMSE(const CGrayImage* imageP, const CGrayImage* imageQ, int dx, int dy);

    // ---- Warp of the aligned frames.
    bool AlignFrames(CYUV420Image* frames, int count, int ref, CGrayImage* masks, bool bDumpReference = true);
    // Warps frame 0 (when it is not the reference) and fills its own mask only; the caller
    // combines mask 0 into the reference mask after the worker has been joined.
    bool AlignFirstFrame(CYUV420Image* frames, int count, int ref, CGrayImage* masks, void* pUnused = nullptr);
    static bool BuildAlignedMask(int w, int h, const CMatrix& M, CGrayImage* mask, CGrayImage* refMask);
    // Writes the reference frame's two dumps (mask and frame).
    void DumpReference(CYUV420Image* frames, int ref, CGrayImage* masks);

private:
    bool WarpFrame(CYUV420Image* frames, int i, int ref, CGrayImage* masks, CGrayImage* refMask, bool timed);
    void DumpMatches(const char* stage, const CGrayImage* pyramid, int i, int n, const MatchList* list,
                     int32_t count);
};

class CMultipleImagesAlignFilterOpt : public CMultipleImagesAlignFilter {
public:
    CMultipleImagesAlignFilterOpt() = default;
};

#endif

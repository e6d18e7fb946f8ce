// Frame alignment flow: its own tuning parameters, followed in the parameter
// text by the sections of its feature-point and warp filters.
#ifndef XLQ_FUSE_ALIGN_MULTIPLEIMAGESALIGNFILTER_H
#define XLQ_FUSE_ALIGN_MULTIPLEIMAGESALIGNFILTER_H

#include <cstdint>
#include <random>

#include "fuse/align/FeaturePointDetection.h"
#include "fuse/core/ImageClasses.h"
#include "fuse/align/HomographMappingFilter.h"
#include "fuse/framework/Filter.h"
#include "fuse/numerics/GeometricEstimators.h"
#include "fuse/numerics/Matrix.h"
#include "fuse/pyramid/GaussianPyramid2.h"

// Pairs of matched features: pair k is (pA[k], pB[k]); room for kMatchListCapacity pairs,
// the count is kept by the caller.
struct MatchList {
    FeaturePoint* pA;
    FeaturePoint* pB;
};
// A match given as indices into two feature lists (12 bytes; the third field is not read).
struct MatchIndexPair {
    int32_t first;
    int32_t second;
    int32_t unused;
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
    // One frame on its own: builds its pyramid of nFeatureMatchLevel + 1 levels from the gray
    // image (levels consecutive in `pyramid`), writes the cumulative histogram of level
    // nHistogramMatchingLevel to cumHist, and detects on the matching level with the carry to
    // level 0. The points (8192 records, heap) are handed over through ppFeatures on success
    // only; *ppFeatures is null after a failure.
    bool PyramidFeatureDetectSingle(const CGrayImage* image, CGrayImage* pyramid, float cumHist[256],
                                    FeaturePoint** ppFeatures, int32_t* count);
    // Prints the histogram level in use and writes the cumulative histogram of level
    // nHistogramMatchingLevel (clamped to the levels 0 .. nFeatureMatchLevel built) of a pyramid.
    bool MatchingLevelCumHist(const CGrayImage* pyramid, float cumHist[256]);

    // ---- Feature matching.
    bool FindInitMatchPair(const CGrayImage* imageA, const CGrayImage* imageB, FeaturePoint* featuresA, int32_t nA,
                           FeaturePoint* featuresB, int32_t nB, MatchList* list, int32_t* count, int offsetX,
                           int offsetY, int level);
    bool RefineMatchPair(const CGrayImage* pyramid, int frameA, int frameB, MatchList* list, int32_t* count);
    // Refinement through two frame pyramids of `levels` levels each; a deeper nMatchLevel starts
    // at the top level held (with a line).
    bool RefineMatchPairPyramids(const CGrayImage* pyramidA, const CGrayImage* pyramidB, int levels, MatchList* list,
                                 int32_t* count);
    // Serial pairing with 9 x 9 SSD patches: each second-frame feature pairs at most once, dense
    // searches limited to the image. True with at least nMinFeatureNum pairs.
    bool FindInitMatchPairSSD(const CGrayImage* imageA, const CGrayImage* imageB, FeaturePoint* featuresA,
                              int32_t countA, FeaturePoint* featuresB, int32_t countB, MatchList* matches,
                              int32_t* matchCount, int offsetX, int offsetY, int levelShift);
    // Carries a list detected on level `levels` to level 0 of a frame pyramid.
    bool RefineFeatureLevels(const CGrayImage* pyramid, int levels, FeaturePoint* features, int32_t count);
    // Serial refinement from level nMatchLevel (at most the top of the `levels` held) to 0.
    bool RefineMatchPairPyramid(const CGrayImage* firstPyramid, const CGrayImage* secondPyramid, int levels,
                                MatchList* matches, int32_t* matchCount);
    static bool BuildFeatureIndexMap(const CGrayImage* image, CBasicImageArray<unsigned short>* map,
                                     const FeaturePoint* features, int32_t n, int scale);
    static void CopyPatch(const CGrayImage* image, int x0, int x1, int y0, int y1, uint8_t* dst);

    // ---- Pair homography (maps centred level-0 coordinates of frame n to those of frame i).
    bool CalHomo(const CGrayImage* pyramid, int i, int n, int levels, FeaturePoint* featuresI, int32_t countI,
                 FeaturePoint* featuresN, int32_t countN, CMatrix& H, bool freeFeaturesI);
    bool FeatureMatchHomography(const CGrayImage* pyramid, int i, int n, FeaturePoint* featuresI, int32_t countI,
                                FeaturePoint* featuresN, int32_t countN, CMatrix& H);
    // Fewest RANSAC agreements a pair homography needs: percent of count, truncated.
    static int32_t RansacAcceptCount(int32_t count, int32_t percent) {
        return (int32_t)(((int64_t)count * percent) / 100);
    }
    int32_t RansacHomography(const MatchList* list, int32_t n, const int widths[2], const int heights[2], CMatrix& H,
                             int iterations, bool translationOnly);
    // The same over index pairs into two feature lists; H is the identity on entry; the draws
    // continue a generator private to the calling thread. -1 with a line above 8192 pairs.
    int32_t RansacHomographyIndexed(const MatchIndexPair* pairs, const FeaturePoint* first,
                                    const FeaturePoint* second, int32_t count, const int widths[2],
                                    const int heights[2], CMatrix& H, int iterations, bool translationOnly);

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

    // ---- Frame pyramids of the global alignment flows (level 0 first, nFeatureMatchLevel + 1
    // levels). One reduction step: the 2 x 2 box mean when allowed and bSimpleHVDownForHDRHomo
    // is set, otherwise DownScaleGrayImage2 with bAlignPyramidFilter / bAlignPyramidDither.
    bool AlignPyramidLevelStep(const CGrayImage* src, CGrayImage* dst, bool boxAllowed);
    // Pyramids of the frames' luma regions in m_pAlignPyramid and cumulative histograms of level
    // nHistogramMatchingLevel in m_fAlignCumHist, the frames split over the default team. False
    // (with a line) when a pyramid could not be built.
    bool BuildAlignPyramidsParallel(CYUV420Image* frames, int count);
    // Levels 1 .. levels of a frame pyramid (level 0 copied from source unless it is pyramid[0]);
    // boxAllowed false never takes the 2 x 2 box mean.
    bool BuildAlignPyramid(const CGrayImage* source, CGrayImage* pyramid, int levels, bool boxAllowed = true);
    // Worker-thread form for one gray image: a new array of nFeatureMatchLevel + 1 levels in
    // m_pAlignPyramid[index] (filtered reduction only) and the cumulative histogram of level
    // nHistogramMatchingLevel in m_fAlignCumHist[index]. False (nothing stored) when the input
    // is refused or the pool fails.
    static bool BuildAlignPyramidThread(CMultipleImagesAlignFilter* filter, const CGrayImage* image, int index);
    // The same from a packed gray image.
    bool BuildAlignPyramidFromBuffer(const CGrayImage* source, CGrayImage* pyramid, int levels);
    // Detection on level `level` of [x0, x1) x [y0, y1) and carry to level 0: of one frame
    // pyramid, or of frame `frame` of a level-major array.
    bool DetectFramePyramidFeatures(const CGrayImage* pyramid, int level, int x0, int y0, int x1, int y1,
                                    FeaturePoint* features, int32_t* count, int32_t maxCount);
    bool DetectPyramidFeatures(const CGrayImage* pyramidArray, int frame, int level, int x0, int y0, int x1, int y1,
                               FeaturePoint* features, int32_t* count, int32_t maxCount);
    // Maps levels 0 .. nFeatureMatchLevel through the table in place.
    void ApplyPyramidLUT(CGrayImage* pyramid, const int32_t table[256]);
    // Gives back the level buffers and the array of m_pAlignPyramid[i] for frames 0 .. count-1.
    void ReleaseAlignPyramids(int count);
    // 255 on the pixels of a W x H grid inside (or on) the quadrilateral of the frame's corners
    // mapped by M, 0 elsewhere. False (nothing marked) when the mask buffer cannot be obtained.
    static bool BuildWarpValidMask(int W, int H, const CMatrix& M, CGrayImage* mask);
    // Copies the central (W / 2) x (H / 2) block of a packed W x H plane.
    static void CropCenterHalf(const uint8_t* src, uint8_t* dst, int W, int H);

    // ---- Pair homography of two frame pyramids (nFeatureMatchLevel + 1 levels each): maps
    // centred level-0 coordinates of the second frame to those of the first. H is written only
    // on success.
    bool PyramidMatchHomography(const CGrayImage* pyramidA, const CGrayImage* pyramidB, CMatrix& H);
    // The older form with the serial matcher and refinement.
    bool PyramidMatchHomographyLegacy(const CGrayImage* pyramidA, const CGrayImage* pyramidB, CMatrix& H);
    // The same with the second frame's features given (at most 8192, copied).
    bool PyramidMatchHomographyToRef(const CGrayImage* pyramidA, const CGrayImage* pyramidB,
                                     const FeaturePoint* featuresB, int32_t countB, CMatrix& H);

    // ---- Pair homography from existing feature lists (at most 8192 each) on two frame pyramids;
    // the RANSAC is translation-only when bEstimateGlobalOffsetEnable is set.
    bool FeatureMatchHomography2(const CGrayImage* pyramidA, const CGrayImage* pyramidB, FeaturePoint* featuresA,
                                 int32_t countA, FeaturePoint* featuresB, int32_t countB, CMatrix& H);
    // The same with the matching-level images and level given (full homography).
    bool FeatureMatchHomographyAtLevel(const CGrayImage* imageA, const CGrayImage* imageB,
                                       const CGrayImage* pyramidA, const CGrayImage* pyramidB,
                                       FeaturePoint* featuresA, int32_t countA, FeaturePoint* featuresB,
                                       int32_t countB, CMatrix& H, int level);
    // Detects the first frame's features (the array is handed to the caller through
    // outFeaturesA unless freeFeaturesA), matches them and applies the drop / translation /
    // identity fallbacks.
    bool CalHomo2(const CGrayImage* pyramidA, const CGrayImage* pyramidB, FeaturePoint** outFeaturesA,
                  int32_t* outCountA, FeaturePoint* featuresB, int32_t countB, CMatrix& H, bool freeFeaturesA);

    // ---- Legacy alignment of three-channel frames: every frame is warped onto the reference in
    // place; mask ref receives the area all warped frames cover.
    bool AlignImagesLegacy(CRGBYUVImage* frames, int count, int ref, CGrayImage* masks);
    // The same with the older serial pair matcher.
    bool AlignImagesLegacy2(CRGBYUVImage* frames, int count, int ref, CGrayImage* masks);
    // YUV420 bursts: neighbour pairs chained to the reference, or every frame matched to the
    // reference; failed pairs drop, fall back to a translation or keep the identity. validRange
    // {first, end} is only narrowed. Half-resolution masks.
    bool GlobalAlignYUV420(CYUV420Image* frames, int count, int ref, CGrayImage* masks, int32_t validRange[2]);
    bool GlobalAlignYUV420ToRef(CYUV420Image* frames, int count, int ref, CGrayImage* masks, int32_t validRange[2]);
    // Chained form with the older serial pair matcher and no translation fallback: frames whose
    // size is not a multiple of 2^nFeatureMatchLevel are padded by the remainder (edge pixels
    // repeated) for the pyramids and the warp, and cropped back afterwards; the masks keep the
    // padded half size. Interleaved chroma only.
    bool GlobalAlignYUV420Padded(CYUV420Image* frames, int count, int ref, CGrayImage* masks, int32_t validRange[2]);

    // ---- Single-channel frames warped onto the reference with m_HomographyMatrix (reference to
    // frame); frames padded to the warp patch size and cropped back; translations divided by
    // 2 x translationDivisor when it is positive.
    bool AlignGrayFrames(CGrayImage* frames, int count, int ref, CGrayImage* masks, int32_t translationDivisor);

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
    // Warp of frame i onto the reference by Q (centred frame-i coordinates to the reference's);
    // `bounded` resets a translation beyond half the frame size to the identity.
    bool WarpFrameBy(CYUV420Image* frames, int i, int ref, CGrayImage* masks, CGrayImage* refMask, CMatrix Q,
                     bool timed, bool bounded, const char* timerLabel, const char* dumpDir);
    // The part shared by the two YUV420 flows after the pair homographies: masks and warps.
    // `plain`: no timers and no dumps of the reference.
    bool WarpToReference(CYUV420Image* frames, int count, int ref, CGrayImage* masks, const CMatrix* sH,
                         const char* dumpDir, bool plain = false);
    // sH[i] = map of centred frame-i coordinates to the reference's, from the pair homographies
    // m_HomographyMatrix[i] (frame i + 1 to frame i), divided by element (2, 2) and printed
    // ("sH[%d]=", with its rows when printRows). False when a pair before ref is singular.
    bool ChainPairHomographies(int count, int ref, CMatrix* sH, bool printRows);
    // offsetAllowed false: a failed pair keeps the identity unless it is dropped.
    void PairFallback(int i, int ref, const CGrayImage* pyrFrame, const CGrayImage* pyrOther, int32_t validRange[2],
                      bool offsetAllowed = true);
    // Maps levels 0 .. L of frame i's pyramid onto the histogram of frame `target` in place
    // (each level optionally timed, dumped when dumps are on).
    void MapPyramidToward(int i, int target, int L, bool timed);
    bool AlignImagesLegacyFlow(CRGBYUVImage* frames, int count, int ref, CGrayImage* masks, bool serialMatcher);
    bool CheckFlowInput(const char* who, CYUV420Image* frames, int count, int ref, CGrayImage* masks,
                        int32_t validRange[2]);
    int32_t RansacOnPoints(Point2F* buf, int32_t n, CMatrix& H, int iterations, bool translationOnly,
                           std::minstd_rand& rng);
    void DumpMatches(const char* stage, const CGrayImage* pyramid, int i, int n, const MatchList* list,
                     int32_t count);
    void DumpMatchImages(const char* stage, const CGrayImage* imageA, const CGrayImage* imageB, const MatchList* list,
                         int32_t count);
    // Detection on level nFeatureMatchLevel of a frame pyramid and carry to level 0.
    bool PyramidFeatureStep(const CGrayImage* pyramid, FeaturePoint* features, int32_t* count, int side,
                            bool legacy);
    bool MatchFramePyramids(const CGrayImage* pyramidA, const CGrayImage* pyramidB, CMatrix& H, bool legacy);
    // Matching-level images, level, the two feature lists and the storage of the match list
    // (2 x 8192 records).
    struct PairMatchInput {
        const CGrayImage* imageA;
        const CGrayImage* imageB;
        int level;
        FeaturePoint* featuresA;
        int32_t countA;
        FeaturePoint* featuresB;
        int32_t countB;
        FeaturePoint* listBlock;
    };
    bool MatchPyramidPair(const CGrayImage* pyramidA, const CGrayImage* pyramidB, const PairMatchInput& in,
                          CMatrix& H, bool legacy, bool translationOnly);
    bool MatchFeatureLists(const CGrayImage* imageA, const CGrayImage* imageB, const CGrayImage* pyramidA,
                           const CGrayImage* pyramidB, FeaturePoint* featuresA, int32_t countA,
                           FeaturePoint* featuresB, int32_t countB, CMatrix& H, int level, bool translationOnly);
};

class CMultipleImagesAlignFilterOpt : public CMultipleImagesAlignFilter {
public:
    CMultipleImagesAlignFilterOpt() = default;
};

#endif

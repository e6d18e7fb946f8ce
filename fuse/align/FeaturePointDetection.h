// Feature points of the frame alignment (FAST corners, Harris response): the
// tuning parameters and their section of the parameter text.
#ifndef XLQ_FUSE_ALIGN_FEATUREPOINTDETECTION_H
#define XLQ_FUSE_ALIGN_FEATUREPOINTDETECTION_H

#include <cstdint>

#include "fuse/core/BasicImageArray.h"
#include "fuse/framework/Filter.h"

// Corner record shared by detection, carry and matching (16 bytes).
struct FeaturePoint {
    int32_t x;
    int32_t y;
    float score;
    int32_t tag;
};
static_assert(sizeof(FeaturePoint) == 16, "FeaturePoint is a 16-byte record");

// FAST corner score of a centre value v against a 16-pixel ring (ring[k] = pixel at ring
// position k): the largest threshold at which 9 contiguous ring pixels are all darker or all
// brighter, or -1 when none qualifies even at threshold 0.
int FastCornerScore(int v, const uint8_t ring[16]);
// The same for a ring of 8, 12 or 16 pixels and arcs of ringSize / 2 + 1.
int FastRingScore(int v, const uint8_t* ring, int ringSize);
// Ring offsets dx + dy * pitch of the 8-, 12- or 16-point ring (clockwise from the top), with the
// first ringSize / 2 + 1 entries repeated behind them; offsets needs ringSize * 3 / 2 + 1 entries.
// False for another ring size.
bool MakeRingOffsets(int* offsets, int pitch, int ringSize);
// Test of a 7x7 float neighbourhood (rows[0..6] point at rows y-3 .. y+3): true when the centre
// (rows[3][x]) is above 0 and strictly above the other 48 values; the offset is then (0, 0).
bool FindLocalMaximum7x7(const float* const rows[7], int x, int* dx, int* dy);

class CFeaturePointDetection : public CFilter {
public:
    // Named "CFeaturePointDetection" with its parameters registered.
    CFeaturePointDetection();

    void CreateFilter() override;
    void InitParamList() override;
    // Recomputes the Harris factor from a loaded nHarris_K.
    bool UpdateInternalParameter() override;
    // Harris factor = nHarris_K / 100 (computed in double precision).
    virtual void UpdateRatio();

    int32_t nPtThre1 = 0;
    int32_t nPtThre2 = 0;
    int32_t nThre = 0;
    int32_t nRatio = 0;
    int32_t nHarris_K = 0;
    int32_t nHarrisThre = 0;
    int32_t bFindFeatureBlock = 0;
    int32_t nFindFeatureWidthBlockNum = 0;
    int32_t nFindFeatureHeightBlockNum = 0;
    int32_t nFindFeaturePerBlockThres = 0;
    int32_t bSimpleFastFeature = 0;
    int32_t nFastThre = 0;
    int32_t nRetainBestNum = 0;

    // Corner detection on the region of interest of a one-channel image (the default path in
    // [x0, x1) x [y0, y1); the simple FAST path on the whole region). At most `capacity` points
    // are written. False for an empty region or a failed allocation (count unchanged).
    bool DetectFastFeatures(const CBasicImageArray<unsigned char>* pImage, FeaturePoint* pPoints, int32_t* pCount,
                            int32_t capacity, int x0, int y0, int x1, int y1);
    // Corner response map of the region (clamped to the image) into a float image of its size.
    bool ComputeCornerResponse(const CBasicImageArray<unsigned char>* pImage, CBasicImageArray<float>* pResponse,
                               int x0, int y0, int x1, int y1);
    // The same over the whole region of interest.
    bool ComputeCornerResponseFull(const CBasicImageArray<unsigned char>* pImage, CBasicImageArray<float>* pResponse);
    // Strict 7x7 maxima of a response map, the first `capacity` in row order, sorted by
    // ascending (score, index).
    bool SelectCornerMaxima(const CBasicImageArray<float>* pResponse, FeaturePoint* pPoints, int32_t* pCount,
                            int32_t capacity);
    // Keeps the n best points (plus records tied with the n-th best that follow it).
    void RetainBest(int32_t* pCount, FeaturePoint* pPoints, int32_t n);
    // Carries points from the level below onto this image: doubles each point and moves it to
    // the strongest Harris response of the 5x5 positions around it.
    bool UpScaleFeatures_opt(const CBasicImageArray<unsigned char>* pLevel, FeaturePoint* pPoints, int32_t count);
    // Debug picture: the image with a coloured cross per point ("_opt.bmp" suffix added by SaveBMP).
    static bool DumpFeatures(const char* path, const CBasicImageArray<unsigned char>* pImage,
                             const FeaturePoint* pPoints, int32_t count, int arm, int step);

    // Default path on the whole region of interest, without the reductions.
    bool DetectCornersFull(const CBasicImageArray<unsigned char>* pImage, FeaturePoint* pPoints, int32_t* pCount,
                           int32_t capacity);
    // FAST segment test on a caller-described buffer (rows x cols, row pitch) with a ring of 8,
    // 12 or 16 pixels; at most `capacity` corners, the first in raster order. False for another
    // ring size or a failed allocation.
    bool DetectFastRing(const uint8_t* image, int rows, int cols, int pitch, int32_t* pCount, FeaturePoint* pPoints,
                        int ringSize, int threshold, int32_t capacity);
    // Carries points through a one-frame pyramid (levels[0..n-1] consecutive images) from the
    // level below levels[n-1] down to level 0.
    bool UpScaleFeaturesLevels(const CBasicImageArray<unsigned char>* levels, int n, FeaturePoint* pPoints,
                               int32_t count);
    // Debug picture of the rectangle [x0, x1) x [y0, y1) (clamped to the image) only.
    static bool DumpFeaturesInRect(const char* path, const CBasicImageArray<unsigned char>* pImage,
                                   const FeaturePoint* pPoints, int32_t count, int arm, int x0, int y0, int x1, int y1,
                                   int step);
    // Quadrant pre-test of the 8 pixels x .. x+7 of the centre row (rows[0..6] point at rows
    // y-3 .. y+3 with 3 readable pixels on each side); flags[i] = 1 when pixel x+i passes.
    void QuadrantPretest8(const uint8_t* const rows[7], int x, uint8_t flags[8]) const;

    // Harris response of the 5x5 window around p (central differences; p must have 3 readable
    // pixels on every side at the given stride).
    static float HarrisResponse(const uint8_t* p, ptrdiff_t stride, float k);
    // Quadrant pre-test of the default path at the centre of a window (3 readable pixels around).
    bool QuadrantPretest(const uint8_t* p, ptrdiff_t stride) const;

    // Harris factor derived from nHarris_K.
    float m_fHarrisK = 0.0f;

    // ---- Serial forms, one position at a time with the windows held in the object (one
    // serial computation per object at a time).
    // Quadrant pre-test / Harris response (no threshold) of m_nHarrisWindow.
    bool CornerRingTest() const;
    float HarrisWindowResponse() const;
    // Responses of one row from seven row pointers (rows y-3 .. y+3, pixel x at rows[r][x step]),
    // columns clamped to 0 .. w-1; the range form writes columns xs .. xe-1 from out[0] on.
    void HarrisResponseRow(const uint8_t* const rows[7], float* out, int w, int step);
    void HarrisResponseRowRange(const uint8_t* const rows[7], float* out, int w, int xs, int xe, int step);
    // Response maps equal to ComputeCornerResponseFull / ComputeCornerResponse.
    bool HarrisResponseImage(const CBasicImageArray<unsigned char>* pImage, CBasicImageArray<float>* pResponse);
    bool HarrisResponseRect(const CBasicImageArray<unsigned char>* pImage, CBasicImageArray<float>* pResponse, int x0,
                            int y0, int x1, int y1);
    // 7x7 maximum test of m_fResponseWindow.
    bool IsWindowMaximum(float* dx, float* dy, float* maximum) const;
    // Strict 7x7 maxima of row y (columns 3 .. w-4) from seven map rows y-3 .. y+3 (element x at
    // rows[r][x step]) added to the bounded list; the count is not reset.
    void SuppressRow(const float* const rows[7], int y, int w, int step, FeaturePoint* pPoints, int32_t* pCount,
                     int32_t capacity);
    // Strict 7x7 maxima of a map into a bounded list that keeps the strongest points.
    bool SuppressResponseImage(const CBasicImageArray<float>* pResponse, FeaturePoint* pPoints, int32_t* pCount,
                               int32_t capacity);
    bool DetectHarrisFeatures(const CBasicImageArray<unsigned char>* pImage, FeaturePoint* pPoints, int32_t* pCount,
                              int32_t capacity);
    bool DetectHarrisFeaturesRect(const CBasicImageArray<unsigned char>* pImage, FeaturePoint* pPoints,
                                  int32_t* pCount, int32_t capacity, int x0, int y0, int x1, int y1);
    // Candidates of row y, columns x0 .. x1-1, from seven bordered rows (3 readable pixels
    // before column 0 and after the last); no capacity test.
    void HarrisCandidatesRow(const uint8_t* const rows[7], int y, int x0, int x1, FeaturePoint* pCandidates,
                             int32_t* pCandidateCount);
    // Pixels of [x0, x1) x [y0, y1) passing the pre-test with a response of at least nHarrisThre,
    // appended in raster order (the list holds max(8192, area) records). Rows above the region
    // read as row 0; x0 must not be negative.
    bool HarrisCandidatesRect(const CBasicImageArray<unsigned char>* pImage, FeaturePoint* pCandidates,
                              int32_t* pCandidateCount, int x0, int y0, int x1, int y1);
    // Drops candidates with a neighbour within 3 of at least their score; adds the others lying
    // in [x0 + 3, W - 4] x [y0 + 3, H - 4] to the bounded list.
    void SuppressCandidates(const FeaturePoint* pCandidates, int32_t candidateCount, FeaturePoint* pPoints,
                            int32_t* pCount, int32_t capacity, int x0, int y0, int W, int H);
    bool DetectHarrisCandidatesRect(const CBasicImageArray<unsigned char>* pImage, FeaturePoint* pPoints,
                                    int32_t* pCount, int32_t capacity, int x0, int y0, int x1, int y1);
    // The carry of UpScaleFeatures_opt.
    bool RefineHarrisFeatures(const CBasicImageArray<unsigned char>* pLevel, FeaturePoint* pPoints, int32_t count);
    // Detection on levels[L] and carry down to level 0.
    bool DetectHarrisFeaturesPyramid(const CBasicImageArray<unsigned char>* levels, int L, FeaturePoint* pPoints,
                                     int32_t* pCount, int32_t capacity);
    int32_t m_nHarrisWindow[7][7] = {};
    float m_fResponseWindow[7][7] = {};

private:
    bool DetectSimpleFast(const CBasicImageArray<unsigned char>* pImage, FeaturePoint* pPoints, int32_t* pCount,
                          int32_t capacity);
    void ApplyCommonTail(FeaturePoint* pPoints, int32_t* pCount, int W, int H);
};

// Copies src[i] to dst[i step] for i = 0 .. n-1; returns n, or start when there is nothing to
// copy (n <= 0). Fill one slot of an interleaved row buffer.
int CopyStridedBytes(int start, const uint8_t* src, uint8_t* dst, int n, int step);
int CopyStridedInts(int start, const int32_t* src, int32_t* dst, int n, int step);

class CFeaturePointDetectionOpt : public CFeaturePointDetection {
public:
    CFeaturePointDetectionOpt() = default;
};

#endif

// The render driver's own stages: EV sorting and exposure histograms, the
// sharpness measure, frame selection, the half-size value image, the
// alignment pyramid with its worker, the face choice and re-linearisation of
// exposures. The stages of the other subsystems live in their own modules.
#ifndef XLQ_FUSE_API_RENDERSTAGES_H
#define XLQ_FUSE_API_RENDERSTAGES_H

#include <stdint.h>

#include "fuse/api/MultiExposureHDRProcessFlow.h"
#include "fuse/api/XlqHdrApi.h"

// Levels of the working pyramids (indices 0..15).
#define XLQ_PYRAMID_LEVELS 16

// EV bookkeeping of one render.
struct EVSortResult {
    int32_t EVValue[8] = {};      // distinct EVs, ascending
    int32_t EVNum[8] = {};        // frames per exposure index
    int32_t EachEVIndex[8] = {};  // lowest frame of each exposure index, 0 where none
    int32_t nDistinct = 0;        // number of distinct EVs
    int32_t nExposure = 0;        // min(exposure count, distinct EVs); 0 without frames
};

// Sorts the EVs of frames 0..frameNum-1 (at most 8 are read), writes the
// exposure index of every frame into evIndex and fills r. Timed "--SortEV--";
// prints one line per exposure.
void SortEV(const int32_t* ev, int32_t frameNum, int32_t exposureNum, int32_t evIndex[8], EVSortResult* r);

// Copies the histogram of the first frame of each exposure into expHist.
// Timed "--BuildHist--"; prints the histograms when dump is set.
void BuildHist(const int32_t frameHist[8][256], const EVSortResult& r, int32_t expHist[8][256], bool dump);

// Work record of the sharpness kernel, read by every thread of its team.
struct SharpnessJob {
    const CYUV420Image* pFrame;
    int16_t* pRowBuffer;  // slices of 10 * (nRectWidth - 4) int16, one per block or member
    double* pSums;        // partial sums, one per block or band
    int32_t nThreshold;
    int32_t nLeft;
    int32_t nTop;
    int32_t nBottom;  // exclusive
    int32_t nRectWidth;
};

// The sharpness kernel over block t of n blocks of output rows (the blocks of a
// static split), with slice t of job->pRowBuffer as its row ring (at least n slices);
// adds the block's sum into job->pSums[t].
void SharpnessCalculation(const SharpnessJob* job, int t, int n);

// Sharpness of one frame over [x0, x0 + w) x [y0, y1): the kernel's rows in bands of a
// fixed grid, taken by the members of the default team as they ask, the band sums added
// in band order (the same score for any team). False when the scratch cannot be had.
bool MeasureSharpness(const CYUV420Image& frame, int32_t x0, int32_t y0, int32_t y1, int32_t w, double* pScore);

// The sharpness stage: every frame that shares its EV with another frame is
// measured over the middle third; the others keep 0. Timed
// "--SharpnessCalculation--". False when a scratch area cannot be had.
bool SharpnessOfFrames(const CYUV420Image* input, int32_t frameNum, const int32_t evIndex[8], const EVSortResult& r,
                       double sharpness[8]);

// Makes slot a view of the frame's region (planes, strides, chroma layout),
// giving back a buffer the slot owned.
void MakeFrameView(CYUV420Image& slot, const CYUV420Image& frame);

// Frame selection. ref, exposureNum and frameNum are in/out: on return ref is
// the reference slot of selected. False, with a line, when no frame or no
// reference is left (the render then fails).
bool SelectFrame(const CMultiExposureHDRProcessFlow& flow, const CYUV420Image* input, CYUV420Image* selected,
                 const int32_t expHist[8][256], const double sharpness[8], const int32_t ev[8],
                 const int32_t evIndex[8], int32_t* ref, int32_t* exposureNum, int32_t* frameNum, int32_t selEV[8],
                 int32_t selEVIndex[8], int32_t selHist[8][256], int32_t nFaceNum, int32_t faceCount);

// Half-size brightness V = max(R, G, B) of input frame index into out. False
// when the pool gives no buffer.
bool HalfSizeValueOfFrame(const CMultiExposureHDRProcessFlow& flow, const CYUV420Image* input, int32_t index,
                          CGrayImage& out);

// The alignment pyramid depth in force: levels clamped to 0..15, with one
// line when it had to be clamped.
int32_t ClampPyramidDepth(const char* name, int32_t levels);

// Levels 0..levels of slot j of pyramid (element level * 8 + j): level 0 a
// view of the reference's Y region or the Y region mapped through lut, each
// further level the six-tap halving of the one before. False when the pool
// gives no buffer.
bool BuildAlignPyramidFrame(CMultiExposureHDRProcessFlow& flow, const CYUV420Image& frame, bool isRef,
                            const int32_t lut[256], int32_t levels, CGrayImage* pyramid, int32_t j, bool timed);

// Body of m_ThreadPyramidY: worker set-up, then slot 0 of the pyramid. The
// result goes to *pOk.
void ThreadPyramidY(CMultiExposureHDRProcessFlowOpt* flow, CYUV420Image* selected, CGrayImage* pyramid,
                    int32_t levels, int32_t ref, const int32_t (*mapToRef)[256], bool* pOk);

// The alignment pyramid of every selected frame, slot 0 on m_ThreadPyramidY.
// False when a buffer or the worker could not be had; the worker is joined on
// every path.
bool BuildAlignPyramid(CMultiExposureHDRProcessFlowOpt* flow, CYUV420Image* selected, CGrayImage* pyramid,
                       int32_t levels, int32_t frameNum, int32_t ref, const int32_t (*mapToRef)[256]);

// Worker set-up shared by the pipeline's threads: OpenMP team of 4, nice -19
// under the normal policy, the other CPU cluster than the render thread.
void SetUpWorkerThread(int32_t firstClusterFaster);

// Face choice from the host's rectangles (full-frame pixels) in a w x h
// frame: the largest whose width or height is above thres. faceRect gets
// half-size corners. True when one was taken.
bool ChooseHostFace(const XLQHDRFaceRect* faces, int32_t count, int32_t w, int32_t h, int32_t thres,
                    int32_t faceRect[4]);

// A detector box in quarter pixels of the full-size frame.
struct DetectorBox {
    double x0, y0, x1, y1;
};
// Face choice from detector boxes: each mapped to full-frame pixels with
// truncation toward zero and not clamped to the frame, then measured against
// thres and halved as the host rectangles are. A box whose mapped corners are
// not finite 32-bit numbers is skipped with a log line. faceRect gets
// half-size corners, which may lie outside the half-size frame; with print
// each face taken prints its "Face Location" line. True when one was taken.
bool ChooseDetectedFace(const DetectorBox* boxes, int32_t count, int32_t thres, int32_t faceRect[4], bool print);

// The two forms of the chosen half-size face in an hw x hh half-size frame. The face stages
// read inclusive corners: stages gets every corner clamped to [0, hw - 1] x [0, hh - 1]. The
// portrait-mask worker reads x1 and y1 as exclusive and clamps to its mask itself: mask gets
// the chosen rectangle as it is, so a face reaching the last column or row keeps it. chosen
// may be the same array as stages.
void SplitFaceRect(const int32_t chosen[4], int32_t hw, int32_t hh, int32_t stages[4], int32_t mask[4]);

// Detector angle of an orientation code: 0, 270, 180, 90 for 0..3; codes
// outside 0..3 read as 0, with a line.
int32_t RotationAngle(int32_t nRotation);

// Re-linearisation of n (1..3) colour images with per-pixel weights (3
// channels). ratios holds n-1 exposure ratios in Q4. The code and linear
// nodes are the flow's m_nNodeCurve2X / m_nNodeCurve2Y. False, nothing
// written, for n outside 1..3 or images that do not cover the weights.
bool ReLinearize(const CMultiExposureHDRProcessFlow& flow, const CBasicImageArray<unsigned char>& weights,
                 CRGBYUVImage* images, const int32_t* ratios, int32_t n);

#endif

// The render entry's own work: the checks of the host's records, the logo,
// the copy into the host's buffers, the YUV debug dumps, and the front of
// the pipeline driver (listing, EV bookkeeping, sharpness, frame selection
// and the early exit that hands out the reference frame).
#ifndef XLQ_FUSE_API_HDRRENDER_H
#define XLQ_FUSE_API_HDRRENDER_H

#include <stdint.h>

#include <vector>

#include "fuse/api/MultiExposureHDRProcessFlow.h"
#include "fuse/api/RenderStages.h"
#include "fuse/api/XlqHdrApi.h"

// Size of the stored logo picture.
#define XLQ_LOGO_WIDTH 414
#define XLQ_LOGO_HEIGHT 140

// Why a render request is refused, or NULL when it is acceptable. Nothing is
// written. ctx may be NULL (no context).
const char* CheckRenderRequest(const CMultiExposureHDRProcessFlowOpt* ctx, const XlqHdrRenderParam* rr,
                               const XlqHdrImage* out);

// The 414 x 140 luma logo, row-major.
const uint8_t* LogoBitmap();

// Averages the logo into the Y plane of image with its top-left corner at
// (x, y) of the region, cut to the region.
void BlendLogo(CYUV420Image& image, int32_t x, int32_t y);

// Copies out's nWidth x nHeight from the image's region into the host's Y
// and interleaved chroma planes through their strides. The caller has
// checked the sizes.
void CopyOutImage(const CYUV420Image& image, const XlqHdrImage* out);

// Input and output YUV dumps under the property "debug.xlqhdr.still.dumpyuv".
// *pStampMs carries the dump timestamp from the input to the output dump.
void DumpInputFrames(CMultiExposureHDRProcessFlowOpt* ctx, const XlqHdrRenderParam* rr, int32_t faceCount,
                     const char* folder, long long* pStampMs);
void DumpOutputImage(const XlqHdrImage* out, const char* folder, long long stampMs);

// Copies the source region (even size at an even origin) into dest, which takes
// the source's chroma layout: 0 and 1 one interleaved chroma plane, 2 planar U
// then V, any other code planar V then U. With allocate, dest becomes a compact
// w x h frame in a buffer of w * h * 3 / 2 bytes (an owned buffer large enough
// is reused, otherwise one is taken from the pool and counted), the planes
// placed in that order with strides w (interleaved) or w / 2 (planar).
// Without it, dest's own planes and strides are filled whole from its origin;
// its size must be even and no wider than the source region (rows past the
// source's height repeat its last row). False with a log line on refused
// input or a failed pool request.
bool CopyYUV420Image(CYUV420Image& dest, const CYUV420Image& src, bool allocate);

// What the render entry hands the driver.
struct RenderRequest {
    int32_t m_nExposureNum;
    int32_t nInputFrameNum;
    int32_t m_nReferenceFrame;
    std::vector<XLQHDRFaceRect> faces;
    int32_t nRotation;
    int32_t nFaceNum;
    uint8_t bFaceEnable;
    uint8_t bReservedFlag;
};

// Working data of the driver's front, kept for the stages after it.
struct DriverFront {
    bool portrait = false;
    bool ghost = false;
    EVSortResult evs;
    int32_t expHist[8][256] = {};
    double sharpness[8] = {};
    CGrayImage RefHalfValue;
    CYUV420Image selected[8];
    int32_t selEV[8] = {};
    int32_t selEVIndex[8] = {};
    int32_t selHist[8][256] = {};
    int32_t SelectedRef = 0;
    int32_t SelectedExposureNum = 0;
    int32_t SelectedFrameNum = 0;
};

enum DriverFrontResult {
    kFrontFailed = 0,     // the render fails
    kFrontEarlyExit = 1,  // output holds the reference frame; nothing else runs
    kFrontContinue = 2,   // several exposures remain for the merge stages
};

// Steps of the driver up to frame selection and the early exit.
DriverFrontResult RunDriverFront(CMultiExposureHDRProcessFlowOpt* flow, CYUV420Image& output,
                                 const RenderRequest& req, DriverFront& st);

// The pipeline driver: the whole merge of the burst into output. False when
// the render fails.
bool ProcessImage(CMultiExposureHDRProcessFlowOpt* flow, CYUV420Image& output, const RenderRequest& req);

// The pipeline driver as the render entry calls it.
typedef bool (*RenderDriverFn)(CMultiExposureHDRProcessFlowOpt* flow, CYUV420Image& output,
                               const RenderRequest& req);

// The render entry with the given driver: lock, then the calling thread's team
// size, placement and priority (given back before the lock is released), checks,
// metadata, parameter set, driver, logo, copy-out, dumps. 0 or -1.
int32_t RunRender(const XlqHdrRenderParam* rr, XlqHdrImage* out, RenderDriverFn driver);

// The whole render with the pipeline driver: merges the frames added since
// the last render into the host's output buffers. 0, or -1 with the buffers
// untouched. The exported xlqHdrRender is this function.
int32_t RenderBurst(const XlqHdrRenderParam* pRenderParam, XlqHdrImage* pOutImage);

#endif

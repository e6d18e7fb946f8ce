// The portrait-mask thread (segmentation, clean-up, widening, smoothing, doubling to the working
// scale) and the paste of a frame's person through a portrait mask.
#ifndef XLQ_FUSE_AI_PORTRAITMASK_H
#define XLQ_FUSE_AI_PORTRAITMASK_H

#include <cstdint>

#include "fuse/core/ImageClasses.h"

class AIClass;
class CGaussianPyramid2;

// Parameters of the portrait-mask family, with their declared defaults.
struct PortraitMaskParams {
    int32_t bDebugDumpEnable = 0;
    int32_t nPortraitMaskDilationIter = 0;
    int32_t bRefinePortraitMask = 0;
    int32_t nRefineMatchLevel = 2;
    int32_t nRefineUpScaleWinW = 5;
    int32_t nRefineSigmaSw = 1;
    int32_t nRefinek_size = 1;
    int32_t nRefine_binary = 45;
    int32_t nRefineErosionWeight = 50;
    int32_t nRefineMAX = 70;
    int32_t nPortraitBoxFilterSmoothSize = 0;
    int32_t nPortraitWeight[2] = {20, 80};
};

// What the mask thread reads of the render's context object. The owner of the context fills it
// before starting the thread and does not change it until the join.
struct GetMaskContext {
    AIClass* pAI = nullptr;
    CGaussianPyramid2* pPyramid = nullptr;  // kernel base for the doublings
    bool bFirstClusterFaster = false;       // pin to CPUs 4..7 when set, else 0..3
    int nTeamSize = 4;                      // OpenMP team of the thread's row loops
    bool bPlaceThread = true;               // priority and CPU placement of the calling thread
    PortraitMaskParams params;
};

// Thread function: pContext is a GetMaskContext. Segments pRGB (orientation code 0..3; other
// codes act as 0, logged), keeps the regions connected to faceRect (x0, y0, x1, y1 exclusive, in
// pixels 2^L times larger than pRGB), widens, smooths and doubles the mask L times into pMask.
// pGuide is read only by the refinement. The mask is left as segmentation left it when a step
// cannot run.
void GetMask(void* pContext, int nOrientation, int L, const int faceRect[4], CRGBYUVImage* pGuide,
             CRGBYUVImage* pRGB, CGrayImage* pMask);

// The 256-entry paste weight table of nPortraitWeight {lo, hi}: 0 below lo, a linear ramp to 256
// over lo..hi - 1, 256 from hi on.
void BuildPasteWeightTable(int lo, int hi, int32_t table[256]);

// Blends pSources[index] over pDst through pMask (the destination's region size, values 0..128)
// in 2 x 2 blocks of the 4:2:0 layout. A mask of another size changes nothing ("Portrait Mask Size
// Error" on standard output) and gives true; missing images, a negative index or a source
// smaller than the destination give false with a log line.
bool PastePortraitByMask(const PortraitMaskParams& params, CYUV420Image* pDst, CYUV420Image* pSources,
                         CGrayImage* pMask, int index);

#endif

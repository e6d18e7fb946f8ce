#include <sys/syscall.h>
#include <unistd.h>

#include <omp.h>

#include <algorithm>

#include "fuse/ai/AIClass.h"
#include "fuse/ai/PortraitMask.h"
#include "fuse/ai/PortraitMaskClean.h"
#include "fuse/core/BoxSmooth.h"
#include "fuse/core/DebugLog.h"
#include "fuse/filters/MorphologyFilter.h"
#include "fuse/pyramid/FlowImageOps.h"
#include "platform/cpu/CpuPlacement.h"

namespace {

void Dump(const PortraitMaskParams& p, const CGrayImage* pMask, const char* path) {
    if (p.bDebugDumpEnable) pMask->SaveGrayBMP(path);
}

// nPasses of a 3 x 3 square maximum followed by a plus-shaped maximum; a pass that cannot get its
// scratch image ends the widening with the mask as it is.
void Widen(CGrayImage* pMask, int nPasses) {
    CMorphologyFilter morph;
    for (int k = 0; k < nPasses; ++k) {
        CGrayImage scratch;
        if (!morph.Dilate3x3Ring(pMask, &scratch)) return;
        if (!morph.DilateCross_opt(&scratch, &scratch)) return;
        if (!CopyGrayImage(pMask, scratch)) return;
    }
}

// Box mean of radius n over the mask; the mask is kept when a working image cannot be had.
void Smooth(const PortraitMaskParams& p, CGrayImage* pMask) {
    const int n = p.nPortraitBoxFilterSmoothSize;
    if (n <= 0) return;
    CGrayImage scratch;
    if (!SmoothImage(*pMask, scratch, n, n, 0) || !CopyGrayImage(pMask, scratch)) return;
    Dump(p, pMask, "Dump/PortraitMask_Smooth.bmp");
}

// nTimes binomial doublings; a failed one leaves the mask at its current size and content.
void Double(CGaussianPyramid2* pPyramid, CGrayImage* pMask, int nTimes) {
    for (int k = 0; k < nTimes; ++k) {
        CGrayImage up;
        if (!UpScaleImage2xInto(pPyramid, *pMask, &up) || !CopyGrayImage(pMask, up)) {
            XlqLogError("GetMask: mask doubling failed at %d x %d", pMask->m_nWidth, pMask->m_nHeight);
            return;
        }
    }
}

void PlaceThread(bool bFirstClusterFaster) {
    int policy = 0, priority = 0;
    if (xlqplat::GetThreadPolicy(&policy, &priority) && policy != 0)
        XlqLogInfo("tid(%d) policy(Real-Time:%d) priority(%d)", static_cast<int>(syscall(SYS_gettid)), policy,
                   priority);
    else
        xlqplat::SetThreadNice(-19);
    xlqplat::SetThreadAffinityMask(bFirstClusterFaster ? 0xF0u : 0x0Fu);
}

}  // namespace

void GetMask(void* pContext, int nOrientation, int L, const int faceRect[4], CRGBYUVImage* pGuide,
             CRGBYUVImage* pRGB, CGrayImage* pMask) {
    GetMaskContext* ctx = static_cast<GetMaskContext*>(pContext);
    if (!ctx || !ctx->pAI || !ctx->pPyramid || !faceRect || !pRGB || !pMask) {
        XlqLogError("GetMask: missing context or image");
        return;
    }
    const PortraitMaskParams& p = ctx->params;
    omp_set_num_threads(ctx->nTeamSize > 0 ? ctx->nTeamSize : 4);
    if (ctx->bPlaceThread) PlaceThread(ctx->bFirstClusterFaster);
    if (L < 0 || L > 16) {
        XlqLogError("GetMask: level %d outside 0..16", L);
        return;
    }
    AIClass& ai = *ctx->pAI;
    ai.nDumpDebugFile = p.bDebugDumpEnable;
    ai.m_nDumpFrameIndex = 0;
    if (nOrientation < 0 || nOrientation > 3) {
        XlqLogInfo("GetMask: orientation code %d acts as 0", nOrientation);
        nOrientation = 0;
    }
    const int32_t record[10] = {256, 256, 256, 256, 16, 1, 16, 128, 90 * nOrientation, 16};

    double start = NowMs();
    if (!ai.GetPortraitMask(pRGB, pMask, record)) return;
    PrintElapsed("--GetMask--", start);
    Dump(p, pMask, "Dump/PortraitMask.bmp");
    start = NowMs();

    PortraitMaskConnect(pMask, faceRect, L);
    Dump(p, pMask, "Dump/PortraitMask_Connect.bmp");
    Widen(pMask, p.nPortraitMaskDilationIter);
    Dump(p, pMask, "Dump/PortraitMask_Dilation.bmp");

    if (p.bRefinePortraitMask) {
        // Doublings stop at the match level (the guide halved N - 1 times), where the
        // refinement starts its coarse-to-fine walk; N is clamped to 1..4 and to L + 1.
        const int N = std::min(std::min(std::max(p.nRefineMatchLevel, 1), 4), L + 1);
        Double(ctx->pPyramid, pMask, L - (N - 1));
        if (pGuide)
            RefineMaskImage(ctx, pGuide, pMask, N, p.nRefineUpScaleWinW, p.nRefineSigmaSw, p.nRefinek_size,
                            p.nRefine_binary, p.nRefineErosionWeight, p.nRefineMAX);
        Dump(p, pMask, "Dump/PortraitMaskRefined.bmp");
        Smooth(p, pMask);
    } else {
        Smooth(p, pMask);
        Double(ctx->pPyramid, pMask, L);
    }
    Dump(p, pMask, "Dump/PortraitMask_FullScale.bmp");
    PrintElapsed("--RefineMaskImage--", start);
}

// Alignment stage of the render: features, pair homographies, chaining to the reference, and
// the warp of the frames in place on the render thread and one worker.
#include <omp.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "fuse/align/AlignDump.h"
#include "fuse/api/MultiExposureHDRProcessFlow.h"
#include "fuse/core/DebugLog.h"
#include "fuse/core/DumpFile.h"
#include "fuse/core/MemPool.h"
#include "fuse/core/RoiSize.h"
#include "platform/cpu/CpuPlacement.h"

namespace {

// Frame `dst` becomes a copy of the region of interest of `src` (own buffer, region at the
// origin, src's plane layout). False, dst unchanged, when the pool cannot supply the buffer.
bool CopyFrameRoi(CYUV420Image& dst, const CYUV420Image& src) {
    const int w = RoiW(src), h = RoiH(src);
    // The copy is packed 4:2:0, one and a half bytes per pixel: a 4000 x 3000 region needs
    // 12,000,000 luma bytes plus 6,000,000 chroma bytes, so 18,000,000 in all.
    const size_t need = (size_t)w * (size_t)h * 3 / 2;
    // A chroma layout of 2 or more is copied as two separate half-width planes read from m_pUV and
    // m_pV. Any lower value is copied as one interleaved plane from m_pUV.
    const bool layout2 = src.m_nChromaLayout >= 2;
    uint8_t* buf = dst.m_pData;
    // The existing buffer is reused only when dst owns it, it is large enough, and it is not src's
    // own data. Packing into the source buffer would overwrite source rows before they are read.
    const bool reuse = buf != nullptr && !dst.m_bExternal && dst.m_nBufferSize >= need && buf != src.m_pData;
    if (!reuse) {
        // A frame viewing an input slot never has the slot's memory overwritten: it gets its own.
        buf = (uint8_t*)MemPool::Alloc(need > 0 ? need : 1);
        if (buf == nullptr) return false;
    }
    // Both halves truncate. For a 4001-pixel-wide region, cw is 2000, so each chroma row copies
    // 4000 bytes into a row laid out 4001 bytes apart.
    const int cw = w / 2, ch = h / 2;
    uint8_t* y = buf;
    for (int r = 0; r < h; ++r)
        memcpy(y + (size_t)r * w, src.m_pY + (ptrdiff_t)(src.m_nTop + r) * src.m_nYStride + src.m_nLeft, (size_t)w);
    uint8_t* c0 = buf + (size_t)w * h;
    if (!layout2) {
        for (int r = 0; r < ch; ++r)
            memcpy(c0 + (size_t)r * w,
                   src.m_pUV + (ptrdiff_t)(src.m_nTop / 2 + r) * src.m_nUVStride + 2 * (src.m_nLeft / 2),
                   (size_t)cw * 2);
    } else {
        uint8_t* c1 = c0 + (size_t)cw * ch;
        for (int r = 0; r < ch; ++r) {
            // In the planar layout each plane is indexed by left / 2 on its own, at half the luma
            // resolution.
            memcpy(c0 + (size_t)r * cw,
                   src.m_pUV + (ptrdiff_t)(src.m_nTop / 2 + r) * src.m_nUVStride + src.m_nLeft / 2, (size_t)cw);
            memcpy(c1 + (size_t)r * cw, src.m_pV + (ptrdiff_t)(src.m_nTop / 2 + r) * src.m_nVStride + src.m_nLeft / 2,
                   (size_t)cw);
        }
    }
    // The old buffer is given back only after the copy has filled the new one. An allocation
    // failure above therefore returns with dst still intact, and the usage counter drops the old
    // size before adding the new one.
    if (!reuse) {
        if (dst.m_pData != nullptr && !dst.m_bExternal) {
            MemPool::Free(dst.m_pData);
            MemUsageSub((size_t)dst.m_nBufferSize);
        }
        dst.m_pData = buf;
        dst.m_nBufferSize = need;
        dst.m_bExternal = false;
        MemUsageAdd(need);
    }
    // dst now describes the packed copy: each stride equals the width, and the region starts at
    // the origin and covers the whole frame.
    dst.m_pY = buf;
    dst.m_nYStride = w;
    dst.m_pUV = c0;
    dst.m_nUVStride = layout2 ? cw : w;
    dst.m_pV = layout2 ? c0 + (size_t)cw * ch : nullptr;
    dst.m_nVStride = layout2 ? cw : 0;
    dst.m_nChromaLayout = src.m_nChromaLayout;
    dst.m_nWidth = w;
    dst.m_nHeight = h;
    dst.m_nLeft = dst.m_nTop = 0;
    dst.m_nRight = w;
    dst.m_nBottom = h;
    dst.m_nStride = w;
    dst.m_nDim = 1;
    return true;
}

}  // namespace

// Runs on the worker thread that AlignImages starts. It warps frame 0 into masks, a pointer to
// AlignImages' local array, so AlignImages must join this thread before that array is released.
void CMultiExposureHDRProcessFlowOpt::ThreadAlignImage(CYUV420Image* frames, int count, int ref, CGrayImage* masks) {
    omp_set_num_threads(4);
    int policy = 0, priority = 0;
    // Under the normal time-sharing policy the thread's nice value is raised to -19. A thread
    // under any other policy keeps its scheduling unchanged, and its policy is only logged.
    if (xlqplat::GetThreadPolicy(&policy, &priority)) {
        if (policy == SCHED_OTHER) {
            xlqplat::SetThreadNice(-19);
        } else if (gLogcatEnable) {
            XlqLogInfo("tid(%d) policy(Real-Time:%d) priority(%d)", (int)syscall(SYS_gettid), policy, priority);
        }
    }
    // Mask 0xF0 selects CPUs 4 to 7 and mask 0x0F selects CPUs 0 to 3; m_bFirstClusterFaster
    // chooses between them.
    xlqplat::SetThreadAffinityMask(m_bFirstClusterFaster ? 0xF0u : 0x0Fu);
    m_AlignFilter.AlignFirstFrame(frames, count, ref, masks, nullptr);
}

// Returns false only for refused input or a failed feature detection, before any frame is changed.
// After that it returns true, even when frames were dropped.
bool CMultiExposureHDRProcessFlowOpt::AlignImages(CYUV420Image* frames, CGrayImage* pyramid, int ref, int count,
                                                  int levels, int32_t pairCurveUp[8][256],
                                                  int32_t pairCurveDown[8][256], int32_t refCurveA[8][256],
                                                  int32_t refCurveB[8][256]) {
    CMultipleImagesAlignFilterOpt& af = m_AlignFilter;
    // Input checks first: nothing is written for refused input.
    if (frames == nullptr || pyramid == nullptr || pairCurveUp == nullptr || pairCurveDown == nullptr ||
        refCurveA == nullptr || refCurveB == nullptr) {
        printf("AlignImages: missing frames, pyramid or curve tables\n");
        return false;
    }
    if (count < 1 || count > kAlignMaxFrames) {
        printf("AlignImages: frame count %d out of range 1..%d\n", count, kAlignMaxFrames);
        return false;
    }
    if (ref < 0 || ref >= count) {
        printf("AlignImages: reference %d out of range for %d frames\n", ref, count);
        return false;
    }
    // Every frame must match frame 0's region size. The positive-size test sits inside the loop,
    // so it also covers a single-frame call.
    const int W = RoiW(frames[0]), H = RoiH(frames[0]);
    for (int i = 0; i < count; ++i) {
        if (frames[i].m_pY == nullptr || frames[i].m_pUV == nullptr || RoiW(frames[i]) != W || RoiH(frames[i]) != H ||
            W <= 0 || H <= 0) {
            printf("AlignImages: frame %d missing or of a size other than frame 0 (%d x %d)\n", i, W, H);
            return false;
        }
    }
    if (levels < 0) {
        printf("AlignImages: level %d out of range\n", levels);
        return false;
    }
    // A level deeper than the pyramid holds is clamped and the call continues; only a negative
    // level is refused.
    if (levels > kAlignPyramidLevels - 1) {
        printf("AlignImages: level %d clamped to %d\n", levels, kAlignPyramidLevels - 1);
        levels = kAlignPyramidLevels - 1;
    }
    af.m_bFlowDumpEnable = bDebugDumpEnable;
    af.nMatchLevel = levels;
    if (af.nFeatureMatchLevel > levels)
        printf("AlignImages: feature match level %d is not built (deepest level %d): translation search only\n",
               af.nFeatureMatchLevel, levels);
    Tic();
    FeaturePoint* features = nullptr;
    int32_t counts[8] = {};
    // Features for frame f start at features + f * stride. PyramidFeatureDetect may change stride,
    // so every later index uses the returned value.
    int32_t stride = kFeatureCapacity;
    if (!af.PyramidFeatureDetect(pyramid, &features, counts, count, levels, &stride)) {
        // The feature array is freed even on failure, because detection may already have allocated
        // it.
        delete[] features;
        Toc("---PyramidFeatureDetect Done---");  // keeps this thread's timer stack balanced
        printf("AlignImages: feature detection failed, frames left unaligned\n");
        return false;
    }
    Toc("---PyramidFeatureDetect Done---");
    // The driver's own feature dumps follow the flow's dump switch alone; the alignment filter's
    // switch gates only the filter's dumps.
    if (bDebugDumpEnable != 0) {
        char path[512];
        for (int f = 0; f < count; ++f)
            if (aligndump::FormatPath(path, sizeof path, "FeatureMatchDump/InitFeature_%i.bmp", f))
                CFeaturePointDetection::DumpFeatures(path, &pyramid[f], features + (size_t)f * stride, counts[f], 4, 8);
        const char* text = "FeatureMatchDump/InitFeature.txt";
        FILE* fp = xlqcore::OpenDumpFile(text, "wt");
        if (fp != nullptr) {
            for (int f = 0; f < count; ++f) {
                fprintf(fp, "InitFeature_%i\n", f);
                const FeaturePoint* p = features + (size_t)f * stride;
                for (int k = 0; k < counts[f]; ++k) fprintf(fp, "%d [%d %d]\n", k, p[k].x, p[k].y);
                fprintf(fp, "\n");
            }
            fclose(fp);
        }
    }
    Tic();
    // The reference maps onto itself; every other homography is chained onto it below.
    af.m_HomographyMatrix[ref].Resize(3, 3);
    af.m_HomographyMatrix[ref].SetIdentity();
    // Matches frame i to its neighbour n. If CalHomo fails, frame i becomes a copy of n, so the
    // fusion sees two identical frames.
    auto pairStep = [&](int i, int n) {
        CMatrix& Hi = af.m_HomographyMatrix[i];
        Hi.Resize(3, 3);
        Hi.SetIdentity();
        snprintf(af.m_szPairName, sizeof af.m_szPairName, "EV%i_Ref%i", i, n);
        if (af.CalHomo(pyramid, i, n, levels, features + (size_t)i * stride, counts[i], features + (size_t)n * stride,
                       counts[n], Hi, false))
            return;
        // Drop the frame: it becomes a copy of its neighbour with identity curves and homography.
        Hi.SetIdentity();
        if (!CopyFrameRoi(frames[i], frames[n])) {
            printf("AlignImages: frame %d could not be replaced (no memory), kept as it is\n", i);
            return;
        }
        // Pair curves are indexed by the lower frame of the pair: frames 3 and 2 share slot 2.
        const int p = std::min(i, n);
        for (int k = 0; k < 256; ++k) pairCurveUp[p][k] = pairCurveDown[p][k] = k;
        memcpy(refCurveA[i], refCurveA[n], sizeof(int32_t) * 256);
        memcpy(refCurveB[i], refCurveB[n], sizeof(int32_t) * 256);
        printf("AlignImages: frame %d dropped, replaced by frame %d\n", i, n);
    };
    // Frames below the reference are matched to the next higher frame, and frames above it to the
    // next lower frame, so every pair lies on the path to the reference.
    for (int i = 0; i < ref; ++i) pairStep(i, i + 1);
    for (int i = ref + 1; i < count; ++i) pairStep(i, i - 1);
    // Chaining starts two frames from the reference, because the adjacent frame already maps to it
    // directly. With ref 3, H1 becomes H1·H2 first, then H0 becomes H0·H1, which is why the order
    // is descending.
    for (int j = ref - 2; j >= 0; --j) af.m_HomographyMatrix[j] = af.m_HomographyMatrix[j] * af.m_HomographyMatrix[j + 1];
    for (int j = ref + 2; j < count; ++j)
        af.m_HomographyMatrix[j] = af.m_HomographyMatrix[j] * af.m_HomographyMatrix[j - 1];
    delete[] features;
    Toc("---CalHomo Done---");

    // Masks are half resolution, rounded up: a 4001-pixel width gives 2001 columns.
    CGrayImage masks[8];
    const int mw = (W + 1) / 2, mh = (H + 1) / 2;
    // The reference is fully valid, so its mask starts at 255 everywhere.
    if (masks[ref].Allocate(mw, mh, 1))
        memset(masks[ref].m_pData, 255, (size_t)masks[ref].m_nBufferSize);
    else
        printf("AlignImages: no memory for the reference mask\n");
    Tic();
    // A previous worker is joined first, because assigning to a std::thread that is still joinable
    // calls std::terminate.
    if (m_ThreadAlignImage.joinable()) m_ThreadAlignImage.join();
    bool workerStarted = false;
    // If the thread cannot start, std::system_error is caught and frame 0 is warped later on this
    // thread, after the other frames.
    try {
        m_ThreadAlignImage = std::thread(&CMultiExposureHDRProcessFlowOpt::ThreadAlignImage, this, frames, count, ref,
                                         masks);
        workerStarted = true;
    } catch (const std::system_error&) {
        printf("AlignImages: worker thread not started, frame 0 warped on the calling thread\n");
    }
    // This runs alongside the worker, on the same frames and the same mask array.
    af.AlignFrames(frames, count, ref, masks, false);
    Toc("---AlignImages Done---");
    Tic();
    // The join must come before the masks are merged and released, since the worker still writes
    // masks[0].
    if (workerStarted && m_ThreadAlignImage.joinable()) m_ThreadAlignImage.join();
    if (!workerStarted) af.AlignFirstFrame(frames, count, ref, masks, nullptr);
    Toc("---Wait m_ThreadAlignImage---");
    // The worker filled only its own mask: combine it into the reference mask now.
    if (ref != 0 && masks[0].m_pData != nullptr && masks[ref].m_pData != nullptr) {
        const int rh = std::min(masks[0].m_nBottom - masks[0].m_nTop, mh);
        const int rw = std::min(masks[0].m_nRight - masks[0].m_nLeft, mw);
        for (int y = 0; y < rh; ++y) {
            const uint8_t* s = masks[0].m_pData + (size_t)y * masks[0].m_nStride;
            uint8_t* d = masks[ref].m_pData + (size_t)y * masks[ref].m_nStride;
            for (int x = 0; x < rw; ++x) d[x] &= s[x];
        }
    }
    af.DumpReference(frames, ref, masks);
    // Each mask's buffer is released explicitly before the local array goes out of scope.
    for (int i = 0; i < 8; ++i) masks[i].Release();
    return true;
}

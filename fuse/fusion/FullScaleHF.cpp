// The full-scale luma detail worker.
#include "fuse/fusion/FullScaleHF.h"

#include <omp.h>

#include <cstdio>
#include <cstring>

#include "fuse/core/DebugLog.h"
#include "fuse/core/ImageAlloc.h"
#include "fuse/fusion/FusionDump.h"
#include "platform/cpu/CpuPlacement.h"

namespace {

// Fuses into job.out; false (nothing valid) for bad input or a failed allocation.
bool RunFusion(const FusedHFJob& job) {
    const char* who = "ThreadFusioWeight";
    if (job.kernels == nullptr || job.weight0 == nullptr || job.FullScaleHFY == nullptr || job.out == nullptr) {
        printf("%s: missing inputs\n", who);
        return false;
    }
    const CByteImage& wt = *job.weight0;
    const int w0 = wt.m_nRight - wt.m_nLeft, h0 = wt.m_nBottom - wt.m_nTop, n = wt.m_nDim;
    const CMultiChannelImage& hf0 = job.FullScaleHFY[0];
    const int W = hf0.m_nRight - hf0.m_nLeft, H = hf0.m_nBottom - hf0.m_nTop;
    if (wt.m_pData == nullptr || w0 <= 0 || h0 <= 0 || n < 1 || n > 8 || hf0.m_pData == nullptr || W <= 0 ||
        H <= 0) {
        printf("%s: empty weights (%d x %d x %d) or high frequency (%d x %d)\n", who, w0, h0, n, W, H);
        return false;
    }
    // The doubled weights must be at least as wide as the detail they are fused with.
    if (2 * w0 < W) {
        printf("%s: doubled weights (%d wide) narrower than the detail (%d)\n", who, 2 * w0, W);
        return false;
    }
    // The doubling kernel reads compact rows: a padded or offset weight image is copied first.
    CByteImage compact;
    const uint8_t* src = wt.GetRow(0);
    if (wt.m_nStride != w0 || wt.m_nLeft != 0) {
        if (!PrepareImageBuffer(&compact, w0, h0, n, (uint64_t)w0 * h0 * n + 128, false)) {
            printf("%s: no memory for the compact weights\n", who);
            return false;
        }
        for (int y = 0; y < h0; ++y) memcpy(compact.GetRow(y), wt.GetRow(y), (size_t)w0 * n);
        src = compact.m_pData;
    }
    CByteImage full;
    if (!PrepareImageBuffer(&full, 2 * w0, 2 * h0, n, (uint64_t)(2 * w0) * (2 * h0) * n + 128, false)) {
        printf("%s: no memory for the full-size weights\n", who);
        return false;
    }
    // Doubles every exposure channel at once into 2 w0 x 2 h0. The compact copy is released right
    // after, freeing its memory before the output is allocated.
    job.kernels->UpScaleByteImageBilinear_opt(src, full.m_pData, w0, h0, n, false);
    compact.Release();
    CMultiChannelImage* out = job.out;
    // The output is described as 8-bit 0..255 before Allocate sizes it to the detail's region with
    // one channel.
    out->m_nBitDepth = 8;
    out->m_nMaxValue = 255;
    out->m_nMinValue = 0;
    if (!out->Allocate(W, H, 1)) {
        printf("%s: no memory for the fused detail\n", who);
        return false;
    }
    // full may be wider than the detail; only the first W samples of each row are read.
    const bool ok = FuseFullScaleHF(job.FullScaleHFY, full, out);
    full.Release();
    return ok;
}

// The timed fusion and its dumps, on whichever thread runs the job.
void FusionBody(const FusedHFJob& job) {
    const double start = NowMs();
    const bool ok = RunFusion(job);
    // pValid and the dumps follow only a successful run, while the elapsed time is printed either
    // way.
    if (ok && job.pValid != nullptr) *job.pValid = true;
    if (ok && job.bDebugDumpEnable != 0) {
        fusiondump::ShortChannel(*job.out, 255, 128, 0, "Dump/FusionFullScale_HF_Y.bmp");
        for (int k = 0; k < job.weight0->m_nDim; ++k)
            fusiondump::ShortChannel(job.FullScaleHFY[k], 255, 128, 0, "Dump/FullScale_HF_Y_EV%i.bmp", k);
    }
    PrintElapsed("--ThreadFusioWeight--", start);
}

}  // namespace

void ThreadFusioWeight(const FusedHFJob& job) {
    // A team size of 0 or less falls back to one thread.
    omp_set_num_threads(job.nTeam > 0 ? job.nTeam : 1);
    int policy = 0, priority = 0;
    // A non-zero scheduling policy keeps its setting and is logged. Policy 0 or a failed query
    // gets nice -19.
    if (xlqplat::GetThreadPolicy(&policy, &priority) && policy != 0)
        XlqLogInfo("ThreadFusioWeight: policy %d priority %d kept", policy, priority);
    else
        xlqplat::SetThreadNice(-19);
    // 0xF0 selects CPUs 4..7 and 0x0F selects CPUs 0..3; the result is not checked.
    xlqplat::SetThreadAffinityMask(job.bFirstClusterFaster ? 0xF0u : 0x0Fu);
    FusionBody(job);
}

bool StartThreadFusioWeight(std::thread* thread, const FusedHFJob& job) {
    if (thread == nullptr) return false;
    // A joinable std::thread must be joined before it is assigned over, or std::terminate is
    // called.
    if (thread->joinable()) thread->join();
    // Cleared before the start so a reader never sees the previous run's result.
    if (job.pValid != nullptr) *job.pValid = false;
    try {
        *thread = std::thread(ThreadFusioWeight, job);
    } catch (...) {
        printf("ThreadFusioWeight: the worker could not be started; fusing on the calling thread\n");
        // This path runs without the team size, nice or CPU placement. False only says no thread
        // was started; *pValid tells whether the fusion succeeded.
        FusionBody(job);
        return false;
    }
    return true;
}

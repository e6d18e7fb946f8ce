// Full-resolution fused luma detail, computed on a worker thread beside the half-size stages:
// the level-0 weights doubled (bilinear, all exposure channels at once) and the exposures'
// full-resolution luma high frequency fused with them into one image.
#pragma once

#include <cstdint>
#include <thread>

#include "fuse/core/ImageClasses.h"
#include "fuse/fusion/FusionKernels.h"
#include "fuse/pyramid/GaussianPyramid2.h"

// What one run reads and writes. The caller keeps every pointed-to object alive and unchanged
// (the weights and FullScaleHFY) until the thread is joined; only `out` and `*pValid` are written.
struct FusedHFJob {
    CGaussianPyramid2* kernels = nullptr;
    const CByteImage* weight0 = nullptr;               // WeightPyramid[0], one channel per exposure
    const CMultiChannelImage* FullScaleHFY = nullptr;  // 8 elements, one channel, W x H
    CMultiChannelImage* out = nullptr;                 // m_FusedHFImage (buffer kept between renders)
    bool* pValid = nullptr;                            // set only after a complete fusion
    int32_t bDebugDumpEnable = 0;
    int32_t bFirstClusterFaster = 0;  // CPUs 4..7 when set, else 0..3
    int nTeam = 4;                    // default team of the worker
};

// The thread body: team size, nice -19 under the time-sharing policy, CPU placement (failures
// ignored); weights doubled (a weight image with padded rows or an offset region is read through its
// stride), `out` sized to the region of FullScaleHFY[0], FuseFullScaleHF, then *pValid = true; with
// bDebugDumpEnable the dumps "Dump/FusionFullScale_HF_Y.bmp" and "Dump/FullScale_HF_Y_EV%i.bmp";
// "--ThreadFusioWeight--" with the elapsed time. Any failure leaves *pValid false.
void ThreadFusioWeight(const FusedHFJob& job);

// Starts ThreadFusioWeight on `thread`: a thread still joinable there is joined first and
// *job.pValid is cleared before the start. When no thread can be created the job runs on the
// calling thread and the result is false.
bool StartThreadFusioWeight(std::thread* thread, const FusedHFJob& job);

// Joins the thread (when joinable) on every way out of the scope that holds it.
class ThreadJoinGuard {
public:
    explicit ThreadJoinGuard(std::thread* t) : m_t(t) {}
    ~ThreadJoinGuard() { Join(); }
    ThreadJoinGuard(const ThreadJoinGuard&) = delete;
    ThreadJoinGuard& operator=(const ThreadJoinGuard&) = delete;
    void Join() {
        if (m_t != nullptr && m_t->joinable()) m_t->join();
    }

private:
    std::thread* m_t;
};

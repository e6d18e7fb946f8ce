// Decomposition of the aligned exposures (8-bit path): half-size luma, full-resolution luma high
// frequency, Y low- and high-frequency pyramids, chroma pyramids, the weight-level and ghost-level
// luma and the ghost-level colour image. Exposures 0..n-2 are decomposed on the calling thread,
// exposure n-1 on a worker (DownHFWorker) that the driver starts right after alignment.
#pragma once

#include <cstdint>
#include <functional>
#include <thread>

#include "fuse/core/ImageClasses.h"
#include "fuse/pyramid/GaussianPyramid2.h"

// Pyramid arrays hold 16 levels of 8 exposures: level l of exposure e is element l * 8 + e.
constexpr int kPyrLevels = 16;
constexpr int kMaxExposures = 8;
inline int PyrIndex(int level, int e) { return level * kMaxExposures + e; }

// Flow keys the decomposition reads (defaults of the HDR flow).
struct DecompositionParams {
    int32_t nHighFreqAddBackMode = 0;  // 0: 5-tap both ways; 1: 5-tap down, replication up; 2: 2x2 mean, replication
    int32_t nDownScaleLevel_Weight = 0;
    int32_t nTopLevel = 1;
    int32_t bShadowDetailEnhanceEnable = 1;
    int32_t nSharpenYThList[8] = {16, 32, 48, 64, 80, 96, 112, 128};
    int32_t nSharpenYWList[8] = {32, 29, 26, 24, 21, 18, 16, 16};
    int32_t nLevelSharpen[12] = {16, 16, 12, 8, 4, 2, 0, 0, 0, 0, 0, 0};
    int32_t bUVOrder = 0;
    int32_t bDebugDumpEnable = 0;  // "Dump/..." and "FusionDump/..." BMP files of the stages
};

// The driver's arrays (8 per-exposure elements; pyramids of 128 elements).
struct DecompositionArraysByte {
    CYUV420Image* frames = nullptr;          // aligned frames, interleaved chroma (layout 0 or 1)
    CMultiChannelImage* FullScaleHFY = nullptr;
    CGrayImage* HalfSizeY = nullptr;
    CGrayImage* WeightLevelY = nullptr;
    CGrayImage* GhostLevelY = nullptr;
    CMultiChannelImage* YHFPyramid = nullptr;   // levels 0..L
    CGrayImage* UVLFPyramid = nullptr;          // 2 channels, levels 0..L
    CMultiChannelImage* UVHFPyramid = nullptr;  // 2 channels, levels 0..L-1
    CRGBYUVImage* GhostLevelRGB = nullptr;
};

// The arrays of the 16-bit path: low-frequency samples are 8-bit values times 64.
struct DecompositionArraysShort {
    CYUV420Image* frames = nullptr;
    CMultiChannelImage* FullScaleHFY = nullptr;
    CGrayImage* HalfSizeY = nullptr;
    CGrayImage* WeightLevelY = nullptr;
    CGrayImage* GhostLevelY = nullptr;
    CMultiChannelImage* YHFPyramid = nullptr;
    CMultiChannelImage* GhostLevelYLF = nullptr;  // copy of the 16-bit Y of level L
    CMultiChannelImage* UVLFPyramid = nullptr;    // 2 channels
    CMultiChannelImage* UVHFPyramid = nullptr;
    CRGBYUVImage* GhostLevelRGB = nullptr;
};

// Row loops between the 8-bit images and the 16-bit samples (8-bit values times 64); the
// destinations are sized by the caller and rows are spread over the default team.
// Half-size luma into 16 bits: rows 0..h/2-1, columns 0..w/2-1 (w x h the frame size), byte x 64.
void ExtendByteToShortRows(const CGrayImage& src, CMultiChannelImage* dst, int w, int h);
// A 16-bit level's region into bytes: sample / 64 truncated toward zero, kept as its low byte.
void ShortLevelToByteRows(const CMultiChannelImage& level, CGrayImage* dst);
// The frame's interleaved chroma into 16 bits: chroma rows j = 0..ceil(h/2)-1 read from row
// top/2 + min(2j, height - 1)/2 at the region's left offset, w bytes times 64; destination rows
// clamped to its height.
void ExtendUVToShortRows(const CYUV420Image& frame, CMultiChannelImage* dst, int w, int h);

// The 512-entry shadow-detail gain table: entry i = InterpolateNodes(nSharpenYThList, nSharpenYWList, 8, i).
void BuildShadowDetailGainLUT(const DecompositionParams& p, int32_t table[512]);
void BuildShadowDetailGainLUT(const int32_t thList[8], const int32_t wList[8], int32_t table[512]);

// Checks what both decomposition calls need: 2 <= n <= 8, frames with buffers, equal even sizes
// and interleaved chroma, 0 <= nTopLevel <= 16, L >= 0 (clamped to 14 with a log line), and a
// frame large enough that the stop rule lets levels 0..L+1 be built. False with a log line.
bool CheckDecompositionInput(const char* who, const DecompositionParams& p, const DecompositionArraysByte& a, int* pL,
                             int n);
bool CheckDecompositionInput(const char* who, const DecompositionParams& p, const DecompositionArraysShort& a, int* pL,
                             int n);

// 16-bit path: exposures 0..n-2 on the calling thread, exposure n-1 (DownScaleImageHFLast).
bool DownScaleImageHF(CGaussianPyramid2* k, const DecompositionParams& p, const DecompositionArraysShort& a, int L,
                      int n);
bool DownScaleImageHFLast(CGaussianPyramid2* k, const DecompositionParams& p, const DecompositionArraysShort& a,
                          int L, int n);
// 16-bit completion after the ghost stages: GhostLevelRGB back to YUV, level L of the working
// pyramid from GhostLevelYLF and, with bDeghost, rewritten from the deghosted images at pixels
// whose label weights choose an anchor exposure (largest min(v, 255 - v) over v != 0, lowest
// index on ties); then the pyramid continued to the top level, YLFTop and YHFPyramid levels
// L..top-1. LabelWeight may be null or hold images without buffers: those read as 0.
bool DownScaleImageLFY(CGaussianPyramid2* k, const DecompositionParams& p, CMultiChannelImage* YLFTop,
                       CGrayImage* GhostLevelY, CMultiChannelImage* YHFPyramid, CMultiChannelImage* UVLFPyramid,
                       CMultiChannelImage* GhostLevelYLF, CRGBYUVImage* GhostLevelRGB, int L, int n, uint8_t bDeghost,
                       const CGrayImage* LabelWeight, int* pTop = nullptr);

// Exposures 0..n-2 on the calling thread (its default team). False, nothing written, when the
// input check fails.
bool DownScaleImageHFByte(CGaussianPyramid2* k, const DecompositionParams& p, const DecompositionArraysByte& a, int L,
                          int n);
// Exposure n-1 only; the half-size luma comes from CGaussianPyramid2::DownScaleByteImage2_opt.
bool DownScaleImageHFLastByte(CGaussianPyramid2* k, const DecompositionParams& p, const DecompositionArraysByte& a,
                              int L, int n);

// After the ghost stages: GhostLevelRGB back to (Y, chroma pair) in place, level L of GhostLevelY,
// UVLFPyramid and the Y pyramid taken from it, the Y pyramid continued to the top level (the
// first l > L where 2^nTopLevel >= the width or height of level l - 1, at most 15), YLFTop the
// top level and YHFPyramid levels L..top-1 recomputed (no shadow-detail gain). The top level is
// written to *pTop when given. False, nothing written, for counts or sizes out of range.
bool DownScaleImageLFYByte(CGaussianPyramid2* k, const DecompositionParams& p, CGrayImage* YLFTop,
                           CGrayImage* GhostLevelY, CMultiChannelImage* YHFPyramid, CGrayImage* UVLFPyramid,
                           CRGBYUVImage* GhostLevelRGB, int L, int n, uint8_t bDeghost, int* pTop = nullptr);

// The worker thread that decomposes the last exposure: team of 4, nice -19 (or the
// real-time priority kept), pinned to CPUs 4-7 when the first cluster is faster, else 0-3;
// placement failures are ignored. Start joins a previous run first; the destructor joins.
class DownHFWorker {
public:
    DownHFWorker() = default;
    ~DownHFWorker() { Join(); }
    DownHFWorker(const DownHFWorker&) = delete;
    DownHFWorker& operator=(const DownHFWorker&) = delete;

    // Copies the parameters and array pointers; false when the thread cannot be started (then
    // the last exposure is decomposed on the calling thread).
    bool Start(CGaussianPyramid2* k, const DecompositionParams& p, const DecompositionArraysByte& a, int L, int n,
               bool bFirstClusterFaster);
    // The same for the 16-bit path (DownScaleImageHFLast).
    bool Start(CGaussianPyramid2* k, const DecompositionParams& p, const DecompositionArraysShort& a, int L, int n,
               bool bFirstClusterFaster);
    // Waits for the worker; the result of its decomposition (true when nothing ran).
    bool Join();

private:
    bool Launch(std::function<bool()> job, bool bFirstClusterFaster);
    std::thread m_thread;
    bool m_bResult = true;
};

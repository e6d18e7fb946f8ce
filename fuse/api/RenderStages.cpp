// The render driver's own stages (see RenderStages.h).
#include "fuse/api/RenderStages.h"

#include <omp.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <new>
#include <thread>
#include <vector>

#include "fuse/core/DebugLog.h"
#include "fuse/core/MemPool.h"
#include "fuse/fusion/ExposureWeights.h"
#include "platform/cpu/CpuPlacement.h"
#include "fuse/core/ParallelFor.h"

namespace {

// Rows per band of the sharpness measure: the bands are a fixed grid of the rectangle, their
// sums are added in band order, so the score does not depend on which thread ran which band.
const int32_t kSharpnessBandRows = 64;

int32_t ClampInt(int32_t v, int32_t lo, int32_t hi) { return v < lo ? lo : (v > hi ? hi : v); }

// 16 * d reaches the threshold t (in 64 bits, equal to the 32-bit form while
// nothing overflows).
bool Reaches(int64_t d, int64_t t) { return 16 * d >= t; }

}  // namespace

// Sorts the distinct EV values of the first (at most 8) frames in ascending order and writes each
// frame's rank in evIndex. It counts the frames per rank in EVNum and records in EachEVIndex the
// first frame with each rank. Example: ev = {0, -2, 2, 0} gives EVValue {-2, 0, 2}, evIndex {1, 0,
// 2, 1}, EVNum {1, 2, 1}, EachEVIndex {1, 0, 2} and nDistinct 3.
void SortEV(const int32_t* ev, int32_t frameNum, int32_t exposureNum, int32_t evIndex[8], EVSortResult* r) {
    Tic();
    *r = EVSortResult();
    const int32_t F = std::min<int32_t>(frameNum, 8);
    int32_t D = 0;
    for (int32_t f = 0; f < F; ++f) {
        const int32_t g = ev[f];
        bool seen = false;
        // Duplicates are skipped, so EVValue holds each value once and D counts the distinct
        // values, at most F.
        for (int32_t k = 0; k < D; ++k) seen = seen || r->EVValue[k] == g;
        if (seen) continue;
        // The insertion point is the first larger value; an equal one cannot occur after the
        // duplicate check. The shift below opens that slot and keeps EVValue[0..D) ascending.
        int32_t pos = D;
        for (int32_t k = 0; k < D; ++k) {
            if (r->EVValue[k] > g) {
                pos = k;
                break;
            }
        }
        for (int32_t k = D; k > pos; --k) r->EVValue[k] = r->EVValue[k - 1];
        r->EVValue[pos] = g;
        ++D;
    }
    // Every ev[f] was inserted above, so this search always stops at some k < D.
    for (int32_t f = 0; f < F; ++f) {
        int32_t k = 0;
        while (k < D && r->EVValue[k] != ev[f]) ++k;
        evIndex[f] = k;
        r->EVNum[k] += 1;
    }
    r->nDistinct = D;
    // nExposure is the requested count capped by the number of distinct values. No frames gives 0,
    // and a negative exposureNum stays negative, so later loops over nExposure run zero times.
    r->nExposure = F < 1 ? 0 : std::min(exposureNum, D);
    // j runs to F rather than D, so ranks at or above D match no frame and keep their reset value.
    for (int32_t j = 0; j < F; ++j) {
        for (int32_t f = 0; f < F; ++f) {
            if (evIndex[f] == j) {
                r->EachEVIndex[j] = f;
                break;
            }
        }
    }
    // Timing stops before the per-exposure printing, which covers only the nExposure ranks in use.
    Toc("--SortEV--");
    for (int32_t j = 0; j < r->nExposure; ++j) {
        printf("EVValue[%d] = %d EVNum[%d] = %d EachEVIndex[%d] = %d\n", j, r->EVValue[j], j, r->EVNum[j], j,
               r->EachEVIndex[j]);
        XlqLogInfo("EVValue[%d] = %d EVNum[%d] = %d EachEVIndex[%d] = %d\n", j, r->EVValue[j], j, r->EVNum[j], j,
                   r->EachEVIndex[j]);
    }
}

// For each used rank in ascending EV order, copies the histogram of that rank's first frame
// (EachEVIndex). expHist[e] therefore belongs to exposure e, not to frame e. With dump set, each
// copied histogram is printed.
void BuildHist(const int32_t frameHist[8][256], const EVSortResult& r, int32_t expHist[8][256], bool dump) {
    Tic();
    for (int32_t e = 0; e < r.nExposure; ++e) memcpy(expHist[e], frameHist[r.EachEVIndex[e]], sizeof(int32_t) * 256);
    Toc("--BuildHist--");
    if (!dump) return;
    for (int32_t e = 0; e < r.nExposure; ++e) {
        printf("Hist %i:\n", e);
        for (int b = 0; b < 256; ++b) printf("%i ", expHist[e][b]);
        printf("\n");
    }
}

namespace {

// Sum of the gradient energy over output rows [first, first + rows) of the job's rectangle
// (row 0 is nTop + 2), with slice (10 x (nRectWidth - 4) int16) as its row ring. Every row
// adds an integer, so the sum is exact and independent of how the rows are split.
double SharpnessRows(const SharpnessJob* job, int16_t* slice, int32_t first, int32_t rows) {
    // cols is the number of output columns: the 5-tap window needs two pixels on each side, so x
    // runs from 2 to nRectWidth - 3.
    const int32_t cols = job->nRectWidth - 4;
    if (rows <= 0 || cols <= 0) return 0.0;
    const CYUV420Image* f = job->pFrame;
    // Ring of 5 processed rows, each cols pairs (S, D).
    int16_t* ring[5];
    // slice must hold 5 rows of cols (S, D) pairs, that is 10 * cols int16 values, which is the
    // per-member size the callers allocate.
    for (int k = 0; k < 5; ++k) ring[k] = slice + (ptrdiff_t)k * 2 * cols;
    // Each processed row holds, per column, S = the horizontal 1-4-6-4-1 smoothing and D = the
    // central difference p[x-1] - p[x+1]. Both fit int16: S is at most 16 * 255 = 4080.
    auto process = [&](int32_t row, int16_t* out) {
        int32_t rr = f->m_nTop + row;
        // Rows are clamped to the frame's buffer height, so rows past either edge repeat the edge
        // row. Columns are not clamped and come from [nLeft, nLeft + nRectWidth) of the job's
        // rectangle.
        rr = ClampInt(rr, 0, f->m_nHeight - 1);
        const uint8_t* p = f->m_pY + f->m_nLeft + job->nLeft + (ptrdiff_t)rr * f->m_nYStride;
        for (int32_t x = 2; x < job->nRectWidth - 2; ++x) {
            const int32_t s = p[x - 2] + 4 * p[x - 1] + 6 * p[x] + 4 * p[x + 1] + p[x + 2];
            out[2 * (x - 2)] = (int16_t)s;
            out[2 * (x - 2) + 1] = (int16_t)(p[x - 1] - p[x + 1]);
        }
    };
    // The first output row is nTop + 2 + first. The four rows y0-2 .. y0+1 prefill ring[0..3], so
    // inside the loop ring[0..4] hold rows y-2 .. y+2.
    const int32_t y0 = job->nTop + 2 + first;
    for (int k = 0; k < 4; ++k) process(y0 - 2 + k, ring[k]);
    const int32_t thr = job->nThreshold;
    double sum = 0.0;
    for (int32_t i = 0; i < rows; ++i) {
        const int32_t y = y0 + i;
        process(y + 2, ring[4]);
        uint32_t rowSum = 0;
        for (int32_t c = 0; c < cols; ++c) {
            // gy is the vertical central difference of the smoothed rows (row y-1 minus row y+1).
            // gx smooths the horizontal differences vertically with the same 1-4-6-4-1 weights, so
            // both are separable 5x5 gradients whose smoothing weights sum to 16.
            const int32_t gy = ring[1][2 * c] - ring[3][2 * c];
            const int32_t gx = ring[0][2 * c + 1] + 4 * ring[1][2 * c + 1] + 6 * ring[2][2 * c + 1] +
                               4 * ring[3][2 * c + 1] + ring[4][2 * c + 1];
            // Magnitudes are divided by 16, the smoothing weight sum, and the threshold is
            // subtracted with a floor of zero. Example: gx = -100 and thr = 2 give 100 >> 4 = 6,
            // then 6 - 2 = 4, adding 16 to the row.
            int32_t mx = (gx < 0 ? -gx : gx) >> 4;
            int32_t my = (gy < 0 ? -gy : gy) >> 4;
            mx = std::max(mx - thr, 0);
            my = std::max(my - thr, 0);
            // With a non-negative threshold, each column adds at most 2 * 255 * 255 = 130050 to
            // the 32-bit row sum.
            rowSum += (uint32_t)(mx * mx + my * my);
        }
        sum += (double)rowSum;
        // Rotating the pointers drops row y-2 and reuses its storage for the next row y+3, so each
        // source row is filtered once per call.
        int16_t* oldest = ring[0];
        for (int k = 0; k < 4; ++k) ring[k] = ring[k + 1];
        ring[4] = oldest;
    }
    return sum;
}

}  // namespace

// Splits the job's output rows into n contiguous parts, the first count % n of them one row
// longer. Part t's sum is added into pSums[t], using the t-th 10 * cols slice of pRowBuffer.
// Example: count 10, n 4 gives q 2 and rem 2, with parts starting at rows 0, 3, 6 and 8 of 3, 3, 2
// and 2 rows. Parts are empty when n exceeds count and t >= rem.
void SharpnessCalculation(const SharpnessJob* job, int t, int n) {
    // Two rows are taken from each end because the vertical 5-tap window needs them.
    const int32_t count = job->nBottom - job->nTop - 4;
    const int32_t cols = job->nRectWidth - 4;
    if (count <= 0 || cols <= 0 || n <= 0) return;
    const int32_t q = count / n, rem = count % n;
    const int32_t first = t < rem ? t * (q + 1) : rem + t * q;
    const int32_t rows = t < rem ? q + 1 : q;
    if (rows <= 0) return;
    job->pSums[t] += SharpnessRows(job, job->pRowBuffer + (ptrdiff_t)t * 10 * cols, first, rows);
}

// Scores columns [x0, x0 + w) and rows [y0, y1) as the exact integer sum from SharpnessRows. A
// rectangle too narrow or too short for the 5x5 window scores 0 and still succeeds; only a failed
// scratch allocation returns false.
bool MeasureSharpness(const CYUV420Image& frame, int32_t x0, int32_t y0, int32_t y1, int32_t w, double* pScore) {
    *pScore = 0.0;
    if (w < 5) return true;
    const int32_t count = y1 - y0 - 4;
    if (count <= 0) return true;
    // Bands of a fixed grid handed to the members as they ask (a descheduled member holds
    // back one band), one row ring per member, one sum per band added in band order.
    const int team = xlqpar::DefaultTeamSize();
    // Bands are ceil(count / 64); for example, 150 output rows make 3 bands.
    const int64_t bands = ((int64_t)count + kSharpnessBandRows - 1) / kSharpnessBandRows;
    const size_t slice = (size_t)10 * (size_t)(w - 4);
    // Each team member needs its own row ring, because a member reuses its slice for every band it
    // takes.
    int16_t* buf = new (std::nothrow) int16_t[slice * (size_t)team];
    double* sums = new (std::nothrow) double[(size_t)bands];
    if (buf == nullptr || sums == nullptr) {
        printf("SharpnessCalculation: no scratch for %d columns\n", w);
        delete[] buf;
        delete[] sums;
        return false;
    }
    SharpnessJob job{&frame, buf, sums, 0, x0, y0, y1, w};
    // The member index selects the ring slice and b selects the sum slot, so no two concurrent
    // bands share memory.
    xlqpar::ParallelForRowBands(team, count, bands, [&](int64_t b, int64_t first, int64_t end, int member) {
        sums[b] = SharpnessRows(&job, buf + slice * (size_t)member, (int32_t)first, (int32_t)(end - first));
    });
    double s = 0.0;
    // Band sums are added in band order after the parallel loop, so the double result does not
    // depend on scheduling.
    for (int64_t b = 0; b < bands; ++b) s += sums[b];
    *pScore = s;
    delete[] buf;
    delete[] sums;
    return true;
}

// Scores only frames whose exposure has at least two frames; the rest keep 0. The measured area is
// the frame's centre, shrunk on each side by a third of frame 0's width and height and clamped to
// frame j. Returns false only when a measurement found no scratch memory, which also ends the
// loop.
bool SharpnessOfFrames(const CYUV420Image* input, int32_t frameNum, const int32_t evIndex[8], const EVSortResult& r,
                       double sharpness[8]) {
    for (int k = 0; k < 8; ++k) sharpness[k] = 0.0;
    Tic();
    bool ok = true;
    const int32_t F = std::min<int32_t>(frameNum, 8);
    const int32_t W0 = input[0].m_nRight - input[0].m_nLeft;
    const int32_t H0 = input[0].m_nBottom - input[0].m_nTop;
    for (int32_t j = 0; j < F && ok; ++j) {
        const int32_t k = evIndex[j];
        XlqLogInfo("SharpnessCalculation %d %d %d", j, k, r.EVNum[k]);
        if (r.EVNum[k] < 2) continue;
        const int32_t W = input[j].m_nRight - input[j].m_nLeft;
        const int32_t H = input[j].m_nBottom - input[j].m_nTop;
        // Example: W0 = W = 3000 gives x0 = 1000 and x1 = 2000, a centre 1000 pixels wide. Areas
        // with a side under 128 pixels are skipped and score 0.
        const int32_t x0 = ClampInt(W0 / 3, 0, W - 1);
        const int32_t y0 = ClampInt(H0 / 3, 0, H - 1);
        const int32_t x1 = ClampInt(W - W0 / 3, 0, W);
        const int32_t y1 = ClampInt(H - H0 / 3, 0, H);
        if (x1 - x0 < 128 || y1 - y0 < 128) {
            printf("CheckSharpness Rect is too small [%d,%d,%d,%d]\n", x0, y0, x1, y1);
            continue;
        }
        const int32_t w = std::min(x1 - x0, W);
        ok = MeasureSharpness(input[j], x0, y0, y1, w, &sharpness[j]);
    }
    Toc("--SharpnessCalculation--");
    return ok;
}

// Turns slot into a view of frame's planes with the same crop rectangle and strides; width and
// height are those of the crop. A buffer the slot owned (m_bExternal false) is first returned to
// the pool and subtracted from the usage count. Marking the slot external with size 0 keeps a
// later call on this slot from freeing the frame's memory.
void MakeFrameView(CYUV420Image& slot, const CYUV420Image& frame) {
    if (slot.m_pData != nullptr && !slot.m_bExternal) {
        MemPool::Free(slot.m_pData);
        MemUsageSub((size_t)slot.m_nBufferSize);
    }
    slot.m_nLeft = frame.m_nLeft;
    slot.m_nTop = frame.m_nTop;
    slot.m_nRight = frame.m_nRight;
    slot.m_nBottom = frame.m_nBottom;
    slot.m_nWidth = frame.m_nRight - frame.m_nLeft;
    slot.m_nHeight = frame.m_nBottom - frame.m_nTop;
    slot.m_nDim = frame.m_nDim;
    slot.m_nStride = frame.m_nStride;
    slot.m_nAllocHeight = frame.m_nAllocHeight;
    slot.m_pData = frame.m_pY;
    slot.m_pY = frame.m_pY;
    slot.m_pUV = frame.m_pUV;
    slot.m_pV = frame.m_pV;
    slot.m_pPlane3 = frame.m_pPlane3;
    slot.m_nYStride = frame.m_nYStride;
    slot.m_nUVStride = frame.m_nUVStride;
    slot.m_nVStride = frame.m_nVStride;
    slot.m_nPlane3Stride = frame.m_nPlane3Stride;
    slot.m_nChromaLayout = frame.m_nChromaLayout;
    slot.m_nBufferSize = 0;
    slot.m_bExternal = true;
}

namespace {

// Drops exposure e once (never the reference exposure r).
struct DropState {
    // dropped is indexed by exposure rank. exposureNum points at the caller's count, which is
    // lowered once per newly dropped rank. r is the reference's rank, which Drop refuses, and
    // ranks outside 0..7 are ignored.
    uint8_t dropped[8] = {};
    int32_t* exposureNum;
    int32_t r;
    void Drop(int32_t e) {
        if (e == r || e < 0 || e > 7 || dropped[e]) return;
        dropped[e] = 1;
        *exposureNum -= 1;
        printf("Dropping Exposure %ith\n", e);
    }
};

}  // namespace

// Chooses the frames that go on to fusion: the sharpest frame of each exposure, with optional
// drops of exposures whose under- and over-exposed counts differ too little, an optional forced
// drop to two exposures, and the reference frame kept in place of its exposure's pick. Kept frames
// become views, EVs, ranks and histograms in exposure-ordered slots. frameNum and exposureNum are
// rewritten, and ref becomes the reference's slot. Returns false when no valid reference is given
// or none is kept.
bool SelectFrame(const CMultiExposureHDRProcessFlow& flow, const CYUV420Image* input, CYUV420Image* selected,
                 const int32_t expHist[8][256], const double sharpness[8], const int32_t ev[8],
                 const int32_t evIndex[8], int32_t* ref, int32_t* exposureNum, int32_t* frameNum, int32_t selEV[8],
                 int32_t selEVIndex[8], int32_t selHist[8][256], int32_t nFaceNum, int32_t faceCount) {
    const int32_t E = std::min<int32_t>(*exposureNum, 8);
    const int32_t F = std::min<int32_t>(*frameNum, 8);
    int32_t refFrame = *ref;
    if (F < 1 || E < 1 || refFrame < 0 || refFrame >= F) {
        printf("SelectFrame: no frame to select (frames %d, exposures %d, reference %d)\n", F, E, refFrame);
        XlqLogError("SelectFrame: no frame to select (frames %d, exposures %d, reference %d)", F, E, refFrame);
        return false;
    }
    uint8_t notSelected[8];
    memset(notSelected, 1, sizeof(notSelected));
    // Sharpest frame of each exposure; ties and all-zero go to the earliest.
    for (int32_t e = 0; e < E; ++e) {
        int32_t best = -1;
        float bestValue = 0.0f;
        for (int32_t i = 0; i < F; ++i) {
            if (evIndex[i] != e) continue;
            // Later frames replace best only when strictly sharper, so ties keep the earlier
            // frame, and the first frame is taken even at 0. Example: sharpness {0, 5, 5} for
            // three frames of one exposure keeps frame 1.
            const float s = (float)sharpness[i];
            if (best < 0) {
                best = i;
                if (s > bestValue) bestValue = s;
            } else if (s > bestValue) {
                best = i;
                bestValue = s;
            }
        }
        // best stays -1 for a rank that no frame has.
        if (best >= 0) notSelected[best] = 0;
    }

    const int32_t r = evIndex[refFrame];
    bool forced = false;
    // Set when the forced drop removes the reference frame itself: no kept slot then holds it,
    // and the reference index keeps its value, so slot 0 (the next brighter frame) leads.
    bool refDropped = false;
    if (flow.bDetectDropEV != 0) {
        // UD[e] counts histogram entries below the low threshold and OP[e] those above the high
        // one, per exposure rank.
        int64_t UD[8] = {}, OP[8] = {};
        const int32_t lowT = flow.nPickFrameIntensityLowThre, highT = flow.nPickFrameIntensityHighThre;
        for (int32_t e = 0; e < E; ++e) {
            for (int b = 0; b < 256; ++b) {
                if (b < lowT) UD[e] += expHist[e][b];
                if (b > highT) OP[e] += expHist[e][b];
            }
        }
        printf("Exposure\tUD\tOP\n");
        for (int32_t e = 0; e < E; ++e) printf("EV %i\t\t%i\t%i\n", e, (int)UD[e], (int)OP[e]);
        // N counts the 32 x 32 blocks of frame 0, and Reaches compares 16 * difference with N *
        // rate. Index 0 rates serve the darker side of the reference and index 1 the brighter.
        // Example: 3000 x 4000 gives N = 93 * 125 = 11625; a rate of 4 gives 46500, which a
        // difference of 2907 reaches. The debug lines print these products >> 4.
        const int64_t N = (int64_t)((input[0].m_nBottom - input[0].m_nTop) >> 5) *
                          (int64_t)((input[0].m_nRight - input[0].m_nLeft) >> 5);
        const int64_t TUD0 = N * flow.nPickFrameIntensityLowRateThre[0];
        const int64_t TOP0 = N * flow.nPickFrameIntensityHighRateThre[0];
        const int64_t TUD1 = N * flow.nPickFrameIntensityLowRateThre[1];
        const int64_t TOP1 = N * flow.nPickFrameIntensityHighRateThre[1];
        if (flow.bDebugDumpEnable != 0) {
            printf("Drop Thres\tUD\tOP\n");
            printf("Lower Expsure\t%i\t%i\n", (int)(TUD0 >> 4), (int)(TOP0 >> 4));
            printf("Higer Expsure\t%i\t%i\n", (int)(TUD1 >> 4), (int)(TOP1 >> 4));
        }
        DropState ds;
        ds.exposureNum = exposureNum;
        ds.r = r;
        // Walks each adjacent pair from the reference upward and drops the brighter rank when the
        // pair differs by neither threshold. Each pair compares the original neighbours, so a
        // dropped rank still serves as the lower side of the next pair.
        auto brightPairs = [&]() {
            for (int32_t i = r; i <= E - 2; ++i) {
                if (!Reaches(OP[i + 1] - OP[i], TOP1) && !Reaches(UD[i] - UD[i + 1], TUD1)) ds.Drop(i + 1);
            }
        };
        // Mode 1 keeps at most one rank on each side. Going away from the reference, it keeps the
        // nearest rank whose counts differ from the reference's by the threshold, or else the
        // outermost rank; every other rank on that side is dropped.
        if (flow.nSelectThreeExp == 1 && E > 3) {
            if (r < E - 1) {
                int32_t k = r + 1;
                for (; k < E; ++k) {
                    // Example: E = 5 and r = 1, where only rank 3 differs enough from rank 1:
                    // ranks 2 and 4 are dropped and rank 3 is kept.
                    if (k == E - 1 || Reaches(OP[k] - OP[r], TOP1) || Reaches(UD[r] - UD[k], TUD1)) break;
                    ds.Drop(k);
                }
                for (int32_t o = r + 1; o < E; ++o)
                    if (o != k) ds.Drop(o);
            }
            if (r > 0) {
                int32_t k = r - 1;
                for (; k >= 0; --k) {
                    if (k == 0 || Reaches(OP[r] - OP[k], TOP0) || Reaches(UD[k] - UD[r], TUD0)) break;
                    ds.Drop(k);
                }
                for (int32_t o = 0; o < r; ++o)
                    if (o != k) ds.Drop(o);
            }
        } else if (flow.nSelectThreeExp == 2 && E > 3) {
            // Mode 2 searches each side from the outermost rank toward the reference for the first
            // rank whose step from its neighbour nearer the reference reaches the threshold, and
            // keeps only that rank. Ranks passed on the way are dropped, and when no step reaches
            // the threshold, the whole side is dropped.
            if (r < E - 1) {
                int32_t chosen = -1;
                for (int32_t t = E - 1; t >= r + 1; --t) {
                    if (Reaches(OP[t] - OP[t - 1], TOP1) || Reaches(UD[t - 1] - UD[t], TUD1)) {
                        chosen = t;
                        break;
                    }
                    ds.Drop(t);
                }
                if (chosen >= 0)
                    for (int32_t o = r + 1; o < E; ++o)
                        if (o != chosen) ds.Drop(o);
            }
            if (r > 0) {
                int32_t chosen = -1;
                for (int32_t k = 0; k <= r - 1; ++k) {
                    if (Reaches(OP[k + 1] - OP[k], TOP0) || Reaches(UD[k] - UD[k + 1], TUD0)) {
                        chosen = k;
                        break;
                    }
                    ds.Drop(k);
                }
                if (chosen >= 0)
                    for (int32_t o = 0; o < r; ++o)
                        if (o != chosen) ds.Drop(o);
            }
        } else if (flow.nThreeExpDetectDropEVPlus != 0 && E == 3 && refFrame == 1) {
            // Only the bright side is checked, and only when the reference's rank is below 2, that
            // is when a brighter rank exists among the three.
            if (r < 2) brightPairs();
        } else {
            brightPairs();
            // The dark side mirrors brightPairs: going down from the reference, rank i is dropped
            // when its step to i + 1 reaches neither index 0 threshold.
            for (int32_t i = r - 1; i >= 0; --i) {
                if (!Reaches(OP[i + 1] - OP[i], TOP0) && !Reaches(UD[i] - UD[i + 1], TUD0)) ds.Drop(i);
            }
        }
        // Every frame of a dropped rank is deselected, including the sharpest one chosen above.
        for (int32_t i = 0; i < F && i < 8; ++i)
            if (evIndex[i] >= 0 && evIndex[i] < 8 && ds.dropped[evIndex[i]]) notSelected[i] = 1;

        // Forced drop to two exposures: frames 0, 1 and 2 are taken as the darkest, middle and
        // brightest. Dropping frame 0 lowers a reference above 0 by one frame, which the slot
        // mapping below already does by following the reference frame (lowering the index as
        // well would hand the reference to the frame below it). Dropping the darkest frame when
        // it is the reference leaves slot 0 as the reference. Dropping the brightest frame when
        // it is the reference would leave the reference index past the kept slots: no forced
        // drop then.
        bool allSelected = true;
        // allSelected holds only when no frame was deselected, so each frame is then the only kept
        // frame of its rank.
        for (int32_t i = 0; i < F; ++i) allSelected = allSelected && notSelected[i] == 0;
        if (*exposureNum == 3 && allSelected && F >= 3) {
            if (flow.nThreeExpForceDropToTwo == 1) {
                const int32_t x = refFrame;
                // Drops the brightest frame when the reference is more over- than under-exposed,
                // else the darkest. OP and UD are indexed here by frame number and read as ranks,
                // following the frame order described above.
                const int32_t drop = OP[x] > UD[x] ? 2 : 0;
                if (!(drop == 2 && refFrame == 2)) {
                    notSelected[drop] = 1;
                    *exposureNum = 2;
                    forced = true;
                    refDropped = drop == refFrame;
                }
            } else if (flow.nThreeExpForceDropToTwo == 2 && nFaceNum > 0 && faceCount > 0) {
                // Mode 2, taken only when faces are present, deselects the reference and hands its
                // role to the next frame. With the reference last, no next frame exists and
                // nothing is forced.
                const int32_t next = refFrame + 1;
                if (next < F) {
                    notSelected[refFrame] = 1;
                    refFrame = next;
                    *exposureNum = 2;
                    forced = true;
                }
            }
        }
    }

    // Reference swap: the reference represents its own exposure.
    if (!forced && notSelected[refFrame]) {
        for (int32_t j = 0; j < F; ++j) {
            if (j != refFrame && ev[j] == ev[refFrame] && notSelected[j] == 0) {
                notSelected[refFrame] = 0;
                notSelected[j] = 1;
                break;
            }
        }
    }

    // Kept frames in exposure-major order, frame order inside an exposure.
    int32_t order[8];
    int32_t kept = 0;
    // Example: evIndex {1, 0, 2} with all frames kept gives order {1, 0, 2}, and a reference at
    // frame 0 then sits in slot 1.
    for (int32_t e = 0; e < E; ++e)
        for (int32_t i = 0; i < F; ++i)
            if (evIndex[i] == e && notSelected[i] == 0) order[kept++] = i;
    int32_t refSlot = -1;
    for (int32_t s = 0; s < kept; ++s) {
        const int32_t i = order[s];
        if (i == refFrame && refSlot < 0) refSlot = s;
        // Slots refer to input's planes rather than holding copies.
        MakeFrameView(selected[s], input[i]);
        selEV[s] = ev[i];
        selEVIndex[s] = evIndex[i];
        memcpy(selHist[s], expHist[evIndex[i]], sizeof(int32_t) * 256);
    }
    *frameNum = kept;
    // Only the forced drop of a reference at frame 0 arrives here without a slot; slot 0, the next
    // brighter kept frame, then leads.
    if (refSlot < 0 && refDropped && kept > 0) refSlot = 0;
    // Also fails when the reference was deselected with no same-EV frame to swap with, for example
    // when its rank is at or beyond E.
    if (kept < 1 || refSlot < 0 || *exposureNum < 1) {
        printf("SelectFrame: selection left %d frames, reference kept %d\n", kept, refSlot >= 0);
        XlqLogError("SelectFrame: selection left %d frames, reference kept %d", kept, refSlot >= 0);
        return false;
    }
    *ref = refSlot;
    return true;
}

// Makes a half-size gray image of frame index. Each pixel is the largest of R, G and B, computed
// from the average of a 2x2 luma block and the chroma pair that covers it. Returns false when a
// half dimension is 0 or out cannot be allocated.
bool HalfSizeValueOfFrame(const CMultiExposureHDRProcessFlow& flow, const CYUV420Image* input, int32_t index,
                          CGrayImage& out) {
    const CYUV420Image& f = input[index];
    const int32_t W = f.m_nRight - f.m_nLeft, H = f.m_nBottom - f.m_nTop;
    const int32_t w2 = W / 2, h2 = H / 2;
    if (w2 < 1 || h2 < 1 || !out.Allocate(w2, h2, 1)) {
        printf("HalfSizeValueOfFrame: no buffer for %d x %d\n", w2, h2);
        return false;
    }
    // With bUVOrder set, the first byte of each interleaved chroma pair is read as Cr; otherwise
    // it is read as Cb.
    const bool crFirst = flow.bUVOrder != 0;
    // Source rows are clamped to the frame height and the chroma row to the chroma plane's
    // last row (an odd height has one luma row more than twice the chroma rows).
    const int32_t lastChromaRow = std::max(f.m_nHeight / 2 - 1, 0);
    auto pairRow = [&](int32_t i) {
        // Example: H = 5 gives h2 = 2. Pairs 0 and 2 write output rows 0 and 1, then the final
        // call with i = 4 reads row 4 and row 5 (clamped to the buffer) and rewrites row 1.
        const int32_t oy = std::min(i / 2, h2 - 1);
        const int32_t r0 = std::min(f.m_nTop + i, f.m_nHeight - 1);
        const int32_t r1 = std::min(f.m_nTop + i + 1, f.m_nHeight - 1);
        const int32_t rc = std::min(f.m_nTop / 2 + i / 2, lastChromaRow);
        const uint8_t* y0 = f.m_pY + (ptrdiff_t)r0 * f.m_nYStride + f.m_nLeft;
        const uint8_t* y1 = f.m_pY + (ptrdiff_t)r1 * f.m_nYStride + f.m_nLeft;
        // Chroma is interleaved in pairs, so a column's chroma byte offset equals its luma offset
        // and m_nLeft is added unchanged.
        const uint8_t* uv = f.m_pUV + (ptrdiff_t)rc * f.m_nUVStride + f.m_nLeft;
        uint8_t* o = out.m_pData + (ptrdiff_t)oy * out.m_nStride;
        for (int32_t x = 0; x < w2; ++x) {
            const int32_t Y = (y0[2 * x] + y0[2 * x + 1] + y1[2 * x] + y1[2 * x + 1]) >> 2;
            const int32_t a = uv[2 * x] - 128, b = uv[2 * x + 1] - 128;
            const int32_t cb = crFirst ? b : a, cr = crFirst ? a : b;
            // Fixed point with 11 fractional bits: Y is shifted up by 11, and the chroma offsets
            // from 128 are scaled by integer coefficients. The largest channel is shifted back and
            // clamped to 0..255. Example: neutral chroma (128, 128) gives R = G = B = Y.
            const int32_t R = (Y << 11) + 2871 * cr;
            const int32_t G = (Y << 11) - 705 * cb - 1463 * cr;
            const int32_t B = (Y << 11) + 3629 * cb;
            int32_t v = std::max(std::max(R, B), G) >> 11;
            o[x] = (uint8_t)(v > 255 ? 255 : (v < 0 ? 0 : v));
        }
    };
    // Row pairs 0, 2, ..., each writing its own output row. With an odd height the last source
    // row forms one more pair whose output row is clamped onto the last one: it runs once, after
    // the others, so that it is the pair that row keeps.
    xlqpar::ParallelForDynamic(xlqpar::DefaultTeamSize(), 0, H / 2, 8,
                               [&](int64_t pi, int) { pairRow(2 * (int32_t)pi); });
    if ((H & 1) != 0) pairRow(H - 1);
    return true;
}

// Clamps a requested depth to 0..XLQ_PYRAMID_LEVELS - 1 and logs the value used, under name,
// whenever it differs from the request.
int32_t ClampPyramidDepth(const char* name, int32_t levels) {
    const int32_t v = ClampInt(levels, 0, XLQ_PYRAMID_LEVELS - 1);
    if (v != levels) {
        printf("%s %d is outside 0..%d; %d is used\n", name, levels, XLQ_PYRAMID_LEVELS - 1, v);
        XlqLogError("%s %d is outside 0..%d; %d is used", name, levels, XLQ_PYRAMID_LEVELS - 1, v);
    }
    return v;
}

// Builds frame j's alignment pyramid at indices level * 8 + j. Level 0 is the frame's luma: viewed
// in place for the reference, copied through lut for the others. Each further level halves the
// previous one with the six-tap downscale. Returns false on a failed allocation or mapping; the
// worker thread passes timed false so it makes no Tic or Toc calls.
bool BuildAlignPyramidFrame(CMultiExposureHDRProcessFlow& flow, const CYUV420Image& frame, bool isRef,
                            const int32_t lut[256], int32_t levels, CGrayImage* pyramid, int32_t j, bool timed) {
    const int32_t w = frame.m_nRight - frame.m_nLeft, h = frame.m_nBottom - frame.m_nTop;
    CGrayImage& l0 = pyramid[j];
    if (timed) Tic();
    if (isRef) {
        l0.SetExternal(frame.m_pY + (ptrdiff_t)frame.m_nTop * frame.m_nYStride + frame.m_nLeft, w, h, 1,
                       frame.m_nYStride);
    } else {
        if (!l0.Allocate(w, h, 1)) {
            if (timed) Toc("---HistMapping---");
            printf("Alignment pyramid: no buffer for frame %d (%d x %d)\n", j, w, h);
            return false;
        }
        CGrayImage src;
        src.SetExternal(frame.m_pY + (ptrdiff_t)frame.m_nTop * frame.m_nYStride + frame.m_nLeft, w, h, 1,
                        frame.m_nYStride);
        const bool ok = src.ApplyLUT(lut, l0);
        // src only views the frame's luma, and the view is detached before src goes out of scope.
        src.SetExternal(nullptr, 0, 0, 0, 0);
        if (!ok) {
            if (timed) Toc("---HistMapping---");
            return false;
        }
    }
    if (timed) Toc("---HistMapping---");
    if (flow.bDebugDumpEnable != 0) {
        char path[512];
        const int n = snprintf(path, sizeof(path), "Dump/DownscaledMapped_%d_Lv0.bmp", j);
        if (n > 0 && n < (int)sizeof(path)) l0.SaveGrayBMP(path);
    }
    for (int32_t l = 0; l < levels; ++l) {
        CGrayImage& a = pyramid[l * 8 + j];
        CGrayImage& b = pyramid[(l + 1) * 8 + j];
        const int32_t wl = a.m_nRight - a.m_nLeft, hl = a.m_nBottom - a.m_nTop;
        if (timed) Tic();
        // Level l + 1 is allocated even when a side halves to 0, ahead of the size check below.
        if (!b.Allocate(wl / 2, hl / 2, 1)) {
            if (timed) Toc("---DownScaleByteImage2_opt---");
            printf("Alignment pyramid: no level %d for frame %d (%d x %d)\n", l + 1, j, wl / 2, hl / 2);
            return false;
        }
        // A level below one pixel on a side stays empty; matching finds nothing on it.
        if (wl / 2 < 1 || hl / 2 < 1) {
            if (timed) Toc("---DownScaleByteImage2_opt---");
            continue;
        }
        // The six-tap kernel reads rows of width wl: a view with another
        // stride goes through a compact copy.
        const uint8_t* src = a.m_pData + (ptrdiff_t)a.m_nTop * a.m_nStride + a.m_nLeft;
        std::vector<uint8_t> packed;
        // A reference level 0 is a view with the frame's luma stride, so it is repacked whenever
        // that stride exceeds its width.
        if (a.m_nStride != wl) {
            packed.resize((size_t)wl * (size_t)hl);
            for (int32_t y = 0; y < hl; ++y) memcpy(&packed[(size_t)y * wl], src + (ptrdiff_t)y * a.m_nStride, wl);
            src = packed.data();
        }
        flow.DownScaleByteImage6Tap(src, b.m_pData, wl, hl, 1, false);
        if (timed) Toc("---DownScaleByteImage2_opt---");
    }
    return true;
}

// Sets four OpenMP threads, applies nice -19 under normal scheduling (a real-time policy is only
// logged, when logging is on), then sets affinity mask 0xF0 when firstClusterFaster is non-zero
// and 0x0F otherwise.
void SetUpWorkerThread(int32_t firstClusterFaster) {
    omp_set_num_threads(4);
    int policy = 0, priority = 0;
    if (xlqplat::GetThreadPolicy(&policy, &priority)) {
        if (policy == SCHED_OTHER) {
            xlqplat::SetThreadNice(-19);
        } else if (gLogcatEnable) {
            XlqLogInfo("tid(%d) policy(Real-Time:%d) priority(%d)", (int)syscall(SYS_gettid), policy, priority);
        }
    }
    xlqplat::SetThreadAffinityMask(firstClusterFaster ? 0xF0u : 0x0Fu);
}

// Runs on its own thread: builds frame 0's pyramid untimed and stores the result in *pOk, which
// the caller reads only after the join.
void ThreadPyramidY(CMultiExposureHDRProcessFlowOpt* flow, CYUV420Image* selected, CGrayImage* pyramid,
                    int32_t levels, int32_t ref, const int32_t (*mapToRef)[256], bool* pOk) {
    SetUpWorkerThread(flow->m_bFirstClusterFaster);
    *pOk = BuildAlignPyramidFrame(*flow, selected[0], ref == 0, mapToRef[0], levels, pyramid, 0, false);
}

// Builds frame 0's pyramid on m_ThreadPyramidY and frames 1 onward on the calling thread, then
// joins and combines both results. A thread left from an earlier call is joined first, because
// assigning to a joinable std::thread terminates the program.
bool BuildAlignPyramid(CMultiExposureHDRProcessFlowOpt* flow, CYUV420Image* selected, CGrayImage* pyramid,
                       int32_t levels, int32_t frameNum, int32_t ref, const int32_t (*mapToRef)[256]) {
    if (flow->m_ThreadPyramidY.joinable()) flow->m_ThreadPyramidY.join();
    bool workerOk = false;
    bool started = true;
    try {
        flow->m_ThreadPyramidY =
            std::thread(ThreadPyramidY, flow, selected, pyramid, levels, ref, mapToRef, &workerOk);
    } catch (...) {
        started = false;
        printf("m_ThreadPyramidY could not be started\n");
        XlqLogError("m_ThreadPyramidY could not be started");
    }
    // If the thread could not be created, no frame is built and false is returned.
    bool ok = started;
    Tic();
    for (int32_t j = 1; j < frameNum && ok; ++j)
        ok = BuildAlignPyramidFrame(*flow, selected[j], j == ref, mapToRef[j], levels, pyramid, j, true);
    Toc("--DownScaleYImageMapped--");
    Tic();
    // The join is needed on every path before returning, because the worker writes workerOk, a
    // local of this call; a failed caller loop still waits here for frame 0.
    if (flow->m_ThreadPyramidY.joinable()) flow->m_ThreadPyramidY.join();
    Toc("--Wait m_ThreadPyramidY--");
    ok = ok && workerOk;
    if (ok && flow->bDebugDumpEnable != 0) {
        for (int32_t j = 0; j < frameNum; ++j) {
            char path[512];
            const int n = snprintf(path, sizeof(path), "FeatureMatchDump/DownscaledMapped_%d_Lv%i.bmp", j, levels);
            if (n > 0 && n < (int)sizeof(path)) pyramid[levels * 8 + j].SaveGrayBMP(path);
        }
    }
    return ok;
}

namespace {

// Rules shared by host and detector faces: threshold, the largest wins, halved corners.
// Sizes are measured in 64 bits: detector boxes are not clamped, so their corners may lie
// anywhere in the 32-bit range.
struct FacePick {
    // best holds width + height of the largest accepted box, and found says whether a box was
    // taken.
    int64_t best = 0;
    bool found = false;
    bool Offer(int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t thres, int32_t out[4]) {
        const int64_t w = (int64_t)x1 - x0, h = (int64_t)y1 - y0;
        // A box passes when either side exceeds thres. It replaces the current box only with a
        // strictly larger width + height, so ties keep the earlier box.
        if (w <= thres && h <= thres) return false;
        if (found && w + h <= best) return false;
        best = w + h;
        found = true;
        // Integer division truncates toward zero, also for corners left of or above the frame.
        out[0] = (int32_t)(((int64_t)x0 + 1) / 2);
        out[1] = (int32_t)(((int64_t)y0 + 1) / 2);
        out[2] = (int32_t)(((int64_t)x1 + 1) / 2);
        out[3] = (int32_t)(((int64_t)y1 + 1) / 2);
        return true;
    }
};

// A detector coordinate in full-frame pixels: trunc(v), false when v is no finite number
// that an int32 holds.
bool DetectorCoordinate(double v, int32_t* out) {
    // Both comparisons fail for NaN, which is refused; -2147483648.5 passes and truncates to the
    // int32 minimum.
    if (!(v > -2147483649.0 && v < 2147483648.0)) return false;
    *out = (int32_t)v;
    return true;
}

}  // namespace

// Picks the largest host face under FacePick's rules after clamping its corners to [0, w] and [0,
// h]. faceRect is written only when a box is taken.
bool ChooseHostFace(const XLQHDRFaceRect* faces, int32_t count, int32_t w, int32_t h, int32_t thres,
                    int32_t faceRect[4]) {
    FacePick pick;
    // The host's rectangles are clamped to the frame before they are measured.
    for (int32_t i = 0; i < count; ++i)
        pick.Offer(ClampInt(faces[i].x0, 0, w), ClampInt(faces[i].y0, 0, h), ClampInt(faces[i].x1, 0, w),
                   ClampInt(faces[i].y1, 0, h), thres, faceRect);
    return pick.found;
}

void SplitFaceRect(const int32_t chosen[4], int32_t hw, int32_t hh, int32_t stages[4], int32_t mask[4]) {
    int32_t r[4];
    std::copy(chosen, chosen + 4, r);
    std::copy(r, r + 4, mask);
    for (int i = 0; i < 4; ++i) stages[i] = ClampInt(r[i], 0, std::max((i % 2 == 0 ? hw : hh) - 1, 0));
}

// Picks the largest detector box under FacePick's rules; boxes whose converted corners do not fit
// an int32 are logged and skipped. With print set, each box that becomes the new best is printed.
bool ChooseDetectedFace(const DetectorBox* boxes, int32_t count, int32_t thres, int32_t faceRect[4], bool print) {
    FacePick pick;
    for (int32_t i = 0; i < count; ++i) {
        // Quarter pixels of the full frame to full-frame pixels, widened by 3/4 px on each side.
        // The box is not clamped: one that reaches past the frame is measured at its full size
        // (the face stages later keep the halved corners inside the half-size image).
        int32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
        // Example: x0 = 400 and x1 = 800 quarter pixels give 397 * 0.25 = 99.25, truncated to 99,
        // and 803 * 0.25 = 200.75, truncated to 200. FacePick halves these to 50 and 100.
        if (!DetectorCoordinate((boxes[i].x0 - 3.0) * 0.25, &x0) ||
            !DetectorCoordinate((boxes[i].x1 + 3.0) * 0.25, &x1) ||
            !DetectorCoordinate((boxes[i].y0 - 3.0) * 0.25, &y0) ||
            !DetectorCoordinate((boxes[i].y1 + 3.0) * 0.25, &y1)) {
            XlqLogError("face box %d (%g %g %g %g) is not a finite 32-bit position; skipped", i, boxes[i].x0,
                        boxes[i].y0, boxes[i].x1, boxes[i].y1);
            continue;
        }
        if (pick.Offer(x0, y0, x1, y1, thres, faceRect) && print)
            printf("Face Location: %i %i %i %i\n", faceRect[0], faceRect[1], faceRect[2], faceRect[3]);
    }
    return pick.found;
}

// Maps orientation codes 0..3 to 0, 270, 180 and 90 degrees; any other code is logged and read as
// 0.
int32_t RotationAngle(int32_t nRotation) {
    static const int32_t kAngles[4] = {0, 270, 180, 90};
    if (nRotation < 0 || nRotation > 3) {
        XlqLogError("orientation code %d is outside 0..3; read as 0", nRotation);
        return 0;
    }
    return kAngles[nRotation];
}

// Merges up to three 8-bit RGB images in a linear domain and writes the result back into each
// image at its own scale. Per pixel, each channel goes through the 34-node curve from
// m_nNodeCurve2X to m_nNodeCurve2Y, is scaled by its image's gain and weighted by that image's
// channel of weights, then averaged. Each image receives the average divided by its own gain,
// mapped back through the inverse curve. The images must cover the weight image.
bool ReLinearize(const CMultiExposureHDRProcessFlow& flow, const CBasicImageArray<unsigned char>& weights,
                 CRGBYUVImage* images, const int32_t* ratios, int32_t n) {
    if (n < 1 || n > 3 || images == nullptr || (n > 1 && ratios == nullptr) || weights.m_pData == nullptr ||
        weights.m_nDim < 3) {
        printf("ReLinearize: %d images refused (1 to 3 images with a 3-channel weight image)\n", n);
        return false;
    }
    const int32_t W = weights.m_nRight - weights.m_nLeft, H = weights.m_nBottom - weights.m_nTop;
    for (int32_t i = 0; i < n; ++i) {
        const CRGBYUVImage& im = images[i];
        if (im.m_pData == nullptr || im.m_nDim != 3 || im.m_nRight - im.m_nLeft < W || im.m_nBottom - im.m_nTop < H) {
            printf("ReLinearize: image %d does not cover the %d x %d weights\n", i, W, H);
            return false;
        }
    }
    const bool dump = flow.bDebugDumpEnable != 0;
    char path[512];
    // Images are saved before and after merging when dumping is on; paths that do not fit in 512
    // bytes are skipped.
    if (dump) {
        for (int32_t i = 0; i < n; ++i) {
            const int k = snprintf(path, sizeof(path), "ReLinearizeDump/Image_%d.bmp", i);
            if (k > 0 && k < (int)sizeof(path)) images[i].SaveBMP(path);
        }
    }
    // Gains are in sixteenths: the last image is 16, and each earlier image's gain is its
    // successor's gain times ratios[i] / 16, rounded. Example: ratios {32, 64} give gains {128,
    // 64, 16}.
    int64_t gain[3] = {16, 16, 16};
    gain[n - 1] = 16;
    for (int32_t i = n - 2; i >= 0; --i) gain[i] = (gain[i + 1] * ratios[i] + 8) / 16;
    const int32_t* codeX = flow.m_nNodeCurve2X;
    const int32_t* linY = flow.m_nNodeCurve2Y;
    for (int32_t y = 0; y < H; ++y) {
        const uint8_t* wr = weights.GetRow(y);
        uint8_t* rows[3];
        for (int32_t i = 0; i < n; ++i) rows[i] = images[i].GetRow(y);
        for (int32_t x = 0; x < W; ++x) {
            int64_t acc[3] = {0, 0, 0};
            int64_t D = 0;
            for (int32_t i = 0; i < n; ++i) {
                // Channel i of the weight image weights image i.
                const int64_t wi = wr[3 * x + i];
                for (int k = 0; k < 3; ++k) {
                    const int32_t L = InterpolateNodes(codeX, linY, 34, rows[i][3 * x + k]);
                    acc[k] += (int64_t)L * gain[i] * wi;
                }
                D += wi;
            }
            // A pixel whose weights sum to 0 keeps its values in every image.
            if (D == 0) continue;
            for (int k = 0; k < 3; ++k) acc[k] /= D;
            for (int32_t j = 0; j < n; ++j) {
                for (int k = 0; k < 3; ++k) {
                    // A zero gain, which comes from a zero ratio, gives linear value 0 instead of
                    // a division.
                    int64_t v = gain[j] == 0 ? 0 : acc[k] / gain[j];
                    // Linear values are capped at 1023 before the inverse curve, and the codes it
                    // returns are clamped to 0..255.
                    if (v > 1023) v = 1023;
                    const int32_t c = InterpolateNodes(linY, codeX, 34, (int32_t)v);
                    rows[j][3 * x + k] = (uint8_t)ClampInt(c, 0, 255);
                }
            }
        }
    }
    if (dump) {
        for (int32_t i = 0; i < n; ++i) {
            const int k = snprintf(path, sizeof(path), "ReLinearizeDump/Image_%d_ReLinear.bmp", i);
            if (k > 0 && k < (int)sizeof(path)) images[i].SaveBMP(path);
        }
    }
    return true;
}

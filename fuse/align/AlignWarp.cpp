// Warp of the aligned frames onto the reference grid, with the half-resolution valid-area masks.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "fuse/align/AlignDump.h"
#include "fuse/align/MultipleImagesAlignFilter.h"
#include "fuse/core/DebugLog.h"
#include "fuse/core/MemPool.h"

namespace {

// Builds the 3x3 homogeneous translation that maps (x, y) to (x + a, y + b).
CMatrix Translation(double a, double b) {
    CMatrix T(3, 3);
    T.SetIdentity();
    T[0][2] = a;
    T[1][2] = b;
    return T;
}

// A matrix that is not 3x3 also counts as not finite, so callers get the shape check from the same
// call.
bool AllFinite(const CMatrix& M) {
    if (M.GetRows() != 3 || M.GetCols() != 3) return false;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            if (!std::isfinite(M[r][c])) return false;
    return true;
}

// Maps (x, y) by M: numerators and denominator in double rounded to float, division in float.
inline void MapPoint(const CMatrix& M, double x, double y, float* px, float* py) {
    const float d = (float)(M[2][0] * x + M[2][1] * y + M[2][2]);
    *px = (float)(M[0][0] * x + M[0][1] * y + M[0][2]) / d;
    *py = (float)(M[1][0] * x + M[1][1] * y + M[1][2]) / d;
}

// Clears columns [from, to] after clamping them to [0, w-1]. A range that is empty or lies wholly
// outside writes nothing; for example from = -3, to = 2 clears columns 0..2.
inline void ClearRange(uint8_t* row, int from, int to, int w) {
    from = std::max(from, 0);
    to = std::min(to, w - 1);
    if (from <= to) memset(row + from, 0, (size_t)(to - from + 1));
}

}  // namespace

// Builds the mask by scanline using the same edge test as BuildWarpValidMask, but only at the two
// ends of each row. Within a row, [a0, a1] is the run of columns on the non-negative side of every
// edge and [b0, b1] the run on the non-positive side; which run is the interior depends on the
// corner winding. The outside columns are cleared in the mask and also in the matching row of
// refMask, so the reference mask shrinks with each warped frame.
bool CMultipleImagesAlignFilter::BuildAlignedMask(int w, int h, const CMatrix& M, CGrayImage* mask,
                                                  CGrayImage* refMask) {
    if (w <= 0 || h <= 0 || mask == nullptr) return true;
    if (!mask->Allocate(w, h, 1)) {
        printf("BuildAlignedMask: no memory for a %d x %d mask\n", w, h);
        return true;
    }
    // The whole buffer, stride padding included, starts at 255.
    memset(mask->m_pData, 255, (size_t)mask->m_nBufferSize);
    float px[5], py[5];
    MapPoint(M, 0, 0, &px[0], &py[0]);
    MapPoint(M, w - 1, 0, &px[1], &py[1]);
    MapPoint(M, w - 1, h - 1, &px[2], &py[2]);
    MapPoint(M, 0, h - 1, &px[3], &py[3]);
    px[4] = px[0];
    py[4] = py[0];
    const bool haveRef = refMask != nullptr && refMask->m_pData != nullptr;
    const int rw = haveRef ? refMask->m_nRight - refMask->m_nLeft : 0;
    const int rh = haveRef ? refMask->m_nBottom - refMask->m_nTop : 0;
    const float fw1 = (float)(w - 1);
    for (int y = 0; y < h; ++y) {
        int a0 = 0, a1 = w - 1, b0 = 0, b1 = w - 1;
        const float fy = (float)y;
        for (int k = 0; k < 4; ++k) {
            const float ex = px[k + 1] - px[k], ey = py[k + 1] - py[k];
            const float s0 = ex * (fy - py[k]) - (0.0f - px[k]) * ey;
            const float s1 = ex * (fy - py[k]) - (fw1 - px[k]) * ey;
            // Opposite signs at columns 0 and w-1 mean the edge crosses this row inside the frame.
            // ey cannot be zero here, because ey = 0 would make s0 and s1 equal.
            if (s0 * s1 < 0.0f) {
                // g is the crossing column, truncated toward zero. For an edge from (2,0) to (6,8)
                // at y = 4, g = 2 + 4*4/8 = 4.
                const int g = (int)(px[k] + ex * (fy - py[k]) / ey);
                if (s0 < 0.0f) {
                    a0 = std::max(a0, g + 1);
                    b1 = std::min(b1, g);
                } else {
                    a1 = std::min(a1, g);
                    b0 = std::max(b0, g + 1);
                }
            } else if (s0 > 0.0f || s1 > 0.0f) {
                b0 = w;
                b1 = -1;
            } else {
                a0 = w;
                a1 = -1;
            }
        }
        // After the swap, a is the run with the larger right end, so the branch below can rely on
        // that order.
        if (b1 >= a1) {
            std::swap(a0, b0);
            std::swap(a1, b1);
        }
        uint8_t* rows[2] = {mask->m_pData + (size_t)y * mask->m_nStride, nullptr};
        int widths[2] = {w, 0};
        if (haveRef && rh > 0) {
            // Rows of the mask below refMask's height reuse its last row, and the width is cut to
            // min(w, rw), so clearing never leaves refMask's region.
            const int ry = std::min(y, rh - 1);
            rows[1] = refMask->m_pData + (ptrdiff_t)(refMask->m_nTop + ry) * refMask->m_nStride + refMask->m_nLeft;
            widths[1] = std::min(w, rw);
        }
        for (int m = 0; m < 2; ++m) {
            if (rows[m] == nullptr) continue;
            // When b ends at or before column 0, only run a is kept. Otherwise both runs are kept
            // and the gap between them is cleared too.
            if (b1 <= 0) {
                ClearRange(rows[m], 0, a0 - 1, widths[m]);
                ClearRange(rows[m], a1 + 1, w - 1, widths[m]);
            } else {
                ClearRange(rows[m], 0, b0 - 1, widths[m]);
                ClearRange(rows[m], b1 + 1, a0 - 1, widths[m]);
                ClearRange(rows[m], a1 + 1, w - 1, widths[m]);
            }
        }
    }
    return true;
}

// Warps frame i by the inverse of its stored homography, with the translation bound, the timer and
// dumps into "AlignDump/".
bool CMultipleImagesAlignFilter::WarpFrame(CYUV420Image* frames, int i, int ref, CGrayImage* masks,
                                           CGrayImage* refMask, bool timed) {
    return WarpFrameBy(frames, i, ref, masks, refMask, m_HomographyMatrix[i].Inverse(), timed, true,
                       "---m_HomographMappingFilter.ProcessImage---", "AlignDump/");
}

// Normalises Q so that Q[2][2] = 1, then conjugates it by the centre translation so that it acts
// about the frame centre. It builds the half-resolution mask from a rescaled copy and resamples
// frame i through the inverse G, which replaces the frame's planes. It returns false, leaving the
// frame's pixels unchanged, for an unsupported chroma layout, a non-finite or singular matrix, or
// a failed allocation or resampling.
bool CMultipleImagesAlignFilter::WarpFrameBy(CYUV420Image* frames, int i, int ref, CGrayImage* masks,
                                             CGrayImage* refMask, CMatrix Q, bool timed, bool bounded,
                                             const char* timerLabel, const char* dumpDir) {
    CYUV420Image& f = frames[i];
    const int Wi = f.m_nRight - f.m_nLeft, Hi = f.m_nBottom - f.m_nTop;
    const int layout = frames[ref].m_nChromaLayout;
    if (layout != 0 && layout != 1) {
        printf("Align: frame %d not warped, separate chroma planes are not supported\n", i);
        return false;
    }
    if (!AllFinite(Q) || Q.GetErrorCode() != MATRIX_NO_ERROR || Q[2][2] == 0.0) {
        printf("Align: frame %d not warped, singular homography\n", i);
        return false;
    }
    Q /= Q[2][2];
    // The centre is computed in float and then widened, so Wi = 1921 gives 960.5.
    const double cx = (double)((float)Wi * 0.5f), cy = (double)((float)Hi * 0.5f);
    const CMatrix Tc = Translation(cx, cy), Tmc = Translation(-cx, -cy);
    CMatrix L = Tc * Q * Tmc;
    if (bounded) printf("%12.8f %12.8f %12.8f \n", Tc[1][2], Tmc[1][2], Q[1][2]);
    CMatrix Mh = L;
    // This is S*L*S^-1 with S = diag(0.5, 0.5, 1), which expresses L in half-resolution
    // coordinates. The translations halve, the perspective terms double, and the 2x2 linear part
    // stays the same.
    Mh[0][2] *= 0.5;
    Mh[1][2] *= 0.5;
    Mh[2][0] *= 2.0;
    Mh[2][1] *= 2.0;
    CMatrix G = L;
    G.Invert();
    if (!AllFinite(G) || G.GetErrorCode() != MATRIX_NO_ERROR) {
        printf("Align: frame %d not warped, singular homography\n", i);
        return false;
    }
    CYUV420Image warped;
    if (Wi <= 0 || Hi <= 0 || !warped.AllocateSemiPlanar(Wi, Hi)) {
        printf("Align: frame %d not warped, no memory for the warped frame\n", i);
        return false;
    }
    warped.m_nChromaLayout = layout;
    // The mask size rounds up, so a width of 1921 gives a mask 961 wide. masks[i] is rebuilt here
    // even if the resampling below fails.
    BuildAlignedMask((Wi + 1) / 2, (Hi + 1) / 2, Mh, &masks[i], refMask);
    char path[512];
    const bool dump = DumpsOn();
    if (dump && aligndump::FormatPath(path, sizeof path, "%sAlginedMask_%d.bmp", dumpDir, i))
        masks[i].SaveGrayBMP(path);
    if (bounded) {
        printf("H %i: \n", i);
        aligndump::PrintMatrixRows(G);
    }
    // Half the frame size bounds the translation. All frames share one size; the reference's is
    // read because frame 0 may be being handed its warped planes on the worker meanwhile.
    const int W0 = frames[ref].m_nRight - frames[ref].m_nLeft, H0 = frames[ref].m_nBottom - frames[ref].m_nTop;
    // Only positive translations are compared, against integer half sizes. A translation over the
    // bound resets G to identity.
    if (bounded && (G[0][2] > W0 / 2 || G[1][2] > H0 / 2)) G.SetIdentity();
    if (timed) Tic();
    const bool ok = m_HomographMappingFilter.ProcessImage(&f, &warped, G);
    if (timed) Toc(timerLabel);
    if (!ok) {
        printf("Align: frame %d not warped, the resampling failed\n", i);
        warped.Release();
        return false;
    }
    // On success the frame takes the warped planes, and its chroma layout is set again from the
    // reference.
    f.Attach(&warped);
    f.m_nChromaLayout = layout;
    if (dump && aligndump::FormatPath(path, sizeof path, "%sAlgined_%d.bmp", dumpDir, i)) f.SaveBMP(path);
    return true;
}

void CMultipleImagesAlignFilter::DumpReference(CYUV420Image* frames, int ref, CGrayImage* masks) {
    if (!DumpsOn()) return;
    char path[512];
    if (aligndump::FormatPath(path, sizeof path, "AlignDump/AlginedMask_%d.bmp", ref)) masks[ref].SaveGrayBMP(path);
    if (aligndump::FormatPath(path, sizeof path, "AlignDump/Algined_%d.bmp", ref)) frames[ref].SaveBMP(path);
}

// Warps frames 1..count-1 except ref, passing masks[ref] as refMask so that every warped frame's
// outside area is also cleared from the reference mask. Frame 0 is left to AlignFirstFrame. A
// frame whose warp fails keeps its pixels, and the call always returns true.
bool CMultipleImagesAlignFilter::AlignFrames(CYUV420Image* frames, int count, int ref, CGrayImage* masks,
                                             bool bDumpReference) {
    for (int i = 1; i < count; ++i)
        if (i != ref) printf("%12.8f\n", m_HomographyMatrix[i][1][2]);
    for (int i = 1; i < count; ++i)
        if (i != ref) WarpFrame(frames, i, ref, masks, &masks[ref], true);
    if (bDumpReference) DumpReference(frames, ref, masks);
    printf("Global Alignement Done!!! \n");
    return true;
}

bool CMultipleImagesAlignFilter::AlignFirstFrame(CYUV420Image* frames, int /*count*/, int ref, CGrayImage* masks,
                                                 void* /*pUnused*/) {
    printf("%12.8f\n", m_HomographyMatrix[0][1][2]);
    // Frame 0 is warped only when it is not the reference. It gets no refMask and no timing.
    if (ref != 0) WarpFrame(frames, 0, ref, masks, nullptr, false);
    return true;
}

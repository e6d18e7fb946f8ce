// Per-patch transform warps (source box of every patch copied into a scratch tile, Q14 positions,
// Q7 weights, combination truncated toward zero) and the block-shift warp of YUV 4:2:0 images.
#include <math.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <new>

#include "fuse/align/HomographMappingFilter.h"
#include "fuse/align/HomographMappingInternal.h"
#include "fuse/core/MemPool.h"
#include "fuse/core/ParallelFor.h"

namespace homog {

// Runs the tile warp of a packed or strided 8-bit plane over the default team. Every
// member owns a tile slice of 4 p^2 pixels; a patch whose source box exceeds it is sampled
// straight from the source. False when the tile buffer cannot be obtained.
bool RunTransformPlane(const TileWarpArgs& a) {
    // A non-positive patch size leaves nothing to warp; it counts as success and the destination
    // is not written, and the check also keeps the divisions below from dividing by zero.
    if (a.p <= 0) return true;
    // Integer division drops a partial patch at the bottom and right edge; when not even one whole
    // patch fits either way, the call succeeds without writing anything.
    const int nRows = a.H / a.p;
    if (nRows <= 0 || a.W / a.p <= 0) return true;
    // Each slice holds a 2p by 2p box of ch-channel bytes, for example p = 16, ch = 2 gives 4 *
    // 256 * 2 = 2048 bytes.
    const size_t slice = (size_t)4 * a.p * a.p * a.ch;
    const int team = xlqpar::DefaultTeamSize();
    // One slice per team member, laid out back to back; the nothrow form yields null instead of
    // throwing, so the failure can be reported and returned.
    uint8_t* tiles = new (std::nothrow) uint8_t[slice * (size_t)team];
    if (tiles == nullptr) {
        printf("CHomographMappingFilter::FastHomographTransform02: out of memory\n");
        return false;
    }
    // Patch rows are independent (each writes only its own output rows and uses the tile slice
    // of its member), so they are handed out on demand.
    xlqpar::ParallelForDynamic(team, 0, nRows, 2, [&](int64_t m_, int member) {
        const int m = (int)m_;
        // The member index picks that member's private slice, so members working at once never
        // share scratch memory.
        uint8_t* tile = tiles + slice * (size_t)member;
        // The row range [m, m + 1) is exactly one patch row.
        TileWarpRows<uint8_t>(a, m, m + 1, tile, slice, false, true, nullptr, nullptr);
    });
    delete[] tiles;
    return true;
}

}  // namespace homog

int CHomographMappingFilter::FastHomographTransform02(const uint8_t* pSrc, const CHomographNodeMap* pMap,
                                                      uint8_t* pDst, void* /*pUnused*/, int p, int W, int H,
                                                      int ch) const {
    // A p of 0 passes this check and later warps nothing; only negative sizes and null planes are
    // refused here.
    if (pSrc == nullptr || pDst == nullptr || W < 1 || H < 1 || ch < 1 || p < 0 ||
        !homog::NodeMapCovers(pMap, W, H, p)) {
        printf("CHomographMappingFilter::FastHomographTransform02: invalid arguments\n");
        return 0;
    }
    homog::TileWarpArgs a;
    a.src = pSrc;
    // The plane is packed: source and destination both advance W * ch bytes per row and have the
    // same H rows.
    a.srcPitch = (ptrdiff_t)W * ch;
    a.srcRows = H;
    a.dst = pDst;
    a.dstPitch = (ptrdiff_t)W * ch;
    a.dstRows = H;
    a.map = pMap;
    a.nodeScale = 1.0f;
    a.p = p;
    a.W = W;
    a.H = H;
    a.ch = ch;
    a.chromaRowRule = 0;
    a.srcLumaRows = 0;
    // Maps the boolean to 1 on success and 0 when the tile buffer could not be allocated.
    return homog::RunTransformPlane(a) ? 1 : 0;
}

int CHomographMappingFilter::FastHomographTransform02(const uint8_t* pSrc, const CHomographNodeMap* pMap,
                                                      uint8_t* pDst, int p, int W, int H) const {
    // Single-channel form, forwarding with ch = 1.
    return FastHomographTransform02(pSrc, pMap, pDst, nullptr, p, W, H, 1);
}

namespace {

template <typename T>
int TransformImage(const CBasicImageArray<T>* pSrc, const CHomographNodeMap* pMap, CBasicImageArray<T>* pDst,
                   int p) {
    // Source and destination must have the same channel count, because one ch is used for both
    // pitches.
    if (pSrc == nullptr || pDst == nullptr || pSrc->m_pData == nullptr || pDst->m_pData == nullptr ||
        pSrc->m_nDim < 1 || pDst->m_nDim != pSrc->m_nDim || p < 0) {
        printf("CHomographMappingFilter::FastHomographTransform02: invalid images\n");
        return 0;
    }
    // Width and height come from the source bounds, with right and bottom exclusive.
    const int W = pSrc->m_nRight - pSrc->m_nLeft, H = pSrc->m_nBottom - pSrc->m_nTop, ch = pSrc->m_nDim;
    // The destination may be larger than the source but not smaller in either direction.
    if (W < 1 || H < 1 || pDst->m_nRight - pDst->m_nLeft < W || pDst->m_nBottom - pDst->m_nTop < H ||
        !homog::NodeMapCovers(pMap, W, H, p)) {
        printf("CHomographMappingFilter::FastHomographTransform02: invalid sizes or node map\n");
        return 0;
    }
    // Checked only after validation, so a bad map is still refused even when p is 0.
    if (p == 0 || H / p == 0 || W / p == 0) return 1;
    // A single tile serves every patch row, which all run on the calling thread.
    const size_t cap = (size_t)4 * p * p * ch;
    T* tile = new (std::nothrow) T[cap];
    if (tile == nullptr) {
        printf("CHomographMappingFilter::FastHomographTransform02: out of memory\n");
        return 0;
    }
    homog::TileWarpArgs a;
    // Strides count pixels, so the element offset of the origin is ch * (top * stride + left); for
    // top 2, left 3, stride 100, ch 3 that is 3 * 203 = 609.
    a.src = pSrc->m_pData + (ptrdiff_t)ch * ((ptrdiff_t)pSrc->m_nTop * pSrc->m_nStride + pSrc->m_nLeft);
    a.srcPitch = (ptrdiff_t)pSrc->m_nStride * ch;
    a.srcRows = H;
    a.dst = pDst->m_pData + (ptrdiff_t)ch * ((ptrdiff_t)pDst->m_nTop * pDst->m_nStride + pDst->m_nLeft);
    a.dstPitch = (ptrdiff_t)pDst->m_nStride * ch;
    a.dstRows = pDst->m_nBottom - pDst->m_nTop;
    a.map = pMap;
    a.nodeScale = 1.0f;
    a.p = p;
    a.W = W;
    a.H = H;
    a.ch = ch;
    a.chromaRowRule = 0;
    a.srcLumaRows = 0;
    int bw = 0, bh = 0;
    // A non-negative result marks a patch whose source box did not fit the tile, with its box size
    // reported in bw and bh.
    const long bad = homog::TileWarpRows<T>(a, 0, H / p, tile, cap, true, true, &bw, &bh);
    // The tile is freed before the result is checked, so both the success and the error path
    // release it.
    delete[] tile;
    if (bad >= 0) {
        printf("CHomographMappingFilter::FastHomographTransform02 Error: InputSize [%d,%d] is larger than %d!!!\n",
               bw, bh, 2 * p);
        return 0;
    }
    return 1;
}

}  // namespace

int CHomographMappingFilter::FastHomographTransform02(const CBasicImageArray<short>* pSrc,
                                                      const CHomographNodeMap* pMap, CBasicImageArray<short>* pDst,
                                                      const CMatrix&, int p) const {
    // The three element types share one template; the matrix argument is ignored.
    return TransformImage(pSrc, pMap, pDst, p);
}
int CHomographMappingFilter::FastHomographTransform02(const CBasicImageArray<unsigned short>* pSrc,
                                                      const CHomographNodeMap* pMap,
                                                      CBasicImageArray<unsigned short>* pDst, const CMatrix&,
                                                      int p) const {
    return TransformImage(pSrc, pMap, pDst, p);
}
int CHomographMappingFilter::FastHomographTransform02(const CBasicImageArray<int>* pSrc,
                                                      const CHomographNodeMap* pMap, CBasicImageArray<int>* pDst,
                                                      const CMatrix&, int p) const {
    return TransformImage(pSrc, pMap, pDst, p);
}

// ---- Block-shift warp ----------------------------------------------------------------------

bool CHomographMappingFilter::ShiftPatchSubPixel(const uint8_t* pSrc, uint8_t* pDst, int width, int height,
                                                 float dx, float dy) {
    // Null or tiny patches count as success; only rows and columns 1 to size - 2 are ever written,
    // so the border of pDst keeps whatever it held.
    if (pSrc == nullptr || pDst == nullptr || width < 3 || height < 3) return true;
    // Written as a negated range test so that NaN offsets fail too.
    if (!(dx >= -1.0f && dx < 1.0f && dy >= -1.0f && dy < 1.0f)) {
        printf("CHomographMappingFilter::ShiftPatchSubPixel: offset (%f, %f) out of range\n", dx, dy);
        return false;
    }
    // Output (x, y) samples the source at (x + dx, y + dy): the left tap is x + 1 - 1 = x for
    // dx >= 0 (fraction dx) and x - 1 for dx < 0 (fraction dx + 1).
    const int ox = dx >= 0.0f ? 0 : -1, oy = dy >= 0.0f ? 0 : -1;
    // For dx = -0.25, ox = -1 and fx = 0.75, so taps x - 1 and x weighted 0.25 and 0.75 sample x -
    // 0.25.
    const float fx = dx >= 0.0f ? dx : dx + 1.0f;
    const float fy = dy >= 0.0f ? dy : dy + 1.0f;
    // Interior rows and columns only: with oy = -1 the first row reads row 0, and with oy = 0 the
    // last row reads row height - 1, so every tap stays inside the patch.
    for (int y = 1; y <= height - 2; ++y) {
        const uint8_t* r0 = pSrc + (ptrdiff_t)(y + oy) * width;
        const uint8_t* r1 = r0 + width;
        uint8_t* d = pDst + (ptrdiff_t)y * width;
        for (int x = 1; x <= width - 2; ++x) {
            const int a = x + ox;
            const float s00 = r0[a], s10 = r0[a + 1], s01 = r1[a], s11 = r1[a + 1];
            const float top = fmaf(fx, s10 - s00, s00);
            const float bot = fmaf(fx, s11 - s01, s01);
            // Two horizontal fused lerps, then one vertical lerp; the conversion truncates toward
            // zero.
            d[x] = (uint8_t)(unsigned)fmaf(fy, bot - top, top);
        }
    }
    return true;
}

namespace {

// Mirrors without repeating the edge sample (n = 5: -2 gives 2, 7 gives 1); indices beyond one
// reflection clamp to the edge (9 gives 4), and the final clamps cover n = 1.
inline int Reflect(int k, int n) {
    if (k < 0) {
        k = k < -(n - 1) ? 0 : -k;
    } else if (k >= n) {
        k = k > 2 * (n - 1) ? n - 1 : 2 * (n - 1) - k;
    }
    if (k < 0) k = 0;
    if (k > n - 1) k = n - 1;
    return k;
}

}  // namespace

bool CHomographMappingFilter::BlockShiftMapping(const CYUV420Image* pSrc, const CHomographNodeMap* pMap,
                                                CYUV420Image* pDst, int step, int margin) const {
    // Source and destination must differ, chroma layout 2 is refused, and step and margin are
    // bounded so the patch sizes below stay small.
    if (pSrc == nullptr || pDst == nullptr || pSrc == pDst || pSrc->m_pY == nullptr || pSrc->m_pUV == nullptr ||
        pSrc->m_nChromaLayout == 2 || step < 0 || margin < 1 || margin > 65536 || step > 65536) {
        printf("CHomographMappingFilter::BlockShiftMapping: invalid arguments\n");
        return false;
    }
    const int w = pSrc->m_nRight - pSrc->m_nLeft, h = pSrc->m_nBottom - pSrc->m_nTop;
    // The node map is consulted only for a positive step.
    if (w < 2 || h < 2 || (step > 0 && !homog::NodeMapCovers(pMap, w, h, step))) {
        printf("CHomographMappingFilter::BlockShiftMapping: invalid sizes or node map\n");
        return false;
    }
    if (step > 0) {
        const int cols = (w + step - 1) / step, rows = (h + step - 1) / step;
        // Blocks are counted by ceiling division; the map needs at least that many columns.
        if (pMap->m_nRight - pMap->m_nLeft < cols) {
            printf("CHomographMappingFilter::BlockShiftMapping: node map too small\n");
            return false;
        }
        (void)rows;
    }
    // Scratch first, so that a failure leaves the destination untouched. The last chroma block
    // column and row take what the full blocks leave, which exceeds step/2 pairs for an odd step
    // (and is the whole chroma plane for step 1): the chroma patches are sized by the largest block.
    const size_t side = (size_t)step + 2 * (size_t)margin;
    size_t chromaPatch = 0;
    if (step > 0) {
        const int64_t e = step >> 1, cols = (w + step - 1) / step, rows = (h + step - 1) / step;
        // Example w = 10, step 3: e = 1, cols = 4, and the last chroma column takes max(1, 5 - 3)
        // = 2 pairs.
        const int64_t bw = std::max<int64_t>(e, (w >> 1) - (cols - 1) * e);
        const int64_t bh = std::max<int64_t>(e, (h >> 1) - (rows - 1) * e);
        chromaPatch = (size_t)(bw + 2 * margin) * (size_t)(bh + 2 * margin);
    }
    // The largest luma block is at most step square, so side * side bounds every luma patch; the
    // chroma term holds the U and V patches side by side.
    const size_t bytes = std::max(side * side, 2 * chromaPatch);
    uint8_t* patch = new (std::nothrow) uint8_t[bytes];
    uint8_t* shifted = new (std::nothrow) uint8_t[bytes];
    if (patch == nullptr || shifted == nullptr) {
        delete[] patch;
        delete[] shifted;
        printf("CHomographMappingFilter::BlockShiftMapping: out of memory\n");
        return false;
    }
    const int layout = pSrc->m_nChromaLayout;
    // Allocated only after both scratch buffers exist; a failure here frees them.
    if (!pDst->AllocateSemiPlanar(w, h)) {
        delete[] patch;
        delete[] shifted;
        return false;
    }
    pDst->m_nChromaLayout = layout;
    // With step 0 the destination is allocated and tagged but its samples are not written.
    if (step == 0) {
        delete[] patch;
        delete[] shifted;
        return true;
    }
    const uint8_t* sY = pSrc->m_pY + pSrc->m_nLeft + (ptrdiff_t)pSrc->m_nTop * pSrc->m_nYStride;
    // The left edge is rounded down to a whole pair of two bytes, and the top to a chroma row.
    const uint8_t* sUV = pSrc->m_pUV + 2 * (pSrc->m_nLeft / 2) + (ptrdiff_t)(pSrc->m_nTop >> 1) * pSrc->m_nUVStride;
    const int cols = (w + step - 1) / step, rows = (h + step - 1) / step;
    for (int i = 0; i < rows; ++i) {
        for (int j = 0; j < cols; ++j) {
            const float* nd = homog::Node(pMap, j, i);
            const float x = homog::ClampCoord(nd[0]), y = homog::ClampCoord(nd[1]);
            const int bwid = j == cols - 1 ? w - (cols - 1) * step : step;
            const int bhei = i == rows - 1 ? h - (rows - 1) * step : step;
            // Rounds the node position to the nearest integer and keeps a fraction in [-0.5, 0.5):
            // x = 3.7 gives ix = 4 and fx = -0.3, sampling 4 - 0.3.
            const int ix = (int)floorf(x + 0.5f), iy = (int)floorf(y + 0.5f);
            const float fx = (x + 0.5f - (float)ix) - 0.5f, fy = (y + 0.5f - (float)iy) - 0.5f;
            const int pw = bwid + 2 * margin, ph = bhei + 2 * margin;
            for (int v = 0; v < ph; ++v) {
                // Patch sample (u, v) is source (ix - margin + u, iy - margin + v), mirrored at
                // the plane edges.
                const int r = Reflect(iy - margin + v, h);
                const uint8_t* srow = sY + (ptrdiff_t)r * pSrc->m_nYStride;
                for (int u = 0; u < pw; ++u) patch[(ptrdiff_t)v * pw + u] = srow[Reflect(ix - margin + u, w)];
            }
            // Because margin is at least 1, the block rows margin to margin + bhei - 1 lie inside
            // the interior the shift writes.
            if (!ShiftPatchSubPixel(patch, shifted, pw, ph, fx, fy)) {
                delete[] patch;
                delete[] shifted;
                return false;
            }
            for (int v = 0; v < bhei; ++v) {
                const int drow = std::min(i * step + v, h - 1);
                // Destination luma rows are written with pitch w, starting at column j * step.
                memcpy(pDst->m_pY + (ptrdiff_t)drow * w + j * step, shifted + (ptrdiff_t)(margin + v) * pw + margin,
                       (size_t)bwid);
            }
        }
    }
    // Chroma blocks of e x e pairs; the last block column and row take the remaining pairs, so a
    // chroma plane of one pair column or row, or a step of 1 (e = 0), is written too.
    const int e = step >> 1, wc = w >> 1, hc = h >> 1;
    for (int i = 0; i < rows; ++i) {
        for (int j = 0; j < cols; ++j) {
            const int bwid = j == cols - 1 ? wc - (cols - 1) * e : e;
            const int bhei = i == rows - 1 ? hc - (rows - 1) * e : e;
            // A remainder of zero or less leaves no pairs for this block, so it is skipped.
            if (bwid <= 0 || bhei <= 0) continue;
            const float* nd = homog::Node(pMap, j, i);
            const float x = homog::ClampCoord(nd[0]), y = homog::ClampCoord(nd[1]);
            // The chroma position is x / 2 + 0.5 before flooring: x = 3.7 gives cx = 2.35, ix = 2,
            // fx = -0.15, sampling 1.85, which is 3.7 / 2.
            const float cx = (float)fma((double)x, 0.5, 0.5), cy = (float)fma((double)y, 0.5, 0.5);
            const int ix = (int)floorf(cx), iy = (int)floorf(cy);
            const float fx = (cx - (float)ix) - 0.5f, fy = (cy - (float)iy) - 0.5f;
            const int pw = bwid + 2 * margin, ph = bhei + 2 * margin;
            uint8_t* pu = patch;
            // The V patch follows the U patch in the same buffer; the buffer size includes room
            // for both.
            uint8_t* pv = patch + (size_t)pw * ph;
            for (int v = 0; v < ph; ++v) {
                const int r = Reflect(iy - margin + v, hc);
                const uint8_t* srow = sUV + (ptrdiff_t)r * pSrc->m_nUVStride;
                for (int u = 0; u < pw; ++u) {
                    // Columns reflect in pair units; byte 2k is the first and 2k + 1 the second
                    // channel of pair k.
                    const int k = Reflect(ix - margin + u, wc);
                    pu[(ptrdiff_t)v * pw + u] = srow[2 * k];
                    pv[(ptrdiff_t)v * pw + u] = srow[2 * k + 1];
                }
            }
            uint8_t* qu = shifted;
            uint8_t* qv = shifted + (size_t)pw * ph;
            if (!ShiftPatchSubPixel(pu, qu, pw, ph, fx, fy) || !ShiftPatchSubPixel(pv, qv, pw, ph, fx, fy)) {
                delete[] patch;
                delete[] shifted;
                return false;
            }
            for (int v = 0; v < bhei; ++v) {
                // Gives the chroma row i * e + v unless twice that would pass the last luma row,
                // in which case it is held to (h - 1) / 2.
                const int drow = std::min(2 * (i * e + v), h - 1) >> 1;
                // The chroma rows use a pitch of w bytes, and block j starts at pair j * e.
                uint8_t* d = pDst->m_pUV + (ptrdiff_t)drow * w + 2 * j * e;
                for (int u = 0; u < bwid; ++u) {
                    d[2 * u] = qu[(ptrdiff_t)(margin + v) * pw + margin + u];
                    d[2 * u + 1] = qv[(ptrdiff_t)(margin + v) * pw + margin + u];
                }
            }
        }
    }
    delete[] patch;
    delete[] shifted;
    return true;
}

// Kernels shared by the files of the homography warp. Every kernel takes explicit row pitches
// (in samples of its type) so that images whose stride exceeds their region width are addressed
// correctly; the public packed forms pass width x channels.
#ifndef XLQ_FUSE_ALIGN_HOMOGRAPHMAPPINGINTERNAL_H
#define XLQ_FUSE_ALIGN_HOMOGRAPHMAPPINGINTERNAL_H

#include <stddef.h>
#include <stdint.h>

#include "fuse/align/HomographMappingFilter.h"

namespace homog {

// A position limited to a range where integer conversions are defined; NaN reads 0.
inline float ClampCoord(float v) {
    const float kLim = 16777216.0f;
    if (!(v > -kLim)) return v != v ? 0.0f : -kLim;
    if (v > kLim) return kLim;
    return v;
}

// The nine elements of a 3 x 3 CMatrix rounded to float; false unless the matrix is 3 x 3 with
// finite elements.
bool MatrixToFloat(const CMatrix& H, float h[9]);
bool IsValidHomography(const CMatrix& H);

// Serial bilinear warp with row starts h01 y + h02 (fused) and per-pixel additions of h00,
// true division, edge replicated, truncating sixteenth arithmetic. Source at least 2 x 2.
void WarpByteSchemeA(const uint8_t* src, int sw, int sh, ptrdiff_t srcPitch, uint8_t* dst, int dw, int dh,
                     ptrdiff_t dstPitch, int ch, const float h[9]);

// Fills the destination pixels of the rectangle [x0, x1) x [y0, y1) with the same bilinear
// sampling, the position of each pixel computed directly (no accumulation along the row).
void FillRectBilinearA(const uint8_t* src, int sw, int sh, ptrdiff_t srcPitch, uint8_t* dst, ptrdiff_t dstPitch,
                       int ch, const float h[9], int x0, int x1, int y0, int y1);

// Per-pixel warp with floor split and a border rule per tap (reflect when bReflect, else clamp),
// four-point cubic or bilinear. T is uint8_t, short, unsigned short or int. Source at least 2 x 2.
template <typename T>
void WarpSchemeB(const T* src, int sw, int sh, ptrdiff_t srcPitch, T* dst, int dw, int dh, ptrdiff_t dstPitch,
                 int ch, const CMatrix& H, bool bCubic, bool bReflect);

// Fills the rectangle [x0, x1) x [y0, y1) of dst with the bilinear scheme-B sampling (reflect),
// each pixel's position computed directly.
template <typename T>
void FillRectSchemeB(const T* src, int sw, int sh, ptrdiff_t srcPitch, T* dst, ptrdiff_t dstPitch, int ch,
                     const CMatrix& H, int x0, int x1, int y0, int y1);

// Launches WarpPatchRows over the default team (packed or strided planes).
void RunPatchRows(const uint8_t* src, ptrdiff_t srcPitch, const CHomographNodeMap* map, uint8_t* dst,
                  ptrdiff_t dstPitch, int p, int W, int H, int ch);

// Geometry and row state for the 8-pixel blocks of one destination row of the row-parallel warp.
struct RowBlockArgs {
    const uint8_t* src;
    int32_t pitch;     // source row pitch in bytes
    int32_t sw, sh;    // source size
    int32_t ch;        // 1 or 2
    int64_t limit;     // bytes readable from src
    const float* kx;   // k h00, k h10, k h20 for k = 0..7
    const float* ky;
    const float* kw;
    const float* h;    // the nine elements
    int32_t nBlock;    // pixels of the row covered by whole blocks (multiple of 8)
    uint8_t* drow;
};
// Vector form of the blocks (best instruction set of this CPU); false when it does not apply,
// and nothing of X, Y, W has changed then.
bool WarpRowBlocksSimd(const RowBlockArgs* a, float* pX, float* pY, float* pW);

// Blocks of one row of the mesh warp: luma blocks of 8 pixels (ch 1) or chroma blocks of 4
// interleaved pairs (ch 2). Block b reads rows base + off0[b] and base + off1[b] from pixel a[b]
// (a[b] < 0: skipped) with fractions fx[b], fy[b], and writes 8 bytes at dst + 8 b.
struct MeshBlockList {
    const uint8_t* base;
    const ptrdiff_t* off0;
    const ptrdiff_t* off1;
    const int32_t* a;
    const float* fx;
    const float* fy;
    int32_t n;
    int32_t ch;
    uint8_t* dst;
};
// Vector form of the mesh blocks where the target fuses multiply-adds natively; false (nothing
// written) otherwise.
bool MeshBlocksSimd(const MeshBlockList* l);

// Launches WarpPerspectiveRows over the default team of the calling thread.
void RunWarpRows(const WarpPerspectiveJob& job);

// Node (n, m) of a map, the row clamped into the map.
inline const float* Node(const CHomographNodeMap* map, int n, int m) {
    const int rows = map->m_nBottom - map->m_nTop;
    if (m < 0) m = 0;
    if (m > rows - 1) m = rows - 1;
    return map->m_pData + ((ptrdiff_t)(map->m_nTop + m) * map->m_nStride + map->m_nLeft + n) * 2;
}

// True when the map holds the nodes the whole patches of a W x H area with step p read.
bool NodeMapCovers(const CHomographNodeMap* map, int W, int H, int p);

// Direct patch warp (four-corner positions, Q7 weights, mirrored borders) of the whole patches of
// patch rows [m0, m1). T is uint8_t (clamped 0..255), short, unsigned short (clamped) or int.
template <typename T>
void WarpPatchRowsT(const T* src, ptrdiff_t srcPitch, int srcRows, const CHomographNodeMap* map, T* dst,
                    ptrdiff_t dstPitch, int dstRows, int p, int W, int H, int ch, int m0, int m1);

// Tile warp of one plane (Q14 positions, Q7 weights): the source box of every whole patch is
// copied, mirrored at the borders, into a tile and sampled there. The rules that differ between
// its users are arguments of TileWarpRows: bTruncDiv (combination divided by 2^14 truncating
// toward zero, else shifted right by 14) and bFailOnOversize (a box larger than the tile ends the
// call; otherwise such a patch reads its samples straight from the source).
struct TileWarpArgs {
    const void* src;
    ptrdiff_t srcPitch;  // samples
    int srcRows;         // rows readable through src (mirrored rows are limited to it)
    void* dst;
    ptrdiff_t dstPitch;  // samples
    int dstRows;         // destination rows are limited to it
    const CHomographNodeMap* map;
    float nodeScale;     // node coordinates are multiplied by it (0.5 for chroma)
    int p, W, H, ch;
    int chromaRowRule;   // 1: a mirrored tile row y reads plane row min(max(2y,0), srcRows*2-1)/2
    int srcLumaRows;     // with chromaRowRule: the luma height of the source image
};

// Returns the index of the first patch (row-major) whose box did not fit, or -1 when all fitted.
// Processes patch rows [m0, m1) with the tile of capacity tileSamples.
template <typename T>
long TileWarpRows(const TileWarpArgs& a, int m0, int m1, T* tile, size_t tileSamples, bool bFailOnOversize,
                  bool bTruncDiv, int* pBoxW, int* pBoxH);

// Tile warp of an 8-bit plane over the default team with one tile slice per member;
// truncating combination, oversize boxes sampled from the source. False when the tiles cannot be
// obtained.
bool RunTransformPlane(const TileWarpArgs& a);

}  // namespace homog

#endif

// Warp of gray, YUV 4:2:0, 16-bit and 32-bit images by a 3x3 homography: the filter's tuning
// parameters and its section of the parameter text, and the warps themselves.
//
// Convention shared by every warp here: the homography maps destination coordinates to source
// coordinates. Destination sample (x, y), counted from the destination's region origin, takes
// the source value at (X/W, Y/W), counted from the source's region origin, with
// X = h00 x + h01 y + h02, Y = h10 x + h11 y + h12, W = h20 x + h21 y + h22. Sample positions
// are integer indices (no half-pixel offset). The interleaved chroma plane of a YUV 4:2:0 image
// is warped with the chroma homography (h02, h12 halved; h20, h21 doubled).
//
// The warps read the filter's parameters and never write the filter, so several threads may
// warp through one filter object at once with different images.
#ifndef XLQ_FUSE_ALIGN_HOMOGRAPHMAPPINGFILTER_H
#define XLQ_FUSE_ALIGN_HOMOGRAPHMAPPINGFILTER_H

#include <stdint.h>

#include "fuse/core/BasicImageArray.h"
#include "fuse/core/ImageClasses.h"
#include "fuse/framework/Filter.h"
#include "fuse/numerics/Matrix.h"

// Argument record of the row-parallel 8-bit bilinear warp.
struct WarpPerspectiveJob {
    const uint8_t* pSrc;     // first sample of the source area
    uint8_t* pDst;           // first sample of the destination area
    const float* pH;         // h00 .. h22 as floats
    int32_t nSrcWidth;
    int32_t nSrcHeight;
    int32_t nDstWidth;       // pixels computed per row
    int32_t nDstHeight;
    int32_t nChannels;       // interleaved 8-bit samples per pixel
    int32_t nSrcPitch;       // bytes from one source row to the next
    int32_t nDstRowLength;   // pixels per destination row; pixels past nDstWidth repeat the last one
    int32_t nDstPitch;       // bytes from one destination row to the next (0: nDstRowLength x channels)
};

// Node map: CBasicImageArray<float> with two interleaved channels (source x, source y) per node.
typedef CBasicImageArray<float> CHomographNodeMap;

class CHomographMappingFilter : public CFilter {
public:
    // Named "CHomographMappingFilter" with its parameters registered.
    CHomographMappingFilter();

    void CreateFilter() override;
    void InitParamList() override;

    // ---- Node map and point mapping -------------------------------------------------------
    // Node (i, j) = source position of destination point (i p, j p); w/p + 1 node columns when p
    // divides w, else w/p + 3 (rows likewise). Note: height before width. False when the map's
    // buffer cannot be obtained or the arguments are invalid.
    static bool BuildPatchGridMap(CHomographNodeMap* pMap, int h, int w, const CMatrix& H, int p);
    static void MapPoint(const CMatrix& H, float* pOut, float x, float y);
    // The homography of the half-resolution chroma plane, computed on a copy of H.
    static CMatrix MakeChromaHomography(const CMatrix& H);

    // ---- Per-pixel warps ------------------------------------------------------------------
    // 8-bit bilinear, edge replicated, rows spread over the default team. 3 channels.
    bool WarpPerspective_opt(const CBasicImageArray<unsigned char>* pSrc, CBasicImageArray<unsigned char>* pDst,
                             const CMatrix& H) const;
    void WarpPerspectiveByte_opt(const uint8_t* pSrc, int sw, int sh, uint8_t* pDst, int dw, int dh, int ch,
                                 const CMatrix& H) const;
    // Parallel body: called once by every member of a team, which share the rows out.
    static void WarpPerspectiveRows(const WarpPerspectiveJob* pJob);
    // Scalar reference of the 8-pixel block path of WarpPerspectiveRows (same values).
    static void WarpPerspectiveRowsReference(const WarpPerspectiveJob* pJob);
    // Serial 8-bit bilinear warp, true division, edge replicated.
    void WarpPerspectiveByte(const uint8_t* pSrc, int sw, int sh, uint8_t* pDst, int dw, int dh, int ch,
                             const CMatrix& H) const;
    // Four-point cubic with the border rule nBoundaryOption, channels 1 to 3.
    void WarpPerspectiveByteBicubic(const uint8_t* pSrc, int sw, int sh, uint8_t* pDst, int dw, int dh, int ch,
                                    const CMatrix& H) const;
    void WarpPerspectiveShortBicubic(const short* pSrc, int sw, int sh, short* pDst, int dw, int dh, int ch,
                                     const CMatrix& H) const;
    void WarpPerspectiveShortBilinear(const short* pSrc, int sw, int sh, short* pDst, int dw, int dh, int ch,
                                      const CMatrix& H) const;
    void WarpPerspectiveUShortBicubic(const unsigned short* pSrc, int sw, int sh, unsigned short* pDst, int dw,
                                      int dh, int ch, const CMatrix& H) const;
    void WarpPerspectiveUShortBilinear(const unsigned short* pSrc, int sw, int sh, unsigned short* pDst, int dw,
                                       int dh, int ch, const CMatrix& H) const;
    void WarpPerspectiveIntBicubic(const int* pSrc, int sw, int sh, int* pDst, int dw, int dh, int ch,
                                   const CMatrix& H) const;
    void WarpPerspectiveIntBilinear(const int* pSrc, int sw, int sh, int* pDst, int dw, int dh, int ch,
                                    const CMatrix& H) const;

    // ---- Patch-grid warps (mode 1) --------------------------------------------------------
    // YUV 4:2:0 mesh: every 16 x 16 patch is the source translated by its top-left node.
    bool WarpMesh(const CYUV420Image* pSrc, const CHomographNodeMap* pMap, CYUV420Image* pDst) const;
    // Parallel body of the mesh warp (the record WarpMesh builds); rows in dynamic chunks of 8.
    static void WarpMeshRows(const void* pJob);
    // Direct patch warp of a packed 8-bit plane (pixel (x, y) at (y W + x) ch), whole patches only.
    void WarpPatches(const uint8_t* pSrc, const CHomographNodeMap* pMap, uint8_t* pDst, void* pUnused, int p,
                     int W, int H, int ch) const;
    // Parallel body of the 8-bit direct patch warp; patch rows split statically over the team.
    static void WarpPatchRows(const void* pJob);
    void WarpPatches(const CBasicImageArray<short>* pSrc, const CHomographNodeMap* pMap,
                     CBasicImageArray<short>* pDst, const CMatrix& H, int p) const;
    void WarpPatches(const CBasicImageArray<unsigned short>* pSrc, const CHomographNodeMap* pMap,
                     CBasicImageArray<unsigned short>* pDst, const CMatrix& H, int p) const;
    void WarpPatches(const CBasicImageArray<int>* pSrc, const CHomographNodeMap* pMap,
                     CBasicImageArray<int>* pDst, const CMatrix& H, int p) const;
    // Tile warp in Q14 positions; false when a patch's source box does not fit the (2p)^2 tile.
    bool FastHomographMapping(const CBasicImageArray<unsigned char>* pSrc, const CHomographNodeMap* pMap,
                              CBasicImageArray<unsigned char>* pDst, int p) const;
    bool FastHomographMapping(const CGrayImage* pSrc, const CHomographNodeMap* pMap, CGrayImage* pDst,
                              int p) const;
    bool FastHomographMapping(const CYUV420Image* pSrc, const CHomographNodeMap* pMap, CYUV420Image* pDst,
                              int p) const;

    // ---- Per-patch transform warps (mode 2) -----------------------------------------------
    // Packed 8-bit planes, any channel count, parallel over patch rows; returns 1 (0 for invalid
    // arguments or when the tiles cannot be obtained).
    int FastHomographTransform02(const uint8_t* pSrc, const CHomographNodeMap* pMap, uint8_t* pDst,
                                 void* pUnused, int p, int W, int H, int ch) const;
    // Packed one-channel 8-bit plane, vectorised. Returns 1.
    int FastHomographTransform02(const uint8_t* pSrc, const CHomographNodeMap* pMap, uint8_t* pDst, int p, int W,
                                 int H) const;
    // Image forms on the calling thread: 1, or 0 when a source box exceeds the tile.
    int FastHomographTransform02(const CBasicImageArray<short>* pSrc, const CHomographNodeMap* pMap,
                                 CBasicImageArray<short>* pDst, const CMatrix& H, int p) const;
    int FastHomographTransform02(const CBasicImageArray<unsigned short>* pSrc, const CHomographNodeMap* pMap,
                                 CBasicImageArray<unsigned short>* pDst, const CMatrix& H, int p) const;
    int FastHomographTransform02(const CBasicImageArray<int>* pSrc, const CHomographNodeMap* pMap,
                                 CBasicImageArray<int>* pDst, const CMatrix& H, int p) const;

    // ---- Block-shift warp -----------------------------------------------------------------
    bool BlockShiftMapping(const CYUV420Image* pSrc, const CHomographNodeMap* pMap, CYUV420Image* pDst, int step,
                           int margin) const;
    static bool ShiftPatchSubPixel(const uint8_t* pSrc, uint8_t* pDst, int width, int height, float dx, float dy);

    // ---- Entry points ---------------------------------------------------------------------
    // Each warps the source region into the destination by H according to nHomoGraphyOption.
    // True when the destination was written; false (with a printed reason) when the images or
    // the mode do not allow the warp or a buffer cannot be obtained; the destination is then
    // left untouched. H is never modified.
    bool ProcessImage(const CBasicImageArray<unsigned char>* pSrc, CBasicImageArray<unsigned char>* pDst,
                      const CMatrix& H) const;
    bool ProcessImage(const CYUV420Image* pSrc, CYUV420Image* pDst, const CMatrix& H) const;
    bool ProcessImage(const CMultiChannelImage* pSrc, CMultiChannelImage* pDst, const CMatrix& H) const;
    bool ProcessImage(const CMultiChannelHDRImage* pSrc, CMultiChannelHDRImage* pDst, const CMatrix& H) const;
    bool ProcessImage(const CBasicImageArray<unsigned short>* pSrc, CBasicImageArray<unsigned short>* pDst,
                      const CMatrix& H) const;

    int32_t bBicubicEnable = 0;
    int32_t nBoundaryOption = 0;
    int32_t nHomoGraphyOption = 0;
    int32_t mPatchSize = 0;
};

#endif

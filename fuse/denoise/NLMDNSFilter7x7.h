// Non-local-means (NLM) denoise filter of the multi-frame YUV denoise flow: the object that
// carries the window caches, the per-pixel noise value, the parameter block and the tuning
// fields, together with the NLM building blocks and kernels that run on it.
//
// Field names and other names for the same values:
//   m_nPixelNoise           LocalNoiseGain, m_nGain
//   m_nWindow7x7            WindowCache7x7
//   m_nWindow5x5            WindowCache5x5
//   m_nWindowY              WindowCacheY7x7
//   m_nMaxY                 MaxY
//   m_nMinYNoise            MinYNoise
//   m_nMaxYNoise            MaxYNoise
//   m_nAlpha                Alpha
//   m_nUVNoiseRecip         UVNoiseQ15
//   m_nUVNoise              UVNoise
//   m_nAddBackYCoef         AddBackY
//   m_nAddBackUVCoef        AddBackUV
//   m_nAddBackHCoef         AddBackH
//   m_nFusionMaxYNoise      MaxNoise1
//   m_nLumaNoiseTable       YNoiseGainTable, m_nYNoiseLUT
//   m_nDirCoef              DirCoef
//   m_nDirThreCoef          DirThreCoef
//   m_bDirSmoothEnable      DirStrengthSmoothEnable
//   m_bAddBackLocalGainEnable AddBackLocalGainEnable
//   m_nNoiseCoefThre        GhostOption, m_nAddBackCoefThre, LumaThre
//   m_nTemporalNoiseBias    m_nGroupNoiseCoef
//   m_nUVWCoef              UVWCoef
//   m_nGhostAddBack         GhostAddBack
//   m_bDirWeightEnable      DirWeightEnable
//   m_nCenterX, m_nCenterY  RadiusCentreX, RadiusCentreY
//   m_bRadiusGainEnable     RadiusGainEnable
//   m_nRadiusT              RadiusT
//   m_nRadiusGainSlope      RadiusGainSlope
//   m_nR2Shift              R2Shift
//   m_nWindowY4UV7x7/5x5/3x3 m_nWindowCells7x7/5x5/3x3
//   m_nFlatThreshold        m_nFlatThre, FlatThre
//   m_nGhostAddBackYTable   AddBackYTable (m_nGhostAddBackUVTable: AddBackUVTable)
//   m_bFrameWeightEnable    m_bFrameWeightCoefEnable
//   m_nGroupFrameWeight     m_nGroupWeightCoef
//
// Arithmetic: 32-bit signed values, arithmetic right shifts, divisions truncating toward zero and
// a zero divisor giving 0. Sample order of every per-pixel window vector (squared differences,
// patch distances, weights, window-cache cells): row by row over the window, top row and left
// column first; the centre is entry 24 (7x7), 12 (5x5) or 4 (3x3).
//
// Per-pixel maps (direction codes, noise coefficients, flat values; one byte a pixel or cell):
// image row y uses map row clamp(m_nTop + y, 0, m_nHeight - 1) from the map's m_nLeft, so rows
// below a map with fewer rows use its last row; where a kernel rewrites a map, rows sharing a map
// row run in order, each reading what the row above it wrote. A map without a row or narrower
// than the region is refused.
//
// One object serves one thread at a time: the window caches and m_nPixelNoise are per-pixel
// scratch. The per-row building blocks (squared differences, box sums) are static and touch no
// member.
#pragma once

#include <cstdint>

#include "fuse/core/BasicImageArray.h"
#include "fuse/core/ImageClasses.h"

class CMultiFrameYUVDNSFilter;

// Three pointers to the horizontal 3-sums of three image rows (one slot each of a slot buffer in
// which pixel x owns 3K values starting at x * 3K). Rotated by the caller after each row.
struct PatchSumSlots {
    uint32_t* p[3];
};

class CNLMDNSFilter7x7 {
public:
    CNLMDNSFilter7x7() = default;
    virtual ~CNLMDNSFilter7x7() = default;

    // ---- Virtual slots ------------------------------------------------------------------------
    // 8-bit Y, U, V source (3 channels, region at least 4 x 7) filtered with a 7x7 window; the
    // filtered values, shifted left by shift (chroma minus 128 first), are added (16-bit wrap) to
    // the 3-channel 16-bit remainder image; the direction map is read and rewritten. False with a
    // log line, nothing written, for a source, map or output that does not fit, a shift outside
    // 0..31 or one that moves the region's pixel positions past 32 bits, or missing scratch.
    virtual bool DNSYUV8Image2D(const CRGBYUVImage& src, CGrayImage& dirMap, CMultiChannelImage& out, int shift);
    // The same after temporal fusion: weights steered by the noise-coefficient map. Prints its name.
    virtual bool DNSYUV8Image2D_L(const CRGBYUVImage& src, CGrayImage& dirMap, CMultiChannelImage& out,
                                  const CGrayImage& noiseMap, int shift);
    // Slot 0 with a 5x5 window (source region at least 3 x 5).
    virtual bool DNSYUV8Image2D_5x5(const CRGBYUVImage& src, CGrayImage& dirMap, CMultiChannelImage& out, int shift);
    // Y4UV cells (4 or 6 bytes a cell, region at least 3 x 5 cells) filtered with a 5x5 window of
    // cells and a 3x3 patch into a 2w x 2h semi-planar YUV 4:2:0 output; the direction map is read
    // and rewritten, the noise-coefficient map steers the ghost ramp, a cell whose flat-map byte is
    // below m_nFlatThreshold is copied. False with a log line, nothing written, for inputs or maps
    // that do not fit or missing memory.
    virtual bool DNSY4UVImage2D_L_5x5(const CY4UVImage& in, CGrayImage& dirMap, const CGrayImage& noiseMap,
                                      const CGrayImage& flatMap, CYUV420Image& out);

    // ---- Squared-difference rows -------------------------------------------------------------
    // rows: address of the middle entry of a table of 2R + 1 row pointers (entries -R..R).
    // out: width * K values; entry (dy + R) * S + (dx + R) of pixel x at x * K.
    static void SquaredDiffRowYUV8_7x7(const uint8_t* const* rows, uint16_t* out, int width);
    static void SquaredDiffRowY8_7x7(const uint8_t* const* rows, uint16_t* out, int width);
    static void SquaredDiffRowYUV8_5x5(const uint8_t* const* rows, uint16_t* out, int width);
    // Any pixel step (the first byte of each step-sized pixel is compared); step 3 and 1 give the
    // YUV and Y forms.
    static void SquaredDiffRow8_7x7Step(const uint8_t* const* rows, uint16_t* out, int step, int width);
    static void SquaredDiffRow8_5x5Step(const uint8_t* const* rows, uint16_t* out, int step, int width);
    static void SquaredDiffRowY8_5x5(const uint8_t* const* rows, uint16_t* out, int width);
    static void SquaredDiffRow16_7x7(const int16_t* const* rows, uint16_t* out, int n, int step, int width,
                                     int shift);
    static void SquaredDiffRow16_5x5(const int16_t* const* rows, uint16_t* out, int n, int step, int width,
                                     int shift);
    static void SquaredDiffOffset8(const uint8_t* centre, const uint8_t* neighbour, uint16_t* out, int dx,
                                   int pixelStep, int width, int outStride);
    static void SquaredDiffOffset16(const int16_t* centre, const int16_t* neighbour, uint16_t* out, int dx, int n,
                                    int step, int width, int outStride, int shift);
    static void SquaredDiffOffset16Min(const int16_t* centre, const int16_t* neighbour, uint16_t* out, int dx,
                                       int n, int step, int width, int outStride, int shift);

    // ---- Box sums of patch distances -----------------------------------------------------------
    static void BoxSumDistances7x7(const PatchSumSlots* slots, uint16_t* out, int count);
    static void BoxSumDistances5x5(const PatchSumSlots* slots, uint16_t* out, int count);
    static void BoxSumDistances3x3(const PatchSumSlots* slots, uint16_t* out, int count);
    // K at most 49.
    static void BoxSumRowsOpt(const PatchSumSlots* slots, uint16_t* out, int K, int count);
    // Three separate arrays of count * K values.
    static void BoxSumRowsOptSeparate(const PatchSumSlots* slots, uint16_t* out, int K, int count);
    // Horizontal 3-sums (end records counted twice) into one slot of a slot buffer (record r at
    // r * 3K from slot) or contiguously (record r at r * K).
    static void BoxSum3x3RowsU16(const uint16_t* in, uint32_t* slot, int K, int count);
    static void BoxSum3x3RowsU16Contiguous(const uint16_t* in, uint32_t* out, int K, int count);
    // Each sample becomes the larger of itself and (factor * source + 8) >> 4, 65535 above 65535.
    static void MaxWithScaledU16(uint16_t* inout, const uint16_t* src, int width, int height, int factor);

    // ---- Noise model and direction selection --------------------------------------------------
    // Squared luma noise gain (128 = 1.0) at luma L (clamped to 0..255).
    int32_t LumaNoiseGain(int32_t luma) const;
    // Radial gain G (128 = 1.0) at pixel (x, y).
    int32_t RadialGain(int32_t x, int32_t y) const;
    // Threshold h (>= 1); D: four directional distances.
    int32_t SelectDirectionThreshold(const int32_t* D, int32_t priorDir, int32_t priorStrength, int32_t* outDir,
                                     int32_t* outStrength) const;
    int32_t SelectDirectionThresholdSqrt(const int32_t* D, int32_t priorDir, int32_t priorStrength,
                                         int32_t* outDir, int32_t* outStrength) const;
    int32_t SelectDirectionThresholdAlpha(const int32_t* D) const;
    int32_t SelectDirectionThresholdFusion(const int32_t* D, int32_t priorDir, int32_t priorStrength,
                                           int32_t* outDir, int32_t* outStrength, int32_t v) const;

    // ---- NLM weights (write m_nPixelNoise) -----------------------------------------------------
    void NLMWeights7x7(const uint16_t* dist, const uint8_t* dirByte, int32_t luma, int32_t* outDir,
                       int32_t* outStrength, int32_t* weights);
    void NLMWeights7x7Radius(const uint16_t* dist, const uint8_t* dirByte, int32_t luma, int32_t* outDir,
                             int32_t* outStrength, int32_t* weights, int32_t x, int32_t y);
    void NLMWeights5x5(const uint16_t* dist, const uint8_t* dirByte, int32_t luma, int32_t* outDir,
                       int32_t* outStrength, int32_t* weights);
    void NLMWeights5x5Radius(const uint16_t* dist, const uint8_t* dirByte, int32_t luma, int32_t* outDir,
                             int32_t* outStrength, int32_t* weights, int32_t x, int32_t y);
    void NLMWeights5x5YH(const uint16_t* dist, const uint8_t* dirByte, int32_t luma, int32_t* outDir,
                         int32_t* outStrength, int32_t* weights);
    // Also stores outStrength | outDir << 6 into *dirByte.
    void NLMWeights5x5YHRadius(const uint16_t* dist, uint8_t* dirByte, int32_t luma, int32_t* outDir,
                               int32_t* outStrength, int32_t* weights, int32_t x, int32_t y);
    void NLMWeights3x3Radius(const uint16_t* dist, const uint8_t* dirByte, int32_t luma, int32_t* outDir,
                             int32_t* outStrength, int32_t* weights, int32_t x, int32_t y);
    void NLMWeights5x5AbsDiff(const uint16_t* dist, const uint8_t* dirByte, int32_t luma, int32_t* outDir,
                              int32_t* outStrength, int32_t* weights, int32_t x, int32_t y);
    void NLMWeights5x5AbsDiffAlpha(const uint16_t* dist, int32_t luma, int32_t* weights, int32_t x, int32_t y);

    // Weights of the kernels after temporal fusion: the pixel's noise coefficient b (128 = 1)
    // scales the threshold; the radial gain applies inside when m_bRadiusGainEnable is 1. The
    // 5x5 member rewrites *dirByte with the new direction and strength.
    void NLMWeights7x7Fusion(const uint16_t* dist, uint8_t* dirByte, int32_t luma, int32_t b, int32_t* outDir,
                             int32_t* outStrength, int32_t* weights, int32_t x, int32_t y);
    void NLMWeights5x5Fusion(const uint16_t* dist, uint8_t* dirByte, int32_t luma, int32_t b, int32_t* outDir,
                             int32_t* outStrength, int32_t* weights, int32_t x, int32_t y);
    void NLMWeights3x3Fusion(const uint16_t* dist, uint8_t* dirByte, int32_t luma, int32_t b, int32_t* outDir,
                             int32_t* outStrength, int32_t* weights, int32_t x, int32_t y);

    // ---- Accumulation (read the window caches and m_nPixelNoise) -------------------------------
    void AccumulateYUV5x5(const int32_t* weights, int32_t dir, int32_t strength, int32_t* out, int32_t shift) const;
    void AccumulateYUV7x7(const int32_t* weights, int32_t dir, int32_t strength, int32_t* out, int32_t shift) const;
    void AccumulateYUVH5x5(const int32_t* weights, int32_t dir, int32_t strength, int32_t* out,
                           int32_t shift) const;
    void AccumulateYH5x5(const int32_t* weights, int32_t dir, int32_t strength, int32_t* out) const;
    void AccumulateYH7x7(const int32_t* weights, int32_t dir, int32_t strength, int32_t* out) const;
    int32_t AccumulateY7x7(const int32_t* weights, int32_t dir, int32_t strength) const;

    void AccumulateYUV5x5Ghost(const int32_t* weights, int32_t dir, int32_t strength, int32_t* out, int32_t v,
                               int32_t shift) const;
    void AccumulateYUV7x7Ghost(const int32_t* weights, int32_t dir, int32_t strength, int32_t* out, int32_t v,
                               int32_t shift) const;
    void AccumulateYUVH5x5Ghost(const int32_t* weights, int32_t dir, int32_t strength, int32_t* out, int32_t v,
                                int32_t shift) const;
    void AccumulateYUVH7x7Ghost(const int32_t* weights, int32_t dir, int32_t strength, int32_t* out, int32_t v,
                                int32_t shift) const;
    void AccumulateMultiChannel5x5Ghost(const int32_t* weights, int32_t dir, int32_t strength, int32_t* out,
                                        int32_t v) const;
    void AccumulateMultiChannel7x7Ghost(const int32_t* weights, int32_t dir, int32_t strength, int32_t* out,
                                        int32_t v) const;

    void AccumulateChannels7x7(const int32_t* weights, int32_t dir, int32_t strength, int32_t* out, int32_t n,
                               int32_t shift) const;
    void AccumulateChannels5x5(const int32_t* weights, int32_t dir, int32_t strength, int32_t* out, int32_t n,
                               int32_t shift) const;
    void AccumulateChannels7x7Ghost(const int32_t* weights, int32_t dir, int32_t strength, int32_t* out,
                                    int32_t v, int32_t n, int32_t shift) const;
    void AccumulateChannels5x5Ghost(const int32_t* weights, int32_t dir, int32_t strength, int32_t* out,
                                    int32_t v, int32_t n, int32_t shift) const;
    void AccumulateChannels7x7LumaAddBack(const int32_t* weights, int32_t dir, int32_t strength, int32_t* out,
                                          int32_t v, int32_t n) const;
    int32_t AccumulateY7x7LumaAddBack(const int32_t* weights, int32_t v, int32_t dir, int32_t strength) const;

    // ---- Row drivers (fill the window caches; rows: table of S row pointers, top first) --------
    void DNSYUV16Image2DRows(const int16_t* const* rows, const uint16_t* dist, uint8_t* dirRow, int16_t* out,
                             int dim, int width, int shift, int rowCoord);
    void DNSYUVH16Image2DRows(const int16_t* const* rows, const int16_t* const* hRows, const uint16_t* dist,
                              uint8_t* dirRow, uint8_t* const* outY, uint8_t* outUV, int dim, int width,
                              int rowCoord);
    void DNSYH16Image2DRows(const int16_t* const* rows, const int16_t* const* hRows, const uint16_t* dist,
                            uint8_t* dirRow, uint8_t* const* outY, int width, int rowCoord);
    void DNSYH16Image2D_5x5Rows(const int16_t* const* rows, const int16_t* const* hRows, const uint16_t* dist,
                                uint8_t* dirRow, uint8_t* const* outY, int width, int rowCoord);
    void DNSYUVH16Image2D_5x5Rows(const int16_t* const* rows, const int16_t* const* hRows, const uint16_t* dist,
                                  uint8_t* dirRow, uint8_t* const* outY, uint8_t* outUV, int dim, int width,
                                  int rowCoord);
    void DNSYImage2D_MapRows(const uint8_t* const* rows, const uint16_t* dist, uint8_t* dirRow, uint8_t* out,
                             int width, int rowCoord);

    // Rows after temporal fusion (noise-coefficient row beside the direction row; chroma bytes by
    // the rounding rule; luma as 2x2 blocks).
    void DNSYUVH16Image3DRows(const int16_t* const* rows, const int16_t* const* hRows, const uint16_t* dist,
                              uint8_t* dirRow, const uint8_t* noiseRow, uint8_t* const* outY, uint8_t* outUV, int dim,
                              int width, int rowCoord);
    void DNSYUVH16Image3D_7x7Rows(const int16_t* const* rows, const int16_t* const* hRows, const uint16_t* dist,
                                  uint8_t* dirRow, const uint8_t* noiseRow, uint8_t* const* outY, uint8_t* outUV,
                                  int width, int rowCoord);
    void DNSYUVH16Image3D_5x5Rows(const int16_t* const* rows, const int16_t* const* hRows, const uint16_t* dist,
                                  uint8_t* dirRow, const uint8_t* noiseRow, uint8_t* const* outY, uint8_t* outUV,
                                  int width, int rowCoord);
    void DNSYH16Image3D_5x5Rows(const int16_t* const* rows, const int16_t* const* hRows, const uint16_t* dist,
                                uint8_t* dirRow, const uint8_t* noiseRow, uint8_t* const* outY, uint8_t* outUV, int dim,
                                int width, int rowCoord);

    // Rows of the in-place kernels after fusion (ring of seven rows, direction codes rewritten).
    void DNSYUV16Image3DRows(const int16_t* const* rows, const uint16_t* dist, uint8_t* dirRow,
                             const uint8_t* noiseRow, int16_t* out, int dim, int width, int shift, int rowCoord);
    void DNSYUV16Image3D_LumaAddBackRows(const int16_t* const* rows, const uint16_t* dist, uint8_t* dirRow,
                                         const uint8_t* noiseRow, int16_t* out, int dim, int width, int shift,
                                         int rowCoord);
    // Rows of (Y, U, V) assembled from a Y image and a UV image; results split back into both.
    void DNSYUV16Image3D_LRows(const int16_t* const* rows, const uint16_t* dist, uint8_t* dirRow,
                               const uint8_t* noiseRow, int16_t* outY, int16_t* outUV, int width, int shift,
                               int rowCoord);
    // 8-bit luma after fusion through a distance map (direction codes read only).
    void DNSYImage3D_MapRows(const uint8_t* const* rows, const uint16_t* dist, const uint8_t* dirRow,
                             const uint8_t* noiseRow, uint8_t* out, int width, int rowCoord);

    // ---- Whole-image distance maps (49 channels, packed rows) ---------------------------------
    static bool BuildDistanceMaps7x7(const CYUV420Image& src, CBasicImageArray<unsigned short>& map);
    static bool BuildDistanceMaps7x7Gray(const CBasicImageArray<unsigned char>& src,
                                         CBasicImageArray<unsigned short>& map);
    static bool BuildDistanceMaps7x7Multi16(const CBasicImageArray<short>& src, CBasicImageArray<unsigned short>& map,
                                            int shift, int n);
    static bool BoxMeanDistanceMap3x3(CBasicImageArray<unsigned short>& map);
    static void MaxWithScaledImageU16(CBasicImageArray<unsigned short>& inout,
                                      const CBasicImageArray<unsigned short>& src, int factor);

    // ---- Two-dimensional kernels on 16-bit planes ----------------------------------------------
    bool RunDNSYUVH16Image2D_5x5(const CMultiChannelImage& main, const CBasicImageArray<short>& h,
                                 CGrayImage& dirMap, CYUV420Image& out, int minYNoise, int maxYNoise,
                                 const int* uvNoise, int alpha, int addBackY, int addBackUV, int addBackH,
                                 int hCoef);
    bool DNSYUVH16Image2D_5x5(const CMultiChannelImage& main, const CBasicImageArray<short>& h, CGrayImage& dirMap,
                              CYUV420Image& out, int hCoef);
    bool DNSYUV16Image2D_Map(CBasicImageArray<short>& img, const CBasicImageArray<unsigned short>& map,
                             CGrayImage& dirMap, int shift);
    bool DNSYUVH16Image2D_Map(const CBasicImageArray<short>& main, const CBasicImageArray<short>& h,
                              const CBasicImageArray<unsigned short>& map, CGrayImage& dirMap, CYUV420Image& out);
    bool DNSYH16Image2D_Map(const CBasicImageArray<short>& main, const CBasicImageArray<short>& h,
                            const CBasicImageArray<unsigned short>& map, CGrayImage& dirMap, CGrayImage& out);

    // ---- Ring kernels (patch distances computed row by row) -----------------------------------
    // In place; 1 to 3 channels; direction map rewritten. Region at least 4 x 5.
    bool DNSYUV16Image2D(CBasicImageArray<short>& img, CGrayImage& dirMap, int shift);
    // Y (1 or 3 channels) with H into a 2w x 2h YUV 4:2:0 image; hCoef > 0 adds the H distances.
    bool DNSYUVH16Image2D(const CBasicImageArray<short>& main, const CBasicImageArray<short>& h, CGrayImage& dirMap,
                          CYUV420Image& out, int hCoef);
    // One-channel Y with H into a 2w x 2h gray image (7x7 and 5x5 windows).
    bool DNSYH16Image2D(const CBasicImageArray<short>& main, const CBasicImageArray<short>& h, CGrayImage& dirMap,
                        CGrayImage& out, int hCoef);
    bool DNSYH16Image2D_5x5(const CBasicImageArray<short>& main, const CBasicImageArray<short>& h, CGrayImage& dirMap,
                            CGrayImage& out, int hCoef);
    // After temporal fusion: noise-coefficient map beside the direction map.
    bool DNSYUVH16Image3D(const CBasicImageArray<short>& main, const CBasicImageArray<short>& h,
                          CGrayImage& dirMap, const CGrayImage& noiseMap, CYUV420Image& out, int hCoef);
    bool DNSYUVH16Image3D_Map(const CBasicImageArray<short>& main, const CBasicImageArray<short>& h,
                              const CBasicImageArray<unsigned short>& map, CGrayImage& dirMap,
                              const CGrayImage& noiseMap, CYUV420Image& out);

    // ---- Temporal distances, smoothing and combine weights ----------------------------------
    // Distance rows hold m = n - 1 values per pixel (frame k at x * m + k - 1).
    static void TemporalSquaredDiffRows(const int16_t* const* rows, uint16_t* out, int step, int W, int n, int shift);
    static void TemporalSquaredDiffRows8(const uint8_t* const* rows, uint16_t* out, int W, int n);
    static void TemporalSquaredDiffRowsH(const int16_t* const* rows, uint16_t* out, int W, int n);
    // Fixed 9-tap (1, 2 x 7, 1) and 5-tap (2, 3, 6, 3, 2) smoothing; slot buffers interleave 9 (or
    // 5) slots per pixel: slot s of pixel x at (9x + s) * m; `slot` points at slot s of pixel 0.
    static void TemporalDistanceRowSum9(const uint16_t* in, uint32_t* slot, int m, int W);
    static void TemporalDistanceColumnSum9(const uint32_t* const* slots, uint16_t* out, int m, int W);
    static void TemporalDistanceRowSum5(const uint16_t* in, uint32_t* slot, int m, int W);
    static void TemporalDistanceColumnSum5(const uint32_t* const* slots, uint16_t* out, int m, int W);
    // Masked smoothing with half-width r (0..4) and mask total; a total of 0 gives 0.
    static void MaskedColumnSumU16(const uint16_t* in, uint32_t* out, int m, int rows, const int32_t* mask, int r,
                                   uint32_t total);
    static void MaskedColumnSumU32(const uint32_t* const* rows, uint16_t* out, int m, int nRows, const int32_t* mask,
                                   int r, uint32_t total);
    // New combine weights (0..128) of one pixel from its m distances, threshold T and blend b/16.
    static void TrimmedSum(const uint16_t* dist, uint8_t* weights, int m, int T, int b);

    // ---- Temporal fusion of a frame group (frames: n consecutive images, frame 0 fused in place) --
    bool TemporalFusionLevel(CMultiChannelImage* frames, CBasicImageArray<unsigned char>& weights, CGrayImage& noiseCoef,
                             int combineT, int prevCoef, int n, int shift);
    bool TemporalFusionLevelPre2D(CMultiChannelImage* frames, CMultiChannelImage* details,
                                  CBasicImageArray<unsigned char>& weights, CGrayImage& noiseCoef, int nFusionWinW,
                                  const int32_t* nFusionMask1D, int combineT, int prevCoef, int n, int shift);
    bool TemporalFusionLevel0(CMultiChannelImage* frames, CMultiChannelImage* h, CBasicImageArray<unsigned char>& weights,
                              CGrayImage& noiseCoef, int combineT, int prevCoef, int n, int hDistWeight);
    bool TemporalFusionLevel0Pre2D(CMultiChannelImage* frames, CMultiChannelImage* h, CMultiChannelImage* details,
                                   CMultiChannelImage* hDetails, CBasicImageArray<unsigned char>& weights,
                                   CGrayImage& noiseCoef, int nFusionWinW, const int32_t* nFusionMask1D, int combineT,
                                   int prevCoef, int n, int hDistWeight);
    // One output row of the fusion (row pointers per frame; frame 0's row is also the output).
    // hRows / hOut (level 0) and detailRows / hDetailRows (Pre2D forms) may be null when unused.
    void TemporalFuseRowsAny(const int16_t* const* rows, const int16_t* const* hRows, int16_t* hOut,
                             int16_t* const* detailRows, const int16_t* const* hDetailRows, const uint16_t* dist,
                             uint8_t* weightsRow, uint8_t* noiseRow, int16_t* out, int ch, int W, int n, int combineT,
                             int prevCoef, int shift, int yPos, bool pre2D);
    // Whole-image temporal distances (n - 1 channels, W x H of the reference) and masked smoothing.
    bool TemporalSquaredDiffImage(CMultiChannelImage* frames, CBasicImageArray<unsigned short>& out, int n, int shift);
    bool TemporalSquaredDiffImageH(CMultiChannelImage* frames, CBasicImageArray<unsigned short>& out, int n, int shift);
    bool TemporalSquaredDiffImageYUV8(CYUV420Image* frames, CBasicImageArray<unsigned short>& out, int n);
    bool TemporalSquaredDiffImageGray8(const CYUV420Image& reference, CGrayImage* others,
                                       CBasicImageArray<unsigned short>& out, int n);
    bool SmoothDistanceImageMasked(CBasicImageArray<unsigned short>& image, const int32_t* mask, int r);

    // Fusion from a distance image (n - 1 channels) and 8-bit weight maps.
    bool TemporalFusionFromMapPre2D(CMultiChannelImage* frames, CMultiChannelImage* details,
                                    const CBasicImageArray<unsigned short>& dist, CBasicImageArray<unsigned char>& weights,
                                    CGrayImage& noiseCoef, int combineT, int prevCoef, int n, int shift);
    bool TemporalFusionLevel0FromMapPre2D(CMultiChannelImage* frames, CMultiChannelImage* h, CMultiChannelImage* details,
                                          CMultiChannelImage* hDetails, const CBasicImageArray<unsigned short>& dist,
                                          CBasicImageArray<unsigned char>& weights, CGrayImage& noiseCoef, int combineT,
                                          int prevCoef, int n);
    bool TemporalFusionFromMapYUV8(const CYUV420Image& reference, CGrayImage* others, CGrayImage* details,
                                   const CBasicImageArray<unsigned short>& dist, CBasicImageArray<unsigned char>& weights,
                                   CGrayImage& noiseCoef, CYUV420Image& out, int combineT, int prevCoef, int n);
    void TemporalWeightRows8(const uint8_t* luma0, const uint16_t* dist, uint8_t* weightsRow, uint8_t* noiseRow, int W,
                             int n, int combineT, int yPos, int shift);
    bool TemporalWeightMap8(CBasicImageArray<unsigned char>* frames, CBasicImageArray<unsigned char>& weights,
                            CGrayImage& noiseCoef, int combineT, int n, int shift);
    bool TemporalWeightMap8_5x5(CBasicImageArray<unsigned char>* frames, CBasicImageArray<unsigned char>& weights,
                                CGrayImage& noiseCoef, int combineT, int n, int shift);
    bool FuseCells2x2FromWeights8(CBasicImageArray<unsigned char>* frames, const CBasicImageArray<unsigned char>& weights,
                                  int n);
    // Noise strength of the fusion at luma index v (0..255) and full-resolution position.
    int64_t FusionNoiseStrength(int32_t v, int combineT, int32_t x, int32_t y) const;

    // Pull frames 1..n-1 (members 0..M-2) toward the fused channel 0 by their combine weights.
    // False (nothing changed) for counts out of range or a weights image too small.
    bool UpdateFramesFromFused(CMultiChannelImage* frames, const CBasicImageArray<unsigned char>& weights, int n);
    bool UpdateGroupFramesFromFused(const CMultiChannelImage& fused, CMultiChannelImage* members,
                                    const CBasicImageArray<unsigned char>& weights, int M);

    // In-place kernels after fusion (1 to 6 channels, 1 to 3 for _Map; region at least 4 x 5,
    // 4 x 4 for _Map). _Map refuses other channel counts with nothing written.
    bool DNSYUV16Image3D(CBasicImageArray<short>& img, CGrayImage& dirMap, const CGrayImage& noiseMap, int shift);
    bool DNSYUV16Image3D_LumaAddBack(CBasicImageArray<short>& img, CGrayImage& dirMap, const CGrayImage& noiseMap,
                                     int shift);
    bool DNSYUV16Image3D_Map(CBasicImageArray<short>& img, const CBasicImageArray<unsigned short>& map,
                             CGrayImage& dirMap, const CGrayImage& noiseMap, int shift);
    bool DNSYUV16Image3D_L(CBasicImageArray<short>& yImg, CBasicImageArray<short>& uvImg, CGrayImage& dirMap,
                           const CGrayImage& noiseMap, int shift);
    bool RunDNSYImage3D_Map(CYUV420Image& img, const CGrayImage& dirMap, const CGrayImage& noiseMap, int minYNoise,
                            int maxYNoise, int aftFusionYNoiseCoef, int alpha, int addBackY);
    bool DNSYImage3D_Map(CYUV420Image& img, const CBasicImageArray<unsigned short>& map, const CGrayImage& dirMap,
                         const CGrayImage& noiseMap);

    // ---- Distance-map luma kernel ---------------------------------------------------------------
    bool RunDNSYImage2D_Map(CYUV420Image& img, CGrayImage& dirMap, int minYNoise, int maxYNoise, int alpha,
                            int addBackY);
    bool DNSYImage2D_Map(CYUV420Image& img, const CBasicImageArray<unsigned short>& map, CGrayImage& dirMap);

    // ---- Tuning fields from the denoise flow -----------------------------------------------------
    // Stores the fields that no kernel or wrapper writes from the flow's declared parameters:
    // luma noise table (nCurveGainList), direction coefficients (nDirCoef), add-back local gain,
    // radius gain settings, the centre of the full-resolution frame, the level's direction
    // weighting (nDirNLM) and the noise-coefficient threshold (nNoiseCoefTH). Fields without a
    // declared parameter stay as they are. False (nothing stored) for a level outside 0..3 or a
    // frame size that is not positive.
    bool SetTuningFromFlow(const CMultiFrameYUVDNSFilter& flow, int level, int frameWidth, int frameHeight);

    // ---- Parameter wrappers: store the parameter block, print one line, run one kernel ---------
    // Each refuses (log line, false, nothing stored) a Shift outside 0..15 and a missing UVNoise
    // pair; otherwise it returns the kernel's result.
    bool RunDNSYUV16Image2D(CMultiChannelImage& img, CGrayImage& dirMap, int minYNoise, int maxYNoise,
                            const int* uvNoise, int alpha, int addBackY, int addBackUV, int shift);
    bool RunDNSY16Image2D(CMultiChannelImage& img, CGrayImage& dirMap, int minYNoise, int maxYNoise, int alpha,
                          int addBackY, int shift);
    bool RunDNSYUV16Image3D(CMultiChannelImage& img, CGrayImage& dirMap, const CGrayImage& noiseMap, int minYNoise,
                            int maxYNoise, int aftFusionYNoiseCoef, int alpha, const int* uvNoise, int addBackY,
                            int addBackUV, int shift);
    bool RunDNSYUV16Image3D_L(CMultiChannelImage& yImg, CMultiChannelImage& uvImg, CGrayImage& dirMap,
                              const CGrayImage& noiseMap, int minYNoise, int maxYNoise, int aftFusionYNoiseCoef,
                              int alpha, const int* uvNoise, int addBackY, int addBackUV, int shift);
    bool RunDNSYUVH16Image2D(const CMultiChannelImage& main, const CBasicImageArray<short>& h, CGrayImage& dirMap,
                             CYUV420Image& out, int minYNoise, int maxYNoise, const int* uvNoise, int alpha,
                             int addBackY, int addBackUV, int addBackH, int hCoef);
    bool RunDNSYUVH16Image3D(const CMultiChannelImage& main, const CBasicImageArray<short>& h, CGrayImage& dirMap,
                             const CGrayImage& noiseMap, CYUV420Image& out, int minYNoise, int maxYNoise,
                             int aftFusionYNoiseCoef, const int* uvNoise, int alpha, int addBackY, int addBackUV,
                             int addBackH, int hCoef);
    bool RunDNSYH16Image2D(const CMultiChannelImage& main, const CBasicImageArray<short>& h, CGrayImage& dirMap,
                           CGrayImage& out, int minYNoise, int maxYNoise, int alpha, int addBackY, int addBackH,
                           int hCoef);
    bool RunDNSYH16Image2D_5x5(const CMultiChannelImage& main, const CBasicImageArray<short>& h, CGrayImage& dirMap,
                               CGrayImage& out, int minYNoise, int maxYNoise, int alpha, int addBackY, int addBackH,
                               int hCoef);

    // 8-bit wrappers: noise values shifted right by Shift (at least 1); Shift 0..9; the slot
    // kernels run through the virtual table.
    bool RunDNSYUV8Image2D(const CRGBYUVImage& src, CMultiChannelImage& level, CGrayImage& dirMap, int minYNoise,
                           int maxYNoise, int alpha, const int* uvNoise, int addBackY, int addBackUV, int shift);
    bool RunDNSYUV8Image2D_L(const CRGBYUVImage& src, CMultiChannelImage& level, CGrayImage& dirMap,
                             const CGrayImage& noiseMap, int minYNoise, int maxYNoise, int aftFusionYNoiseCoef,
                             int alpha, const int* uvNoise, int addBackY, int addBackUV, int shift);

    // ---- Y4UV cell kernels (cells of a 2x2 luma block and one U, V pair; 2w x 2h outputs) ------
    // Cell rows follow the image's stride; maps are one byte a cell, as wide as the cell grid (rows
    // as above). Each kernel refuses (log line, false, nothing written) a cell size other than 4
    // or 6, a region below its minimum, maps without a row or narrower than the grid and missing
    // memory.
    // Cell distances of the centre row: rows is the middle of five row pointers (dy = -2..2);
    // 25 entries a cell, (sum of the four squared (or absolute) luma differences) >> 2.
    static void Y4UVCellDistance5x5(const uint8_t* const* rows, uint16_t* dist, int step, int w);
    static void Y4UVCellAbsDiff5x5(const uint8_t* const* rows, uint16_t* dist, int step, int w);
    // Wrapper of slot 3: stores the parameter block, prints two lines, runs slot 3 virtually.
    bool DNSY4UVImage2D_5x5(const CY4UVImage& in, CGrayImage& dirMap, const CGrayImage& noiseMap,
                            const CGrayImage& flatMap, CYUV420Image& out, int minYNoise, int maxYNoise,
                            int fusionCoef, const int* uvNoise, int alpha, int addBackY, int addBackUV);
    bool RunDNSY4UVImage3D_5x5(const CY4UVImage& in, CGrayImage& dirMap, const CGrayImage& noiseMap,
                               CYUV420Image& out, int minYNoise, int maxYNoise, int fusionCoef, const int* uvNoise,
                               int alpha, int addBackY, int addBackUV);
    bool DNSY4UVImage3D_5x5(const CY4UVImage& in, CGrayImage& dirMap, const CGrayImage& noiseMap,
                            CYUV420Image& out);
    bool RunDNSY4UVImage2D_5x5NoDir(const CY4UVImage& in, const CGrayImage& dirMap, CYUV420Image& out,
                                    int minYNoise, int maxYNoise, const int* uvNoise, int alpha, int addBackY,
                                    int addBackUV);
    bool RunDNSY4UVImage2D_5x5Dir(const CY4UVImage& in, const CGrayImage& dirMap, const CGrayImage& flatMap,
                                  CYUV420Image& out, int minYNoise, int maxYNoise, const int* uvNoise, int alpha,
                                  int addBackY, int addBackUV);
    bool DNSY4UVImage2D_5x5NoDir(const CY4UVImage& in, const CGrayImage& dirMap, CYUV420Image& out);
    bool DNSY4UVImage2D_5x5Dir(const CY4UVImage& in, const CGrayImage& dirMap, const CGrayImage& flatMap,
                               CYUV420Image& out);
    bool RunDNSY4UVImage2D_5x5AbsDiffDir(const CY4UVImage& in, const CGrayImage& dirMap, CYUV420Image& out,
                                         int minYNoise, int maxYNoise, const int* uvNoise, int alpha, int addBackY,
                                         int addBackUV);
    bool DNSY4UVImage2D_5x5AbsDiffDir(const CY4UVImage& in, const CGrayImage& dirMap, CYUV420Image& out);
    bool RunDNSY4UVImage2D_5x5AbsDiffAlpha(const CY4UVImage& in, CYUV420Image& out, int minYNoise, int maxYNoise,
                                           const int* uvNoise, int alpha, int addBackY, int addBackUV);
    bool DNSY4UVImage2D_5x5AbsDiffAlpha(const CY4UVImage& in, CYUV420Image& out);
    // One cell row: rows5 are the five gather slots of window rows 0..4 (cell x at 5 * dim * x),
    // dist the row's 25 patch distances a cell, output rows 2y, 2y + 1 and chroma row y.
    void DNSY4UVRow2D_L_5x5(const uint8_t* const* rows5, const uint16_t* dist, uint8_t* dirRow,
                            const uint8_t* noiseRow, const uint8_t* flatRow, uint8_t* yRow0, uint8_t* yRow1,
                            uint8_t* uvRow, int dim, int w, int y2);
    void DNSY4UVRow3D_5x5(const uint8_t* const* rows5, const uint16_t* dist, uint8_t* dirRow,
                          const uint8_t* noiseRow, uint8_t* yRow0, uint8_t* yRow1, uint8_t* uvRow, int dim, int w,
                          int y2);
    void DNSY4UVRow2D_5x5NoDir(const uint8_t* const* rows5, const uint16_t* dist, const uint8_t* dirRow,
                               uint8_t* yRow0, uint8_t* yRow1, uint8_t* uvRow, int dim, int w, int y2);
    void DNSY4UVRow2D_5x5Dir(const uint8_t* const* rows5, const uint16_t* dist, const uint8_t* dirRow,
                             const uint8_t* flatRow, uint8_t* yRow0, uint8_t* yRow1, uint8_t* uvRow, int dim, int w,
                             int y2);
    void DNSY4UVRow2D_5x5AbsDiffDir(const uint8_t* const* rows5, const uint16_t* dist, const uint8_t* dirRow,
                                    uint8_t* yRow0, uint8_t* yRow1, uint8_t* uvRow, int dim, int w, int y2);
    void DNSY4UVRow2D_5x5AbsDiffAlpha(const uint8_t* const* rows5, const uint16_t* dist, uint8_t* yRow0,
                                      uint8_t* yRow1, uint8_t* uvRow, int dim, int w, int y2);
    // Cell filters over m_nWindowY4UV5x5: out = Y0..Y3, U, V of the filtered cell. All-zero luma
    // (or chroma) weights keep the centre's values.
    void NLMFilterCell5x5(const int32_t* weights, int32_t dir, int32_t strength, int32_t* out, int dim) const;
    void NLMFilterCell5x5Ghost(const int32_t* weights, int32_t dir, int32_t strength, int32_t* out,
                               int32_t noiseCoef, int dim) const;
    void NLMFilterCell5x5Alpha(const int32_t* weights, int32_t* out, int dim) const;

    // 7x7 window of cells (region at least 4 x 7 cells); the direction map is only read.
    static void Y4UVCellDistance7x7(const uint8_t* const* rows, uint16_t* dist, int step, int w);
    bool RunDNSY4UVImage2D_7x7(const CY4UVImage& in, const CGrayImage& dirMap, CYUV420Image& out, int minYNoise,
                               int maxYNoise, const int* uvNoise, int alpha, int addBackY, int addBackUV);
    bool DNSY4UVImage2D_7x7(const CY4UVImage& in, const CGrayImage& dirMap, CYUV420Image& out);
    // Lowers the ghost add-backs to the plain ones (a negative value stays negative).
    bool RunDNSY4UVImage3D_7x7(const CY4UVImage& in, CGrayImage& dirMap, const CGrayImage& noiseMap,
                               CYUV420Image& out, int minYNoise, int maxYNoise, int fusionCoef, const int* uvNoise,
                               int alpha, int addBackY, int addBackUV);
    bool DNSY4UVImage3D_7x7(const CY4UVImage& in, CGrayImage& dirMap, const CGrayImage& noiseMap,
                            CYUV420Image& out);
    void DNSY4UVRow2D_7x7(const uint8_t* const* rows7, const uint16_t* dist, const uint8_t* dirRow, uint8_t* yRow0,
                          uint8_t* yRow1, uint8_t* uvRow, int dim, int w, int y2);
    void DNSY4UVRow3D_7x7(const uint8_t* const* rows7, const uint16_t* dist, uint8_t* dirRow,
                          const uint8_t* noiseRow, uint8_t* yRow0, uint8_t* yRow1, uint8_t* uvRow, int dim, int w,
                          int y2);
    // Cell filters over m_nWindowY4UV7x7 (luma weights shaped by m_nDirCoef). The ghost form puts
    // the add-backs on the line through (thr, plain) and (128, ghost) for every coefficient.
    void NLMFilterCell7x7(const int32_t* weights, int32_t dir, int32_t strength, int32_t* out, int dim) const;
    void NLMFilterCell7x7Ghost(const int32_t* weights, int32_t dir, int32_t strength, int32_t* out,
                               int32_t noiseCoef, int dim) const;

    // 3x3 window of cells (region at least 2 x 3 cells); maps only read; flat cells copied.
    // Distance of every cell of the centre row to cell x + dx (reflected) of the other row, at
    // dist[x * distStride]; the window form writes every offset of an n x n window but the centre.
    static void Y4UVCellDistanceOffset(const uint8_t* centreRow, const uint8_t* otherRow, uint16_t* dist, int dx,
                                       int step, int w, int distStride);
    static void Y4UVCellAbsDiffOffset(const uint8_t* centreRow, const uint8_t* otherRow, uint16_t* dist, int dx,
                                      int step, int w, int distStride);
    static void Y4UVCellDistanceWindow(const uint8_t* const* rows, uint16_t* dist, int step, int w, int n);
    bool RunDNSY4UVImage3D_3x3(const CY4UVImage& in, const CGrayImage& dirMap, const CGrayImage& noiseMap,
                               const CGrayImage& flatMap, CYUV420Image& out, int minYNoise, int maxYNoise,
                               int fusionCoef, const int* uvNoise, int alpha, int addBackY, int addBackUV);
    bool RunDNSY4UVImage2D_3x3(const CY4UVImage& in, const CGrayImage& dirMap, const CGrayImage& flatMap,
                               CYUV420Image& out, int minYNoise, int maxYNoise, const int* uvNoise, int alpha,
                               int addBackY, int addBackUV);
    bool DNSY4UVImage3D_3x3(const CY4UVImage& in, const CGrayImage& dirMap, const CGrayImage& noiseMap,
                            const CGrayImage& flatMap, CYUV420Image& out);
    bool DNSY4UVImage2D_3x3(const CY4UVImage& in, const CGrayImage& dirMap, const CGrayImage& flatMap,
                            CYUV420Image& out);
    // noiseRow null: the single-frame weights and cell filter.
    void DNSY4UVRow3D_3x3(const uint8_t* const* rows3, const uint16_t* dist, const uint8_t* dirRow,
                          const uint8_t* noiseRow, const uint8_t* flatRow, uint8_t* yRow0, uint8_t* yRow1,
                          uint8_t* uvRow, int dim, int w, int y2);
    void DNSY4UVRow2D_3x3(const uint8_t* const* rows3, const uint16_t* dist, const uint8_t* dirRow,
                          const uint8_t* flatRow, uint8_t* yRow0, uint8_t* yRow1, uint8_t* uvRow, int dim, int w,
                          int y2);
    // Cell filters over m_nWindowY4UV3x3; shaped weights serve luma and chroma.
    void NLMFilterCell3x3(const int32_t* weights, int32_t dir, int32_t strength, int32_t* out, int dim) const;
    void NLMFilterCell3x3Ghost(const int32_t* weights, int32_t dir, int32_t strength, int32_t* out,
                               int32_t noiseCoef, int dim) const;

    // ---- Ghost-aware temporal blend of frame groups ------------------------------------------
    // ref: one-channel 16-bit reference (at least 5 x 8), filtered in place with groups - 1
    // further group images of its geometry (groups 1..16; level 0: 1..4 with three-channel
    // companions blended alike, shift 1); weightMap keeps each pixel's group weights between
    // calls (reset to zeros, and prevCoef ignored, when it does not fit); noiseMap is the
    // reference's noise coefficient, rewritten. False with a log line, nothing changed, for
    // inputs that do not fit or missing memory.
    bool GhostTemporalBlendYUV(CMultiChannelImage& ref, CMultiChannelImage* groups,
                               CBasicImageArray<unsigned char>& weightMap, CGrayImage& noiseMap, int combineT,
                               int prevCoef, int groupCount, int shift);
    bool GhostTemporalBlendYUV_Level0(CMultiChannelImage& ref, CMultiChannelImage& refCompanion,
                                      CMultiChannelImage* groups, CMultiChannelImage* companions,
                                      CBasicImageArray<unsigned char>& weightMap, CGrayImage& noiseMap, int combineT,
                                      int prevCoef, int groupCount);
    // One row: rows[0] the reference row, rows[k] group image k; dist the n = groups - 1 patch
    // distances a pixel; yPos the full-resolution row of the radial gain.
    void GhostBlendRow(const int16_t* const* rows, const uint16_t* dist, uint8_t* weightRow, uint8_t* noiseRow,
                       int16_t* outRow, int W, int groups, int combineT, int prevCoef, int shift, int yPos);
    void GhostBlendRowLevel0(const int16_t* const* rows, const int16_t* const* companionRows, const uint16_t* dist,
                             uint8_t* weightRow, uint8_t* noiseRow, int16_t* outRow, int16_t* outCompanionRow, int W,
                             int groups, int combineT, int prevCoef, int yPos);
    void GhostBlendRowAny(const int16_t* const* rows, const int16_t* const* companionRows, const uint16_t* dist,
                          uint8_t* weightRow, uint8_t* noiseRow, int16_t* outRow, int16_t* outCompanionRow, int W,
                          int groups, int combineT, int prevCoef, int shift, int yPos);

    // ---- Further helpers --------------------------------------------------------------------
    // Luma-only entry of the in-place 16-bit multi-frame kernel: stores the block (fusion noise,
    // ghost luma add-back lowered), prints one line. Shift 0..15, else false before any store.
    bool RunDNSY16Image3D(CMultiChannelImage& img, CGrayImage& dirMap, const CGrayImage& ghostMap, int minYNoise,
                          int maxYNoise, int aftFusionYNoiseCoef, int alpha, int addBackY, int shift);
    // Entry of the 8-bit luma multi-frame kernel: noise bounds shifted down by Shift (at least 1),
    // fusion noise from those, ghost luma add-back lowered, one line printed with the caller's
    // bounds; result gets the filtered luma << Shift added. Shift 0..9, else false before any store.
    bool RunDNSY8Image3D(const CGrayImage& luma, CMultiChannelImage& result, CGrayImage& dirMap,
                         const CGrayImage& ghostMap, int minYNoise, int maxYNoise, int aftFusionYNoiseCoef, int alpha,
                         int addBackY, int shift);
    // Chunk i (len bytes at src + i * len) to dst + i * step; nothing for count or len <= 0.
    static void CopyStridedChunks(const uint8_t* src, uint8_t* dst, int count, int len, int step);
    // One byte a pixel, region the whole map: the radius gain (64 = unit, 64..255) at the
    // full-resolution position (x << stepShift, y << stepShift); the luma noise of channel 0 of
    // the plane's region (samples >> shift) from the noise table, 0..255. False with a log line
    // for bad sizes or shifts and a failed allocation (the map then has no buffer).
    bool BuildRadiusGainMap(CGrayImage& map, int width, int height, int stepShift) const;
    bool BuildYNoiseMap(const CMultiChannelImage& plane, CGrayImage& map, int shift) const;
    bool RunDNSYUV8Image2D_5x5(const CRGBYUVImage& src, CMultiChannelImage& level, CGrayImage& dirMap, int minYNoise,
                               int maxYNoise, int alpha, const int* uvNoise, int addBackY, int addBackUV, int shift);
    bool RunDNSYUV8Image2D_5x5UpWeights(const CRGBYUVImage& src, CMultiChannelImage& level, CGrayImage& dirMap,
                                        CMultiChannelImage& upWeights, int minYNoise, int maxYNoise, int alpha,
                                        const int* uvNoise, int addBackY, int addBackUV, int shift);

    // ---- 8-bit 7x7 Y, U, V row operations ---------------------------------------------------------
    // One output row y of slot 0: rows[0..6] are the 3-byte source rows y - 3 .. y + 3 (mirrored),
    // dist the 49 patch distances per pixel, out the row of the 16-bit remainder (results added
    // with wrap), dirRow read and rewritten; rowCoord is y << shift.
    void DNSYUV8Image2DRows(const uint8_t* const* rows, const uint16_t* dist, uint8_t* dirRow, int16_t* out,
                            int width, int shift, int rowCoord);
    // The same for slot 1: weights after fusion, steered by the noise-coefficient row.
    void DNSYUV8Image2D_LRows(const uint8_t* const* rows, const uint16_t* dist, uint8_t* dirRow,
                              const uint8_t* noiseRow, int16_t* out, int width, int shift, int rowCoord);

    // ---- 8-bit 5x5 Y, U, V filter ----------------------------------------------------------------
    // As slot 2, and the 25 weights of every pixel, interpolated to the four finer-level pixels
    // that cover it, go to a 2w x 2h x 25 image sized here (its pool buffer counted in the usage
    // counters). False, nothing filtered, when that buffer cannot be had.
    bool DNSYUV8Image2D_5x5UpWeights(const CRGBYUVImage& src, CGrayImage& dirMap, CMultiChannelImage& out,
                                     CMultiChannelImage& upWeights, int shift);
    // One output row: rows[0..4] are the 3-byte source rows y - 2 .. y + 2 (mirrored), dist the 25
    // patch distances per pixel, out the row of the 16-bit remainder (results added with wrap).
    void DNSYUV8Image2D_5x5Rows(const uint8_t* const* rows, const uint16_t* dist, uint8_t* dirRow, int16_t* out,
                                int width, int shift, int rowCoord);
    // The same, also writing four up-sampled weight windows per pixel through weightRows[0..1]
    // (finer rows 2y and 2y + 1), each pointer advanced by 50 samples per pixel.
    void DNSYUV8Image2D_5x5UpWeightsRows(const uint8_t* const* rows, const uint16_t* dist, uint8_t* dirRow,
                                         int16_t* out, int16_t** weightRows, int width, int shift, int rowCoord);
    // 25 weights (5 x 5) to the 8 x 8 grid of the 1/4 and 3/4 node positions.
    static void UpsampleWeights5x5To8x8(const int32_t* weights, int16_t* grid);
    // The grid's 5x5 windows of the four finer pixels: rows 1..5 / 2..6, columns 1..5 then 2..6.
    static void UpsampleWeights5x5Quad(const int32_t* weights, int16_t** pair);
    // dst[n*i + j] = src[(firstRow + i) * step + firstCol + j].
    static void CopyBlock16(const int16_t* src, int16_t* dst, int step, int n, int firstRow, int firstCol);

    // ---- Multi-frame NLM of the fused full-resolution low band and its detail bands ----------
    // Luma plane (1 channel) with a chroma plane (U, V) and the H bands (3 channels) into a
    // 2w x 2h YUV 4:2:0 frame; hCoef > 0 raises the luma patch distances to the scaled H ones.
    // An output already 2w x 2h, semi-planar with strides of at least 2w, is written in place;
    // otherwise it gets a new buffer (left empty, false, when that fails). False with a log line,
    // nothing written, for planes or maps that do not fit, or a region below 4 x 5 (7x7) or
    // 3 x 4 (5x5). The 7x7 form only reads the direction map; the 5x5 forms rewrite it.
    bool DNSYUVH16Image3D_7x7(const CBasicImageArray<short>& y, const CBasicImageArray<short>& uv,
                              const CBasicImageArray<short>& h, CGrayImage& dirMap, const CGrayImage& noiseMap,
                              CYUV420Image& out, int hCoef);
    bool DNSYUVH16Image3D_5x5(const CBasicImageArray<short>& y, const CBasicImageArray<short>& uv,
                              const CBasicImageArray<short>& h, CGrayImage& dirMap, const CGrayImage& noiseMap,
                              CYUV420Image& out, int hCoef);
    // The same from one interleaved Y, U, V image (exactly 3 channels).
    bool DNSYH16Image3D_5x5(const CBasicImageArray<short>& low, const CBasicImageArray<short>& h, CGrayImage& dirMap,
                            const CGrayImage& noiseMap, CYUV420Image& out, int hCoef);
    bool RunDNSYUVH16Image3D_7x7(const CMultiChannelImage& y, const CBasicImageArray<short>& uv,
                                 const CBasicImageArray<short>& h, CGrayImage& dirMap, const CGrayImage& noiseMap,
                                 CYUV420Image& out, int minYNoise, int maxYNoise, int aftFusionYNoiseCoef,
                                 const int* uvNoise, int alpha, int addBackY, int addBackUV, int addBackH, int hCoef);
    bool RunDNSYUVH16Image3D_5x5(const CMultiChannelImage& y, const CBasicImageArray<short>& uv,
                                 const CBasicImageArray<short>& h, CGrayImage& dirMap, const CGrayImage& noiseMap,
                                 CYUV420Image& out, int minYNoise, int maxYNoise, int aftFusionYNoiseCoef,
                                 const int* uvNoise, int alpha, int addBackY, int addBackUV, int addBackH, int hCoef);
    bool RunDNSYH16Image3D_5x5(const CMultiChannelImage& low, const CBasicImageArray<short>& h, CGrayImage& dirMap,
                               const CGrayImage& noiseMap, CYUV420Image& out, int minYNoise, int maxYNoise,
                               int aftFusionYNoiseCoef, const int* uvNoise, int alpha, int addBackY, int addBackUV,
                               int addBackH, int hCoef);

    // ---- 8-bit multi-frame kernels (after temporal fusion) --------------------------------------
    // The filtered 8-bit level, shifted left by shift (chroma minus 128 first), is added with
    // 16-bit wrap to the Y remainder (1 channel) and the U, V remainder (2 channels); weights and
    // add-backs follow the noise-coefficient map; the direction map is rewritten. False with a log
    // line, nothing written, for a source of the wrong channel count (3, or 1 for the luma forms)
    // or below 4 x 7 (7x7) / 3 x 5 (5x5), outputs that do not cover it, maps narrower than it, a
    // shift outside 0..9 or missing scratch. Rows split over the team.
    bool DNSYUV8Image3D_L(const CRGBYUVImage& src, CGrayImage& dirMap, const CGrayImage& noiseMap,
                          CMultiChannelImage& yOut, CMultiChannelImage& uvOut, int shift);
    bool DNSYUV8Image3D_5x5(const CRGBYUVImage& src, CGrayImage& dirMap, const CGrayImage& noiseMap,
                            CMultiChannelImage& yOut, CMultiChannelImage& uvOut, int shift);
    bool DNSY8Image3D(const CBasicImageArray<unsigned char>& src, CGrayImage& dirMap, const CGrayImage& noiseMap,
                      CMultiChannelImage& yOut, int shift);
    bool DNSY8Image3D_5x5(const CBasicImageArray<unsigned char>& src, CGrayImage& dirMap, const CGrayImage& noiseMap,
                          CMultiChannelImage& yOut, int shift);
    // One output row each: rows = the 2R + 1 source rows around y (mirrored), dist = the row's
    // patch distances; rowCoord = y << shift.
    void DNSYUV8Image3D_LRows(const uint8_t* const* rows, const uint16_t* dist, uint8_t* dirRow,
                              const uint8_t* noiseRow, int16_t* yOut, int16_t* uvOut, int width, int shift,
                              int rowCoord);
    void DNSYUV8Image3D_5x5Rows(const uint8_t* const* rows, const uint16_t* dist, uint8_t* dirRow,
                                const uint8_t* noiseRow, int16_t* yOut, int16_t* uvOut, int width, int shift,
                                int rowCoord);
    void DNSY8Image3DRows(const uint8_t* const* rows, const uint16_t* dist, uint8_t* dirRow, const uint8_t* noiseRow,
                          int16_t* yOut, int width, int shift, int rowCoord);
    void DNSY8Image3D_5x5Rows(const uint8_t* const* rows, const uint16_t* dist, uint8_t* dirRow,
                              const uint8_t* noiseRow, int16_t* yOut, int width, int shift, int rowCoord);
    bool RunDNSYUV8Image3D_L(const CRGBYUVImage& src, CMultiChannelImage& yImg, CMultiChannelImage& uvImg,
                             CGrayImage& dirMap, const CGrayImage& noiseMap, int minYNoise, int maxYNoise,
                             int aftFusionYNoiseCoef, int alpha, const int* uvNoise, int addBackY, int addBackUV,
                             int shift);
    bool RunDNSYUV8Image3D_5x5(const CRGBYUVImage& src, CMultiChannelImage& yImg, CMultiChannelImage& uvImg,
                               CGrayImage& dirMap, const CGrayImage& noiseMap, int minYNoise, int maxYNoise,
                               int aftFusionYNoiseCoef, int alpha, const int* uvNoise, int addBackY, int addBackUV,
                               int shift);

    // ---- 8-bit accumulation for a channel count (1 to 3; out[0..n-1]) -------------------------
    // For n = 3 they give what AccumulateYUV7x7Ghost / AccumulateYUV7x7 / AccumulateYUV5x5Ghost /
    // AccumulateYUV5x5 give (noise-coefficient threshold below 128); at a threshold of 128 the
    // ghost forms take add-back 0. False (logged, nothing written) for n outside 1..3.
    bool AccumulateYUV7x7GhostN(const int32_t* weights, int32_t dir, int32_t strength, int32_t* out, int32_t m,
                                int32_t n, int32_t shift) const;
    bool AccumulateYUV7x7N(const int32_t* weights, int32_t dir, int32_t strength, int32_t* out, int32_t n,
                           int32_t shift) const;
    bool AccumulateYUV5x5GhostN(const int32_t* weights, int32_t dir, int32_t strength, int32_t* out, int32_t m,
                                int32_t n, int32_t shift) const;
    bool AccumulateYUV5x5N(const int32_t* weights, int32_t dir, int32_t strength, int32_t* out, int32_t n,
                           int32_t shift) const;
    // Ghost-ramped luma of the 8-bit luma windows (m_nWindowY, m_nWindowY5x5), 0..255; an
    // add-back above 15 returns the centre.
    int32_t AccumulateY7x7Ghost(const int32_t* weights, int32_t dir, int32_t strength, int32_t m) const;
    int32_t AccumulateY5x5Ghost(const int32_t* weights, int32_t dir, int32_t strength, int32_t m) const;

    // ---- 16-bit Y, U, V with a 5x5 window, in place --------------------------------------------
    // Interleaved Y, U, V image (exactly 3 channels, at least 3 x 4), or after fusion a luma image
    // (1 channel) with a U, V image (2 channels) and the noise-coefficient map; the direction map
    // is rewritten. False with a log line, nothing written, for images or maps that do not fit, a
    // shift outside 0..15 or missing scratch. Rows split over the team.
    bool DNSYUV16Image2D_5x5(CBasicImageArray<short>& img, CGrayImage& dirMap, int shift);
    bool DNSYUV16Image3D_5x5(CBasicImageArray<short>& yImg, CBasicImageArray<short>& uvImg, CGrayImage& dirMap,
                             const CGrayImage& noiseMap, int shift);
    // Rows: rows[0..4] = Y, U, V triple rows y - 2 .. y + 2 (mirrored), unfiltered.
    void DNSYUV16Image2D_5x5Rows(const int16_t* const* rows, const uint16_t* dist, uint8_t* dirRow, int16_t* out,
                                 int width, int shift, int rowCoord);
    void DNSYUV16Image3D_5x5Rows(const int16_t* const* rows, const uint16_t* dist, uint8_t* dirRow,
                                 const uint8_t* noiseRow, int16_t* yOut, int16_t* uvOut, int width, int shift,
                                 int rowCoord);
    bool RunDNSYUV16Image2D_5x5(CMultiChannelImage& img, CGrayImage& dirMap, int minYNoise, int maxYNoise, int alpha,
                                const int* uvNoise, int addBackY, int addBackUV, int shift);
    bool RunDNSYUV16Image3D_5x5(CMultiChannelImage& yImg, CMultiChannelImage& uvImg, CGrayImage& dirMap,
                                const CGrayImage& noiseMap, int minYNoise, int maxYNoise, int aftFusionYNoiseCoef,
                                int alpha, const int* uvNoise, int addBackY, int addBackUV, int shift);

    // ---- Fields, in declaration order; all 0 on construction ----------------------------------
    int32_t m_nPixelNoise = 0;
    int32_t m_nWindow7x7[7][7][6] = {};
    int32_t m_nWindow5x5[5][5][6] = {};
    int32_t m_nWindowY[7][7] = {};
    int32_t m_nWindowY5x5[5][5] = {};
    int32_t m_nWindowY4UV7x7[7][7][6] = {};
    int32_t m_nWindowY4UV5x5[5][5][6] = {};
    int32_t m_nWindowY4UV3x3[3][3][6] = {};
    // Parameter block.
    int32_t m_nMaxY = 0;
    int32_t m_nMinYNoise = 0;
    int32_t m_nMaxYNoise = 0;
    int32_t m_nAlpha = 0;
    int32_t m_nUVNoiseRecip[2] = {};
    int32_t m_nUVNoise[2] = {};
    int32_t m_nAddBackYCoef = 0;
    int32_t m_nAddBackUVCoef = 0;
    int32_t m_nAddBackHCoef = 0;
    // Tuning fields.
    int32_t m_nGhostAddBackYTable[256] = {};
    int32_t m_nGhostAddBackUVTable[256] = {};
    int32_t m_nFusionMinYNoise = 0;
    int32_t m_nFusionMaxYNoise = 0;
    int32_t m_nLumaNoiseTable[9] = {};
    int32_t m_nDirCoef[3] = {};
    int32_t m_nDirThreCoef = 0;
    bool m_bDirSmoothEnable = false;
    bool m_bAddBackLocalGainEnable = false;
    int32_t m_nNoiseCoefThre = 0;
    int32_t m_nTemporalNoiseBias = 0;
    bool m_bNoiseCoefAddBackEnable = false;
    int32_t m_nUVWCoef = 0;
    int32_t m_nGhostAddBack[3] = {};
    int32_t m_nFlatThreshold = 0;
    int32_t m_bDirWeightEnable = 0;
    int32_t m_nCenterX = 0;
    int32_t m_nCenterY = 0;
    int32_t m_bRadiusGainEnable = 0;
    int32_t m_nRadiusT[2] = {};
    int32_t m_nRadiusGainSlope[3] = {};
    int32_t m_nR2Shift = 0;
    bool m_bFrameWeightEnable = false;
    int32_t m_nFrameWeight[15] = {};
    // Factors of the frames of a group; the group blend reads images 1 to 15.
    int32_t m_nGroupFrameWeight[15] = {};
};

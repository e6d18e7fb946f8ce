// Row-parallel NLM filter: the filter object the multi-frame YUV denoise flow builds. It
// overrides the four virtual operations of CNLMDNSFilter7x7 with forms whose rows are split over
// a thread team (each member filters a contiguous band with scratch of its own) and adds a fifth
// operation. The parallel operations follow their own per-pixel and per-cell rules (distances
// divided by 3 twice, a bit-exact reciprocal estimate for the Y4UV means), so their results differ
// slightly from the serial kernels of the base; they do not depend on the team size.
//
// The operations read the parameter block and never write the object, except operation 3, which
// rewrites the per-coefficient add-back tables before its team starts: one object serves one call
// at a time.
#pragma once

#include <cstdint>

#include "fuse/denoise/NLMDNSFilter7x7.h"

class CNLMDNSFilter7x7Opt : public CNLMDNSFilter7x7 {
public:
    // Operations 0 and 1: 7x7 window on an 8-bit Y, U, V source (3 channels, region at least
    // 4 x 1); results times 2^shift (chroma minus 128) added to the 3-channel 16-bit accumulator,
    // the state map rewritten. Operation 1 steers the threshold by the noise-coefficient map.
    // Sums are exact in 64 bits (128 where needed) for every shift 0..31. False with a log line,
    // nothing written, for images that do not cover the region, a shift outside 0..31 or one that
    // moves the region's pixel positions past 32 bits, or missing scratch.
    bool DNSYUV8Image2D(const CRGBYUVImage& src, CGrayImage& dirMap, CMultiChannelImage& out, int shift) override;
    bool DNSYUV8Image2D_L(const CRGBYUVImage& src, CGrayImage& dirMap, CMultiChannelImage& out,
                          const CGrayImage& noiseMap, int shift) override;
    // Operation 2: 5x5 window; shift 2 runs the parallel path (region at least 3 x 1), every other
    // shift the serial kernel of the base.
    bool DNSYUV8Image2D_5x5(const CRGBYUVImage& src, CGrayImage& dirMap, CMultiChannelImage& out, int shift) override;
    bool DNSYUV8Image2D_5x5Parallel(const CRGBYUVImage& src, CGrayImage& dirMap, CMultiChannelImage& out, int shift);
    // Operations 3 and 4: Y4UV cells (4 or 6 bytes, region at least 3 x 1 cells) into a 2w x 2h
    // YUV 4:2:0 output; the maps are only read; cells whose flat byte is below m_nFlatThreshold
    // are copied. Operation 3 first fills the per-coefficient add-back tables.
    bool DNSY4UVImage2D_L_5x5(const CY4UVImage& in, CGrayImage& dirMap, const CGrayImage& noiseMap,
                              const CGrayImage& flatMap, CYUV420Image& out) override;
    virtual bool DNSY4UVImage2D_L_5x5_NoGuide(const CY4UVImage& in, const CGrayImage& dirMap, const CGrayImage& flatMap,
                                              CYUV420Image& out);

    // ---- Per-pixel step of operations 0 to 2 ------------------------------------------------
    // Noise gain of a pixel of luma yc at (x, y) of the region: e = (g1 * g2) >> 7, + 64 first
    // when rounded (operation 1).
    int32_t PixelNoiseGainOpt(int32_t yc, int32_t x, int32_t y, int shift, bool rounded) const;
    // Threshold (at least 1) with direction d and strength s from the four directional distances
    // A, the pixel's state byte and its noise gain; the fusion form also takes the
    // noise-coefficient byte L.
    int32_t SelectDirectionThresholdOpt(const int32_t* A, int32_t stateByte, int32_t e, int32_t* d, int32_t* s) const;
    int32_t SelectDirectionThresholdFusionOpt(const int32_t* A, int32_t stateByte, int32_t e, int32_t L, int32_t* d,
                                              int32_t* s) const;
    // N x N weights (column-major: index N * (dx + k) + (dy + k)) from the N * N - 1 distances
    // (the same order without the centre); L < 0: the threshold of operations 0 and 2.
    void NLMWeights7x7Opt(const uint16_t* dist, int32_t stateByte, int32_t e, int32_t* weights, int32_t* d,
                          int32_t* s) const;
    void NLMWeights7x7FusionOpt(const uint16_t* dist, int32_t stateByte, int32_t e, int32_t L, int32_t* weights,
                                int32_t* d, int32_t* s) const;
    void NLMWeights5x5Opt(const uint16_t* dist, int32_t stateByte, int32_t e, int32_t* weights, int32_t* d,
                          int32_t* s) const;
    // Filtered Y and U - 128, V - 128, each times 2^shift, from a window of K x K pixels of
    // 3 bytes in column-major order, its weights, direction, strength and noise gain. nc must be 3.
    void AccumulateYUV5x5Scaled(const int32_t* weights, int32_t d, int32_t s, int32_t* result, int nc, int shift,
                                const uint8_t* window, int32_t e) const;
    void AccumulateYUV7x7Scaled(const int32_t* weights, int32_t d, int32_t s, int32_t* result, int nc, int shift,
                                const uint8_t* window, int32_t e) const;

    // ---- Per-cell step of operations 3 and 4 -------------------------------------------------
    // Noise level h of a cell (luma sum of its four samples) at cell column i and row y.
    int32_t CellNoiseLevelOpt(int32_t lumaSum, int32_t i, int32_t y, bool rounded) const;
    // 25 weights (column-major: index 5 * (ox + 2) + (oy + 2)) from the 24 distances in that order
    // without the centre; the state byte is only read.
    void Y4UVWeights5x5(const uint16_t* dist, int32_t stateByte, int32_t b, int32_t h, int32_t* weights, int32_t* d,
                        int32_t* s) const;
    void Y4UVWeights5x5NoGuide(const uint16_t* dist, int32_t stateByte, int32_t h, int32_t* weights, int32_t* d,
                               int32_t* s) const;
    // Six values (Y0..Y3, U, V, not clamped) from the 25 window cells (column-major, Y0..Y3, U, V
    // each); weights are direction-shaped in place.
    void AccumulateY4UV5x5(int32_t* weights, int32_t d, int32_t s, int32_t b, const int32_t (*cells)[6], int32_t h,
                           int32_t* out) const;
    void AccumulateY4UV5x5NoGuide(int32_t* weights, int32_t d, int32_t s, const int32_t (*cells)[6], int32_t h,
                                  int32_t* out) const;
    // Reciprocal estimate of x > 0 (9 significant bits), the same on every target.
    static float ReciprocalEstimate(float x);
    // Rows of member m of a team of `team` over H rows: the first H % team members take one row more.
    static void BandOf(int H, int team, int member, int* first, int* count);
};

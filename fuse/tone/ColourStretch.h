// Brightness shift of the fused low-frequency luma and chroma stretch of the exposures' chroma
// pyramids, run between the Y fusion and the UV fusion of a render.
//
// These are operations of the HDR context; they take the parameter values they read as records
// so that they do not depend on the context.
#ifndef XLQ_FUSE_TONE_COLOURSTRETCH_H
#define XLQ_FUSE_TONE_COLOURSTRETCH_H

#include <stdint.h>

#include "fuse/core/ImageClasses.h"

// Parameter values read by the brightness shift (same names as the flow's keys).
struct YShiftParams {
    int32_t nYShiftThres[2] = {-100, 100};
    int32_t nYShiftWeight = 100;
    int32_t nYShiftFaceTarget = 200;
    int32_t nYShiftFaceTargetWeight = 0;
    int32_t nAnchorIntensityRange[2] = {0, 255};
    int32_t bDebugDumpEnable = 0;
};

// Moves every sample of the W x H region of fusedYLF by one amount so that the fused luma keeps
// the brightness of the reference exposure (halfSizeY[refIndex]); with a face the face-driven
// shift replaces the global one when it is smaller in magnitude. YShift: 16-bit path (8-bit levels
// times 64); YShiftByte: 8-bit levels in the 16-bit container. Always true; inputs that do not fit
// (reference index outside 0..7, a reference image smaller than fusedYLF) leave fusedYLF unchanged.
bool YShift(const YShiftParams& params, CMultiChannelImage& fusedYLF, const CGrayImage* halfSizeY,
            int32_t refIndex, uint8_t bFace, const int32_t bestFaceIntensity[2], const int32_t fusedFaceIntensity[2]);
bool YShiftByte(const YShiftParams& params, CMultiChannelImage& fusedYLF,
                const CGrayImage* halfSizeY, int32_t refIndex, uint8_t bFace,
                const int32_t bestFaceIntensity[2], const int32_t fusedFaceIntensity[2]);

// Median level m of the reference histogram over [lo, hi) and the exclusive band around it; the
// fallback (no median in the range) is 128 with the band 123..133.
void FindShiftBand(const int64_t hist[256], int32_t lo, int32_t hi, int32_t* m, int32_t* bandLow, int32_t* bandHigh);

// Halves a one-channel 8-bit image `times` times (2 x 2 means) into `out`, a compact copy of the
// source when times is 0; false when the pool fails.
bool HalveGrayTimes(const CBasicImageArray<unsigned char>& src, int32_t times, CGrayImage& out);

// Parameter values read by the chroma stretch.
struct UVStretchParams {
    int32_t nUVStretchYThres[2] = {256, 256};
    int32_t nUVStretchRate[2] = {128, 512};
    int32_t nUVStretchRateSkin[2] = {128, 512};
    int32_t nUVStretchRoundingShift = 8;
    int32_t nUVStretchEV0YWeight[17] = {256, 256, 256, 256, 256, 256, 256, 256, 256,
                                        256, 256, 256, 256, 256, 256, 256, 256};
    int32_t nUVStretchSkinWeight[17] = {256, 256, 256, 256, 256, 256, 256, 256, 256,
                                        256, 256, 256, 256, 256, 256, 256, 256};
    int32_t bDebugDumpEnable = 0;
    int32_t bUVOrder = 0;
};

// 17 nodes (one per 16 levels) to 256 int16 entries, linear with 4 fractional bits.
void BuildUVStretchWeightLUT(const int32_t nodes[17], int16_t lut[256]);

// The two weight tables of the stretch: E from the EV0 luma nodes, S from the skin nodes. With
// bDebugDumpEnable, E is printed.
void BuildUVStretchTables(const UVStretchParams& p, int16_t E[256], int16_t S[256]);

// True when all four gain limits are 256: the stretch then changes nothing.
inline bool UVStretchRatesNeutral(const UVStretchParams& p) {
    return p.nUVStretchRate[0] == 256 && p.nUVStretchRate[1] == 256 && p.nUVStretchRateSkin[0] == 256 &&
           p.nUVStretchRateSkin[1] == 256;
}

// Chroma gain of one exposure (Q8) at one pixel: Ye its luma, Yr the reference luma, Yf the fused
// luma (8-bit levels), skin the skin weight 0..128, E and S the two weight tables.
inline int32_t UVStretchGain(const UVStretchParams& p, const int16_t* E, const int16_t* S, int32_t Ye, int32_t Yr,
                             int32_t Yf, int32_t skin) {
    const bool inRange = Ye > p.nUVStretchYThres[0] && Ye < p.nUVStretchYThres[1];
    int32_t ge = 256;
    if (inRange) ge = Ye < Yf ? Yf * E[Ye] / Ye : Yf * (512 - E[Yr]) / Ye;
    int32_t g;
    if (Ye != 0 && skin != 0) {
        int32_t gs = 256;
        if (inRange) gs = Ye < Yf ? Yf * S[Yr] / Ye : Yf * (512 - S[Yr]) / Ye;
        g = (gs * skin + ge * (128 - skin) + 64) / 128;
        const int32_t hi = (p.nUVStretchRateSkin[1] * skin + p.nUVStretchRate[1] * (128 - skin) + 64) / 128;
        const int32_t lo = (p.nUVStretchRateSkin[0] * skin + p.nUVStretchRate[0] * (128 - skin) + 64) / 128;
        if (g > hi)
            g = hi;
        else if (g < lo)
            g = lo;
    } else {
        g = ge;
        if (g > p.nUVStretchRate[1])
            g = p.nUVStretchRate[1];
        else if (g < p.nUVStretchRate[0])
            g = p.nUVStretchRate[0];
    }
    return g;
}

// One row job of the stretch kernels. uvPyramid is the flat [16 levels][8 exposures] array of
// chroma images (CMultiChannelImage for the 16-bit kernel, two-channel CGrayImage for the byte
// kernel, passed as void* to serve both); elements HFLevel * 8 + 0 .. expNum - 1 are rewritten.
struct StretchUVJob {
    const CGrayImage* yImages;
    void* uvPyramid;
    const UVStretchParams* flow;
    const CBasicImageArray<unsigned char>* skinMask;
    const CBasicImageArray<unsigned char>* ghostMask;
    const CMultiChannelImage* fusedY;
    const int16_t* weightLUT;
    const int16_t* skinWeightLUT;
    int32_t expNum;
    int32_t refIndex;
    int32_t HFLevel;
    int32_t nHeight;
    int32_t nWidth;
    int32_t stretchOffset;
};

// Checks a job before the kernels run: 1..8 exposures, the reference among them, a level in
// 0..15, tables present and every image covering nWidth x nHeight. False with a log line.
bool CheckStretchUVJob(const StretchUVJob& job, bool bByte);

// The stretch over rows 0..nHeight-1 (the library's thread team, dynamic chunks of 8 rows).
// The job must pass CheckStretchUVJob; a job that does not is refused without writing.
void StretchUVRows(const StretchUVJob* job);
void StretchUVByteRows(const StretchUVJob* job);

// One job of the dump kernels: for each exposure e < expNum, pixel (x, y) of dumpImages[e]
// (three channels, at least nWidth x nHeight) becomes (Y8, C0, C1): Y8 from fusedY (16-bit: 0
// below 0, F >> 6 up to 16320, else 255; 8-bit: clamped to 0..255), C0 and C1 from the two
// chroma samples of element HFLevel * 8 + e of uvPyramid (16-bit: ((S - 8192) / 64 + 128) taken
// modulo 256; 8-bit: as they are). yImages is carried and not read.
struct StretchUVDumpJob {
    const CGrayImage* yImages;
    const void* uvPyramid;
    const CMultiChannelImage* fusedY;
    CRGBYUVImage* dumpImages;
    int32_t expNum;
    int32_t HFLevel;
    int32_t nHeight;
    int32_t nWidth;
};

// The dump over rows 0..nHeight-1, split statically over the library's thread team. A job with
// counts out of range or an image that does not cover nWidth x nHeight is refused with a line,
// nothing written.
void StretchUVDumpRows(const StretchUVDumpJob* job);
void StretchUVByteDumpRows(const StretchUVDumpJob* job);

// Chroma stretch of level L of uvLFPyramid (flat arrays of 16 levels x 8 exposures). uvHFPyramid and spareIndex are
// carried for the driver and not read. Always true; a job that does not fit or a failed pool
// request leaves the chroma unchanged.
bool StretchUV(const UVStretchParams& params, const CMultiChannelImage& fusedYLF,
               const CGrayImage* ghostLevelY, CMultiChannelImage* uvLFPyramid,
               CMultiChannelImage* uvHFPyramid, int32_t count, int32_t refIndex, int32_t L, int32_t spareIndex,
               uint8_t bFace, const CBasicImageArray<unsigned char>& skinMask, uint8_t bGhost,
               const CBasicImageArray<unsigned char>& ghostLabel);
bool StretchUVByte(const UVStretchParams& params, const CMultiChannelImage& fusedYLF,
                   const CGrayImage* ghostLevelY, CGrayImage* uvLFPyramid,
                   CGrayImage* uvHFPyramid, int32_t count, int32_t refIndex, int32_t L,
                   int32_t spareIndex, uint8_t bFace, const CBasicImageArray<unsigned char>& skinMask, uint8_t bGhost,
                   const CBasicImageArray<unsigned char>& ghostLabel);

#endif

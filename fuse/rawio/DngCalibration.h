// Camera raw calibration: DNG dual-illuminant matrices, the camera-to-sRGB conversion, the
// calibration export of a decoded raw file, and two bounds-checked readers of file fields the
// raw decoder does not expose (AsShotWhiteXY, the lossless-JPEG sample precision).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct DngDualCalibration {
    int32_t nCalibrationIlluminant[2];
    double dAsShotNeutral[4];
    float fBaselineExposure;
    double dWhiteResponse[2][4];
    double dWhiteRatio[2];
    double dRGBCam[2][3][4];
    double dCamXYZ[2][4][3];
    uint8_t bDualCalibration;
};

// The DNG colour tags of one file, as the raw decoder read them.
struct DngColorTags {
    int colors;                 // 3 or 4
    int matrixCount;            // colour-matrix tags present (0..2)
    bool hasMatrix[2];
    double colorMatrix[2][4][3];  // ColorMatrix1/2
    bool hasCalibration[2];
    double calibration[2][4][4];  // CameraCalibration1/2 (identity when absent)
    int illuminant[2];            // CalibrationIlluminant1/2
    bool hasAsShotNeutral;
    double asShotNeutral[4];
    bool hasBaselineExposure;
    float baselineExposure;
    bool hasWhiteXY;
    double whiteX, whiteY;  // AsShotWhiteXY
};

// Camera response to the white of an EXIF light source (17 A, 20 D55, 21 D65, 23 D50) for the
// first `colors` rows of camXYZ, then out[0] /= out[1] and out[1] = 1. False, out zero, for
// other codes.
bool IlluminantWhiteXYZ(int code, const double camXYZ[][3], int colors, double out[4]);

// Camera-to-sRGB matrix (3 rows, one column per colour) and daylight multipliers of a
// camera-from-XYZ matrix; false when a row of the product sums to 0 or the system is singular.
bool CamXYZToRGBCam(const double camXYZ[][3], int colors, double rgbCam[3][4], double preMul[4]);

// Fills the record from the tags (every member reset first). rgbCam / preMul receive the
// decoder's resulting camera-to-sRGB matrix and multipliers when a matrix was present (the
// return value says so); exposureGain = 2^BaselineExposure for a DNG file, else 1.
bool ComputeDngCalibration(const DngColorTags& tags, bool isDng, DngDualCalibration* cal, double rgbCam[3][4],
                           double preMul[4], float* exposureGain);

// A 3 x 3 matrix in red, green, blue order exported as x1024 integers in blue, green, red order.
void ExportMatrix(const double m[3][4], int32_t nCCM[9]);

// Bit depth of a raw file: the lossless-JPEG precision when known (> 0), else from the maximum.
int RawBitDepth(int ljpegPrecision, unsigned maximum);

// White-balance gains x256 (blue, green, red) and camera gain x128 from the camera multipliers
// (red, green, blue); false with a message when the smallest multiplier is not positive.
bool CameraGains(const float camMul[3], bool isDng, float exposureGain, int32_t awb[3], int32_t* cameraGain);

// CFA code of the raw frame from the colours (0 R, 1 G, 2 B, 3 second G) of the active area's
// first 2 x 2 cell, then the margin parity; -1 when the cell is not a Bayer arrangement.
int CfaCodeFromCell(const int color[2][2], int topMargin, int leftMargin);

// AsShotWhiteXY (tag 50729) of a TIFF/DNG file held in memory, searched in IFD0 and its
// SubIFDs; false when absent or malformed.
bool ReadAsShotWhiteXY(const uint8_t* data, size_t size, double* x, double* y);

// Sample precision of the lossless-JPEG (SOF3) stream starting at `offset`; 0 when the stream
// does not start with SOI or carries no SOF3 header within its markers.
int ReadLosslessJpegPrecision(const uint8_t* data, size_t size, size_t offset);

// Decoder state that the calibration export reads.
struct RawDecoderState {
    int colors;
    float camMul[4];      // red, green, blue, (second green)
    double rgbCam[3][4];  // camera-to-sRGB, red, green, blue rows
    unsigned black;
    unsigned maximum;
    int flip;
    bool isDng;
    int ljpegPrecision;  // 0: the raw data did not come through the lossless-JPEG raw loader
    float exposureGain;
    DngDualCalibration dual;
    int cellColor[2][2];  // colours of the active area's first cell
    int rawWidth, rawHeight, width, height, topMargin, leftMargin;
    const uint16_t* raw;  // rawWidth x rawHeight samples, rows rawPitch samples apart
    int rawPitch;
    float iso, shutter, aperture, focalLength;
    char make[64], model[64];
};

struct RawDecodeResult {
    uint8_t nBitDepth;
    uint16_t nRawWidth, nRawHeight;
    uint16_t nLeftMargin, nTopMargin;
    uint16_t nWidth, nHeight;
    uint16_t nCFAPattern;
    uint8_t nFlip;
    int32_t nBLC;
    uint32_t nMaxS;
    int32_t nAWBGain[3];
    int32_t nCameraGain;
    int32_t nCCM[9];
    std::vector<uint16_t> raw;  // nRawWidth x nRawHeight samples
    float fISO, fShutter;
    char szMake[64], szModel[64];
    float fAperture, fFocalLength;
};

// Derives, prints and records the calibration; 1 when filled, -1 otherwise.
int ExportCalibration(RawDecoderState& st, RawDecodeResult* out);

// The raw decoder's driver: options ("-w", "+M"/"-M", "-q N", "-T") then file paths; prints each
// file's information lines and exports the calibration of the last one into result.
// 1 when the last file was decoded and exported, else 0.
int RawDecoderMain(int argc, char* argv[], RawDecodeResult* result);

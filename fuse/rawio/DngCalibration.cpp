/*
 * Turns the DNG colour tags of a raw file into a camera-to-sRGB matrix, white-balance multipliers
 * and, when two known illuminants are calibrated, a dual calibration record. It also packs the
 * decoder state into a fixed-width export record. ComputeDngCalibration is the producer: it fills
 * DngDualCalibration and the decoder's matrix and multipliers through CamXYZToRGBCam.
 * ExportCalibration later reads that record back from RawDecoderState, prints matrices and
 * neutrals, picks the exported matrix and copies the raw samples without row padding. The two
 * byte-level readers walk a TIFF IFD tree and JPEG marker segments with bounds checks before every
 * read.
 */
#include "fuse/rawio/DngCalibration.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

// sRGB (D65) RGB-to-XYZ matrix rows.
const double kXyzRgb[3][3] = {
    {0.412453, 0.357580, 0.180423}, {0.212671, 0.715160, 0.072169}, {0.019334, 0.119193, 0.950227}};

// Camera-independent XYZ white of an EXIF light source with Y fixed at 1, keyed by its code;
// IlluminantWhiteXYZ returns false for any code missing from this table.
struct IlluminantWhite {
    int code;
    float x, z;
};
const IlluminantWhite kWhites[4] = {
    {17, 1.098466f, 0.355823f}, {20, 0.956797f, 0.921481f}, {21, 0.950456f, 1.088754f}, {23, 0.964212f, 0.825188f}};

// Inverse of a 3 x 3 matrix by Gauss-Jordan elimination with partial pivoting.
bool Invert3(const double in[3][3], double out[3][3]) {
    double a[3][6];
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 6; ++j) a[i][j] = j < 3 ? in[i][j] : (j - 3 == i ? 1.0 : 0.0);
    for (int c = 0; c < 3; ++c) {
        // Partial pivoting picks the row with the largest magnitude in column c, so the division
        // is never by a tiny pivot when a larger one exists; a largest entry below 1e-300 counts
        // as singular.
        int p = c;
        for (int r = c + 1; r < 3; ++r)
            if (std::fabs(a[r][c]) > std::fabs(a[p][c])) p = r;
        if (std::fabs(a[p][c]) < 1e-300) return false;
        if (p != c)
            for (int j = 0; j < 6; ++j) std::swap(a[p][j], a[c][j]);
        const double d = a[c][c];
        for (int j = 0; j < 6; ++j) a[c][j] /= d;
        for (int r = 0; r < 3; ++r) {
            if (r == c) continue;
            const double f = a[r][c];
            for (int j = 0; j < 6; ++j) a[r][j] -= f * a[c][j];
        }
    }
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) out[i][j] = a[i][j + 3];
    return true;
}

int ExportValue(double v) { return (int)(v * 1024 + 0.5); }

void PrintMatrix(const int32_t m[9]) {
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) printf("%6d\t", m[3 * i + j]);
        printf("\n");
    }
}

// Neutral of a camera-from-XYZ matrix for a white (per row: row[0] X + row[1] + row[2] Z).
void Neutral(const double m[4][3], const double w[3], double n[3]) {
    for (int c = 0; c < 3; ++c) n[c] = m[c][0] * w[0] + m[c][1] * w[1] + m[c][2] * w[2];
}

// Reads TIFF integers in the file's byte order; le is true for an 'II' header.
uint32_t Get16(const uint8_t* p, bool le) { return le ? (p[0] | (p[1] << 8)) : ((p[0] << 8) | p[1]); }
uint32_t Get32(const uint8_t* p, bool le) {
    return le ? ((uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24))
              : (((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | (uint32_t)p[3]);
}

// Searches one IFD (and, through tag 330, its SubIFDs) for AsShotWhiteXY.
bool SearchIfd(const uint8_t* data, size_t size, bool le, uint32_t off, int depth, int* budget, double* x,
               double* y) {
    // Limits nesting to 4 SubIFD levels and, through the shared budget, all IFD visits to 64 per
    // file, so cyclic offsets cannot recurse without end; offsets below 8 would point into the
    // header.
    if (depth > 4 || --*budget < 0 || off < 8 || (uint64_t)off + 2 > size) return false;
    const uint32_t n = Get16(data + off, le);
    // Each entry is 12 bytes after the 2-byte count, so all n entries must lie inside the buffer
    // before any is read. The next-IFD link after the entries is not followed.
    if ((uint64_t)off + 2 + 12ull * n > size) return false;
    for (uint32_t i = 0; i < n; ++i) {
        const uint8_t* e = data + off + 2 + 12 * i;
        const uint32_t tag = Get16(e, le), type = Get16(e + 2, le), count = Get32(e + 4, le);
        const uint32_t value = Get32(e + 8, le);
        // AsShotWhiteXY as two RATIONALs: 16 bytes at the offset in the value field, each a 32-bit
        // numerator then denominator, e.g. 1/4 and 1/3 give x 0.25 and y 0.333.
        if (tag == 50729 && type == 5 && count == 2) {
            if ((uint64_t)value + 16 > size) return false;
            const uint8_t* r = data + value;
            const uint32_t n0 = Get32(r, le), d0 = Get32(r + 4, le), n1 = Get32(r + 8, le), d1 = Get32(r + 12, le);
            if (d0 == 0 || d1 == 0) return false;
            *x = (double)n0 / d0;
            *y = (double)n1 / d1;
            return true;
        }
        // SubIFDs of LONG or IFD type: with one offset the value field holds it directly; with up
        // to 16 it points at an array of 32-bit offsets, each searched in turn until one yields
        // the tag.
        if (tag == 330 && (type == 4 || type == 13) && count > 0 && count <= 16) {
            for (uint32_t k = 0; k < count; ++k) {
                uint32_t sub = value;
                if (count > 1) {
                    if ((uint64_t)value + 4ull * (k + 1) > size) return false;
                    sub = Get32(data + value + 4 * k, le);
                }
                if (SearchIfd(data, size, le, sub, depth + 1, budget, x, y)) return true;
            }
        }
    }
    return false;
}

}  // namespace

// Evaluates each camera row at the illuminant white (X, 1, Z), then divides the first entry by the
// second, e.g. responses 0.6, 1.2, 0.9 give out = 0.5, 1, 0.9.
bool IlluminantWhiteXYZ(int code, const double camXYZ[][3], int colors, double out[4]) {
    for (int c = 0; c < 4; ++c) out[c] = 0.0;
    const IlluminantWhite* w = nullptr;
    for (const IlluminantWhite& k : kWhites)
        if (k.code == code) w = &k;
    if (w == nullptr) return false;
    for (int c = 0; c < colors && c < 4; ++c) out[c] = camXYZ[c][0] * w->x + camXYZ[c][1] + camXYZ[c][2] * w->z;
    // A zero second response leaves out[0] undivided rather than dividing by zero.
    if (out[1] != 0.0) out[0] = out[0] / out[1];
    out[1] = 1.0;
    return true;
}

// Converts camera-from-XYZ to camera-from-sRGB and normalises each row to sum 1, so sRGB white
// gives 1 in every channel. A left pseudo-inverse then yields sRGB-from-camera; with 3 colours
// this equals the plain inverse. Columns for colours beyond `colors` stay 0, and a false return
// writes neither rgbCam nor preMul.
bool CamXYZToRGBCam(const double camXYZ[][3], int colors, double rgbCam[3][4], double preMul[4]) {
    const int n = colors < 4 ? colors : 4;
    double camRgb[4][3] = {};
    for (int c = 0; c < n; ++c)
        for (int j = 0; j < 3; ++j) {
            double s = 0.0;
            for (int k = 0; k < 3; ++k) s += camXYZ[c][k] * kXyzRgb[k][j];
            camRgb[c][j] = s;
        }
    double mul[4] = {0, 0, 0, 0};
    for (int c = 0; c < n; ++c) {
        const double num = camRgb[c][0] + camRgb[c][1] + camRgb[c][2];
        if (num == 0.0) return false;
        for (int j = 0; j < 3; ++j) camRgb[c][j] /= num;
        // The multiplier is the reciprocal of the unnormalised row sum, e.g. a row summing to 0.5
        // gets 2.
        mul[c] = 1.0 / num;
    }
    // P = camRgb (camRgb^T camRgb)^-1, rgbCam[i][c] = P[c][i].
    double ata[3][3] = {};
    // The normal matrix camRgb^T camRgb is 3 x 3 whatever the colour count, so one 3 x 3 inversion
    // serves 3- and 4-colour cameras.
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            for (int c = 0; c < n; ++c) ata[i][j] += camRgb[c][i] * camRgb[c][j];
    double inv[3][3];
    if (!Invert3(ata, inv)) return false;
    for (int i = 0; i < 3; ++i)
        for (int c = 0; c < 4; ++c) {
            double s = 0.0;
            if (c < n)
                for (int k = 0; k < 3; ++k) s += camRgb[c][k] * inv[k][i];
            rgbCam[i][c] = s;
        }
    for (int c = 0; c < 4; ++c) preMul[c] = mul[c];
    return true;
}

// Builds A = CameraCalibration x ColorMatrix for both calibrations, then tries the dual path; when
// that fails, the dual fields are cleared and a single calibration fills rgbCam and preMul. The
// as-shot white scale applies only to the second (dual) or chosen (single) matrix.
bool ComputeDngCalibration(const DngColorTags& t, bool isDng, DngDualCalibration* cal, double rgbCam[3][4],
                           double preMul[4], float* exposureGain) {
    // Zeroing leaves bDualCalibration 0 on every path that does not reach the dual success return.
    memset(cal, 0, sizeof(*cal));
    *exposureGain = 1.0f;
    const int n = t.colors < 4 ? t.colors : 4;
    cal->nCalibrationIlluminant[0] = t.illuminant[0] & 0xffff;
    cal->nCalibrationIlluminant[1] = t.illuminant[1] & 0xffff;
    if (t.hasAsShotNeutral)
        for (int c = 0; c < 4; ++c) cal->dAsShotNeutral[c] = t.asShotNeutral[c];
    // BaselineExposure counts in stops, e.g. 0.5 gives a gain of 2^0.5 ≈ 1.414; non-DNG files keep
    // 1.
    if (isDng && t.hasBaselineExposure) {
        cal->fBaselineExposure = t.baselineExposure;
        *exposureGain = (float)std::pow(2.0, (double)t.baselineExposure);
    }
    // Per-axis scale from the as-shot white: x over the D65 X, y as Y, and (1 - x - y) over the
    // D65 Z; without the tag all three stay 1 and the matrices are unscaled.
    double xyz[3] = {1.0, 1.0, 1.0};
    if (t.hasWhiteXY) {
        xyz[0] = t.whiteX / 0.950456;
        xyz[1] = t.whiteY;
        xyz[2] = (1.0 - t.whiteX - t.whiteY) / 1.088754;
    }
    double A[2][4][3] = {};
    for (int k = 0; k < 2; ++k)
        for (int c = 0; c < n; ++c)
            for (int i = 0; i < 3; ++i) {
                double s = 0.0;
                // Only the first n rows and columns of the calibration take part, so a 3-colour
                // file ignores the fourth.
                for (int j = 0; j < n; ++j) s += t.calibration[k][c][j] * t.colorMatrix[k][j][i];
                A[k][c][i] = s;
            }
    // Dual calibration needs both matrices and both illuminants in kWhites; the second
    // IlluminantWhiteXYZ call runs even when the first fails, so both responses are filled.
    if (t.matrixCount == 2 && t.hasMatrix[0] && t.hasMatrix[1]) {
        bool known = IlluminantWhiteXYZ(cal->nCalibrationIlluminant[0], A[0], n, cal->dWhiteResponse[0]);
        known = IlluminantWhiteXYZ(cal->nCalibrationIlluminant[1], A[1], n, cal->dWhiteResponse[1]) && known;
        if (known) {
            // The ratio is the first response over the third, e.g. 0.5 / 0.9 ≈ 0.556;
            // ExportCalibration prints it x128 as the CT value, about 71.
            for (int k = 0; k < 2; ++k)
                cal->dWhiteRatio[k] = cal->dWhiteResponse[k][2] != 0.0
                                          ? cal->dWhiteResponse[k][0] / cal->dWhiteResponse[k][2]
                                          : 0.0;
            // The first matrix is stored unscaled, the second scaled by the as-shot white; mul is
            // overwritten by the second call, so preMul comes from the second calibration.
            memcpy(cal->dCamXYZ[0], A[0], sizeof(A[0]));
            double mul[4];
            bool ok = CamXYZToRGBCam(A[0], n, cal->dRGBCam[0], mul);
            for (int c = 0; c < n; ++c)
                for (int i = 0; i < 3; ++i) cal->dCamXYZ[1][c][i] = A[1][c][i] * xyz[i];
            ok = CamXYZToRGBCam(cal->dCamXYZ[1], n, cal->dRGBCam[1], mul) && ok;
            if (ok) {
                // The decoder's matrix is the second calibration's.
                memcpy(rgbCam, cal->dRGBCam[1], sizeof(cal->dRGBCam[1]));
                for (int c = 0; c < 4; ++c) preMul[c] = mul[c];
                cal->bDualCalibration = 1;
                return true;
            }
            printf("DNG calibration matrices are singular, single calibration used\n");
        } else {
            printf("DNG calibration illuminants %d and %d not both known, single calibration used\n",
                   cal->nCalibrationIlluminant[0], cal->nCalibrationIlluminant[1]);
        }
        // Clears what the failed dual attempt wrote, so the record carries no half-filled dual
        // data.
        memset(cal->dWhiteResponse, 0, sizeof(cal->dWhiteResponse));
        memset(cal->dWhiteRatio, 0, sizeof(cal->dWhiteRatio));
        memset(cal->dRGBCam, 0, sizeof(cal->dRGBCam));
        memset(cal->dCamXYZ, 0, sizeof(cal->dCamXYZ));
    }
    // With no colour matrix at all, the result is false and rgbCam and preMul are left as passed.
    if (!t.hasMatrix[0] && !t.hasMatrix[1]) return false;
    // One calibration: the last colour matrix and camera calibration, scaled by the white.
    const int k = t.hasMatrix[1] ? 1 : 0;
    double camXYZ[4][3] = {};
    for (int c = 0; c < n; ++c)
        for (int i = 0; i < 3; ++i) camXYZ[c][i] = A[k][c][i] * xyz[i];
    // On false, CamXYZToRGBCam has written neither rgbCam nor preMul.
    if (!CamXYZToRGBCam(camXYZ, n, rgbCam, preMul)) return false;
    printf("CameraRGB2SRGB:\n");
    for (int i = 0; i < 3; ++i) {
        for (int c = 0; c < n; ++c) printf("%f\t", rgbCam[i][c]);
        printf("\n");
    }
    return true;
}

// Reverses both rows and columns, e.g. nCCM[0] = m[2][2] (blue from blue) and nCCM[2] = m[2][0]
// (blue from red); the fourth column is ignored.
void ExportMatrix(const double m[3][4], int32_t nCCM[9]) {
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) nCCM[3 * i + j] = ExportValue(m[2 - i][2 - j]);
}

// With no lossless-JPEG precision, a maximum of 4095 gives 12, 16383 gives 14 and 1023 gives 10.
int RawBitDepth(int ljpegPrecision, unsigned maximum) {
    if (ljpegPrecision > 0) return ljpegPrecision;
    if (maximum > 8191) return 14;
    if (maximum < 2048) return 10;
    return 12;
}

bool CameraGains(const float camMul[3], bool isDng, float exposureGain, int32_t awb[3], int32_t* cameraGain) {
    // Multipliers are divided by the smallest, so the smallest channel gets 256.
    double m = camMul[0];
    if (camMul[1] < m) m = camMul[1];
    if (camMul[2] < m) m = camMul[2];
    // A NaN fails m > 0; ratios above 1e6 are rejected as well.
    if (!(m > 0.0) || !std::isfinite(m) || !std::isfinite(camMul[0]) || !std::isfinite(camMul[1]) ||
        !std::isfinite(camMul[2]) || camMul[0] / m > 1e6 || camMul[1] / m > 1e6 || camMul[2] / m > 1e6) {
        printf("Camera multipliers [%f, %f, %f] unusable: no white balance\n", camMul[0], camMul[1], camMul[2]);
        return false;
    }
    // Order is reversed to blue, green, red, e.g. camMul 2.0, 1.0, 1.5 gives awb 384, 256, 512.
    awb[0] = (int32_t)(camMul[2] * 256.0 / m);
    awb[1] = (int32_t)(camMul[1] * 256.0 / m);
    awb[2] = (int32_t)(camMul[0] * 256.0 / m);
    // Camera gain x128 is the DNG exposure gain when above 1, else the smallest multiplier: m 1
    // gives 128, and from 512 up it is also divided by 512, so m 1024 gives 256.
    if (isDng && exposureGain > 1.0f)
        *cameraGain = (int32_t)(exposureGain * 128);
    else if (m < 512)
        *cameraGain = (int32_t)(m * 128);
    else
        *cameraGain = (int32_t)(m * 128 * 0.001953125);
    return true;
}

int CfaCodeFromCell(const int color[2][2], int topMargin, int leftMargin) {
    // Second green counts as green.
    auto g = [](int c) { return c == 3 ? 1 : c; };
    const int a = g(color[0][0]), b = g(color[0][1]), c = g(color[1][0]), d = g(color[1][1]);
    int code;
    if (a == 0 && b == 1 && c == 1 && d == 2)
        code = 3;  // R G / G B
    else if (a == 2 && b == 1 && c == 1 && d == 0)
        code = 0;  // B G / G R
    else if (a == 1 && b == 2 && c == 0 && d == 1)
        code = 1;  // G B / R G
    else if (a == 1 && b == 0 && c == 2 && d == 1)
        code = 2;  // G R / B G
    else
        return -1;
    // An odd margin shifts the cell by one row or column, which XOR expresses: odd top flips bit
    // 1, odd left flips bit 0, e.g. R G / G B (3) with top margin 1 becomes 1, G B / R G.
    return code ^ (((topMargin & 1) << 1) | (leftMargin & 1));
}

// Needs a TIFF header: byte-order mark II or MM, the value 42, then the IFD0 offset.
bool ReadAsShotWhiteXY(const uint8_t* data, size_t size, double* x, double* y) {
    if (data == nullptr || size < 8) return false;
    bool le;
    if (data[0] == 'I' && data[1] == 'I')
        le = true;
    else if (data[0] == 'M' && data[1] == 'M')
        le = false;
    else
        return false;
    if (Get16(data + 2, le) != 42) return false;
    int budget = 64;
    return SearchIfd(data, size, le, Get32(data + 4, le), 0, &budget, x, y);
}

// Walks marker segments after SOI; each big-endian length counts its own 2 bytes but not the
// marker, and the first payload byte of SOF3 is the precision.
int ReadLosslessJpegPrecision(const uint8_t* data, size_t size, size_t offset) {
    if (data == nullptr || offset > size || size - offset < 4) return 0;
    const uint8_t* p = data + offset;
    size_t left = size - offset;
    if (p[0] != 0xFF || p[1] != 0xD8) return 0;
    size_t pos = 2;
    while (pos + 4 <= left) {
        if (p[pos] != 0xFF) return 0;
        const uint8_t marker = p[pos + 1];
        if (marker == 0xFF) {  // fill byte
            ++pos;
            continue;
        }
        const size_t len = ((size_t)p[pos + 2] << 8) | p[pos + 3];
        // A length shorter than its own field, or a segment running past the buffer, ends the
        // search with 0.
        if (len < 2 || pos + 2 + len > left) return 0;
        if (marker == 0xC3) return len >= 3 ? p[pos + 4] : 0;
        if (marker == 0xDA || marker == 0xD9) return 0;  // scan data or end before any SOF3
        pos += 2 + len;
    }
    return 0;
}

// Exports only for 3-colour cameras; every -1 return comes before out is touched, so a failed
// export leaves out unchanged. The interpolating branch overwrites st.rgbCam with the estimated
// matrix.
int ExportCalibration(RawDecoderState& st, RawDecodeResult* out) {
    if (st.colors != 3) return -1;
    const int bitDepth = RawBitDepth(st.ljpegPrecision, st.maximum);
    printf("Camera Gain = [%f, %f, %f]\n", st.camMul[2], st.camMul[1], st.camMul[0]);
    int32_t awb[3], cameraGain = 0;
    if (!CameraGains(st.camMul, st.isDng, st.exposureGain, awb, &cameraGain)) return -1;
    printf("BLC=%d\tMAXS=%d\n", (int)st.black, (int)st.maximum);
    printf("Camera AWB Gain=[%d,%d,%d], CameraGain=%d\n", awb[0], awb[1], awb[2], cameraGain);

    int32_t nCCM[9];
    const DngDualCalibration& d = st.dual;
    const int i0 = d.nCalibrationIlluminant[0], i1 = d.nCalibrationIlluminant[1];
    // Interpolation is defined only for A (17) paired with D65 (21) or D55 (20), in either order.
    const bool pairOk = (i0 == 17 && (i1 == 21 || i1 == 20)) || (i1 == 17 && (i0 == 21 || i0 == 20));
    if (!d.bDualCalibration) {
        ExportMatrix(st.rgbCam, nCCM);
    } else if (pairOk) {
        // di indexes the daylight calibration and ai the A calibration.
        const int di = i0 == 17 ? 1 : 0;
        const int ai = 1 - di;
        const bool d65 = d.nCalibrationIlluminant[di] == 21;
        const double Wd[3] = {d65 ? 0.950456 : 0.956797, 1.0, d65 ? 1.088754 : 0.921481};
        const double Wa[3] = {1.098466, 1.0, 0.355823};
        const double Wt[3] = {1.0089889428048684, 1.0, 0.6426166043539363};
        // These are the fixed weights of the daylight and A matrices in the blend; each pair sums
        // to 1.
        const double w = d65 ? 0.510153677 : 0.594931921;
        const double wa = d65 ? 0.489846323 : 0.405068079;
        double MT[4][3] = {};
        for (int c = 0; c < 3; ++c)
            for (int i = 0; i < 3; ++i) MT[c][i] = wa * d.dCamXYZ[ai][c][i] + w * d.dCamXYZ[di][c][i];
        double nd[3], nt[3], na[3];
        // The neutrals are printed with the green channel normalised to 1.
        Neutral(d.dCamXYZ[di], Wd, nd);
        Neutral(MT, Wt, nt);
        Neutral(d.dCamXYZ[ai], Wa, na);
        printf(d65 ? "D65_CameraNeutral:\t%f\t%f\t%f\n" : "D55_CameraNeutral:\t%f\t%f\t%f\n", nd[0] / nd[1], 1.0,
               nd[2] / nd[1]);
        printf("TL84_CameraNeutral:\t%f\t%f\t%f\n", nt[0] / nt[1], 1.0, nt[2] / nt[1]);
        printf("A_CameraNeutral:\t%f\t%f\t%f\n", na[0] / na[1], 1.0, na[2] / na[1]);
        printf("As_Shot_Neutral:\t%f\t%f\t%f\n", d.dAsShotNeutral[0], d.dAsShotNeutral[1], d.dAsShotNeutral[2]);
        double mul[4];
        int32_t estimated[9] = {};
        // If the blended matrix cannot be inverted, the estimated matrix stays all zero.
        if (CamXYZToRGBCam(MT, 3, st.rgbCam, mul)) ExportMatrix(st.rgbCam, estimated);
        int32_t calD[9], calA[9];
        ExportMatrix(d.dRGBCam[di], calD);
        ExportMatrix(d.dRGBCam[ai], calA);
        printf("Calibration CCM@D65 CT=%d\n", (int)(d.dWhiteRatio[di] * 128));
        PrintMatrix(calD);
        printf("Estimated CCM@TL84(4000K) CT=%d\n", (int)((nt[0] / nt[1]) / (nt[2] / nt[1]) * 128));
        PrintMatrix(estimated);
        printf("Calibration CCM@A CT=%d\n", (int)(d.dWhiteRatio[ai] * 128));
        PrintMatrix(calA);
        // The daylight calibration's matrix is the one exported.
        memcpy(nCCM, calD, sizeof(nCCM));
    } else {
        // Both calibrations but no interpolation rule for the pair: the decoder's matrix.
        printf("Illuminant pair (%d, %d) has no interpolation rule; the decoder's matrix is exported\n", i0, i1);
        ExportMatrix(st.rgbCam, nCCM);
    }
    printf("Camera Matrix:\n");
    PrintMatrix(nCCM);
    printf("\n");

    const int code = CfaCodeFromCell(st.cellColor, st.topMargin, st.leftMargin);
    if (code < 0) return -1;
    // Dimensions must fit the 16-bit result fields, and each row must fit within its pitch.
    if (st.raw == nullptr || st.rawWidth <= 0 || st.rawHeight <= 0 || st.rawWidth > 0xffff || st.rawHeight > 0xffff ||
        st.rawPitch < st.rawWidth)
        return -1;
    // Copies row by row, dropping the pitch padding, so result rows are exactly rawWidth apart.
    out->raw.clear();
    out->raw.reserve((size_t)st.rawWidth * st.rawHeight);
    for (int y = 0; y < st.rawHeight; ++y) {
        const uint16_t* row = st.raw + (size_t)y * st.rawPitch;
        out->raw.insert(out->raw.end(), row, row + st.rawWidth);
    }
    out->nBitDepth = (uint8_t)bitDepth;
    out->nRawWidth = (uint16_t)st.rawWidth;
    out->nRawHeight = (uint16_t)st.rawHeight;
    out->nLeftMargin = (uint16_t)st.leftMargin;
    out->nTopMargin = (uint16_t)st.topMargin;
    out->nWidth = (uint16_t)st.width;
    out->nHeight = (uint16_t)st.height;
    out->nCFAPattern = (uint16_t)code;
    out->nFlip = (uint8_t)st.flip;
    out->nBLC = (int32_t)st.black;
    out->nMaxS = st.maximum;
    memcpy(out->nAWBGain, awb, sizeof(awb));
    out->nCameraGain = cameraGain;
    memcpy(out->nCCM, nCCM, sizeof(nCCM));
    out->fISO = st.iso;
    out->fShutter = st.shutter;
    memcpy(out->szMake, st.make, sizeof(out->szMake));
    memcpy(out->szModel, st.model, sizeof(out->szModel));
    // Forcing the last byte to NUL keeps the 64-byte names terminated even when the source fills
    // the field.
    out->szMake[63] = 0;
    out->szModel[63] = 0;
    out->fAperture = st.aperture;
    out->fFocalLength = st.focalLength;
    return 1;
}

// Camera raw decoding and calibration: small uncompressed CFA DNG files written by the test with
// known tags, an independent Eigen computation of the matrices, the export helpers and the two
// file-field readers. The real camera file is read by tests/fuse/rawio/camera_file.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <Eigen/Dense>
#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "fuse/core/ImageClasses.h"
#include "fuse/rawio/DngCalibration.h"
#include "tests/fuse/core/image_test_util.h"

namespace {

using Mat3 = Eigen::Matrix3d;

// Minimal little-endian TIFF/DNG writer: one IFD, tags sorted, values after the IFD.
class TiffWriter {
public:
    // Entries are kept in a std::map keyed by tag, so a second Add for the same tag replaces the
    // first, and Build emits tags in ascending order as TIFF directories require.
    void Add(uint16_t tag, uint16_t type, uint32_t count, const std::vector<uint8_t>& bytes) {
        m_tags[tag] = Entry{type, count, bytes};
    }
    // Writes TIFF type 3 (SHORT) values low byte first; the count is the number of values, so {2,
    // 2} makes four bytes and fits inline.
    void Short(uint16_t tag, std::vector<uint16_t> v) {
        std::vector<uint8_t> b;
        for (uint16_t x : v) b.insert(b.end(), {(uint8_t)x, (uint8_t)(x >> 8)});
        Add(tag, 3, (uint32_t)v.size(), b);
    }
    // Writes TIFF type 4 (LONG) values, four little-endian bytes each.
    void Long(uint16_t tag, std::vector<uint32_t> v) {
        std::vector<uint8_t> b;
        for (uint32_t x : v) Put32(b, x);
        Add(tag, 4, (uint32_t)v.size(), b);
    }
    // Writes TIFF type 1 (BYTE) values; the count equals the number of bytes.
    void Bytes(uint16_t tag, std::vector<uint8_t> v) { Add(tag, 1, (uint32_t)v.size(), v); }
    // For TIFF type 2 (ASCII) the count includes the terminating NUL, so "TestMaker" has count 10
    // and is stored out of line because it is longer than four bytes.
    void Ascii(uint16_t tag, const std::string& s) {
        std::vector<uint8_t> b(s.begin(), s.end());
        b.push_back(0);
        Add(tag, 2, (uint32_t)b.size(), b);
    }
    // Rationals with denominator 256 (exact in single precision); signed when type is 10.
    void Rational(uint16_t tag, const std::vector<double>& v, bool isSigned) {
        std::vector<uint8_t> b;
        for (double x : v) {
            // The value is scaled by 256 and rounded, and the cast through int32_t keeps the
            // two's-complement bits of negatives. For example -0.0625 becomes -16, stored as
            // 0xFFFFFFF0 over 256.
            Put32(b, (uint32_t)(int32_t)std::lround(x * 256));
            Put32(b, 256);
        }
        // Type 10 is SRATIONAL and type 5 RATIONAL. Each fraction takes eight bytes, so every
        // rational goes out of line.
        Add(tag, isSigned ? 10 : 5, (uint32_t)v.size(), b);
    }
    std::vector<uint8_t> Build(const std::vector<uint16_t>& samples) {
        // Layout: header, IFD, out-of-line values, samples.
        Long(273, {0});
        Long(279, {0});
        // An IFD is a two-byte entry count, twelve bytes per entry and a four-byte next-IFD
        // offset. With 30 tags that is 2 + 360 + 4 = 366 bytes, so out-of-line values start at 8 +
        // 366 = 374.
        const uint32_t ifdSize = 2 + 12 * (uint32_t)m_tags.size() + 4;
        const uint32_t dataOff = 8 + ifdSize;
        uint32_t extra = 0;
        // Only values longer than four bytes go out of line. Each is counted at its length rounded
        // up to even, which matches the pad byte pushed while writing, so stripOff lands exactly
        // after them.
        for (auto& kv : m_tags)
            if (kv.second.bytes.size() > 4) extra += (uint32_t)((kv.second.bytes.size() + 1) & ~1u);
        const uint32_t stripOff = dataOff + extra;
        Long(273, {stripOff});
        Long(279, {(uint32_t)samples.size() * 2});
        // The header is "II" for little-endian, the magic number 42, and the first IFD at offset
        // 8, directly after the header.
        std::vector<uint8_t> out = {'I', 'I', 42, 0, 8, 0, 0, 0};
        std::vector<uint8_t> data;
        Put16(out, (uint16_t)m_tags.size());
        for (auto& kv : m_tags) {
            Put16(out, kv.first);
            Put16(out, kv.second.type);
            Put32(out, kv.second.count);
            // Values of up to four bytes sit in the entry itself, left-justified and zero-padded
            // to four bytes.
            if (kv.second.bytes.size() <= 4) {
                std::vector<uint8_t> v = kv.second.bytes;
                v.resize(4, 0);
                out.insert(out.end(), v.begin(), v.end());
            } else {
                // The offset is dataOff plus what has been appended so far. Padding odd lengths
                // keeps every offset even, as TIFF word alignment expects.
                Put32(out, dataOff + (uint32_t)data.size());
                data.insert(data.end(), kv.second.bytes.begin(), kv.second.bytes.end());
                if (data.size() & 1) data.push_back(0);
            }
        }
        // A next-IFD offset of zero ends the chain, so the file has a single directory.
        Put32(out, 0);
        out.insert(out.end(), data.begin(), data.end());
        // This zero-fills any gap so the samples begin exactly at stripOff, the offset already
        // recorded in tag 273.
        out.resize(stripOff, 0);
        // Samples are written as 16-bit little-endian values in row order, matching BitsPerSample
        // 16 and the byte count of two per sample.
        for (uint16_t s : samples) Put16(out, s);
        return out;
    }

private:
    // Holds the TIFF field type code, the value count, and the value bytes already encoded
    // little-endian.
    struct Entry {
        uint16_t type;
        uint32_t count;
        std::vector<uint8_t> bytes;
    };
    static void Put16(std::vector<uint8_t>& b, uint16_t v) { b.insert(b.end(), {(uint8_t)v, (uint8_t)(v >> 8)}); }
    static void Put32(std::vector<uint8_t>& b, uint32_t v) {
        b.insert(b.end(), {(uint8_t)v, (uint8_t)(v >> 8), (uint8_t)(v >> 16), (uint8_t)(v >> 24)});
    }
    std::map<uint16_t, Entry> m_tags;
};

// Describes one generated DNG. The defaults give a 32 x 24 frame with light A (17) and D65 (21)
// calibrations, black 64, white 4095 and no calibration, white-point or baseline tags.
struct DngSpec {
    int width = 32, height = 24;  // the decoder refuses images below 22 x 22
    int top = 0, left = 0;  // active area origin
    int illum1 = 17, illum2 = 21;
    bool second = true;  // ColorMatrix2 present
    // Eigen leaves default-constructed matrices uninitialised, so each test assigns cm1 (and cm2
    // when second is set) before MakeDng reads them.
    Mat3 cm1, cm2, cc1 = Mat3::Identity(), cc2 = Mat3::Identity();
    bool calibration = false;
    // Becomes AsShotNeutral (50728). With green at 1, the red and blue multipliers are 2 and 4/3.
    double neutral[3] = {0.5, 1.0, 0.75};
    bool whiteXY = false;
    // 0.3125 = 80/256 and 0.328125 = 84/256, so both survive the denominator-256 rationals
    // exactly.
    double wx = 0.3125, wy = 0.328125;
    double baseline = 0.0;
    bool hasBaseline = false;
    uint32_t white = 4095;
    uint32_t black = 64;
};

// Flattens in row-major order, the order in which DNG stores matrix tags.
std::vector<double> Flat(const Mat3& m) {
    std::vector<double> v;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) v.push_back(m(r, c));
    return v;
}

// Samples run from black + 100 to black + 3099; with black 64 the largest is 3163, below the
// default white 4095.
std::vector<uint16_t> DngSamples(const DngSpec& s) {
    std::vector<uint16_t> v((size_t)s.width * s.height);
    for (size_t i = 0; i < v.size(); ++i) v[i] = (uint16_t)(s.black + 100 + (i * 37) % 3000);
    return v;
}

// Builds the full file: size tags 256/257, 16 bits per sample (258), no compression (259 = 1), CFA
// photometric (262 = 32803), one strip of all rows (278), then the camera and DNG tags taken from
// the spec.
std::vector<uint8_t> MakeDng(const DngSpec& s) {
    TiffWriter w;
    // NewSubFileType 0 marks the main full-resolution image.
    w.Long(254, {0});
    w.Long(256, {(uint32_t)s.width});
    w.Long(257, {(uint32_t)s.height});
    w.Short(258, {16});
    w.Short(259, {1});
    w.Short(262, {32803});
    w.Ascii(271, "TestMaker");
    w.Ascii(272, "Model One");
    w.Short(274, {1});
    w.Short(277, {1});
    w.Long(278, {(uint32_t)s.height});
    w.Short(284, {1});
    // CFARepeatPatternDim 2 x 2 plus CFAPattern, using DNG colour indices 0 red, 1 green, 2 blue.
    w.Short(33421, {2, 2});
    w.Bytes(33422, {0, 1, 1, 2});  // R G / G B
    // Sets ExposureTime 1/128 s, FNumber 2, ISO 200 (34855) and FocalLength 4.5;
    // FrameLevelsGainsAndFileData checks these.
    w.Rational(33434, {0.0078125}, false);
    w.Rational(33437, {2.0}, false);
    w.Short(34855, {200});
    w.Rational(37386, {4.5}, false);
    // DNGVersion bytes, printed back as 1.4.0.0.
    w.Bytes(50706, {1, 4, 0, 0});
    w.Ascii(50708, "TestMaker Model One");
    // BlackLevel (50714) and WhiteLevel (50717).
    w.Long(50714, {s.black});
    w.Long(50717, {s.white});
    // Writes ColorMatrix1/2 (50721/50722), then CameraCalibration1/2 (50723/50724) only when
    // requested. The second of each is written only when a second illuminant exists.
    w.Rational(50721, Flat(s.cm1), true);
    if (s.second) w.Rational(50722, Flat(s.cm2), true);
    if (s.calibration) {
        w.Rational(50723, Flat(s.cc1), true);
        if (s.second) w.Rational(50724, Flat(s.cc2), true);
    }
    // AsShotNeutral is always written; AsShotWhiteXY (50729) and BaselineExposure (50730) only
    // when enabled.
    w.Rational(50728, {s.neutral[0], s.neutral[1], s.neutral[2]}, false);
    if (s.whiteXY) w.Rational(50729, {s.wx, s.wy}, false);
    if (s.hasBaseline) w.Rational(50730, {s.baseline}, true);
    // CalibrationIlluminant1/2 (50778/50779), holding the EXIF light-source codes.
    w.Short(50778, {(uint16_t)s.illum1});
    if (s.second) w.Short(50779, {(uint16_t)s.illum2});
    // ActiveArea is given as top, left, bottom, right. Bottom and right are the full size, so a
    // nonzero top or left shrinks the active area from that side.
    w.Long(50829, {(uint32_t)s.top, (uint32_t)s.left, (uint32_t)s.height, (uint32_t)s.width});
    return w.Build(DngSamples(s));
}

// ASSERT_NE returns from this void helper on failure, so nothing is written when the file cannot
// be opened.
void WriteFile(const std::string& path, const std::vector<uint8_t>& b) {
    FILE* fp = fopen(path.c_str(), "wb");
    ASSERT_NE(fp, nullptr);
    fwrite(b.data(), 1, b.size(), fp);
    fclose(fp);
}

// Camera-to-sRGB of a camera-from-XYZ matrix, the plain way: rows of M S normalised, inverted.
Mat3 RgbCam(const Mat3& camXYZ) {
    // S is the linear sRGB (D65) to XYZ matrix, so camXYZ * S maps sRGB to camera values.
    Mat3 S;
    S << 0.412453, 0.357580, 0.180423, 0.212671, 0.715160, 0.072169, 0.019334, 0.119193, 0.950227;
    Mat3 camRgb = camXYZ * S;
    // Each row is normalised to sum 1 so that sRGB white (1,1,1) gives camera (1,1,1). The inverse
    // then maps camera to sRGB with white preserved.
    for (int r = 0; r < 3; ++r) camRgb.row(r) /= camRgb.row(r).sum();
    return camRgb.inverse();
}

std::vector<int> Export(const Mat3& m) {
    std::vector<int> v;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) v.push_back((int)(m(2 - i, 2 - j) * 1024 + 0.5));
    return v;
}

// Every entry of both sample matrices is a multiple of 1/32, so they pass through the
// denominator-256 rationals without loss.
Mat3 SampleCm1() {
    Mat3 m;
    m << 0.75, -0.25, -0.0625, -0.375, 1.125, 0.25, -0.0625, 0.1875, 0.625;
    return m;
}
Mat3 SampleCm2() {
    Mat3 m;
    m << 0.6875, -0.125, -0.09375, -0.4375, 1.25, 0.1875, -0.09375, 0.15625, 0.5625;
    return m;
}

// Fixture whose temporary directory holds each DNG written by Load.
class CameraRawTest : public testing::Test {
protected:
    // Loads the DNG and returns what was printed.
    std::string Load(const DngSpec& s, CCFAImage& img, int* result, const std::string& name = "t.dng") {
        // Each load writes a fresh file, replacing an earlier file of the same name.
        const std::string path = m_dir.File(name);
        WriteFile(path, MakeDng(s));
        // Capture covers only LoadCameraRaw, so the returned text is just what the decoder
        // printed.
        testing::internal::CaptureStdout();
        *result = img.LoadCameraRaw(path.c_str());
        return testing::internal::GetCapturedStdout();
    }
    imgtest::TempDir m_dir;
};

// Reads the three numbers after the first occurrence of label. NAN on a missing label or a short
// read makes any EXPECT_NEAR on the result fail.
double PrintedValue(const std::string& out, const std::string& label, int index) {
    const size_t p = out.find(label);
    if (p == std::string::npos) return NAN;
    const char* s = out.c_str() + p + label.size();
    double v[3];
    if (sscanf(s, "%lf %lf %lf", &v[0], &v[1], &v[2]) != 3) return NAN;
    return v[index];
}

std::vector<int> PrintedMatrix(const std::string& out, const std::string& label) {
    std::vector<int> v;
    const size_t p = out.find(label);
    if (p == std::string::npos) return v;
    // Values are read from the line after the label, so numbers on the label line itself (such as
    // CT=) are skipped.
    const char* s = strchr(out.c_str() + p, '\n');
    for (int i = 0; i < 9 && s != nullptr; ++i) {
        int x, n = 0;
        // %n records how many characters the number used, so the next sscanf starts after it.
        // Reading stops at the first non-number, and a short vector then differs from a
        // nine-element export.
        if (sscanf(s, "%d%n", &x, &n) != 1) break;
        v.push_back(x);
        s += n;
    }
    return v;
}

// Colour constants of the dual calibration, each checked against where it comes from.
// Whites of the illuminants, Y = 1: X = x / y and Z = (1 - x - y) / y from the CIE 1931
// chromaticity (x, y) of the illuminant (the stored values carry six or more digits; the
// chromaticities five, hence the tolerance).
struct IlluminantWhite {
    double X, Z;   // the constants the decoder uses
    double x, y;   // CIE chromaticity of the illuminant
};
const IlluminantWhite kWhiteA{1.098466, 0.355823, 0.44757, 0.40745};      // standard light A, 2856 K
const IlluminantWhite kWhiteD65{0.950456, 1.088754, 0.31271, 0.32902};    // daylight 6500 K
const IlluminantWhite kWhiteD55{0.956797, 0.921481, 0.33242, 0.34743};    // daylight 5500 K
const IlluminantWhite kWhiteTL84{1.0089889428048684, 0.6426166043539363, 0.38052, 0.37713};  // 4000 K fluorescent

// Weight of the daylight matrix when the A and daylight matrices are interpolated at 4000 K,
// linear in reciprocal colour temperature: w = (1/2856 - 1/4000) / (1/2856 - 1/T).
double DaylightWeightAt4000K(double T) { return (1 / 2856.0 - 1 / 4000.0) / (1 / 2856.0 - 1 / T); }

}  // namespace

// Checks that the colour constants are consistent with their definitions and with the decoder's
// illuminant table.
TEST(CalibrationConstants, WhitesAndWeightsFollowFromTheirDefinitions) {
    for (const IlluminantWhite& w : {kWhiteA, kWhiteD65, kWhiteD55, kWhiteTL84}) {
        EXPECT_NEAR(w.X, w.x / w.y, 2e-4) << w.x << "," << w.y;
        EXPECT_NEAR(w.Z, (1 - w.x - w.y) / w.y, 2e-4) << w.x << "," << w.y;
    }
    // Worked example for T = 6500: 1/2856 - 1/4000 = 1.00140e-4 and 1/2856 - 1/6500 = 1.96294e-4,
    // whose ratio is 0.510154.
    EXPECT_NEAR(DaylightWeightAt4000K(6500), 0.510153677, 1e-9);
    EXPECT_NEAR(DaylightWeightAt4000K(5500), 0.594931921, 1e-9);
    // The illuminant table of the decoder holds the same whites (single-precision constants).
    const double id[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    struct Code { int code; IlluminantWhite w; } const codes[] = {{17, kWhiteA}, {20, kWhiteD55}, {21, kWhiteD65}};
    for (const Code& c : codes) {
        double out[4];
        ASSERT_TRUE(IlluminantWhiteXYZ(c.code, id, 3, out)) << c.code;
        EXPECT_NEAR(out[0], c.w.X, 1e-6) << c.code;
        EXPECT_EQ(out[1], 1.0);
        EXPECT_NEAR(out[2], c.w.Z, 1e-6) << c.code;
    }
}

namespace {

}  // namespace

TEST_F(CameraRawTest, DualCalibrationPairsMatchAnIndependentComputation) {
    struct Pair { int i1, i2; };
    // Each pair is tried in both orders, so the daylight calibration is sometimes first and
    // sometimes second, and both D65 and D55 are paired with light A.
    for (const Pair pr : {Pair{17, 21}, Pair{21, 17}, Pair{17, 20}, Pair{20, 17}}) {
        for (int variant = 0; variant < 3; ++variant) {
            // 0: no CameraCalibration tags; 1: with them; 2: with them and AsShotWhiteXY.
            const bool white = variant == 2;
            DngSpec s;
            s.illum1 = pr.i1;
            s.illum2 = pr.i2;
            s.cm1 = SampleCm1();
            s.cm2 = SampleCm2();
            s.calibration = variant > 0;
            if (s.calibration) {
                // Diagonal calibrations scale red and blue differently for each illuminant, so
                // mixing up cc1 and cc2 would change every result.
                s.cc1 << 1.0625, 0, 0, 0, 1, 0, 0, 0, 0.9375;
                s.cc2 << 0.96875, 0, 0, 0, 1, 0, 0, 0, 1.03125;
            }
            s.whiteXY = white;
            CCFAImage img;
            int rc = 0;
            const std::string out = Load(s, img, &rc);
            ASSERT_EQ(rc, 1) << out;
            // Independent computation.
            const Mat3 A1 = s.cc1 * s.cm1, A2 = s.cc2 * s.cm2;
            Eigen::Vector3d xyz(1, 1, 1);
            // With AsShotWhiteXY, the second matrix is expected to be scaled by the diagonal (x /
            // X_D65, y, (1 - x - y) / Z_D65), for example 0.3125 / 0.950456 = 0.3288. Without it,
            // (1,1,1) leaves A2 unchanged.
            if (white) xyz = Eigen::Vector3d(s.wx / kWhiteD65.X, s.wy, (1 - s.wx - s.wy) / kWhiteD65.Z);
            const Mat3 cam[2] = {A1, A2 * xyz.asDiagonal()};
            const bool d65 = pr.i1 == 21 || pr.i2 == 21;
            // di is the daylight matrix: index 1 when illuminant 1 is light A (17), otherwise 0.
            // ai is the other one.
            const int di = pr.i1 == 17 ? 1 : 0, ai = 1 - di;
            const double w = DaylightWeightAt4000K(d65 ? 6500 : 5500);
            // The 4000 K matrix is a linear blend with the reciprocal-temperature weight. For a
            // D65 pair w = 0.5102, so roughly half of each matrix.
            const Mat3 MT = (1 - w) * cam[ai] + w * cam[di];
            const IlluminantWhite& day = d65 ? kWhiteD65 : kWhiteD55;
            const Eigen::Vector3d Wd(day.X, 1, day.Z);
            // Camera neutrals are the camera response to each illuminant's white, compared after
            // dividing by green as the decoder prints them.
            const Eigen::Vector3d nd = cam[di] * Wd;
            const Eigen::Vector3d nt = MT * Eigen::Vector3d(kWhiteTL84.X, 1, kWhiteTL84.Z);
            const Eigen::Vector3d na = cam[ai] * Eigen::Vector3d(kWhiteA.X, 1, kWhiteA.Z);
            const std::string dl = d65 ? "D65_CameraNeutral:" : "D55_CameraNeutral:";
            EXPECT_NEAR(PrintedValue(out, dl, 0), nd[0] / nd[1], 2e-6) << out;
            EXPECT_NEAR(PrintedValue(out, dl, 2), nd[2] / nd[1], 2e-6);
            EXPECT_NEAR(PrintedValue(out, "TL84_CameraNeutral:", 0), nt[0] / nt[1], 2e-6);
            EXPECT_NEAR(PrintedValue(out, "TL84_CameraNeutral:", 2), nt[2] / nt[1], 2e-6);
            EXPECT_NEAR(PrintedValue(out, "A_CameraNeutral:", 2), na[2] / na[1], 2e-6);
            // The as-shot neutral's blue value comes out as the stored 0.75, because its green is
            // already 1.
            EXPECT_NEAR(PrintedValue(out, "As_Shot_Neutral:", 2), 0.75, 1e-6);
            const std::vector<int> calD = Export(RgbCam(cam[di]));
            // Each printed CCM must match, integer for integer, the reversed Q10 export of the
            // independent camera-to-sRGB matrix.
            EXPECT_EQ(PrintedMatrix(out, "Calibration CCM@D65 CT="), calD);
            EXPECT_EQ(PrintedMatrix(out, "Estimated CCM@TL84(4000K) CT="), Export(RgbCam(MT)));
            EXPECT_EQ(PrintedMatrix(out, "Calibration CCM@A CT="), Export(RgbCam(cam[ai])));
            // m_nCCM holds the daylight CCM whichever tag position the daylight illuminant took.
            EXPECT_EQ(std::vector<int>(img.m_nCCM, img.m_nCCM + 9), calD) << pr.i1 << "," << pr.i2;
            // Printed in order.
            const size_t p1 = out.find(dl), p2 = out.find("TL84_CameraNeutral"), p3 = out.find("A_CameraNeutral"),
                         p4 = out.find("Calibration CCM@D65"), p5 = out.find("Estimated CCM"),
                         p6 = out.find("Calibration CCM@A"), p7 = out.find("Camera Matrix:");
            // The order is daylight, TL84 and A neutrals, then the three CCMs, then the camera
            // matrix.
            EXPECT_TRUE(p1 < p2 && p2 < p3 && p3 < p4 && p4 < p5 && p5 < p6 && p6 < p7) << out;
            // When both illuminants are known, the single-calibration label is never printed.
            EXPECT_EQ(out.find("CameraRGB2SRGB:"), std::string::npos);
        }
    }
}

TEST_F(CameraRawTest, FrameLevelsGainsAndFileData) {
    DngSpec s;
    s.cm1 = SampleCm1();
    s.cm2 = SampleCm2();
    // TZ is recorded before the load and compared after it to show the decoder leaves the
    // environment as it was.
    const char* tz = getenv("TZ");
    const std::string tzBefore = tz != nullptr ? tz : "<unset>";
    CCFAImage img;
    int rc = 0;
    const std::string out = Load(s, img, &rc);
    ASSERT_EQ(rc, 1) << out;
    const char* tzAfter = getenv("TZ");
    EXPECT_EQ(tzAfter != nullptr ? tzAfter : "<unset>", tzBefore);  // the environment is untouched
    EXPECT_EQ(img.m_nWidth, 32);
    EXPECT_EQ(img.m_nHeight, 24);
    const std::vector<uint16_t> want = DngSamples(s);
    EXPECT_EQ(std::vector<uint16_t>(img.m_pData, img.m_pData + want.size()), want);
    // Levels come straight from the BlackLevel and WhiteLevel tags; 12 bits is the smallest depth
    // that holds 4095.
    EXPECT_EQ(img.m_nBLC, 64);
    EXPECT_EQ(img.m_nMAXS, 4095);
    EXPECT_EQ(img.m_nBitDepth, 12);
    EXPECT_EQ(img.m_nCFAPattern, 3);  // R G / G B: blue at row 1, column 1
    EXPECT_EQ(img.m_nCFAChannel[1][1], 0);
    EXPECT_EQ(img.m_nGainBits, 8);
    // AsShotNeutral (0.5, 1, 0.75): multipliers (2, 1, 4/3).
    EXPECT_EQ(img.m_nAWBGain[1], 256);
    EXPECT_NEAR(img.m_nAWBGain[2], 512, 1);
    EXPECT_NEAR(img.m_nAWBGain[0], 341, 1);
    // 128 is 1.0 in Q7, the camera gain when no BaselineExposure tag is present.
    EXPECT_EQ(img.m_nCameraGain, 128);
    // (ISO: the decoder reads it from the EXIF directory only, which this file has not.)
    EXPECT_FLOAT_EQ(img.m_fShutter, 0.0078125f);
    EXPECT_FLOAT_EQ(img.m_fAperture, 2.0f);
    EXPECT_FLOAT_EQ(img.m_fFocalLength, 4.5f);
    EXPECT_STREQ(img.m_szMake, "TestMaker");
    EXPECT_NE(out.find("Camera: TestMaker Model One\n"), std::string::npos) << out;
    EXPECT_NE(out.find("DNG Version: 1.4.0.0\n"), std::string::npos);
    EXPECT_NE(out.find("Shutter: 1/128.0 sec\n"), std::string::npos);
    EXPECT_NE(out.find("raw size:     32 x 24\n"), std::string::npos);
    EXPECT_NE(out.find("nCFAPattern=3\n"), std::string::npos);
    EXPECT_NE(out.find("Camera Matrix:\n"), std::string::npos);

    // A 200-character path.
    std::string longName(200 - m_dir.Path().size() - 1, 'n');
    longName.replace(longName.size() - 4, 4, ".dng");
    CCFAImage img2;
    Load(s, img2, &rc, longName);
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(m_dir.File(longName).size(), 200u);
    EXPECT_EQ(img2.m_nWidth, 32);

    // Missing and undecodable files leave the image as it was.
    CCFAImage keep;
    // Stderr is captured across both failing loads so the undecodable file's message can be
    // searched.
    testing::internal::CaptureStderr();
    EXPECT_EQ(keep.LoadCameraRaw(m_dir.File("absent.dng").c_str()), 0);
    imgtest::ReadFileBytes(m_dir.File("absent.dng"));
    // A thousand bytes of 7 carry no TIFF header.
    WriteFile(m_dir.File("junk.dng"), std::vector<uint8_t>(1000, 7));
    EXPECT_EQ(keep.LoadCameraRaw(m_dir.File("junk.dng").c_str()), 0);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Cannot decode file " + m_dir.File("junk.dng")), std::string::npos) << err;
    EXPECT_EQ(keep.m_pData, nullptr);
}

TEST_F(CameraRawTest, BaselineExposureWhiteLevelsMarginsAndSingleMatrix) {
    DngSpec s;
    s.cm1 = SampleCm1();
    s.cm2 = SampleCm2();
    s.hasBaseline = true;
    s.baseline = 0.5;
    CCFAImage img;
    int rc = 0;
    std::string out = Load(s, img, &rc);
    ASSERT_EQ(rc, 1);
    // Gain 2^BaselineExposure in Q7: 128 x 2^0.5 = 181.02, truncated.
    EXPECT_EQ(img.m_nCameraGain, (int)(128 * std::pow(2.0, 0.5)));
    // White levels 4095, 16383 and 1023 should give depths 12, 14 and 10; black is 16 in each
    // case.
    for (auto wd : {std::pair<uint32_t, int>{4095, 12}, {16383, 14}, {1023, 10}}) {
        DngSpec t;
        t.cm1 = SampleCm1();
        t.cm2 = SampleCm2();
        t.white = wd.first;
        t.black = 16;
        Load(t, img, &rc);
        ASSERT_EQ(rc, 1);
        // The bits that hold the white level: 2^(d-1) <= white < 2^d.
        EXPECT_EQ(img.m_nBitDepth, wd.second) << wd.first;
        // Cross-check: ceil(log2(4096)) = 12, ceil(log2(16384)) = 14 and ceil(log2(1024)) = 10.
        EXPECT_EQ(wd.second, (int)std::ceil(std::log2(wd.first + 1.0))) << wd.first;
    }
    DngSpec m;
    m.cm1 = SampleCm1();
    m.cm2 = SampleCm2();
    // The decoder keeps DNG active areas on even rows (an ActiveArea top of 1 becomes 2), so the
    // odd-margin rule is covered by CfaCodeFromCell below; here the frame keeps code 3.
    m.top = 2;
    m.left = 2;
    out = Load(m, img, &rc);
    ASSERT_EQ(rc, 1) << out;
    // With the active area starting at row 2, column 2, the active size is 24 - 2 = 22 by 32 - 2 =
    // 30, while m_nWidth keeps the full 32. An even offset leaves the 2 x 2 phase and the code
    // unchanged.
    EXPECT_EQ(img.m_nTopMargin, 2);
    EXPECT_EQ(img.m_nLeftMargin, 2);
    EXPECT_EQ(img.m_nActiveHeight, 22);
    EXPECT_EQ(img.m_nActiveWidth, 30);
    EXPECT_EQ(img.m_nWidth, 32);
    EXPECT_EQ(img.m_nCFAPattern, 3);

    DngSpec one;
    one.cm1 = SampleCm1();
    // Only ColorMatrix1 and one illuminant are written, so the decoder prints CameraRGB2SRGB
    // instead of the dual-calibration labels.
    one.second = false;
    out = Load(one, img, &rc);
    ASSERT_EQ(rc, 1) << out;
    const size_t p = out.find("CameraRGB2SRGB:\n");
    ASSERT_NE(p, std::string::npos) << out;
    // Three rows of three values, the first row matching an independent computation.
    const Mat3 r = RgbCam(one.cm1);
    double v[3];
    // 16 is the length of "CameraRGB2SRGB:\n", so parsing starts at the first matrix value.
    ASSERT_EQ(sscanf(out.c_str() + p + 16, "%lf %lf %lf", &v[0], &v[1], &v[2]), 3);
    EXPECT_NEAR(v[0], r(0, 0), 2e-6);
    EXPECT_NEAR(v[2], r(0, 2), 2e-6);

    // An unknown illuminant code keeps one calibration and says so.
    DngSpec u;
    u.cm1 = SampleCm1();
    u.cm2 = SampleCm2();
    // The illuminant table refuses code 99 (see IlluminantWhiteXYZ below), so the two calibrations
    // cannot be interpolated.
    u.illum1 = 99;
    out = Load(u, img, &rc);
    ASSERT_EQ(rc, 1);
    EXPECT_NE(out.find("not both known"), std::string::npos) << out;
    EXPECT_NE(out.find("CameraRGB2SRGB:"), std::string::npos);
    EXPECT_EQ(out.find("TL84_CameraNeutral"), std::string::npos);
}

TEST(CalibrationHelpers, GainsDepthsCodesAndWhites) {
    int32_t awb[3], gain = 0;
    const float m1[3] = {2.0f, 1.0f, 1.5f};
    // Multipliers (2, 1, 1.5) relative to green give Q8 gains 512, 256 and 384, stored reversed,
    // so awb[0] = 384 and awb[2] = 512.
    ASSERT_TRUE(CameraGains(m1, false, 1.0f, awb, &gain));
    EXPECT_EQ(awb[0], 384);
    EXPECT_EQ(awb[1], 256);
    EXPECT_EQ(awb[2], 512);
    EXPECT_EQ(gain, 128);
    // Larger multipliers with the same green-relative shape give camera gain 256 instead of 128.
    const float m2[3] = {2048.0f, 1024.0f, 1500.0f};
    ASSERT_TRUE(CameraGains(m2, false, 1.0f, awb, &gain));
    EXPECT_EQ(gain, 256);
    // With the flag set, a factor of 1.4142135 gives 128 x 1.414 = 181 in Q7.
    ASSERT_TRUE(CameraGains(m1, true, 1.4142135f, awb, &gain));
    EXPECT_EQ(gain, 181);
    // A zero green multiplier is refused and a message is printed.
    const float bad[3] = {2.0f, 0.0f, 1.0f};
    testing::internal::CaptureStdout();
    EXPECT_FALSE(CameraGains(bad, false, 1.0f, awb, &gain));
    EXPECT_FALSE(testing::internal::GetCapturedStdout().empty());

    // A depth is the number of bits that holds the white: 2048 needs 12 because 2^11 <= 2048 <
    // 2^12. A nonzero first argument of 14 overrides the 12 derived from 4095.
    EXPECT_EQ(RawBitDepth(0, 4095), 12);
    EXPECT_EQ(RawBitDepth(0, 16383), 14);
    EXPECT_EQ(RawBitDepth(0, 1023), 10);
    EXPECT_EQ(RawBitDepth(0, 2048), 12);
    EXPECT_EQ(RawBitDepth(14, 4095), 14);

    // In these cells 0 marks red, 2 blue, and 1 or 3 green. Red top-left gives code 3 and blue
    // top-left code 0; a cell with two reds has no code (-1).
    struct Cell { int c[2][2]; int code; };
    const Cell cells[] = {{{{0, 1}, {3, 2}}, 3}, {{{2, 1}, {3, 0}}, 0}, {{{1, 2}, {0, 3}}, 1}, {{{1, 0}, {2, 1}}, 2},
                          {{{0, 0}, {1, 2}}, -1}};
    for (const Cell& c : cells) EXPECT_EQ(CfaCodeFromCell(c.c, 0, 0), c.code);
    // The offsets shift the phase by row and column, and only their parity matters. One row makes
    // code 1, one column makes code 2, and (3, 5) behaves like (1, 1), moving the red-first cell
    // to blue-first code 0.
    EXPECT_EQ(CfaCodeFromCell(cells[0].c, 1, 0), 1);
    EXPECT_EQ(CfaCodeFromCell(cells[0].c, 0, 1), 2);
    EXPECT_EQ(CfaCodeFromCell(cells[0].c, 3, 5), 0);

    const double id[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    double out[4];
    ASSERT_TRUE(IlluminantWhiteXYZ(21, id, 3, out));
    EXPECT_NEAR(out[0], 0.950456, 1e-6);
    EXPECT_EQ(out[1], 1.0);
    EXPECT_NEAR(out[2], 1.088754, 1e-6);
    // Unknown code 99 returns false and zeroes the first output.
    EXPECT_FALSE(IlluminantWhiteXYZ(99, id, 3, out));
    EXPECT_EQ(out[0], 0.0);

    // The export reverses both orders and rounds.
    const double m[3][4] = {{1.0, 0.1, 0.2, 0}, {0.3, 0.4, 0.5, 0}, {0.6, 0.7, -0.8, 0}};
    int32_t ccm[9];
    ExportMatrix(m, ccm);
    EXPECT_EQ(ccm[0], (int)(-0.8 * 1024 + 0.5));
    EXPECT_EQ(ccm[2], (int)(0.6 * 1024 + 0.5));
    EXPECT_EQ(ccm[8], 1024);
}

TEST(CalibrationHelpers, FileFieldReaders) {
    DngSpec s;
    s.cm1 = SampleCm1();
    s.cm2 = SampleCm2();
    s.whiteXY = true;
    const std::vector<uint8_t> dng = MakeDng(s);
    double x = 0, y = 0;
    // The rationals 80/256 and 84/256 decode to exactly these doubles, hence EXPECT_EQ.
    ASSERT_TRUE(ReadAsShotWhiteXY(dng.data(), dng.size(), &x, &y));
    EXPECT_EQ(x, 0.3125);
    EXPECT_EQ(y, 0.328125);
    // Every truncation is refused or read within bounds.
    for (size_t n = 0; n < 600 && n < dng.size(); n += 7) ReadAsShotWhiteXY(dng.data(), n, &x, &y);
    s.whiteXY = false;
    const std::vector<uint8_t> plain = MakeDng(s);
    EXPECT_FALSE(ReadAsShotWhiteXY(plain.data(), plain.size(), &x, &y));

    // SOI, a DHT segment, then SOF3 with precision 12.
    const std::vector<uint8_t> jpeg = {0x00, 0x00, 0xFF, 0xD8, 0xFF, 0xC4, 0x00, 0x04, 0x01, 0x02,
                                       0xFF, 0xC3, 0x00, 0x0B, 12,   0x00, 0x10, 0x00, 0x20, 0x02,
                                       0x01, 0x11, 0x00, 0x02, 0x11, 0x00};
    EXPECT_EQ(ReadLosslessJpegPrecision(jpeg.data(), jpeg.size(), 2), 12);
    EXPECT_EQ(ReadLosslessJpegPrecision(jpeg.data(), jpeg.size(), 0), 0);  // no SOI there
    // Cut anywhere before the end of the SOF3 header, the stream gives no precision.
    for (size_t n = 0; n < 23; ++n) EXPECT_EQ(ReadLosslessJpegPrecision(jpeg.data(), n, 2), 0) << n;
    // A start offset past the end of the buffer yields 0.
    EXPECT_EQ(ReadLosslessJpegPrecision(jpeg.data(), jpeg.size(), 1000), 0);
}

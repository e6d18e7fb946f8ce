// Luma-only multi-level sharpening: identity with zero levels, level-0 doubling against a
// reference built from the kernels, strided regions and refusals.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "fuse/resample/DownSample.h"
#include "fuse/resample/SmallSmooth.h"
#include "fuse/tone/YUV420USMFilter.h"
#include "tests/CaptureGuard.h"

namespace {

// Tests luma sharpening through CYUV420USMFilter::PyramidSharpenY on semi-planar frames. Frame
// fills the luma with a textured ramp and the chroma with noise, and All snapshots the whole
// buffer so that any stray write shows up. With default strengths every level count from 2 to 7
// must leave the frame unchanged and print zero ranges per level. Bad level counts and sizes must
// be refused without a write. With only level 0 enabled, the luma region is checked pixel by pixel
// against a reference built from the down-sample, smoothing and bilinear up-scale kernels.
void Frame(CYUV420Image* f, int w, int h, unsigned seed) {
    ASSERT_TRUE(f->AllocateSemiPlanar(w, h));
    std::mt19937 g(seed);
    // Smooth content with some texture, so that details are small and both signs occur.
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) f->m_pY[y * w + x] = (uint8_t)(60 + (x * 3 + y * 2) % 120 + (g() % 9));
    // The interleaved chroma plane of a semi-planar frame holds w * h / 2 bytes.
    for (int i = 0; i < w * h / 2; ++i) f->m_pUV[i] = (uint8_t)(g() & 255);
}
std::vector<uint8_t> All(const CYUV420Image& f) {
    // Reads luma and chroma as one block of w * h * 3 / 2 bytes from m_pData.
    return std::vector<uint8_t>(f.m_pData, f.m_pData + (size_t)f.m_nWidth * f.m_nHeight * 3 / 2);
}

TEST(PyramidSharpenY, ZeroLevelsLeaveTheLumaAndRefusals) {
    CYUV420USMFilter f;
    CYUV420Image img;
    Frame(&img, 96, 64, 1);
    const std::vector<uint8_t> before = All(img);
    for (int N : {2, 4, 7}) {
        xlqtest::StdoutCapture capture1;
        ASSERT_TRUE(f.PyramidSharpenY(img, 96, 64, N));
        const std::string log = capture1.Take();
        // The log goes to stdout, one line per level, and with zero strength both the sharpening
        // and the detail ranges are [0,0].
        EXPECT_NE(std::string::npos, log.find("Level0 Sharpen=[0,0] Detail=[0,0]\n"));
        EXPECT_NE(std::string::npos, log.find("Level" + std::to_string(N - 1) + " Sharpen=[0,0]"));
        // Every byte, luma and chroma, matches the snapshot.
        EXPECT_EQ(All(img), before);
    }
    // A nonzero strength makes each call below a real run, so the false results come from the
    // arguments alone.
    f.nSharpenLevel[0][0] = 128;
    f.m_nSharpenP = 128;
    // Captures stdout only so that the refusal messages are dropped.
    testing::internal::CaptureStdout();
    // Level counts 1 and 8 lie just outside the accepted 2 to 7.
    EXPECT_FALSE(f.PyramidSharpenY(img, 96, 64, 1));
    EXPECT_FALSE(f.PyramidSharpenY(img, 96, 64, 8));
    // Odd widths and heights are refused, as is a width of 98 that exceeds the 96-pixel frame.
    EXPECT_FALSE(f.PyramidSharpenY(img, 95, 64, 3));
    EXPECT_FALSE(f.PyramidSharpenY(img, 96, 63, 3));
    EXPECT_FALSE(f.PyramidSharpenY(img, 98, 64, 3));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(All(img), before);
}

TEST(PyramidSharpenY, LevelZeroDoublingThroughTheStride) {
    CYUV420USMFilter f;
    f.nSharpenLevel[0][0] = 128;
    f.m_nSharpenP = 128;
    // A 40 x 28 luma region at (4, 2) of a 48 x 32 frame.
    CYUV420Image img;
    Frame(&img, 48, 32, 2);
    // The region starts at (4, 2), and the width and height passed below make it end before column
    // 44 and row 30.
    img.m_nLeft = 4;
    img.m_nTop = 2;
    const std::vector<uint8_t> before = All(img);
    std::vector<uint8_t> y0(40 * 28);
    // Copies the region out through the frame's stride of 48.
    for (int y = 0; y < 28; ++y) std::memcpy(&y0[y * 40], img.m_pY + (y + 2) * 48 + 4, 40);
    xlqtest::StdoutCapture capture2;
    ASSERT_TRUE(f.PyramidSharpenY(img, 40, 28, 3));
    capture2.Take();
    CGrayImage L1;
    // The reference halves the 40 x 28 region to 20 x 14.
    ASSERT_TRUE(DownSample2xRawToGray(y0.data(), &L1, 40, 28));
    ASSERT_TRUE(Smooth161Gray(&L1));
    std::vector<uint8_t> up(40 * 28);
    // Scales the smoothed half-size image back up to 40 x 28 with the filter's own bilinear
    // routine, one channel.
    ASSERT_TRUE(f.UpScaleByteImageBilinear_opt(L1.m_pData, up.data(), 20, 14, 1, false));
    const std::vector<uint8_t> after = All(img);
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 48; ++x) {
            const int i = y * 48 + x;
            if (x >= 4 && x < 44 && y >= 2 && y < 30) {
                const int k = (y - 2) * 40 + (x - 4);
                // The detail is the original minus the blurred copy; only positive details are
                // added, and the sum saturates at 255.
                const int d = y0[k] - up[k];
                ASSERT_EQ(after[i], std::min(255, y0[k] + std::max(0, d))) << x << "," << y;
            } else {
                // Pixels outside the region must keep their old values.
                ASSERT_EQ(after[i], before[i]) << x << "," << y;
            }
        }
    // Chroma starts right after the 48 * 32 luma bytes.
    for (size_t i = 48 * 32; i < before.size(); ++i) ASSERT_EQ(after[i], before[i]);  // chroma untouched
}

}  // namespace

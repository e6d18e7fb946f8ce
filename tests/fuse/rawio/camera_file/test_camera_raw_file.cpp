// A real camera raw file (a Canon CR2 with lossless-JPEG samples, fetched by
// scripts/install-deps.sh into build/testdata) decoded by our reader and compared with LibRaw.
#include <gtest/gtest.h>
#include <libraw/libraw.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "XlqTestPaths.h"
#include "fuse/core/ImageClasses.h"
#include "fuse/rawio/DngCalibration.h"

TEST(CameraRawRealFile, CanonLosslessJpegRaw) {
    const std::string path = std::string(XLQ_TESTDATA_DIR) + "/IMG_5952.CR2";
    FILE* fp = fopen(path.c_str(), "rb");
    ASSERT_NE(fp, nullptr) << path << " is missing: scripts/install-deps.sh (run by make test) fetches it";
    fclose(fp);
    CCFAImage img;
    testing::internal::CaptureStdout();
    const int rc = img.LoadCameraRaw(path.c_str());
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_EQ(rc, 1) << out;
    EXPECT_EQ(img.m_nBitDepth, 12);  // the lossless-JPEG sample precision
    LibRaw lr;
    ASSERT_EQ(lr.open_file(path.c_str()), LIBRAW_SUCCESS);
    ASSERT_EQ(lr.unpack(), LIBRAW_SUCCESS);
    const libraw_data_t& d = lr.imgdata;
    ASSERT_EQ(img.m_nWidth, d.sizes.raw_width);
    ASSERT_EQ(img.m_nHeight, d.sizes.raw_height);
    bool same = true;
    for (int y = 0; y < d.sizes.raw_height && same; ++y)
        same = memcmp(img.GetRow(y), d.rawdata.raw_image + (size_t)y * (d.sizes.raw_pitch / 2),
                      (size_t)d.sizes.raw_width * 2) == 0;
    EXPECT_TRUE(same);
    EXPECT_EQ(img.m_nTopMargin, d.sizes.top_margin);
    EXPECT_EQ(img.m_nLeftMargin, d.sizes.left_margin);
    // RGGB at the active area (code 3), moved by the margins' parity.
    int cell[2][2];
    for (int r = 0; r < 2; ++r)
        for (int c = 0; c < 2; ++c) cell[r][c] = lr.COLOR(r, c);
    EXPECT_EQ(CfaCodeFromCell(cell, 0, 0), 3);
    EXPECT_EQ(img.m_nCFAPattern, 3 ^ (((d.sizes.top_margin & 1) << 1) | (d.sizes.left_margin & 1)));
    EXPECT_NE(out.find("Camera: Canon"), std::string::npos) << out;
}

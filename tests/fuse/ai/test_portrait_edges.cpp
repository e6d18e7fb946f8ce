// Portrait segmentation at scale 1 (the longer side equals the model's 449): the resamplings are
// identities, so every mask pixel is exactly the probability of its own image pixel. A pattern
// that changes along both axes shows any offset of the padding of the square model input or of
// the turned-back mask, including in the first and last rows and columns.
#include <gtest/gtest.h>

#include <string>

#include "AiTestModels.h"
#include "fuse/ai/AIClass.h"

namespace mut_b_checks {

// First channel 255 or 0 in a pattern of 3-column by 5-row cells shifted per row band.
int MutBPortraitCell(int x, int y) { return ((x / 3) + (y / 5) + (x * y) % 7) % 2; }

}  // namespace mut_b_checks

using namespace mut_b_checks;

TEST(PortraitMaskEdges, ScaleOneMaskIsThePixelProbability) {
    const auto bytes = aitest::BlueSegModel();
    struct Size {
        int w, h;
    } sizes[] = {{449, 337}, {337, 449}, {449, 448}, {449, 449}, {330, 449}, {449, 2}};
    for (const Size& c : sizes) {
        CRGBYUVImage img;
        ASSERT_TRUE(img.Allocate(c.w, c.h, 3));
        for (int y = 0; y < c.h; ++y)
            for (int x = 0; x < c.w; ++x) {
                unsigned char* p = img.GetRow(y) + 3 * x;
                p[0] = MutBPortraitCell(x, y) ? 255 : 0;
                p[1] = 90;
                p[2] = 40;
            }
        for (int angle : {0, 90, 180, 270}) {
            SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " angle " + std::to_string(angle));
            AIClass ai;
            ai.m_HomographMappingFilter.bBicubicEnable = 0;
            ASSERT_TRUE(ai.m_TFLiteModel[kAISegModel].Init(reinterpret_cast<const char*>(bytes.data()),
                                                            bytes.size(), 2, false));
            int32_t settings[10] = {0};
            settings[8] = angle;
            CGrayImage mask;
            ASSERT_TRUE(ai.GetPortraitMask(&img, &mask, settings));
            ASSERT_EQ(mask.m_nWidth, c.w);
            ASSERT_EQ(mask.m_nHeight, c.h);
            int wrong = 0;
            for (int y = 0; y < c.h; ++y)
                for (int x = 0; x < c.w; ++x) {
                    const int want = MutBPortraitCell(x, y) ? 128 : 0;
                    if (mask.GetRow(y)[x] != want && ++wrong <= 5)
                        ADD_FAILURE() << "at " << x << "," << y << ": " << int(mask.GetRow(y)[x]) << " want "
                                      << want;
                }
            EXPECT_EQ(wrong, 0);
        }
    }
}

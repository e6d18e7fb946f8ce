// The portrait-mask thread through a segmentation model whose probability is the blue byte.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "AiTestModels.h"
#include "fuse/ai/AIClass.h"
#include "fuse/ai/PortraitMask.h"
#include "fuse/ai/PortraitMaskClean.h"
#include "fuse/pyramid/FlowImageOps.h"
#include "fuse/pyramid/GaussianPyramid2.h"

namespace {

// Two blobs of blue (partial at their rims) on a dark picture: one under the face, one apart.
void Picture(CRGBYUVImage& img, int w, int h) {
    ASSERT_TRUE(img.Allocate(w, h, 3));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            unsigned char* p = img.GetRow(y) + 3 * x;
            const int d1 = (x - 30) * (x - 30) + (y - 25) * (y - 25);
            const int d2 = (x - 75) * (x - 75) + (y - 50) * (y - 50);
            int b = 0;
            if (d1 < 200) b = 255; else if (d1 < 300) b = 100;
            if (d2 < 100) b = 255; else if (d2 < 160) b = 90;
            p[0] = static_cast<unsigned char>(b);
            p[1] = 60;
            p[2] = 30;
        }
}

struct Fixture {
    AIClass ai;
    CGaussianPyramid2 pyr;
    GetMaskContext ctx;
    CRGBYUVImage rgb, guide;
    Fixture() {
        static const std::vector<uint8_t> model = aitest::BlueSegModel();
        loaded = ai.m_TFLiteModel[kAISegModel].Init(reinterpret_cast<const char*>(model.data()), model.size(), 2, false);
        ctx.pAI = &ai;
        ctx.pPyramid = &pyr;
        ctx.bPlaceThread = false;
        Picture(rgb, 100, 70);
    }
    // Runs the thread function on a thread of its own, as the render driver does.
    void Run(int orientation, int L, const int face[4], CGrayImage* mask) {
        std::thread t(GetMask, &ctx, orientation, L, face, &guide, &rgb, mask);
        t.join();
    }
    bool loaded = false;
};

const int kFace[4] = {100, 80, 140, 120};  // half-size pixels; (25..34, 20..29) at L = 2

bool Same(const CGrayImage& a, const CGrayImage& b) {
    if (a.m_nWidth != b.m_nWidth || a.m_nHeight != b.m_nHeight) return false;
    for (int y = 0; y < a.m_nHeight; ++y)
        for (int x = 0; x < a.m_nWidth; ++x)
            if (a.GetRow(y)[x] != b.GetRow(y)[x]) return false;
    return true;
}

}  // namespace

// Without refinement, smoothing or widening the result is the cleaned small mask doubled L times.
TEST(GetMask, PlainPathIsCleanedMaskDoubled) {
    Fixture f;
    ASSERT_TRUE(f.loaded);
    CGrayImage got;
    f.Run(0, 2, kFace, &got);
    ASSERT_EQ(got.m_nWidth, 400);
    ASSERT_EQ(got.m_nHeight, 280);

    CGrayImage want;
    const int32_t record[10] = {256, 256, 256, 256, 16, 1, 16, 128, 0, 16};
    ASSERT_TRUE(f.ai.GetPortraitMask(&f.rgb, &want, record));
    PortraitMaskConnect(&want, kFace, 2);
    EXPECT_EQ(want.GetRow(50)[75], 0);    // the blob apart from the face is gone
    EXPECT_EQ(want.GetRow(25)[30], 128);  // the face's blob is kept
    for (int k = 0; k < 2; ++k) {
        CGrayImage up;
        ASSERT_TRUE(UpScaleImage2xInto(&f.pyr, want, &up));
        ASSERT_TRUE(CopyGrayImage(&want, up));
    }
    EXPECT_TRUE(Same(got, want));
}

// Widening against a naive 3 x 3 then plus-shaped maximum (borders clamped).
TEST(GetMask, WideningIsSquareThenCrossMaximum) {
    Fixture f;
    ASSERT_TRUE(f.loaded);
    f.ctx.params.nPortraitMaskDilationIter = 1;
    CGrayImage got;
    f.Run(0, 0, kFace, &got);
    CGrayImage m;
    const int32_t record[10] = {256, 256, 256, 256, 16, 1, 16, 128, 0, 16};
    ASSERT_TRUE(f.ai.GetPortraitMask(&f.rgb, &m, record));
    PortraitMaskConnect(&m, kFace, 0);
    const int w = m.m_nWidth, h = m.m_nHeight;
    auto at = [&](const CGrayImage& img, int x, int y) {
        x = std::min(std::max(x, 0), w - 1);
        y = std::min(std::max(y, 0), h - 1);
        return static_cast<int>(img.GetRow(y)[x]);
    };
    CGrayImage sq;
    ASSERT_TRUE(sq.Allocate(w, h, 1));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            int v = 0;
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx) v = std::max(v, at(m, x + dx, y + dy));
            sq.GetRow(y)[x] = static_cast<unsigned char>(v);
        }
    ASSERT_EQ(got.m_nWidth, w);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const int v = std::max({at(sq, x, y), at(sq, x - 1, y), at(sq, x + 1, y), at(sq, x, y - 1), at(sq, x, y + 1)});
            ASSERT_EQ(got.GetRow(y)[x], v) << x << "," << y;
        }
}

// Every stage on, teams of 1 and 4 give the same mask; an orientation code outside 0..3 acts as 0.
TEST(GetMask, TeamsAndOrientationCodes) {
    Fixture f;
    ASSERT_TRUE(f.loaded);
    f.ctx.params.nPortraitMaskDilationIter = 2;
    f.ctx.params.nPortraitBoxFilterSmoothSize = 3;
    CGrayImage a, b, c;
    f.ctx.nTeamSize = 1;
    f.Run(0, 2, kFace, &a);
    f.ctx.nTeamSize = 4;
    f.Run(0, 2, kFace, &b);
    f.Run(7, 2, kFace, &c);
    ASSERT_EQ(a.m_nWidth, 400);
    EXPECT_TRUE(Same(a, b));
    EXPECT_TRUE(Same(a, c));

    ASSERT_TRUE(f.guide.Allocate(400, 280, 3));
    for (int y = 0; y < 280; ++y)
        for (int x = 0; x < 1200; ++x) f.guide.GetRow(y)[x] = static_cast<unsigned char>((x * 7 + y * 3) & 255);
    f.ctx.params.bRefinePortraitMask = 1;
    CGrayImage r1, r4;
    f.ctx.nTeamSize = 1;
    f.Run(0, 2, kFace, &r1);
    f.ctx.nTeamSize = 4;
    f.Run(0, 2, kFace, &r4);
    ASSERT_EQ(r1.m_nWidth, 400);
    EXPECT_TRUE(Same(r1, r4));
}

// With refinement on the mask ends at the guide's size (the RGB size times 2^L), for every match
// level including those past L + 1 and past 4.
TEST(GetMask, RefinementRequestedEndsAtGuideSize) {
    Fixture f;
    ASSERT_TRUE(f.loaded);
    ASSERT_TRUE(f.guide.Allocate(400, 280, 3));
    for (int y = 0; y < 280; ++y)
        for (int x = 0; x < 1200; ++x) f.guide.GetRow(y)[x] = static_cast<unsigned char>(x < 600 ? 180 : 40);
    f.ctx.params.bRefinePortraitMask = 1;
    f.ctx.params.nPortraitBoxFilterSmoothSize = 2;
    f.ctx.nTeamSize = 1;  // teams are compared above; one keeps the six runs quick
    for (int n : {0, 1, 2, 3, 4, 9}) {
        f.ctx.params.nRefineMatchLevel = n;
        CGrayImage got;
        f.Run(1, 2, kFace, &got);
        EXPECT_EQ(got.m_nWidth, f.guide.m_nWidth) << n;
        EXPECT_EQ(got.m_nHeight, f.guide.m_nHeight) << n;
        EXPECT_GT(got.GetRow(100)[120], 0) << n;  // the face's blob survives
    }
}

TEST(GetMask, NoModelLeavesMaskEmpty) {
    AIClass ai;
    CGaussianPyramid2 pyr;
    GetMaskContext ctx;
    ctx.pAI = &ai;
    ctx.pPyramid = &pyr;
    ctx.bPlaceThread = false;
    CRGBYUVImage rgb, guide;
    Picture(rgb, 40, 30);
    CGrayImage mask;
    std::thread t(GetMask, &ctx, 0, 2, kFace, &guide, &rgb, &mask);
    t.join();
    EXPECT_EQ(mask.m_pData, nullptr);
}

// Smoothing with a box radius of 1 at L = 0: the cleaned mask replaced by its 3 x 3 mean (edges
// repeated, ((16 x sum) / 9 + 8) >> 4).
TEST(GetMask, RadiusOneSmoothingOfTheCleanedMask) {
    Fixture f;
    ASSERT_TRUE(f.loaded);
    f.ctx.params.nPortraitBoxFilterSmoothSize = 1;
    const int face[4] = {25, 20, 35, 30};  // over the blob at (30, 25) of the unscaled mask
    CGrayImage got;
    f.Run(0, 0, face, &got);
    CGrayImage m;
    const int32_t record[10] = {256, 256, 256, 256, 16, 1, 16, 128, 0, 16};
    ASSERT_TRUE(f.ai.GetPortraitMask(&f.rgb, &m, record));
    PortraitMaskConnect(&m, face, 0);
    const int w = m.m_nWidth, h = m.m_nHeight;
    ASSERT_EQ(got.m_nWidth, w);
    ASSERT_EQ(got.m_nHeight, h);
    int partial = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            int sum = 0;
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx)
                    sum += m.GetRow(std::min(std::max(y + dy, 0), h - 1))[std::min(std::max(x + dx, 0), w - 1)];
            const int mean = std::min((16 * sum / 9 + 8) >> 4, 255);
            partial += mean != 0 && mean != 128;
            ASSERT_EQ(got.GetRow(y)[x], mean) << x << "," << y;
        }
    EXPECT_GT(partial, 0);  // the smoothing shows at the blob's rim
}

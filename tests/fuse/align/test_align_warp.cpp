// Warp of the aligned frames: valid-area masks, the reference mask, the positive-translation
// reset, odd sizes, failure paths and buffer hand-over.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <opencv2/imgproc.hpp>
#include <string>

#include "AlignTestUtil.h"
#include "fuse/core/MemPool.h"
#include "tests/CaptureGuard.h"

using namespace aligntest;

namespace {

// Builds a 3x3 CMatrix from nine values in row order, as the corner projection below indexes them:
// M[0][2] and M[1][2] are the x and y translation, and M[2] is the perspective row.
CMatrix Mat3(double a, double b, double c, double d, double e, double f, double g, double h, double i) {
    const double v[9] = {a, b, c, d, e, f, g, h, i};
    return CMatrix(3, 3, v);
}

// A semi-planar frame (own buffer) with textured luma and a chroma gradient.
void MakeFrame(CYUV420Image& f, int w, int h, uint32_t seed) {
    // An ASSERT inside a void helper returns only from MakeFrame, so a failed allocation leaves
    // the calling test running with an empty frame.
    ASSERT_TRUE(f.AllocateSemiPlanar(w, h));
    const cv::Mat y = TexturedScene(w, h, seed, 120);
    // The luma is copied row by row because m_nYStride may be wider than w.
    for (int r = 0; r < h; ++r) memcpy(f.m_pY + (size_t)r * f.m_nYStride, y.ptr(r), (size_t)w);
    // There are h/2 interleaved chroma rows of w/2*2 bytes, so an odd width such as 161 fills 160
    // bytes. The byte at column x of row r is (x + 3r) & 255; for example, r = 1, x = 0 gives 3.
    for (int r = 0; r < h / 2; ++r)
        for (int x = 0; x < w / 2 * 2; ++x) f.m_pUV[(size_t)r * f.m_nUVStride + x] = (uint8_t)((x + 3 * r) & 255);
}

// Copies only the valid window [m_nLeft, m_nRight) x [m_nTop, m_nBottom) into a compact Mat, so
// comparisons ignore the stride and the offsets.
cv::Mat YOf(const CYUV420Image& f) {
    const int w = f.m_nRight - f.m_nLeft, h = f.m_nBottom - f.m_nTop;
    cv::Mat m(h, w, CV_8UC1);
    for (int r = 0; r < h; ++r) memcpy(m.ptr(r), f.m_pY + (ptrdiff_t)(f.m_nTop + r) * f.m_nYStride + f.m_nLeft, (size_t)w);
    return m;
}

// Projects the point onto the line through a and b, then clamps the parameter to [0, 1] so the
// nearest point stays on the segment. A zero-length segment gives the distance to a. For example,
// point (2, 1) with a = (0, 0) and b = (4, 0) gives t = 0.5 and distance 1.
double DistToSegment(double px, double py, cv::Point2d a, cv::Point2d b) {
    const double vx = b.x - a.x, vy = b.y - a.y, len2 = vx * vx + vy * vy;
    double t = len2 > 0 ? ((px - a.x) * vx + (py - a.y) * vy) / len2 : 0;
    t = std::min(1.0, std::max(0.0, t));
    return std::hypot(px - a.x - t * vx, py - a.y - t * vy);
}

}  // namespace

TEST(AlignWarp, MaskMatchesFilledQuadrilateral) {
    const int w = 200, h = 150;
    // Three degrees, in radians.
    const double a = 3.0 * M_PI / 180.0;
    // The cases are a rotation with a translation, a mild perspective, and a mirror that maps
    // column x to 199 - x, so the 200 columns swap ends.
    const CMatrix cases[] = {
        Mat3(std::cos(a), -std::sin(a), 12.3, std::sin(a), std::cos(a), -7.6, 0, 0, 1),
        Mat3(1.01, 0.02, -5.5, -0.01, 0.99, 9.2, 1e-5, -2e-5, 1),
        Mat3(-1, 0, 199, 0, 1, 3, 0, 0, 1),  // mirrored
    };
    for (const CMatrix& M : cases) {
        CGrayImage mask, ref;
        ASSERT_TRUE(ref.Allocate(w, h, 1));
        // The reference starts fully set, so after the call it must equal the new mask pixel for
        // pixel, which the ASSERT in the loop checks.
        memset(ref.m_pData, 255, ref.m_nBufferSize);
        ASSERT_TRUE(CMultipleImagesAlignFilter::BuildAlignedMask(w, h, M, &mask, &ref));
        cv::Point2d P[4];
        // The corners are pixel centres, 0 and w - 1 / h - 1, not the outer edges.
        const double cx[4] = {0, w - 1.0, w - 1.0, 0}, cy[4] = {0, 0, h - 1.0, h - 1.0};
        std::vector<cv::Point> poly;
        for (int k = 0; k < 4; ++k) {
            // The homogeneous divisor; it is 1 for every affine case and close to 1 for the
            // perspective one.
            const double d = M[2][0] * cx[k] + M[2][1] * cy[k] + M[2][2];
            P[k] = cv::Point2d((M[0][0] * cx[k] + M[0][1] * cy[k] + M[0][2]) / d,
                               (M[1][0] * cx[k] + M[1][1] * cy[k] + M[1][2]) / d);
            // fillConvexPoly is called with 8 fractional bits, so coordinates are scaled by 256 to
            // keep sub-pixel precision; for example, x = 12.3 becomes 3149.
            poly.emplace_back((int)std::lround(P[k].x * 256), (int)std::lround(P[k].y * 256));
        }
        cv::Mat ocv(h, w, CV_8UC1, cv::Scalar(0));
        cv::fillConvexPoly(ocv, poly, cv::Scalar(255), cv::LINE_8, 8);
        int differ = 0, inside = 0;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const uint8_t m = mask.m_pData[y * mask.m_nStride + x];
                ASSERT_EQ(m, ref.m_pData[y * ref.m_nStride + x]);  // same pixels cleared in the reference
                inside += m == 255;
                // Disagreement with the OpenCV fill is tolerated only for pixels within one pixel
                // of a projected edge, where rasterisation rules differ.
                if (m == ocv.at<uint8_t>(y, x)) continue;
                double dmin = 1e9;
                for (int k = 0; k < 4; ++k) dmin = std::min(dmin, DistToSegment(x, y, P[k], P[(k + 1) % 4]));
                EXPECT_LE(dmin, 1.0) << x << "," << y;
                ++differ;
            }
        // Guards against a nearly empty mask, which would trivially agree with the fill.
        EXPECT_GT(inside, w * h / 2);
    }
}

// For a pure translation the mask is checked against an exact integer rule rather than a
// tolerance.
TEST(AlignWarp, TranslationMaskRuleAndIdentityRows) {
    const int w = 40, h = 30;
    struct Case {
        double tx, ty;
    } cases[] = {{0, 0}, {3.5, 2}, {-4.25, -3}, {0.5, 0.5}};
    for (const Case& c : cases) {
        CGrayImage mask;
        ASSERT_TRUE(CMultipleImagesAlignFilter::BuildAlignedMask(w, h, Mat3(1, 0, c.tx, 0, 1, c.ty, 0, 0, 1), &mask,
                                                                 nullptr));
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                // An edge lying exactly on column 0 crosses no row (its side test is 0 there).
                const int left = c.tx == 0.0 ? -1 : (int)c.tx;
                // Rows are kept only strictly inside (ty, h - 1 + ty). For tx = 3.5, ty = 2, w =
                // 40, h = 30, the kept rows are 3..29 and the kept columns are 4..39, since left =
                // 3 and (int)42.5 = 42 exceeds the width.
                const bool keep = c.ty < y && y < h - 1 + c.ty && left < x && x <= (int)(w - 1 + c.tx);
                ASSERT_EQ(mask.m_pData[y * mask.m_nStride + x], keep ? 255 : 0) << c.tx << " " << x << "," << y;
            }
    }
}

TEST(AlignWarp, ReferenceMaskIsTheIntersectionAndBuffersChangeHands) {
    // Debug dumps are switched off so the run writes no files.
    CMultipleImagesAlignFilterOpt af;
    af.bDumpDebug = 0;
    MemPoolStats before{};
    // Pool usage is sampled before the scoped block and again after it, so any buffer not handed
    // back shows up as a difference.
    MemPool::GetStats(&before);
    {
        // Half of the odd sizes is rounded up: (161 + 1) / 2 = 81 and (121 + 1) / 2 = 61.
        const int w = 161, h = 121;  // odd sizes: masks of 81 x 61
        CYUV420Image slots[3];
        for (int i = 0; i < 3; ++i) MakeFrame(slots[i], w, h, 30 + i);
        // The frame list views the slots.
        CYUV420Image frames[8];
        // Each frame shares its slot's planes and is marked external, so it does not own them yet.
        for (int i = 0; i < 3; ++i) {
            frames[i].m_pData = slots[i].m_pData;
            frames[i].m_bExternal = true;
            frames[i].m_pY = slots[i].m_pY;
            frames[i].m_pUV = slots[i].m_pUV;
            frames[i].m_nYStride = slots[i].m_nYStride;
            frames[i].m_nUVStride = slots[i].m_nUVStride;
            frames[i].m_nChromaLayout = 1;
            frames[i].m_nRight = w;
            frames[i].m_nBottom = h;
            frames[i].m_nWidth = w;
            frames[i].m_nHeight = h;
        }
        // Frame 0 is the reference, with the identity; frames 1 and 2 are translated in opposite
        // directions so that their masks cut different borders.
        af.m_HomographyMatrix[0] = Mat3(1, 0, 0, 0, 1, 0, 0, 0, 1);
        af.m_HomographyMatrix[1] = Mat3(1, 0, 6, 0, 1, -4, 0, 0, 1);
        af.m_HomographyMatrix[2] = Mat3(1, 0, -5, 0, 1, 7, 0, 0, 1);
        CGrayImage masks[8];
        // The reference mask is allocated and filled with 255 beforehand, so after alignment it
        // holds exactly the AND of the other masks.
        ASSERT_TRUE(masks[0].Allocate(81, 61, 1));
        memset(masks[0].m_pData, 255, masks[0].m_nBufferSize);
        // A snapshot taken before alignment, to prove later that the slot's own plane was not
        // written.
        const cv::Mat y1 = YOf(slots[1]);
        // Three frames are aligned to reference index 0.
        ASSERT_TRUE(af.AlignFrames(frames, 3, 0, masks, true));
        ASSERT_EQ(masks[1].m_nRight, 81);
        ASSERT_EQ(masks[1].m_nBottom, 61);
        // Masks are read with a row pitch of 81, the width checked just above.
        for (int y = 0; y < 61; ++y)
            for (int x = 0; x < 81; ++x)
                ASSERT_EQ(masks[0].m_pData[y * 81 + x], masks[1].m_pData[y * 81 + x] & masks[2].m_pData[y * 81 + x]);
        // Frames own their warped planes now; the slots keep theirs unchanged.
        for (int i = 1; i < 3; ++i) {
            // Aligned frames now carry their own buffers and have dropped the external flag, while
            // keeping the full width.
            EXPECT_FALSE(frames[i].m_bExternal);
            EXPECT_NE(frames[i].m_pData, slots[i].m_pData);
            EXPECT_EQ(frames[i].m_nRight, w);
        }
        // The slot's luma must be byte-identical to the snapshot.
        EXPECT_EQ(cv::norm(YOf(slots[1]), y1, cv::NORM_INF), 0.0);
        // Frame 1 content: the reference grid sample (x, y) is source (x + 6, y - 4).
        const cv::Mat out = YOf(frames[1]);
        // A 10-pixel margin keeps the shifted source positions (x + 6, y - 4) inside the 161 x 121
        // frame; the steps of 7 and 5 sample a grid.
        for (int y = 10; y < h - 10; y += 7)
            for (int x = 10; x < w - 10; x += 5) ASSERT_EQ(out.at<uint8_t>(y, x), y1.at<uint8_t>(y - 4, x + 6));
        // Frames, slots and masks are all released inside the block so the pool usage can return
        // to its starting value.
        for (int i = 0; i < 3; ++i) frames[i].Release();
        for (int i = 0; i < 3; ++i) slots[i].Release();
        for (CGrayImage& m : masks) m.Release();
    }
    MemPoolStats after{};
    MemPool::GetStats(&after);
    // Equal usage means the warped planes handed to the frames were released back to the pool.
    EXPECT_EQ(after.nUsedSize, before.nUsedSize);
}

TEST(AlignWarp, PositiveTranslationBeyondHalfResetsSingularStaysAndWorkerForm) {
    CMultipleImagesAlignFilterOpt af;
    af.bDumpDebug = 0;
    const int w = 96, h = 64;
    CYUV420Image frames[8];
    for (int i = 0; i < 4; ++i) MakeFrame(frames[i], w, h, 50 + i);
    cv::Mat orig[4];
    for (int i = 0; i < 4; ++i) orig[i] = YOf(frames[i]).clone();
    // Frame 1 is the reference here, so it gets the identity; frame 0 is translated by 10 columns.
    af.m_HomographyMatrix[0] = Mat3(1, 0, 10, 0, 1, 0, 0, 0, 1);
    af.m_HomographyMatrix[1] = Mat3(1, 0, 0, 0, 1, 0, 0, 0, 1);
    // 0.6 * 96 = 57.6, which exceeds half the width (48).
    af.m_HomographyMatrix[2] = Mat3(1, 0, 0.6 * w, 0, 1, 0, 0, 0, 1);   // moves right by more than W/2: reset
    // An all-zero last row makes the matrix singular.
    af.m_HomographyMatrix[3] = Mat3(1, 0, 0, 0, 1, 0, 0, 0, 0);         // singular
    CGrayImage masks[8];
    // The reference mask has index 1 and half the frame size: 48 x 32.
    ASSERT_TRUE(masks[1].Allocate(48, 32, 1));
    memset(masks[1].m_pData, 255, masks[1].m_nBufferSize);
    // Captures stdout so the warp messages can be checked.
    xlqtest::StdoutCapture capture1;
    ASSERT_TRUE(af.AlignFrames(frames, 4, 1, masks, false));
    // A copy of the reference mask after AlignFrames, used to show that AlignFirstFrame leaves it
    // unchanged.
    const std::vector<uint8_t> refMask(masks[1].m_pData, masks[1].m_pData + 48 * 32);
    ASSERT_TRUE(af.AlignFirstFrame(frames, 4, 1, masks));
    const std::string out = capture1.Take();
    // Resampling with the identity must reproduce the original luma exactly.
    EXPECT_EQ(cv::norm(YOf(frames[2]), orig[2], cv::NORM_INF), 0.0);  // resampled with the identity
    EXPECT_EQ(cv::norm(YOf(frames[3]), orig[3], cv::NORM_INF), 0.0);  // left as it was
    EXPECT_NE(out.find("frame 3 not warped"), std::string::npos);
    EXPECT_NE(out.find("Global Alignement Done!!! "), std::string::npos);
    // Frame 0 moved by the worker form; its mask is its own, the reference mask untouched.
    EXPECT_GT(cv::norm(YOf(frames[0]), orig[0], cv::NORM_INF), 0.0);
    EXPECT_EQ(masks[0].m_nRight, 48);
    EXPECT_TRUE(std::equal(refMask.begin(), refMask.end(), masks[1].m_pData));
    // A negative translation below -W/2 is not reset.
    af.m_HomographyMatrix[2] = Mat3(1, 0, -0.6 * w, 0, 1, 0, 0, 0, 1);
    ASSERT_TRUE(af.AlignFrames(frames, 3, 1, masks, false));
    EXPECT_GT(cv::norm(YOf(frames[2]), orig[2], cv::NORM_INF), 0.0);
    // All eight entries are released, including those never allocated.
    for (CYUV420Image& f : frames) f.Release();
}

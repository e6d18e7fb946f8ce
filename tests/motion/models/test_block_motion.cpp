/*
 * Exercises the BlockMotion global-motion estimator and its kernels against OpenCV-made textures
 * and direct reference sums. The helpers in the anonymous namespace build a smooth random texture,
 * copy cv::Mat rows into ComImage planes, and place a frame into level 0 of the incoming pyramid.
 * Tests cover frame-size and level planning, patch mean, SAD and refinement, corner response,
 * feature selection, contrast normalisation, the Q15 reciprocal square root, end-to-end estimation
 * on shifted, rotated and scaled frames, residual and texture measures, and refusal codes.
 * Estimation follows the order construct, setFrameSize, planLevels, start, then process per frame,
 * and stop, which must hand back every heap byte.
 */
#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "ModelsTestSupport.h"
#include "motion/models/BlockMotion.h"

namespace {

// A smooth random texture (blurred noise stretched to 0..255), larger than the frames cut from it.
cv::Mat texture(int w, int h, uint32_t seed, double sigma = 1.6) {
    // The noise is float so the blur keeps fractional values; normalize then stretches min..max to
    // 0..255, so every texture spans the full 8-bit range whatever sigma is, and a larger sigma
    // only makes it smoother.
    cv::Mat noise(h, w, CV_32F);
    cv::RNG rng(seed);
    rng.fill(noise, cv::RNG::UNIFORM, 0.0, 1.0);
    cv::GaussianBlur(noise, noise, cv::Size(0, 0), sigma);
    cv::Mat out;
    cv::normalize(noise, noise, 0, 255, cv::NORM_MINMAX);
    noise.convertTo(out, CV_8U);
    return out;
}

// The ASSERTs return from this void helper on a size mismatch, so nothing is written past the
// image.
void copyInto(ComImage* im, const cv::Mat& m) {
    ASSERT_EQ(im->width, m.cols);
    ASSERT_EQ(im->height, m.rows);
    // Copies row by row because the ComImage stride can be wider than the width, while m.ptr(y)
    // gives each cv::Mat row independently of its step.
    for (int y = 0; y < m.rows; ++y) memcpy(im->plane0 + (size_t)y * im->stride0, m.ptr(y), (size_t)m.cols);
}

// Puts a frame into level 0 of the incoming pyramid, at the working size.
void putIncoming(BlockMotion* est, const cv::Mat& frame) {
    // Only level 0 is filled, and the frame must already be at the working size: process refuses
    // other sizes and formats.
    ComImage* l0 = &est->inImages[0];
    ASSERT_EQ(ComImage_create(l0, frame.cols, frame.rows, nullptr, COM_FMT_UINT8), 0u);
    copyInto(l0, frame);
}

// Reads one byte with no bounds check; every caller keeps x and y inside the image.
int px(const ComImage* im, int x, int y) { return im->plane0[(size_t)y * im->stride0 + x]; }

}  // namespace

TEST(BlockMotionPlan, FrameSizeAndLevels) {
    struct FrameCase {
        int32_t working, w, h, n, ww, wh, x0, y0, x1, y1;
    };
    // Fields are working size, frame size, expected return (the integer downscale factor), working
    // size and crop box. E.g. 640x480 at 100: factor 640/100 = 6, working 100x75, cropped frame
    // 600x450 centred, so the crop runs 20..620 and 15..465; 1000 at 333 gives factor 3 and a 999
    // crop starting at 0.
    const FrameCase cases[] = {
        {320, 1920, 1080, 6, 320, 180, 0, 0, 1920, 1080},
        {100, 640, 480, 6, 100, 75, 20, 15, 620, 465},
        {640, 640, 360, 2, 320, 180, 0, 0, 640, 360},  // the minimum downscale factor 2 wins
        {333, 1000, 1000, 3, 333, 333, 0, 0, 999, 999},
    };
    for (const FrameCase& c : cases) {
        SCOPED_TRACE(c.working);
        BlockMotion est;
        BlockMotion_construct(&est, nullptr);
        EXPECT_EQ(BlockMotion_setFrameSize(&est, c.working, c.w, c.h), c.n);
        EXPECT_EQ(est.workingWidth, c.ww);
        EXPECT_EQ(est.workingHeight, c.wh);
        EXPECT_EQ(est.cropX0, c.x0);
        EXPECT_EQ(est.cropY0, c.y0);
        EXPECT_EQ(est.cropX1, c.x1);
        EXPECT_EQ(est.cropY1, c.y1);
    }
    // A working size or frame side below 1 is refused and changes nothing.
    BlockMotion est;
    BlockMotion_construct(&est, nullptr);
    // Refusals return 0 instead of a factor.
    for (int32_t ws : {0, -5}) EXPECT_EQ(BlockMotion_setFrameSize(&est, ws, 640, 480), 0);
    EXPECT_EQ(BlockMotion_setFrameSize(&est, 100, 0, 480), 0);
    EXPECT_EQ(est.workingWidth, 0);
    // With the working size still zero, planning levels fails with 0xFFFFFFFF.
    EXPECT_EQ(BlockMotion_planLevels(&est, 20, 64, 8, 4, 10), 0xFFFFFFFFu);

    // Smaller side 100, minimum level 20: sizes 100, 49, 23, 10 give four levels.
    est.workingWidth = 150;
    est.workingHeight = 100;
    ASSERT_EQ(BlockMotion_planLevels(&est, 20, 64, 20, 5, 30), 0u);
    EXPECT_EQ(est.levelCount, 4);
    EXPECT_EQ(est.features[0], 64);
    EXPECT_EQ(est.features[1], 32);
    EXPECT_EQ(est.features[2], 20);
    EXPECT_EQ(est.features[3], 0);
    EXPECT_EQ(est.radius[0], 5);
    EXPECT_EQ(est.radius[2], 5);
    // Coarsest sides: 150 -> 74 -> 36 -> 17 and 100 -> 49 -> 23 -> 10: isqrt(170) * 30 / 100 = 3.
    EXPECT_EQ(est.radius[3], 3);
    // The count is capped at 16 levels.
    est.workingWidth = est.workingHeight = 1000;
    // With a minimum side of -100 the count runs up to the 16-level cap.
    ASSERT_EQ(BlockMotion_planLevels(&est, -100, 64, 1, 5, 30), 0u);
    EXPECT_EQ(est.levelCount, 16);
}

TEST(BlockMotionKernels, PatchMeanSadAndRefine) {
    ModelsHeap h;
    ComImage im = makeImage(&h.heap, 40, 40);
    // A uniform image makes the exact mean 100, so any deviation comes from the fixed-point
    // reciprocals alone.
    for (int y = 0; y < 40; ++y) memset(im.plane0 + y * im.stride0, 100, 40);
    // The fixed-point reciprocals keep their formulas: a uniform 100 gives 99 for 5, 7 and 15.
    const int32_t uniform[][2] = {{4, 100}, {5, 99}, {7, 99}, {15, 99}, {6, 0}, {3, 0}};
    // Size 4 divides exactly by a shift; sizes 6 and 3 are not supported and give 0.
    for (const auto& c : uniform) EXPECT_EQ(BlockMotion_patchMean(&im, 20, 20, c[0]), c[1]) << c[0];

    fillRandom(&im, 5);
    ComImage b = makeImage(&h.heap, 40, 40);
    fillRandom(&b, 6);
    for (int32_t s : {4, 5, 7, 15}) {
        SCOPED_TRACE(s);
        // The patch is s x s with its top-left at (x - s/2, y - s/2), so for even s = 4 it covers
        // 17..20 and sits off-centre.
        const int32_t x = 19, y = 21, x0 = x - s / 2, y0 = y - s / 2;
        int64_t sum = 0;
        for (int j = 0; j < s; ++j)
            for (int i = 0; i < s; ++i) sum += px(&im, x0 + i, y0 + j);
        const double mean = static_cast<double>(sum) / (s * s);
        const int32_t got = BlockMotion_patchMean(&im, x, y, s);
        // One unit of tolerance absorbs the truncation seen on the uniform image.
        EXPECT_LE(std::fabs(got - mean), 1.0);
        // SAD with the mean difference added, against a direct sum.
        const int32_t meanA = got, bx = 17, by = 18;
        // Adding d = meanB - meanA to each difference makes the sum compare (A - meanA) with (B -
        // meanB), so a brightness offset between the patches does not count.
        const int32_t d = BlockMotion_patchMean(&b, bx, by, s) - meanA;
        int32_t ref = 0;
        for (int j = 0; j < s; ++j)
            for (int i = 0; i < s; ++i)
                ref += std::abs(px(&im, x0 + i, y0 + j) - px(&b, bx - s / 2 + i, by - s / 2 + j) + d);
        // A bound of 0x40000000 is large enough that the sum is never cut short.
        EXPECT_EQ(BlockMotion_patchSad(&im, x, y, meanA, &b, bx, by, 0x40000000, s), ref);
        if (s == 15) {
            // With a bound below the true sum the function stops early and returns the 0x40000000
            // marker instead of a partial sum.
            EXPECT_EQ(BlockMotion_patchSad(&im, x, y, meanA, &b, bx, by, ref / 4, s), 0x40000000);
        }
    }
    // Same image, same position, zero mean: every difference is zero for the 9x9 patch.
    EXPECT_EQ(BlockMotion_patchSad(&im, 20, 20, 0, &b, 20, 20, 0x40000000, 9), 0);

    // refineMatch finds a patch moved by (2, -3) and reports a zero per-pixel cost.
    cv::Mat tex = texture(60, 60, 9);
    ComImage A = makeImage(&h.heap, 40, 40), B = makeImage(&h.heap, 40, 40);
    copyInto(&A, tex(cv::Rect(10, 10, 40, 40)));
    // A(x, y) = tex(x + 10, y + 10) and B(x, y) = tex(x + 8, y + 13), so B(x + 2, y - 3) = A(x,
    // y).
    copyInto(&B, tex(cv::Rect(8, 13, 40, 40)));  // B(x + 2, y - 3) = A(x, y)
    for (int32_t s : {5, 7, 15}) {
        SCOPED_TRACE(s);
        int32_t x = 20, y = 20, cost = -1;
        const int32_t meanA = BlockMotion_patchMean(&A, 20, 20, s);
        // Starting at (20, 20) with search radius 4, the true match (22, 17) lies inside the
        // window; identical texture gives a zero cost.
        ASSERT_EQ(BlockMotion_refineMatch(&x, &y, &cost, &A, &B, 20, 20, meanA, 4, s), 0u);
        EXPECT_EQ(x, 22);
        EXPECT_EQ(y, 17);
        EXPECT_EQ(cost, 0);
        // Too close to the border for the radius: untouched position, cost 0x40000000.
        x = 5;
        y = 20;
        // The status stays 0: a search window that would leave the image is not an error, it only
        // reports the 0x40000000 cost.
        ASSERT_EQ(BlockMotion_refineMatch(&x, &y, &cost, &A, &B, 20, 20, meanA, 4, s), 0u);
        EXPECT_EQ(cost, 0x40000000);
        EXPECT_EQ(x, 5);
    }
    // Destroying every image lets the heap account return to zero.
    for (ComImage* i : {&im, &b, &A, &B}) ComImage_destroy(i);
}

TEST(BlockMotionKernels, WholeImageResponseSelectionAndContrast) {
    ModelsHeap h;
    // Odd sizes 97x71 test the rounding of the response grid for each step.
    cv::Mat tex = texture(97, 71, 3);
    ComImage im = makeImage(&h.heap, 97, 71);
    copyInto(&im, tex);
    // Response against a direct structure-tensor sum over the 4x4 window.
    for (int32_t step : {1, 2, 3}) {
        SCOPED_TRACE(step);
        ComImage r;
        ComImage_construct(&r, &h.heap);
        // Arguments are output, input, sample step, border size 15 and window 4; the output has
        // one int32 per sample at x = u * step, giving 96 / step + 1 columns (49 for step 2).
        ASSERT_EQ(Gme_cornerResponseImage(&r, &im, step, 15, 4), 0u);
        EXPECT_EQ(r.width, 96 / step + 1);
        EXPECT_EQ(r.height, 70 / step + 1);
        // Only samples in the band lo..hi get a response; for step 1 that is x in 7..89, about
        // half of 15 from each edge, and the rest must stay zero.
        const int lo = 6 / step + 1, hiX = (97 - 7) / step, hiY = (71 - 7) / step;
        for (int v = 0; v < r.height; ++v)
            for (int u = 0; u < r.width; ++u) {
                int64_t expect = 0;
                if (v >= lo && v < hiY && u >= lo && u < hiX) {
                    const int x = u * step, y = v * step;
                    int64_t a = 0, b = 0, c = 0;
                    for (int yy = y - 1; yy <= y + 2; ++yy)
                        for (int xx = x - 1; xx <= x + 2; ++xx) {
                            // Central differences, so the 4x4 window from x - 1 to x + 2 reads one
                            // pixel further on each side.
                            const int gx = px(&im, xx + 1, yy) - px(&im, xx - 1, yy);
                            const int gy = px(&im, xx, yy + 1) - px(&im, xx, yy - 1);
                            a += gx * gx;
                            b += gy * gy;
                            c += gx * gy;
                        }
                    // Each tensor sum is divided by 4 before the products.
                    a >>= 2;
                    b >>= 2;
                    c >>= 2;
                    // A Harris-style measure with k = 1/16: det - trace^2 / 16, clamped to
                    // 0..0x7FFFFFFF.
                    expect = std::min<int64_t>(std::max<int64_t>(a * b - c * c - (((a + b) * (a + b)) >> 4), 0),
                                               0x7FFFFFFF);
                }
                ASSERT_EQ(reinterpret_cast<const int32_t*>(r.plane0 + (size_t)v * r.stride0)[u], expect) << u << "," << v;
            }
        ComImage_destroy(&r);
    }
    ComImage r;
    ComImage_construct(&r, &h.heap);
    // Window 3, step 0 and border 1 are each refused with 0x80000001.
    EXPECT_EQ(Gme_cornerResponseImage(&r, &im, 2, 15, 3), 0x80000001u);
    EXPECT_EQ(Gme_cornerResponseImage(&r, &im, 0, 15, 4), 0x80000001u);
    EXPECT_EQ(Gme_cornerResponseImage(&r, &im, 2, 1, 4), 0x80000001u);
    // A border window of 2 keeps the 4x4 window inside the image.
    ASSERT_EQ(Gme_cornerResponseImage(&r, &im, 1, 2, 4), 0u);
    ComImage_destroy(&r);

    // Selection: sorted by score, positions clear of the border window, at most `count`.
    GmeFeatureList list;
    ASSERT_EQ(GmeFeatureList_init(&list, 64, &h.heap), 0u);
    // Selects up to 16 features with border 15 and step 1 into a list of capacity 64.
    ASSERT_EQ(Gme_selectImageFeatures(&list, &im, 16, 15, 1, 32768, 4), 0u);
    ASSERT_GT(list.count, 4);
    EXPECT_LE(list.count, 16);
    for (int i = 0; i < list.count; ++i) {
        const GmeFeature& f = list.data[i];
        EXPECT_GE(f.x, 7);
        EXPECT_GE(f.y, 7);
        EXPECT_LT(f.x, 97 - 7);
        EXPECT_LT(f.y, 71 - 7);
        if (i) {
            EXPECT_LE(f.score, list.data[i - 1].score);
        }
    }
    ComImage small = makeImage(&h.heap, 23, 40);
    // An image too small for the border still succeeds but yields no features.
    EXPECT_EQ(Gme_selectImageFeatures(&list, &small, 16, 15, 1, 32768, 4), 0u);
    EXPECT_EQ(list.count, 0);
    GmeFeatureList_release(&list);

    // Contrast normalisation against the formula computed here in 64-bit integers.
    ComImage out;
    ComImage_construct(&out, &h.heap);
    ASSERT_EQ(Gme_normaliseContrast(&out, &im), 0u);
    // The mean is the truncated mean of truncated row means, and the variance is built the same
    // way, so the check matches integer rounding bit for bit.
    int64_t acc = 0;
    for (int y = 0; y < 71; ++y) {
        int64_t s = 0;
        for (int x = 0; x < 97; ++x) s += px(&im, x, y);
        acc += s / 97;
    }
    const int64_t mean = acc / 71;
    acc = 0;
    for (int y = 0; y < 71; ++y) {
        int64_t s = 0;
        for (int x = 0; x < 97; ++x) s += (px(&im, x, y) - mean) * (px(&im, x, y) - mean);
        acc += s / 97;
    }
    const int64_t d = (int64_t)std::sqrt((double)(acc / 71));
    // Gain in Q15 is about 64 / d: e.g. d = 40 gives (32768 / 80) * 128 = 52352, and one standard
    // deviation maps to (52352 * 40) >> 15 = 63 around 128; d of 0 or 1 uses the divisor 2.
    const int64_t g = (32768 / (d > 1 ? 2 * d : 2)) * 128;
    for (int y = 0; y < 71; ++y)
        for (int x = 0; x < 97; ++x) {
            const int64_t v = std::min<int64_t>(255, std::max<int64_t>(0, 128 + ((g * (px(&im, x, y) - mean)) >> 15)));
            ASSERT_EQ(px(&out, x, y), v);
        }
    // In place gives the same bytes.
    ASSERT_EQ(Gme_normaliseContrast(&im, &im), 0u);
    for (int y = 0; y < 71; ++y) ASSERT_EQ(memcmp(im.plane0 + y * im.stride0, out.plane0 + y * out.stride0, 97), 0);
    for (ComImage* i : {&im, &out, &small}) ComImage_destroy(i);
    // All images and the feature list are released, so nothing may remain allocated.
    EXPECT_EQ(ComHeap_getUsedBytes(&h.heap), 0u);
}

TEST(BlockMotionKernels, ReciprocalSqrtQ15) {
    // Exact powers of four: 0.25 in Q15 (8192) gives 2.0 (65536) and 4.0 (131072) gives 0.5
    // (16384).
    const int32_t exact[][2] = {{32768, 32768}, {8192, 65536}, {131072, 16384}, {2048, 131072}, {512, 262144}};
    for (const auto& c : exact) EXPECT_EQ(GmeQ15_reciprocalSqrt(c[0]), c[1]) << c[0];
    // Zero and negative inputs saturate to the largest int32.
    EXPECT_EQ(GmeQ15_reciprocalSqrt(0), 0x7FFFFFFF);
    EXPECT_EQ(GmeQ15_reciprocalSqrt(-4), 0x7FFFFFFF);
    // The seed of the octave's lower end and the two series steps leave at most 0.5 % (the error of
    // the truncated series at the octave's top), over every range of inputs.
    double worst = 0;
    // Steps of 1.3 % plus one cover every magnitude from 1 to 0x7FFFFFFF in a few thousand
    // samples; x is int64 so the last step cannot overflow before the loop test.
    for (int64_t x = 1; x <= 0x7FFFFFFF; x = x * 1.013 + 1) {
        const double ref = 32768.0 / std::sqrt(x / 32768.0);
        const double got = GmeQ15_reciprocalSqrt(static_cast<int32_t>(x));
        worst = std::max(worst, std::fabs(got - ref) / ref);
        // Allows 0.5 % plus one unit of output rounding.
        ASSERT_LE(std::fabs(got - ref), ref * 0.005 + 1) << x;
    }
    EXPECT_GT(worst, 0.0);
}

namespace {

struct Estimator {
    // A 32 MiB heap is declared before est, so it outlives the estimator and the destructor can
    // check it is empty after stop.
    ModelsHeap heap{32u << 20};
    BlockMotion est;
    // The defaults give factor 2: a 640x360 frame at working width 320 becomes 320x180.
    explicit Estimator(int32_t type, int32_t frameW = 640, int32_t frameH = 360, int32_t working = 320) {
        BlockMotion_construct(&est, &heap.heap);
        est.modelType = type;
        EXPECT_GE(BlockMotion_setFrameSize(&est, working, frameW, frameH), 1);
        EXPECT_EQ(BlockMotion_planLevels(&est, 40, 48, 16, 3, 10), 0u);
        EXPECT_EQ(BlockMotion_start(&est), 0u);
    }
    // Stop must give back every allocation made by start and processing.
    ~Estimator() {
        EXPECT_EQ(BlockMotion_stop(&est), 0u);
        EXPECT_EQ(ComHeap_getUsedBytes(&heap.heap), 0u);
    }
};

}  // namespace

// Frames cut from one texture at known integer offsets: the estimate in frame coordinates is the
// shift times the downscale factor, for every model family.
TEST(BlockMotionEstimate, SyntheticTranslationRecovered) {
    // Texture coarse enough that the quarter-size level still has corners for every model family.
    cv::Mat tex = texture(420, 280, 21, 3.0);
    // The reference is a 320x180 crop at (50, 50); all shifted crops stay inside the 420x280
    // texture for shifts up to 9.
    const cv::Mat ref = tex(cv::Rect(50, 50, 320, 180)).clone();
    struct Shift {
        int dx, dy;
    };
    const Shift shifts[] = {{0, 0}, {3, -2}, {-5, 4}, {9, 6}};
    for (int32_t type : {6, 4, -3, 3, 2, 7}) {
        for (const Shift& s : shifts) {
            SCOPED_TRACE(testing::Message() << "type " << type << " shift " << s.dx << "," << s.dy);
            Estimator e(type);
            BlockMotion* est = &e.est;
            // Sides follow 180 / 2 - 1 = 89, 43, 20.
            EXPECT_EQ(est->levelCount, 4);  // 180, 89, 43, 20
            putIncoming(est, ref);
            ASSERT_EQ(BlockMotion_process(est, nullptr, nullptr), 0u);
            // The first frame gives the identity and becomes the reference.
            EXPECT_EQ(est->result.m00, 32768);
            EXPECT_EQ(est->result.m02, 0);
            // After the first frame the reference pyramid and its feature list are in place.
            EXPECT_NE(est->refImages[0].format, 0);
            EXPECT_GT(est->refLists[0].count, 4);
            EXPECT_GE(BlockMotion_getSpread(est), 0);
            // Incoming content moved by (dx, dy): I(x + dx, y + dy) = R(x, y).
            putIncoming(est, tex(cv::Rect(50 - s.dx, 50 - s.dy, 320, 180)).clone());
            ASSERT_EQ(BlockMotion_process(est, nullptr, nullptr), 0u);
            for (const auto& p : {cv::Point(0, 0), cv::Point(639, 0), cv::Point(0, 359), cv::Point(639, 359),
                                  cv::Point(320, 180)}) {
                int32_t X = 0, Y = 0;
                // Corners and centre are mapped through the final transform and must land within
                // one frame pixel.
                est->ops.mapPoint(est->finalTransform, &X, &Y, p.x, p.y);
                EXPECT_NEAR(X, p.x + 2 * s.dx, 1) << p;
                EXPECT_NEAR(Y, p.y + 2 * s.dy, 1) << p;
            }
            // Type 7 is checked only through the mapped points.
            if (type != 7) {
                EXPECT_NEAR(est->result.m02 / 32768.0, 2 * s.dx, 0.5);
                EXPECT_NEAR(est->result.m12 / 32768.0, 2 * s.dy, 0.5);
            }
            EXPECT_EQ(BlockMotion_acceptNewFrame(est), 0u);
        }
    }
}

TEST(BlockMotionEstimate, PreviousMotionCostSurfaceAndPredictor) {
    cv::Mat tex = texture(420, 280, 33);
    const cv::Mat ref = tex(cv::Rect(50, 50, 320, 180)).clone();
    // moved(x + 4, y - 3) = tex(x + 50, y + 50) = ref(x, y), so the expected frame-space
    // translation is (8, -6).
    const cv::Mat moved = tex(cv::Rect(46, 53, 320, 180)).clone();  // shift (4, -3) working pixels
    // The cost-surface path (spread below the threshold) recovers the shift as well.
    {
        Estimator e(6);
        // A threshold of 0x7FFFFFFF puts any spread below it.
        e.est.spreadThreshold = 0x7FFFFFFF;
        putIncoming(&e.est, ref);
        ASSERT_EQ(BlockMotion_process(&e.est, nullptr, nullptr), 0u);
        putIncoming(&e.est, moved);
        ASSERT_EQ(BlockMotion_process(&e.est, nullptr, nullptr), 0u);
        EXPECT_NEAR(e.est.result.m02 / 32768.0, 8, 0.5);
        EXPECT_NEAR(e.est.result.m12 / 32768.0, -6, 0.5);
    }
    // A previous motion close to the truth seeds the search; with a predictor (identity) and the
    // reference as second frame, the second features add samples of the same motion.
    {
        Estimator e(6);
        putIncoming(&e.est, ref);
        ASSERT_EQ(BlockMotion_process(&e.est, nullptr, nullptr), 0u);
        // The previous motion (7, -5) in frame pixels is within about one pixel of the true (8,
        // -6).
        AffineQ15 prev = {32768, 0, 7 * 32768, 0, 32768, -5 * 32768};
        AffineQ15 pred;
        AffineQ15_setIdentity(&pred);
        ComImage* s0 = &e.est.secondImages[0];
        // The second frame is made at the working size, as the incoming frame must be.
        ASSERT_EQ(ComImage_create(s0, 320, 180, nullptr, COM_FMT_UINT8), 0u);
        copyInto(s0, ref);
        putIncoming(&e.est, moved);
        ASSERT_EQ(BlockMotion_process(&e.est, &prev, &pred), 0u);
        EXPECT_NEAR(e.est.result.m02 / 32768.0, 8, 0.5);
        EXPECT_NEAR(e.est.result.m12 / 32768.0, -6, 0.5);
        EXPECT_GT(e.est.secondLists[0].count, 4);
    }
}

TEST(BlockMotionEstimate, MildRotationAndScale) {
    cv::Mat tex = texture(480, 320, 41, 2.0);
    const cv::Mat ref = tex(cv::Rect(80, 70, 320, 180)).clone();
    // Rotate 1 degree and scale 1.01 about the frame centre, in working pixels.
    const cv::Point2f c(80 + 160.f, 70 + 90.f);
    cv::Mat M = cv::getRotationMatrix2D(c, 1.0, 1.01);
    cv::Mat warped;
    // BORDER_REFLECT fills the corners that rotate in from outside with texture instead of black.
    cv::warpAffine(tex, warped, M, tex.size(), cv::INTER_LINEAR, cv::BORDER_REFLECT);
    Estimator e(6);
    putIncoming(&e.est, ref);
    ASSERT_EQ(BlockMotion_process(&e.est, nullptr, nullptr), 0u);
    putIncoming(&e.est, warped(cv::Rect(80, 70, 320, 180)).clone());
    ASSERT_EQ(BlockMotion_process(&e.est, nullptr, nullptr), 0u);
    // warped(M p) = tex(p): the estimate maps a reference point p to M p, in frame pixels (x2).
    for (const auto& p : {cv::Point2d(40, 30), cv::Point2d(600, 30), cv::Point2d(40, 330), cv::Point2d(600, 330)}) {
        // A frame point halved and offset by the crop corner gives texture coordinates; M is
        // applied there and the result is taken back to frame pixels.
        const double wx = p.x / 2 + 80, wy = p.y / 2 + 70;
        const double ex = (M.at<double>(0, 0) * wx + M.at<double>(0, 1) * wy + M.at<double>(0, 2) - 80) * 2;
        const double ey = (M.at<double>(1, 0) * wx + M.at<double>(1, 1) * wy + M.at<double>(1, 2) - 70) * 2;
        int32_t X = 0, Y = 0;
        AffineQ15_mapPoint(&e.est.result, &X, &Y, (int32_t)p.x, (int32_t)p.y);
        // Two frame pixels of tolerance at the four far points cover both rotation and scale
        // error.
        EXPECT_NEAR(X, ex, 2.0) << p;
        EXPECT_NEAR(Y, ey, 2.0) << p;
    }
}

TEST(BlockMotionMeasures, AnisotropyResidualsAndBlockDifference) {
    cv::Mat tex = texture(400, 260, 51);
    Estimator e(6);
    BlockMotion* est = &e.est;
    // Nothing to measure before the first frames.
    EXPECT_EQ(BlockMotion_getSpread(est), 65535);
    // Nonzero initial fields show that the failing call still clears mean.
    BlockMotionResidual res{1, 2, 3};
    EXPECT_EQ(BlockMotion_residualStats(est, &res), 0x80000002u);
    EXPECT_EQ(res.mean, 0);
    const cv::Mat ref = tex(cv::Rect(40, 40, 320, 180)).clone();
    putIncoming(est, ref);
    ASSERT_EQ(BlockMotion_process(est, nullptr, nullptr), 0u);
    putIncoming(est, ref);
    // Feeding the same frame twice makes the true motion the identity.
    ASSERT_EQ(BlockMotion_process(est, nullptr, nullptr), 0u);
    // Identical frames: the identity, no residual, no block difference.
    EXPECT_EQ(est->result.m02, 0);
    ASSERT_EQ(BlockMotion_residualStats(est, &res), 0u);
    EXPECT_EQ(res.mean, 0);
    EXPECT_EQ(res.max, 0);
    const int32_t rect[4] = {0, 0, 320, 180};
    // The rectangle covers the whole 320x180 working image.
    EXPECT_EQ(BlockMotion_maxBlockDifference(est, rect), 0);
    EXPECT_GT(BlockMotion_getWeightSum(est), 0);

    // Residuals of a different incoming frame under the identity, against direct sums.
    putIncoming(est, tex(cv::Rect(43, 38, 320, 180)).clone());
    // Rebuilds the incoming pyramid from level 0 without estimating, and the identity work
    // transform makes the residuals the raw frame difference.
    ASSERT_EQ(BlockMotion_buildPyramid(est, 0), 0u);
    AffineQ15_setIdentity(static_cast<AffineQ15*>(est->workTransform));
    const ComImage* A = &est->refImages[0];
    const ComImage* B = &est->inImages[0];
    std::vector<int> D(160 * 90, 0);
    // D holds sums of 2x2 absolute differences divided by 8 on a 160x90 grid; stopping at 319 and
    // 179 keeps x + 1 and y + 1 inside.
    for (int y = 0; y < 179; y += 2)
        for (int x = 0; x < 319; x += 2) {
            int v = 0;
            for (int j = 0; j < 2; ++j)
                for (int i = 0; i < 2; ++i) v += std::abs(px(A, x + i, y + j) - px(B, x + i, y + j));
            D[(y / 2) * 160 + x / 2] = v >> 3;
        }
    int64_t total = 0, best = 0;
    for (int v : D) total += v;
    // Groups of 6x6 cells at stride 6; stopping at 155 and 85 keeps each group inside the grid.
    for (int y = 0; y < 85; y += 6)
        for (int x = 0; x < 155; x += 6) {
            int64_t s = 0;
            for (int j = 0; j < 6; ++j)
                for (int i = 0; i < 6; ++i) s += D[(y + j) * 160 + x + i];
            best = std::max(best, s);
        }
    ASSERT_EQ(BlockMotion_residualStats(est, &res), 0u);
    // Mean and max are per-cell values in units of 1/256.
    EXPECT_EQ(res.mean, ((total / 160) << 8) / 90);
    EXPECT_EQ(res.max, (best << 8) / 36);
    EXPECT_EQ(res.zero, 0);
    // Block difference: four 2x2 quads of each 4x4 block, against direct sums.
    int32_t worst = 0;
    for (int y = 0; y < 180; y += 4)
        for (int x = 0; x < 320; x += 4) {
            // Blocks whose 2x2 quads would leave the image are skipped.
            if (x < 2 || x >= 318 || y < 2 || y >= 178) continue;
            int d = 0;
            for (int q = 0; q < 4; ++q) {
                int sa = 0, sb = 0;
                for (int j = 0; j < 2; ++j)
                    for (int i = 0; i < 2; ++i) {
                        const int xx = x - 2 + 2 * (q & 1) + i, yy = y - 2 + 2 * (q >> 1) + j;
                        sa += px(A, xx, yy);
                        sb += px(B, xx, yy);
                    }
                d += std::abs(sa - sb);
            }
            // The sum of four quad differences is divided by 16.
            worst = std::max(worst, d >> 4);
        }
    // (32768 >> 7) * worst >> 8 equals worst itself.
    EXPECT_EQ(BlockMotion_maxBlockDifference(est, rect), ((32768 >> 7) * worst) >> 8);

    // Anisotropy: stripes along x make the row second difference dominate; against a direct sum
    // with the window centred on (x + 1, y).
    auto anisotropy = [&](const ComImage* im) {
        const int w = im->width, h = im->height;
        // Grid step about sqrt(area / 128): for 320x180, (179 * 319) >> 7 = 446 and the step is
        // 21.
        const int g = std::max(1, (int)std::sqrt((double)(((int64_t)(h - 1) * (w - 1)) >> 7)));
        int64_t s[4] = {0, 0, 0, 0};
        for (int y = 1; y < h - 1; y += g)
            for (int x = 0; x + 1 < w - 1; x += g) {
                auto P = [&](int j, int i) { return px(im, x + i, y - 1 + j); };
                int rows[3] = {0, 0, 0}, cols[3] = {0, 0, 0}, all = 0;
                for (int j = 0; j < 3; ++j)
                    for (int i = 0; i < 3; ++i) {
                        rows[j] += P(j, i);
                        cols[i] += P(j, i);
                        all += P(j, i);
                    }
                // Sums along the main and anti diagonals of the 3x3 window.
                const int md = P(0, 0) + P(1, 1) + P(2, 2), ad = P(0, 2) + P(1, 1) + P(2, 0);
                // Four second-difference measures: across rows, across columns and the two
                // diagonals; each adds |v| + 1 so no sum is zero.
                const int v[4] = {rows[0] + rows[2] - 2 * rows[1], cols[0] + cols[2] - 2 * cols[1], all - 3 * md,
                                  all - 3 * ad};
                for (int k = 0; k < 4; ++k) s[k] += std::abs(v[k]) + 1;
            }
        const int64_t hi = *std::max_element(s, s + 4), lo = *std::min_element(s, s + 4);
        // The ratio of the largest to the smallest sum, in units of 1/256.
        return (int32_t)((hi << 8) / (lo + 1));
    };
    EXPECT_EQ(BlockMotion_textureAnisotropy(est), anisotropy(&est->refImages[0]));
    ComImage* r0 = &est->refImages[0];
    // Rows cycle 200, 40, 40, so row second differences are large while columns and diagonals
    // along each row vary far less.
    for (int y = 0; y < r0->height; ++y) memset(r0->plane0 + y * r0->stride0, (y % 3) ? 40 : 200, r0->width);
    const int32_t stripes = BlockMotion_textureAnisotropy(est);
    EXPECT_EQ(stripes, anisotropy(r0));
    // More than a tenfold ratio (2560 in units of 1/256).
    EXPECT_GT(stripes, 256 * 10);
}

TEST(BlockMotionErrors, StatesAndRefusals) {
    ModelsHeap h;
    BlockMotion est;
    // A null estimator is refused with 0x80000001.
    EXPECT_EQ(BlockMotion_construct(nullptr, &h.heap), 0x80000001u);
    BlockMotion_construct(&est, &h.heap);
    EXPECT_EQ(BlockMotion_start(&est), 0x80000002u);  // no sizes
    // 320 / 160 gives factor 2 and a 160x90 working size.
    ASSERT_EQ(BlockMotion_setFrameSize(&est, 160, 320, 180), 2);
    ASSERT_EQ(BlockMotion_planLevels(&est, 30, 32, 8, 3, 10), 0u);
    est.modelType = 5;
    // An unsupported model type fails the start and leaves no allocation behind.
    EXPECT_EQ(BlockMotion_start(&est), 0x80000004u);
    EXPECT_EQ(ComHeap_getUsedBytes(&h.heap), 0u);
    est.modelType = 6;
    ASSERT_EQ(BlockMotion_start(&est), 0u);
    // A second start on a running estimator is refused with 0x80000002.
    EXPECT_EQ(BlockMotion_start(&est), 0x80000002u);
    EXPECT_EQ(BlockMotion_buildPyramid(&est, 3), 0x80000001u);
    EXPECT_EQ(BlockMotion_selectFeatures(&est, 0), 0x80000001u);
    EXPECT_EQ(BlockMotion_process(nullptr, nullptr, nullptr), 0x80000001u);
    // Process is refused until level 0 holds an image.
    EXPECT_EQ(BlockMotion_process(&est, nullptr, nullptr), 0x80000002u);  // level 0 is empty
    EXPECT_EQ(BlockMotion_acceptNewFrame(&est), 0x80000002u);
    // Wrong format, then a frame of another size than the working size.
    ASSERT_EQ(ComImage_create(&est.inImages[0], 160, 90, nullptr, COM_FMT_UINT16), 0u);
    // A 16-bit image is refused even at the working size.
    EXPECT_EQ(BlockMotion_process(&est, nullptr, nullptr), 0x80000002u);
    ASSERT_EQ(ComImage_create(&est.inImages[0], 120, 90, nullptr, COM_FMT_UINT8), 0u);
    // 120x90 differs from the 160x90 working size.
    EXPECT_EQ(BlockMotion_process(&est, nullptr, nullptr), 0x80000002u);
    EXPECT_EQ(BlockMotion_stop(&est), 0u);
    EXPECT_EQ(ComHeap_getUsedBytes(&h.heap), 0u);

    // Every allocation failure of the start gives 0x80000004 and gives everything back.
    for (uint32_t bytes = 512; bytes < 40000; bytes += 512) {
        std::vector<uint8_t> buf(bytes);
        ComHeap small{};
        // The heap lives in a local buffer, so its size caps what start can allocate.
        ASSERT_EQ(ComHeap_init(&small, buf.data(), bytes), 0u);
        BlockMotion e2;
        BlockMotion_construct(&e2, &small);
        BlockMotion_setFrameSize(&e2, 160, 320, 180);
        BlockMotion_planLevels(&e2, 30, 32, 8, 3, 10);
        const uint32_t st = BlockMotion_start(&e2);
        if (st == 0) {
            BlockMotion_stop(&e2);
            EXPECT_EQ(ComHeap_getUsedBytes(&small), 0u);
            break;
        }
        EXPECT_EQ(st, 0x80000004u) << bytes;
        EXPECT_EQ(ComHeap_getUsedBytes(&small), 0u) << bytes;
    }
}

/*
 * Tests an integer-factor image downscaler against a naive reference. For each f×f block, the
 * reference averages four samples taken at offsets a and b on each axis. The tests cover every
 * factor from 2 to 35 over full and offset rectangles. They also check the split between truncated
 * whole groups of eight outputs and a rounded tail, and a large scale built as a chain of small
 * factors with its buffer sizing. The rest cover the scale-rounding table, refusals that must
 * leave the destination untouched, and the factor 2, 3 and 4 decimation functions against the
 * scalar form.
 */
#include <gtest/gtest.h>

#include <vector>

#include "ModelsTestSupport.h"
#include "motion/models/ImagePyramid.h"

namespace {

// Sample offsets inside an f x f block, written out per factor.
void offsetsOf(int f, int* a, int* b) {
    // Factors 1 to 4 are listed; above that a = f/4 and b = f/4 + f/2, so f = 6 gives 1 and 4 and
    // f = 35 gives 8 and 25, both inside the block since b stays below f.
    switch (f) {
        case 1: *a = 0; *b = 0; return;
        case 2: *a = 0; *b = 1; return;
        case 3: *a = 0; *b = 2; return;
        case 4: *a = 1; *b = 3; return;
        default: *a = f / 4; *b = f / 4 + f / 2; return;
    }
}

// Naive reference of one decimation into a fresh buffer of (x1/f) x (y1/f); untouched outputs stay 0xEE.
std::vector<uint8_t> reference(const ComImage& src, int f, const int* r, int outW, int outH) {
    // Packed at width outW, so an output sits at Y*outW + X; outputs outside the rectangle's block
    // range keep 0xEE, the same fill the test puts in the real destination.
    std::vector<uint8_t> out((size_t)outW * outH, 0xEE);
    int a, b;
    offsetsOf(f, &a, &b);
    // Output columns run from r[0]/f up to r[2]/f, so a partial block at either edge is dropped; r
    // = {7,5,330,211} with f = 2 gives columns 3..164 and rows 2..104.
    int X0 = r[0] / f, X1 = r[2] / f;
    // Only factors 2 to 4 have a grouped part: the first 8*floor(n/8) outputs of each row truncate
    // and the rest round. With 13 outputs from X0 = 0, groupedEnd is 8, so columns 0..7 truncate
    // and 8..12 round.
    int groupedEnd = (f >= 2 && f <= 4) ? X0 + 8 * ((X1 - X0) / 8) : X0;
    for (int Y = r[1] / f; Y < r[3] / f; ++Y)
        for (int X = X0; X < X1; ++X) {
            auto px = [&](int c, int row) { return (int)src.plane0[(size_t)row * src.stride0 + c]; };
            // The samples at block-local (a,a), (b,a), (a,b) and (b,b); for f = 2 this is the
            // whole 2x2 block.
            int sum = px(f * X + a, f * Y + a) + px(f * X + b, f * Y + a) + px(f * X + a, f * Y + b) + px(f * X + b, f * Y + b);
            // Four times the pixel, so either shift returns the pixel unchanged: (4p + 2) >> 2 is
            // p.
            if (f == 1) sum = 4 * px(X, Y);
            // Truncation and round-half-up differ only when the sum leaves remainder 2 or 3 after
            // dividing by 4: a sum of 6 gives 1 truncated and 2 rounded.
            out[(size_t)Y * outW + X] = (uint8_t)(X < groupedEnd ? sum >> 2 : (sum + 2) >> 2);
        }
    return out;
}

TEST(ImagePyramid, EveryFactorMatchesNaiveReference) {
    ModelsHeap h;
    ComImage src = makeImage(&h.heap, 331, 217);
    fillRandom(&src, 5);
    for (int f = 2; f <= 35; ++f) {
        for (int variant = 0; variant < 2; ++variant) {
            // Variant 0 is the whole odd-sized 331x217 image; variant 1 starts at (7,5) and stops
            // short of the right and bottom edges, so its edges miss the block grid.
            int r[4] = {variant ? 7 : 0, variant ? 5 : 0, variant ? 330 : 331, variant ? 211 : 217};
            // Output indices are absolute (coordinate / f), so the destination must reach r[2]/f
            // by r[3]/f; f = 35 over the full image gives 9x6.
            int outW = r[2] / f, outH = r[3] / f;
            ComImage dst = makeImage(&h.heap, outW, outH);
            // The reference leaves skipped outputs at 0xEE, so any write outside the rectangle's
            // blocks would break the comparison.
            memset(dst.plane0, 0xEE, (size_t)dst.stride0 * outH);
            ASSERT_EQ(ImagePyramid_downscale(&dst, &src, f, r, nullptr), 0u) << f;
            std::vector<uint8_t> want = reference(src, f, r, outW, outH);
            ASSERT_EQ(rowsOf(dst), want) << "factor " << f << " variant " << variant;
            ComImage_destroy(&dst);
        }
    }
    ComImage_destroy(&src);
}

// Each 2x2 block holds two 1s over two 2s, summing to 6. The 26 columns give 13 outputs: the first
// 8 form a whole group and truncate to 1, and the 5 tail outputs round to 2.
TEST(ImagePyramid, GroupsTruncateAndTailRounds) {
    ModelsHeap h;
    ComImage src = makeImage(&h.heap, 26, 2);
    const uint8_t block[2][2] = {{1, 1}, {2, 2}};
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 26; ++x) src.plane0[y * src.stride0 + x] = block[y][x & 1];
    ComImage dst = makeImage(&h.heap, 13, 1);
    int r[4] = {0, 0, 26, 2};
    ASSERT_EQ(ImagePyramid_downscale(&dst, &src, 2, r, nullptr), 0u);
    for (int x = 0; x < 13; ++x) EXPECT_EQ(dst.plane0[x], x < 8 ? 1 : 2) << x;
}

TEST(ImagePyramid, StagedBuildOfScale12) {
    ModelsHeap h(16u << 20);
    // 230400 is 640*360 and 57600 is 320*180, the two intermediate images of the chain, plus a
    // fixed 128; scales 36 and 0 give the all-ones failure value.
    EXPECT_EQ(ImagePyramid_getBufferSize(1920, 1080, 12), 128u + 230400u + 57600u);
    EXPECT_EQ(ImagePyramid_getBufferSize(1920, 1080, 36), 0xFFFFFFFFu);
    EXPECT_EQ(ImagePyramid_getBufferSize(1920, 1080, 0), 0xFFFFFFFFu);
    ImagePyramid p;
    ASSERT_EQ(ImagePyramid_construct(&p, &h.heap), 0u);
    // Scale 12 becomes three stages with factors 2, 2, 3. The reference chain below applies 3
    // first, then 2, then 2, so slot 2 holds 1920/3 x 1080/3 = 640x360 and slot 1 its half,
    // 320x180.
    ASSERT_EQ(ImagePyramid_create(&p, 1920, 1080, 12), 0u);
    ASSERT_EQ(p.stageCount, 3);
    EXPECT_EQ(p.factors[0], 2);
    EXPECT_EQ(p.factors[1], 2);
    EXPECT_EQ(p.factors[2], 3);
    EXPECT_EQ(p.slots[2].width, 640);
    EXPECT_EQ(p.slots[2].height, 360);
    EXPECT_EQ(p.slots[1].width, 320);
    EXPECT_EQ(p.slots[1].height, 180);
    int32_t ow, oh;
    // The final size is 1920/12 x 1080/12 = 160x90.
    ImagePyramid_getOutputSize(&p, &ow, &oh);
    EXPECT_EQ(ow, 160);
    EXPECT_EQ(oh, 90);
    ComImage src = makeImage(&h.heap, 1920, 1080);
    fillRandom(&src, 9);
    ComImage dst = makeImage(&h.heap, 160, 90);
    ASSERT_EQ(ImagePyramid_build(&p, &dst, &src), 0u);
    // The same three decimations one after another.
    int r3[4] = {0, 0, 1920, 1080};
    // Each packed reference result is copied into a strided image so the next reference call can
    // read it through stride0.
    std::vector<uint8_t> s1 = reference(src, 3, r3, 640, 360);
    ComImage i1 = makeImage(&h.heap, 640, 360);
    for (int y = 0; y < 360; ++y) memcpy(i1.plane0 + y * i1.stride0, &s1[y * 640], 640);
    int r2[4] = {0, 0, 640, 360};
    std::vector<uint8_t> s2 = reference(i1, 2, r2, 320, 180);
    ComImage i2 = makeImage(&h.heap, 320, 180);
    for (int y = 0; y < 180; ++y) memcpy(i2.plane0 + y * i2.stride0, &s2[y * 320], 320);
    int r1[4] = {0, 0, 320, 180};
    // Every stage's truncate-or-round choice is reproduced, so the chained result must match byte
    // for byte, not just approximately.
    EXPECT_EQ(rowsOf(dst), reference(i2, 2, r1, 160, 90));
    ComImage_destroy(&i1);
    ComImage_destroy(&i2);
    ComImage_destroy(&dst);
    ComImage_destroy(&src);
    EXPECT_EQ(ImagePyramid_destroy(&p), 0u);
}

TEST(ImagePyramid, ScaleOneCopiesTheRegionAndUnchainedBuildIsOneStep) {
    ModelsHeap h;
    ComImage src = makeImage(&h.heap, 50, 40);
    fillRandom(&src, 1);
    ImagePyramid p;
    ImagePyramid_construct(&p, &h.heap);
    ASSERT_EQ(ImagePyramid_create(&p, 30, 20, 1), 0u);
    EXPECT_EQ(p.stageCount, 1);
    ComImage dst;
    // The destination is only constructed; build gives it the 30x20 region size, as the asserts
    // below show.
    ComImage_construct(&dst, &h.heap);
    ASSERT_EQ(ImagePyramid_build(&p, &dst, &src), 0u);
    ASSERT_EQ(dst.width, 30);
    ASSERT_EQ(dst.height, 20);
    // Rows are compared through each image's own stride, since the two strides may differ.
    for (int y = 0; y < 20; ++y) EXPECT_EQ(0, memcmp(dst.plane0 + y * dst.stride0, src.plane0 + y * src.stride0, 30));
    ComImage_destroy(&dst);
    // Staging off: one decimation by 6 (the general offsets 1 and 4).
    ImagePyramid q;
    ImagePyramid_construct(&q, &h.heap);
    // With chaining off, create makes no stages, and build decimates by 6 in one pass: 50/6 x 40/6
    // = 8x6 outputs.
    ImagePyramid_setChained(&q, 0);
    ASSERT_EQ(ImagePyramid_create(&q, 50, 40, 6), 0u);
    EXPECT_EQ(q.stageCount, 0);
    ComImage d6 = makeImage(&h.heap, 8, 6);
    ASSERT_EQ(ImagePyramid_build(&q, &d6, &src), 0u);
    int r[4] = {0, 0, 50, 40};
    EXPECT_EQ(rowsOf(d6), reference(src, 6, r, 8, 6));
    // An unchained scale outside 1..35 is refused at build time, nothing written.
    ImagePyramid_create(&q, 50, 40, 40);
    memset(d6.plane0, 0x11, (size_t)d6.stride0 * 6);
    EXPECT_EQ(ImagePyramid_build(&q, &d6, &src), 0x80000001u);
    EXPECT_EQ(d6.plane0[0], 0x11);
    ComImage_destroy(&d6);
    ComImage_destroy(&src);
    ImagePyramid_destroy(&p);
    ImagePyramid_destroy(&q);
}

TEST(ImagePyramid, RoundScaleTable) {
    // Each scale maps to the largest number of the form 2^i*3^j not above it, with 0 kept as 0;
    // for example 23 gives 18 and 31 gives 27.
    const int want[36] = {0, 1, 2, 3, 4, 4, 6, 6, 8, 9, 9, 9, 12, 12, 12, 12, 16, 16,
                          18, 18, 18, 18, 18, 18, 24, 24, 24, 27, 27, 27, 27, 27, 32, 32, 32, 32};
    for (int s = 0; s <= 35; ++s) {
        int32_t out = -1;
        ASSERT_EQ(ImagePyramid_roundScale(&out, s), 0u);
        EXPECT_EQ(out, want[s]) << s;
    }
    int32_t out = 77;
    // Scale 36 is refused and out keeps its earlier 77.
    EXPECT_EQ(ImagePyramid_roundScale(&out, 36), 0x80000001u);
    EXPECT_EQ(out, 77);
}

TEST(ImagePyramid, RefusedRectanglesAndScalesWriteNothing) {
    ModelsHeap h;
    ComImage src = makeImage(&h.heap, 40, 30);
    fillRandom(&src, 2);
    ComImage dst = makeImage(&h.heap, 20, 15);
    memset(dst.plane0, 0x5A, (size_t)dst.stride0 * 15);
    // The cases are a rectangle one past the source width, one past its height, a negative start,
    // an end before the start, scales 0 and 36, and scale 1 with an over-wide rectangle.
    struct Case { int f; int r[4]; } cases[] = {
        {2, {0, 0, 41, 30}}, {2, {0, 0, 40, 31}}, {2, {-1, 0, 40, 30}}, {2, {10, 0, 8, 30}},
        {0, {0, 0, 40, 30}}, {36, {0, 0, 40, 30}}, {1, {0, 0, 41, 30}}};
    for (const Case& c : cases) {
        EXPECT_EQ(ImagePyramid_downscale(&dst, &src, c.f, c.r, nullptr), 0x80000001u) << c.f;
        EXPECT_EQ(ImagePyramid_downscaleBands(&dst, &src, c.f, c.r, nullptr), 0x80000001u) << c.f;
    }
    // A destination too small for the outputs.
    int r[4] = {0, 0, 40, 30};
    // Only 10 columns wide, but factor 2 over 40 source columns needs 20 outputs.
    ComImage small = makeImage(&h.heap, 10, 15);
    EXPECT_EQ(ImagePyramid_downscale(&small, &src, 2, r, nullptr), 0x80000001u);
    // None of the refused calls above touched dst, which still holds its 0x5A fill.
    for (int y = 0; y < 15; ++y)
        for (int x = 0; x < 20; ++x) ASSERT_EQ(dst.plane0[y * dst.stride0 + x], 0x5A);
    ImagePyramid p;
    ImagePyramid_construct(&p, &h.heap);
    EXPECT_EQ(ImagePyramid_create(&p, 40, 30, 36), 0x80000001u);
    // Create stores the refused scale 36 in the record even though it returns failure.
    EXPECT_EQ(p.scale, 36);
    ImagePyramid_create(&p, 60, 30, 2);  // region wider than the source
    EXPECT_EQ(ImagePyramid_build(&p, &dst, &src), 0x80000001u);
    ImagePyramid_destroy(&p);
    ComImage_destroy(&small);
    ComImage_destroy(&dst);
    ComImage_destroy(&src);
}

}  // namespace

// The decimation functions of factors 2, 3 and 4 (factor 4 a vectorised loop) give the bytes of the
// scalar group form on random images of odd sizes and rectangles off the origin (spans with and
// without whole groups).
TEST(ImagePyramid, VectorTwinEqualsScalarForm) {
    ModelsHeap h(16u << 20);
    std::mt19937 rng(123);
    for (int32_t f : {2, 3, 4}) {
        for (int trial = 0; trial < 12; ++trial) {
            // Widths run 37..336 and heights 11..70, so both odd and even sizes occur.
            const int32_t w = 37 + (int32_t)(rng() % 300), hgt = 11 + (int32_t)(rng() % 60);
            ComImage src = makeImage(&h.heap, w, hgt);
            fillRandom(&src, rng());
            const int32_t x0 = (int32_t)(rng() % (w / 3)), y0 = (int32_t)(rng() % (hgt / 3));
            // The end lies between start + 1 and the image edge, so spans run from one output to
            // many, with and without whole groups of eight.
            const int32_t x1 = x0 + (int32_t)(rng() % (w - x0)) + 1, y1 = y0 + (int32_t)(rng() % (hgt - y0)) + 1;
            const int32_t rect[4] = {x0, y0, x1, y1};
            // Both destinations are one output larger each way and get the same random fill, so
            // outputs neither function writes still compare equal.
            ComImage a = makeImage(&h.heap, w / f + 1, hgt / f + 1), b = makeImage(&h.heap, w / f + 1, hgt / f + 1);
            fillRandom(&a, 7);
            fillRandom(&b, 7);
            ImagePyramidStage sa = {&a, &src, {x0, y0, x1, y1}, f}, sb = {&b, &src, {x0, y0, x1, y1}, f};
            // decimationFor(f) returns the factor-specific function; it must give the same bytes
            // as the scalar form run on an identical stage record.
            ASSERT_EQ(ImagePyramid_decimationFor(f)(&sa), 0u);
            ASSERT_EQ(ImagePyramid_decimateScalar(&sb), 0u);
            EXPECT_EQ(rowsOf(a), rowsOf(b)) << "factor " << f << " rect " << rect[0] << "," << rect[1] << ","
                                            << rect[2] << "," << rect[3];
            for (ComImage* i : {&src, &a, &b}) ComImage_destroy(i);
        }
    }
}

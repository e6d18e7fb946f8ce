// YUV 4:2:0 conversions: expansion against a per-pixel reference for the three chroma layouts
// and regions of interest, 4:2:0 -> 4:4:4 -> 4:2:0 round trips, the vector twin of the row
// expansion, alignment padding, the bilinear form, plane extraction and the statistics.
#include <gtest/gtest.h>

#include "fuse/core/SimdDispatch.h"
#include <random>
#include <vector>

#include "fuse/core/ColorConvert.h"
#include "fuse/core/ImageClasses.h"
#include "fuse/core/Yuv420Convert.h"
#include "image_test_util.h"

namespace {

// A w x h frame of the given layout (0, 1: interleaved; 2: U and V planes) filled with random bytes.
void MakeFrame(CYUV420Image* f, int w, int h, int layout, uint32_t seed) {
    // Layout 2 reuses the semi-planar chroma area as two planes: U at m_pUV with a stride of w /
    // 2, and V starting (w / 2) * (h / 2) bytes later. For 70 x 38 that is a 35-wide U plane of 19
    // rows, 665 bytes, followed by V.
    ASSERT_TRUE(f->AllocateSemiPlanar(w, h));
    imgtest::FillFrame(f, seed);
    f->m_nChromaLayout = layout;
    if (layout == 2) {
        f->m_nUVStride = w / 2;
        f->m_pV = f->m_pUV + (w / 2) * (h / 2);
        f->m_nVStride = w / 2;
    }
}

// Chroma of ROI pixel (x, y) read straight from the layout table.
void ChromaAt(const CYUV420Image& f, int x, int y, uint8_t* u, uint8_t* v) {
    const int ax = f.m_nLeft + x;
    const int ay = f.m_nTop + y;
    // ROI row y maps to chroma row m_nTop / 2 + y / 2, so two image rows share one chroma row.
    const int crow = f.m_nTop / 2 + y / 2;
    if (f.m_nChromaLayout == 2) {
        *u = f.m_pUV[crow * f.m_nUVStride + ax / 2];
        *v = f.m_pV[crow * f.m_nVStride + ax / 2];
    } else {
        // In the interleaved layouts a chroma pair spans two pixels, and x & ~1 picks the pair's
        // first byte. Layout 1 stores U first, layout 0 stores V first.
        const uint8_t* pair = f.m_pUV + crow * f.m_nUVStride + f.m_nLeft + (x & ~1);
        *u = f.m_nChromaLayout == 1 ? pair[0] : pair[1];
        *v = f.m_nChromaLayout == 1 ? pair[1] : pair[0];
    }
    (void)ay;
}

::testing::AssertionResult ExpandedMatchesReference(const CYUV420Image& f, CRGBYUVImage* out) {
    // The reference is nearest-sample: every pixel must carry its own Y and the unchanged U and V
    // of its 2 x 2 block, with no interpolation.
    if (out->m_nWidth != f.m_nWidth || out->m_nHeight != f.m_nHeight || out->m_nDim != 3)
        return ::testing::AssertionFailure() << "size";
    for (int y = 0; y < f.m_nHeight; ++y) {
        const uint8_t* row = out->GetRow(y);
        for (int x = 0; x < f.m_nWidth; ++x) {
            uint8_t u, v;
            ChromaAt(f, x, y, &u, &v);
            const uint8_t yy = f.m_pY[(f.m_nTop + y) * f.m_nYStride + f.m_nLeft + x];
            if (row[3 * x] != yy || row[3 * x + 1] != u || row[3 * x + 2] != v)
                return ::testing::AssertionFailure() << "pixel " << x << "," << y;
        }
    }
    return ::testing::AssertionSuccess();
}

void SetRoi(CYUV420Image* f, int l, int t, int w, int h) {
    f->m_nLeft = l;
    f->m_nTop = t;
    f->m_nRight = l + w;
    f->m_nBottom = t + h;
    f->m_nWidth = w;
    f->m_nHeight = h;
}

}  // namespace

TEST(Yuv420, ExpansionMatchesThePerPixelReferenceForEveryLayoutAndRegion) {
    uint32_t seed = 1;
    for (int layout : {0, 1, 2}) {
        for (int threads : {1, 4}) {
            imgtest::WithThreads(threads, [&] {
                CYUV420Image f;
                MakeFrame(&f, 70, 38, layout, seed++);
                CRGBYUVImage out;
                // The flag starts true so the test can check that the expansion clears it.
                out.m_bYUV = true;
                ASSERT_TRUE(f.ToYUV444(&out));
                EXPECT_FALSE(out.m_bYUV);
                EXPECT_TRUE(ExpandedMatchesReference(f, &out)) << "layout " << layout;
                // The second expansion uses a 50 x 22 region at (4, 6) of the same frame and
                // writes into the same output image.
                SetRoi(&f, 4, 6, 50, 22);
                ASSERT_TRUE(f.ToYUV444(&out));
                EXPECT_TRUE(ExpandedMatchesReference(f, &out)) << "layout " << layout << " with ROI";
            });
        }
    }
}

TEST(Yuv420, LayoutsZeroAndOneExpandAlike) {
    // A 4 x 2 frame with chroma pairs (U0, V0), (U1, V1) in layout 1 and (V0, U0), (V1, U1) in layout 0.
    CYUV420Image a, b;
    ASSERT_TRUE(a.AllocateSemiPlanar(4, 2));
    ASSERT_TRUE(b.AllocateSemiPlanar(4, 2));
    const uint8_t y[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    memcpy(a.m_pY, y, 8);
    memcpy(b.m_pY, y, 8);
    const uint8_t uv[4] = {10, 20, 30, 40};
    const uint8_t vu[4] = {20, 10, 40, 30};
    memcpy(a.m_pUV, uv, 4);
    memcpy(b.m_pUV, vu, 4);
    b.m_nChromaLayout = 0;
    CRGBYUVImage ea, eb;
    ASSERT_TRUE(a.ToYUV444(&ea));
    ASSERT_TRUE(b.ToYUV444(&eb));
    // Each chroma pair covers two columns in both rows, so pixels 0, 1, 4 and 5 carry (10, 20) and
    // the rest (30, 40), whichever byte order the layout uses.
    const uint8_t expect[24] = {1, 10, 20, 2, 10, 20, 3, 30, 40, 4, 30, 40,
                                5, 10, 20, 6, 10, 20, 7, 30, 40, 8, 30, 40};
    EXPECT_EQ(0, memcmp(ea.m_pData, expect, 24));
    EXPECT_EQ(0, memcmp(eb.m_pData, expect, 24));
    // An unknown layout leaves the rows unwritten.
    a.m_nChromaLayout = 7;
    CRGBYUVImage ec;
    ASSERT_TRUE(ec.Allocate(4, 2, 3));
    memset(ec.m_pData, 0xEE, 24);
    // The call still reports success for layout 7 but writes nothing, so the 0xEE fill survives.
    ASSERT_TRUE(a.ToYUV444(&ec));
    EXPECT_EQ(ec.m_pData[0], 0xEE);
}

TEST(Yuv420, VectorRowExpansionEqualsTheScalarReferenceOnEveryInstructionSet) {
    const int64_t supported = xlqsimd::SupportedTargets();
    for (int bit = 0; bit < 63; ++bit) {
        const int64_t target = (int64_t)1 << bit;
        // Only the instruction sets this machine reports are forced, one at a time.
        if ((supported & target) == 0) continue;
        xlqsimd::SetTargetsForTest(target);
        std::mt19937 rng(5);
        for (int width = 0; width <= 200; width += 2) {
            // The luma and chroma inputs are one byte longer than a row of this width needs, and
            // both outputs have one byte beyond 3 * width, initialised identically. Any difference
            // in a stray write past the row end would then make the outputs compare unequal.
            std::vector<uint8_t> y(width + 1), c(width + 2), u(width / 2 + 1), v(width / 2 + 1);
            for (auto* vec : {&y, &c, &u, &v})
                for (auto& b : *vec) b = (uint8_t)rng();
            std::vector<uint8_t> a(3 * width + 1, 0), b(3 * width + 1, 0);
            // U first, V first, separate planes.
            const uint8_t* cu[3] = {c.data(), c.data() + 1, u.data()};
            // The three forms: interleaved with U first (step 2), interleaved with V first (the
            // same bytes shifted by one, step 2), and separate planes (step 1).
            const uint8_t* cv[3] = {c.data() + 1, c.data(), v.data()};
            const int step[3] = {2, 2, 1};
            for (int k = 0; k < 3; ++k) {
                ExpandRow420Scalar(y.data(), cu[k], cv[k], step[k], a.data(), width);
                ExpandRow420Vector(y.data(), cu[k], cv[k], step[k], b.data(), width);
                EXPECT_EQ(a, b) << "width " << width << " form " << k << " " << "target " << std::hex << target;
            }
        }
    }
    xlqsimd::SetTargetsForTest(0);
}

TEST(Yuv420, RoundTripThroughFourFourFourForBothChromaLayouts) {
    uint32_t seed = 40;
    for (int layout : {0, 1, 2}) {
        for (int threads : {1, 4}) {
            imgtest::WithThreads(threads, [&] {
                CYUV420Image f;
                MakeFrame(&f, 62, 46, layout, seed++);
                CRGBYUVImage e;
                ASSERT_TRUE(f.ToYUV444(&e));
                CYUV420Image back;
                // Layout 1 is what the reduction produces without an existing frame. Layouts 0 and
                // 2 keep their order only by writing into a frame made in that layout, passing
                // true.
                if (layout == 1) {
                    ASSERT_TRUE(YUV444ToYUV420(&back, &e, false));
                } else {
                    // Keep the layout: write into a frame of the same layout.
                    MakeFrame(&back, 62, 46, layout, 999);
                    ASSERT_TRUE(YUV444ToYUV420(&back, &e, true));
                }
                EXPECT_EQ(back.m_nChromaLayout, layout);
                // The round trip is exact: the expansion copies each chroma sample to four pixels,
                // and the reduction rounds (4c + 2) >> 2 back to c.
                EXPECT_EQ(0, memcmp(back.m_pData, f.m_pData, (size_t)f.m_nBufferSize)) << "layout " << layout;
            });
        }
    }
}

TEST(Yuv420, ReductionAveragesChromaWithRounding) {
    CRGBYUVImage e;
    ASSERT_TRUE(e.Allocate(2, 2, 3));
    const uint8_t px[12] = {9, 1, 50, 8, 2, 50, 7, 3, 51, 6, 4, 51};
    memcpy(e.m_pData, px, 12);
    CYUV420Image f;
    ASSERT_TRUE(YUV444ToYUV420(&f, &e, false));
    EXPECT_EQ(f.m_nChromaLayout, 1);
    const uint8_t y[4] = {9, 8, 7, 6};
    EXPECT_EQ(0, memcmp(f.m_pY, y, 4));
    EXPECT_EQ(f.m_pUV[0], 3);   // (1 + 2 + 3 + 4 + 2) >> 2
    EXPECT_EQ(f.m_pUV[1], 51);  // (50 + 50 + 51 + 51 + 2) >> 2
    CRGBYUVImage odd;
    ASSERT_TRUE(odd.Allocate(5, 4, 3));
    xlqtest::StdoutCapture capture1;
    // An odd width of 5 cannot be split into 2 x 2 chroma blocks and is refused.
    EXPECT_FALSE(YUV444ToYUV420(&f, &odd, false));
    CYUV420Image small;
    ASSERT_TRUE(small.AllocateSemiPlanar(2, 2));
    CRGBYUVImage big;
    ASSERT_TRUE(big.Allocate(4, 4, 3));
    // With true, the reduction must write into the existing planes, and a 2 x 2 frame cannot hold
    // a 4 x 4 image.
    EXPECT_FALSE(YUV444ToYUV420(&small, &big, true));  // existing planes too small
    imgtest::CaptureEnd(capture1);
}

TEST(Yuv420, AlignedExpansionPadsByRepeatingTheLastColumnAndRow) {
    CYUV420Image f;
    MakeFrame(&f, 100, 50, 1, 8);
    for (bool parallel : {true, false}) {
        CRGBYUVImage out;
        ASSERT_TRUE(f.ToYUV444Aligned(&out, parallel, 4));
        // The expected 112 x 64 are 100 and 50 rounded up to the next multiples of 16.
        ASSERT_EQ(out.m_nWidth, 112);
        ASSERT_EQ(out.m_nHeight, 64);
        for (int y = 0; y < 64; ++y) {
            const uint8_t* row = out.GetRow(y);
            // The reference for padded rows is row 49 and for padded columns is column 99, the
            // last real row and column.
            const uint8_t* src = out.GetRow(y < 50 ? y : 49);
            for (int x = 0; x < 112; ++x)
                ASSERT_EQ(0, memcmp(row + 3 * x, src + 3 * (x < 100 ? x : 99), 3)) << x << "," << y << " " << parallel;
        }
        ASSERT_TRUE(f.ToYUV444Aligned(&out, parallel, 0));
        EXPECT_EQ(out.m_nWidth, 100);
        EXPECT_EQ(out.m_nHeight, 50);
    }
    CRGBYUVImage out;
    ASSERT_TRUE(f.ToYUV444Aligned(&out, true, 0));
    // With true as the first argument and no alignment, the result equals the nearest-sample
    // reference; with false, further on, the chroma is interpolated.
    EXPECT_TRUE(ExpandedMatchesReference(f, &out));
}

TEST(Yuv420, BilinearFormInterpolatesBetweenChromaRowsAndColumns) {
    // Chroma rows 10 and 30, constant across the row: image rows 0..3 get 10, 15, 25, 30.
    for (int layout : {0, 1, 2}) {
        CYUV420Image f;
        MakeFrame(&f, 6, 4, layout, 3);
        if (layout == 2) {
            memset(f.m_pUV, 10, 3);
            memset(f.m_pUV + 3, 30, 3);
            memset(f.m_pV, 10, 3);
            memset(f.m_pV + 3, 30, 3);
        } else {
            memset(f.m_pUV, 10, 6);
            memset(f.m_pUV + 6, 30, 6);
        }
        CRGBYUVImage out;
        ASSERT_TRUE(f.ToYUV444Aligned(&out, false, 0));
        // The chroma value for image row r lies between the two chroma rows: row 0 is 10, row 1 is
        // (3 * 10 + 30) / 4 = 15, row 2 is (10 + 3 * 30) / 4 = 25, and row 3 is 30.
        const uint8_t expect[4] = {10, 15, 25, 30};
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 6; ++x) {
                EXPECT_EQ(out.GetRow(y)[3 * x + 1], expect[y]) << layout;
                EXPECT_EQ(out.GetRow(y)[3 * x + 2], expect[y]) << layout;
                EXPECT_EQ(out.GetRow(y)[3 * x], f.m_pY[y * 6 + x]);
            }
    }
    // Horizontal rule on one row of samples (U: 8, 40, 100): 4s0, 3s0+s1, s0+3s1, 3s1+s2, s1+3s2, 4s2.
    const uint8_t row[6] = {8, 1, 40, 2, 100, 3};
    uint16_t line[12];
    UpsampleChromaRow(row, line, 6, 1);
    // The results are four times the samples, with no division: 4 * 8 = 32, 3 * 8 + 40 = 64, 8 + 3
    // * 40 = 128, 3 * 40 + 100 = 220, 40 + 3 * 100 = 340 and 4 * 100 = 400. V gives 4, 5, 7, 9, 11
    // and 12 the same way.
    const uint16_t u[6] = {32, 64, 128, 220, 340, 400};
    const uint16_t v[6] = {4, 5, 7, 9, 11, 12};
    for (int p = 0; p < 6; ++p) {
        EXPECT_EQ(line[2 * p], u[p]) << p;
        EXPECT_EQ(line[2 * p + 1], v[p]) << p;
    }
    // With layout 0 the byte 8 is read as V and 1 as U, but the output stays in U, V order: U = 4
    // * 1 and V = 4 * 8.
    UpsampleChromaRow(row, line, 6, 0);  // V first
    EXPECT_EQ(line[0], 4);
    EXPECT_EQ(line[1], 32);
    const uint8_t pu[3] = {8, 40, 100}, pv[3] = {1, 2, 3};
    uint16_t planar[12];
    UpsampleChromaRowPlanar(pu, pv, planar, 6);
    for (int p = 0; p < 6; ++p) EXPECT_EQ(planar[2 * p], u[p]);
    uint16_t narrow[4] = {0, 0, 0, 0};
    // A row of width 2 has a single chroma pair, so both pixels get 4 * s: U 32 and V 4.
    UpsampleChromaRow(row, narrow, 2, 1);
    EXPECT_EQ(narrow[0], 32);
    EXPECT_EQ(narrow[2], 32);
    EXPECT_EQ(narrow[3], 4);

    // The stand-alone bilinear form reads the plane as V, U pairs whatever the layout says.
    CYUV420Image g;
    MakeFrame(&g, 8, 4, 1, 12);
    CRGBYUVImage asVU, viaLayout0;
    ASSERT_TRUE(g.ToYUV444Bilinear(&asVU));
    g.m_nChromaLayout = 0;
    ASSERT_TRUE(g.ToYUV444Aligned(&viaLayout0, false, 0));
    // The layout-1 frame expanded by the stand-alone bilinear form equals the aligned form run
    // after relabelling it as layout 0.
    EXPECT_EQ(0, memcmp(asVU.m_pData, viaLayout0.m_pData, 8 * 4 * 3));
}

TEST(Yuv420, OddFramesAndMissingPlanesAreRefused) {
    CYUV420Image f;
    MakeFrame(&f, 8, 8, 1, 2);
    SetRoi(&f, 0, 0, 5, 4);
    CRGBYUVImage out;
    testing::internal::CaptureStdout();
    // Each refusal has its own cause: an odd width of 5 here, then an odd height of 3, then a
    // negative alignment.
    EXPECT_FALSE(f.ToYUV444(&out));
    SetRoi(&f, 0, 0, 4, 3);
    EXPECT_FALSE(f.ToYUV444Aligned(&out, false, 0));
    SetRoi(&f, 0, 0, 8, 8);
    EXPECT_FALSE(f.ToYUV444Aligned(&out, true, -1));
    // A planar frame without its V plane.
    CYUV420Image planar;
    MakeFrame(&planar, 8, 8, 2, 3);
    planar.m_pV = nullptr;
    EXPECT_FALSE(planar.ToYUV444(&out));
    const std::string log = imgtest::CaptureEnd();
    EXPECT_NE(log.find("not even"), std::string::npos);
    // Both messages only have to appear somewhere in the captured output.
    EXPECT_NE(log.find("no planes"), std::string::npos);
}

TEST(Yuv420, EmptyFramesAndViewsWithoutABufferOfTheirOwnExpand) {
    // An empty 0 x 0 frame expands to an empty image.
    CYUV420Image empty;
    CRGBYUVImage out;
    // The output is pre-allocated so the test can check that an empty frame resets it to 0 x 0.
    ASSERT_TRUE(out.Allocate(4, 4, 3));
    EXPECT_TRUE(empty.ToYUV444(&out));
    EXPECT_EQ(out.m_nWidth, 0);
    EXPECT_EQ(out.m_nHeight, 0);
    EXPECT_TRUE(empty.ToYUV444Bilinear(&out));
    EXPECT_TRUE(empty.ToYUV444Aligned(&out, false, 4));
    EXPECT_EQ(out.m_nWidth, 0);
    // A frame 4 wide and 0 high has no pixel either: no plane is needed, the image has 0 rows.
    CYUV420Image flat;
    // This frame has a 4 x 0 region but no planes at all, yet the expansions succeed because no
    // row has to be read.
    SetRoi(&flat, 0, 0, 4, 0);
    ASSERT_TRUE(out.Allocate(4, 4, 3));
    EXPECT_TRUE(flat.ToYUV444Bilinear(&out));
    EXPECT_EQ(out.m_nWidth, 4);
    EXPECT_EQ(out.m_nHeight, 0);
    ASSERT_TRUE(out.Allocate(4, 4, 3));
    EXPECT_TRUE(flat.ToYUV444(&out));
    EXPECT_EQ(out.m_nHeight, 0);
    // A view whose planes point into another frame's buffer (no m_pData of its own), as the
    // up-fused frame is: it expands like the frame it looks at, in every form.
    for (int layout : {0, 1, 2}) {
        CYUV420Image owner, view;
        MakeFrame(&owner, 12, 8, layout, 30 + layout);
        view.m_pY = owner.m_pY;
        view.m_pUV = owner.m_pUV;
        view.m_pV = owner.m_pV;
        view.m_nYStride = owner.m_nYStride;
        view.m_nUVStride = owner.m_nUVStride;
        view.m_nVStride = owner.m_nVStride;
        view.m_nChromaLayout = layout;
        SetRoi(&view, 0, 0, 12, 8);
        // The view has no buffer of its own; only its plane pointers and strides refer to the
        // owner's buffer.
        ASSERT_EQ(view.m_pData, nullptr);
        CRGBYUVImage a, b, c, d;
        ASSERT_TRUE(view.ToYUV444(&a)) << layout;
        EXPECT_TRUE(ExpandedMatchesReference(owner, &a)) << layout;
        ASSERT_TRUE(view.ToYUV444Aligned(&b, false, 0));
        ASSERT_TRUE(owner.ToYUV444Aligned(&c, false, 0));
        EXPECT_EQ(0, memcmp(b.m_pData, c.m_pData, 12 * 8 * 3)) << layout;
        ASSERT_TRUE(view.ToYUV444Bilinear(&d));
        // Its Y plane is read, and written, through the view.
        CGrayImage y;
        ASSERT_TRUE(GetYImage(&view, &y)) << layout;
        ASSERT_EQ(y.m_nWidth, 12);
        ASSERT_EQ(y.m_nHeight, 8);
        EXPECT_EQ(0, memcmp(y.m_pData, owner.m_pY, 12 * 8)) << layout;
        // Saves the first 48 chroma bytes, the 12-wide interleaved rows of 4 chroma lines (or the
        // U and V planes in layout 2), to show that FromGrayImage leaves them alone.
        const std::vector<uint8_t> chroma(owner.m_pUV, owner.m_pUV + 12 * 4);
        CGrayImage g;
        ASSERT_TRUE(g.Allocate(12, 8, 1));
        imgtest::FillRandom(&g, 70 + layout);
        // Writing a gray image of the same size through the view replaces the owner's Y plane in
        // place and keeps the view without a buffer of its own.
        ASSERT_TRUE(view.FromGrayImage(&g)) << layout;
        EXPECT_EQ(view.m_pData, nullptr);
        EXPECT_EQ(view.m_pY, owner.m_pY);
        EXPECT_EQ(0, memcmp(owner.m_pY, g.m_pData, 12 * 8)) << layout;
        EXPECT_EQ(0, memcmp(owner.m_pUV, chroma.data(), chroma.size())) << layout;  // same size: chroma kept
    }
}

TEST(Yuv420, PoolFailureLeavesTheDestinationEmpty) {
    CYUV420Image f;
    MakeFrame(&f, 16, 16, 1, 2);
    CRGBYUVImage out;
    {
        // Inside this scope the pool cannot grow, and the loop then takes every block of 64 bytes
        // or more. That leaves the expansion no memory, and the blocks are returned before the
        // scope ends.
        imgtest::PoolFailureScope fail;
        std::vector<void*> hog;
        for (size_t size = (size_t)1 << 24; size >= 64; size >>= 2)
            for (void* p; (p = MemPool::Alloc(size)) != nullptr;) hog.push_back(p);
        testing::internal::CaptureStdout();
        EXPECT_FALSE(f.ToYUV444(&out));
        imgtest::CaptureEnd();
        for (void* p : hog) MemPool::Free(p);
    }
    // After the failed call the output holds no buffer and reports a width of 0.
    EXPECT_EQ(out.m_pData, nullptr);
    EXPECT_EQ(out.m_nWidth, 0);
}

TEST(Yuv420, ChromaPlanesAsGrayImages) {
    CYUV420Image f;
    MakeFrame(&f, 6, 4, 1, 6);
    CGrayImage u, v;
    ASSERT_TRUE(f.GetUImage(&u));
    ASSERT_TRUE(f.GetVImage(&v));
    ASSERT_EQ(u.m_nWidth, 3);
    ASSERT_EQ(u.m_nHeight, 2);
    for (int r = 0; r < 2; ++r)
        for (int k = 0; k < 3; ++k) {
            // For the 6-wide interleaved frame the U image takes the even bytes of each 6-byte
            // chroma row, and the V image takes the odd bytes.
            EXPECT_EQ(u.GetRow(r)[k], f.m_pUV[r * 6 + 2 * k]);
            EXPECT_EQ(v.GetRow(r)[k], f.m_pUV[r * 6 + 2 * k + 1]);
        }
    // Layout 0 is read the same way: the first byte of each pair.
    f.m_nChromaLayout = 0;
    CGrayImage u0;
    ASSERT_TRUE(f.GetUImage(&u0));
    // GetUImage does not swap for layout 0: it still returns the first byte of each pair.
    EXPECT_EQ(0, memcmp(u0.m_pData, u.m_pData, 6));
    // Separate planes are read through their own strides.
    CYUV420Image p;
    MakeFrame(&p, 6, 4, 2, 7);
    CGrayImage pu, pv;
    ASSERT_TRUE(p.GetUImage(&pu));
    ASSERT_TRUE(p.GetVImage(&pv));
    // The planes are 3 wide and 2 rows high, so each compact 6-byte plane equals the extracted
    // image.
    EXPECT_EQ(0, memcmp(pu.m_pData, p.m_pUV, 6));
    EXPECT_EQ(0, memcmp(pv.m_pData, p.m_pV, 6));
    // Height 1: an empty destination and true.
    CYUV420Image thin;
    ASSERT_TRUE(thin.AllocateSemiPlanar(6, 2));
    // Height 1 gives 1 / 2 = 0 chroma rows: an empty result that still counts as success.
    thin.m_nHeight = 1;
    CGrayImage t;
    ASSERT_TRUE(thin.GetUImage(&t));
    EXPECT_EQ(t.m_nHeight, 0);
    // An empty frame, with no plane at all: an empty destination and true for both.
    CYUV420Image empty;
    CGrayImage eu, ev;
    ASSERT_TRUE(eu.Allocate(3, 3, 1));
    EXPECT_TRUE(empty.GetUImage(&eu));
    EXPECT_TRUE(empty.GetVImage(&ev));
    EXPECT_EQ(eu.m_nWidth, 0);
    EXPECT_EQ(eu.m_nHeight, 0);
    EXPECT_EQ(ev.m_nHeight, 0);
}

TEST(Yuv420, StatisticsAreTheTruncatedMeanOfTheLeadingBytes) {
    CYUV420Image f;
    ASSERT_TRUE(f.AllocateSemiPlanar(2, 2));
    const uint8_t y[4] = {1, 2, 3, 5};
    memcpy(f.m_pY, y, 4);
    // (1 + 2 + 3 + 5) / 4 = 11 / 4 truncates to 2.
    EXPECT_EQ(ComputeYUVStatistics(&f), 2u);
    CYUV420Image big;
    MakeFrame(&big, 640, 480, 1, 9);
    uint64_t sum = 0;
    // The expected value is the truncated mean of the first 640 * 480 bytes of m_pData, which is
    // the Y plane when it leads the buffer.
    for (int i = 0; i < 640 * 480; ++i) sum += big.m_pData[i];
    EXPECT_EQ(ComputeYUVStatistics(&big), (uint32_t)(sum / (640 * 480)));
    CYUV420Image empty;
    EXPECT_EQ(ComputeYUVStatistics(&empty), 0u);
}

TEST(Yuv420, CellImageAndGrayImageIntoFrames) {
    CY4UVImage cells;
    ASSERT_TRUE(cells.Allocate(2, 1, 6));
    // Each 6-channel cell holds a 2 x 2 luma block as tl, tr, bl, br followed by U and V. Cell 0
    // gives Y 1 2 / 3 4 and cell 1 gives 5 6 / 7 8.
    const uint8_t c[12] = {1, 2, 3, 4, 50, 60, 5, 6, 7, 8, 70, 80};
    memcpy(cells.m_pData, c, 12);
    CYUV420Image f;
    ASSERT_TRUE(cells.ToYUV420Image(&f));
    ASSERT_EQ(f.m_nWidth, 4);
    ASSERT_EQ(f.m_nHeight, 2);
    const uint8_t y[8] = {1, 2, 5, 6, 3, 4, 7, 8};
    EXPECT_EQ(0, memcmp(f.m_pY, y, 8));
    const uint8_t uv[4] = {50, 60, 70, 80};
    EXPECT_EQ(0, memcmp(f.m_pUV, uv, 4));
    // Four channels: luma only, the chroma keeps its content.
    CY4UVImage luma;
    ASSERT_TRUE(luma.Allocate(2, 1, 4));
    memset(luma.m_pData, 9, 8);
    // A 4-channel cell image writes only luma into the same-sized frame, so the chroma from the
    // previous call is still there.
    ASSERT_TRUE(luma.ToYUV420Image(&f));
    EXPECT_EQ(f.m_pY[0], 9);
    EXPECT_EQ(0, memcmp(f.m_pUV, uv, 4));

    CGrayImage g;
    ASSERT_TRUE(g.Allocate(4, 2, 1));
    for (int i = 0; i < 8; ++i) g.m_pData[i] = (uint8_t)(i * 3);
    CYUV420Image fg;
    ASSERT_TRUE(fg.FromGrayImage(&g));
    EXPECT_EQ(0, memcmp(fg.m_pY, g.m_pData, 8));
    // A newly made frame from a gray image gets neutral chroma 128 throughout.
    EXPECT_EQ(fg.m_pUV[0], 128);
    EXPECT_EQ(fg.m_pUV[3], 128);
    fg.m_pUV[0] = 5;
    // The frame already has this size, so its chroma, including the 5 just written, is not reset.
    ASSERT_TRUE(fg.FromGrayImage(&g));  // same size: the chroma stays
    EXPECT_EQ(fg.m_pUV[0], 5);
}

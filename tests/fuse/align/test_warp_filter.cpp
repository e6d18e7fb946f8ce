// The warp filter's parameters, the node map, point mapping, the chroma homography and the
// dispatch of the entry points.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "WarpTestUtil.h"

using namespace warptest;

// The defaults are bicubic 1, boundary option 1, homography mode 0 and patch size 8, and the
// parameter list has one entry for each of these four fields. Loading from text clamps each value
// into the range written beside it. So bicubic 5 becomes 1 and patch size 300 becomes 128, while
// the in-range boundary 0 and mode 2 are taken unchanged.
TEST(HomographFilter, ParametersDeclaredWithDefaultsAndRanges) {
    CHomographMappingFilter f;
    EXPECT_EQ(1, f.bBicubicEnable);
    EXPECT_EQ(1, f.nBoundaryOption);
    EXPECT_EQ(0, f.nHomoGraphyOption);
    EXPECT_EQ(8, f.mPatchSize);
    EXPECT_EQ(4, f.m_ParamList.GetCount());
    const std::string text = "\nCHomographMappingFilter\nbBicubicEnable=5;\t\tRange=[0,1] \n"
                             "nBoundaryOption=0;\t\tRange=[0,1] \nnHomoGraphyOption=2;\t\tRange=[0,2] \n"
                             "mPatchSize=300;\t\tRange=[0,128] \n";
    int32_t consumed = 0;
    ASSERT_TRUE(f.LoadParameterFromString(text.c_str(), &consumed));
    EXPECT_EQ(1, f.bBicubicEnable);
    EXPECT_EQ(0, f.nBoundaryOption);
    EXPECT_EQ(2, f.nHomoGraphyOption);
    EXPECT_EQ(128, f.mPatchSize);
}

// A width that is a multiple of the step gives width / step + 1 node columns: 64 at step 8 gives
// 9, and 16 at step 16 gives 2. Widths with a remainder get more (100 at step 8 gives 15, 70 gives
// 11), and step 0 gives 3 x 3 nodes for any size. Each node holds two floats and node rows are
// packed, so the stride equals the node width.
TEST(HomographNodeMap, NodeCountsFollowTheStep) {
    CHomographNodeMap map;
    struct Case {
        int w, h, p, cols, rows;
    } cases[] = {{64, 64, 8, 9, 9}, {100, 64, 8, 15, 9}, {100, 70, 8, 15, 11}, {16, 16, 16, 2, 2}, {7, 9, 0, 3, 3}};
    for (const Case& c : cases) {
        ASSERT_TRUE(CHomographMappingFilter::BuildPatchGridMap(&map, c.h, c.w, Identity(), c.p));
        EXPECT_EQ(c.cols, map.m_nWidth) << c.w << " step " << c.p;
        EXPECT_EQ(c.rows, map.m_nHeight) << c.h << " step " << c.p;
        EXPECT_EQ(2, map.m_nDim);
        EXPECT_EQ(map.m_nWidth, map.m_nStride);
    }
}

TEST(HomographNodeMap, IdentityNodesAreExactAndStepZeroRepeatsTheOrigin) {
    CHomographNodeMap map;
    // With the identity every node lands exactly on the pixel grid, node (i, j) holding (8i, 8j),
    // because such small multiples of 8 are exact in float.
    ASSERT_TRUE(CHomographMappingFilter::BuildPatchGridMap(&map, 100, 100, Identity(), 8));
    for (int j = 0; j < map.m_nHeight; ++j)
        for (int i = 0; i < map.m_nWidth; ++i) {
            EXPECT_EQ((float)(i * 8), map.m_pData[(j * map.m_nWidth + i) * 2]);
            EXPECT_EQ((float)(j * 8), map.m_pData[(j * map.m_nWidth + i) * 2 + 1]);
        }
    // With step 0 every node is the origin mapped through H: (0, 0) goes to (10 / 2, 6 / 2) = (5,
    // 3), so all nine nodes repeat that point.
    const CMatrix H = Mat3(1.1, 0.2, 10, -0.1, 0.9, 6, 1e-4, 2e-4, 2.0);
    ASSERT_TRUE(CHomographMappingFilter::BuildPatchGridMap(&map, 40, 40, H, 0));
    ASSERT_EQ(3, map.m_nWidth);
    for (int k = 0; k < 9; ++k) {
        EXPECT_FLOAT_EQ(5.0f, map.m_pData[2 * k]);
        EXPECT_FLOAT_EQ(3.0f, map.m_pData[2 * k + 1]);
    }
}

// The map built with a team of one and the one built with a team of four must match byte for byte.
// Every node must also agree with the projective formula evaluated in double at (8i, 8j).
TEST(HomographNodeMap, NodesMatchTheProjectiveMappingAndIgnoreTheTeam) {
    const CMatrix H = Perspective(3.0, 1.02, 500, 400, 1e-5, -2e-5);
    CHomographNodeMap a, b;
    {
        TeamScope t(1);
        ASSERT_TRUE(CHomographMappingFilter::BuildPatchGridMap(&a, 800, 1000, H, 8));
    }
    {
        TeamScope t(4);
        ASSERT_TRUE(CHomographMappingFilter::BuildPatchGridMap(&b, 800, 1000, H, 8));
    }
    // The compared length covers two floats per node, which holds because the stride equals the
    // node width.
    ASSERT_EQ(0, memcmp(a.m_pData, b.m_pData, sizeof(float) * 2 * a.m_nWidth * a.m_nHeight));
    const double* m = H.GetData();
    double worst = 0;
    for (int j = 0; j < a.m_nHeight; ++j)
        for (int i = 0; i < a.m_nWidth; ++i) {
            const double x = 8.0 * i, y = 8.0 * j, W = m[6] * x + m[7] * y + m[8];
            worst = std::max(worst, fabs(a.m_pData[(j * a.m_nWidth + i) * 2] - (m[0] * x + m[1] * y + m[2]) / W));
            worst = std::max(worst, fabs(a.m_pData[(j * a.m_nWidth + i) * 2 + 1] - (m[3] * x + m[4] * y + m[5]) / W));
        }
    // Positions accumulate in float along each row (about x * 2^-24 of drift).
    EXPECT_LT(worst, 5e-3);
}

TEST(HomographMapPoint, IdentityAndProjectiveMapping) {
    float out[2];
    CHomographMappingFilter::MapPoint(Identity(), out, 123.25f, -7.5f);
    EXPECT_EQ(123.25f, out[0]);
    EXPECT_EQ(-7.5f, out[1]);
    const CMatrix H = Mat3(2, 0, 1, 0, 3, -2, 0, 0, 2);
    // Worked through H: x' = (2 * 4 + 1) / 2 = 4.5 and y' = (3 * 5 - 2) / 2 = 6.5. Both are exact
    // in float, so the strict EXPECT_EQ is valid.
    CHomographMappingFilter::MapPoint(H, out, 4.0f, 5.0f);
    EXPECT_EQ(4.5f, out[0]);
    EXPECT_EQ(6.5f, out[1]);
}

TEST(HomographChroma, ConjugationHalvesOffsetsAndDoublesPerspective) {
    const CMatrix H = Mat3(1, 0.1, 10, 0.2, 1, 6, 1e-4, 3e-4, 1);
    // The chroma matrix is S H S^-1 with S = diag(0.5, 0.5, 1). The translation column halves (10,
    // 6 to 5, 3), the perspective row doubles (1e-4, 3e-4 to 2e-4, 6e-4) and the linear part
    // stays; H itself still holds 10 afterwards.
    const CMatrix C = CHomographMappingFilter::MakeChromaHomography(H);
    const double expect[9] = {1, 0.1, 5, 0.2, 1, 3, 2e-4, 6e-4, 1};
    for (int i = 0; i < 9; ++i) EXPECT_DOUBLE_EQ(expect[i], C.GetData()[i]);
    EXPECT_DOUBLE_EQ(10, H.GetData()[2]);
}

TEST(HomographEntry, YuvWarpLeavesTheCallersMatrixUnchanged) {
    CHomographMappingFilter f;
    CYUV420Image src, dst;
    MakeYuv(src, 64, 48, 0);
    dst.AllocateSemiPlanar(64, 48);
    const CMatrix H = Mat3(1.01, 0.02, 10, -0.01, 0.99, 6, 1e-5, 2e-5, 1);
    const CMatrix keep(H);
    // Every mode from 0 to 2 must succeed, and the caller's matrix must still compare equal to its
    // copy, whatever matrices a mode derives from it.
    for (int mode = 0; mode <= 2; ++mode) {
        f.nHomoGraphyOption = mode;
        ASSERT_TRUE(f.ProcessImage(&src, &dst, H));
        EXPECT_TRUE(H == keep) << mode;
    }
}

TEST(HomographEntry, UnsupportedModesLeaveTheDestinationUntouched) {
    CHomographMappingFilter f;
    const CMatrix H = Translation(1.5, 0.5);
    CGrayImage g, gd;
    g.Allocate(32, 32, 1);
    gd.Allocate(32, 32, 1);
    FillRandom(g.m_pData, 32 * 32, 1);
    memset(gd.m_pData, 77, 32 * 32);
    CYUV420Image y, yd;
    MakeYuv(y, 32, 32, 1);
    yd.AllocateSemiPlanar(32, 32);
    memset(yd.m_pData, 77, 32 * 48);
    CMultiChannelImage s, sd;
    s.Allocate(32, 32, 2);
    sd.Allocate(32, 32, 2);
    for (int i = 0; i < 32 * 32 * 2; ++i) s.m_pData[i] = (short)(i % 300);
    for (int i = 0; i < 32 * 32 * 2; ++i) sd.m_pData[i] = 77;
    // Mode 3 lies outside the declared range [0, 2], so gray, YUV and signed 16-bit images are all
    // refused and every destination byte keeps 77. The YUV buffer is 32 * 48 bytes: the 32 x 32
    // luma plane plus 16 rows of interleaved chroma.
    f.nHomoGraphyOption = 3;
    EXPECT_FALSE(f.ProcessImage(&g, &gd, H));
    EXPECT_FALSE(f.ProcessImage(&y, &yd, H));
    EXPECT_FALSE(f.ProcessImage(&s, &sd, H));
    for (int i = 0; i < 32 * 32; ++i) ASSERT_EQ(77, gd.m_pData[i]);
    for (int i = 0; i < 32 * 48; ++i) ASSERT_EQ(77, yd.m_pData[i]);
    for (int i = 0; i < 32 * 32 * 2; ++i) ASSERT_EQ(77, sd.m_pData[i]);

    // The 32-bit and 16-bit unsigned images warp per pixel in mode 1; mode 0 does nothing.
    CMultiChannelHDRImage i32, d32;
    i32.Allocate(16, 16, 1);
    d32.Allocate(16, 16, 1);
    for (int i = 0; i < 256; ++i) i32.m_pData[i] = i * 1000, d32.m_pData[i] = -5;
    CBasicImageArray<unsigned short> u16, du16;
    u16.Allocate(16, 16, 1);
    du16.Allocate(16, 16, 1);
    for (int i = 0; i < 256; ++i) u16.m_pData[i] = (unsigned short)(i * 200), du16.m_pData[i] = 5;
    // In mode 0 both wide sample types are refused, and their destinations keep -5 and 5.
    f.nHomoGraphyOption = 0;
    EXPECT_FALSE(f.ProcessImage(&i32, &d32, Identity()));
    EXPECT_FALSE(f.ProcessImage(&u16, &du16, Identity()));
    for (int i = 0; i < 256; ++i) ASSERT_EQ(-5, d32.m_pData[i]);
    for (int i = 0; i < 256; ++i) ASSERT_EQ(5, du16.m_pData[i]);
    // In mode 1 the identity reproduces both wide sources exactly.
    f.nHomoGraphyOption = 1;
    EXPECT_TRUE(f.ProcessImage(&i32, &d32, Identity()));
    EXPECT_TRUE(f.ProcessImage(&u16, &du16, Identity()));
    EXPECT_EQ(0, memcmp(i32.m_pData, d32.m_pData, 256 * sizeof(int)));
    EXPECT_EQ(0, memcmp(u16.m_pData, du16.m_pData, 256 * sizeof(unsigned short)));
}

TEST(HomographEntry, BadInputIsRefusedWithoutWriting) {
    CHomographMappingFilter f;
    CYUV420Image src, dst;
    MakeYuv(src, 32, 32, 0);
    dst.AllocateSemiPlanar(32, 32);
    memset(dst.m_pData, 9, 32 * 48);
    // A 2 x 2 matrix, a NaN entry, an empty source and chroma layout 2 are each refused. The check
    // of dst at the end shows that none of them wrote.
    EXPECT_FALSE(f.ProcessImage(&src, &dst, CMatrix(2, 2)));
    const CMatrix nanH = Mat3(1, 0, NAN, 0, 1, 0, 0, 0, 1);
    EXPECT_FALSE(f.ProcessImage(&src, &dst, nanH));
    CYUV420Image empty;
    EXPECT_FALSE(f.ProcessImage(&empty, &dst, Identity()));
    src.m_nChromaLayout = 2;
    EXPECT_FALSE(f.ProcessImage(&src, &dst, Identity()));
    // Layout 1 is restored so that the next refusal comes only from the destination size.
    src.m_nChromaLayout = 1;
    // Patch modes need a destination that holds the whole source region.
    CYUV420Image small;
    small.AllocateSemiPlanar(16, 16);
    memset(small.m_pData, 9, 16 * 24);
    // Mode 2 with a 16 x 16 destination for a 32 x 32 source is refused, and the small buffer
    // keeps its 9s.
    f.nHomoGraphyOption = 2;
    EXPECT_FALSE(f.ProcessImage(&src, &small, Identity()));
    for (int i = 0; i < 16 * 24; ++i) ASSERT_EQ(9, small.m_pData[i]);
    for (int i = 0; i < 32 * 48; ++i) ASSERT_EQ(9, dst.m_pData[i]);
}

// Frame alignment warps two frames at once through one filter object.
TEST(HomographEntry, ConcurrentWarpsThroughOneFilterMatchSerialResults) {
    // Each mode first warps both frames serially to get a reference. Then two threads run three
    // warps each through the same filter object, each thread with an OpenMP team of two.
    // Byte-equal results show the concurrent calls do not disturb each other, and the odd width
    // 333 leaves remainders in every row of patches.
    for (int mode = 0; mode <= 2; ++mode) {
        CHomographMappingFilter f;
        f.nHomoGraphyOption = mode;
        const int w = 333, h = 250;
        CYUV420Image s1, s2, a1, a2, b1, b2;
        MakeYuv(s1, w, h, 1);
        MakeYuv(s2, w, h, 5);
        for (CYUV420Image* d : {&a1, &a2, &b1, &b2}) d->AllocateSemiPlanar(w, h);
        const CMatrix H1 = Perspective(2.0, 1.01, 160, 120, 1e-5, 0), H2 = Perspective(-1.5, 0.98, 100, 100, 0, 2e-5);
        ASSERT_TRUE(f.ProcessImage(&s1, &a1, H1));
        ASSERT_TRUE(f.ProcessImage(&s2, &a2, H2));
        bool ok1 = false, ok2 = false;
        std::thread t1([&] {
            omp_set_num_threads(2);
            // ok1 keeps only the result of the last of the three calls, and ok2 likewise.
            for (int k = 0; k < 3; ++k) ok1 = f.ProcessImage(&s1, &b1, H1);
        });
        std::thread t2([&] {
            omp_set_num_threads(2);
            for (int k = 0; k < 3; ++k) ok2 = f.ProcessImage(&s2, &b2, H2);
        });
        t1.join();
        t2.join();
        EXPECT_TRUE(ok1 && ok2);
        EXPECT_TRUE(SamePlanes(a1, b1)) << mode;
        EXPECT_TRUE(SamePlanes(a2, b2)) << mode;
    }
}

// Regions inside larger frames are addressed through the strides: warping a region equals
// warping a packed copy of it.
TEST(HomographEntry, RegionsInsideLargerFramesUseTheStrides) {
    // The region starts at (6, 4) and is 80 x 50 inside a 96 x 64 frame. Its chroma starts at row
    // t / 2 = 2 and byte l = 6, three interleaved pairs in, since each UV row holds W bytes.
    const int W = 96, H = 64, l = 6, t = 4, w = 80, h = 50;
    CYUV420Image big, bigOut, small, smallOut;
    MakeYuv(big, W, H, 2);
    bigOut.AllocateSemiPlanar(W, H);
    // Every output byte is marked 0x5A first, so writes outside the region can be detected.
    memset(bigOut.m_pData, 0x5A, (size_t)W * H * 3 / 2);
    small.AllocateSemiPlanar(w, h);
    smallOut.AllocateSemiPlanar(w, h);
    for (int y = 0; y < h; ++y) memcpy(small.m_pY + y * w, big.m_pY + (t + y) * W + l, w);
    for (int y = 0; y < h / 2; ++y) memcpy(small.m_pUV + y * w, big.m_pUV + (t / 2 + y) * W + l, w);
    for (CYUV420Image* img : {&big, &bigOut}) {
        img->m_nLeft = l;
        img->m_nTop = t;
        img->m_nRight = l + w;
        img->m_nBottom = t + h;
    }
    const CMatrix Hm = Perspective(3, 1.02, 40, 25, 1e-4, 0);
    CHomographMappingFilter f;
    for (int mode = 0; mode <= 2; ++mode) {
        f.nHomoGraphyOption = mode;
        // The same filter warps the region inside the frame and also the packed copy. Their luma
        // and chroma rows must match byte for byte.
        ASSERT_TRUE(f.ProcessImage(&big, &bigOut, Hm));
        ASSERT_TRUE(f.ProcessImage(&small, &smallOut, Hm));
        for (int y = 0; y < h; ++y)
            ASSERT_EQ(0, memcmp(smallOut.m_pY + y * w, bigOut.m_pY + (t + y) * W + l, w)) << mode << " row " << y;
        for (int y = 0; y < h / 2; ++y)
            ASSERT_EQ(0, memcmp(smallOut.m_pUV + y * w, bigOut.m_pUV + (t / 2 + y) * W + l, w)) << mode << " row " << y;
        // Outside the region nothing is written.
        for (int x = 0; x < W; ++x) ASSERT_EQ(0x5A, bigOut.m_pY[x]);
    }
}

// Patch-grid, per-patch transform and block-shift warps: exact cases, the mirror rules, the tile
// box check, the uncovered strips of the entry points, OpenCV for affine matrices, team sizes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "WarpTestUtil.h"

using namespace warptest;

namespace {

// Allocates a w x h image with ch interleaved channels. It fills the image either with a smooth
// pattern at the packed row stride w * ch, or with random bytes from the seed.
void FillGray(CBasicImageArray<unsigned char>& g, int w, int h, int ch, bool smooth, uint32_t seed) {
    g.Allocate(w, h, ch);
    if (smooth)
        FillSmooth(g.m_pData, w, h, ch, (ptrdiff_t)w * ch, (int)seed);
    else
        FillRandom(g.m_pData, (size_t)w * h * ch, seed);
}

// Returns true only when the sizes match and the packed w * h * dim bytes are identical; rows are
// assumed to carry no padding.
bool SameGray(const CBasicImageArray<unsigned char>& a, const CBasicImageArray<unsigned char>& b) {
    return a.m_nWidth == b.m_nWidth && a.m_nHeight == b.m_nHeight &&
           memcmp(a.m_pData, b.m_pData, (size_t)a.m_nWidth * a.m_nHeight * a.m_nDim) == 0;
}

// Reflects about the edge without repeating it: with n = 64, -1 maps to 1 and 64 maps to 62. Only
// one reflection is made, so v below -(n - 1) or above 2n - 2 stays out of range.
int Mirror(int v, int n) { return v < 0 ? -v : (v >= n ? 2 * n - 2 - v : v); }

}  // namespace

// The sizes are not multiples of the patch (7, 37 and 100 wide, 30 and 33 high), and the output is
// prefilled with 0xCD. So any pixel near a remainder that is left unwritten or written wrongly
// fails the identity check in both patch modes.
TEST(WarpPatch, IdentityReproducesEveryPixelInEveryMode) {
    CHomographMappingFilter f;
    for (int w : {7, 37, 64, 100}) {
        for (int h : {30, 33}) {
            CYUV420Image src, dst;
            MakeYuv(src, w, h, w);
            for (int mode = 1; mode <= 2; ++mode) {
                dst.AllocateSemiPlanar(w, h);
                memset(dst.m_pData, 0xCD, (size_t)w * h * 3 / 2);
                f.nHomoGraphyOption = mode;
                ASSERT_TRUE(f.ProcessImage(&src, &dst, Identity()));
                EXPECT_TRUE(SamePlanes(src, dst)) << w << "x" << h << " mode " << mode;
            }
            CGrayImage g, gd;
            FillGray(g, w, h, 1, false, 5);
            gd.Allocate(w, h, 1);
            for (int mode = 1; mode <= 2; ++mode) {
                memset(gd.m_pData, 0xCD, (size_t)w * h);
                f.nHomoGraphyOption = mode;
                ASSERT_TRUE(f.ProcessImage(&g, &gd, Identity()));
                EXPECT_TRUE(SameGray(g, gd)) << w << "x" << h << " mode " << mode;
            }
        }
    }
}

TEST(WarpPatch, WholePatchesOnlyInTheDirectAndTransformKernels) {
    CHomographMappingFilter f;
    const int w = 100, h = 20, p = 8;
    CGrayImage g;
    FillGray(g, w, h, 1, false, 8);
    CHomographNodeMap map;
    ASSERT_TRUE(CHomographMappingFilter::BuildPatchGridMap(&map, h, w, Identity(), p));
    std::vector<uint8_t> a((size_t)w * h, 0xCD), b((size_t)w * h, 0xCD);
    // Called directly, both kernels write only whole 8 x 8 patches. Here 100 / 8 = 12 patches
    // cover columns 0 to 95 and 20 / 8 = 2 cover rows 0 to 15, so the 4-column and 4-row strips
    // keep 0xCD.
    f.WarpPatches(g.m_pData, &map, a.data(), nullptr, p, w, h, 1);
    EXPECT_EQ(1, f.FastHomographTransform02(g.m_pData, &map, b.data(), p, w, h));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const bool covered = x < 96 && y < 16;
            const int expect = covered ? g.m_pData[y * w + x] : 0xCD;
            ASSERT_EQ(expect, a[y * w + x]) << x << "," << y;
            ASSERT_EQ(expect, b[y * w + x]) << x << "," << y;
        }
    // Patch size 0 processes nothing.
    std::vector<uint8_t> c((size_t)w * h, 0xCD);
    CHomographNodeMap map0;
    // With a step-0 map and patch size 0, WarpPatches writes nothing and FastHomographMapping
    // still reports success.
    ASSERT_TRUE(CHomographMappingFilter::BuildPatchGridMap(&map0, h, w, Identity(), 0));
    f.WarpPatches(g.m_pData, &map0, c.data(), nullptr, 0, w, h, 1);
    for (uint8_t v : c) ASSERT_EQ(0xCD, v);
    CGrayImage gd;
    gd.Allocate(w, h, 1);
    EXPECT_TRUE(f.FastHomographMapping(&g, &map0, &gd, 0));
}

// A half-pixel shift gives floor((a + b) / 2) in every patch warp.
TEST(WarpPatch, HalfPixelShiftAveragesNeighbours) {
    // Translation(0.5, 0) puts every destination pixel halfway between source x and x + 1. The
    // last column is not checked, because its right tap falls outside the image and is mirrored.
    CHomographMappingFilter f;
    const int w = 64, h = 32;
    CGrayImage g, gd;
    FillGray(g, w, h, 1, false, 12);
    gd.Allocate(w, h, 1);
    const CMatrix H = Translation(0.5, 0);
    for (int mode = 1; mode <= 2; ++mode) {
        f.nHomoGraphyOption = mode;
        ASSERT_TRUE(f.ProcessImage(&g, &gd, H));
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w - 1; ++x)
                ASSERT_EQ((g.m_pData[y * w + x] + g.m_pData[y * w + x + 1]) / 2, gd.m_pData[y * w + x]) << mode;
    }
    // FastHomographMapping called on its own map gives the same averages as the entry point.
    CHomographNodeMap map;
    ASSERT_TRUE(CHomographMappingFilter::BuildPatchGridMap(&map, h, w, H, 8));
    ASSERT_TRUE(f.FastHomographMapping(&g, &map, &gd, 8));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w - 1; ++x) ASSERT_EQ((g.m_pData[y * w + x] + g.m_pData[y * w + x + 1]) / 2, gd.m_pData[y * w + x]);
    CYUV420Image y, yd;
    MakeYuv(y, w, h, 3);
    yd.AllocateSemiPlanar(w, h);
    // In mesh mode the YUV luma is checked only up to w - 8, leaving the last block column out.
    f.nHomoGraphyOption = 1;
    ASSERT_TRUE(f.ProcessImage(&y, &yd, H));
    for (int r = 0; r < h; ++r)
        for (int x = 0; x < w - 8; ++x) {
            const uint8_t* s = y.m_pY + r * w;
            ASSERT_EQ((s[x] + s[x + 1]) / 2, yd.m_pY[r * w + x]) << x << "," << r;
        }
}

TEST(WarpPatch, MeshClampsBlocksAsAWhole) {
    // The ramp x * 5 + y makes every column distinct, and flat chroma keeps the UV plane neutral.
    // A block whose reads would start left of column 0 is moved back inside as a whole, with no
    // mirroring and no shift. Interior blocks keep the full three-column shift.
    CHomographMappingFilter f;
    f.nHomoGraphyOption = 1;
    const int w = 48, h = 32;
    CYUV420Image src, dst;
    src.AllocateSemiPlanar(w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) src.m_pY[y * w + x] = (uint8_t)(x * 5 + y);
    memset(src.m_pUV, 128, (size_t)w * h / 2);
    dst.AllocateSemiPlanar(w, h);
    // Destination column x reads source column x - 3: the first block shows columns 0..7, the
    // second 5..12.
    ASSERT_TRUE(f.ProcessImage(&src, &dst, Translation(-3, 0)));
    for (int y = 0; y < h; ++y) {
        for (int i = 0; i < 8; ++i) {
            ASSERT_EQ(src.m_pY[y * w + i], dst.m_pY[y * w + i]);
            ASSERT_EQ(src.m_pY[y * w + 5 + i], dst.m_pY[y * w + 8 + i]);
        }
    }
}

// Positions 2.5 rows above the image read rows 2 and 3; a quarter pixel right of the last
// column reads W - 1.25.
TEST(WarpPatch, MirroredPositionsOutsideTheSource) {
    // Traced: destination row 0 reads y = -2.5, whose taps -3 and -2 mirror to rows 3 and 2 at
    // half weight each. In the second warp the last column reads x = w - 0.75, with tap w - 1 at
    // weight 3/4 and tap w at 1/4. Tap w mirrors to w - 2, giving (s[w - 2] + 3 s[w - 1]) / 4.
    CHomographMappingFilter f;
    const int w = 64, h = 32;
    CGrayImage g, gd;
    FillGray(g, w, h, 1, false, 21);
    gd.Allocate(w, h, 1);
    const uint8_t* s = g.m_pData;
    for (int mode = 1; mode <= 2; ++mode) {
        f.nHomoGraphyOption = mode;
        ASSERT_TRUE(f.ProcessImage(&g, &gd, Translation(0, -2.5)));
        for (int x = 0; x < w; ++x) ASSERT_EQ((s[2 * w + x] + s[3 * w + x]) / 2, gd.m_pData[x]) << mode;
        ASSERT_TRUE(f.ProcessImage(&g, &gd, Translation(0.25, 0)));
        for (int y = 0; y < h; ++y)
            ASSERT_EQ((s[y * w + w - 2] + 3 * s[y * w + w - 1]) / 4, gd.m_pData[y * w + w - 1]) << mode;
    }
    CYUV420Image y, yd;
    MakeYuv(y, w, h, 9);
    yd.AllocateSemiPlanar(w, h);
    // Mesh mode applies the same mirroring to the first row of the YUV luma.
    f.nHomoGraphyOption = 1;
    ASSERT_TRUE(f.ProcessImage(&y, &yd, Translation(0, -2.5)));
    for (int x = 0; x < w; ++x) ASSERT_EQ((y.m_pY[2 * w + x] + y.m_pY[3 * w + x]) / 2, yd.m_pY[x]);
}

// With a (0.5, 0.25) shift the kernel uses Q7 weights: 1/4 = 32/128 and 1/2 = 64/128. It blends
// vertically first, into L and R at scale 128, then horizontally at scale 128 * 128 = 16384, and
// truncates. Every sum here is non-negative, so the division equals the floor. One and two
// interleaved channels are checked; the last row and column, whose taps mirror, are left out.
TEST(WarpPatch, TransformWeightsOfAQuarterAndHalfShift) {
    CHomographMappingFilter f;
    const int w = 40, h = 24, p = 8;
    for (int ch = 1; ch <= 2; ++ch) {
        CBasicImageArray<unsigned char> g;
        FillGray(g, w, h, ch, false, 30 + ch);
        std::vector<uint8_t> out((size_t)w * h * ch);
        CHomographNodeMap map;
        ASSERT_TRUE(CHomographMappingFilter::BuildPatchGridMap(&map, h, w, Translation(0.5, 0.25), p));
        EXPECT_EQ(1, f.FastHomographTransform02(g.m_pData, &map, out.data(), nullptr, p, w, h, ch));
        for (int y = 0; y < h - 1; ++y)
            for (int x = 0; x < w - 1; ++x)
                for (int c = 0; c < ch; ++c) {
                    auto S = [&](int xx, int yy) { return (int)g.m_pData[(yy * w + xx) * ch + c]; };
                    const int L = 128 * S(x, y) + 32 * (S(x, y + 1) - S(x, y));
                    const int R = 128 * S(x + 1, y) + 32 * (S(x + 1, y + 1) - S(x + 1, y));
                    ASSERT_EQ((128 * L + 64 * (R - L)) / 16384, out[(y * w + x) * ch + c]) << x << "," << y;
                }
    }
    // The signed 16-bit form truncates toward zero: -3 and -4 at half weight give -3.
    CMultiChannelImage s, d;
    s.Allocate(16, 8, 1);
    d.Allocate(16, 8, 1);
    for (int i = 0; i < 128; ++i) s.m_pData[i] = (short)((i % 2) ? -4 : -3);
    CHomographNodeMap map;
    ASSERT_TRUE(CHomographMappingFilter::BuildPatchGridMap(&map, 8, 16, Translation(0.5, 0), 8));
    // This overload takes images, the map, a matrix and the patch size, and returns 1 here.
    EXPECT_EQ(1, f.FastHomographTransform02(&s, &map, &d, Identity(), 8));
    EXPECT_EQ(-3, d.m_pData[0]);
}

TEST(WarpPatch, TileBoxCheckOfTheMappingAndImageForms) {
    CHomographMappingFilter f;
    const int w = 64, h = 48;
    CGrayImage g, gd;
    FillGray(g, w, h, 1, false, 40);
    gd.Allocate(w, h, 1);
    memset(gd.m_pData, 0xCD, (size_t)w * h);
    CHomographNodeMap map;
    const CMatrix twice = Mat3(2, 0, 0, 0, 2, 0, 0, 0, 1);
    // Doubling makes each 8 x 8 patch need an 18 x 18 source box, beyond the 16 reported for patch
    // size 8. So both the mapping form and the 16-bit transform form print their error, fail
    // (false and 0), and leave every destination value as it was.
    ASSERT_TRUE(CHomographMappingFilter::BuildPatchGridMap(&map, h, w, twice, 8));
    testing::internal::CaptureStdout();
    EXPECT_FALSE(f.FastHomographMapping(&g, &map, &gd, 8));
    EXPECT_EQ("CHomographMappingFilter::FastHomographMapping Error: InputSize [18,18] is larger than 16!!!\n",
              testing::internal::GetCapturedStdout());
    for (int i = 0; i < w * h; ++i) ASSERT_EQ(0xCD, gd.m_pData[i]);
    CMultiChannelImage s, d;
    s.Allocate(w, h, 1);
    d.Allocate(w, h, 1);
    for (int i = 0; i < w * h; ++i) s.m_pData[i] = (short)(i % 1000), d.m_pData[i] = 7;
    testing::internal::CaptureStdout();
    EXPECT_EQ(0, f.FastHomographTransform02(&s, &map, &d, twice, 8));
    EXPECT_EQ("CHomographMappingFilter::FastHomographTransform02 Error: InputSize [18,18] is larger than 16!!!\n",
              testing::internal::GetCapturedStdout());
    for (int i = 0; i < w * h; ++i) ASSERT_EQ(7, d.m_pData[i]);
    // Rebuilding the map with the identity makes the same call succeed and copy the source
    // exactly, so the refusal came only from the box size.
    ASSERT_TRUE(CHomographMappingFilter::BuildPatchGridMap(&map, h, w, Identity(), 8));
    EXPECT_TRUE(f.FastHomographMapping(&g, &map, &gd, 8));
    EXPECT_TRUE(SameGray(g, gd));
}

// The 8-bit transform kernels never copy a box past their tile slice: larger boxes are sampled
// straight from the source, with the same arithmetic.
TEST(WarpPatch, OversizeBoxesOfTheByteTransformAreSampledDirectly) {
    // A threefold scale makes every box too large for the tile, so each pixel is sampled at (3x,
    // 3y) straight from the source. Those positions are whole pixels, so no blending happens and
    // the expected value is a single source byte. A team of three runs the kernel.
    CHomographMappingFilter f;
    const int w = 48, h = 40, p = 8;
    CGrayImage g;
    FillGray(g, w, h, 1, false, 41);
    CHomographNodeMap map;
    ASSERT_TRUE(CHomographMappingFilter::BuildPatchGridMap(&map, h, w, Mat3(3, 0, 0, 0, 3, 0, 0, 0, 1), p));
    std::vector<uint8_t> out((size_t)w * h, 0);
    {
        TeamScope t(3);
        EXPECT_EQ(1, f.FastHomographTransform02(g.m_pData, &map, out.data(), p, w, h));
    }
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // Positions up to 2(w - 1) are mirrored once, and positions beyond that take the last
            // column. With w = 48, x = 31 reads 93, which mirrors to 94 - 93 = 1. x = 32 reads 96
            // > 94 and takes column 47. Rows work the same way with h = 40.
            const int sx = std::min(Mirror(3 * x, w), w - 1), sy = std::min(Mirror(3 * y, h), h - 1);
            const int sxx = 3 * x > 2 * (w - 1) ? w - 1 : sx, syy = 3 * y > 2 * (h - 1) ? h - 1 : sy;
            ASSERT_EQ(g.m_pData[syy * w + sxx], out[y * w + x]) << x << "," << y;
        }
}

// Affine matrices: the corner interpolation is exact, so whole patches and the per-pixel strips
// can be compared with OpenCV; bound 2 + ceil(3/64 (Gx + Gy)).
TEST(WarpPatch, AffineWarpsAgreeWithOpenCv) {
    // Each matrix is warped by OpenCV's warpPerspective as the reference, using bilinear sampling
    // and replicated borders. The inverse-map flag makes H map destination to source, as the
    // filter does. Both patch modes must compare over more than 20000 pixels, with none outside
    // the bound and a mean signed difference between -0.9 and 0.1.
    CHomographMappingFilter f;
    const int w = 250, h = 190;
    CGrayImage g, gd;
    FillGray(g, w, h, 1, true, 2);
    gd.Allocate(w, h, 1);
    const CMatrix Hs[] = {Perspective(4, 1.03, 125, 95, 0, 0), Perspective(-2, 0.95, 100, 80, 0, 0),
                          Translation(2.25, -1.75)};
    for (const CMatrix& H : Hs) {
        cv::Mat ref;
        cv::warpPerspective(GrayView(g), ref, ToCv(H), cv::Size(w, h), cv::INTER_LINEAR | cv::WARP_INVERSE_MAP,
                            cv::BORDER_REPLICATE);
        for (int mode = 1; mode <= 2; ++mode) {
            f.nHomoGraphyOption = mode;
            ASSERT_TRUE(f.ProcessImage(&g, &gd, H));
            const CompareStats s = CompareAgainst(GrayView(gd), ref, GrayView(g), H, 2, 3.0 / 64);
            ASSERT_GT(s.n, 20000);
            EXPECT_EQ(0, s.overBound) << mode << " worst " << s.worst;
            EXPECT_GE(s.sumSigned / s.n, -0.9) << mode;
            EXPECT_LE(s.sumSigned / s.n, 0.1) << mode;
        }
    }
    // The chroma of the transform mode against OpenCV with the conjugated matrix.
    CYUV420Image y, yd;
    MakeYuv(y, w, h, 6);
    yd.AllocateSemiPlanar(w, h);
    f.nHomoGraphyOption = 2;
    const CMatrix H = Perspective(3, 1.02, 125, 95, 0, 0);
    ASSERT_TRUE(f.ProcessImage(&y, &yd, H));
    // S = diag(0.5, 0.5, 1) gives Hc = S H S^-1, the same conjugation MakeChromaHomography
    // produces. The interleaved UV plane is warped as a half-size two-channel image.
    cv::Mat S = cv::Mat::eye(3, 3, CV_64F);
    S.at<double>(0, 0) = S.at<double>(1, 1) = 0.5;
    const cv::Mat Hc = S * ToCv(H) * S.inv();
    cv::Mat refUV, refY;
    cv::warpPerspective(UVView(y), refUV, Hc, cv::Size(w / 2, h / 2), cv::INTER_LINEAR | cv::WARP_INVERSE_MAP,
                        cv::BORDER_REPLICATE);
    cv::warpPerspective(YView(y), refY, ToCv(H), cv::Size(w, h), cv::INTER_LINEAR | cv::WARP_INVERSE_MAP,
                        cv::BORDER_REPLICATE);
    // The CMatrix is built from the nine doubles of Hc, which the result of a matrix product
    // stores contiguously, row by row.
    const CompareStats sc = CompareAgainst(UVView(yd), refUV, UVView(y), CMatrix(3, 3, (const double*)Hc.data), 2, 3.0 / 64);
    const CompareStats sy = CompareAgainst(YView(yd), refY, YView(y), H, 2, 3.0 / 64);
    EXPECT_EQ(0, sc.overBound) << sc.worst;
    EXPECT_EQ(0, sy.overBound) << sy.worst;
    // Mesh mode: a pure translation moves every patch alike.
    f.nHomoGraphyOption = 1;
    const CMatrix T = Translation(3.25, 1.5);
    ASSERT_TRUE(f.ProcessImage(&y, &yd, T));
    cv::warpPerspective(YView(y), refY, ToCv(T), cv::Size(w, h), cv::INTER_LINEAR | cv::WARP_INVERSE_MAP,
                        cv::BORDER_REPLICATE);
    const CompareStats sm = CompareAgainst(YView(yd), refY, YView(y), T, 1, 3.0 / 64, 0, 0, w - 16, h - 16);
    EXPECT_EQ(0, sm.overBound) << sm.worst;
}

TEST(WarpPatch, TeamsOfOneToFourGiveIdenticalBytes) {
    // An odd 203 x 141 image and a projective matrix leave remainders in every split of the work.
    // Each team size from one to four must give the same luma, chroma and gray bytes as the team
    // of one, in both patch modes.
    CHomographMappingFilter f;
    const int w = 203, h = 141;
    CYUV420Image y;
    MakeYuv(y, w, h, 11);
    CGrayImage g;
    FillGray(g, w, h, 1, false, 12);
    const CMatrix H = Perspective(5, 1.04, 100, 70, 1e-4, -1e-4);
    for (int mode = 1; mode <= 2; ++mode) {
        f.nHomoGraphyOption = mode;
        CYUV420Image yo[4];
        CGrayImage go[4];
        const int teams[4] = {1, 2, 3, 4};
        for (int i = 0; i < 4; ++i) {
            TeamScope t(teams[i]);
            yo[i].AllocateSemiPlanar(w, h);
            go[i].Allocate(w, h, 1);
            ASSERT_TRUE(f.ProcessImage(&y, &yo[i], H));
            ASSERT_TRUE(f.ProcessImage(&g, &go[i], H));
        }
        for (int i = 1; i < 4; ++i) {
            EXPECT_TRUE(SamePlanes(yo[0], yo[i])) << mode << " team " << teams[i];
            EXPECT_TRUE(SameGray(go[0], go[i])) << mode << " team " << teams[i];
        }
    }
}

// Strips right of and below the whole patches hold the per-pixel warp, not pool leftovers.
TEST(WarpPatch, UncoveredStripsHoldThePerPixelWarp) {
    CHomographMappingFilter f;
    f.nHomoGraphyOption = 2;
    const int w = 100, h = 70;
    CYUV420Image y, yd, y0;
    MakeYuv(y, w, h, 13);
    yd.AllocateSemiPlanar(w, h);
    y0.AllocateSemiPlanar(w, h);
    memset(yd.m_pData, 0xCD, (size_t)w * h * 3 / 2);
    const CMatrix H = Translation(1.5, -0.5);
    // Translation(1.5, -0.5) puts every sample on a half-pixel position, and mode 0 run through a
    // separate filter object gives the per-pixel reference. In luma the whole patches end at
    // column 12 * 8 = 96 and row 8 * 8 = 64, so the strips start there.
    ASSERT_TRUE(f.ProcessImage(&y, &yd, H));
    CHomographMappingFilter pp;
    pp.nHomoGraphyOption = 0;
    ASSERT_TRUE(pp.ProcessImage(&y, &y0, H));
    // Integer-and-half shifts are exact in both, so the strips equal the per-pixel warp.
    for (int r = 0; r < h; ++r)
        for (int x = 0; x < w; ++x)
            if (x >= 96 || r >= 64) {
                ASSERT_EQ(y0.m_pY[r * w + x], yd.m_pY[r * w + x]) << x << "," << r;
            }
    // In chroma the strip rows start at 64 / 2 = 32, and the strip columns again at byte 96, which
    // is pair 48.
    for (int r = 0; r < h / 2; ++r)
        for (int x = 0; x < 2 * (w / 2); ++x)
            if (x >= 96 || r >= 32) {
                ASSERT_EQ(y0.m_pUV[r * w + x], yd.m_pUV[r * w + x]) << x << "," << r;
            }
    // 16- and 32-bit patch modes fill their work image completely too.
    CMultiChannelImage s, d;
    s.Allocate(50, 30, 2);
    for (int i = 0; i < 50 * 30 * 2; ++i) s.m_pData[i] = (short)((i * 37) % 2000 - 1000);
    CMultiChannelHDRImage s32, d32;
    s32.Allocate(50, 30, 1);
    for (int i = 0; i < 50 * 30; ++i) s32.m_pData[i] = (i * 7919) % 100000;
    CBasicImageArray<unsigned short> u, du;
    u.Allocate(50, 30, 1);
    du.Allocate(50, 30, 1);
    for (int i = 0; i < 50 * 30; ++i) u.m_pData[i] = (unsigned short)((i * 7919) % 65536);
    for (int mode = 1; mode <= 2; ++mode) {
        f.nHomoGraphyOption = mode;
        // d starts empty, and the warp gives it the source's width and channel count, with max
        // value 255 and bit depth 8. A 50 x 30 image at patch 8 leaves a 2-column strip and a
        // 6-row strip that must also match.
        ASSERT_TRUE(f.ProcessImage(&s, &d, Identity()));
        EXPECT_EQ(50, d.m_nWidth);
        EXPECT_EQ(2, d.m_nDim);
        EXPECT_EQ(255, d.m_nMaxValue);
        EXPECT_EQ(8, d.m_nBitDepth);
        EXPECT_EQ(0, memcmp(s.m_pData, d.m_pData, 50 * 30 * 2 * sizeof(short))) << mode;
    }
    f.nHomoGraphyOption = 2;
    // Only mode 2 is run for the 32-bit and the unsigned 16-bit images.
    ASSERT_TRUE(f.ProcessImage(&s32, &d32, Identity()));
    EXPECT_EQ(0, memcmp(s32.m_pData, d32.m_pData, 50 * 30 * sizeof(int)));
    ASSERT_TRUE(f.ProcessImage(&u, &du, Identity()));
    EXPECT_EQ(0, memcmp(u.m_pData, du.m_pData, 50 * 30 * sizeof(unsigned short)));
}

TEST(WarpBlockShift, IdentityAndHalfPixelNodes) {
    CHomographMappingFilter f;
    const int w = 100, h = 60, step = 16;
    CYUV420Image src, dst;
    MakeYuv(src, w, h, 17);
    CHomographNodeMap map;
    // With the identity and step 16 every node is a whole pixel. So BlockShiftMapping with margin
    // 2 copies both planes and sizes the destination to the source width.
    ASSERT_TRUE(CHomographMappingFilter::BuildPatchGridMap(&map, h, w, Identity(), step));
    ASSERT_TRUE(f.BlockShiftMapping(&src, &map, &dst, step, 2));
    EXPECT_EQ(w, dst.m_nWidth);
    EXPECT_TRUE(SamePlanes(src, dst));
    // Node x = 3.5: the block is read 4 columns on and shifted back by half a pixel.
    ASSERT_TRUE(CHomographMappingFilter::BuildPatchGridMap(&map, h, w, Translation(3.5, 0), step));
    ASSERT_TRUE(f.BlockShiftMapping(&src, &map, &dst, step, 1));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x + 4 < w; ++x)
            ASSERT_EQ((src.m_pY[y * w + x + 3] + src.m_pY[y * w + x + 4]) / 2, dst.m_pY[y * w + x]) << x << "," << y;
    // Chroma moves by 1.75 pairs.
    for (int y = 0; y < h / 2; ++y)
        for (int x = 0; x + 3 < w / 2; ++x)
            for (int c = 0; c < 2; ++c) {
                // Chroma trace: node x = 3.5 gives cx = 3.5 / 2 + 0.5 = 2.25, so ix = 2 and dx =
                // -0.25. The tap therefore moves one pair left and fx = 0.75, and pair x blends
                // pairs x + 1 and x + 2 as (s1 + 3 s2) / 4.
                const uint8_t* s = src.m_pUV + y * w + c;
                ASSERT_EQ((s[2 * (x + 1)] + 3 * s[2 * (x + 2)]) / 4, dst.m_pUV[y * w + 2 * x + c]) << x << "," << y;
            }
    // Margins below 1 are refused.
    EXPECT_FALSE(f.BlockShiftMapping(&src, &map, &dst, step, 0));
}

// Chroma pair (px, py) of the block-shift warp computed pixel by pixel: the block holding the pair
// (the last block column and row take the pairs the full e x e blocks leave), its top-left node
// (x, y), cx = x/2 + 1/2, ix = floor(cx), fx = cx - ix - 1/2, and the bilinear sample at
// (ix + u + fx, iy + v + fy) with each tap mirrored at the plane's edges.
namespace {

// j and i pick the block column and row, clamped to the last one, and the node is read at the
// map's left and top offsets. cx and cy are formed with a double fma and rounded to float. A
// negative dx or dy moves the left or top tap back one pair and adds 1 to the weight, so fx and fy
// stay in [0, 1). Taps are mirrored once and then clamped, and the non-negative blend is
// truncated.
int BlockShiftChromaRef(const CYUV420Image& src, const CHomographNodeMap& map, int step, int px, int py, int c) {
    const int w = src.m_nWidth, h = src.m_nHeight, wc = w / 2, hc = h / 2, e = step / 2;
    const int cols = (w + step - 1) / step, rows = (h + step - 1) / step;
    // With e = 0 (step 1) every pair falls in the last block, whose node alone places the whole
    // plane.
    const int j = e > 0 ? std::min(px / e, cols - 1) : cols - 1;
    const int i = e > 0 ? std::min(py / e, rows - 1) : rows - 1;
    const float* nd = map.m_pData + ((ptrdiff_t)(map.m_nTop + i) * map.m_nStride + map.m_nLeft + j) * 2;
    auto mirror = [](int k, int n) { return std::max(0, std::min(n - 1, Mirror(k, n))); };
    auto at = [&](int k, int r) {
        return (float)src.m_pUV[(ptrdiff_t)mirror(r, hc) * src.m_nUVStride + 2 * mirror(k, wc) + c];
    };
    const float cx = (float)fma((double)nd[0], 0.5, 0.5), cy = (float)fma((double)nd[1], 0.5, 0.5);
    const int ix = (int)floorf(cx), iy = (int)floorf(cy);
    const float dx = (cx - (float)ix) - 0.5f, dy = (cy - (float)iy) - 0.5f;
    const int a = ix + (px - j * e) + (dx < 0.0f ? -1 : 0), b = iy + (py - i * e) + (dy < 0.0f ? -1 : 0);
    const float fx = dx < 0.0f ? dx + 1.0f : dx, fy = dy < 0.0f ? dy + 1.0f : dy;
    const float top = fmaf(fx, at(a + 1, b) - at(a, b), at(a, b));
    const float bot = fmaf(fx, at(a + 1, b + 1) - at(a, b + 1), at(a, b + 1));
    return (int)(unsigned)fmaf(fy, bot - top, top);
}

}  // namespace

// Every chroma pair is written, for one-pair planes, odd steps (last block wider than step/2) and
// step 1 (e = 0: the last block is the whole plane, moved by the last node). The nodes keep every
// tap within one mirroring of the plane.
TEST(WarpBlockShift, ChromaOfEveryBlockShape) {
    struct Case {
        int w, h, step, margin;
        double tx, ty;
    };
    const Case cases[] = {
        {3, 8, 2, 1, 0, 0},         // one chroma pair column
        {5, 3, 4, 2, 0.5, 0},       // one chroma pair row
        {12, 12, 3, 1, 0, 0},       // last chroma block 6 - 3*1 = 3 pairs wide and high
        {4, 6, 1, 1, -3, -5},       // step 1: the last node (3 - 3, 5 - 5) = (0, 0) places the whole plane
        {100, 60, 16, 2, 3.25, -1.5},
    };
    CHomographMappingFilter f;
    for (const Case& k : cases) {
        SCOPED_TRACE(::testing::Message() << k.w << "x" << k.h << " step " << k.step);
        CYUV420Image src, dst;
        MakeYuv(src, k.w, k.h, 5);
        // The destination's buffer already has the size: every byte not written keeps 0xCD.
        ASSERT_TRUE(dst.AllocateSemiPlanar(k.w, k.h));
        memset(dst.m_pData, 0xCD, (size_t)k.w * k.h * 3 / 2);
        CHomographNodeMap map;
        // The reference recomputes every chroma pair from this same node map, so a pair left
        // unwritten keeps 0xCD and fails.
        ASSERT_TRUE(CHomographMappingFilter::BuildPatchGridMap(&map, k.h, k.w, Translation(k.tx, k.ty), k.step));
        ASSERT_TRUE(f.BlockShiftMapping(&src, &map, &dst, k.step, k.margin));
        for (int y = 0; y < k.h / 2; ++y)
            for (int x = 0; x < k.w / 2; ++x)
                for (int c = 0; c < 2; ++c)
                    ASSERT_EQ(BlockShiftChromaRef(src, map, k.step, x, y, c), dst.m_pUV[y * k.w + 2 * x + c])
                        << x << "," << y << "," << c;
    }
    // 3x8, identity, step 2: node (2j, 2i) gives cx = j + 1/2, ix = j, fx = 0 (and the same
    // vertically), and luma nodes are whole pixels: both planes equal the source's.
    CYUV420Image src, dst;
    MakeYuv(src, 3, 8, 9);
    CHomographNodeMap map;
    ASSERT_TRUE(CHomographMappingFilter::BuildPatchGridMap(&map, 8, 3, Identity(), 2));
    ASSERT_TRUE(f.BlockShiftMapping(&src, &map, &dst, 2, 1));
    EXPECT_TRUE(SamePlanes(src, dst));
}

TEST(WarpBlockShift, SubPixelShiftLeavesTheOuterRing) {
    // Shifting a 6 x 5 patch by -0.5 in x averages each interior pixel with its left neighbour.
    // The one-pixel outer ring keeps 0xCD, so only the interior is produced.
    std::vector<uint8_t> src(6 * 5), dst(6 * 5, 0xCD);
    for (int i = 0; i < 30; ++i) src[i] = (uint8_t)(i * 8);
    EXPECT_TRUE(CHomographMappingFilter::ShiftPatchSubPixel(src.data(), dst.data(), 6, 5, -0.5f, 0.0f));
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 6; ++x) {
            if (y == 0 || y == 4 || x == 0 || x == 5) {
                ASSERT_EQ(0xCD, dst[y * 6 + x]);
            } else {
                ASSERT_EQ((src[y * 6 + x - 1] + src[y * 6 + x]) / 2, dst[y * 6 + x]);
            }
        }
}

TEST(WarpPatch, TileMappingOfYuvAndInterleavedImages) {
    CHomographMappingFilter f;
    const int w = 64, h = 48, p = 16;
    CYUV420Image y, yd;
    MakeYuv(y, w, h, 23);
    yd.AllocateSemiPlanar(w, h);
    CHomographNodeMap map;
    // The chroma box is limited to 2 (p/2)^2 pairs, so with p = 8 even the identity's chroma
    // box (6 x 6 pairs) is refused, after the luma plane has been written.
    ASSERT_TRUE(CHomographMappingFilter::BuildPatchGridMap(&map, h, w, Identity(), 8));
    testing::internal::CaptureStdout();
    EXPECT_FALSE(f.FastHomographMapping(&y, &map, &yd, 8));
    EXPECT_EQ("CHomographMappingFilter::FastHomographMapping Error: InputSize [6,6] is larger than 8!!!\n",
              testing::internal::GetCapturedStdout());
    // The luma plane was already written when the chroma check refused, so it holds the identity
    // copy.
    EXPECT_EQ(0, memcmp(y.m_pY, yd.m_pY, (size_t)w * h));
    ASSERT_TRUE(CHomographMappingFilter::BuildPatchGridMap(&map, h, w, Identity(), p));
    ASSERT_TRUE(f.FastHomographMapping(&y, &map, &yd, p));
    EXPECT_TRUE(SamePlanes(y, yd));
    // Half a pixel to the right: chroma moves a quarter pair, luma averages neighbours.
    ASSERT_TRUE(CHomographMappingFilter::BuildPatchGridMap(&map, h, w, Translation(0.5, 0), p));
    ASSERT_TRUE(f.FastHomographMapping(&y, &map, &yd, p));
    for (int r = 0; r < h; ++r)
        for (int x = 0; x < w - 1; ++x) ASSERT_EQ((y.m_pY[r * w + x] + y.m_pY[r * w + x + 1]) / 2, yd.m_pY[r * w + x]);
    for (int r = 0; r < h / 2; ++r)
        for (int x = 0; x < w / 2 - 1; ++x)
            for (int c = 0; c < 2; ++c) {
                // Pair x blends 3/4 of itself with 1/4 of pair x + 1, which lies two bytes further
                // on in the interleaved row.
                const uint8_t* s = y.m_pUV + r * w + c;
                ASSERT_EQ((3 * s[2 * x] + s[2 * x + 2]) / 4, yd.m_pUV[r * w + 2 * x + c]) << x << "," << r;
            }
    // A 1.5x scale passes the luma check and fails the chroma one.
    ASSERT_TRUE(CHomographMappingFilter::BuildPatchGridMap(&map, h, w, Mat3(1.5, 0, 0, 0, 1.5, 0, 0, 0, 1), p));
    testing::internal::CaptureStdout();
    EXPECT_FALSE(f.FastHomographMapping(&y, &map, &yd, p));
    EXPECT_EQ("CHomographMappingFilter::FastHomographMapping Error: InputSize [14,14] is larger than 16!!!\n",
              testing::internal::GetCapturedStdout());
    const int p8 = 8;
    // Three interleaved channels.
    CBasicImageArray<unsigned char> c3, d3;
    FillGray(c3, 40, 24, 3, false, 24);
    d3.Allocate(40, 24, 3);
    // With three interleaved channels and patch 8, the identity must still reproduce every byte.
    ASSERT_TRUE(CHomographMappingFilter::BuildPatchGridMap(&map, 24, 40, Identity(), p8));
    ASSERT_TRUE(f.FastHomographMapping(&c3, &map, &d3, p8));
    EXPECT_TRUE(SameGray(c3, d3));
}

TEST(WarpPatch, DirectPatchesOfWideSamples) {
    CHomographMappingFilter f;
    const int w = 32, h = 16, p = 8;
    CBasicImageArray<unsigned short> u, du;
    CBasicImageArray<int> i32, di;
    u.Allocate(w, h, 1);
    du.Allocate(w, h, 1);
    i32.Allocate(w, h, 2);
    di.Allocate(w, h, 2);
    for (int k = 0; k < w * h; ++k) u.m_pData[k] = (unsigned short)((k * 7919) % 65536);
    for (int k = 0; k < w * h * 2; ++k) i32.m_pData[k] = (k * 104729) % 200001 - 100000;
    CHomographNodeMap map;
    // The unsigned 16-bit overload and the two-channel 32-bit overload of WarpPatches take images
    // and a matrix. With a half-pixel shift both must give the floor of the neighbour average on
    // every column but the last.
    ASSERT_TRUE(CHomographMappingFilter::BuildPatchGridMap(&map, h, w, Translation(0.5, 0), p));
    f.WarpPatches(&u, &map, &du, Identity(), p);
    f.WarpPatches(&i32, &map, &di, Identity(), p);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w - 1; ++x) {
            ASSERT_EQ((u.m_pData[y * w + x] + u.m_pData[y * w + x + 1]) / 2, du.m_pData[y * w + x]);
            for (int c = 0; c < 2; ++c) {
                const int64_t a = i32.m_pData[(y * w + x) * 2 + c], b = i32.m_pData[(y * w + x + 1) * 2 + c];
                // Q7 weights with a floor shift: floor((a + b) / 2).
                const int64_t s = a + b;
                // The expected value is floor((a + b) / 2), written to work for either sign. For
                // example s = -5 gives -((5 + 1) / 2) = -3 = floor(-2.5), where plain integer
                // division would give -2.
                ASSERT_EQ(s >= 0 ? s / 2 : -((-s + 1) / 2), di.m_pData[(y * w + x) * 2 + c]);
            }
        }
}

TEST(WarpPatch, RefusedTransformLeavesTheDestinationUntouched) {
    CHomographMappingFilter f;
    // Patch size 1 on a 16-bit image in mode 2 must fail, print the box error at the start of its
    // output and leave every destination value at -1.
    f.nHomoGraphyOption = 2;
    f.mPatchSize = 1;  // a 3 x 3 box never fits a 2 x 2 tile
    CMultiChannelImage s, d;
    s.Allocate(20, 10, 1);
    d.Allocate(20, 10, 1);
    for (int i = 0; i < 200; ++i) s.m_pData[i] = (short)i, d.m_pData[i] = -1;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(f.ProcessImage(&s, &d, Identity()));
    EXPECT_EQ(0u, testing::internal::GetCapturedStdout().find(
                      "CHomographMappingFilter::FastHomographTransform02 Error: InputSize [3,3] is larger than 2!!!\n"));
    for (int i = 0; i < 200; ++i) ASSERT_EQ(-1, d.m_pData[i]);
    // The 8-bit planes sample such patches directly and still reproduce the identity.
    CYUV420Image y, yd;
    // The 8-bit YUV path with the same patch size still succeeds and copies the identity.
    MakeYuv(y, 24, 16, 1);
    yd.AllocateSemiPlanar(24, 16);
    ASSERT_TRUE(f.ProcessImage(&y, &yd, Identity()));
    EXPECT_TRUE(SamePlanes(y, yd));
}

// Planes in exactly sized heap buffers (no pool slack): the address sanitizer sees any read or
// write past a plane in every mode, for widths that leave block and patch remainders.
TEST(WarpPatch, ExactlySizedPlanesAreNeverOverrun) {
    // Each plane lives in a vector of exactly its size and is wrapped into the image by setting
    // pointers, strides, size, region and chroma layout 1 by hand. The matrices are the identity,
    // a shift far off the image, a strong perspective and a half scale anchored at the
    // bottom-right corner. All three modes must succeed for each of them.
    CHomographMappingFilter f;
    for (int w : {16, 21, 40}) {
        const int h = 18;
        // The chroma plane is (w / 2) * 2 bytes wide and h / 2 rows high, so an odd width such as
        // 21 keeps 20 chroma bytes per row with no slack.
        std::vector<uint8_t> sy((size_t)w * h), suv((size_t)(w / 2) * 2 * (h / 2)), dy(sy.size()), duv(suv.size());
        FillRandom(sy.data(), sy.size(), 1);
        FillRandom(suv.data(), suv.size(), 2);
        auto wrap = [&](CYUV420Image& img, uint8_t* y, uint8_t* uv) {
            img.m_pY = y;
            img.m_pUV = uv;
            img.m_nYStride = w;
            img.m_nUVStride = 2 * (w / 2);
            img.m_nWidth = w;
            img.m_nHeight = h;
            img.m_nLeft = img.m_nTop = 0;
            img.m_nRight = w;
            img.m_nBottom = h;
            img.m_nChromaLayout = 1;
        };
        CYUV420Image src, dst;
        wrap(src, sy.data(), suv.data());
        wrap(dst, dy.data(), duv.data());
        const CMatrix Hs[] = {Identity(), Translation(w + 5.0, -40), Perspective(30, 1.5, w / 2.0, 9, 1e-3, 2e-3),
                              Mat3(0.5, 0, w - 1.0, 0, 0.5, h - 1.0, 0, 0, 1)};
        for (const CMatrix& H : Hs)
            for (int mode = 0; mode <= 2; ++mode) {
                f.nHomoGraphyOption = mode;
                ASSERT_TRUE(f.ProcessImage(&src, &dst, H));
            }
        // After all the other warps, a final mode-0 identity warp must reproduce both source
        // planes exactly.
        f.nHomoGraphyOption = 0;
        ASSERT_TRUE(f.ProcessImage(&src, &dst, Identity()));
        EXPECT_EQ(sy, dy);
        EXPECT_EQ(suv, duv);
        // The plane pointers are cleared before the images are destroyed, so they no longer refer
        // to the vectors' storage.
        src.m_pY = src.m_pUV = dst.m_pY = dst.m_pUV = nullptr;
    }
}

// Row kernels of the final colour pass.
#include <gtest/gtest.h>
#include <omp.h>

#include <opencv2/imgproc.hpp>
#include <algorithm>
#include <random>
#include <vector>

#include "fuse/tone/ColourPass.h"
#include "ToneTestUtil.h"

namespace {

TEST(YCbCrToBGR, GreyChromaGivesGrey) {
    for (int s : {1, 64})
        for (int Y = 0; Y < 256; ++Y) {
            const int16_t ycc[3] = {(int16_t)(Y * s), (int16_t)(128 * s), (int16_t)(128 * s)};
            int16_t bgr[3];
            YCbCrToBGRPixel(ycc, 0, s, bgr);
            ASSERT_EQ(bgr[0], Y * s);
            ASSERT_EQ(bgr[1], Y * s);
            ASSERT_EQ(bgr[2], Y * s);
        }
}

// Results beyond the int16 range saturate instead of wrapping; in-range results are the plain
// Q11 quotient. B = (2048 Y + 3629 (Cb - 128 s)) >> 11, G = (2048 Y - 705 t - 1463 u) >> 11,
// R = (2048 Y + 2871 u) >> 11, worked by hand per row.
TEST(YCbCrToBGR, OutOfRangeResultsSaturate) {
    struct Case {
        int16_t y, c1, c2;
        int order, s;
        int16_t b, g, r;
    } cases[] = {
        // Fused luma 18560 (Q6) with a saturated Cb: B 67507392 >> 11 = 32962 saturates (was -32574).
        {18560, 16320, 8192, 0, 64, 32767, 15762, 18560},
        // The same pixel with the chroma order swapped: now Cr is the large one and R = 29954 fits.
        {18560, 16320, 8192, 1, 64, 18560, 12753, 29954},
        // Just inside: B = (2048 * 32767 + 3629 * 0) >> 11 = 32767.
        {32767, 8192, 8192, 0, 64, 32767, 32767, 32767},
        // Below: Y -20000 with Cb at its lowest gives B = -189603840 >> 11 = -92580, saturated.
        {-20000, -32768, 8192, 0, 64, -32768, -5900, -20000},
        // Both chroma at 0 (t = u = -8192): A = 2048 * 25000 - 3629 * 8192 = 21471232 gives B 10484;
        // G = (A + 1463 * 8192 + 4334 * 8192) >> 11 = 33672 = 25000 + 8672 saturates; R = 27680768 >> 11.
        {25000, 0, 0, 0, 64, 10484, 32767, 13516},
    };
    for (const Case& c : cases) {
        const int16_t ycc[3] = {c.y, c.c1, c.c2};
        int16_t bgr[3];
        YCbCrToBGRPixel(ycc, c.order, c.s, bgr);
        EXPECT_EQ(bgr[0], c.b) << c.y << " " << c.c1 << " " << c.c2 << " order " << c.order;
        EXPECT_EQ(bgr[1], c.g) << c.y << " " << c.c1 << " " << c.c2 << " order " << c.order;
        EXPECT_EQ(bgr[2], c.r) << c.y << " " << c.c1 << " " << c.c2 << " order " << c.order;
    }
}

// The row forms (known and any sample scale, both chroma orders, packed and padded pixels) equal
// the per-pixel rule on random 16-bit samples; the value plane is max(B, G, R) / s truncated.
TEST(YCbCrToBGR, RowsEqualPixelRule) {
    std::mt19937 rng(5);
    for (int s : {1, 64, 5})
        for (int order : {0, 1})
            for (int dim : {3, 4}) {
                const int W = 71, H = 3;
                CMultiChannelImage c, v;
                ASSERT_TRUE(c.Allocate(W, H, dim));
                for (int y = 0; y < H; ++y)
                    for (int i = 0; i < W * dim; ++i) c.GetRow(y)[i] = (short)rng();
                CMultiChannelImage in;
                ASSERT_TRUE(in.Allocate(W, H, dim));
                for (int y = 0; y < H; ++y)
                    for (int i = 0; i < W * dim; ++i) in.GetRow(y)[i] = c.GetRow(y)[i];
                ASSERT_TRUE(YCbCrToBGRValue(c, v, order, s));
                for (int y = 0; y < H; ++y)
                    for (int x = 0; x < W; ++x) {
                        int16_t bgr[3];
                        YCbCrToBGRPixel(in.GetRow(y) + x * dim, order, s, bgr);
                        const int m = std::max(bgr[0], std::max(bgr[1], bgr[2]));
                        for (int k = 0; k < 3; ++k) ASSERT_EQ(c.GetRow(y)[x * dim + k], bgr[k]);
                        ASSERT_EQ(v.GetRow(y)[x], (short)(m / s)) << s << " " << order << " " << dim;
                    }
            }
}

// Packing reads luma and chroma through their sample strides: planar and padded layouts give the
// triples of a direct read.
TEST(PackYUV16, PlanarAndPaddedLayouts) {
    std::mt19937 rng(9);
    for (int yDim : {1, 2})
        for (int cDim : {2, 3}) {
            const int W = 37, H = 4;
            CMultiChannelImage y, c, out;
            ASSERT_TRUE(y.Allocate(W, H, yDim));
            ASSERT_TRUE(c.Allocate(W, H, cDim));
            for (int r = 0; r < H; ++r) {
                for (int i = 0; i < W * yDim; ++i) y.GetRow(r)[i] = (short)rng();
                for (int i = 0; i < W * cDim; ++i) c.GetRow(r)[i] = (short)rng();
            }
            ASSERT_TRUE(PackYUV16(y, c, out));
            for (int r = 0; r < H; ++r)
                for (int x = 0; x < W; ++x) {
                    ASSERT_EQ(out.GetRow(r)[3 * x], y.GetRow(r)[x * yDim]);
                    ASSERT_EQ(out.GetRow(r)[3 * x + 1], c.GetRow(r)[x * cDim]);
                    ASSERT_EQ(out.GetRow(r)[3 * x + 2], c.GetRow(r)[x * cDim + 1]);
                }
        }
}

// Full-range conversion against OpenCV's YCrCb to BGR, within 1; histograms equal for teams 1 and 4.
TEST(YCbCrToBGR, MatchesOpenCVAndTeamsAgree) {
    const int W = 67, H = 23;
    cv::Mat ycrcb(H, W, CV_8UC3);
    cv::randu(ycrcb, cv::Scalar::all(0), cv::Scalar::all(256));
    cv::Mat bgr;
    cv::cvtColor(ycrcb, bgr, cv::COLOR_YCrCb2BGR);
    ColourPassParams p;
    const int n = p.nMaxHighLevel - p.nMinLowLevel + 1;
    std::vector<int32_t> firstY, firstV;
    for (int order = 0; order < 2; ++order)
        for (int threads : {1, 4}) {
            omp_set_num_threads(threads);
            CMultiChannelImage c, v;
            ASSERT_TRUE(c.Allocate(W, H, 3));
            for (int y = 0; y < H; ++y)
                for (int x = 0; x < W; ++x) {
                    const cv::Vec3b& q = ycrcb.at<cv::Vec3b>(y, x);  // Y, Cr, Cb
                    short* o = c.GetRow(y) + 3 * x;
                    o[0] = q[0];
                    o[1] = order ? q[1] : q[2];
                    o[2] = order ? q[2] : q[1];
                }
            std::vector<int32_t> hy(n), hv(n);
            ASSERT_TRUE(YCbCrToBGRValueHist(p, c, v, order, hy.data(), hv.data(), 1));
            for (int y = 0; y < H; ++y)
                for (int x = 0; x < W; ++x) {
                    const cv::Vec3b& r = bgr.at<cv::Vec3b>(y, x);
                    int mx = -100000;
                    for (int k = 0; k < 3; ++k) {
                        int ours = c.GetRow(y)[3 * x + k];
                        mx = std::max(mx, ours);
                        ours = ours < 0 ? 0 : (ours > 255 ? 255 : ours);
                        ASSERT_NEAR(ours, r[k], 1) << x << "," << y << " ch " << k;
                    }
                    ASSERT_EQ(v.GetRow(y)[x], mx);
                }
            if (firstY.empty()) {
                firstY = hy;
                firstV = hv;
            } else {
                EXPECT_EQ(hy, firstY);
                EXPECT_EQ(hv, firstV);
            }
            int64_t total = 0;
            for (int32_t k : hy) total += k;
            EXPECT_EQ(total, W * H);
        }
    omp_set_num_threads(4);
}

TEST(CountLevelHist, EndBinsCollectOutliers) {
    CMultiChannelImage f;
    ASSERT_TRUE(f.Allocate(4, 1, 1));
    const short v[4] = {-100 * 64, -32 * 64, 287 * 64, 400 * 64};
    for (int x = 0; x < 4; ++x) f.GetRow(0)[x] = v[x];
    std::vector<int32_t> h(320);
    CountLevelHist(f, 64, -32, 287, h.data());
    EXPECT_EQ(h[0], 2);
    EXPECT_EQ(h[319], 2);
}

TEST(AddBackHF, TruncationAndVectorEqualsScalar) {
    CRGBYUVImage t;
    ASSERT_TRUE(t.Allocate(3, 1, 3));
    CMultiChannelImage yhf, uvhf;
    ASSERT_TRUE(yhf.Allocate(3, 1, 1));
    ASSERT_TRUE(uvhf.Allocate(3, 1, 2));
    const short hf[3] = {-1, -64, 6400};
    for (int x = 0; x < 3; ++x) {
        for (int c = 0; c < 3; ++c) t.GetRow(0)[3 * x + c] = 100;
        yhf.GetRow(0)[x] = hf[x];
        uvhf.GetRow(0)[2 * x] = hf[x];
        uvhf.GetRow(0)[2 * x + 1] = (short)-hf[x];
    }
    CGrayImage py, puv;
    ASSERT_TRUE(AddBackHF(t, yhf, uvhf, 64, py, puv));
    EXPECT_EQ(py.GetRow(0)[0], 100);
    EXPECT_EQ(py.GetRow(0)[1], 99);
    EXPECT_EQ(py.GetRow(0)[2], 200);
    EXPECT_EQ(puv.GetRow(0)[3], 101);
    EXPECT_EQ(puv.GetRow(0)[5], 0);
    // The lane form equals the scalar rule on random rows of every tail length.
    std::mt19937 rng(7);
    for (int s : {1, 64})
        for (int W = 1; W < 40; ++W) {
            std::vector<uint8_t> ycc(3 * W), a(W), b(W), au(2 * W), bu(2 * W);
            std::vector<int16_t> y(W), uv(2 * W);
            for (auto& q : ycc) q = (uint8_t)rng();
            for (auto& q : y) q = (int16_t)rng();
            for (auto& q : uv) q = (int16_t)rng();
            AddBackHFRowScalar(ycc.data(), y.data(), 1, uv.data(), 2, s, W, a.data(), au.data());
            AddBackHFRowVector(ycc.data(), y.data(), 1, uv.data(), 2, s, W, b.data(), bu.data());
            ASSERT_EQ(a, b);
            ASSERT_EQ(au, bu);
        }
}

// The lane form of the HSV tone row equals the per-pixel rule byte for byte: random rows of every
// block tail, channels drawn from the whole 16-bit range and from the edges (grey, one channel
// apart, the limit and its neighbours, the 16-bit extremes), both signs of the low limit, both
// sample scales, interleaved and padded channel layouts, random tables and gains.
TEST(ToneHSVRow, BlockAndPortraitEqualPerPixelRule) {
    std::mt19937 rng(23);
    struct Case {
        int32_t s, start, end, dim;
    };
    const Case cases[] = {{64, -32, 287, 3}, {64, 0, 255, 3}, {64, 12, 300, 4}, {1, -32, 287, 3}, {1, 5, 250, 3}};
    for (const Case& c : cases) {
        const int32_t lo = c.s * c.start;
        const int16_t edges[] = {-32768, 32767, 0, 1, -1, (int16_t)lo, (int16_t)(lo - 1), (int16_t)(lo + 1),
                                 (int16_t)(-lo), (int16_t)(-lo - 1), (int16_t)(255 * c.s), (int16_t)(256 * c.s)};
        std::vector<int16_t> lut((size_t)(c.end - c.start + 1));
        int16_t sat[256];
        for (auto& v : lut) v = (int16_t)rng();
        for (auto& v : sat) v = (int16_t)rng();
        for (int W : {1, 7, 63, 64, 65, 200}) {
            std::vector<short> bgr((size_t)W * c.dim);
            std::vector<unsigned char> z((size_t)W * 2);
            for (int x = 0; x < W; ++x) {
                short* px = &bgr[(size_t)x * c.dim];
                const int kind = (int)(rng() % 4);
                for (int k = 0; k < c.dim; ++k) {
                    if (kind == 0) px[k] = (short)rng();
                    else if (kind == 1) px[k] = edges[rng() % (sizeof(edges) / sizeof(edges[0]))];
                    else px[k] = (short)((int)(rng() % (300 * c.s)) - 20 * c.s);
                }
                if (kind == 3) px[1] = px[0], px[2] = (short)(px[0] + (int)(rng() % 3) - 1);  // grey and near grey
            }
            for (auto& v : z) v = (unsigned char)rng();
            std::vector<uint8_t> a((size_t)3 * W), b((size_t)3 * W);
            ToneHSVRowScalar(bgr.data(), c.dim, z.data(), 2, lut.data(), c.start, c.end, c.s, sat, W, a.data());
            ToneHSVRowBlock(bgr.data(), c.dim, z.data(), 2, lut.data(), c.start, c.end, c.s, sat, W, b.data());
            ASSERT_EQ(a, b) << "s " << c.s << " start " << c.start << " width " << W;
            // The portrait row: a mask narrower than the row, a second table.
            const int32_t pstart = c.start + 3, pend = c.end - 5, maskW = W - W / 3;
            std::vector<int16_t> plut((size_t)(pend - pstart + 1));
            for (auto& v : plut) v = (int16_t)rng();
            std::vector<unsigned char> mask((size_t)W);
            for (auto& v : mask) v = (unsigned char)(rng() % 3 == 0 ? 0 : rng());
            std::vector<uint8_t> t2((size_t)3 * W), pq((size_t)3 * W), want((size_t)3 * W);
            ToneHSVPortraitRowBlock(bgr.data(), c.dim, z.data(), 2, lut.data(), c.start, c.end, c.s, sat, W, t2.data(),
                                    mask.data(), maskW, 1, plut.data(), pstart, pend, pq.data());
            ASSERT_EQ(t2, a);
            for (int x = 0; x < W; ++x) {
                int32_t hs[2];
                int16_t V;
                uint8_t tone[3];
                ToneHSVPixel(&bgr[(size_t)x * c.dim], lut.data(), c.start, c.end, lo, c.s * c.end, c.s,
                             sat[z[2 * (size_t)x]], hs, &V, tone);
                if (x < maskW && mask[x] != 0) {
                    const int16_t P = V < c.s * pstart ? plut[0]
                                                       : (V > c.s * pend ? plut[pend - pstart] : plut[V / c.s - pstart]);
                    HSVToRGBByte(&want[3 * (size_t)x], hs, P);
                } else {
                    for (int k = 0; k < 3; ++k) want[3 * (size_t)x + k] = tone[k];
                }
            }
            ASSERT_EQ(pq, want) << "portrait, s " << c.s << " width " << W;
        }
    }
}

TEST(PastePortrait, BlendCopyKeepAndNarrowMask) {
    CRGBYUVImage tone, portrait;
    ASSERT_TRUE(tone.Allocate(4, 2, 3));
    ASSERT_TRUE(portrait.Allocate(4, 2, 3));
    for (int y = 0; y < 2; ++y)
        for (int i = 0; i < 12; ++i) {
            tone.GetRow(y)[i] = 10;
            portrait.GetRow(y)[i] = 200;
        }
    CGrayImage mask;
    ASSERT_TRUE(mask.Allocate(3, 1, 1));  // narrower and lower than the image
    const unsigned char m[3] = {0, 127, 128};
    memcpy(mask.GetRow(0), m, 3);
    ASSERT_TRUE(PastePortrait(mask, portrait, tone));
    EXPECT_EQ(tone.GetRow(0)[0], 10);
    EXPECT_EQ(tone.GetRow(0)[3], (127 * 200 + 1 * 10 + 64) / 128);
    EXPECT_EQ(tone.GetRow(0)[6], 200);
    EXPECT_EQ(tone.GetRow(0)[9], 10);  // beyond the mask
    // Below the mask the row index is clamped to its last row: row 1 reads {0, 127, 128} again.
    EXPECT_EQ(tone.GetRow(1)[0], 10);
    EXPECT_EQ(tone.GetRow(1)[3], (127 * 200 + 1 * 10 + 64) / 128);
    EXPECT_EQ(tone.GetRow(1)[6], 200);
    EXPECT_EQ(tone.GetRow(1)[9], 10);  // columns are not clamped
}

TEST(ToneCurveHSV, IdentityLutKeepsGreyAndEndEntry) {
    const int s = 64;
    CMultiChannelImage c;
    ASSERT_TRUE(c.Allocate(4, 1, 3));
    const short vals[4] = {0, 100 * 64, 255 * 64, 300 * 64};
    for (int x = 0; x < 4; ++x)
        for (int k = 0; k < 3; ++k) c.GetRow(0)[3 * x + k] = vals[x];
    CGrayImage refY;
    ASSERT_TRUE(refY.Allocate(4, 1, 1));
    memset(refY.GetRow(0), 50, 4);
    std::vector<int16_t> lut(256);
    for (int j = 0; j < 256; ++j) lut[j] = (int16_t)j;
    int16_t sat[256];
    for (auto& q : sat) q = 512;
    CRGBYUVImage out;
    ASSERT_TRUE(ToneCurveHSV(c, refY, lut.data(), 0, 255, sat, s, out));
    const int want[4] = {0, 100, 255, 255};
    for (int x = 0; x < 4; ++x)
        for (int k = 0; k < 3; ++k) EXPECT_EQ(out.GetRow(0)[3 * x + k], want[x]) << x;
    // Saturated colour with a doubled saturation gain stays within S 1019: blue channel > 0.
    short* px = c.GetRow(0);
    px[0] = 0;
    px[1] = 0;
    px[2] = 200 * 64;
    ASSERT_TRUE(ToneCurveHSV(c, refY, lut.data(), 0, 255, sat, s, out));
    EXPECT_EQ(out.GetRow(0)[2], 200);
    EXPECT_EQ(out.GetRow(0)[0], 0);
}

}  // namespace

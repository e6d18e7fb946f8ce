/*
 * Checks the WarpQuad matrix warp on interleaved-chroma formats 27 and 29, planar 4:2:0 (26),
 * planar 4:2:2 (24) and the packed pairs 16/17 and 20/21. Each format pair must produce identical
 * bytes. Luma is compared with OpenCV warpPerspective under WARP_INVERSE_MAP, so the matrix maps
 * destination pixels to source positions. The allowed error grows with the local gradient. Chroma
 * is compared against the matrix conjugated onto the subsampled grid. The NV12 kernels are also
 * called directly, on an identity quad and through the copy path.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <opencv2/imgproc.hpp>
#include <vector>

#include "ModelsTestSupport.h"
#include "motion/models/WarpQuad.h"

namespace {

// Luma values stay within 18…238, so the casts never wrap. The chroma plane has h/2 rows of w
// bytes, and even and odd bytes follow different patterns so the two interleaved channels can be
// told apart.
ComImage nv(ComHeap* heap, int w, int h, int fmt) {
    ComImage im = makeImage(heap, w, h, fmt);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            im.plane0[y * im.stride0 + x] = (uint8_t)(128 + 60 * std::sin(x * 0.11 + y * 0.03) + 50 * std::cos(y * 0.13 - x * 0.05));
    for (int y = 0; y < h / 2; ++y)
        for (int x = 0; x < w; ++x)
            im.plane1[y * im.stride1 + x] = (uint8_t)(x & 1 ? 128 + 40 * std::sin(x * 0.07 + y * 0.1) : 120 + 30 * std::cos(y * 0.09 - x * 0.04));
    return im;
}

// Takes width bytes from each chroma row, dropping any stride padding so that images with
// different strides compare equal.
std::vector<uint8_t> chromaOf(const ComImage& im) {
    std::vector<uint8_t> out;
    for (int y = 0; y < im.height / 2; ++y) out.insert(out.end(), im.plane1 + y * im.stride1, im.plane1 + y * im.stride1 + im.width);
    return out;
}

Mat33 mild(int w, int h) {
    // A 1.5° turn with scale 1.015 about the image centre, a shift of (1.3, -0.7) and small
    // perspective terms, stored row-major.
    double a = 1.5 * M_PI / 180, s = 1.015, cx = w / 2.0, cy = h / 2.0;
    Mat33 m;
    Mat33_setIdentity(&m);
    double c = s * std::cos(a), sn = s * std::sin(a);
    double v[9] = {c, -sn, cx - c * cx + sn * cy + 1.3, sn, c, cy - sn * cx - c * cy - 0.7, 1e-5, -1.5e-5, 1.0};
    for (int i = 0; i < 9; ++i) m.m[i] = v[i];
    return m;
}

TEST(WarpQuadNv12, FormatsAgreeAndLumaBesideOpenCv) {
    ModelsHeap h(16u << 20);
    const int W = 320, H = 240;
    // Mode selects the interpolation, and clipping is on for modes 0 and 1. Every mode must give
    // identical bytes for the two formats, but only modes 0–2 are compared with OpenCV.
    for (int mode = 0; mode <= 3; ++mode) {
        ComImage s27 = nv(&h.heap, W, H, 27), s29 = nv(&h.heap, W, H, 29);
        ComImage d27 = makeImage(&h.heap, W, H, 27), d29 = makeImage(&h.heap, W, H, 29);
        for (ComImage* d : {&d27, &d29}) {
            // The destinations are cleared so that pixels a warp leaves unwritten still compare
            // equal between the two formats.
            memset(d->plane0, 0, (size_t)d->stride0 * H);
            memset(d->plane1, 0, (size_t)d->stride1 * H / 2);
        }
        Mat33 m = mild(W, H);
        for (ComImage* d : {&d27, &d29}) {
            WarpQuad w;
            WarpQuad_construct(&w, &h.heap);
            WarpQuad_setClip(&w, mode <= 1 ? 1 : 0);
            WarpQuad_setInterpolation(&w, mode);
            w.twistLimit = w.slopeLimit = 0.5;
            ASSERT_EQ(WarpQuad_warpMatrix(&w, d, d == &d27 ? &s27 : &s29, &m), 0u) << mode;
            WarpQuad_destroy(&w);
        }
        EXPECT_EQ(rowsOf(d27), rowsOf(d29)) << mode;
        EXPECT_EQ(chromaOf(d27), chromaOf(d29)) << mode;
        if (mode <= 2) {
            cv::Mat cs(H, W, CV_8U, s27.plane0, s27.stride0), ref;
            cv::Mat hm(3, 3, CV_64F, m.m);
            cv::warpPerspective(cs, ref, hm, cv::Size(W, H), (mode == 2 ? cv::INTER_NEAREST : cv::INTER_LINEAR) | cv::WARP_INVERSE_MAP);
            int checked = 0, within1 = 0;
            for (int y = 12; y < H - 12; ++y)
                for (int x = 12; x < W - 12; ++x) {
                    // Central differences halved. The allowed error is 1 + ⌈3(gx+gy)/64⌉, so gx+gy
                    // = 20 allows 2 and a flat area allows 1.
                    int gx = std::abs(ref.at<uint8_t>(y, x + 1) - ref.at<uint8_t>(y, x - 1)) / 2;
                    int gy = std::abs(ref.at<uint8_t>(y + 1, x) - ref.at<uint8_t>(y - 1, x)) / 2;
                    if (mode == 2) {
                        // Nearest neighbour: skip positions near half-pixel ties.
                        double sx, sy;
                        // Maps the destination pixel to its source position. Near a half-pixel
                        // fraction either neighbour is a valid nearest choice, so those pixels are
                        // skipped.
                        Mat33_mapPointF(&m, &sx, &sy, x, y);
                        double fx = sx - std::floor(sx), fy = sy - std::floor(sy);
                        if (std::abs(fx - 0.5) < 0.15 || std::abs(fy - 0.5) < 0.15) continue;
                    }
                    int d = std::abs(d27.plane0[y * d27.stride0 + x] - ref.at<uint8_t>(y, x));
                    int bound = 1 + (3 * (gx + gy) + 63) / 64;
                    ASSERT_LE(d, bound) << "mode " << mode << " at " << x << "," << y;
                    ++checked;
                    within1 += d <= 1;
                }
            std::printf("NV12 mode %d: %.4f of interior luma within 1 of warpPerspective\n", mode, double(within1) / checked);
            // Mode 2 only prints its share. Modes 0 and 1 must have over 90% within 1.
            if (mode < 2) { EXPECT_GT(double(within1) / checked, 0.9); }
            // Chroma beside the conjugated matrix on the half-size interleaved plane.
            Mat33 mc = m;
            // S·M·S⁻¹ with S = diag(0.5, 0.5, 1): translation halves, perspective terms double and
            // the linear part is unchanged.
            mc.m[2] *= 0.5; mc.m[5] *= 0.5; mc.m[6] *= 2.0; mc.m[7] *= 2.0;
            // The interleaved plane viewed as W/2 two-channel pixels per row.
            cv::Mat cc(H / 2, W / 2, CV_8UC2, s27.plane1, s27.stride1), cref;
            cv::Mat hc(3, 3, CV_64F, mc.m);
            cv::warpPerspective(cc, cref, hc, cv::Size(W / 2, H / 2), cv::INTER_LINEAR | cv::WARP_INVERSE_MAP);
            double sum = 0;
            int n = 0;
            for (int y = 8; y < H / 2 - 8; ++y)
                for (int x = 8; x < W / 2 - 8; ++x)
                    for (int c = 0; c < 2; ++c) {
                        sum += std::abs(d27.plane1[y * d27.stride1 + 2 * x + c] - cref.at<cv::Vec2b>(y, x)[c]);
                        ++n;
                    }
            EXPECT_LT(sum / n, 2.0) << mode;
        }
        for (ComImage* im : {&s27, &s29, &d27, &d29}) ComImage_destroy(im);
    }
}

TEST(WarpQuadNv12, IdentityAndCopyKernels) {
    ModelsHeap h(4u << 20);
    ComImage s = nv(&h.heap, 64, 32, 27), d = makeImage(&h.heap, 64, 32, 27);
    for (auto kernel : {WarpQuadNv12M2_variantA, WarpQuadNv12M2_variantB, WarpQuadNv12M2_variantC, WarpQuadNv12M1_variantA,
                        WarpQuadNv12M1_variantB, WarpQuadNv12M1_variantC, WarpQuadNv12M0_variantA, WarpQuadNv12M0_variantB,
                        WarpQuadNv12M0_variantC}) {
        memset(d.plane0, 0, (size_t)d.stride0 * 32);
        memset(d.plane1, 0, (size_t)d.stride1 * 16);
        // Corners are (x, y) pairs in the order top-left, top-right, bottom-left, bottom-right,
        // covering the whole 64x32 image, so every kernel must reproduce the source exactly.
        double c[8] = {0, 0, 64, 0, 0, 32, 64, 32};
        int r[4] = {0, 0, 64, 32};
        WarpQuadArgs a = {&d, &s, c, r, 0};
        ASSERT_EQ(kernel(&a), 0u);
        // Identity: luma and chroma unchanged, the last column included (the per-pixel path reads
        // its right-hand tap, weight 0, as column 63 itself).
        for (int y = 0; y < 32; ++y)
            for (int x = 0; x < 64; ++x) ASSERT_EQ(d.plane0[y * d.stride0 + x], s.plane0[y * s.stride0 + x]) << x << "," << y;
        EXPECT_EQ(chromaOf(d), chromaOf(s));
    }
    // Copy kernel: the left edge at 9.75 starts at column 9; one chroma row per row pair.
    memset(d.plane0, 0, (size_t)d.stride0 * 32);
    double c[8] = {9.75, 4.5, 40, 4.5, 9.75, 12.5, 40, 12.5};
    int r[4] = {0, 0, 16, 8};
    WarpQuadArgs a = {&d, &s, c, r, 1};
    ASSERT_EQ(WarpQuadNv12_copy(&a), 0u);
    // The top edge at 4.5 starts at row 4, so destination (0, 0) reads source (9, 4). Destination
    // (15, 1) reads (24, 5), and row 2 reads source row 6.
    EXPECT_EQ(d.plane0[0], s.plane0[4 * s.stride0 + 9]);
    EXPECT_EQ(d.plane0[d.stride0 + 15], s.plane0[5 * s.stride0 + 24]);
    EXPECT_EQ(d.plane0[2 * d.stride0], s.plane0[6 * s.stride0 + 9]);
    // Chroma row 4/2 = 2. Column 9 falls in the pair that starts at byte 8.
    EXPECT_EQ(d.plane1[0], s.plane1[2 * s.stride1 + 8]);
    ComImage_destroy(&s);
    ComImage_destroy(&d);
}

}  // namespace

namespace {

// Format 26 has W/2×H/2 chroma planes. Modes 0 and 1 are run with clipping on, and each plane is
// checked against the same conjugated matrix as the interleaved case.
TEST(WarpQuadYuv420p, MatrixWarpBesideOpenCvAndCopy) {
    ModelsHeap h(16u << 20);
    const int W = 320, H = 240;
    ComImage s = makeImage(&h.heap, W, H, 26);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x)
            s.plane0[y * s.stride0 + x] = (uint8_t)(128 + 60 * std::sin(x * 0.11 + y * 0.03) + 50 * std::cos(y * 0.13 - x * 0.05));
    for (int y = 0; y < H / 2; ++y)
        for (int x = 0; x < W / 2; ++x) {
            s.plane1[y * s.stride1 + x] = (uint8_t)(128 + 40 * std::sin(x * 0.07 + y * 0.1));
            s.plane2[y * s.stride2 + x] = (uint8_t)(120 + 30 * std::cos(y * 0.09 - x * 0.04));
        }
    Mat33 m = mild(W, H);
    for (int mode : {0, 1}) {
        ComImage d = makeImage(&h.heap, W, H, 26);
        WarpQuad w;
        WarpQuad_construct(&w, &h.heap);
        WarpQuad_setClip(&w, 1);
        WarpQuad_setInterpolation(&w, mode);
        w.twistLimit = w.slopeLimit = 0.5;
        ASSERT_EQ(WarpQuad_warpMatrix(&w, &d, &s, &m), 0u);
        cv::Mat cs(H, W, CV_8U, s.plane0, s.stride0), ref;
        cv::Mat hm(3, 3, CV_64F, m.m);
        cv::warpPerspective(cs, ref, hm, cv::Size(W, H), cv::INTER_LINEAR | cv::WARP_INVERSE_MAP);
        int checked = 0, within1 = 0;
        for (int y = 12; y < H - 12; ++y)
            for (int x = 12; x < W - 12; ++x) {
                int gx = std::abs(ref.at<uint8_t>(y, x + 1) - ref.at<uint8_t>(y, x - 1)) / 2;
                int gy = std::abs(ref.at<uint8_t>(y + 1, x) - ref.at<uint8_t>(y - 1, x)) / 2;
                int dd = std::abs(d.plane0[y * d.stride0 + x] - ref.at<uint8_t>(y, x));
                ASSERT_LE(dd, 1 + (3 * (gx + gy) + 63) / 64) << mode << " " << x << "," << y;
                ++checked;
                within1 += dd <= 1;
            }
        std::printf("4:2:0 planar mode %d: %.4f of interior luma within 1 of warpPerspective\n", mode, double(within1) / checked);
        EXPECT_GT(double(within1) / checked, 0.9);
        Mat33 mc = m;
        mc.m[2] *= 0.5; mc.m[5] *= 0.5; mc.m[6] *= 2.0; mc.m[7] *= 2.0;
        cv::Mat hc(3, 3, CV_64F, mc.m);
        for (int plane = 1; plane <= 2; ++plane) {
            uint8_t* sp = plane == 1 ? s.plane1 : s.plane2;
            int ss = plane == 1 ? s.stride1 : s.stride2;
            uint8_t* dp = plane == 1 ? d.plane1 : d.plane2;
            int ds = plane == 1 ? d.stride1 : d.stride2;
            cv::Mat cc(H / 2, W / 2, CV_8U, sp, ss), cref;
            cv::warpPerspective(cc, cref, hc, cv::Size(W / 2, H / 2), cv::INTER_LINEAR | cv::WARP_INVERSE_MAP);
            double sum = 0;
            int n = 0;
            for (int y = 8; y < H / 2 - 8; ++y)
                for (int x = 8; x < W / 2 - 8; ++x, ++n) sum += std::abs(dp[y * ds + x] - cref.at<uint8_t>(y, x));
            EXPECT_LT(sum / n, mode == 0 ? 4.0 : 2.0) << mode << " plane " << plane;  // mode 0 takes the lower neighbour
        }
        WarpQuad_destroy(&w);
        ComImage_destroy(&d);
    }
    // The copy path on planar data: destination (16, 1) reads source (25, 5), and the chroma
    // planes start at column 9/2 = 4, row 2, so plane2[7] reads column 4+7 = 11.
    ComImage d = makeImage(&h.heap, W, H, 26);
    double c[8] = {9.75, 4.5, 40, 4.5, 9.75, 12.5, 40, 12.5};
    int r[4] = {0, 0, 17, 8};
    WarpQuadArgs a = {&d, &s, c, r, 0};
    ASSERT_EQ(WarpQuadYuv420p_copy(&a), 0u);
    EXPECT_EQ(d.plane0[0], s.plane0[4 * s.stride0 + 9]);
    EXPECT_EQ(d.plane0[d.stride0 + 16], s.plane0[5 * s.stride0 + 25]);
    EXPECT_EQ(d.plane1[0], s.plane1[2 * s.stride1 + 4]);
    EXPECT_EQ(d.plane2[7], s.plane2[2 * s.stride2 + 11]);
    ComImage_destroy(&d);
    ComImage_destroy(&s);
}

}  // namespace

namespace {

// Format 24 has half-width, full-height chroma planes. The interpolation is left at its default,
// and only plane1 is checked.
TEST(WarpQuadYuv422p, MatrixWarpBesideOpenCv) {
    ModelsHeap h(16u << 20);
    const int W = 320, H = 240;
    ComImage s = makeImage(&h.heap, W, H, 24), d = makeImage(&h.heap, W, H, 24);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            s.plane0[y * s.stride0 + x] = (uint8_t)(128 + 60 * std::sin(x * 0.11 + y * 0.03) + 50 * std::cos(y * 0.13 - x * 0.05));
            if (x < W / 2) {
                s.plane1[y * s.stride1 + x] = (uint8_t)(128 + 40 * std::sin(x * 0.07 + y * 0.05));
                s.plane2[y * s.stride2 + x] = (uint8_t)(120 + 30 * std::cos(y * 0.045 - x * 0.04));
            }
        }
    Mat33 m = mild(W, H);
    WarpQuad w;
    WarpQuad_construct(&w, &h.heap);
    WarpQuad_setClip(&w, 1);
    ASSERT_EQ(WarpQuad_warpMatrix(&w, &d, &s, &m), 0u);
    cv::Mat cs(H, W, CV_8U, s.plane0, s.stride0), ref;
    cv::Mat hm(3, 3, CV_64F, m.m);
    cv::warpPerspective(cs, ref, hm, cv::Size(W, H), cv::INTER_LINEAR | cv::WARP_INVERSE_MAP);
    int checked = 0, within1 = 0;
    for (int y = 12; y < H - 12; ++y)
        for (int x = 12; x < W - 12; ++x) {
            int gx = std::abs(ref.at<uint8_t>(y, x + 1) - ref.at<uint8_t>(y, x - 1)) / 2;
            int gy = std::abs(ref.at<uint8_t>(y + 1, x) - ref.at<uint8_t>(y - 1, x)) / 2;
            int dd = std::abs(d.plane0[y * d.stride0 + x] - ref.at<uint8_t>(y, x));
            ASSERT_LE(dd, 1 + (3 * (gx + gy) + 63) / 64) << x << "," << y;
            ++checked;
            within1 += dd <= 1;
        }
    std::printf("4:2:2 planar: %.4f of interior luma within 1 of warpPerspective\n", double(within1) / checked);
    EXPECT_GT(double(within1) / checked, 0.9);
    // Chroma: the conjugated matrix on the half-width planes.
    Mat33 mc = m;
    // S = diag(0.5, 1, 1): m01 and m02 halve, m10 and m20 double, and m00 stays the same because
    // the x scalings cancel.
    mc.m[1] *= 0.5; mc.m[2] *= 0.5; mc.m[3] *= 2.0; mc.m[6] *= 2.0;
    cv::Mat hc(3, 3, CV_64F, mc.m);
    cv::Mat cc(H, W / 2, CV_8U, s.plane1, s.stride1), cref;
    cv::warpPerspective(cc, cref, hc, cv::Size(W / 2, H), cv::INTER_LINEAR | cv::WARP_INVERSE_MAP);
    double sum = 0;
    int n = 0;
    for (int y = 8; y < H - 8; ++y)
        for (int x = 8; x < W / 2 - 8; ++x, ++n) sum += std::abs(d.plane1[y * d.stride1 + x] - cref.at<uint8_t>(y, x));
    EXPECT_LT(sum / n, 4.0);
    WarpQuad_destroy(&w);
    ComImage_destroy(&s);
    ComImage_destroy(&d);
}

}  // namespace

namespace {

// Two bytes per pixel. Luma sits at byte lo (0 for the 16/17 pair, 1 for the 20/21 pair), and the
// other byte carries a chroma-like pattern. The two formats of a pair must give identical output,
// and the first of each pair has its luma compared with OpenCV.
TEST(WarpQuadPacked, FormatPairsAgreeAndLumaBesideOpenCv) {
    ModelsHeap h(16u << 20);
    const int W = 320, H = 240;
    Mat33 m = mild(W, H);
    for (int pairFmt : {16, 20}) {
        std::vector<uint8_t> results[2];
        for (int v = 0; v < 2; ++v) {
            const int fmt = pairFmt + v;
            const int lo = pairFmt == 16 ? 0 : 1;
            ComImage s = makeImage(&h.heap, W, H, fmt), d = makeImage(&h.heap, W, H, fmt);
            cv::Mat luma(H, W, CV_8U);
            for (int y = 0; y < H; ++y)
                for (int x = 0; x < W; ++x) {
                    uint8_t l = (uint8_t)(128 + 60 * std::sin(x * 0.11 + y * 0.03) + 50 * std::cos(y * 0.13 - x * 0.05));
                    luma.at<uint8_t>(y, x) = l;
                    // The same luma is also written to a separate single-channel Mat so OpenCV can
                    // warp it as a reference.
                    s.plane0[y * s.stride0 + 2 * x + lo] = l;
                    s.plane0[y * s.stride0 + 2 * x + 1 - lo] = (uint8_t)(x & 1 ? 140 + (y & 7) : 110 + (x & 15));
                }
            memset(d.plane0, 0, (size_t)d.stride0 * H);
            WarpQuad w;
            WarpQuad_construct(&w, &h.heap);
            WarpQuad_setPool(&w, nullptr);  // limits 0.5: all three kernels take part
            WarpQuad_setClip(&w, 1);
            ASSERT_EQ(WarpQuad_warpMatrix(&w, &d, &s, &m), 0u);
            results[v] = rowsOf(d, 2);
            if (v == 0) {
                cv::Mat ref;
                cv::Mat hm(3, 3, CV_64F, m.m);
                cv::warpPerspective(luma, ref, hm, cv::Size(W, H), cv::INTER_LINEAR | cv::WARP_INVERSE_MAP);
                int checked = 0, within1 = 0;
                for (int y = 12; y < H - 12; ++y)
                    for (int x = 12; x < W - 12; ++x) {
                        int gx = std::abs(ref.at<uint8_t>(y, x + 1) - ref.at<uint8_t>(y, x - 1)) / 2;
                        int gy = std::abs(ref.at<uint8_t>(y + 1, x) - ref.at<uint8_t>(y - 1, x)) / 2;
                        // Destination luma is read back at byte 2x+lo, matching where it was
                        // written.
                        int dd = std::abs(d.plane0[y * d.stride0 + 2 * x + lo] - ref.at<uint8_t>(y, x));
                        ASSERT_LE(dd, 1 + (3 * (gx + gy) + 63) / 64) << fmt << " " << x << "," << y;
                        ++checked;
                        within1 += dd <= 1;
                    }
                std::printf("packed format %d: %.4f of interior luma within 1 of warpPerspective\n", fmt, double(within1) / checked);
                EXPECT_GT(double(within1) / checked, 0.9);
            }
            WarpQuad_destroy(&w);
            ComImage_destroy(&s);
            ComImage_destroy(&d);
        }
        EXPECT_EQ(results[0], results[1]) << pairFmt;
    }
}

}  // namespace

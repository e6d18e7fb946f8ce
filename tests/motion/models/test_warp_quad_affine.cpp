// The Q15 affine entry of the quad warper and its per-cell task body: a whole-pixel shift moves
// pixels exactly, a mild affine map agrees with cv::warpAffine, and running the cell body over
// every cell of a prepared job writes the image the one-call warp writes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <opencv2/imgproc.hpp>

#include "ModelsTestSupport.h"
#include "motion/geometry/AffineQ15.h"
#include "motion/models/WarpQuad.h"

namespace {

void fillSmoothImage(ComImage* im) {
    for (int y = 0; y < im->height; ++y)
        for (int x = 0; x < im->width; ++x)
            im->plane0[(size_t)y * im->stride0 + x] =
                (uint8_t)std::lround(128 + 60 * std::sin(0.21 * x + 0.05 * y) + 50 * std::cos(0.13 * y - 0.07 * x));
}

TEST(WarpQuadAffine, WholePixelShiftMovesPixels) {
    // A heap of 8u << 20 bytes, that is 8 MiB, serves both images and the warper.
    ModelsHeap h(8u << 20);
    const int W = 160, H = 120;
    ComImage src = makeImage(&h.heap, W, H), dst = makeImage(&h.heap, W, H);
    fillRandom(&src, 3);
    // The destination starts all zero, so a pixel still at 0 after the warp is taken as unwritten
    // by the checks below.
    memset(dst.plane0, 0, (size_t)dst.stride0 * H);
    WarpQuad w;
    ASSERT_EQ(WarpQuad_construct(&w, &h.heap), 0u);
    ASSERT_EQ(WarpQuad_setClip(&w, 1), 0u);
    // dst (x, y) reads src (x + 5, y - 3). Cells reaching outside the source are left unwritten
    // (clipping on); every other pixel is the shifted source pixel, and the interior is written.
    const AffineQ15 a = {32768, 0, 5 << 15, 0, 32768, -(3 << 15)};
    ASSERT_EQ(WarpQuad_warpAffineQ15(&w, &dst, &src, &a), 0u);
    int wrong = 0, interiorUnwritten = 0;
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            const uint8_t d = dst.plane0[(size_t)y * dst.stride0 + x];
            // A pixel has a source only if column x + 5 is below W and row y - 3 is not negative;
            // for example x = 155 would read column 160 and is outside.
            const bool inside = x + 5 < W && y - 3 >= 0;
            const uint8_t want = inside ? src.plane0[(size_t)(y - 3) * src.stride0 + x + 5] : 0;
            // A zero is accepted anywhere, because clipping may leave a whole cell unwritten; only
            // a nonzero value that differs from the shifted source counts as wrong.
            if (d != want && d != 0) ++wrong;
            // Pixels at least 16 away from every edge must hold exactly the shifted source, so a
            // zero there counts.
            if (x >= 16 && x < W - 16 && y >= 16 && y < H - 16 && d != want) ++interiorUnwritten;
        }
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(interiorUnwritten, 0);
    // A null matrix and a null warper are both refused with 0x80000001.
    EXPECT_EQ(WarpQuad_warpAffineQ15(&w, &dst, &src, nullptr), 0x80000001u);
    EXPECT_EQ(WarpQuad_warpAffineQ15(nullptr, &dst, &src, &a), 0x80000001u);
    ComImage_destroy(&src);
    ComImage_destroy(&dst);
    WarpQuad_destroy(&w);
}

TEST(WarpQuadAffine, MildAffineBesideOpenCv) {
    ModelsHeap h(8u << 20);
    const int W = 320, H = 240;
    ComImage src = makeImage(&h.heap, W, H), dst = makeImage(&h.heap, W, H);
    fillSmoothImage(&src);
    memset(dst.plane0, 0, (size_t)dst.stride0 * H);
    // The angle is 2 degrees in radians and s is a uniform scale slightly below 1.
    const double ang = 2.0 * M_PI / 180, s = 0.985;
    AffineQ15 a;
    // Each entry is rounded to Q15; for example m02 = 6.25 * 32768 = 204800.
    a.m00 = (int32_t)std::lround(s * std::cos(ang) * 32768);
    a.m01 = (int32_t)std::lround(-s * std::sin(ang) * 32768);
    a.m02 = (int32_t)std::lround(6.25 * 32768);
    a.m10 = (int32_t)std::lround(s * std::sin(ang) * 32768);
    a.m11 = (int32_t)std::lround(s * std::cos(ang) * 32768);
    a.m12 = (int32_t)std::lround(-3.5 * 32768);
    WarpQuad w;
    ASSERT_EQ(WarpQuad_construct(&w, &h.heap), 0u);
    ASSERT_EQ(WarpQuad_setClip(&w, 1), 0u);
    ASSERT_EQ(WarpQuad_warpAffineQ15(&w, &dst, &src, &a), 0u);
    cv::Mat cs(H, W, CV_8U, src.plane0, src.stride0), ref;
    // The OpenCV matrix is rebuilt from the rounded Q15 entries, so both warps use exactly the
    // same coefficients.
    cv::Mat m = (cv::Mat_<double>(2, 3) << a.m00 / 32768.0, a.m01 / 32768.0, a.m02 / 32768.0, a.m10 / 32768.0,
                 a.m11 / 32768.0, a.m12 / 32768.0);
    // WARP_INVERSE_MAP makes OpenCV read the source at m applied to each destination pixel. That
    // is the direction the Q15 matrix has, as the whole-pixel test shows.
    cv::warpAffine(cs, ref, m, cv::Size(W, H), cv::INTER_LINEAR | cv::WARP_INVERSE_MAP, cv::BORDER_CONSTANT, 0);
    int checked = 0, within1 = 0;
    // Only a 16-pixel inset is compared, because clipping and OpenCV's constant border treat the
    // edges differently.
    for (int y = 16; y < H - 16; ++y)
        for (int x = 16; x < W - 16; ++x) {
            const int d = std::abs(dst.plane0[(size_t)y * dst.stride0 + x] - ref.at<uint8_t>(y, x));
            ASSERT_LE(d, 3) << x << "," << y;
            within1 += d <= 1;
            ++checked;
        }
    // Besides the hard bound of 3 at every pixel, more than 95% of pixels must be within 1.
    EXPECT_GT(double(within1) / checked, 0.95);
    ComImage_destroy(&src);
    ComImage_destroy(&dst);
    WarpQuad_destroy(&w);
}

// The cell body, run by hand over every cell of a job, equals the one-call mesh warp.
TEST(WarpQuadAffine, CellFunctionOverAllCellsEqualsTheWarp) {
    ModelsHeap h(8u << 20);
    const int W = 96, H = 64;
    ComImage src = makeImage(&h.heap, W, H), one = makeImage(&h.heap, W, H), cells = makeImage(&h.heap, W, H);
    fillRandom(&src, 9);
    memset(one.plane0, 0, (size_t)one.stride0 * H);
    memset(cells.plane0, 0, (size_t)cells.stride0 * H);
    AuxStore s;
    AuxStore_construct(&s, &h.heap);
    int region[4] = {0, 0, W, H};
    // The mesh nodes are laid every 16 pixels over the whole 96 x 64 destination.
    ASSERT_EQ(AuxStore_buildGrid(&s, region, 16, 16), 0u);
    for (int k = 0; k < s.nx * s.ny; ++k) {
        // Each node's source position is a mild affine map of its destination position. For the
        // node (16, 16) it is X = 14.88 + 2.6 + 0.32 = 17.8 and Y = 15.52 + 1.1 - 0.16 = 16.46.
        s.X[k] = s.dstX[k] * 0.93 + 2.6 + 0.02 * s.dstY[k];
        s.Y[k] = s.dstY[k] * 0.97 + 1.1 - 0.01 * s.dstX[k];
    }
    WarpQuad w;
    ASSERT_EQ(WarpQuad_construct(&w, &h.heap), 0u);
    ASSERT_EQ(WarpQuad_setClip(&w, 1), 0u);
    // The one-call warp writes the expected image "one".
    ASSERT_EQ(WarpQuad_warpMesh(&w, &one, &src, WarpQuad_meshOf(&s)), 0u);
    ComTaskBodyIndex body = nullptr;
    ASSERT_EQ(WarpQuad_getCellFunction(&w, &body), 0u);
    ASSERT_NE(body, nullptr);
    // per is the number of cells each job index covers. The index count is ceil(n / per): 25 cells
    // with per 4 would give (25 + 3) / 4 = 7 indices, the last covering one cell.
    for (int per : {1, 4}) {
        // The target is cleared before each pass, so writes left from the previous pass cannot
        // hide a cell the current pass skips.
        memset(cells.plane0, 0, (size_t)cells.stride0 * H);
        WarpQuadJob job;
        ASSERT_EQ(WarpQuad_prepareJob(&w, &job, &cells, &src, WarpQuad_meshOf(&s), per), 0u);
        const int n = (s.nx - 1) * (s.ny - 1), jobs = (n + per - 1) / per;
        for (int j = 0; j < jobs; ++j) ASSERT_EQ(body(&job, j, nullptr), 0u);
        EXPECT_EQ(rowsOf(cells), rowsOf(one)) << per;
    }
    // The job runner over every index, and the row bands, write the same image.
    {
        memset(cells.plane0, 0, (size_t)cells.stride0 * H);
        WarpQuadJob job;
        ASSERT_EQ(WarpQuad_prepareJob(&w, &job, &cells, &src, WarpQuad_meshOf(&s), 3), 0u);
        // The counter starts at zero and is handed to the runner together with the job and its
        // index count, ceil(n / 3).
        int32_t counter = 0;
        const int n = (s.nx - 1) * (s.ny - 1);
        ASSERT_EQ(WarpQuad_cellJobs(nullptr, &job, &counter, (n + 2) / 3, 0, nullptr), 0u);
        EXPECT_EQ(rowsOf(cells), rowsOf(one));
        memset(cells.plane0, 0, (size_t)cells.stride0 * H);
        // Each band is given the start row r0 and the end row r0 + 2, so consecutive bands abut;
        // the last band may end past s.ny.
        for (int r0 = 0; r0 < s.ny; r0 += 2) {
            WarpQuadBand band = {&w, WarpQuad_meshOf(&s), &cells, &src, r0, r0 + 2};
            ASSERT_EQ(WarpQuad_meshRowBand(&band), 0u);
        }
        EXPECT_EQ(rowsOf(cells), rowsOf(one));
    }
    // A null output pointer is refused with the same error code.
    EXPECT_EQ(WarpQuad_getCellFunction(&w, nullptr), 0x80000001u);
    for (ComImage* im : {&src, &one, &cells}) ComImage_destroy(im);
    AuxStore_destroy(&s);
    WarpQuad_destroy(&w);
}

}  // namespace

/*
 * Checks which kernels WarpQuad's selection puts in its general, affine and axis slots per format
 * and interpolation mode, and the codes it refuses with. A mesh warp built from an AuxStore grid
 * is compared with running the general kernel cell by cell, skipping cells on an unusable vertex.
 * A refused selection is shown to block warpMesh, warpMatrix and prepareJob until a mode with
 * kernels is chosen, and warpMatrix is measured against OpenCV's warpPerspective. Images and
 * stores come from a ModelsHeap and are destroyed at each test's end.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <opencv2/imgproc.hpp>
#include <vector>

#include "ModelsTestSupport.h"
#include "motion/models/WarpQuad.h"

namespace {

// A smooth textured 8-bit image.
void fillSmooth(ComImage* im) {
    // Values stay within 128 ± 110, 18 .. 238, so the cast never wraps.
    for (int y = 0; y < im->height; ++y)
        for (int x = 0; x < im->width; ++x)
            im->plane0[y * im->stride0 + x] =
                (uint8_t)(128 + 60 * std::sin(x * 0.11 + y * 0.03) + 50 * std::cos(y * 0.13 - x * 0.05));
}

TEST(WarpQuad, SelectionTable) {
    ModelsHeap h(2u << 20);
    WarpQuad w;
    ASSERT_EQ(WarpQuad_construct(&w, &h.heap), 0u);
    EXPECT_EQ(w.meshDivisions, 16);
    EXPECT_EQ(w.twistLimit, 0.0);
    EXPECT_EQ(WarpQuad_getBufferSize(), 409600u);
    EXPECT_EQ(WarpQuad_setInterpolation(&w, 2), 0u);  // no geometry yet: stored only
    EXPECT_EQ(w.interpolation, 2);
    EXPECT_EQ(WarpQuad_selectKernels(&w, 64, 48, COM_FMT_UINT8), 0u);
    EXPECT_EQ(w.kernelGeneral, WarpQuadUint8_variantA);
    EXPECT_EQ(w.kernelAffine, WarpQuadUint8_variantB);
    EXPECT_EQ(w.kernelAxis, WarpQuadUint8_variantC);
    EXPECT_EQ(WarpQuad_selectKernels(&w, 64, 48, COM_FMT_FLOAT), 0u);
    EXPECT_EQ(w.kernelAxis, WarpQuadFloat_variantC);
    // Format 26 is refused here only because interpolation is still 2, as the loop over modes 2
    // and 4 below shows.
    for (int f : {15, 67, 61, 26}) {
        EXPECT_EQ(WarpQuad_selectKernels(&w, 64, 48, f), 0x80000010u) << f;
        EXPECT_EQ(w.format, f);
        EXPECT_EQ(w.kernelAxis, WarpQuadFloat_variantC);  // slots keep their kernels
    }
    // The YUV formats by interpolation mode.
    struct Row { int format, mode; WarpQuadKernel general; } rows[] = {
        {16, 0, WarpQuadYuyv_variantA}, {17, 3, WarpQuadYuyv_variantA}, {20, 1, WarpQuadVyuy_variantA},
        {21, 2, WarpQuadVyuy_variantA}, {24, 2, WarpQuadYuv422p_variantA}, {26, 0, WarpQuadYuv420pM0_variantA},
        {26, 1, WarpQuadYuv420pM1_variantA}, {26, 3, WarpQuadYuv420p_copy}, {27, 0, WarpQuadNv12M0_variantA},
        {29, 1, WarpQuadNv12M1_variantA}, {27, 2, WarpQuadNv12M2_variantA}, {29, 3, WarpQuadNv12_copy}};
    // interpolation is set directly, then selection picks the general kernel: 16 and 17 share
    // YUYV, 20 and 21 VYUY, 27 and 29 NV12, and mode 3 yields copy kernels.
    for (const Row& r : rows) {
        w.interpolation = r.mode;
        ASSERT_EQ(WarpQuad_selectKernels(&w, 64, 48, r.format), 0u) << r.format << " " << r.mode;
        EXPECT_EQ(w.kernelGeneral, r.general) << r.format << " " << r.mode;
    }
    // Planar 4:2:0 has no kernels for modes 2 and 4, NV12 none for mode 4.
    for (int mode : {2, 4}) {
        w.interpolation = mode;
        EXPECT_EQ(WarpQuad_selectKernels(&w, 64, 48, 26), 0x80000010u);
    }
    w.interpolation = 4;
    EXPECT_EQ(WarpQuad_selectKernels(&w, 64, 48, 27), 0x80000010u);
    // setTaskGroup is given the heap holder's address cast to a group pointer; the test checks
    // that it sets both limits to 0.5.
    ComTaskGroup* g = reinterpret_cast<ComTaskGroup*>(&h);
    WarpQuad_setTaskGroup(&w, g);
    EXPECT_EQ(w.twistLimit, 0.5);
    EXPECT_EQ(w.slopeLimit, 0.5);
    // A null pool clears the task group.
    WarpQuad_setPool(&w, nullptr);
    EXPECT_EQ(w.taskGroup, nullptr);
    ComTaskEntry e;
    ASSERT_EQ(WarpQuad_getTaskEntry(&w, &e), 0u);
    EXPECT_EQ(e.mode, 1);
    EXPECT_EQ(e.wrapper, WarpQuad_cellJobs);
    WarpQuad_destroy(&w);
}

TEST(WarpQuad, MeshWarpWithoutLimitsUsesTheGeneralKernelAndSkipsUnusableCells) {
    ModelsHeap h(4u << 20);
    ComImage src = makeImage(&h.heap, 96, 64), dst = makeImage(&h.heap, 96, 64), ref = makeImage(&h.heap, 96, 64);
    fillRandom(&src, 12);
    memset(dst.plane0, 0, (size_t)dst.stride0 * 64);
    memset(ref.plane0, 0, (size_t)ref.stride0 * 64);
    AuxStore s;
    AuxStore_construct(&s, &h.heap);
    int region[4] = {0, 0, 96, 64};
    ASSERT_EQ(AuxStore_buildGrid(&s, region, 16, 16), 0u);
    // A mild affine map with a small shear, 0.01 per destination row.
    for (int k = 0; k < s.nx * s.ny; ++k) {
        s.X[k] = s.dstX[k] * 0.9 + 3.2 + 0.01 * s.dstY[k];
        s.Y[k] = s.dstY[k] * 0.95 + 1.7;
    }
    s.X[8] = WARP_MESH_UNUSABLE;  // vertex (1, 1) of a 7-wide grid
    WarpQuad w;
    WarpQuad_construct(&w, &h.heap);
    WarpQuad_setClip(&w, 1);
    ASSERT_EQ(WarpQuad_warpMesh(&w, &dst, &src, WarpQuad_meshOf(&s)), 0u);
    // Every usable cell by the general kernel, in row-major order.
    for (int n = 0; n < (s.nx - 1) * (s.ny - 1); ++n) {
        int r = n / (s.nx - 1), TL = n + r, TR = TL + 1, BL = TL + s.nx, BR = BL + 1;
        if (TL == 8 || TR == 8 || BL == 8 || BR == 8) continue;
        double c[8] = {s.X[TL], s.Y[TL], s.X[TR], s.Y[TR], s.X[BL], s.Y[BL], s.X[BR], s.Y[BR]};
        int rect[4] = {s.dstX[TL], s.dstY[TL], s.dstX[BR], s.dstY[BR]};
        WarpQuadArgs a = {&ref, &src, c, rect, 1};
        WarpQuadUint8_variantA(&a);
    }
    EXPECT_EQ(rowsOf(dst), rowsOf(ref));
    // Pixel (20, 20) lies in the cell at column 1, row 1, whose top-left vertex is 8; dst was
    // zeroed.
    EXPECT_EQ(dst.plane0[20 * dst.stride0 + 20], 0);  // a cell touching the unusable vertex stays unwritten
    // Mismatched images and meshes are refused before any pixel is written.
    ComImage fl = makeImage(&h.heap, 96, 64, COM_FMT_FLOAT);
    // A float destination and a narrower destination both give 0x80000001; prepareJob applies the
    // same check.
    EXPECT_EQ(WarpQuad_warpMesh(&w, &fl, &src, WarpQuad_meshOf(&s)), 0x80000001u);
    ComImage small = makeImage(&h.heap, 80, 64);
    EXPECT_EQ(WarpQuad_warpMesh(&w, &small, &src, WarpQuad_meshOf(&s)), 0x80000001u);
    WarpQuadJob job;
    EXPECT_EQ(WarpQuad_prepareJob(&w, &job, &small, &src, WarpQuad_meshOf(&s), 1), 0x80000001u);
    ComImage i32 = makeImage(&h.heap, 96, 64, COM_FMT_INT32), i32s = makeImage(&h.heap, 96, 64, COM_FMT_INT32);
    // Matching INT32 images pass that check but have no kernels, giving 0x80000010.
    EXPECT_EQ(WarpQuad_warpMesh(&w, &i32, &i32s, WarpQuad_meshOf(&s)), 0x80000010u);
    for (ComImage* im : {&src, &dst, &ref, &fl, &small, &i32, &i32s}) ComImage_destroy(im);
    AuxStore_destroy(&s);
    WarpQuad_destroy(&w);
}

// Every byte of an image's planes (the planes lie one after the other in one block).
std::vector<uint8_t> planeBytes(const ComImage& im) {
    return std::vector<uint8_t>(im.plane0, im.plane0 + ComImage_layoutInfo(im.width, im.height, im.format, 0));
}

// A selection that finds no kernels stores the geometry and format but keeps the slots; every
// warp with that destination then returns 0x80000010 before touching a pixel, also when it finds
// nothing changed since the refusal: an INT32 pair after UINT8 kernels, and planar 4:2:0 after a
// refused interpolation mode 2 (its slots hold the mode 0 kernels). A mode with kernels makes the
// warper usable again.
TEST(WarpQuad, RefusedSelectionStopsEveryLaterWarp) {
    ModelsHeap h(4u << 20);
    AuxStore s;
    AuxStore_construct(&s, &h.heap);
    int region[4] = {0, 0, 96, 64};
    ASSERT_EQ(AuxStore_buildGrid(&s, region, 16, 16), 0u);
    for (int k = 0; k < s.nx * s.ny; ++k) {
        s.X[k] = s.dstX[k] * 0.98 + 0.75;
        s.Y[k] = s.dstY[k] * 0.97 + 0.5;
    }
    const BlockBuffer* mesh = WarpQuad_meshOf(&s);
    WarpQuad w;
    ASSERT_EQ(WarpQuad_construct(&w, &h.heap), 0u);
    ComImage u8s = makeImage(&h.heap, 96, 64), u8d = makeImage(&h.heap, 96, 64);
    fillRandom(&u8s, 3);
    // The first warp selects the UINT8 kernels.
    ASSERT_EQ(WarpQuad_warpMesh(&w, &u8d, &u8s, mesh), 0u);
    ASSERT_EQ(w.kernelGeneral, WarpQuadUint8_variantA);
    ComImage i32s = makeImage(&h.heap, 96, 64, COM_FMT_INT32), i32d = makeImage(&h.heap, 96, 64, COM_FMT_INT32);
    fillRandom(&i32s, 4);
    // Filled with 0x5A so any write would change the saved bytes.
    memset(i32d.plane0, 0x5A, ComImage_layoutInfo(96, 64, COM_FMT_INT32, 0));
    const std::vector<uint8_t> i32Before = planeBytes(i32d);
    Mat33 identity;
    Mat33_setIdentity(&identity);
    WarpQuadJob job;
    // The second round finds the format already INT32 and still refuses.
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(WarpQuad_warpMesh(&w, &i32d, &i32s, mesh), 0x80000010u) << round;
        EXPECT_EQ(WarpQuad_warpMatrix(&w, &i32d, &i32s, &identity), 0x80000010u) << round;
        EXPECT_EQ(WarpQuad_prepareJob(&w, &job, &i32d, &i32s, mesh, 1), 0x80000010u) << round;
        EXPECT_EQ(w.format, COM_FMT_INT32);
        EXPECT_EQ(w.kernelGeneral, WarpQuadUint8_variantA);
        EXPECT_EQ(w.kernelAxis, WarpQuadUint8_variantC);
    }
    EXPECT_EQ(planeBytes(i32d), i32Before);

    ComImage ps = makeImage(&h.heap, 96, 64, COM_FMT_YUV420_PLANAR), pd = makeImage(&h.heap, 96, 64, COM_FMT_YUV420_PLANAR);
    fillRandom(&ps, 5);
    ASSERT_EQ(WarpQuad_warpMesh(&w, &pd, &ps, mesh), 0u);
    ASSERT_EQ(w.kernelGeneral, WarpQuadYuv420pM0_variantA);
    // With planar geometry stored, setInterpolation reselects at once and is refused, yet keeps
    // the mode.
    EXPECT_EQ(WarpQuad_setInterpolation(&w, 2), 0x80000010u);
    EXPECT_EQ(w.interpolation, 2);
    EXPECT_EQ(w.kernelGeneral, WarpQuadYuv420pM0_variantA);
    memset(pd.plane0, 0x5A, ComImage_layoutInfo(96, 64, COM_FMT_YUV420_PLANAR, 0));
    const std::vector<uint8_t> pdBefore = planeBytes(pd);
    EXPECT_EQ(WarpQuad_warpMesh(&w, &pd, &ps, mesh), 0x80000010u);
    EXPECT_EQ(WarpQuad_warpMatrix(&w, &pd, &ps, &identity), 0x80000010u);
    EXPECT_EQ(planeBytes(pd), pdBefore);
    EXPECT_EQ(w.kernelAffine, WarpQuadYuv420pM0_variantB);
    // Mode 1 reselects, and the next warp succeeds and writes pd.
    EXPECT_EQ(WarpQuad_setInterpolation(&w, 1), 0u);
    EXPECT_EQ(w.kernelGeneral, WarpQuadYuv420pM1_variantA);
    EXPECT_EQ(WarpQuad_warpMesh(&w, &pd, &ps, mesh), 0u);
    EXPECT_NE(planeBytes(pd), pdBefore);
    for (ComImage* im : {&u8s, &u8d, &i32s, &i32d, &ps, &pd}) ComImage_destroy(im);
    AuxStore_destroy(&s);
    WarpQuad_destroy(&w);
}

// The warper beside cv::warpPerspective on a mild homography.
TEST(WarpQuad, WarpMatrixBesideOpenCv) {
    ModelsHeap h(8u << 20);
    const int W = 320, H = 240;
    ComImage src = makeImage(&h.heap, W, H), dst = makeImage(&h.heap, W, H);
    fillSmooth(&src);
    memset(dst.plane0, 0, (size_t)dst.stride0 * H);
    // dst -> src: 1.5 degrees, 1.5 % scale, a little perspective.
    double a = 1.5 * M_PI / 180, s = 1.015;
    Mat33 m;
    Mat33_setIdentity(&m);
    m.m[0] = s * std::cos(a); m.m[1] = -s * std::sin(a); m.m[2] = 4.3;
    m.m[3] = s * std::sin(a); m.m[4] = s * std::cos(a); m.m[5] = -2.1;
    m.m[6] = 2e-5; m.m[7] = -1e-5;
    WarpQuad w;
    WarpQuad_construct(&w, &h.heap);
    WarpQuad_setClip(&w, 1);
    ASSERT_EQ(WarpQuad_warpMatrix(&w, &dst, &src, &m), 0u);
    EXPECT_EQ(w.mesh.cellWidth, 8);  // 240 / 16 = 15 rounds down to 0, raised to 8
    // The Mat wraps the source plane with its stride as row step.
    cv::Mat cs(H, W, CV_8U, src.plane0, src.stride0), ref;
    cv::Mat hm(3, 3, CV_64F, m.m);
    // WARP_INVERSE_MAP reads m as destination to source, as warpMatrix does; outside pixels become
    // 0.
    cv::warpPerspective(cs, ref, hm, cv::Size(W, H), cv::INTER_LINEAR | cv::WARP_INVERSE_MAP, cv::BORDER_CONSTANT, 0);
    int checked = 0, within1 = 0;
    // A 12-pixel margin keeps border handling out of the comparison.
    for (int y = 12; y < H - 12; ++y)
        for (int x = 12; x < W - 12; ++x) {
            // Central differences; the bound grows 3/64 per gradient unit, rounded up: gx + gy =
            // 20 allows 1 + (60 + 63) / 64 = 2.
            int gx = std::abs(ref.at<uint8_t>(y, x + 1) - ref.at<uint8_t>(y, x - 1)) / 2;
            int gy = std::abs(ref.at<uint8_t>(y + 1, x) - ref.at<uint8_t>(y - 1, x)) / 2;
            int d = std::abs(dst.plane0[y * dst.stride0 + x] - ref.at<uint8_t>(y, x));
            ASSERT_LE(d, 1 + (3 * (gx + gy) + 63) / 64) << x << "," << y;
            ++checked;
            within1 += d <= 1;
        }
    // More than 90 % of interior pixels must be within 1; the share is recorded as a test
    // property.
    double share = double(within1) / checked;
    EXPECT_GT(share, 0.9);
    RecordProperty("share_within_1", std::to_string(share));
    std::printf("warpMatrix vs warpPerspective: %.4f of interior pixels within 1\n", share);
    ComImage_destroy(&src);
    ComImage_destroy(&dst);
    WarpQuad_destroy(&w);
}

}  // namespace

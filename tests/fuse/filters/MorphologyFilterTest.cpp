/*
 * Checks the morphology filter's erode, dilate, binary, threshold and logic operations against
 * OpenCV and small naive loops. Most shape operations are called through member pointers from a
 * table that records each one's window, whether it erodes, and whether it works bitwise. The main
 * sweep covers sizes from 1 x 1 to 64 x 48 and repeats every call in place. Further tests place
 * the source as a region inside a frame whose values would change the result if read, vary the
 * OpenMP team size, and check how destinations are allocated, reused or refused.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <opencv2/imgproc.hpp>
#include <vector>

#include "FilterTestUtil.h"
#include "fuse/filters/MorphologyFilter.h"

namespace {

typedef CBasicImageArray<unsigned char> Img;
// Every table operation takes a read-only source and a destination, so one pointer type serves
// them all.
typedef bool (CMorphologyFilter::*UnaryOp)(const Img*, Img*);
typedef bool (CMorphologyFilter::*OptOp)(Img*, Img*);

// Octagonal windows of the chains: a square with the corners cut.
cv::Mat Window(int n) {
    if (n == 3) return cv::getStructuringElement(cv::MORPH_RECT, {3, 3});
    if (n == 1) return cv::getStructuringElement(cv::MORPH_CROSS, {3, 3});
    // Windows 5, 7 and 9 keep cells with |dx| + |dy| <= 3, 4 or 6. That gives 25 - 4 = 21, 49 - 12
    // = 37 and 81 - 12 = 69 cells, the counts the single-pixel test expects.
    const int r = n / 2, cut = n == 5 ? 3 : (n == 7 ? 4 : 6);
    cv::Mat k(n, n, CV_8UC1);
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x) k.at<uint8_t>(y, x) = std::abs(x - r) + std::abs(y - r) > cut ? 0 : 1;
    return k;
}

cv::Mat Reference(const cv::Mat& src, int window, bool erode) {
    cv::Mat out;
    if (erode)
        cv::erode(src, out, Window(window), {-1, -1}, 1, cv::BORDER_CONSTANT, cv::morphologyDefaultBorderValue());
    else
        cv::dilate(src, out, Window(window), {-1, -1}, 1, cv::BORDER_CONSTANT, cv::morphologyDefaultBorderValue());
    return out;
}

struct OpCase {
    const char* name;
    UnaryOp op;
    int window;  // 1 = cross, 3 = square, 5/7/9 = octagons
    bool erode;
    bool binary;  // bitwise form: compared on 0/255 masks
};

const OpCase kOps[] = {
    {"Erode3x3", &CMorphologyFilter::Erode3x3, 3, true, false},
    {"Erode3x3Ring", &CMorphologyFilter::Erode3x3Ring, 3, true, false},
    {"Dilate3x3", &CMorphologyFilter::Dilate3x3, 3, false, false},
    {"Dilate3x3Ring", &CMorphologyFilter::Dilate3x3Ring, 3, false, false},
    {"ErodeCross", &CMorphologyFilter::ErodeCross, 1, true, false},
    {"DilateCross", &CMorphologyFilter::DilateCross, 1, false, false},
    {"Erode5x5", &CMorphologyFilter::Erode5x5, 5, true, false},
    {"Erode7x7", &CMorphologyFilter::Erode7x7, 7, true, false},
    {"Erode9x9", &CMorphologyFilter::Erode9x9, 9, true, false},
    {"Dilate5x5", &CMorphologyFilter::Dilate5x5, 5, false, false},
    {"Dilate7x7", &CMorphologyFilter::Dilate7x7, 7, false, false},
    {"Dilate9x9", &CMorphologyFilter::Dilate9x9, 9, false, false},
    {"BinaryErode3x3", &CMorphologyFilter::BinaryErode3x3, 3, true, true},
    {"BinaryDilate3x3", &CMorphologyFilter::BinaryDilate3x3, 3, false, true},
    {"BinaryErodeCross", &CMorphologyFilter::BinaryErodeCross, 1, true, true},
    {"BinaryDilateCross", &CMorphologyFilter::BinaryDilateCross, 1, false, true},
    {"BinaryErode5x5", &CMorphologyFilter::BinaryErode5x5, 5, true, true},
    {"BinaryErode7x7", &CMorphologyFilter::BinaryErode7x7, 7, true, true},
    {"BinaryDilate5x5", &CMorphologyFilter::BinaryDilate5x5, 5, false, true},
    {"BinaryDilate7x7", &CMorphologyFilter::BinaryDilate7x7, 7, false, true},
    {"BinaryDilate9x9", &CMorphologyFilter::BinaryDilate9x9, 9, false, true},
};

// Sizes include a single pixel, single rows and columns, and widths 15, 16, 17 and 33 around
// multiples of 16.
const cv::Size kSizes[] = {{1, 1}, {17, 1}, {1, 13}, {2, 2}, {15, 7}, {16, 16}, {17, 5}, {33, 9}, {64, 48}};

TEST(MorphologyFilter, EveryWindowMatchesOpenCvOnWholeImages) {
    CMorphologyFilter f;
    uint32_t seed = 1;
    for (const OpCase& c : kOps)
        for (const cv::Size& s : kSizes) {
            // Erosion masks are mostly 255 and dilation masks mostly 0, so the results are not all
            // one value.
            const cv::Mat src = c.binary ? ft::RandomMask(s.height, s.width, ++seed, c.erode ? 0.8 : 0.15)
                                         : ft::RandomMat(s.height, s.width, CV_8UC1, ++seed);
            Img in, out;
            ft::FromMat(src, in);
            ASSERT_TRUE((f.*c.op)(&in, &out)) << c.name;
            EXPECT_TRUE(ft::MatEq(ft::ToMat(out, CV_8UC1), Reference(src, c.window, c.erode)))
                << c.name << " " << s.width << "x" << s.height;
            // The same operation in place.
            ASSERT_TRUE((f.*c.op)(&in, &in)) << c.name;
            EXPECT_TRUE(ft::MatEq(ft::ToMat(in, CV_8UC1), ft::ToMat(out, CV_8UC1))) << c.name << " in place";
        }
}

TEST(MorphologyFilter, StridedCrossMatchesForEveryTeamSize) {
    CMorphologyFilter f;
    // Heights 1 to 30 against teams of up to 7 include teams larger than the row count.
    const int heights[] = {1, 2, 3, 5, 7, 30};
    for (int h : heights) {
        const cv::Mat src = ft::RandomMat(h, 37, CV_8UC1, 100 + h);
        for (int erode = 0; erode < 2; ++erode) {
            const cv::Mat ref = Reference(src, 1, erode != 0);
            for (int team : {1, 2, 3, 4, 7}) {
                Img in, out;
                ft::FromMat(src, in);
                ft::WithTeam(team, [&] {
                    ASSERT_TRUE(erode ? f.ErodeCross_opt(&in, &out) : f.DilateCross_opt(&in, &out));
                });
                EXPECT_TRUE(ft::MatEq(ft::ToMat(out, CV_8UC1), ref)) << "h " << h << " team " << team;
                // No destination: in place on the source.
                ASSERT_TRUE(erode ? f.ErodeCross_opt(&in, nullptr) : f.DilateCross_opt(&in, nullptr));
                EXPECT_TRUE(ft::MatEq(ft::ToMat(in, CV_8UC1), ref));
            }
        }
    }
}

TEST(MorphologyFilter, SinglePixelGrowsIntoTheWindowShape) {
    CMorphologyFilter f;
    struct {
        UnaryOp op;
        int count;
    } cases[] = {{&CMorphologyFilter::Erode3x3, 9},  {&CMorphologyFilter::ErodeCross, 5},
                 {&CMorphologyFilter::Erode5x5, 21}, {&CMorphologyFilter::Erode7x7, 37},
                 {&CMorphologyFilter::Erode9x9, 69}, {&CMorphologyFilter::BinaryErode5x5, 21}};
    for (const auto& c : cases) {
        // One dark pixel at the centre of a 21 x 21 white image grows into the window without
        // touching the border, so the dark count equals the window's cell count.
        cv::Mat src(21, 21, CV_8UC1, cv::Scalar(255));
        src.at<uint8_t>(10, 10) = 0;
        Img in, out;
        ft::FromMat(src, in);
        ASSERT_TRUE((f.*c.op)(&in, &out));
        EXPECT_EQ(21 * 21 - cv::countNonZero(ft::ToMat(out, CV_8UC1)), c.count);
    }
    // A dark corner pixel becomes a 2 x 2 block.
    cv::Mat src(8, 8, CV_8UC1, cv::Scalar(255));
    src.at<uint8_t>(0, 0) = 0;
    Img in, out;
    ft::FromMat(src, in);
    ASSERT_TRUE(f.Erode3x3(&in, &out));
    // At a corner the 3x3 window covers only the 2 x 2 block inside the image.
    EXPECT_EQ(64 - cv::countNonZero(ft::ToMat(out, CV_8UC1)), 4);
}

TEST(MorphologyFilter, BinaryFormsCombineBitwise) {
    CMorphologyFilter f;
    cv::Mat src = (cv::Mat_<uint8_t>(1, 2) << 15, 240);
    Img in, out;
    ft::FromMat(src, in);
    // 15 and 240 share no bits, so the bitwise AND over each pixel's neighbourhood is 0 for both.
    ASSERT_TRUE(f.BinaryErode3x3(&in, &out));
    EXPECT_EQ(out.m_pData[0], 0);
    EXPECT_EQ(out.m_pData[1], 0);
    // Random bytes against a naive bitwise reference of the square and the cross.
    const cv::Mat r = ft::RandomMat(9, 11, CV_8UC1, 7);
    ft::FromMat(r, in);
    Img sq, cr;
    ASSERT_TRUE(f.BinaryDilate3x3(&in, &sq));
    ASSERT_TRUE(f.BinaryErodeCross(&in, &cr));
    for (int y = 0; y < 9; ++y)
        for (int x = 0; x < 11; ++x) {
            uint8_t o = 0, a = 255;
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx) {
                    const int yy = y + dy, xx = x + dx;
                    // Neighbours outside the image are skipped, so they add no bits to the OR and
                    // clear none in the AND.
                    if (yy < 0 || yy >= 9 || xx < 0 || xx >= 11) continue;
                    o |= r.at<uint8_t>(yy, xx);
                    // The cross is the centre and its four direct neighbours.
                    if (dx == 0 || dy == 0) a &= r.at<uint8_t>(yy, xx);
                }
            EXPECT_EQ(sq.m_pData[y * 11 + x], o);
            EXPECT_EQ(cr.m_pData[y * 11 + x], a);
        }
}

TEST(MorphologyFilter, RegionInsideALargerImageReadsOnlyTheRegion) {
    CMorphologyFilter f;
    const cv::Mat src = ft::RandomMat(12, 20, CV_8UC1, 11);
    for (const OpCase& c : kOps) {
        if (c.op == &CMorphologyFilter::BinaryDilate9x9) continue;
        // The frame around the region holds the value that would change the result if read.
        Img in, out;
        // The frame is 0 around erosion regions and 255 around dilation regions; padding is 3
        // left, 2 top, 5 right and 4 bottom.
        ft::FromMatAsRoi(src, in, 3, 2, 5, 4, c.erode ? 0 : 255);
        // Binary operations get a 0/255 version of the region, thresholded at 127 and placed in
        // the same frame.
        const cv::Mat s = c.binary ? (src > 127) : src;
        if (c.binary) ft::FromMatAsRoi(s, in, 3, 2, 5, 4, c.erode ? 0 : 255);
        ASSERT_TRUE((f.*c.op)(&in, &out)) << c.name;
        // Stride 20 equals the region width, so the destination is a new image sized to the
        // region.
        EXPECT_EQ(out.m_nStride, 20);
        EXPECT_TRUE(ft::MatEq(ft::ToMat(out, CV_8UC1), Reference(s, c.window, c.erode))) << c.name;
    }
    // The strided cross reads only the region as well.
    Img in, out;
    ft::FromMatAsRoi(src, in, 3, 2, 5, 4, 0);
    ASSERT_TRUE(f.ErodeCross_opt(&in, &out));
    EXPECT_TRUE(ft::MatEq(ft::ToMat(out, CV_8UC1), Reference(src, 1, true)));
}

TEST(MorphologyFilter, BufferFormsWriteIntoTheExistingDestination) {
    CMorphologyFilter f;
    const cv::Mat src = ft::RandomMask(14, 19, 5, 0.8);
    Img a, b;
    ft::FromMat(src, a);
    ft::FromMat(src, b);
    // A 9x9 octagon equals two 3x3 squares followed by two crosses. The squares give a 5x5 square,
    // and each cross adds one step of |dx| + |dy|, which yields |dx|, |dy| <= 4 and |dx| + |dy| <=
    // 6.
    ASSERT_TRUE(f.BinaryErode9x9(&a, &a));
    ASSERT_TRUE(f.BinaryErode3x3(&b, &b) && f.BinaryErode3x3(&b, &b) && f.BinaryErodeCross(&b, &b) &&
                f.BinaryErodeCross(&b, &b));
    EXPECT_TRUE(ft::MatEq(ft::ToMat(a, CV_8UC1), ft::ToMat(b, CV_8UC1)));
    EXPECT_TRUE(ft::MatEq(ft::ToMat(a, CV_8UC1), Reference(src, 9, true)));
    // A one-row region inside a taller image: the rows around it count as 255.
    Img in;
    // A 3 x 19 image holds the single region row between frame rows of 0. The expectation is the
    // row eroded alone, so the frame rows count as 255 rather than being read.
    ft::FromMatAsRoi(src.rowRange(3, 4), in, 0, 1, 0, 1, 0);
    Img dst;
    // The destination region is row 1 of a 3 x 19 image filled with 7, the source region's size.
    ft::FromMat(cv::Mat(3, 19, CV_8UC1, cv::Scalar(7)), dst);
    dst.m_nTop = 1;
    dst.m_nBottom = 2;
    ASSERT_TRUE(f.BinaryErode3x3Buffer(&in, &dst));
    cv::Mat expect = Reference(src.rowRange(3, 4).clone(), 3, true);
    EXPECT_TRUE(ft::MatEq(ft::ToMat(dst, CV_8UC1), expect));
    EXPECT_EQ(dst.m_pData[0], 7);  // rows outside the destination region untouched
    // A destination that cannot hold the region is refused.
    Img small;
    ft::FromMat(cv::Mat(3, 3, CV_8UC1, cv::Scalar(1)), small);
    // A 3 x 3 destination cannot hold the 19 x 14 region; both buffer forms return false and leave
    // it unchanged.
    EXPECT_FALSE(f.BinaryErode3x3Buffer(&a, &small));
    EXPECT_FALSE(f.BinaryErodeCrossBuffer(&a, &small));
    EXPECT_EQ(small.m_pData[0], 1);
}

TEST(MorphologyFilter, ThresholdsCompareAsSignedIntegers) {
    CMorphologyFilter f;
    cv::Mat src(1, 256, CV_8UC1);
    for (int i = 0; i < 256; ++i) src.at<uint8_t>(0, i) = (uint8_t)i;
    Img in, out;
    ft::FromMat(src, in);
    struct {
        int kind, a, b;
    } cases[] = {{0, -1, 0}, {0, 0, 0}, {0, 128, 0}, {0, 255, 0}, {0, 256, 0}, {1, -1, 0}, {1, 128, 0},
                 {1, 255, 0}, {2, 77, 77}, {2, 200, 100}, {2, -5, 300}};
    for (const auto& c : cases) {
        ASSERT_TRUE(c.kind == 0   ? f.Threshold(&in, &out, c.a)
                    : c.kind == 1 ? f.ThresholdInverse(&in, &out, c.a)
                                  : f.ThresholdRange(&in, &out, c.a, c.b));
        for (int v = 0; v < 256; ++v) {
            // Threshold keeps v >= a, ThresholdInverse keeps v <= a, and ThresholdRange keeps a <=
            // v <= b, each marked as 255 or 0.
            const bool on = c.kind == 0 ? v >= c.a : (c.kind == 1 ? v <= c.a : (v >= c.a && v <= c.b));
            ASSERT_EQ(out.m_pData[v], on ? 255 : 0) << c.kind << " " << c.a << " v " << v;
        }
    }
}

TEST(MorphologyFilter, LogicOperationsAndSizeMismatch) {
    CMorphologyFilter f;
    const cv::Mat a = ft::RandomMat(7, 33, CV_8UC1, 21), b = ft::RandomMat(7, 33, CV_8UC1, 22);
    Img ia, ib, out;
    ft::FromMat(a, ia);
    ft::FromMat(b, ib);
    cv::Mat ref;
    ASSERT_TRUE(f.And(&ia, &ib, &out));
    cv::bitwise_and(a, b, ref);
    EXPECT_TRUE(ft::MatEq(ft::ToMat(out, CV_8UC1), ref));
    ASSERT_TRUE(f.Or(&ia, &ib, &out));
    cv::bitwise_or(a, b, ref);
    EXPECT_TRUE(ft::MatEq(ft::ToMat(out, CV_8UC1), ref));
    ASSERT_TRUE(f.Xor(&ia, &ib, &ia));  // in place into the first source
    cv::bitwise_xor(a, b, ref);
    EXPECT_TRUE(ft::MatEq(ft::ToMat(ia, CV_8UC1), ref));
    // Two Nots in place give back the original.
    ASSERT_TRUE(f.Not(&ib, &ib));
    ASSERT_TRUE(f.Not(&ib, &ib));
    EXPECT_TRUE(ft::MatEq(ft::ToMat(ib, CV_8UC1), b));
    // Regions of different size: false, destination untouched.
    Img small;
    ft::FromMat(ft::RandomMat(6, 33, CV_8UC1, 23), small);
    // Snapshot of out's region before the mismatched call, to show nothing is written.
    const cv::Mat before = ft::ToMat(out, CV_8UC1);
    // 7 rows against 6 rows.
    EXPECT_FALSE(f.And(&ib, &small, &out));
    EXPECT_TRUE(ft::MatEq(ft::ToMat(out, CV_8UC1), before));
}

TEST(MorphologyFilter, DestinationPreparation) {
    CMorphologyFilter f;
    const cv::Mat src = ft::RandomMat(6, 10, CV_8UC1, 31);
    Img in;
    ft::FromMat(src, in);
    // Empty destination: a new W x H image with its region at the origin.
    Img empty;
    ASSERT_TRUE(f.Erode3x3(&in, &empty));
    EXPECT_EQ(empty.m_nWidth, 10);
    EXPECT_EQ(empty.m_nHeight, 6);
    EXPECT_EQ(empty.m_nStride, 10);
    // At least W x H plus 128 bytes are reserved.
    EXPECT_GE(empty.m_nBufferSize, 10u * 6u + 128u);
    // A destination whose region already measures W x H keeps stride and position.
    Img framed;
    // The region is 10 x 6 at (2, 1) in a 15 x 9 buffer filled with 9, the source's size, so the
    // destination keeps stride 15 and its position.
    ft::FromMatAsRoi(cv::Mat(6, 10, CV_8UC1, cv::Scalar(9)), framed, 2, 1, 3, 2, 9);
    ASSERT_TRUE(f.Erode3x3(&in, &framed));
    EXPECT_EQ(framed.m_nStride, 15);
    EXPECT_EQ(framed.m_nLeft, 2);
    EXPECT_TRUE(ft::MatEq(ft::ToMat(framed, CV_8UC1), Reference(src, 3, true)));
    EXPECT_EQ(framed.m_pData[0], 9);
    // An external buffer that is large enough is reused and stays external.
    std::vector<uint8_t> ext(4096, 0);
    Img external;
    // 4096 bytes can hold the 10 x 6 result, so the buffer is reused, keeps its external flag and
    // takes width 10.
    external.SetExternal(ext.data(), 40, 40, 1, 40);
    external.m_nBufferSize = ext.size();
    ASSERT_TRUE(f.Dilate3x3(&in, &external));
    EXPECT_TRUE(external.m_bExternal);
    EXPECT_EQ(external.m_pData, ext.data());
    EXPECT_EQ(external.m_nWidth, 10);
    // An empty region prepares the destination and writes nothing.
    Img none, d2;
    ASSERT_TRUE(none.Allocate(5, 1, 1));
    // m_nBottom 0 makes the region zero rows high; the call still succeeds and sets the
    // destination to 5 x 0.
    none.m_nBottom = 0;
    EXPECT_TRUE(f.Erode3x3(&none, &d2));
    EXPECT_EQ(d2.m_nHeight, 0);
    EXPECT_EQ(d2.m_nWidth, 5);
}

}  // namespace

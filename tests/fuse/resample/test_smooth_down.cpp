// Three-tap smoothing and 2x/4x reductions: table examples, naive references written per pixel,
// OpenCV oracles, output sizes and the pyramid builders.
#include <gtest/gtest.h>

#include <cstring>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <random>
#include <vector>

#include "fuse/core/ImageClasses.h"
#include "fuse/resample/DownSample.h"
#include "fuse/resample/SmallSmooth.h"

namespace {

// Allocates a single-channel w x h image and copies the list into consecutive bytes from the start
// of the buffer, with no stride step. A list shorter than w*h leaves the remaining bytes as
// allocated. A failed allocation returns from this helper only, not from the calling test.
void SetGray(CGrayImage& img, int w, int h, std::initializer_list<int> v) {
    ASSERT_TRUE(img.Allocate(w, h, 1));
    int i = 0;
    for (int x : v) img.m_pData[i++] = (uint8_t)x;
}
// Reads only the active region [m_nLeft, m_nRight) x [m_nTop, m_nBottom), row by row at m_nStride.
// Tests can therefore compare results without caring about padding or bytes outside the region.
std::vector<int> Region(const CGrayImage& img) {
    std::vector<int> v;
    for (int y = img.m_nTop; y < img.m_nBottom; ++y)
        for (int x = img.m_nLeft; x < img.m_nRight; ++x) v.push_back(img.m_pData[y * img.m_nStride + x]);
    return v;
}
// Fills every byte with the low 8 bits of a seeded mt19937. The same seed always gives the same
// image, which lets tests build two identical inputs.
void RandomGray(CGrayImage& img, int w, int h, unsigned seed) {
    ASSERT_TRUE(img.Allocate(w, h, 1));
    std::mt19937 g(seed);
    for (int i = 0; i < w * h; ++i) img.m_pData[i] = (uint8_t)(g() & 255);
}

// Naive separable reference: clamp-to-edge neighbours, horizontal truncation, rounded vertical.
// Signed division truncates toward zero in C++, as the filters require.
template <typename T>
std::vector<T> NaiveSmooth(const std::vector<T>& in, int w, int h, int dim, int c, int d) {
    // hz holds the horizontal pass. The vertical pass reads hz, so its clamped reads are clamped
    // against the already-filtered rows.
    std::vector<T> hz(in.size()), out(in.size());
    // Replicates edges by clamping x to [0, w-1] and y to [0, h-1], then reads channel k of the
    // interleaved pixel.
    auto at = [&](const std::vector<T>& v, int x, int y, int k) {
        x = std::min(std::max(x, 0), w - 1);
        y = std::min(std::max(y, 0), h - 1);
        return (int)v[((size_t)y * w + x) * dim + k];
    };
    // The horizontal pass does not round. With c = 6 and d = 8, the row 0, 64, 0 gives 8 at x = 0
    // (the clamped left neighbour is 0), then 384 / 8 = 48 and 8.
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int k = 0; k < dim; ++k)
                hz[((size_t)y * w + x) * dim + k] =
                    (T)((at(in, x - 1, y, k) + c * at(in, x, y, k) + at(in, x + 1, y, k)) / d);
    // Only the vertical pass adds d/2 before dividing. For the 3x3 impulse, the centre is (0 +
    // 6*48 + 0 + 4) / 8 = 36 and the corner is (0 + 0 + 8 + 4) / 8 = 1.
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int k = 0; k < dim; ++k)
                out[((size_t)y * w + x) * dim + k] =
                    (T)((at(hz, x, y - 1, k) + c * at(hz, x, y, k) + at(hz, x, y + 1, k) + d / 2) / d);
    return out;
}

TEST(SmallSmooth, ImpulseAndUniformExamples) {
    CGrayImage a, b;
    SetGray(a, 3, 3, {0, 0, 0, 0, 64, 0, 0, 0, 0});
    SetGray(b, 3, 3, {0, 0, 0, 0, 64, 0, 0, 0, 0});
    ASSERT_TRUE(Smooth161Gray(&a));
    ASSERT_TRUE(Smooth121Gray(&b));
    // For [1 2 1]/4, the horizontal centre row is 16, 32, 16. The vertical centre is (2*32 + 2) /
    // 4 = 16 and the corner is (16 + 2) / 4 = 4.
    EXPECT_EQ(Region(a), (std::vector<int>{1, 6, 1, 6, 36, 6, 1, 6, 1}));
    EXPECT_EQ(Region(b), (std::vector<int>{4, 8, 4, 8, 16, 8, 4, 8, 4}));
    uint8_t row[3] = {0, 64, 0}, hr[3];
    Smooth161RowByte(row, hr, 3);
    EXPECT_EQ(hr[0], 8);
    EXPECT_EQ(hr[1], 48);
    // A lone 1 gives (1 + 6*1 + 0) / 8 = 7 / 8, which truncates to 0. This shows the row kernel
    // does not round.
    const uint8_t one[3] = {1, 0, 0};
    Smooth161RowByte(one, hr, 3);
    EXPECT_EQ(hr[0], 0);

    CGrayImage u;
    ASSERT_TRUE(u.Allocate(5, 4, 1));
    // For uniform 255, the vertical sum is 8*255 + 4 = 2044, and 2044 / 8 = 255. Rounding
    // therefore cannot push a value past 255.
    std::memset(u.m_pData, 255, 20);
    ASSERT_TRUE(Smooth161Gray(&u));
    ASSERT_TRUE(Smooth121Gray(&u));
    for (int v : Region(u)) EXPECT_EQ(v, 255);

    CMultiChannelImage s;
    ASSERT_TRUE(s.Allocate(3, 3, 1));
    const int16_t in[9] = {-16, 0, 0, 0, 0, 0, 0, 0, 0};
    std::memcpy(s.m_pData, in, sizeof(in));
    ASSERT_TRUE(Smooth161Short(&s));
    // Traced with -16 at the corner: horizontal gives -112/8 = -14 and -16/8 = -2. Vertical gives
    // (-14 - 84 + 0 + 4)/8 = -94/8 = -11 and (-2 - 12 + 0 + 4)/8 = -1, truncated toward zero.
    const int16_t ex[9] = {-11, -1, 0, -1, 0, 0, 0, 0, 0};
    EXPECT_EQ(0, std::memcmp(s.m_pData, ex, sizeof(ex)));
}

TEST(SmallSmooth, HeightTwoAndRegionBorders) {
    CGrayImage a;
    SetGray(a, 2, 2, {10, 10, 90, 90});
    ASSERT_TRUE(Smooth161Gray(&a));
    // With height 2, row 0's clamped upper neighbour is itself, so it weighs 7 against row 1. That
    // gives (70 + 90 + 4) / 8 = 20 and (10 + 630 + 4) / 8 = 80.
    EXPECT_EQ(Region(a), (std::vector<int>{(7 * 10 + 90 + 4) / 8, 20, (10 + 7 * 90 + 4) / 8, 80}));

    CGrayImage r;
    RandomGray(r, 9, 7, 3);
    std::vector<uint8_t> before(r.m_pData, r.m_pData + 63);
    // Restricts the filter to a 5x4 region inside a 9x7 buffer.
    r.m_nLeft = 2;
    r.m_nRight = 7;
    r.m_nTop = 1;
    r.m_nBottom = 5;
    std::vector<uint8_t> inner;
    for (int y = 1; y < 5; ++y)
        for (int x = 2; x < 7; ++x) inner.push_back(before[y * 9 + x]);
    // The reference is computed on the region cut out on its own. Matching it shows edge clamping
    // happens at the region border and never reads the surrounding pixels.
    const std::vector<uint8_t> ref = NaiveSmooth<uint8_t>(inner, 5, 4, 1, 6, 8);
    ASSERT_TRUE(Smooth161Gray(&r));
    for (int y = 0; y < 7; ++y)
        for (int x = 0; x < 9; ++x) {
            const bool in = x >= 2 && x < 7 && y >= 1 && y < 5;
            // Pixels outside the region must keep their original bytes.
            EXPECT_EQ(r.m_pData[y * 9 + x], in ? ref[(y - 1) * 5 + x - 2] : before[y * 9 + x]) << x << "," << y;
        }
}

TEST(SmallSmooth, RandomImagesMatchTheNaiveReference) {
    std::mt19937 g(11);
    for (int rep = 0; rep < 20; ++rep) {
        // Widths 2..71, heights 2..21 and 1..3 channels for the short form.
        const int w = 2 + (int)(g() % 70), h = 2 + (int)(g() % 20), dim = 1 + (int)(g() % 3);
        CGrayImage a;
        RandomGray(a, w, h, rep);
        const std::vector<uint8_t> in(a.m_pData, a.m_pData + w * h);
        CGrayImage b;
        // Same seed as a, so a and b start identical and the single copy in covers both filters.
        RandomGray(b, w, h, rep);
        ASSERT_TRUE(Smooth161Gray(&a));
        ASSERT_TRUE(Smooth121Gray(&b));
        EXPECT_EQ(std::vector<uint8_t>(a.m_pData, a.m_pData + w * h), NaiveSmooth<uint8_t>(in, w, h, 1, 6, 8));
        EXPECT_EQ(std::vector<uint8_t>(b.m_pData, b.m_pData + w * h), NaiveSmooth<uint8_t>(in, w, h, 1, 2, 4));

        CMultiChannelImage s;
        ASSERT_TRUE(s.Allocate(w, h, dim));
        // Covers the full int16 range, so negative sums exercise truncation toward zero. Eight
        // times 32767 still fits in int.
        for (int i = 0; i < w * h * dim; ++i) s.m_pData[i] = (int16_t)((int)(g() % 65536) - 32768);
        const std::vector<int16_t> sin(s.m_pData, s.m_pData + w * h * dim);
        ASSERT_TRUE(Smooth161Short(&s));
        EXPECT_EQ(std::vector<int16_t>(s.m_pData, s.m_pData + w * h * dim),
                  NaiveSmooth<int16_t>(sin, w, h, dim, 6, 8));
    }
}

TEST(SmallSmooth, WithinOneOfOpenCvSepFilter) {
    CGrayImage a;
    RandomGray(a, 64, 48, 21);
    cv::Mat m(48, 64, CV_8UC1, a.m_pData);
    cv::Mat ref;
    const cv::Mat k = (cv::Mat_<float>(1, 3) << 0.125f, 0.75f, 0.125f);
    // A float kernel of 1/8, 6/8, 1/8 with a replicated border. OpenCV rounds once at the end,
    // while Smooth161Gray truncates the horizontal pass, so the two may differ by at most 1.
    cv::sepFilter2D(m.clone(), ref, CV_8U, k, k, cv::Point(-1, -1), 0, cv::BORDER_REPLICATE);
    ASSERT_TRUE(Smooth161Gray(&a));
    for (int i = 0; i < 64 * 48; ++i) EXPECT_NEAR(a.m_pData[i], ref.data[i], 1) << i;
}

TEST(SmallSmooth, RowKernels) {
    // Vertical [1 2 1]/4 with w = 4, n = 3: destination rows at offsets 0, 12 and 24.
    const uint8_t src[12] = {0, 4, 8, 12, 40, 40, 40, 40, 100, 100, 100, 100};
    uint8_t dst[28];
    // Filling with 0xEE marks every byte the kernel does not write.
    std::memset(dst, 0xEE, sizeof(dst));
    Smooth121VerticalByte(src, dst, 4, 3);
    // The top row clamps its upper neighbour to itself: (3*0 + 40) >> 2 = 10.
    const uint8_t r0[4] = {(3 * 0 + 40) >> 2, (12 + 40) >> 2, (24 + 40) >> 2, (36 + 40) >> 2};
    EXPECT_EQ(0, std::memcmp(dst, r0, 4));
    // Bytes between destination rows stay 0xEE, so only the first w bytes of each 12-byte row are
    // written.
    EXPECT_EQ(dst[4], 0xEE);
    EXPECT_EQ(dst[12], (0 + 80 + 100) >> 2);
    // Bottom row clamps downward: (40 + 3*100) >> 2 = 85.
    EXPECT_EQ(dst[24], (40 + 300) >> 2);
    const int16_t ss[6] = {-9, 3, 0, 0, 0, 0};
    int16_t sd[18];
    Smooth161VerticalShort(ss, sd, 2, 3);
    // (7*-9 + 0) / 8 = -7, truncated toward zero with no rounding term. sd[6] is the next
    // destination row, 3w further on.
    EXPECT_EQ(sd[0], -63 / 8);
    EXPECT_EQ(sd[6], -9 / 8);
    // Combine kernels: pointers move by 3w per output row, output rows packed.
    const uint8_t lines[3 * 2 * 3] = {8, 8, 16, 16, 0, 0, 1, 1, 1, 1, 1, 1, 255, 255, 255, 255, 255, 255};
    uint8_t out[4];
    Combine161RowsByte(SmoothRowSet8{lines, lines + 2, lines + 4}, out, 2, 2);
    // (8 + 6*16 + 0 + 4) >> 3 = 108 >> 3 = 13.
    EXPECT_EQ(out[0], (8 + 96 + 0 + 4) >> 3);
    // The second output row reads bytes 6..11, all 1: (1 + 6 + 1 + 4) >> 3 = 1.
    EXPECT_EQ(out[2], (1 + 6 + 1 + 4) >> 3);
    Combine121RowsByte(SmoothRowSet8{lines, lines + 2, lines + 4}, out, 2, 2);
    EXPECT_EQ(out[0], (8 + 32 + 0 + 2) >> 2);
    const int16_t sl[6] = {-8, -8, -1, -1, 0, 0};
    int16_t so[2];
    Combine161RowsShort(SmoothRowSet16{sl, sl + 2, sl + 4}, so, 2, 1);
    // (-8 - 6 + 0 + 4) / 8 = -10 / 8 = -1.
    EXPECT_EQ(so[0], (-8 - 6 + 4) / 8);
    Smooth161CombineRowsByte(SmoothRowSet8{lines, lines + 2, lines + 4}, out, 2);
    EXPECT_EQ(out[0], (8 + 96 + 0 + 4) >> 3);
}

TEST(DownSample, TableExamples) {
    CGrayImage s, o;
    SetGray(s, 3, 3, {10, 20, 30, 40, 50, 60, 70, 80, 90});
    ASSERT_TRUE(DownSample2xGray(&s, &o));
    // Odd sizes keep a partial last block averaged over the pixels present: (10+20+40+50)/4 = 30,
    // (30+60)/2 = 45, (70+80)/2 = 75, and 90 alone.
    EXPECT_EQ(Region(o), (std::vector<int>{30, 45, 75, 90}));
    ASSERT_TRUE(DownSample2xRawToGray(s.m_pData, &o, 3, 3));
    // The raw form outputs w/2 x h/2 and drops the odd last row and column, leaving only the 30.
    EXPECT_EQ(Region(o), (std::vector<int>{30}));
    SetGray(s, 2, 2, {1, 1, 1, 2});
    ASSERT_TRUE(DownSample2xGray(&s, &o));
    // 5 / 4 truncates to 1.
    EXPECT_EQ(Region(o), (std::vector<int>{1}));

    CMultiChannelImage m, mo;
    ASSERT_TRUE(m.Allocate(2, 2, 1));
    const int16_t v[4] = {-1, -2, -3, -4};
    std::memcpy(m.m_pData, v, sizeof(v));
    m.m_nMaxValue = 1023;
    m.m_nMinValue = -7;
    ASSERT_TRUE(DownSample2xShort(&m, &mo));
    // -10 / 4 = -2.5, truncated toward zero to -2.
    EXPECT_EQ(mo.m_pData[0], -2);
    // The output is expected to report bit depth 8 while carrying over the source's max and min.
    EXPECT_EQ(mo.m_nBitDepth, 8);
    EXPECT_EQ(mo.m_nMaxValue, 1023);
    EXPECT_EQ(mo.m_nMinValue, -7);
    CMultiChannelImage nine;
    ASSERT_TRUE(nine.Allocate(2, 2, 9));
    // Nine channels must be rejected.
    EXPECT_FALSE(DownSample2xShort(&nine, &mo));

    SetGray(s, 4, 1, {10, 20, 30, 41});
    ASSERT_TRUE(DownSample2xHorizontalGray(&s, &o));
    EXPECT_EQ(Region(o), (std::vector<int>{15, 35}));
    // A taller region leaves the reduction of its last row.
    SetGray(s, 4, 2, {10, 20, 30, 41, 0, 2, 4, 6});
    ASSERT_TRUE(DownSample2xHorizontalGray(&s, &o));
    // Both rows are reduced into one output row, so only the last row remains: (0+2)/2 = 1 and
    // (4+6)/2 = 5.
    EXPECT_EQ(Region(o), (std::vector<int>{1, 5}));

    // 6x4 gives the mean of columns 0..3; 7x4 adds the mean of 12 pixels of columns 4..6.
    ASSERT_TRUE(s.Allocate(7, 4, 1));
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 7; ++x) s.m_pData[y * 7 + x] = (uint8_t)(x < 4 ? 10 + y : 100 + 7 * x + y);
    ASSERT_TRUE(DownSample4xGray(&s, &o));
    int sum = 0;
    for (int y = 0; y < 4; ++y)
        for (int x = 4; x < 7; ++x) sum += 100 + 7 * x + y;
    // The first block is (10+11+12+13)*4/16 = 184/16 = 11. The three-column partial block is
    // divided by its 12 pixels.
    EXPECT_EQ(Region(o), (std::vector<int>{11, sum / 12}));
    s.m_nRight = 6;
    // With a region width of 6, the two leftover columns make no output.
    ASSERT_TRUE(DownSample4xGray(&s, &o));
    EXPECT_EQ(Region(o), (std::vector<int>{11}));
}

TEST(DownSample, OutputSizes) {
    struct Case {
        // Expected widths follow (w+1)/2, w/2, (w+1)/4 and (w+3)/4. For example, w = 7 gives 4, 3,
        // 2, 2, and w = 2 gives 1, 1, 0, 1.
        int w, g2, raw, q4, y4;
    } cases[] = {{5, 3, 2, 1, 2}, {6, 3, 3, 1, 2}, {7, 4, 3, 2, 2}, {8, 4, 4, 2, 2}, {2, 1, 1, 0, 1}};
    for (const Case& c : cases) {
        CGrayImage s, o;
        ASSERT_TRUE(s.Allocate(c.w, c.w, 1));
        std::memset(s.m_pData, 1, (size_t)c.w * c.w);
        ASSERT_TRUE(DownSample2xGray(&s, &o));
        EXPECT_EQ(o.m_nWidth, c.g2);
        EXPECT_EQ(o.m_nHeight, c.g2);
        ASSERT_TRUE(DownSample2xRawToGray(s.m_pData, &o, c.w, c.w));
        EXPECT_EQ(o.m_nWidth, c.raw);
        ASSERT_TRUE(DownSample2xHorizontalGray(&s, &o));
        EXPECT_EQ(o.m_nWidth, c.raw);
        EXPECT_EQ(o.m_nHeight, 1);
        ASSERT_TRUE(DownSample4xGray(&s, &o));
        EXPECT_EQ(o.m_nWidth, c.q4);
        CYUV420Image f;
        ASSERT_TRUE(f.AllocateSemiPlanar(c.w, c.w));
        ASSERT_TRUE(DownSample4xYToGray(&f, &o));
        EXPECT_EQ(o.m_nWidth, c.y4);
    }
}

TEST(DownSample, YToGrayRoundedMeans) {
    CYUV420Image f;
    ASSERT_TRUE(f.AllocateSemiPlanar(8, 8));
    std::memset(f.m_pY, 128, 64);
    CGrayImage o;
    ASSERT_TRUE(DownSample4xYToGray(&f, &o));
    EXPECT_EQ(Region(o), (std::vector<int>{128, 128, 128, 128}));

    ASSERT_TRUE(f.AllocateSemiPlanar(10, 10));
    f.m_nRight = f.m_nBottom = 5;  // 5x5 region inside a 10-wide plane
    std::mt19937 g(2);
    for (int i = 0; i < 100; ++i) f.m_pY[i] = (uint8_t)(g() & 255);
    // Into a destination whose region already measures 2x2: written there at its stride.
    CGrayImage d;
    ASSERT_TRUE(d.Allocate(4, 4, 1));
    std::memset(d.m_pData, 3, 16);
    d.m_nLeft = d.m_nTop = 1;
    d.m_nRight = d.m_nBottom = 3;
    // The 5x5 region gives a 2x2 result, written into d's existing 2x2 region at stride 4, which
    // is bytes 5, 6, 9 and 10.
    ASSERT_TRUE(DownSample4xYToGray(&f, &d));
    auto Y = [&](int x, int y) { return (int)f.m_pY[y * 10 + x]; };
    int s00 = 0, s10 = 0, s01 = 0;
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x) s00 += Y(x, y);
    for (int y = 0; y < 4; ++y) s10 += Y(4, y);
    for (int x = 0; x < 4; ++x) s01 += Y(x, 4);
    // A full 4x4 block rounds to the nearest value: (sum + 8) >> 4.
    EXPECT_EQ(d.m_pData[5], (s00 + 8) >> 4);
    EXPECT_EQ(d.m_pData[6], (s10 + 2) / 4);
    // Edge blocks average only the pixels present, rounded: a 1x4 block uses (sum + 2) / 4, and
    // the 1x1 corner is the pixel itself.
    EXPECT_EQ(d.m_pData[9], (s01 + 2) / 4);
    EXPECT_EQ(d.m_pData[10], Y(4, 4));
    // Bytes outside d's region keep their 3.
    EXPECT_EQ(d.m_pData[0], 3);
}

TEST(DownSample, NaiveAndOpenCvReferences) {
    std::mt19937 g(9);
    for (int rep = 0; rep < 12; ++rep) {
        const int w = 1 + (int)(g() % 41), h = 1 + (int)(g() % 23);
        CGrayImage s, o;
        RandomGray(s, w, h, rep + 100);
        ASSERT_TRUE(DownSample2xGray(&s, &o));
        for (int Y = 0; Y < (h + 1) / 2; ++Y)
            for (int X = 0; X < (w + 1) / 2; ++X) {
                int sum = 0, n = 0;
                // Partial blocks at odd edges average only the pixels present and truncate.
                for (int y = 2 * Y; y < std::min(2 * Y + 2, h); ++y)
                    for (int x = 2 * X; x < std::min(2 * X + 2, w); ++x) sum += s.m_pData[y * w + x], ++n;
                ASSERT_EQ(o.m_pData[Y * o.m_nStride + X], sum / n);
            }
        // Raw form on random data equals the per-pixel rule (the vectorised loop).
        ASSERT_TRUE(DownSample2xRawToGray(s.m_pData, &o, w, h));
        for (int Y = 0; Y < h / 2; ++Y)
            for (int X = 0; X < w / 2; ++X) {
                const uint8_t* p = s.m_pData + 2 * Y * w + 2 * X;
                // The raw output is packed at stride w/2.
                ASSERT_EQ(o.m_pData[Y * (w / 2) + X], (p[0] + p[1] + p[w] + p[w + 1]) >> 2);
            }
    }
    CGrayImage s, o;
    RandomGray(s, 64, 40, 5);
    ASSERT_TRUE(DownSample2xGray(&s, &o));
    cv::Mat ref;
    // INTER_AREA at exactly half size averages each 2x2 block but rounds, so it differs from
    // truncation by at most 1.
    cv::resize(cv::Mat(40, 64, CV_8UC1, s.m_pData), ref, cv::Size(32, 20), 0, 0, cv::INTER_AREA);
    for (int i = 0; i < 32 * 20; ++i) EXPECT_NEAR(o.m_pData[i], ref.data[i], 1);
}

TEST(DownSample, PyramidBuilders) {
    CGrayImage s;
    RandomGray(s, 10, 6, 1);
    CGrayImage lv[3];
    ASSERT_TRUE(BuildGrayPyramidRegion(&s, lv, 2, true));
    EXPECT_EQ(lv[0].m_nWidth, 10);
    EXPECT_EQ(lv[1].m_nWidth, 5);
    EXPECT_EQ(lv[1].m_nHeight, 3);
    // Each level takes ceil of half: 10x6, then 5x3, then 3x2.
    EXPECT_EQ(lv[2].m_nWidth, 3);
    EXPECT_EQ(lv[2].m_nHeight, 2);
    // Level 1 is the smoothed reduction of level 0.
    CGrayImage l1;
    ASSERT_TRUE(DownSample2xGray(&lv[0], &l1));
    ASSERT_TRUE(Smooth161Gray(&l1));
    // 15 bytes cover level 1's 5x3 pixels.
    EXPECT_EQ(0, std::memcmp(l1.m_pData, lv[1].m_pData, 15));

    // Level 0 as its own source: untouched, level 1 from its region.
    CGrayImage p[2];
    RandomGray(p[0], 10, 6, 2);
    const std::vector<uint8_t> before(p[0].m_pData, p[0].m_pData + 60);
    p[0].m_nLeft = 2;
    p[0].m_nRight = 9;
    // The region is 7 wide (columns 2..8), so level 1 is ceil(7/2) = 4 wide and ceil(6/2) = 3
    // tall.
    ASSERT_TRUE(BuildGrayPyramidRegion(&p[0], p, 1, false));
    EXPECT_EQ(std::vector<uint8_t>(p[0].m_pData, p[0].m_pData + 60), before);
    EXPECT_EQ(p[0].m_nLeft, 2);
    EXPECT_EQ(p[1].m_nWidth, 4);
    EXPECT_EQ(p[1].m_nHeight, 3);

    // The whole form ignores the region.
    CGrayImage q[2];
    // Same buffer as before, but the whole form uses the full 10x6.
    ASSERT_TRUE(BuildGrayPyramidWhole(&p[0], q, 1, false));
    EXPECT_EQ(q[0].m_nWidth, 10);
    EXPECT_EQ(q[1].m_nWidth, 5);
    EXPECT_EQ(std::vector<uint8_t>(q[0].m_pData, q[0].m_pData + 60), before);
}

}  // namespace

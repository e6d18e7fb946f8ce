// Format family predicates over every code, the V-plane view, the per-family plane fills (every
// byte of every plane, row padding included) and grey extraction from packed 4:4:4 and 12-bit
// Bayer sources against plain per-pixel models.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "motion/common/ComImage.h"

namespace {

// ---------------------------------------------------------------- family predicates
struct FamPredCase {
    const char* name;
    // Each predicate returns an int32; the check compares it exactly against 0 or 1, so any other
    // non-zero truth value would also fail.
    int32_t (*fn)(int32_t);
    std::vector<std::pair<int32_t, int32_t>> trueRanges;  // inclusive code ranges
};

// Codes run from -3 to 75, past the listed ranges on both sides, so every predicate must answer 0
// for negative codes and for codes above 59.
TEST(ImageFamilyTable, EveryPredicateOverEveryCode) {
    const FamPredCase cases[] = {
        {"isRgb", ComImage_isRgb, {{1, 3}}},
        {"isRgba", ComImage_isRgba, {{4, 15}}},
        {"isYuv", ComImage_isYuv, {{16, 36}}},
        {"isYuv422Packed", ComImage_isYuv422Packed, {{16, 23}}},
        {"isYuv422", ComImage_isYuv422, {{16, 25}}},
        {"isYvu422Semiplanar", ComImage_isYvu422Semiplanar, {{28, 28}}},
        {"isYuv420", ComImage_isYuv420, {{26, 27}}},
        {"isYvu420Semiplanar", ComImage_isYvu420Semiplanar, {{29, 29}}},
        {"isYuv444Packed", ComImage_isYuv444Packed, {{30, 35}}},
        {"isYuv444", ComImage_isYuv444, {{30, 36}}},
        {"isPlanarYuv", ComImage_isPlanarYuv, {{24, 24}, {26, 26}, {36, 36}}},
        {"isSemiplanarUv", ComImage_isSemiplanarUv, {{25, 25}, {27, 27}}},
        {"isSemiplanarVu", ComImage_isSemiplanarVu, {{28, 29}}},
        {"isYuv10Semiplanar", ComImage_isYuv10Semiplanar, {{37, 38}}},
        {"isYuv10Packed", ComImage_isYuv10Packed, {{39, 39}}},
        {"isBayer8", ComImage_isBayer8, {{40, 43}}},
        {"isBayer10", ComImage_isBayer10, {{44, 47}}},
        {"isBayer10Packed", ComImage_isBayer10Packed, {{48, 51}}},
        {"isBayer12", ComImage_isBayer12, {{52, 55}}},
        {"isBayer16", ComImage_isBayer16, {{56, 59}}},
        {"isBayerWide", ComImage_isBayerWide, {{44, 47}, {52, 59}}},
    };
    for (const FamPredCase& c : cases)
        for (int32_t f = -3; f <= 75; ++f) {
            // The expected answer starts at 0 and becomes 1 if the code lies in any inclusive
            // range; isPlanarYuv gives 1 at 26 and 0 at 25.
            int32_t want = 0;
            for (const auto& r : c.trueRanges)
                if (f >= r.first && f <= r.second) want = 1;
            ASSERT_EQ(c.fn(f), want) << c.name << " of " << f;
        }
}

// Shared base for the image tests: a 4 MiB byte vector is handed to ComHeap as its arena. The
// member initialiser runs before SetUp, so the buffer's data pointer is fixed by the time the heap
// is initialised.
struct FamFillFixture : ::testing::Test {
    std::vector<uint8_t> famFillBuf = std::vector<uint8_t>(4 << 20);
    ComHeap heap{};
    void SetUp() override {
        ASSERT_EQ(ComHeap_init(&heap, famFillBuf.data(), static_cast<uint32_t>(famFillBuf.size())), 0u);
    }
    // Each test destroys the images it built before teardown, and finalize is expected to return 0
    // at that point.
    void TearDown() override { EXPECT_EQ(ComHeap_finalize(&heap), 0u); }
};

// ---------------------------------------------------------------- V view
// The V view reads plane 2 at the sampling of the source format; checked by reading every pixel
// of the view against the parent's V samples written from their coordinates.
TEST_F(FamFillFixture, VViewReadsThePlaneTwoSamples) {
    struct Case {
        int32_t format;
        int xDiv, yDiv;  // chroma subsampling of plane 2
    };
    // Three planar layouts, each with its plane-2 subsampling: none, both axes halved, and only
    // the width halved.
    const Case cases[] = {{COM_FMT_YUV444_PLANAR, 1, 1}, {COM_FMT_YUV420_PLANAR, 2, 2}, {COM_FMT_YUV422_PLANAR, 2, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format);
        ComImage img, v;
        ComImage_construct(&img, &heap);
        ComImage_construct(&v, &heap);
        ASSERT_EQ(ComImage_create(&img, 22, 14, nullptr, c.format), 0u);
        // Chroma plane size rounds up: 22x14 at 4:2:0 gives 11x7, and at 4:2:2 gives 11x14.
        const int cw = (22 + c.xDiv - 1) / c.xDiv, chh = (14 + c.yDiv - 1) / c.yDiv;
        for (int y = 0; y < chh; ++y)
            for (int x = 0; x < cw; ++x) {
                // Each sample is derived from its own coordinates, truncated to a byte, so a read
                // from the wrong row or column almost always shows a different value.
                img.plane2[y * img.stride2 + x] = static_cast<uint8_t>(7 * x + 31 * y + 1);
                img.plane1[y * img.stride1 + x] = 0;  // a U view would read zeros
            }
        // For 4:2:0 this sub-rectangle maps to chroma origin (5/2, 3/2) = (2, 1) with a 6x4 view.
        // For 4:4:4 it stays at (5, 3) with a 12x8 view.
        const int x0 = 5, y0 = 3, w = 12, h = 8;
        ASSERT_EQ(ComImage_createVView(&v, &img, x0, y0, w, h), 0u);
        EXPECT_EQ(v.format, COM_FMT_UINT8);
        EXPECT_EQ(v.external, 1);
        // View width and height are the luma extent divided down with truncation, not rounded up
        // like the parent's chroma size.
        EXPECT_EQ(v.width, w / c.xDiv);
        EXPECT_EQ(v.height, h / c.yDiv);
        // The view keeps the parent's plane-2 stride and is flagged external, so it indexes
        // straight into the parent's samples.
        EXPECT_EQ(v.stride0, img.stride2);
        for (int y = 0; y < v.height; ++y)
            for (int x = 0; x < v.width; ++x)
                ASSERT_EQ(v.plane0[y * v.stride0 + x], static_cast<uint8_t>(7 * (x0 / c.xDiv + x) + 31 * (y0 / c.yDiv + y) + 1))
                    << x << "," << y;
        // An empty view has no plane; one reaching past the parent is refused.
        ASSERT_EQ(ComImage_createVView(&v, &img, 2, 2, 0, 4), 0u);
        EXPECT_EQ(v.plane0, nullptr);
        // 11 + 12 = 23 is wider than the 22-pixel parent, so this request is refused.
        EXPECT_EQ(ComImage_createVView(&v, &img, 11, 0, 12, 2), 0x80000001u);
        EXPECT_EQ(ComImage_createVView(nullptr, &img, 0, 0, 2, 2), 0x80000001u);
        ComImage_destroy(&v);
        ComImage_destroy(&img);
    }
    ComImage sp, v;
    ComImage_construct(&sp, &heap);
    ComImage_construct(&v, &heap);
    // Semiplanar chroma and non-YUV formats have no separate V plane to view, and they get a
    // different refusal status from the bad-argument cases.
    for (int32_t f : {COM_FMT_YUV420_SEMIPLANAR, COM_FMT_YUV422_SEMIPLANAR, COM_FMT_UINT8, COM_FMT_RGB888}) {
        ASSERT_EQ(ComImage_create(&sp, 8, 8, nullptr, f), 0u);
        EXPECT_EQ(ComImage_createVView(&v, &sp, 0, 0, 4, 4), 0x80000010u) << f;
    }
    ComImage_destroy(&v);
    ComImage_destroy(&sp);
}

// ---------------------------------------------------------------- plane fills
// Each plane of an external image gets a padded stride and a canary; the model says, per plane,
// how many rows and how many repetitions of which byte pattern the fill writes from the start of
// each row. Every other byte must keep the canary.
struct FamFillPlaneWant {
    // Number of leading rows of the plane the fill writes.
    int rows;
    // Repetitions of the pattern at the start of each written row.
    int count;
    std::vector<uint8_t> pattern;
};
struct FamFillCase {
    const char* name;
    int32_t format;
    int bytesPerPixel[3];  // widest element of each plane, to size the rows (0: no plane)
    // Invokes the fill under test on the laid-out image; its status must be 0.
    std::function<uint32_t(ComImage*)> fill;
    // Per-plane model for a w x h image, indexed by plane number.
    std::function<std::vector<FamFillPlaneWant>(int w, int h)> want;
};

// Splits each 16-bit value low byte first, so 0xA1B2 becomes {0xB2, 0xA1}.
std::vector<uint8_t> famLe16(std::initializer_list<uint16_t> v) {
    std::vector<uint8_t> out;
    for (uint16_t x : v) {
        out.push_back(static_cast<uint8_t>(x & 0xFF));
        out.push_back(static_cast<uint8_t>(x >> 8));
    }
    return out;
}

TEST_F(FamFillFixture, FillsWriteTheirPatternAndNothingElse) {
    const FamFillCase cases[] = {
        {"fill16", COM_FMT_UINT16, {2, 0, 0}, [](ComImage* i) { return ComImage_fill16(i, 0xA1B2); },
         [](int w, int h) { return std::vector<FamFillPlaneWant>{{h, w, famLe16({0xA1B2})}}; }},
        {"fill88", COM_FMT_UINT88, {2, 0, 0}, [](ComImage* i) { return ComImage_fill88(i, 0x11, 0x22); },
         [](int w, int h) { return std::vector<FamFillPlaneWant>{{h, w, {0x11, 0x22}}}; }},
        {"fill1616", COM_FMT_UINT1616, {4, 0, 0}, [](ComImage* i) { return ComImage_fill1616(i, 0x0102, 0xF0E0); },
         [](int w, int h) { return std::vector<FamFillPlaneWant>{{h, w, famLe16({0x0102, 0xF0E0})}}; }},
        {"fill24", COM_FMT_RGB888, {3, 0, 0}, [](ComImage* i) { return ComImage_fill24(i, 9, 8, 7); },
         [](int w, int h) { return std::vector<FamFillPlaneWant>{{h, w, {9, 8, 7}}}; }},
        {"fillYuv420Semiplanar", COM_FMT_YUV420_SEMIPLANAR, {1, 2, 0},
         [](ComImage* i) { return ComImage_fillYuv420Semiplanar(i, 16, 40, 200); },
         [](int w, int h) {
             // Interleaved chroma covers half the rows and half the columns, both rounded up. At
             // 7x6 that is 3 rows of 4 pairs, so 8 bytes of 40, 200 repeated per row.
             return std::vector<FamFillPlaneWant>{{h, w, {16}}, {(h + 1) / 2, (w + 1) / 2, {40, 200}}};
         }},
        {"fillYuv422Planar", COM_FMT_YUV422_PLANAR, {1, 1, 1},
         [](ComImage* i) { return ComImage_fillYuv422Planar(i, 50, 60, 70); },
         [](int w, int h) {
             // 4:2:2 planar keeps every row but halves the width, rounding up.
             return std::vector<FamFillPlaneWant>{{h, w, {50}}, {h, (w + 1) / 2, {60}}, {h, (w + 1) / 2, {70}}};
         }},
        {"fillYuv422Semiplanar", COM_FMT_YVU422_SEMIPLANAR, {1, 2, 0},
         [](ComImage* i) { return ComImage_fillYuv422Semiplanar(i, 3, 4, 5); },
         [](int w, int h) { return std::vector<FamFillPlaneWant>{{h, w, {3}}, {h, (w + 1) / 2, {4, 5}}}; }},
        {"fillYuv444Planar", COM_FMT_YUV444_PLANAR, {1, 1, 1},
         [](ComImage* i) { return ComImage_fillYuv444Planar(i, 1, 2, 3); },
         [](int w, int h) { return std::vector<FamFillPlaneWant>{{h, w, {1}}, {h, w, {2}}, {h, w, {3}}}; }},
        {"fillYuv16Semiplanar", COM_FMT_YUV10B420_SEMIPLANAR, {2, 4, 0},
         [](ComImage* i) { return ComImage_fillYuv16Semiplanar(i, 0x03FF, 0x0200, 0x0155); },
         [](int w, int h) {
             // In the 16-bit semiplanar layout each luma sample takes 2 bytes and each chroma pair
             // takes 4, all little-endian.
             return std::vector<FamFillPlaneWant>{{h, w, famLe16({0x03FF})},
                                                  {(h + 1) / 2, (w + 1) / 2, famLe16({0x0200, 0x0155})}};
         }},
    };
    const uint8_t canary = 0xEE;
    // Odd sizes exercise the chroma rounding. The 0x3 and 4x0 sizes must leave every byte as
    // canary.
    const int sizes[][2] = {{5, 3}, {1, 1}, {8, 4}, {7, 6}, {0, 3}, {4, 0}};
    for (const FamFillCase& c : cases)
        for (const auto& sz : sizes) {
            const int w = sz[0], h = sz[1];
            SCOPED_TRACE(std::string(c.name) + " " + std::to_string(w) + "x" + std::to_string(h));
            // Rows of the image plus two spare rows, each with 7 spare bytes.
            std::vector<std::vector<uint8_t>> mem(3);
            int strides[3] = {0, 0, 0};
            uint8_t* ptr[3] = {nullptr, nullptr, nullptr};
            for (int p = 0; p < 3; ++p) {
                if (!c.bytesPerPixel[p]) continue;
                // The stride leaves one spare pixel plus 7 spare bytes per row. For fill24 at 5x3
                // it is 3*6+7 = 25, and bytes 15..24 of each row must stay canary.
                strides[p] = c.bytesPerPixel[p] * (w + 1) + 7;
                // Two extra rows beyond the image height catch writes past the last row.
                mem[p].assign(static_cast<size_t>(strides[p]) * (h + 2), canary);
                ptr[p] = mem[p].data();
            }
            ComImage img;
            ComImage_construct(&img, &heap);
            // Planes the format lacks get a null pointer and stride 0.
            ComImagePlanes pl = {{ptr[0], ptr[1], ptr[2]}, {strides[0], strides[1], strides[2]}};
            ASSERT_EQ(ComImage_setLayout(&img, w, h, &pl, c.format), 0u);
            ASSERT_EQ(c.fill(&img), 0u);
            // An empty image expects no plane entries at all, so every byte is expected to be
            // canary.
            std::vector<FamFillPlaneWant> want = (w > 0 && h > 0) ? c.want(w, h) : std::vector<FamFillPlaneWant>{};
            for (int p = 0; p < 3; ++p) {
                if (!c.bytesPerPixel[p]) continue;
                for (int r = 0; r < h + 2; ++r)
                    for (int b = 0; b < strides[p]; ++b) {
                        uint8_t expect = canary;
                        // Inside the written rows, the first count*len bytes follow the pattern
                        // cyclically: for fill24 at width 5, bytes 0..14 read 9, 8, 7 repeated.
                        // Everything else must be canary.
                        if (p < static_cast<int>(want.size()) && r < want[p].rows) {
                            const FamFillPlaneWant& pw = want[p];
                            const int len = static_cast<int>(pw.pattern.size());
                            if (b < pw.count * len) expect = pw.pattern[b % len];
                        }
                        ASSERT_EQ(mem[p][static_cast<size_t>(r) * strides[p] + b], expect)
                            << "plane " << p << " row " << r << " byte " << b;
                    }
            }
            ComImage_destroy(&img);
        }
}

// ---------------------------------------------------------------- grey extraction
// Source value of a packed 4:4:4 pixel: the Y byte, whose position each format names by the place
// of its letter Y.
int famYuv444YPos(int32_t f) {
    // Entries follow codes 30..35 in order, and the function only accepts codes in that range.
    // Code 32, "UYV", yields a Y position of 1.
    const char* names[6] = {"YUV", "YVU", "UYV", "VYU", "UVY", "VUY"};
    return static_cast<int>(strchr(names[f - 30], 'Y') - names[f - 30]);
}

// Grey value of one output pixel from packed 4:4:4 at a factor; the general factor takes one
// sample, factor 2 the diagonal pair, factors 3 and 4 four samples two apart.
int famYuv444Model(const std::vector<uint8_t>& m, int stride, int32_t f, const int32_t* rect, int s, int x, int y) {
    // Packed 4:4:4 uses 3 bytes per pixel, so the Y byte of pixel (X, Y) sits at row Y, offset 3X
    // plus the format's Y position.
    auto L = [&](int X, int Y) { return static_cast<int>(m[static_cast<size_t>(Y) * stride + 3 * X + famYuv444YPos(f)]); };
    const int X0 = rect[0], Y0 = rect[1];
    if (s == 1) return L(X0 + x, Y0 + y);
    // Factor 2 averages the top-left and bottom-right samples of each 2x2 block, truncating the
    // mean.
    if (s == 2) return (L(X0 + 2 * x, Y0 + 2 * y) + L(X0 + 2 * x + 1, Y0 + 2 * y + 1)) / 2;
    if (s == 3 || s == 4) {
        const int X = X0 + s * x, Y = Y0 + s * y;
        // Factors 3 and 4 both take the four samples at offsets 0 and 2 from the block origin and
        // truncate their mean.
        return (L(X, Y) + L(X + 2, Y) + L(X, Y + 2) + L(X + 2, Y + 2)) / 4;
    }
    // Any other factor, including a negative one, takes the single sample at origin plus factor
    // times index.
    return L(X0 + s * x, Y0 + s * y);
}

struct FamGrayFixture : FamFillFixture {
    // One output image is constructed per test and rewritten by every conversion in it.
    ComImage out{};
    void SetUp() override {
        FamFillFixture::SetUp();
        ComImage_construct(&out, &heap);
    }
    void TearDown() override {
        ComImage_destroy(&out);
        FamFillFixture::TearDown();
    }
    // Wraps caller memory as a one-plane image of the given format and stride. EXPECT is used
    // because gtest ASSERT only works in functions returning void.
    ComImage external(std::vector<uint8_t>& mem, int w, int h, int32_t f, int stride) {
        ComImage s;
        ComImage_construct(&s, &heap);
        ComImagePlanes p = {{mem.data(), nullptr, nullptr}, {stride, 0, 0}};
        EXPECT_EQ(ComImage_setLayout(&s, w, h, &p, f), 0u);
        return s;
    }
};

TEST_F(FamGrayFixture, Yuv444PackedAgainstModel) {
    std::mt19937 rng(4441);
    // Five padding bytes per row mean any code that assumes a stride of 3*w reads the wrong row.
    const int w = 23, h = 17, stride = 3 * w + 5;
    std::vector<uint8_t> m(static_cast<size_t>(stride) * h);
    for (auto& b : m) b = static_cast<uint8_t>(rng());
    struct Case {
        int32_t rect[4];
        int scale;
    };
    // The -2 case walks backwards from (20, 14). W = (-1-20)/-2 = 10 and H = (-1-14)/-2 = 7, so
    // the model reads from X = 20 down to 2. The last case is a 0x4 rectangle.
    const Case cases[] = {{{0, 0, 23, 17}, 1}, {{3, 2, 20, 15}, 1}, {{1, 1, 22, 16}, 2}, {{0, 3, 21, 17}, 3},
                          {{2, 0, 23, 17}, 4}, {{1, 2, 23, 17}, 5}, {{20, 14, -1, -1}, -2}, {{5, 5, 5, 9}, 1}};
    for (int32_t f = 30; f <= 35; ++f)
        for (const Case& c : cases) {
            SCOPED_TRACE(std::to_string(f) + " scale " + std::to_string(c.scale));
            ComImage s = external(m, w, h, f, stride);
            // Through the dispatcher and directly: the same result.
            for (int direct = 0; direct < 2; ++direct) {
                const uint32_t st = direct ? ComImage_scaleGrayFromYuv444Packed(&out, &s, c.rect, c.scale)
                                           : ComImage_convert(&out, &s, c.rect, c.scale);
                ASSERT_EQ(st, 0u);
                // Output size is the rectangle extent divided by the factor with truncation.
                // {0,3,21,17} at factor 3 gives 7x4.
                const int W = (c.rect[2] - c.rect[0]) / c.scale, H = (c.rect[3] - c.rect[1]) / c.scale;
                ASSERT_EQ(out.format, COM_FMT_UINT8);
                ASSERT_EQ(out.width, W);
                ASSERT_EQ(out.height, H);
                for (int y = 0; y < H; ++y)
                    for (int x = 0; x < W; ++x)
                        ASSERT_EQ(out.plane0[y * out.stride0 + x], famYuv444Model(m, stride, f, c.rect, c.scale, x, y))
                            << x << "," << y;
            }
        }
    // Outside the family the converter refuses.
    ComImage s = external(m, w, h, 29, stride);
    int32_t r[4] = {0, 0, 4, 4};
    EXPECT_EQ(ComImage_scaleGrayFromYuv444Packed(&out, &s, r, 1), 0x80000001u);
    // A factor of 0 is refused as well.
    EXPECT_EQ(ComImage_scaleGrayFromYuv444Packed(&out, &s, r, 0), 0x80000001u);
}

// 12-bit Bayer in 16-bit words: green sites only, mean >> 4 kept as its low 8 bits. Returns -1
// where the model would read outside the source (those pixels are not compared).
int famBayer12Model(const std::vector<uint16_t>& m, int w, int h, int32_t f, const int32_t* rect, int s, int x,
                    int y) {
    // A site is green when X+Y+phase is even. With phase 1, (0,0) is not green.
    const int phase = (f == 52 || f == 55) ? 1 : 0;  // RGGB and BGGR start on a non-green site
    auto green = [&](int X, int Y) { return ((X + Y + phase) & 1) == 0; };
    bool outside = false;
    auto S = [&](int X, int Y) -> long {
        if (X < 0 || Y < 0 || X >= w || Y >= h) {
            outside = true;
            return 0;
        }
        return m[static_cast<size_t>(Y) * w + X];
    };
    // Green sites alternate along a row, so exactly one of X and X+1 is green.
    auto greenOf = [&](int X, int Y) { return green(X, Y) ? S(X, Y) : S(X + 1, Y); };  // among X, X + 1
    // Keeps bits 4..11 of the value, so samples above 12 bits wrap: 0x1234 gives 0x23. A read
    // outside the source marks the whole pixel as skipped.
    auto out8 = [&](long v) { return outside ? -1 : static_cast<int>((v >> 4) & 0xFF); };
    const int X0 = rect[0], Y0 = rect[1];
    if (s == 1) {
        // Columns are handled in pairs: outputs x = 0 and 1 both read the green of the pair
        // starting at X0, so the width stays full while each green is repeated.
        const int Xp = X0 + 2 * (x / 2);
        return out8(greenOf(Xp, Y0 + y));
    }
    const int X = X0 + s * x, Y = Y0 + s * y;
    // Factor 2 averages the greens of row Y and row Y+1 at column X.
    if (s == 2) return out8((greenOf(X, Y) + greenOf(X, Y + 1)) >> 1);
    if (s == 3) {
        // If the block origin is green, the four corner greens two apart are used; otherwise it is
        // the diamond of greens around (X+1, Y+1).
        long sum = green(X, Y) ? S(X, Y) + S(X + 2, Y) + S(X, Y + 2) + S(X + 2, Y + 2)
                               : S(X + 1, Y) + S(X, Y + 1) + S(X + 2, Y + 1) + S(X + 1, Y + 2);
        return out8(sum >> 2);
    }
    if (s == 4) {
        // Factor 4 first steps to the row's green column and then takes the corners two apart.
        const int Xg = green(X, Y) ? X : X + 1;
        return out8((S(Xg, Y) + S(Xg + 2, Y) + S(Xg, Y + 2) + S(Xg + 2, Y + 2)) >> 2);
    }
    // Larger factors average every green in the s x s block, shifting each by 4 before dividing by
    // the count, and return 0 if the block holds no green.
    long sum = 0, count = 0;
    for (int yy = Y; yy < Y + s; ++yy)
        for (int xx = X; xx < X + s; ++xx)
            if (green(xx, yy)) sum += S(xx, yy), ++count;
    if (outside) return -1;
    return count ? static_cast<int>(((sum >> 4) / count) & 0xFF) : 0;
}

TEST_F(FamGrayFixture, Bayer12GreenSitesAgainstModel) {
    std::mt19937 rng(1212);
    // Stride is exactly two bytes per sample, so rows have no padding.
    const int w = 26, h = 19, stride = 2 * w;
    std::vector<uint16_t> samples(static_cast<size_t>(w) * h);
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<uint16_t>(i % 7 == 0 ? rng() : rng() & 0x0FFF);  // some above 12 bits
    std::vector<uint8_t> m(static_cast<size_t>(stride) * h);
    for (size_t i = 0; i < samples.size(); ++i) {
        // Samples are stored little-endian, low byte first.
        m[2 * i] = static_cast<uint8_t>(samples[i] & 0xFF);
        m[2 * i + 1] = static_cast<uint8_t>(samples[i] >> 8);
    }
    struct Case {
        int32_t rect[4];
        int scale;
    };
    const Case cases[] = {{{0, 0, 26, 19}, 1}, {{1, 1, 21, 18}, 1}, {{0, 0, 26, 19}, 2}, {{3, 1, 25, 18}, 2},
                          {{0, 0, 26, 19}, 3}, {{1, 2, 25, 19}, 3}, {{0, 0, 26, 19}, 4}, {{3, 1, 26, 18}, 4},
                          {{0, 0, 26, 19}, 5}, {{1, 1, 25, 19}, 6}};
    // Counts the pixels actually compared, so skipped edge pixels cannot quietly hollow out the
    // test.
    int compared = 0;
    for (int32_t f = 52; f <= 55; ++f)
        for (const Case& c : cases) {
            SCOPED_TRACE(std::to_string(f) + " scale " + std::to_string(c.scale));
            ComImage s = external(m, w, h, f, stride);
            for (int direct = 0; direct < 2; ++direct) {
                const uint32_t st = direct ? ComImage_scaleGrayFromBayer12(&out, &s, c.rect, c.scale)
                                           : ComImage_convert(&out, &s, c.rect, c.scale);
                ASSERT_EQ(st, 0u);
                const int W = (c.rect[2] - c.rect[0]) / c.scale, H = (c.rect[3] - c.rect[1]) / c.scale;
                ASSERT_EQ(out.width, W);
                ASSERT_EQ(out.height, H);
                for (int y = 0; y < H; ++y)
                    for (int x = 0; x < W; ++x) {
                        const int want = famBayer12Model(samples, w, h, f, c.rect, c.scale, x, y);
                        if (want < 0) continue;
                        ++compared;
                        ASSERT_EQ(out.plane0[y * out.stride0 + x], want) << x << "," << y;
                    }
            }
        }
    EXPECT_GT(compared, 4000);
    // Other Bayer depths are refused by this converter.
    ComImage s = external(m, w, h, COM_FMT_BAYER16_RGGB, stride);
    int32_t r[4] = {0, 0, 4, 4};
    EXPECT_EQ(ComImage_scaleGrayFromBayer12(&out, &s, r, 1), 0x80000001u);
    // A null output image is refused with the same status.
    EXPECT_EQ(ComImage_scaleGrayFromBayer12(nullptr, &s, r, 1), 0x80000001u);
}

}  // namespace

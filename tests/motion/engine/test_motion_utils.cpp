/*
 * Tests the motion-engine utility layer against independent references: the property readers, the
 * format names, the random facade, the sort family, frame-file round trips, rectangle-border
 * clearing and the block warps. The random facade is checked draw by draw against a separately
 * seeded common-runtime generator and formulas written out here. The warp tests build random
 * images on a private heap, flatten their visible samples with Samples, and compare them with
 * Reference, a per-pixel nearest-sample model whose position callback each test supplies; the
 * homography test also checks against OpenCV. The facade tests share its global state, including a
 * cached Gaussian half-pair, so one test can see what an earlier one left behind.
 */
#include <gtest/gtest.h>

#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>
#include <string.h>

#include "motion/common/ComHeap.h"
#include "motion/common/ComImage.h"
#include "motion/common/ComRandom.h"
#include "motion/engine/MotionUtils.h"
#include "platform/testing/PlatformTestHooks.h"

namespace {

// Clearing all properties first and last keeps values from other tests out of these reads and
// keeps these out of later tests.
TEST(MotionUtilsProperties, ReadersConvertAndRefuse) {
    PlatformPropertyClearAll();
    int32_t i = 77;
    // i starts at 77 so the next check proves the reader wrote a zero instead of leaving the
    // output untouched.
    EXPECT_EQ(MotionUtils_getPropertyInt("test.talvik.unset", &i), 0u);
    EXPECT_EQ(i, 0);  // an unset property reads as 0
    PlatformPropertySet("test.talvik.i", "42abc");
    PlatformPropertySet("test.talvik.big", "-9000000000");
    PlatformPropertySet("test.talvik.f", "2.5");
    PlatformPropertySet("test.talvik.s", "hello world");
    // "42abc" reads as 42 with success: the trailing letters are ignored, not refused.
    EXPECT_EQ(MotionUtils_getPropertyInt("test.talvik.i", &i), 0u);
    EXPECT_EQ(i, 42);
    int64_t l = 0;
    // -9000000000 is below INT32_MIN, so only the 64-bit reader can return it exactly.
    EXPECT_EQ(MotionUtils_getPropertyInt64("test.talvik.big", &l), 0u);
    EXPECT_EQ(l, -9000000000LL);
    float f = 0;
    double d = 0;
    EXPECT_EQ(MotionUtils_getPropertyFloat("test.talvik.f", &f), 0u);
    EXPECT_EQ(MotionUtils_getPropertyDouble("test.talvik.f", &d), 0u);
    EXPECT_EQ(f, 2.5f);
    EXPECT_EQ(d, 2.5);
    // The call passes no buffer size, so the buffer must be large enough for the stored value plus
    // its terminator.
    char s[92] = {0};
    EXPECT_EQ(MotionUtils_getPropertyString("test.talvik.s", s), 0u);
    EXPECT_STREQ(s, "hello world");
    // A null name or a null output both give the refusal code 0x80000001.
    EXPECT_EQ(MotionUtils_getPropertyInt(nullptr, &i), 0x80000001u);
    EXPECT_EQ(MotionUtils_getPropertyInt("x", nullptr), 0x80000001u);
    EXPECT_EQ(MotionUtils_getPropertyString("x", nullptr), 0x80000001u);
    PlatformPropertyClearAll();
}

TEST(MotionUtilsFormats, NamesAndVersion) {
    // Codes 0, 90 and -3 fall outside the named range and give "NONE"; 89 is the last named code.
    EXPECT_STREQ(MotionUtils_getFormatName(0), "NONE");
    EXPECT_STREQ(MotionUtils_getFormatName(90), "NONE");
    EXPECT_STREQ(MotionUtils_getFormatName(-3), "NONE");
    EXPECT_STREQ(MotionUtils_getFormatName(89), "LAB");
    EXPECT_STREQ(MotionUtils_getFormatName(1), "UINT8");
    EXPECT_STREQ(MotionUtils_getFormatName(48), "YUV420_SEMIPLANAR");
    EXPECT_STREQ(MotionUtils_getFormatName(49), "YVU420_SEMIPLANAR");
    EXPECT_STREQ(MotionUtils_getFormatName(62), "YUV10B_PACKED_LE_420S");
    EXPECT_STREQ(MotionUtils_getFormatName(88), "HSV");
    // Compared exactly, so any change to the version string must be mirrored here.
    EXPECT_STREQ(MotionUtils_getVersion(), "Talvik Internal Utils Ver.1.2.3 2021/02/01");
}

// A reference generator of the common runtime on its own heap.
struct RefGenerator {
    // block is declared before heap, so it is built first and its storage exists when the
    // constructor body hands it to ComHeap_init.
    std::vector<uint8_t> block = std::vector<uint8_t>(65536);
    ComHeap heap{};
    ComRandom rng{};
    explicit RefGenerator(uint32_t seed) {
        // The order is required: heap, then generator construction on that heap, then seeding.
        EXPECT_EQ(ComHeap_init(&heap, block.data(), (uint32_t)block.size()), 0u);
        EXPECT_EQ(ComRandom_construct(&rng, &heap), 0u);
        EXPECT_EQ(ComRandom_init(&rng, seed), 0u);
    }
    // The generator is destroyed in the destructor body, before the members and so before the
    // block vector that backs its heap.
    ~RefGenerator() { ComRandom_destroy(&rng); }
    // Each call consumes one 32-bit output, so the reference advances in the same steps the facade
    // must.
    uint32_t operator()() { return ComRandom_nextU32(&rng); }
};

TEST(MotionRandomFacade, ValuesFollowTheGenerator) {
    // The facade's draws are the formulas over consecutive outputs of a generator seeded alike.
    ASSERT_EQ(MotionRandom_seed(5489u), 0u);
    RefGenerator ref(5489u);
    EXPECT_EQ(MotionRandom_nextU32(), ref());
    uint32_t z = ref();
    // nextFloat keeps the top 24 bits and scales by 2^-24: z >> 8 = 16777215 gives
    // 16777215/16777216, just below 1.
    EXPECT_EQ(MotionRandom_nextFloat(), (float)(z >> 8) * (1.0f / 16777216.0f));
    z = ref();
    // The closed variant divides by 2^24 - 1 in double, so the same top value gives exactly 1.0.
    EXPECT_EQ(MotionRandom_nextFloatClosed(), (float)((z >> 8) / 16777215.0));
    uint32_t a = ref(), b = ref();
    // Two outputs build a 53-bit fraction: 27 bits of a (a >> 5) times 2^26, plus the top 26 bits
    // of b, over 2^53.
    EXPECT_EQ(MotionRandom_nextDouble(),
              ((a >> 5) * 67108864.0 + (b >> 6)) / 9007199254740992.0);
    a = ref();
    b = ref();
    // All 64 bits of two outputs are used: a * 2^32 + b over 2^64, which stays in [0, 1).
    EXPECT_EQ(MotionRandom_nextLongDouble(),
              ((long double)a * 4294967296.0L + b) / 18446744073709551616.0L);
    uint32_t seed = 99;
    // seedFrom reads the seed through the pointer and must match a plain seed of 99.
    ASSERT_EQ(MotionRandom_seedFrom(&seed), 0u);
    RefGenerator ref99(99u);
    EXPECT_EQ(MotionRandom_nextU32(), ref99());
    EXPECT_EQ(MotionRandom_seedFrom(nullptr), 0x80000001u);
}

TEST(MotionRandomFacade, RangesAndGaussianCache) {
    ASSERT_EQ(MotionRandom_seed(1u), 0u);
    // Equal bounds return that bound, and reversed bounds (9, 3) return the first argument rather
    // than failing.
    EXPECT_EQ(MotionRandom_uniformInt(5, 5), 5);
    EXPECT_EQ(MotionRandom_uniformInt(9, 3), 9);
    EXPECT_EQ(MotionRandom_uniformIntFast(7, 7), 7);
    for (int i = 0; i < 2000; ++i) {
        // Both integer forms draw from the half-open range [lo, hi).
        int32_t v = MotionRandom_uniformInt(-3, 4);
        EXPECT_GE(v, -3);
        EXPECT_LT(v, 4);
        int32_t w = MotionRandom_uniformIntFast(10, 13);
        EXPECT_GE(w, 10);
        EXPECT_LT(w, 13);
        // The span hi - lo is 2^32 - 1, past int32; the check confirms the exclusive upper end
        // still holds.
        int32_t x = MotionRandom_uniformInt(INT32_MIN, INT32_MAX);  // the full-width range ends
        EXPECT_LT(x, INT32_MAX);
        double c = MotionRandom_nextDoubleClosed();
        EXPECT_GE(c, 0.0);
        EXPECT_LE(c, 1.0);
        long double q = MotionRandom_nextLongDouble();
        EXPECT_GE(q, 0.0L);
        EXPECT_LT(q, 1.0L);
    }
    // Draws come in pairs: the second of a pair is the cached value scaled by its own sigma.
    ASSERT_EQ(MotionRandom_seed(77u), 0u);
    // g1 opens a fresh pair only if no half-sample is already cached on entry.
    double g1 = MotionRandom_gaussian(0.0, 1.0);
    // g2 is the cached half of g1's pair, placed with mean 10 and sigma 2.
    double g2 = MotionRandom_gaussian(10.0, 2.0);
    // g2 used up the cached half, so after this reseed h1 draws the same pair again and h2 returns
    // the same cached value at unit scale.
    ASSERT_EQ(MotionRandom_seed(77u), 0u);
    double h1 = MotionRandom_gaussian(0.0, 1.0);
    double h2 = MotionRandom_gaussian(0.0, 1.0);
    EXPECT_EQ(g1, h1);
    EXPECT_EQ(g2, h2 * 2.0 + 10.0);
    // Moments of many samples.
    double sum = 0, sum2 = 0;
    // With sigma 0.5 the standard error of the mean over 20000 samples is about 0.0035, so the
    // 0.02 tolerance is near six standard errors.
    const int n = 20000;
    for (int i = 0; i < n; ++i) {
        double g = MotionRandom_gaussian(3.0, 0.5);
        sum += g;
        // The spread is taken about the known mean 3.0, not the sample mean.
        sum2 += (g - 3.0) * (g - 3.0);
    }
    EXPECT_NEAR(sum / n, 3.0, 0.02);
    EXPECT_NEAR(std::sqrt(sum2 / n), 0.5, 0.02);
}

// Seeding restarts the generator only: a second normal sample cached before the seed is still the
// next one returned. The polar method written here from consecutive generator outputs: u, v from
// two doubles each, s = u^2 + v^2 in (0, 1), f = sqrt(-2 ln s / s); the call returns v f and
// caches u f.
TEST(MotionRandomFacade, SeedKeepsTheCachedGaussian) {
    RefGenerator ref(2024u);
    // Repeats the facade's 53-bit double formula over two consecutive outputs.
    auto refDouble = [&] {
        const uint32_t a = ref(), b = ref();
        return ((a >> 5) * 67108864.0 + (b >> 6)) / 9007199254740992.0;
    };
    double u, v, q;
    // The rejection loop consumes reference outputs in pairs of doubles until s lies strictly
    // inside (0, 1), keeping the reference in step with the facade's draws.
    do {
        u = 2 * refDouble() - 1;
        v = 2 * refDouble() - 1;
        q = u * u + v * v;
    } while (!(q > 0 && q < 1));
    const double f = std::sqrt(-2 * std::log(q) / q);
    // A sample cached by an earlier test would come first: the second try then draws afresh.
    bool fresh = false;
    for (int attempt = 0; attempt < 2 && !fresh; ++attempt) {
        ASSERT_EQ(MotionRandom_seed(2024u), 0u);
        // The expected value places v f at mean 1 and sigma 3; the 1e-12 tolerance allows for
        // rounding.
        fresh = std::fabs(MotionRandom_gaussian(1.0, 3.0) - (v * f * 3.0 + 1.0)) < 1e-12;
    }
    ASSERT_TRUE(fresh);
    // The pair's other half is cached; a new seed leaves it there.
    ASSERT_EQ(MotionRandom_seed(2024u), 0u);
    EXPECT_NEAR(MotionRandom_gaussian(-4.0, 0.5), u * f * 0.5 - 4.0, 1e-12);
    // With the cache used up, the reseeded generator gives the first pair again.
    EXPECT_NEAR(MotionRandom_gaussian(0.0, 1.0), v * f, 1e-12);
    // Returning v f again means u f is cached once more, so this call takes it without drawing.
    EXPECT_NEAR(MotionRandom_gaussian(0.0, 1.0), u * f, 1e-12);
}

// Fills n values uniformly from [-range, range] and casts to T; the shared generator g keeps
// advancing across calls, so each array differs.
template <typename T>
std::vector<T> randomArray(std::mt19937& g, int n, int range) {
    std::vector<T> v((size_t)n);
    std::uniform_int_distribution<int> d(-range, range);
    for (auto& x : v) x = (T)d(g);
    return v;
}

TEST(MotionSort, EverySortMatchesStdSort) {
    std::mt19937 g(123);
    // Sizes cover empty and single-element arrays and several adjacent pairs, each tried with both
    // value ranges.
    const int sizes[] = {0, 1, 2, 17, 18, 29, 30, 31, 40, 41, 100, 959, 960, 1000, 5000, 33333};
    // Range 3 gives only seven distinct values, so most elements tie.
    const int ranges[] = {3, 1000000};  // many ties, few ties
    using Sort = std::function<void(int32_t*, int32_t*, int32_t)>;
    // The merge sorts take a scratch buffer; the others are wrapped so every entry has the same
    // signature and ignores the buffer.
    const std::pair<const char*, Sort> sorts[] = {
        {"mergeI32Asc", MotionSort_mergeI32Asc},
        {"mergeTopDown", MotionSort_mergeTopDown},
        {"quick", [](int32_t* a, int32_t*, int32_t n) { MotionSort_quick(a, n); }},
        {"comb", [](int32_t* a, int32_t*, int32_t n) { MotionSort_comb(a, n); }},
        {"shell", [](int32_t* a, int32_t*, int32_t n) { MotionSort_shell(a, n); }},
        {"insertion", [](int32_t* a, int32_t*, int32_t n) { MotionSort_insertion(a, n); }},
        {"exchange", [](int32_t* a, int32_t*, int32_t n) { MotionSort_exchange(a, n); }},
    };
    for (int n : sizes)
        for (int r : ranges)
            for (const auto& s : sorts) {
                // The two quadratic sorts skip the largest size, 33333.
                if (n > 5000 && (std::string(s.first) == "exchange" ||
                                 std::string(s.first) == "insertion"))
                    continue;
                auto v = randomArray<int32_t>(g, n, r);
                // Scratch is one element longer than the input for every sort, including size 0.
                std::vector<int32_t> scratch(v.size() + 1);
                auto want = v;
                std::sort(want.begin(), want.end());
                s.second(v.data(), scratch.data(), n);
                EXPECT_EQ(v, want) << s.first << " n=" << n << " range=" << r;
            }
    // Presorted and reversed inputs exercise the merge shortcuts.
    std::vector<int32_t> up(4000), scratch(4000);
    // i / 3 gives a nondecreasing run with each value three times; reversing it gives the matching
    // descending array.
    for (int i = 0; i < 4000; ++i) up[(size_t)i] = i / 3;
    auto down = up;
    std::reverse(down.begin(), down.end());
    auto v = down;
    // Descending input goes to the ascending sort and ascending input to the descending sort, each
    // the worst order for its target.
    MotionSort_mergeI32Asc(v.data(), scratch.data(), 4000);
    EXPECT_EQ(v, up);
    v = up;
    MotionSort_mergeI32Desc(v.data(), scratch.data(), 4000);
    EXPECT_EQ(v, down);
}

TEST(MotionSort, UnsignedAndByteVariants) {
    std::mt19937 g(7);
    for (int n : {5, 29, 30, 200, 3001}) {
        std::vector<uint32_t> u((size_t)n), us((size_t)n);
        // Full 32-bit values, half of them above INT32_MAX, so a signed comparison would misorder
        // them.
        for (auto& x : u) x = g();
        auto want = u;
        std::sort(want.begin(), want.end());
        MotionSort_mergeU32Asc(u.data(), us.data(), n);
        EXPECT_EQ(u, want);
        // The descending pass starts from already ascending data, so it must reverse it fully.
        MotionSort_mergeU32Desc(u.data(), us.data(), n);
        std::reverse(want.begin(), want.end());
        EXPECT_EQ(u, want);
        std::vector<uint8_t> b((size_t)n), bs((size_t)n);
        // The cast keeps the low 8 bits of each draw.
        for (auto& x : b) x = (uint8_t)g();
        auto wb = b;
        std::sort(wb.begin(), wb.end());
        MotionSort_mergeU8Asc(b.data(), bs.data(), n);
        EXPECT_EQ(b, wb);
        MotionSort_mergeU8Desc(b.data(), bs.data(), n);
        std::reverse(wb.begin(), wb.end());
        EXPECT_EQ(b, wb);
        // Range 50 gives many ties; the expected order comes from std::greater.
        std::vector<int32_t> d = randomArray<int32_t>(g, n, 50), ds((size_t)n);
        auto wd = d;
        std::sort(wd.begin(), wd.end(), std::greater<int32_t>());
        MotionSort_mergeI32Desc(d.data(), ds.data(), n);
        EXPECT_EQ(d, wd);
    }
}

std::string tempPath(const char* name) {
    // The process id in the name keeps concurrent test processes from sharing a file.
    return std::string(::testing::TempDir()) + "motion_utils_" + std::to_string(getpid()) + name;
}

long fileSize(const std::string& p) {
    // Returns -1 when the file cannot be opened; otherwise the size comes from seeking to the end.
    FILE* f = fopen(p.c_str(), "rb");
    if (!f) return -1;
    fseek(f, 0, SEEK_END);
    long n = ftell(f);
    fclose(f);
    return n;
}

TEST(MotionUtilsFrameFiles, RoundTripMovesStrideTimesRows) {
    struct Case {
        // code is the format, w and h the frame size, s0 and s1 the plane strides, and bytes the
        // expected file size.
        int code, w, h, s0, s1;
        long bytes;
    };
    // 4:2:0 semi-planar: full plane 0 and half the rows of plane 1; 4:2:2 semi-planar: full
    // rows of both; 16-bit formats: the stride already counts bytes.
    const Case cases[] = {{48, 6, 4, 8, 8, 8 * 4 + 8 * 2}, {49, 5, 5, 7, 9, 7 * 5 + 22},
                          {45, 4, 3, 6, 5, 6 * 3 + 5 * 3}, {52, 4, 4, 16, 16, 64 + 32},
                          {72, 4, 3, 10, 0, 30},           {83, 2, 2, 4, 0, 8},
                          {1, 4, 4, 4, 4, 0}};
    std::mt19937 g(3);
    for (const auto& c : cases) {
        // Plane 1 has at least one byte per row, so its buffer is never empty when s1 is 0.
        std::vector<uint8_t> p0((size_t)c.s0 * c.h), p1((size_t)std::max(c.s1, 1) * c.h);
        for (auto& x : p0) x = (uint8_t)g();
        for (auto& x : p1) x = (uint8_t)g();
        TalvikMotionSensorImage f{};
        f.width = c.w;
        f.height = c.h;
        f.plane[0] = p0.data();
        f.plane[1] = p1.data();
        f.stride[0] = c.s0;
        f.stride[1] = c.s1;
        std::string path = tempPath("frame.bin");
        ASSERT_EQ(MotionUtils_writeFrameFile(&f, path.c_str(), c.code), 0u) << c.code;
        EXPECT_EQ(fileSize(path), c.bytes) << c.code;
        std::vector<uint8_t> q0(p0.size(), 0), q1(p1.size(), 0);
        // r keeps f's size and strides and only swaps in zeroed planes, so the read uses the
        // layout of the write.
        TalvikMotionSensorImage r = f;
        r.plane[0] = q0.data();
        r.plane[1] = q1.data();
        ASSERT_EQ(MotionUtils_readFrameFile(&r, path.c_str(), c.code), 0u) << c.code;
        // n0 is the part of the file that belongs to plane 0, capped at s0 * h; for code 48,
        // min(48, 32) = 32, leaving 16 bytes to compare in plane 1.
        long n0 = std::min<long>(c.bytes, (long)c.s0 * c.h);
        // Code 1 writes an empty file, so nothing is compared.
        if (c.code == 1) n0 = 0;
        EXPECT_TRUE(std::equal(p0.begin(), p0.begin() + n0, q0.begin())) << c.code;
        EXPECT_TRUE(std::equal(p1.begin(), p1.begin() + (c.bytes - n0), q1.begin())) << c.code;
        remove(path.c_str());
    }
}

TEST(MotionUtilsFrameFiles, Refusals) {
    std::vector<uint8_t> p(64);
    TalvikMotionSensorImage f{};
    f.width = 4;
    f.height = 4;
    f.plane[0] = p.data();
    f.stride[0] = 4;
    f.stride[1] = 4;
    std::string path = tempPath("bad.bin");
    // Null image, null path and codes 0 and 90 are refused with 0x80000001.
    EXPECT_EQ(MotionUtils_writeFrameFile(nullptr, path.c_str(), 48), 0x80000001u);
    EXPECT_EQ(MotionUtils_writeFrameFile(&f, nullptr, 48), 0x80000001u);
    EXPECT_EQ(MotionUtils_writeFrameFile(&f, path.c_str(), 0), 0x80000001u);
    EXPECT_EQ(MotionUtils_writeFrameFile(&f, path.c_str(), 90), 0x80000001u);
    // Code 48 needs plane 1, which f lacks.
    EXPECT_EQ(MotionUtils_writeFrameFile(&f, path.c_str(), 48), 0x80000001u);  // no plane 1
    // The missing plane gives 0x80000001 even though the file has not been written yet, so the
    // plane check decides before any failure to open.
    EXPECT_EQ(MotionUtils_readFrameFile(&f, path.c_str(), 48), 0x80000001u);
    // A path that cannot be opened gives 0x80000000 in both directions; code 72 needs only plane
    // 0, as its case above shows.
    EXPECT_EQ(MotionUtils_readFrameFile(&f, "/nonexistent/dir/x.bin", 72), 0x80000000u);
    EXPECT_EQ(MotionUtils_writeFrameFile(&f, "/nonexistent/dir/x.bin", 72), 0x80000000u);
    // A file shorter than the frame is a failure, not a partial success.
    ASSERT_EQ(MotionUtils_writeFrameFile(&f, path.c_str(), 72), 0u);
    f.height = 5;
    std::vector<uint8_t> big(80);
    f.plane[0] = big.data();
    EXPECT_EQ(MotionUtils_readFrameFile(&f, path.c_str(), 72), 0x80000000u);
    remove(path.c_str());
}

TEST(MotionUtilsClearRects, ThreePixelBorderClippedToTheFrame) {
    // Stride 24 exceeds width 20, so columns 20 to 23 are padding that must keep the fill value 9.
    const int w = 20, h = 16, stride = 24;
    std::vector<uint8_t> p((size_t)stride * h, 9);
    TalvikMotionSensorImage f{};
    f.width = w;
    f.height = h;
    f.plane[0] = p.data();
    f.stride[0] = stride;
    // Rectangles are (sx, sy, ex, ey) quadruples; the second runs past the frame and must be
    // clipped.
    const int32_t rects[] = {2, 1, 12, 11, 15, 10, 40, 30};
    ASSERT_EQ(MotionUtils_clearRects(&f, rects, 2, 48), 0u);
    auto cleared = [&](int x, int y) {
        bool c = false;
        for (int r = 0; r < 2; ++r) {
            int sx = rects[4 * r], sy = rects[4 * r + 1], ex = rects[4 * r + 2],
                ey = rects[4 * r + 3];
            // The model clears three rows at the top and bottom over [sx, ex) and, between them,
            // columns sx to sx + 2 and ex to ex + 2; for (2, 1, 12, 11) that is rows 1 to 3 and 8
            // to 10 over x 2 to 11, and columns 2 to 4 and 12 to 14 on rows 4 to 7.
            bool fullRow = (y >= sy && y < sy + 3) || (y >= ey - 3 && y < ey);
            if (fullRow && x >= sx && x < ex) c = true;
            if (y >= sy + 3 && y < ey - 3 &&
                ((x >= sx && x < sx + 3) || (x >= ex && x < ex + 3)))
                c = true;
        }
        // Clipping to the frame leaves the stride padding and everything past the second
        // rectangle's visible part untouched.
        return c && x < w && y < h;
    };
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < stride; ++x)
            EXPECT_EQ(p[(size_t)y * stride + x], cleared(x, y) ? 0 : 9) << x << "," << y;
    // Null rectangles, a zero count, format 90 and a null image are all refused with 0x80000001.
    EXPECT_EQ(MotionUtils_clearRects(&f, nullptr, 1, 48), 0x80000001u);
    EXPECT_EQ(MotionUtils_clearRects(&f, rects, 0, 48), 0x80000001u);
    EXPECT_EQ(MotionUtils_clearRects(&f, rects, 1, 90), 0x80000001u);
    EXPECT_EQ(MotionUtils_clearRects(nullptr, rects, 1, 48), 0x80000001u);
}

}  // namespace

// ---------------------------------------------------------------------------- block warps

namespace {

struct WarpHeap {
    std::vector<uint8_t> block;
    ComHeap heap{};
    // 8 MiB by default holds the test images and any working memory the warps take from the same
    // heap.
    explicit WarpHeap(uint32_t bytes = 8u << 20) : block(bytes) { EXPECT_EQ(ComHeap_init(&heap, block.data(), bytes), 0u); }
};

// Planes of a format as the warps see them: samples per pixel and subsampling shift.
struct PlaneInfo {
    int ch, shift;
};
// Format 60 is one plane of one sample; 36 three full planes; 30 one plane of three samples per
// pixel; any other code, here 27 and 29, a full plane plus a half-size plane of two interleaved
// samples.
std::vector<PlaneInfo> PlanesOf(int32_t f) {
    if (f == 60) return {{1, 0}};
    if (f == 36) return {{1, 0}, {1, 0}, {1, 0}};
    if (f == 30) return {{3, 0}};
    return {{1, 0}, {2, 1}};
}
uint8_t* Plane(const ComImage& im, int p) { return p == 0 ? im.plane0 : (p == 1 ? im.plane1 : im.plane2); }
int Stride(const ComImage& im, int p) { return p == 0 ? im.stride0 : (p == 1 ? im.stride1 : im.stride2); }

ComImage RandomImage(ComHeap* heap, int w, int h, int32_t f, uint32_t seed) {
    ComImage im;
    EXPECT_EQ(ComImage_construct(&im, heap), 0u);
    EXPECT_EQ(ComImage_create(&im, w, h, nullptr, f), 0u);
    std::mt19937 rng(seed);
    const auto planes = PlanesOf(f);
    for (size_t p = 0; p < planes.size(); ++p) {
        // Plane size rounds up: width 77 with shift 1 gives (77 + 1) >> 1 = 39.
        const int pw = (w + planes[p].shift) >> planes[p].shift, ph = (h + planes[p].shift) >> planes[p].shift;
        for (int y = 0; y < ph; ++y)
            for (int x = 0; x < pw * planes[p].ch; ++x) Plane(im, (int)p)[(size_t)y * Stride(im, (int)p) + x] = (uint8_t)rng();
    }
    return im;
}

// Flattens visible samples plane by plane, row by row, without padding, so images with different
// strides compare by value.
std::vector<uint8_t> Samples(const ComImage& im) {
    std::vector<uint8_t> out;
    const auto planes = PlanesOf(im.format);
    for (size_t p = 0; p < planes.size(); ++p) {
        const int pw = (im.width + planes[p].shift) >> planes[p].shift, ph = (im.height + planes[p].shift) >> planes[p].shift;
        for (int y = 0; y < ph; ++y)
            for (int x = 0; x < pw * planes[p].ch; ++x) out.push_back(Plane(im, (int)p)[(size_t)y * Stride(im, (int)p) + x]);
    }
    return out;
}

// Naive reference of a warp whose source position of full-size point (X, Y) is pos(X, Y)
// (pixels; false: none): each plane sample (x, y) takes the position of (x << s, y << s), divided
// by 2^s, rounded down; outside the source the sample stays, inside it is blended with alpha.
template <typename Pos>
std::vector<uint8_t> Reference(const ComImage& dst, const ComImage& src, int alpha, Pos pos) {
    std::vector<uint8_t> out;
    const auto planes = PlanesOf(dst.format);
    for (size_t p = 0; p < planes.size(); ++p) {
        const int s = planes[p].shift, ch = planes[p].ch;
        const int dw = (dst.width + s) >> s, dh = (dst.height + s) >> s;
        const int sw = (src.width + s) >> s, sh = (src.height + s) >> s;
        for (int y = 0; y < dh; ++y)
            for (int x = 0; x < dw; ++x) {
                double px = 0, py = 0;
                const bool has = pos(x << s, y << s, &px, &py);
                // A half-size plane divides the full-size position by 2: chroma x = 3 asks for X =
                // 6, and a position of 13.4 becomes 6.7, floored to 6.
                const long ix = (long)std::floor(px / (1 << s)), iy = (long)std::floor(py / (1 << s));
                // Without a position, or outside the source plane, the destination sample is kept
                // unchanged.
                const bool in = has && ix >= 0 && iy >= 0 && ix < sw && iy < sh;
                for (int c = 0; c < ch; ++c) {
                    const int d = Plane(dst, (int)p)[(size_t)y * Stride(dst, (int)p) + x * ch + c];
                    // Blending is ((256 - alpha) d + alpha s) >> 8: alpha 256 copies the source, 0
                    // keeps the destination, and alpha 100 with d = 200, s = 40 gives 35200 >> 8 =
                    // 137.
                    out.push_back(in ? (uint8_t)(((256 - alpha) * d +
                                                  alpha * Plane(src, (int)p)[(size_t)iy * Stride(src, (int)p) + ix * ch + c]) >> 8)
                                     : (uint8_t)d);
                }
            }
    }
    return out;
}

}  // namespace

// An affine map with Q15 entries maps block corners to exact Q15 positions and interpolates
// exactly between them, so every sample must equal the per-pixel reference: in every format,
// fully and partly blended, with parts of the destination mapping outside the source.
TEST(MotionUtilsWarp, AffineEqualsThePerPixelMapInEveryFormat) {
    // Offsets are 5.5 px in x and -3 px in y, so destination (0, 0) maps above the source and the
    // top rows keep their samples.
    const AffineQ15 a{29491, 3277, 5 * 32768 + 16384, -2621, 32768 + 1638, -3 * 32768};
    for (int32_t f : {60, 30, 36, 27, 29}) {
        for (int alpha : {256, 100, 0}) {
            SCOPED_TRACE(std::to_string(f) + " alpha " + std::to_string(alpha));
            WarpHeap h;
            ComImage src = RandomImage(&h.heap, 77, 53, f, 1);
            // The destination is smaller than the source and seeded differently, so kept and
            // copied samples can be told apart.
            ComImage dst = RandomImage(&h.heap, 70, 46, f, 2);
            // want is computed from the destination before the warp overwrites it in place.
            const std::vector<uint8_t> want = Reference(dst, src, alpha, [&](int X, int Y, double* px, double* py) {
                *px = (double(a.m00) * X + double(a.m01) * Y + a.m02) / 32768.0;
                *py = (double(a.m10) * X + double(a.m11) * Y + a.m12) / 32768.0;
                return true;
            });
            ASSERT_EQ(MotionUtils_warpAffine(&dst, &src, &a, alpha), 0u);
            EXPECT_EQ(Samples(dst), want);
            // Images are destroyed before the WarpHeap that backs them goes out of scope.
            ComImage_destroy(&dst);
            ComImage_destroy(&src);
        }
    }
}

// A perspective map: inside each 32 x 32 block the position is the bilinear blend of the four
// corner positions. Checked against that blend computed in double (samples whose position lies
// within 1e-6 px of a sample boundary left out) and against OpenCV's nearest-sample perspective
// warp of the exact map (rounded down: the matrix shifted by -1/2) on every sample where the exact
// map and the blend fall on the same source sample at least 1/32 px from its edges (OpenCV's
// own coordinate precision).
TEST(MotionUtilsWarp, HomographyFollowsTheBlockCornersAndOpenCV) {
    const double Hm[9] = {1.02, 0.03, -4.0, -0.02, 0.98, 3.0, 1e-4, -5e-5, 1.0};
    Mat33 m;
    // The whole struct is zeroed before the nine entries are copied in row order.
    memset(&m, 0, sizeof m);
    for (int i = 0; i < 9; ++i) m.m[i] = Hm[i];
    WarpHeap h;
    const int W = 200, H = 150;
    ComImage src = RandomImage(&h.heap, W, H, 60, 3);
    ComImage dst = RandomImage(&h.heap, 190, 140, 60, 4);
    // The untouched destination also fills OpenCV's output, because the transparent border keeps
    // what is already there.
    const std::vector<uint8_t> before = Samples(dst);
    auto map = [&](double x, double y, double* px, double* py) {
        const double w = Hm[6] * x + Hm[7] * y + Hm[8];
        *px = (Hm[0] * x + Hm[1] * y + Hm[2]) / w;
        *py = (Hm[3] * x + Hm[4] * y + Hm[5]) / w;
    };
    std::vector<bool> ambiguous, comparable;
    // Format 60 has one plane, so the reference visits samples in Samples' order and ambiguous and
    // comparable line up index by index with got.
    const std::vector<uint8_t> want = Reference(dst, src, 256, [&](int X, int Y, double* px, double* py) {
        const int bx = X / 32, by = Y / 32;
        double c[4][2];
        // k & 1 picks the right-hand corner and k >> 1 the lower one: c[0] top-left, c[1]
        // top-right, c[2] bottom-left, c[3] bottom-right.
        for (int k = 0; k < 4; ++k) map((bx + (k & 1)) * 32.0, (by + (k >> 1)) * 32.0, &c[k][0], &c[k][1]);
        const double u = (X - bx * 32) / 32.0, v = (Y - by * 32) / 32.0;
        for (int d = 0; d < 2; ++d) {
            const double t = (1 - v) * ((1 - u) * c[0][d] + u * c[1][d]) + v * ((1 - u) * c[2][d] + u * c[3][d]);
            (d == 0 ? *px : *py) = t;
        }
        // A position within 1e-6 of a whole pixel could floor either way under a slightly
        // different arithmetic, so such samples are skipped.
        ambiguous.push_back(std::fabs(*px - std::round(*px)) < 1e-6 || std::fabs(*py - std::round(*py)) < 1e-6);
        double ex = 0, ey = 0;
        map(X, Y, &ex, &ey);
        // Only samples where the exact map and the corner blend land on the same source sample,
        // and the exact position is more than 1/32 px from its edges, are compared with OpenCV.
        comparable.push_back(std::floor(ex) == std::floor(*px) && std::floor(ey) == std::floor(*py) &&
                             std::fabs(ex - std::round(ex)) > 1.0 / 32 && std::fabs(ey - std::round(ey)) > 1.0 / 32);
        return true;
    });
    ASSERT_EQ(MotionUtils_warpHomography(&dst, &src, &m, 256), 0u);
    const std::vector<uint8_t> got = Samples(dst);
    size_t differ = 0, skipped = 0;
    for (size_t i = 0; i < got.size(); ++i) {
        if (ambiguous[i]) {
            ++skipped;
            continue;
        }
        differ += got[i] != want[i];
    }
    EXPECT_EQ(differ, 0u);
    // Fewer than 1% of samples may be skipped as ambiguous.
    EXPECT_LT(skipped, got.size() / 100);

    // The cv::Mat wraps the source plane with its own stride rather than copying it.
    cv::Mat s(H, W, CV_8UC1, src.plane0, (size_t)src.stride0);
    cv::Mat o(140, 190, CV_8UC1);
    for (int y = 0; y < 140; ++y)
        for (int x = 0; x < 190; ++x) o.at<uint8_t>(y, x) = before[(size_t)y * 190 + x];
    // INTER_NEAREST rounds to the nearest sample; subtracting 0.5 from the mapped x and y turns
    // that rounding into the floor the warp uses, and the unchanged third row keeps the weight.
    const cv::Matx33d shift(1, 0, -0.5, 0, 1, -0.5, 0, 0, 1);
    const cv::Matx33d Hc = shift * cv::Matx33d(Hm);
    // WARP_INVERSE_MAP makes OpenCV treat Hc as the destination-to-source map, as the test's map
    // is.
    cv::warpPerspective(s, o, Hc, o.size(), cv::INTER_NEAREST | cv::WARP_INVERSE_MAP, cv::BORDER_TRANSPARENT);
    size_t compared = 0, same = 0;
    for (int y = 0; y < 140; ++y)
        for (int x = 0; x < 190; ++x) {
            const size_t i = (size_t)y * 190 + x;
            if (!comparable[i]) continue;
            ++compared;
            same += o.at<uint8_t>(y, x) == got[i];
        }
    EXPECT_EQ(same, compared);
    // At least 85% of the 190 x 140 samples must be comparable for the check to count.
    EXPECT_GT(compared, size_t(0.85 * 190 * 140));
    std::printf("homography warp: %zu of %zu comparable samples (of %d) as OpenCV's exact map\n", same, compared,
                190 * 140);
    ComImage_destroy(&dst);
    ComImage_destroy(&src);
}

// The grid form with the corners of an affine map from the callback gives the affine warp for any
// power-of-two block size; a corner without a position leaves its blocks unchanged; refusals.
TEST(MotionUtilsWarp, GridCallbackBlockSizesAndRefusals) {
    const AffineQ15 a{32768 + 3277, -1638, -7 * 32768, 1638, 32768 - 3277, 2 * 32768 + 8192};
    struct Cb {
        AffineQ15 a;
        // The callback reports no position for this corner; -1 matches no corner.
        int32_t noneX = -1, noneY = -1;
        int calls = 0;
    };
    // The callback returns 0 with a position or nonzero for none; user must be the pointer passed
    // to warpGrid and data the Cb.
    auto corner = [](void* user, void* data, int32_t x, int32_t y, double* sx, double* sy) -> int32_t {
        Cb* c = static_cast<Cb*>(data);
        EXPECT_EQ(user, (void*)&c->calls);
        ++c->calls;
        if (x == c->noneX && y == c->noneY) return 1;
        *sx = (double(c->a.m00) * x + double(c->a.m01) * y + c->a.m02) / 32768.0;
        *sy = (double(c->a.m10) * x + double(c->a.m11) * y + c->a.m12) / 32768.0;
        return 0;
    };
    for (int32_t f : {60, 27}) {
        WarpHeap h;
        ComImage src = RandomImage(&h.heap, 64, 48, f, 5);
        ComImage ref = RandomImage(&h.heap, 61, 45, f, 6);
        // ref is the affine warp at alpha 200, which every grid result must match exactly.
        ASSERT_EQ(MotionUtils_warpAffine(&ref, &src, &a, 200), 0u);
        for (int32_t block : {2, 8, 32, 64}) {
            ComImage dst = RandomImage(&h.heap, 61, 45, f, 6);
            Cb cb{a};
            ASSERT_EQ(MotionUtils_warpGrid(&dst, &src, &cb.calls, corner, &cb, block, 200), 0u);
            EXPECT_EQ(Samples(dst), Samples(ref)) << f << " block " << block;
            // One corner per block corner: (ceil(61 / B) + 1) x (ceil(45 / B) + 1).
            EXPECT_EQ(cb.calls, ((61 + block - 1) / block + 1) * ((45 + block - 1) / block + 1));
            ComImage_destroy(&dst);
        }
        // Corner (16, 16) without a position: the four blocks of 16 around it keep the destination.
        ComImage dst = RandomImage(&h.heap, 61, 45, f, 6);
        const std::vector<uint8_t> before = Samples(dst);
        Cb cb{a};
        cb.noneX = cb.noneY = 16;
        ASSERT_EQ(MotionUtils_warpGrid(&dst, &src, &cb.calls, corner, &cb, 16, 200), 0u);
        const std::vector<uint8_t> got = Samples(dst), warped = Samples(ref);
        for (int y = 0; y < 45; ++y)
            for (int x = 0; x < 61; ++x) {
                const size_t i = (size_t)y * 61 + x;  // luma plane first in both formats
                // Index y * 61 + x is the luma plane in both formats because Samples puts plane 0
                // first; the other plane is not checked.
                EXPECT_EQ(got[i], x < 32 && y < 32 ? before[i] : warped[i]) << x << " " << y;
            }
        ComImage_destroy(&dst);
        ComImage_destroy(&ref);
        ComImage_destroy(&src);
    }
    WarpHeap h;
    ComImage g8 = RandomImage(&h.heap, 40, 30, 60, 7), g8b = RandomImage(&h.heap, 40, 30, 60, 8);
    ComImage nv = RandomImage(&h.heap, 40, 30, 27, 9);
    Cb cb{a};
    // Block 24 is not a power of two and block 0 is refused too.
    EXPECT_EQ(MotionUtils_warpGrid(&g8, &g8b, &cb.calls, corner, &cb, 24, 256), 0x80000001u);
    EXPECT_EQ(MotionUtils_warpGrid(&g8, &g8b, &cb.calls, corner, &cb, 0, 256), 0x80000001u);
    // Source and destination formats differ.
    EXPECT_EQ(MotionUtils_warpAffine(&g8, &nv, &a, 256), 0x80000001u);
    // Alpha must lie in 0 to 256; 257 and -1 are refused.
    EXPECT_EQ(MotionUtils_warpAffine(&g8, &g8b, &a, 257), 0x80000001u);
    EXPECT_EQ(MotionUtils_warpAffine(&g8, &g8b, &a, -1), 0x80000001u);
    EXPECT_EQ(MotionUtils_warpAffine(&g8, &g8b, nullptr, 256), 0x80000001u);
    ComImage other = g8, otherSrc = g8b;
    other.format = otherSrc.format = 1;
    // A matching format the warps do not take gives the separate code 0x80000010.
    EXPECT_EQ(MotionUtils_warpAffine(&other, &otherSrc, &a, 256), 0x80000010u);
    // The corner rows come from the destination's heap: a full heap gives 0x80000004.
    std::vector<uint8_t> tiny(4096);
    ComHeap small;
    ASSERT_EQ(ComHeap_init(&small, tiny.data(), (uint32_t)tiny.size()), 0u);
    // Allocating until failure leaves the small heap with no room left.
    while (ComHeap_alloc(&small, 16) != nullptr) {
    }
    ComImage onSmall = g8;
    onSmall.heap = &small;
    EXPECT_EQ(MotionUtils_warpAffine(&onSmall, &g8b, &a, 256), 0x80000004u);
    // A matrix whose homogeneous weight is at most 0.1 everywhere maps no corner: nothing changes.
    const std::vector<uint8_t> before = Samples(g8);
    Mat33 flat;
    memset(&flat, 0, sizeof flat);
    flat.m[0] = flat.m[4] = 1.0;
    flat.m[8] = 0.1;
    // The warp still reports success although it maps no corner.
    EXPECT_EQ(MotionUtils_warpHomography(&g8, &g8b, &flat, 256), 0u);
    EXPECT_EQ(Samples(g8), before);
    ComImage_destroy(&nv);
    ComImage_destroy(&g8b);
    ComImage_destroy(&g8);
}

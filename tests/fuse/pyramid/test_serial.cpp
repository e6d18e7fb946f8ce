// Serial halvings (five-tap UShort and Int, six-tap Short, UShort and Int)
// with their remainder diffusion, and the five-slot five-tap cores.
#include <gtest/gtest.h>

#include "PyramidTestUtil.h"

using namespace pyrtest;

namespace {

// Plane sums S of every output, in raster order (rows, pixels, channels).
template <typename T>
std::vector<int64_t> SerialSums(const std::vector<T>& s, int w, int h, int dim, bool six) {
    // Six-tap source index: the extent is rounded down to even, so an odd last row or column is
    // never read. Indices before 0 read 0, and indices past the even end step back two. With n =
    // 4, taps -2..3 of output 0 read 0, 0, 0, 1, 2, 3, and taps 0..5 of output 1 read 0, 1, 2, 3,
    // 2, 3.
    auto pos6 = [](int p, int n) {
        n &= ~1;
        // With an even extent of 2, every tap at or before 0 reads index 0 and every later tap
        // reads 1, so the six taps of output 0 read 0, 0, 0, 1, 1, 1.
        if (n == 2) return p <= 0 ? 0 : 1;
        if (p < 0) return 0;
        if (p >= n) return p - 2;
        return p;
    };
    // The 1-D kernels sum to 16 and 32, so the 2-D weights total 256 and 1024, which are the
    // divisors the tests pass to Divide.
    const int64_t k5[5] = {1, 4, 6, 4, 1}, k6[6] = {1, 5, 10, 10, 5, 1};
    // Five-tap output height rounds up and six-tap height rounds down, while width always rounds
    // down: h = 5 gives 3 five-tap rows but 2 six-tap rows, and w = 5 gives 2 pixels.
    const int oh = six ? h / 2 : (h + 1) / 2, ow = w / 2;
    std::vector<int64_t> out;
    for (int j = 0; j < oh; ++j)
        for (int x = 0; x < ow; ++x)
            for (int ch = 0; ch < dim; ++ch) {
                int64_t S = 0;
                const int taps = six ? 6 : 5;
                for (int a = 0; a < taps; ++a)
                    for (int b = 0; b < taps; ++b) {
                        // Both kernels start two source positions before 2j; the five-tap one
                        // clamps to the edge instead of calling pos6.
                        int yy = six ? pos6(2 * j - 2 + a, h) : Clamp(2 * j - 2 + a, 0, h - 1);
                        int xx = six ? pos6(2 * x - 2 + b, w) : Clamp(2 * x - 2 + b, 0, w - 1);
                        // Products and the running sum are 64-bit, so the reference cannot wrap
                        // for 32-bit input.
                        S += (six ? k6[a] * k6[b] : k5[a] * k5[b]) * At(s, w, dim, xx, yy, ch);
                    }
                out.push_back(S);
            }
    return out;
}

// Applies the division rule with an optional remainder per channel.
std::vector<int64_t> Divide(const std::vector<int64_t>& S, int dim, int64_t div, bool dither, bool floorRem) {
    std::vector<int64_t> o(S.size());
    // There is one remainder per channel, carried through the whole raster and never reset at a
    // row end.
    std::vector<int64_t> R(size_t(dim), 0);
    for (size_t i = 0; i < S.size(); ++i) {
        int ch = int(i % size_t(dim));
        int64_t T = S[i] + (dither ? R[size_t(ch)] : 0);
        // floorRem selects FloorDiv; otherwise C++ division truncates toward zero, so T = -17 with
        // div 16 gives q = -1 and a remainder of -1.
        int64_t q = floorRem ? FloorDiv(T, div) : T / div;
        // The remainder follows the sign rule of the chosen division and goes into the next output
        // of the same channel. So the quotients times div, plus the last remainder, equal the
        // channel's total of S.
        if (dither) R[size_t(ch)] = T - q * div;
        o[i] = q;
    }
    return o;
}

}  // namespace

// Every size, channel count and dither setting gets fresh random planes, and each kernel output
// must equal the 64-bit reference quotient exactly. Heights of 1 and 2 and odd widths and heights
// reach the edge handling of both kernels.
TEST(SerialHalving, MatchesDirectSumsWithAndWithoutDither) {
    CGaussianPyramid2 pyr;
    const int sizes[][2] = {{2, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}, {8, 6}, {11, 9}, {6, 10}};
    uint32_t seed = 500;
    for (auto& sz : sizes)
        for (int dim : {1, 2, 3, 13})
            for (bool dither : {false, true}) {
                const int w = sz[0], h = sz[1];
                auto su = RandomPlane<uint16_t>(size_t(w) * h * dim, 0, 65535, seed++);
                // With |v| up to 6000000, a five-tap sum stays within 1536000000, which is inside
                // the int32 range.
                auto si = RandomPlane<int32_t>(size_t(w) * h * dim, -6000000, 6000000, seed++);
                auto ss = RandomPlane<int16_t>(size_t(w) * h * dim, -32768, 32767, seed++);
                // Five-tap, any height.
                auto e5u = Divide(SerialSums(su, w, h, dim, false), dim, 256, dither, true);
                auto e5i = Divide(SerialSums(si, w, h, dim, false), dim, 256, dither, false);
                std::vector<int16_t> o5u(e5u.size());
                std::vector<int32_t> o5i(e5i.size());
                ASSERT_TRUE(pyr.DownScaleUShortImage5Tap(su.data(), o5u.data(), w, h, dim, dither));
                ASSERT_TRUE(pyr.DownScaleIntImage5Tap(si.data(), o5i.data(), w, h, dim, dither));
                // The UShort kernels write into int16_t storage, so the expected quotient (at most
                // 65535) is compared as the same 16-bit word.
                for (size_t i = 0; i < e5u.size(); ++i) ASSERT_EQ(o5u[i], int16_t(uint16_t(e5u[i]))) << i;
                for (size_t i = 0; i < e5i.size(); ++i) ASSERT_EQ(o5i[i], e5i[i]) << i;
                // Only the 2 x 1 size stops here, because six-tap output needs at least two rows.
                if (h < 2) continue;
                // Six-tap: h div 2 rows of w div 2 pixels.
                auto e6s = Divide(SerialSums(ss, w, h, dim, true), dim, 1024, dither, false);
                auto e6u = Divide(SerialSums(su, w, h, dim, true), dim, 1024, dither, false);
                auto e6i = Divide(SerialSums(si, w, h, dim, true), dim, 1024, dither, false);
                std::vector<int16_t> o6s(e6s.size()), o6u(e6u.size());
                std::vector<int32_t> o6i(e6i.size());
                ASSERT_TRUE(pyr.DownScaleShortImage6Tap(ss.data(), o6s.data(), w, h, dim, dither));
                ASSERT_TRUE(pyr.DownScaleUShortImage6Tap(su.data(), o6u.data(), w, h, dim, dither));
                ASSERT_TRUE(pyr.DownScaleIntImage6Tap(si.data(), o6i.data(), w, h, dim, dither));
                for (size_t i = 0; i < e6s.size(); ++i) ASSERT_EQ(o6s[i], e6s[i]) << i;
                for (size_t i = 0; i < e6u.size(); ++i) ASSERT_EQ(o6u[i], int16_t(uint16_t(e6u[i]))) << i;
                for (size_t i = 0; i < e6i.size(); ++i) ASSERT_EQ(o6i[i], e6i[i]) << i;
            }
}

TEST(SerialHalving, WorkedValues) {
    CGaussianPyramid2 pyr;
    // Rows 0, 0, 1, 1 (w = h = 4): S = 16 and 176 per output row.
    std::vector<uint16_t> s;
    // Every row is 0, 0, 1, 1, so each vertical pass is 16 times the horizontal one. Output x = 0
    // clamps its columns to 0, 0, 0, 1, 2 and gets 1 x 16 = 16; x = 1 reads 0, 1, 2, 3, 3 and gets
    // 11 x 16 = 176.
    for (int r = 0; r < 4; ++r) s.insert(s.end(), {0, 0, 1, 1});
    int16_t o[4];
    ASSERT_TRUE(pyr.DownScaleUShortImage5Tap(s.data(), o, 4, 4, 1, false));
    // Without dither, 16 / 256 and 176 / 256 are both 0.
    EXPECT_EQ(std::vector<int16_t>(o, o + 4), (std::vector<int16_t>{0, 0, 0, 0}));
    // With dither the remainders run 16, 192, 208 through the raster, until the fourth output
    // reaches 208 + 176 = 384, giving 1 and leaving 128.
    ASSERT_TRUE(pyr.DownScaleUShortImage5Tap(s.data(), o, 4, 4, 1, true));
    EXPECT_EQ(std::vector<int16_t>(o, o + 4), (std::vector<int16_t>{0, 0, 0, 1}));
    // Six-tap, w = 4, h = 2, rows 10, 20, 30, 40: 17 and 31; negated -17 and -31.
    for (bool dither : {false, true}) {
        // Both rows are equal, so the vertical pass for h = 2 (taps read rows 0, 0, 0, 1, 1, 1)
        // multiplies the row sums 550 and 1000 by 32: 17600 / 1024 = 17 and 32000 / 1024 = 31.
        std::vector<int16_t> p = {10, 20, 30, 40, 10, 20, 30, 40}, n(8);
        for (size_t i = 0; i < p.size(); ++i) n[i] = int16_t(-p[i]);
        int16_t a[2], b[2];
        ASSERT_TRUE(pyr.DownScaleShortImage6Tap(p.data(), a, 4, 2, 1, dither));
        ASSERT_TRUE(pyr.DownScaleShortImage6Tap(n.data(), b, 4, 2, 1, dither));
        // Dither leaves these values unchanged, since 192 carried into 32192 still gives 31. The
        // negated plane gives -17 and -31 because the quotient truncates toward zero, where floor
        // would give -18 and -32.
        EXPECT_EQ(a[0], 17);
        EXPECT_EQ(a[1], 31);
        EXPECT_EQ(b[0], -17);
        EXPECT_EQ(b[1], -31);
    }
    // Row pass values of the six-tap kernel.
    int16_t row[4] = {0, 0, 0, 64};
    int32_t g[2];
    // The row pass writes the unnormalised 32-bit horizontal sums of the w / 2 outputs. Output 0
    // reads columns 0, 0, 0, 1, 2, 3 and puts weight 1 on the 64; output 1 reads 0, 1, 2, 3, 2, 3
    // and puts 10 + 1 = 11 on it, so 704.
    CGaussianPyramid2::DownScaleShortImage6TapRow(row, g, 4, 1);
    EXPECT_EQ(g[0], 64);
    EXPECT_EQ(g[1], 704);
    int16_t row2[4] = {10, 20, 30, 40};
    CGaussianPyramid2::DownScaleShortImage6TapRow(row2, g, 4, 1);
    // For 10, 20, 30, 40 the same taps give 10 + 50 + 100 + 200 + 150 + 40 = 550 and 10 + 100 +
    // 300 + 400 + 150 + 40 = 1000.
    EXPECT_EQ(g[0], 550);
    EXPECT_EQ(g[1], 1000);
    // Constant planes stay constant with or without dither.
    for (bool dither : {false, true}) {
        std::vector<int32_t> c(size_t(9) * 7 * 2, -123456);
        // A 9 x 7 plane halves to 4 x 4 pixels: height rounds up from 3.5 to 4 and width rounds
        // down from 4.5 to 4.
        std::vector<int32_t> oc(4 * 4 * 2);
        ASSERT_TRUE(pyr.DownScaleIntImage5Tap(c.data(), oc.data(), 9, 7, 2, dither));
        // Each sum is exactly 256 times the value, so every remainder is 0 and dither cannot shift
        // any output.
        for (int32_t v : oc) ASSERT_EQ(v, -123456);
    }
}

// Each dithered quotient hands its remainder to the next one of its channel. So 256 times the
// summed outputs differs from the summed S only by the last remainder, which floor division on
// non-negative sums keeps within 0..255.
TEST(SerialHalving, DitherConservesTheSumPerChannel) {
    CGaussianPyramid2 pyr;
    const int w = 14, h = 10, dim = 2;
    // Values up to 3000 keep every quotient within int16_t.
    auto s = RandomPlane<uint16_t>(size_t(w) * h * dim, 0, 3000, 12);
    auto S = SerialSums(s, w, h, dim, false);
    std::vector<int16_t> o(S.size());
    ASSERT_TRUE(pyr.DownScaleUShortImage5Tap(s.data(), o.data(), w, h, dim, true));
    for (int ch = 0; ch < dim; ++ch) {
        int64_t sumS = 0, sumO = 0;
        for (size_t i = size_t(ch); i < S.size(); i += dim) sumS += S[i], sumO += o[i];
        int64_t rem = sumS - 256 * sumO;
        EXPECT_GE(rem, 0);
        EXPECT_LE(rem, 255);
    }
}

TEST(FiveSlotCores, WorkedValues) {
    // Constant 100: every slot holds 1600, every output 100.
    std::vector<uint8_t> row(6, 100);
    std::vector<uint16_t> buf(5 * 6);
    // Each call fills one slot, whose entries sit five apart (offsets s, s + 5, ...), so five
    // calls cover all 30 entries; a constant 100 row gives 16 x 100.
    for (int s = 0; s < 5; ++s) FilterByteRow5TapToSlot(row.data(), buf.data() + s, 6, 1);
    for (uint16_t v : buf) EXPECT_EQ(v, 1600);
    const uint16_t* slots[5] = {buf.data(), buf.data() + 1, buf.data() + 2, buf.data() + 3, buf.data() + 4};
    uint8_t out[3];
    int32_t carry[1] = {0};
    // The expected values follow from 1600 in every slot, weighted 1, 4, 6, 4, 1 and divided by
    // 256: 25600 / 256 = 100, with nothing left to carry.
    CombineByteSlots5Tap(slots, out, 6, 1, true, carry);
    for (uint8_t v : out) EXPECT_EQ(v, 100);
    EXPECT_EQ(carry[0], 0);
    // T = 200 per output: 1 without the flag; 0, 1, 1, 1, 0 with it.
    std::vector<uint16_t> t(5 * 10, 0);
    for (int x = 0; x < 10; ++x) t[size_t(5) * x] = 200;
    const uint16_t* ts[5] = {t.data(), t.data() + 1, t.data() + 2, t.data() + 3, t.data() + 4};
    uint8_t o5[5];
    // Without the flag, 200 must give 1, where plain truncation by 256 would give 0.
    CombineByteSlots5Tap(ts, o5, 10, 1, false, nullptr);
    for (uint8_t v : o5) EXPECT_EQ(v, 1);
    // The carry is reset to 0 so the expected sequence starts with no remainder.
    carry[0] = 0;
    // With the flag, the expected values follow a division by 256 with the remainder carried. 200
    // gives 0 and keeps 200; then 400, 344 and 288 each give 1 and keep 144, 88 and 32; finally
    // 232 gives 0 and stays in the carry.
    CombineByteSlots5Tap(ts, o5, 10, 1, true, carry);
    EXPECT_EQ(std::vector<uint8_t>(o5, o5 + 5), (std::vector<uint8_t>{0, 1, 1, 1, 0}));
    EXPECT_EQ(carry[0], 232);
    // Short: -200 -> 0, -300 -> -1; with the flag -300 twice gives -1, -1 and carries -44, -88.
    std::vector<int32_t> sv(5 * 4, 0);
    // Slot 0 entries sit at offsets 0, 5, 10, 15, and the two outputs depend on the first and the
    // third.
    sv[0] = -200;
    sv[10] = -300;
    const int32_t* ss[5] = {sv.data(), sv.data() + 1, sv.data() + 2, sv.data() + 3, sv.data() + 4};
    int16_t so[2];
    // Without the flag the expected values match truncation toward zero by 256: -200 gives 0 and
    // -300 gives -1.
    CombineShortSlots5Tap(ss, so, 4, 1, false, nullptr);
    EXPECT_EQ(so[0], 0);
    EXPECT_EQ(so[1], -1);
    sv[0] = -300;
    int32_t sc[1] = {0};
    // With the flag, -300 gives -1 and leaves -44, then -300 - 44 = -344 gives -1 and leaves -88,
    // so negative remainders stay negative.
    CombineShortSlots5Tap(ss, so, 4, 1, true, sc);
    EXPECT_EQ(so[0], -1);
    EXPECT_EQ(so[1], -1);
    EXPECT_EQ(sc[0], -88);
    sv[0] = 200;
    sv[10] = 200;
    sc[0] = 0;
    // For positive sums, 200 gives 0 and keeps 200, then 400 gives 1 and keeps 144.
    CombineShortSlots5Tap(ss, so, 4, 1, true, sc);
    EXPECT_EQ(so[0], 0);
    EXPECT_EQ(so[1], 1);
    EXPECT_EQ(sc[0], 144);
    // The row filter on w = 2.
    uint8_t two[2] = {3, 9};
    uint16_t ts2[10];
    // The two entries weight the columns 11 and 5, then 5 and 11, each pair totalling 16. The
    // first matches output 0's clamped five-tap columns 0, 0, 0, 1, 1.
    FilterByteRow5TapToSlot(two, ts2, 2, 1);
    EXPECT_EQ(ts2[0], 11 * 3 + 5 * 9);
    EXPECT_EQ(ts2[5], 5 * 3 + 11 * 9);
}

TEST(FiveSlotCores, HalveLikeTheSerialKernelOnRandomRows) {
    // A caller's slot loop around the cores gives the separable five-tap halving.
    const int w = 9, h = 8, dim = 3;
    // Magnitudes up to 20000 keep a five-tap sum within 5120000 and the quotient within int16_t.
    auto s = RandomPlane<int16_t>(size_t(w) * h * dim, -20000, 20000, 31);
    std::vector<int32_t> buf(size_t(5) * w * dim);
    auto S = SerialSums(s, w, h, dim, false);
    std::vector<int16_t> out(size_t(w / 2) * dim);
    for (int j = 0; j < (h + 1) / 2; ++j) {
        const int32_t* slots[5];
        for (int t = 0; t < 5; ++t) {
            // Slot t holds the filtered source row 2j - 2 + t, clamped to the plane, which is the
            // same row SerialSums reads for output row j; the slots are rebuilt for every output
            // row.
            int r = Clamp(2 * j - 2 + t, 0, h - 1);
            // Slot t starts t x dim entries into a buffer of 5 x w x dim entries, so the five
            // slots interleave.
            FilterShortRow5TapToSlot(s.data() + size_t(r) * w * dim, buf.data() + t * dim, w, dim);
            slots[t] = buf.data() + t * dim;
        }
        CombineShortSlots5Tap(slots, out.data(), w, dim, false, nullptr);
        // Without the flag, the result must equal the reference sum truncated toward zero by 256,
        // as C++ division of int64_t does.
        for (int i = 0; i < (w / 2) * dim; ++i) ASSERT_EQ(out[i], S[size_t(j) * (w / 2) * dim + i] / 256);
    }
}

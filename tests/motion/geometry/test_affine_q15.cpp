/*
 * Tests the Q15 affine records and the Q15 homography: point mapping and its rounding, heap
 * helpers, zero and identity records, translate, recentre and rescale. It also checks the three
 * fixed-point products against 64-bit rule references, the soft product against exact doubles, and
 * inversion including singular inputs. 32768 stands for 1.0, and whole pixels enter translations
 * shifted left by 15.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <random>
#include <utility>
#include <vector>

#include "motion/geometry/AffineQ15.h"

namespace {

// Fills the six entries in declaration order; the tests index them from m00 as a row-major 2x3,
// with translations at 2 and 5.
AffineQ15 make(int32_t a, int32_t b, int32_t c, int32_t d, int32_t e, int32_t f) { return AffineQ15{a, b, c, d, e, f}; }

TEST(AffineQ15, MapPointRoundsHalfUp) {
    AffineQ15 a;
    AffineQ15_setIdentity(&a);
    int32_t x, y;
    AffineQ15_mapPoint(&a, &x, &y, 17, -9);
    EXPECT_EQ(x, 17);
    EXPECT_EQ(y, -9);
    // 16384 is half a pixel, so 5 + 0.5 maps to 6; 5 - 0.5 = 4.5 also rounds up, to 5, not away
    // from zero.
    a.m02 = 16384;
    AffineQ15_mapPoint(&a, &x, &y, 5, 0);
    EXPECT_EQ(x, 6);
    a.m02 = -16384;
    AffineQ15_mapPoint(&a, &x, &y, 5, 0);
    EXPECT_EQ(x, 5);
}

TEST(AffineQ15, FreeResultsAndRecordHelpers) {
    std::vector<uint8_t> buf(4096);
    ComHeap heap;
    ASSERT_EQ(ComHeap_init(&heap, buf.data(), 4096), 0u);
    AffineQ15* a = AffineQ15_alloc(&heap);
    ASSERT_NE(a, nullptr);
    // AffineQ15_free reports 1 on a live record and on null, while the Soft frees below report 0.
    EXPECT_EQ(AffineQ15_free(&heap, a), 1u);
    EXPECT_EQ(AffineQ15_free(&heap, nullptr), 1u);
    AffineQ15Soft* s = RowQuadSoft_alloc(&heap);
    ASSERT_NE(s, nullptr);
    AffineQ15Soft t{};
    for (int i = 0; i < 6; ++i) t.m[i] = 0x4000000000000000ull + i;
    RowQuadSoft_copy(s, &t);
    EXPECT_EQ(s->m[5], t.m[5]);
    EXPECT_EQ(RowQuadSoft_free(&heap, s), 0u);
    EXPECT_EQ(AffineQ15Soft_free(&heap, nullptr), 0u);
    EXPECT_EQ(ComHeap_getUsedBytes(&heap), 0u);
}

// The zero record maps every point to the origin; after an identity it maps points to themselves
// again, and a zero record times anything is zero.
TEST(AffineQ15, ZeroRecordMapsEverythingToTheOrigin) {
    AffineQ15 a{12345, -7, 99, 3, 40000, -5};
    ASSERT_EQ(AffineQ15_setZero(&a), 0u);
    for (auto p : {std::make_pair(0, 0), std::make_pair(100, -40), std::make_pair(-32768, 32767)}) {
        int32_t x = 9, y = 9;
        ASSERT_EQ(AffineQ15_mapPoint(&a, &x, &y, p.first, p.second), 0u);
        EXPECT_EQ(x, 0);
        EXPECT_EQ(y, 0);
    }
    // t translates by (5, -3) pixels with a unit linear part; out starts at all ones so the zero
    // check shows every entry was written.
    AffineQ15 t{32768, 0, 5 << 15, 0, 32768, -3 << 15}, out{1, 1, 1, 1, 1, 1};
    ASSERT_EQ(AffineQ15_multiply(&out, &a, &t), 0u);
    EXPECT_EQ(out.m00 | out.m01 | out.m02 | out.m10 | out.m11 | out.m12, 0);
    ASSERT_EQ(AffineQ15_setIdentity(&a), 0u);
    int32_t x = 0, y = 0;
    ASSERT_EQ(AffineQ15_mapPoint(&a, &x, &y, 17, -4), 0u);
    EXPECT_EQ(x, 17);
    EXPECT_EQ(y, -4);
}

TEST(AffineQ15, TranslateRecentreRescale) {
    AffineQ15 a = make(30000, 1200, 5 << 15, -800, 34000, -(3 << 15));
    AffineQ15 t = a;
    AffineQ15_translate(&t, 4, -2);
    EXPECT_EQ(t.m02, a.m02 + (4 << 15));
    EXPECT_EQ(t.m12, a.m12 - (2 << 15));
    // recentre: p -> A(p + k) - k, checked on points in 64 bits.
    AffineQ15 r = a;
    AffineQ15_recentre(&r, 100, 60);
    for (int p = 0; p < 5; ++p) {
        int64_t x = p * 13 - 20, y = p * 7 + 3;
        int64_t want = a.m00 * (x + 100) + a.m01 * (y + 60) + a.m02 - (100LL << 15);
        int64_t got = r.m00 * x + r.m01 * y + r.m02;
        EXPECT_EQ(got, want);
    }
    AffineQ15 s = a;
    AffineQ15_rescale(&s, 32768, 32768);
    EXPECT_EQ(s.m01, a.m01);
    EXPECT_EQ(s.m10, a.m10);
    EXPECT_EQ(s.m02, a.m02 & ~255);
    EXPECT_EQ(s.m12, static_cast<int32_t>(static_cast<uint32_t>(a.m12) & ~255u));
    EXPECT_EQ(s.m00, a.m00);
    // A zero divisor gives a zero quotient.
    AffineQ15 z = a;
    AffineQ15_rescale(&z, 65536, 0);
    EXPECT_EQ(z.m01, 0);
}

// The product rules written out in 64-bit arithmetic; inputs are kept where no 32-bit sum wraps.
struct WideRules {
    // Each factor drops 5 bits and the product 5 more, 15 in all: ps(32768, 32768) = (1024 * 1024)
    // >> 5 = 32768.
    static int64_t ps(int64_t x, int64_t y) { return ((x >> 5) * (y >> 5)) >> 5; }
    // rule indexes fns: 0 multiply, 1 multiplyRounded, 2 multiplyFine. The linear part is a times
    // b, and the translation is a applied to b's translation, so b acts first.
    static void run(int rule, const AffineQ15& a, const AffineQ15& b, int64_t* o) {
        const int32_t* A = &a.m00;
        const int32_t* B = &b.m00;
        for (int r = 0; r < 2; ++r) {
            int64_t a0 = A[3 * r], a1 = A[3 * r + 1], a2 = A[3 * r + 2];
            for (int c = 0; c < 2; ++c)
                o[3 * r + c] = rule == 0 ? ps(B[c], a0) + ps(B[3 + c], a1) : ((int64_t)B[c] * a0 + (int64_t)B[3 + c] * a1) >> 15;
            int64_t b02 = B[2], b12 = B[5];
            if (rule == 0) o[3 * r + 2] = a2 + ps(b02, a0) + ps(b12, a1);
            // Rule 1 drops 10 bits of b's translation and 5 more, taken before or after the
            // product per term and row as written.
            if (rule == 1) o[3 * r + 2] = r == 0 ? a2 + (b02 >> 10) * (a0 >> 5) + (((b12 >> 10) * a1) >> 5)
                                                 : a2 + ((a0 * (b02 >> 10)) >> 5) + (a1 >> 5) * (b12 >> 10);
            // Rule 2 keeps more bits: both terms are summed at a 10-bit reduction and shifted by
            // the last 5 together.
            if (rule == 2) o[3 * r + 2] = r == 0 ? a2 + ((((b02 >> 5) * (a0 >> 5)) + ((b12 * a1) >> 10)) >> 5)
                                                 : a2 + ((((a1 >> 5) * (b12 >> 5)) + ((a0 * b02) >> 10)) >> 5);
        }
    }
};

TEST(AffineQ15, ProductsMatchWideReferenceAndTheExactProduct) {
    std::mt19937 rng(7);
    std::uniform_int_distribution<int32_t> lin(-32000, 32000), tr(-60000, 60000);
    uint32_t (*fns[3])(AffineQ15*, const AffineQ15*, const AffineQ15*) = {AffineQ15_multiply, AffineQ15_multiplyRounded,
                                                                           AffineQ15_multiplyFine};
    for (int it = 0; it < 400; ++it) {
        AffineQ15 a = make(lin(rng), lin(rng), tr(rng), lin(rng), lin(rng), tr(rng));
        AffineQ15 b = make(lin(rng), lin(rng), tr(rng), lin(rng), lin(rng), tr(rng));
        const int32_t* A = &a.m00;
        const int32_t* B = &b.m00;
        for (int rule = 0; rule < 3; ++rule) {
            AffineQ15 out;
            ASSERT_EQ(fns[rule](&out, &a, &b), 0u);
            int64_t want[6];
            WideRules::run(rule, a, b, want);
            for (int e = 0; e < 6; ++e) EXPECT_EQ((&out.m00)[e], want[e]) << "rule " << rule << " entry " << e;
        }
        AffineQ15 s;
        AffineQ15_multiplySoft(&s, &a, &b);
        for (int r = 0; r < 2; ++r)
            for (int c = 0; c < 3; ++c) {
                double exact = ((double)A[3 * r] * B[c] + (double)A[3 * r + 1] * B[3 + c]) / 32768.0;
                // The exact translation column omits a's translation, so it is subtracted from the
                // soft result before comparing.
                double got = (&s.m00)[3 * r + c] - (c == 2 ? A[3 * r + 2] : 0);
                EXPECT_LE(std::abs(got), std::abs(exact) + 1e-9);  // truncation toward zero
                // Together with the bound above, the soft entry's magnitude is at most one unit
                // short of the exact one.
                EXPECT_GT(std::abs(got), std::abs(exact) - 1.0);
            }
    }
    EXPECT_EQ(AffineQ15_multiply(nullptr, nullptr, nullptr), 0x80000001u);
    EXPECT_EQ(AffineQ15_multiplyFine(nullptr, nullptr, nullptr), 0x80000001u);
}

TEST(AffineQ15, Inverses) {
    AffineQ15 id, out;
    AffineQ15_setIdentity(&id);
    ASSERT_EQ(AffineQ15_invertFixed(&out, &id), 0u);
    EXPECT_EQ(out.m00, 32768);
    EXPECT_EQ(out.m01, 0);
    EXPECT_EQ(out.m11, 32768);
    EXPECT_EQ(out.m02, 0);
    // Equal rows make the determinant zero; the failed fixed inversion keeps out's m00 at 1.
    AffineQ15 sing = make(32768, 32768, 0, 32768, 32768, 0);
    AffineQ15 keep = make(1, 2, 3, 4, 5, 6);
    out = keep;
    EXPECT_EQ(AffineQ15_invertFixed(&out, &sing), 0x80000000u);
    EXPECT_EQ(out.m00, 1);
    EXPECT_EQ(AffineQ15_invertSoft(&out, &sing), 0x80000000u);
    EXPECT_EQ(AffineQ15_multiplyInverse(&out, &id, &sing), 0x80000000u);
    // A similarity and its inverses compose to about the identity.
    AffineQ15 a = make(36000, -3000, 7 << 15, 3000, 36000, -(4 << 15));
    AffineQ15 fi, si, comp;
    ASSERT_EQ(AffineQ15_invertFixed(&fi, &a), 0u);
    ASSERT_EQ(AffineQ15_invertSoft(&si, &a), 0u);
    double det = (36000.0 * 36000.0 + 3000.0 * 3000.0) / 32768.0 / 32768.0;
    EXPECT_NEAR(si.m00, 36000.0 / det, 1.0);
    EXPECT_NEAR(fi.m00, 36000.0 / det, 40.0);
    AffineQ15_multiplyRounded(&comp, &a, &si);
    EXPECT_NEAR(comp.m00, 32768, 2);
    EXPECT_NEAR(comp.m01, 0, 2);
    EXPECT_NEAR(comp.m02, 0, 256);  // the translation drops 10 low bits of B
    // multiplyInverse of a with itself must give about the identity, within 40 on linear entries
    // and 2048 on the translation.
    ASSERT_EQ(AffineQ15_multiplyInverse(&comp, &a, &a), 0u);
    EXPECT_NEAR(comp.m00, 32768, 40);
    EXPECT_NEAR(comp.m10, 0, 40);
    EXPECT_NEAR(comp.m02, 0, 2048);
}

TEST(HomographyQ15, IdentityMappingAndInverse) {
    HomographyQ15 h, inv;
    HomographyQ15_setIdentity(&h);
    ASSERT_EQ(HomographyQ15_invert(&inv, &h), 0u);
    for (int i = 0; i < 9; ++i) EXPECT_EQ(inv.h[i], h.h[i]);
    // Only h[0] and h[8] are set, so the second row is zero and the matrix singular.
    HomographyQ15 bad = {{1, 0, 0, 0, 0, 0, 0, 0, 32768}};
    EXPECT_EQ(HomographyQ15_invert(&inv, &bad), 0x80000000u);
    // At (40, 30): w = 80 - 30 + 32768 = 32818 and x = 1433304 / 32818 = 43.67, which rounds to
    // 44.
    HomographyQ15 p = {{33000, 500, 3 << 15, -400, 32000, 5 << 15, 2, -1, 32768}};
    int32_t x, y;
    HomographyQ15_mapPoint(&p, &x, &y, 40, 30);
    double w = 40 * 2.0 - 30 + 32768;
    EXPECT_EQ(x, static_cast<int32_t>((40.0 * 33000 + 30.0 * 500 + 3 * 32768) / w + 0.5));
    ASSERT_EQ(HomographyQ15_invert(&inv, &p), 0u);
    double fx, fy, bx, by;
    HomographyQ15_mapPointF(&p, &fx, &fy, 40.0, 30.0);
    // Mapping forward with p and back with its inverse, in doubles, must return within 0.01 px.
    HomographyQ15_mapPointF(&inv, &bx, &by, fx, fy);
    EXPECT_NEAR(bx, 40.0, 1e-2);
    EXPECT_NEAR(by, 30.0, 1e-2);
    int32_t qx, qy;
    HomographyQ15_mapPointQ15(&h, &qx, &qy, 12345, -6789);
    EXPECT_EQ(qx, 12345);
    EXPECT_EQ(qy, -6789);
}

}  // namespace

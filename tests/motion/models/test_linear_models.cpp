// Motion-model factory, size accounting and the linear kinds against an Eigen least-squares
// reference built directly from the matches in doubles.
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <cstring>
#include <random>
#include <vector>

#include "ModelsTestSupport.h"
#include "motion/common/ComStatus.h"
#include "motion/models/LinearModel.h"
#include "motion/models/MotionModel.h"

namespace {

// The level size; feed shifts centred match coordinates by half of it to get pixel coordinates.
constexpr int kW = 640, kH = 360;

TEST(MotionModelFactory, CodesSlotsAndSizes) {
    ModelsHeap h(1 << 20);
    MotionModel m;
    // The record is filled with 0x5a so the nulls checked next must have been written by the
    // failed create itself.
    std::memset(&m, 0x5a, sizeof m);
    EXPECT_EQ(MotionModel_create(&m, &h.heap, 5), COM_E_INVALID_ARG);
    EXPECT_EQ(m.heap, &h.heap);
    EXPECT_EQ(m.state, nullptr);
    EXPECT_EQ(m.solve, nullptr);
    EXPECT_EQ(m.init, nullptr);
    EXPECT_EQ(MotionModel_create(&m, &h.heap, 25), COM_E_INVALID_ARG);
    EXPECT_EQ(MotionModel_create(nullptr, &h.heap, 2), COM_E_INVALID_ARG);
    EXPECT_EQ(MotionModel_create(&m, nullptr, 2), COM_E_INVALID_ARG);
    // A record whose create failed is released without touching its empty slots.
    EXPECT_EQ(MotionModel_destroy(&m), 0u);
    // All four linear kinds leave setFocalLength null but set solve, and destroy clears the state
    // pointer.
    for (uint32_t code : {2u, 6u, 14u, 24u}) {
        ASSERT_EQ(MotionModel_create(&m, &h.heap, code), 0u);
        EXPECT_EQ(m.setFocalLength, nullptr);
        EXPECT_NE(m.solve, nullptr);
        EXPECT_EQ(MotionModel_destroy(&m), 0u);
        EXPECT_EQ(m.state, nullptr);
    }
    // Every allocation from the loop above was returned to the heap.
    EXPECT_EQ(h.heap.used, 0u);
    EXPECT_EQ(Gme_modelBufferSize(8, 3), 1880u);
    EXPECT_EQ(Gme_modelScratchSize(8, 3), 3072u);
    EXPECT_EQ(Gme_modelBufferSize(2, 3), 304u + 32 + 160);
    // Code 6 with three frames has m = 12 unknowns; scratch is m*(8m + 8) + 128 = 1376 bytes,
    // which matches an m x m matrix of doubles plus m more doubles, plus 128.
    EXPECT_EQ(Gme_modelScratchSize(6, 3), 12u * (8 * 12 + 8) + 128);
    EXPECT_EQ(Gme_modelBufferSize(25, 3), 0xFFFFFFFFu);
    EXPECT_EQ(Gme_modelScratchSize(1, 3), 0xFFFFFFFFu);
    EXPECT_EQ(Gme_modelBufferSize(3, 3), 1048712u + 424 + 9 + 288 + 80);
}

// Pixels become Q15 fixed point rounded to nearest: 110.5 px becomes 3620864.
int32_t q15(double px) { return static_cast<int32_t>(std::lround(px * 32768)); }

// Frame-k -> frame-0 mapping of a kind on centred pixel coordinates.
Eigen::Vector2d applyKind(uint32_t code, const std::vector<double>& p, const Eigen::Vector2d& v) {
    const double x = v.x(), y = v.y();
    // Code 2 adds a shift, and 6 is a full 2x3 affine map. Code 14 keeps x's own coefficient at 1
    // and mixes in only y. Code 24 and any other code keep y's own coefficient at 1 and mix in
    // only x.
    switch (code) {
        case 2: return {x + p[0], y + p[1]};
        case 6: return {p[0] * x + p[1] * y + p[2], p[3] * x + p[4] * y + p[5]};
        case 14: return {x + p[0] * y + p[1], p[2] * y + p[3]};
        default: return {p[0] * x + p[1], p[2] * x + y + p[3]};
    }
}

int paramCount(uint32_t code) { return code == 2 ? 2 : code == 6 ? 6 : 4; }

struct Match { int fa, fb; Eigen::Vector2d pa, pb; double w; };

// Least squares of sum w |map_lo(p_lo) - map_hi(p_hi)|^2 in doubles: each mapping is linear in
// its frame's parameters, so two rows per match, solved by QR.
Eigen::VectorXd reference(uint32_t code, int n, const std::vector<Match>& ms) {
    // Frame 0 is fixed as the identity, so only the other n - 1 frames carry P unknowns each; code
    // 6 with n = 3 gives m = 12.
    const int P = paramCount(code), m = P * (n - 1);
    Eigen::MatrixXd J = Eigen::MatrixXd::Zero(2 * ms.size(), m);
    Eigen::VectorXd c = Eigen::VectorXd::Zero(2 * ms.size());
    for (size_t i = 0; i < ms.size(); ++i) {
        // Rows are scaled by sqrt(w) so that the squared residuals are weighted by w.
        const double sw = std::sqrt(ms[i].w);
        auto add = [&](int f, const Eigen::Vector2d& pt, double sign) {
            // Frame 0 has no unknowns and adds only its point to the constant side.
            if (f == 0) { c.segment<2>(2 * i) -= sign * sw * pt; return; }
            std::vector<double> zero(P, 0.0);
            // applyKind is affine in p, so zero parameters give the constant term, and each unit
            // vector minus that gives one Jacobian column exactly; for code 6, e_0 gives (x, 0).
            const Eigen::Vector2d base = applyKind(code, zero, pt);
            c.segment<2>(2 * i) -= sign * sw * base;
            for (int j = 0; j < P; ++j) {
                std::vector<double> e(P, 0.0);
                e[j] = 1;
                const Eigen::Vector2d d = applyKind(code, e, pt) - base;
                // Frame f's columns start at P*(f - 1), because frame 0 has none.
                J.block(2 * i, P * (f - 1) + j, 2, 1) += sign * sw * d;
            }
        };
        // The lower-numbered frame always gets the plus sign, so a match written in either order
        // yields the same two rows.
        const bool aLo = ms[i].fa < ms[i].fb;
        add(aLo ? ms[i].fa : ms[i].fb, aLo ? ms[i].pa : ms[i].pb, 1.0);
        add(aLo ? ms[i].fb : ms[i].fa, aLo ? ms[i].pb : ms[i].pa, -1.0);
    }
    // Column-pivoted QR gives the least-squares solution of the possibly tall system J p = c.
    return J.colPivHouseholderQr().solve(c);
}

std::vector<double> truthParams(uint32_t code, int k) {
    // For k = 0 every kind's parameters reduce to the identity, consistent with frame 0 being
    // fixed.
    const double s = 0.01 * k;
    switch (code) {
        case 2: return {3.25 * k, -1.5 * k};
        case 6: return {1 + s, 0.02 * k, 2.5 * k, -0.015 * k, 1 - s, -4.0 * k};
        case 14: return {0.02 * k, 1.75 * k, 1 + s, -2.5 * k};
        default: return {1 - s, -3.0 * k, 0.01 * k, 1.25 * k};
    }
}

// Random frame-0 points; frame-k points by Newton inversion of the frame's mapping (exact data).
std::vector<Match> makeMatches(uint32_t code, int n, int perPair, double sigma, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> U(-300, 300);
    // A normal distribution needs a positive spread, so sigma 0 falls back to 1; it is never
    // sampled in that case.
    std::normal_distribution<double> N(0, sigma > 0 ? sigma : 1);
    std::vector<Match> out;
    auto toFrame = [&](int f, const Eigen::Vector2d& q) {
        if (f == 0) return q;
        const std::vector<double> p = truthParams(code, f);
        Eigen::Vector2d v = q;
        // Newton's method solves map(v) = q with a forward-difference Jacobian. The mappings are
        // affine, so that Jacobian is exact up to rounding and the first step already lands near
        // the root.
        for (int it = 0; it < 50; ++it) {
            Eigen::Matrix2d Jm;
            const Eigen::Vector2d r = applyKind(code, p, v) - q;
            for (int j = 0; j < 2; ++j) {
                Eigen::Vector2d e = v;
                e[j] += 1e-3;
                Jm.col(j) = (applyKind(code, p, e) - applyKind(code, p, v)) / 1e-3;
            }
            v -= Jm.inverse() * r;
        }
        return v;
    };
    for (int a = 0; a < n; ++a)
        for (int b = a + 1; b < n; ++b)
            for (int i = 0; i < perPair; ++i) {
                // y is squeezed to ±165 so that points stay inside the 360-row level centred at
                // 180; x at ±300 fits within the 320 half-width.
                const Eigen::Vector2d q(U(rng), U(rng) * 0.55);
                Match m{a, b, toFrame(a, q), toFrame(b, q), 1.0};
                if (sigma > 0) {
                    m.pa += Eigen::Vector2d(sigma * N(rng), sigma * N(rng));
                    m.pb += Eigen::Vector2d(sigma * N(rng), sigma * N(rng));
                }
                // Every odd match swaps its ends, so addMatch receives both frame orders.
                if ((i & 1) != 0) std::swap(m.fa, m.fb), std::swap(m.pa, m.pb);
                out.push_back(m);
            }
    return out;
}

// A weight of 32768 is 1.0 in Q15, matching the unit weight the reference uses.
void feed(MotionModel& mm, const std::vector<Match>& ms, int32_t weight = 32768) {
    for (const Match& m : ms)
        ASSERT_EQ(mm.addMatch(mm.state, m.fa, q15(m.pa.x() + kW / 2.0), q15(m.pa.y() + kH / 2.0), m.fb,
                              q15(m.pb.x() + kW / 2.0), q15(m.pb.y() + kH / 2.0), weight),
                  0u);
}

TEST(LinearModels, SolveAgainstEigenLeastSquares) {
    for (uint32_t code : {2u, 6u, 14u, 24u})
        for (double sigma : {0.0, 0.3}) {
            SCOPED_TRACE(testing::Message() << "code " << code << " sigma " << sigma);
            const int n = 3;
            ModelsHeap h(1 << 20);
            MotionModel mm;
            ASSERT_EQ(MotionModel_create(&mm, &h.heap, code), 0u);
            ASSERT_EQ(MotionModel_setLevelSize(&mm, kW, kH, n), 0u);
            const std::vector<Match> ms = makeMatches(code, n, 24, sigma, 7 + code);
            feed(mm, ms);
            ASSERT_EQ(mm.solve(mm.state), 0u);
            // Starting at 9 proves that getStatus actually wrote the status.
            uint32_t status = 9;
            mm.getStatus(mm.state, &status);
            EXPECT_EQ(status, 0u);
            const Eigen::VectorXd ref = reference(code, n, ms);
            const double* got = static_cast<LinearModelState*>(mm.state)->params;
            // The inputs were rounded to Q15, so the reference is matched within 2e-4 absolute
            // plus 2e-6 relative.
            for (int i = 0; i < ref.size(); ++i) EXPECT_NEAR(got[i], ref[i], 2e-4 + 2e-6 * std::fabs(ref[i])) << i;
            if (sigma == 0) {
                // The transform maps frame-0 level pixels to frame-k level pixels.
                for (int k = 1; k < n; ++k) {
                    MotionTransform t;
                    MotionTransform_init(&t, code);
                    ASSERT_EQ(mm.getTransform(mm.state, &t, k), 0u);
                    for (const Match& m : ms) {
                        // Only matches stored as (0, k) are checked; the odd, swapped ones are
                        // skipped.
                        if (m.fa != 0 || m.fb != k) continue;
                        int32_t X, Y;
                        t.mapPointQ15(&t, &X, &Y, q15(m.pa.x() + kW / 2.0), q15(m.pa.y() + kH / 2.0), 0, 0);
                        EXPECT_NEAR(X / 32768.0, m.pb.x() + kW / 2.0, 0.02);
                        EXPECT_NEAR(Y / 32768.0, m.pb.y() + kH / 2.0, 0.02);
                    }
                }
            }
            // Heap use within the accounting of the kind.
            EXPECT_LE(ComHeap_getPeakBytes(&h.heap), Gme_modelBufferSize(code, n) + Gme_modelScratchSize(code, n));
            EXPECT_EQ(MotionModel_destroy(&mm), 0u);
        }
}

TEST(LinearModels, TranslationSingleMatch) {
    ModelsHeap h(1 << 16);
    MotionModel mm;
    ASSERT_EQ(MotionModel_create(&mm, &h.heap, 2), 0u);
    ASSERT_EQ(MotionModel_setLevelSize(&mm, kW, kH, 2), 0u);
    // Frame 0 has (110, 50) and frame 1 has (100, 50). Frame 1 reaches frame 0 by adding p, so p =
    // (10, 0).
    mm.addMatch(mm.state, 0, 110 << 15, 50 << 15, 1, 100 << 15, 50 << 15, 32768);
    mm.solve(mm.state);
    const double* p = static_cast<LinearModelState*>(mm.state)->params;
    EXPECT_DOUBLE_EQ(p[0], 10.0);
    EXPECT_DOUBLE_EQ(p[1], 0.0);
    MotionTransform t;
    MotionTransform_init(&t, 2);
    mm.getTransform(mm.state, &t, 1);
    // The transform goes from frame 0 to frame 1, hence a shift of -10 px, which is -327680 in
    // Q15.
    EXPECT_EQ(t.params.affine.m02, -327680);
    EXPECT_EQ(t.params.affine.m12, 0);
    int32_t x, y;
    t.mapPoint(&t, &x, &y, 110, 50, 0, 0);
    EXPECT_EQ(x, 100);
    EXPECT_EQ(y, 50);
    mm.getTransform(mm.state, &t, 0);
    EXPECT_EQ(t.params.affine.m02, 0);
    MotionModel_destroy(&mm);
}

TEST(LinearModels, SingularSystemsReportStatusFour) {
    struct Case { uint32_t code; int32_t y0, y1; } cases[] = {
        {6, 50, 50},    // one match cannot fix six parameters
        {14, 180, 180}, // every match on the centre row
    };
    for (const Case& c : cases) {
        ModelsHeap h(1 << 16);
        MotionModel mm;
        ASSERT_EQ(MotionModel_create(&mm, &h.heap, c.code), 0u);
        ASSERT_EQ(MotionModel_setLevelSize(&mm, kW, kH, 2), 0u);
        mm.addMatch(mm.state, 0, 110 << 15, c.y0 << 15, 1, 100 << 15, c.y1 << 15, 32768);
        // Row 180 is centred y = 0. Code 14's parameters p0 and p2 multiply only y, so matches all
        // on this row leave them undetermined.
        if (c.code == 14) mm.addMatch(mm.state, 0, 300 << 15, 180 << 15, 1, 290 << 15, 180 << 15, 32768);
        // Solve still returns 0; the singularity shows up as status 4, and frame 1's transform
        // falls back to the identity.
        EXPECT_EQ(mm.solve(mm.state), 0u);
        uint32_t status = 0;
        mm.getStatus(mm.state, &status);
        EXPECT_EQ(status, 4u) << c.code;
        MotionTransform t;
        MotionTransform_init(&t, c.code);
        mm.getTransform(mm.state, &t, 1);
        EXPECT_EQ(t.params.affine.m00, 32768);
        EXPECT_EQ(t.params.affine.m02, 0);
        EXPECT_EQ(t.params.affine.m11, 32768);
        MotionModel_destroy(&mm);
    }
}

TEST(LinearModels, WorkspaceOrStateMissing) {
    // A heap with room for the arrays but not the solve's workspace: failure and status 4.
    std::vector<uint8_t> buf(Gme_modelBufferSize(6, 3));
    ComHeap heap{};
    ASSERT_EQ(ComHeap_init(&heap, buf.data(), static_cast<uint32_t>(buf.size())), 0u);
    MotionModel mm;
    ASSERT_EQ(MotionModel_create(&mm, &heap, 6), 0u);
    ASSERT_EQ(MotionModel_setLevelSize(&mm, kW, kH, 3), 0u);
    EXPECT_EQ(mm.solve(mm.state), COM_E_NO_MEMORY);
    uint32_t status = 0;
    mm.getStatus(mm.state, &status);
    EXPECT_EQ(status, 4u);
    MotionModel_destroy(&mm);
    // A workspace past 2^32 - 1 bytes is missing as well: the affine kind with 3863 frames has
    // m = 6 * 3862 = 23172 unknowns and 8 * 23172^2 = 4,295,532,672 bytes of matrix (565,376 once
    // cut to 32 bits, which this heap would give). The state is set by hand, since its sums would
    // take 1.8 GB; the failure comes before any sum is read.
    {
        ModelsHeap big(1 << 20);
        MotionModel wide;
        ASSERT_EQ(MotionModel_create(&wide, &big.heap, 6), 0u);
        LinearModelState* st = static_cast<LinearModelState*>(wide.state);
        std::vector<int64_t> sums(15, 0);
        std::vector<double> params(6 * 3862, 0.5);
        st->frameCount = 3863;
        st->pairSums = sums.data();
        st->params = params.data();
        const uint32_t usedBefore = ComHeap_getUsedBytes(&big.heap);
        EXPECT_EQ(wide.solve(wide.state), COM_E_NO_MEMORY);
        status = 0;
        wide.getStatus(wide.state, &status);
        EXPECT_EQ(status, 4u);
        // The failed solve leaves no allocation behind.
        EXPECT_EQ(ComHeap_getUsedBytes(&big.heap), usedBefore);
        // These pointers lead into the test's own vectors rather than heap blocks, so they are
        // cleared before the record is destroyed.
        st->pairSums = nullptr;
        st->params = nullptr;
        EXPECT_EQ(MotionModel_destroy(&wide), 0u);
    }
    // No room for the state: every kind hands init the missing state, and init's 0x80000001 is the
    // create result; the record then holds no state and its destroy is harmless.
    std::vector<uint8_t> tiny(64);
    // Codes 8, 3 and 18 are included alongside the linear kinds; a 64-byte heap is re-initialised
    // for each one.
    for (uint32_t code : {2u, 6u, 14u, 24u, 8u, 3u, 18u}) {
        ASSERT_EQ(ComHeap_init(&heap, tiny.data(), 64), 0u);
        EXPECT_EQ(MotionModel_create(&mm, &heap, code), COM_E_INVALID_ARG) << code;
        EXPECT_EQ(mm.state, nullptr) << code;
        EXPECT_EQ(MotionModel_destroy(&mm), 0u) << code;
    }
}

// One frame is a valid count: empty arrays, no unknowns, a solve with status 0 and frame 0 the
// identity; every kind, next to the usual two frames.
TEST(LinearModels, PrepareTakesAnyFrameCountFromOne) {
    for (uint32_t code : {2u, 6u, 14u, 24u})
        for (int32_t n : {1, 2}) {
            SCOPED_TRACE(testing::Message() << "code " << code << " n " << n);
            ModelsHeap h(1 << 16);
            MotionModel mm;
            ASSERT_EQ(MotionModel_create(&mm, &h.heap, code), 0u);
            ASSERT_EQ(MotionModel_setLevelSize(&mm, kW, kH, n), 0u);
            EXPECT_EQ(static_cast<LinearModelState*>(mm.state)->frameCount, n);
            // Resetting the last frame is accepted even with a single frame.
            EXPECT_EQ(mm.resetFrame(mm.state, n - 1), 0u);
            EXPECT_EQ(mm.solve(mm.state), 0u);
            uint32_t status = 9;
            EXPECT_EQ(mm.getStatus(mm.state, &status), 0u);
            EXPECT_EQ(status, n == 1 ? 0u : 4u);  // two frames without a match are singular
            MotionTransform t;
            ASSERT_EQ(MotionTransform_init(&t, code), 0u);
            // The 77 forces getTransform to rewrite the shift to 0 for frame 0.
            t.params.affine.m02 = 77;
            EXPECT_EQ(mm.getTransform(mm.state, &t, 0), 0u);
            EXPECT_EQ(t.params.affine.m00, 32768);
            EXPECT_EQ(t.params.affine.m01, 0);
            EXPECT_EQ(t.params.affine.m02, 0);
            EXPECT_EQ(t.params.affine.m11, 32768);
            EXPECT_EQ(mm.removeFrame(mm.state, 0), 0u);
            EXPECT_EQ(MotionModel_destroy(&mm), 0u);
            EXPECT_EQ(h.heap.used, 0u);
        }
}

TEST(LinearModels, SumInvariants) {
    for (uint32_t code : {2u, 6u, 14u, 24u}) {
        SCOPED_TRACE(code);
        const int n = 3;
        ModelsHeap h(1 << 20);
        MotionModel a, b, fresh;
        for (MotionModel* m : {&a, &b, &fresh}) {
            ASSERT_EQ(MotionModel_create(m, &h.heap, code), 0u);
            ASSERT_EQ(MotionModel_setLevelSize(m, kW, kH, n), 0u);
        }
        // The sum count per frame-pair block is 5 for translation and 15 for the others; the array
        // holds S*(n-1)^2 int64 values.
        const int S = code == 2 ? 5 : 15;
        const int64_t* sa = static_cast<LinearModelState*>(a.state)->pairSums;
        const int64_t* sb = static_cast<LinearModelState*>(b.state)->pairSums;
        std::vector<Match> ms = makeMatches(code, n, 20, 0.3, 99);
        feed(a, ms);
        // Feeding b every match with its ends swapped must give bit-identical sums, so the
        // accumulation does not depend on which end comes first.
        for (Match& m : ms) std::swap(m.fa, m.fb), std::swap(m.pa, m.pb);
        feed(b, ms);
        EXPECT_EQ(std::memcmp(sa, sb, sizeof(int64_t) * S * (n - 1) * (n - 1)), 0);

        // Dropping frame 0 then feeding frame 2 anew equals a fresh system of the same matches.
        a.removeFrame(a.state, 0);
        a.resetFrame(a.state, 2);
        std::vector<Match> kept, extra = makeMatches(code, n, 20, 0.3, 5);
        for (const Match& m : ms)
            if (m.fa != 0 && m.fb != 0) kept.push_back(Match{m.fa - 1, m.fb - 1, m.pa, m.pb, m.w});
        std::vector<Match> newer;
        for (const Match& m : extra)
            if (m.fa == 2 || m.fb == 2) newer.push_back(m);
        feed(fresh, kept);
        feed(fresh, newer);
        feed(a, newer);
        const int64_t* sf = static_cast<LinearModelState*>(fresh.state)->pairSums;
        EXPECT_EQ(std::memcmp(sa, sf, sizeof(int64_t) * S * (n - 1) * (n - 1)), 0);
        a.solve(a.state);
        fresh.solve(fresh.state);
        const int P = paramCount(code);
        // The sums are identical, so the solves must produce bit-identical parameters.
        EXPECT_EQ(std::memcmp(static_cast<LinearModelState*>(a.state)->params,
                              static_cast<LinearModelState*>(fresh.state)->params, sizeof(double) * P * (n - 1)),
                  0);
        for (MotionModel* m : {&a, &b, &fresh}) MotionModel_destroy(m);
        EXPECT_EQ(h.heap.used, 0u);
    }
}

}  // namespace

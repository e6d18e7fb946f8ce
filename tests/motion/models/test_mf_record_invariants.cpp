// Every estimator mode through the record's slots: integer matches with large coordinates and
// weights against the truth, and the state operations against freshly built systems (copy,
// clear, resize both ways, initial values); the model-level frame removal and the point-mapper
// path of the motion models against their plain forms.
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <array>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "ModelsTestSupport.h"
#include "motion/common/ComStatus.h"
#include "motion/geometry/AffineQ15.h"
#include "motion/models/MfEstRotation.h"
#include "motion/models/MfEstimator.h"
#include "motion/models/MotionModel.h"
#include "motion/models/MotionTransform.h"

namespace {

struct Rec {
    ModelsHeap h{2u << 20};
    MfEstimator e{};
    uint32_t mode;
    Rec(uint32_t m, uint32_t n) : mode(m) {
        MfEstimator_construct(&e, &h.heap);
        EXPECT_EQ(MfEstimator_create(&e, m, n), 0u);
        if (m == 4 || m == 5) {
            EXPECT_EQ(MfEstimator_configure(&e, 640, 480, 60.0), 0u);
        }
    }
    ~Rec() { MfEstimator_destroy(&e); }
    std::vector<double> solved() {
        EXPECT_EQ(MfEstimator_solve(&e), 0u);
        std::vector<double> out;
        for (uint32_t k = 1; k < e.frameCount; ++k) {
            Mat33 m{};
            EXPECT_EQ(MfEstimator_getMatrix(&e, &m, (int32_t)k), 0u);
            out.insert(out.end(), m.m, m.m + 9);
        }
        return out;
    }
};

// One match (a, b, pa, pb, w) between integer pixel positions.
struct Match {
    int32_t a, b, xa, ya, xb, yb, w;
};

// Matches of a scene moving by (k dx, k dy) whole pixels into frame k, for every pair of frames.
// The modes that fit rotations see a still scene (dx = dy = 0).
std::vector<Match> matches(int n, int dx, int dy, uint32_t seed, int range = 600, int maxW = 3) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int32_t> ux(20, range), uy(20, (range * 3) / 4), uw(1, maxW);
    std::vector<Match> out;
    for (int i = 0; i < 24; ++i) {
        const int32_t x = ux(rng), y = uy(rng);
        for (int a = 0; a < n; ++a)
            for (int b = a + 1; b < n; ++b) out.push_back({a, b, x + a * dx, y + a * dy, x + b * dx, y + b * dy, uw(rng)});
    }
    return out;
}

void feed(MfEstimator* e, const std::vector<Match>& ms, int maxFrame = 1 << 30, bool integer = false) {
    for (const Match& m : ms) {
        if (m.a >= maxFrame || m.b >= maxFrame) continue;
        if (integer) {
            EXPECT_EQ(MfEstimator_addMatchInt(e, m.a, m.xa, m.ya, m.b, m.xb, m.yb, m.w), 0u);
        } else {
            EXPECT_EQ(MfEstimator_addMatch(e, m.a, m.b, m.xa, m.ya, m.xb, m.yb, m.w), 0u);
        }
    }
}

const uint32_t kModes[] = {0, 1, 2, 3, 4, 5};
bool rotationMode(uint32_t m) { return m == 4 || m == 5; }

// Integer matches with coordinates near 30000 and weights near 60000: every weighted product is
// far beyond 32 bits. The fit equals the fit of the same matches given as doubles, and is the
// motion of the scene: a translation of (k dx, k dy) between frame 0 and frame k, whatever
// direction the mode reports it in. The rotation modes see a 640 x 480 camera whose small pan
// moves the image centre by about as much.
TEST(MfRecordInvariants, IntegerMatchesWithWideProducts) {
    for (uint32_t mode : kModes) {
        const int dx = 3, dy = -2;
        const int range = rotationMode(mode) ? 600 : 30000;
        const auto ms = matches(3, dx, dy, 7, range, 60000);
        Rec I(mode, 3), D(mode, 3);
        feed(&I.e, ms, 3, true);
        feed(&D.e, ms, 3, false);
        const auto a = I.solved(), b = D.solved();
        uint32_t s = 9;
        MfEstimator_getStatus(&I.e, &s);
        EXPECT_EQ(s, 0u) << mode;
        ASSERT_EQ(a.size(), b.size());
        for (size_t i = 0; i < a.size(); ++i) EXPECT_EQ(a[i], b[i]) << mode << " " << i;
        for (int k = 1; k < 3; ++k) {
            const double* m = &a[9 * (k - 1)];
            if (rotationMode(mode)) {
                const double w = m[6] * 320 + m[7] * 240 + m[8];
                const double cx = (m[0] * 320 + m[1] * 240 + m[2]) / w, cy = (m[3] * 320 + m[4] * 240 + m[5]) / w;
                EXPECT_NEAR(std::fabs(cx - 320), 3.0 * k, 0.5) << mode << " " << k;
                EXPECT_NEAR(std::fabs(cy - 240), 2.0 * k, 0.5) << mode << " " << k;
                continue;
            }
            const double tol = 1e-6 * range;
            EXPECT_NEAR(m[0] / m[8], 1.0, 1e-9 * range) << mode;
            EXPECT_NEAR(m[1] / m[8], 0.0, 1e-9 * range) << mode;
            EXPECT_NEAR(m[3] / m[8], 0.0, 1e-9 * range) << mode;
            EXPECT_NEAR(m[4] / m[8], 1.0, 1e-9 * range) << mode;
            EXPECT_NEAR(std::fabs(m[2] / m[8]), std::abs(k * dx), tol) << mode << " " << k;
            EXPECT_NEAR(std::fabs(m[5] / m[8]), std::abs(k * dy), tol) << mode << " " << k;
        }
    }
}

// Copy gives equal outputs; clear then refill equals a fresh system; shrinking keeps the kept
// frames (equals a fresh system of the kept frames' matches); growing then adding the new frame's
// matches equals a fresh system of all of them.
TEST(MfRecordInvariants, CopyClearAndResizeAgainstFreshSystems) {
    for (uint32_t mode : kModes) {
        const int dx = rotationMode(mode) ? 0 : 2, dy = rotationMode(mode) ? 0 : 1;
        // Some noise so that the fits are not all the same exact value.
        auto ms = matches(4, dx, dy, 11);
        std::mt19937 rng(3);
        for (auto& m : ms) m.xb += (int32_t)(rng() % 3) - 1;
        std::vector<Match> first3, frame3;
        for (const auto& m : ms) (m.b < 3 ? first3 : frame3).push_back(m);

        Rec A(mode, 3);
        feed(&A.e, first3);
        MfEstimator C;
        MfEstimator_construct(&C, &A.h.heap);
        ASSERT_EQ(MfEstimator_copy(&C, &A.e), 0u) << mode;
        EXPECT_EQ(C.mode, mode);
        const auto a = A.solved();
        ASSERT_EQ(MfEstimator_solve(&C), 0u);
        for (int k = 1; k < 3; ++k) {
            Mat33 m{};
            ASSERT_EQ(MfEstimator_getMatrix(&C, &m, k), 0u);
            EXPECT_EQ(std::memcmp(m.m, &a[9 * (k - 1)], sizeof m.m), 0) << mode << " copy " << k;
        }
        MfEstimator_destroy(&C);

        // Clear, refill: the same fit as before.
        ASSERT_EQ(MfEstimator_clear(&A.e), 0u);
        feed(&A.e, first3);
        EXPECT_EQ(A.solved(), a) << mode << " clear";

        // Shrink to two frames. With matches only between the kept frames (frame 2 unmatched), the
        // result is a fresh two-frame system of those matches in every mode. With matches of the
        // dropped frame too, the same holds where every pair keeps sums of its own (modes 0, 2, 3,
        // 4); modes 1 and 5 also gather each match into per-frame sums, which the kept frames keep.
        for (int withDropped = 0; withDropped < 2; ++withDropped) {
            if (withDropped && (mode == 1 || mode == 5)) continue;
            Rec S(mode, 3), F2(mode, 2);
            feed(&S.e, first3, withDropped ? 3 : 2);
            ASSERT_EQ(MfEstimator_resizeFrames(&S.e, 2), 0u);
            EXPECT_EQ(S.e.frameCount, 2u);
            feed(&F2.e, first3, 2);
            const auto s2 = S.solved(), f2 = F2.solved();
            ASSERT_EQ(s2.size(), 9u);
            for (int i = 0; i < 9; ++i)
                EXPECT_NEAR(s2[i], f2[i], 1e-9 * (1 + std::fabs(f2[i]))) << mode << " shrink " << withDropped << " " << i;
        }

        // Grow to four frames, then the new frame's matches: a fresh four-frame system.
        Rec G(mode, 3), F4(mode, 4);
        feed(&G.e, first3);
        ASSERT_EQ(MfEstimator_resizeFrames(&G.e, 4), 0u);
        EXPECT_EQ(G.e.frameCount, 4u);
        feed(&G.e, frame3);
        feed(&F4.e, first3);
        feed(&F4.e, frame3);
        const auto g4 = G.solved(), f4 = F4.solved();
        ASSERT_EQ(g4.size(), 27u);
        for (int i = 0; i < 27; ++i) EXPECT_NEAR(g4[i], f4[i], 1e-9 * (1 + std::fabs(f4[i]))) << mode << " grow " << i;
    }
}

// A state's copy operation copies the arrays and leaves the destination's status word alone: a
// fresh destination still reports 4 (never solved) after a copy from a solved source, and a solved
// one still reports 0 after a copy from a fresh source.
TEST(MfRecordInvariants, StateCopyLeavesTheStatusWord) {
    for (uint32_t mode : kModes) {
        const auto ms = matches(3, rotationMode(mode) ? 0 : 2, rotationMode(mode) ? 0 : -1, 7);
        Rec solved(mode, 3), fresh(mode, 3), d(mode, 3);
        feed(&solved.e, ms);
        ASSERT_EQ(MfEstimator_solve(&solved.e), 0u) << mode;
        uint32_t st = 9;
        ASSERT_EQ(MfEstimator_getStatus(&solved.e, &st), 0u);
        ASSERT_EQ(st, 0u) << mode;
        ASSERT_EQ(d.e.copyFrom(d.e.ownedState, solved.e.ownedState), 0u) << mode;
        EXPECT_EQ(MfEstimator_getStatus(&d.e, &st), 0u);
        EXPECT_EQ(st, 4u) << mode;
        ASSERT_EQ(solved.e.copyFrom(solved.e.ownedState, fresh.e.ownedState), 0u) << mode;
        EXPECT_EQ(MfEstimator_getStatus(&solved.e, &st), 0u);
        EXPECT_EQ(st, 0u) << mode;
    }
}

// Initial values: the iterative modes start from them and end at the same fit from a nearby start;
// the modes that solve in closed form ignore them (the rigid mode's setters accept and do
// nothing). With no matches at all, the homography mode's result is its initial value (its prior).
TEST(MfRecordInvariants, InitialValues) {
    for (uint32_t mode : kModes) {
        const auto ms = matches(3, rotationMode(mode) ? 0 : 2, rotationMode(mode) ? 0 : -1, 5);
        Rec A(mode, 3), B(mode, 3);
        feed(&A.e, ms);
        feed(&B.e, ms);
        Mat33 near{};
        Mat33_setIdentity(&near);
        if (!rotationMode(mode)) {
            near.m[2] = 1.5;
            near.m[5] = -0.5;
        }
        // Q15 rows of the same start (eight entries: the homography mode reads a full matrix).
        int32_t q[9] = {32768, 0, 1 << 15, 0, 32768, -(1 << 14), 0, 0, 32768};
        if (rotationMode(mode)) q[2] = q[5] = 0;
        for (int k = 1; k < 3; ++k) {
            if (B.e.setInitialMatrix) {
                EXPECT_EQ(MfEstimator_setInitialMatrix(&B.e, &near, k), 0u) << mode;
            }
            if (B.e.setInitialQ15) {
                EXPECT_EQ(MfEstimator_setInitialQ15(&B.e, q, k), 0u) << mode;
            }
        }
        const auto a = A.solved(), b = B.solved();
        for (size_t i = 0; i < a.size(); ++i) EXPECT_NEAR(a[i], b[i], 1e-6 * (1 + std::fabs(a[i]))) << mode << " " << i;
    }
    // The homography mode without matches: the prior is the answer, from either form.
    for (int form = 0; form < 2; ++form) {
        Rec H(3, 3);
        Eigen::Matrix3d M;
        M << 1.01, 0.02, 5.0, -0.01, 0.99, -3.0, 3e-4, -2e-4, 1;  // perspective terms of about 10 Q15 units
        if (form == 0) {
            Mat33 m{};
            for (int i = 0; i < 9; ++i) m.m[i] = M(i / 3, i % 3);
            ASSERT_EQ(MfEstimator_setInitialMatrix(&H.e, &m, 2), 0u);
        } else {
            int32_t q[8];
            for (int i = 0; i < 8; ++i) q[i] = (int32_t)std::lround(M(i / 3, i % 3) * 32768.0);
            ASSERT_EQ(MfEstHomography_setInitialQ15(H.e.state, q, 2), 0u);
            for (int i = 0; i < 8; ++i) M(i / 3, i % 3) = q[i] / 32768.0;
        }
        const auto s = H.solved();
        Eigen::Matrix3d G;
        for (int i = 0; i < 9; ++i) G(i / 3, i % 3) = s[9 + i];
        G /= G(2, 2);
        // Whichever way the mode reports its transforms, the prior comes back or inverted.
        const double direct = (G - M).norm(), inverse = (G - Eigen::Matrix3d(M.inverse() / M.inverse()(2, 2))).norm();
        EXPECT_LT(std::min(direct, inverse), 1e-9) << form;
        EXPECT_EQ(MfEstHomography_setInitialQ15(H.e.state, nullptr, 2), COM_E_INVALID_ARG);
        const int32_t id[8] = {32768, 0, 0, 0, 32768, 0, 0, 0};
        EXPECT_EQ(MfEstHomography_setInitialQ15(H.e.state, id, 3), COM_E_INVALID_ARG);
        EXPECT_EQ(MfEstHomography_setInitialQ15(H.e.state, id, 0), COM_E_INVALID_ARG);
    }
}

// The Q15 forms: matches in Q15 (coordinates and weights times 32768) give the fit of the same
// matches in doubles, bit for bit; the Q15 result is the matrix in Q15 to within rounding.
TEST(MfRecordInvariants, Q15MatchesAndQ15Results) {
    for (uint32_t mode : kModes) {
        const auto ms = matches(3, 3, -2, 17);
        Rec Q(mode, 3), D(mode, 3);
        for (const Match& m : ms) {
            ASSERT_EQ(MfEstimator_addMatchQ15(&Q.e, m.a, m.xa << 15, m.ya << 15, m.b, m.xb << 15, m.yb << 15,
                                              m.w << 15),
                      0u);
            ASSERT_EQ(MfEstimator_addMatch(&D.e, m.a, m.b, m.xa, m.ya, m.xb, m.yb, m.w), 0u);
        }
        const auto a = Q.solved(), b = D.solved();
        ASSERT_EQ(a.size(), b.size());
        for (size_t i = 0; i < a.size(); ++i) EXPECT_EQ(a[i], b[i]) << mode << " " << i;
        for (int k = 1; k < 3; ++k) {
            int32_t q[16] = {};
            ASSERT_EQ(MfEstimator_getAffineQ15(&D.e, q, k), 0u) << mode;
            for (int i = 0; i < 6; ++i)
                EXPECT_NEAR(q[i], a[9 * (k - 1) + i] * 32768.0, 1.0) << mode << " " << k << " " << i;
        }
    }
}

// Clearing one pair and refilling it equals a system that only ever saw the refill, in the modes
// that clear pairs (0, 2, 3); modes 1, 4 and 5 refuse with 0x80000010 and keep their sums.
TEST(MfRecordInvariants, ResetPairEqualsAFreshPair) {
    for (uint32_t mode : {1u, 4u, 5u}) {
        const auto good = matches(3, 2, 1, 31);
        Rec A(mode, 3), F(mode, 3);
        feed(&A.e, good);
        feed(&F.e, good);
        EXPECT_EQ(MfEstimator_resetPair(&A.e, 0, 2), 0x80000010u) << mode;
        EXPECT_EQ(A.solved(), F.solved()) << mode;
    }
    for (uint32_t mode : {0u, 2u, 3u}) {
        const auto good = matches(3, 2, 1, 31), junk = matches(3, -5, 4, 32);
        Rec A(mode, 3), F(mode, 3);
        for (const Match& m : good)
            if (!(m.a == 0 && m.b == 2)) {
                ASSERT_EQ(MfEstimator_addMatch(&A.e, m.a, m.b, m.xa, m.ya, m.xb, m.yb, m.w), 0u);
            }
        for (const Match& m : junk)
            if (m.a == 0 && m.b == 2) {
                ASSERT_EQ(MfEstimator_addMatch(&A.e, m.a, m.b, m.xa, m.ya, m.xb, m.yb, m.w), 0u);
            }
        ASSERT_EQ(MfEstimator_resetPair(&A.e, 0, 2), 0u) << mode;
        for (const Match& m : good)
            if (m.a == 0 && m.b == 2) {
                ASSERT_EQ(MfEstimator_addMatch(&A.e, m.a, m.b, m.xa, m.ya, m.xb, m.yb, m.w), 0u);
            }
        feed(&F.e, good);
        // The same sums in another order of addition: equal to rounding.
        const auto a = A.solved(), f = F.solved();
        for (size_t i = 0; i < a.size(); ++i) EXPECT_NEAR(a[i], f[i], 1e-9 * (1 + std::fabs(f[i]))) << mode << " " << i;
        EXPECT_EQ(MfEstimator_resetPair(&A.e, 0, 3), COM_E_INVALID_ARG) << mode;
    }
}

// ---- motion models ----

struct Model {
    ModelsHeap h{2u << 20};
    MotionModel m{};
    uint32_t code;
    explicit Model(uint32_t c) : code(c) {
        EXPECT_EQ(MotionModel_create(&m, &h.heap, c), 0u);
        if (m.setFocalLength) {
            EXPECT_EQ(m.setFocalLength(m.state, 500.0), 0u);
        }
        EXPECT_EQ(MotionModel_setLevelSize(&m, 320, 240, 3), 0u);
    }
    ~Model() { MotionModel_destroy(&m); }
    Eigen::Matrix3d transform(int k) {
        MotionTransform t;
        EXPECT_EQ(MotionTransform_init(&t, code), 0u);
        t.setIdentity(&t.params);
        EXPECT_EQ(m.getTransform(m.state, &t, k), 0u);
        Mat33 out{};
        Mat33_setIdentity(&out);
        if (code == 2 || code == 6 || code == 14 || code == 24) {
            AffineQ15 a{};
            EXPECT_EQ(MotionTransform_getParams(&t, &a), 0u);
            AffineQ15_toMat33(&out, &a);
        } else if (code == 3) {
            memcpy(out.m, t.params.quat.rot.m, sizeof out.m);
        } else {
            EXPECT_EQ(MotionTransform_getParams(&t, &out), 0u);
        }
        Eigen::Matrix3d e;
        for (int i = 0; i < 9; ++i) e(i / 3, i % 3) = out.m[i];
        return e;
    }
};

const uint32_t kModelCodes[] = {2, 6, 8, 3, 18};
bool rotationCode(uint32_t c) { return c == 3 || c == 18; }

// Q15 matches of a scene moving by (k dx, k dy) into frame k (still for the rotation codes), with
// a little noise, between the given pairs of frames.
std::vector<std::array<int32_t, 7>> modelMatches(uint32_t code, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int32_t> ux(10 << 15, 310 << 15), uy(10 << 15, 230 << 15), nz(-9000, 9000);
    const int32_t dx = rotationCode(code) ? 0 : 3 << 15, dy = rotationCode(code) ? 0 : -(1 << 15);
    std::vector<std::array<int32_t, 7>> out;
    for (int i = 0; i < 30; ++i) {
        const int32_t x = ux(rng), y = uy(rng);
        for (int a = 0; a < 3; ++a)
            for (int b = a + 1; b < 3; ++b)
                out.push_back({a, x + a * dx + nz(rng), y + a * dy + nz(rng), b, x + b * dx + nz(rng),
                               y + b * dy + nz(rng), 32768 * (1 + (i % 3))});
    }
    return out;
}

// Removing frame 0 of three, then clearing the newest frame's pairs, leaves the old (1, 2) pair as
// the (0, 1) pair: with the same new matches of frame 2 added to both, the fit equals that of a
// fresh model fed the old (1, 2) matches as (0, 1).
TEST(MotionModelInvariants, RemoveFrameZeroEqualsFreshSystem) {
    for (uint32_t code : kModelCodes) {
        Model A(code), B(code);
        const auto ms = modelMatches(code, 21), more = modelMatches(code, 22);
        for (const auto& p : ms) ASSERT_EQ(A.m.addMatch(A.m.state, p[0], p[1], p[2], p[3], p[4], p[5], p[6]), 0u);
        ASSERT_EQ(A.m.removeFrame(A.m.state, 0), 0u) << code;
        ASSERT_EQ(A.m.resetFrame(A.m.state, 2), 0u) << code;
        for (const auto& p : ms)
            if (p[0] == 1 && p[3] == 2) {
                ASSERT_EQ(B.m.addMatch(B.m.state, 0, p[1], p[2], 1, p[4], p[5], p[6]), 0u);
            }
        for (const auto& p : more) {
            if (p[3] != 2) continue;
            for (Model* M : {&A, &B}) {
                ASSERT_EQ(M->m.addMatch(M->m.state, p[0], p[1], p[2], p[3], p[4], p[5], p[6]), 0u);
            }
        }
        ASSERT_EQ(A.m.solve(A.m.state), 0u);
        ASSERT_EQ(B.m.solve(B.m.state), 0u);
        uint32_t sa = 9, sb = 9;
        A.m.getStatus(A.m.state, &sa);
        B.m.getStatus(B.m.state, &sb);
        EXPECT_EQ(sa, sb) << code;
        for (int k = 1; k < 3; ++k) {
            const Eigen::Matrix3d a = A.transform(k), b = B.transform(k);
            EXPECT_LT((a - b).norm(), 1e-9 * (1 + b.norm())) << code << " " << k << "\n" << a << "\n" << b;
            // And the fit is the scene's motion between those frames: the level centre moves by
            // (3k, -k) pixels (not at all for the rotation codes); the quaternion kind's rotation
            // stays the identity.
            if (code == 3) {
                EXPECT_LT((b - Eigen::Matrix3d::Identity()).norm(), 2e-3) << code << " " << k;
                continue;
            }
            const Eigen::Vector3d c = b * Eigen::Vector3d(160, 120, 1);
            const double mx = c(0) / c(2) - 160, my = c(1) / c(2) - 120;
            EXPECT_NEAR(std::fabs(mx), rotationCode(code) ? 0.0 : 3.0 * k, 0.3) << code << " " << k;
            EXPECT_NEAR(std::fabs(my), rotationCode(code) ? 0.0 : 1.0 * k, 0.3) << code << " " << k;
        }
        EXPECT_EQ(A.m.removeFrame(A.m.state, 3), COM_E_INVALID_ARG) << code;
        EXPECT_EQ(A.m.removeFrame(A.m.state, -1), COM_E_INVALID_ARG) << code;
    }
}

// The point-mapper path: a homogeneous point (x s, y s, 32768 s) is the pixel (x, y), so the
// scaled matches give the plain fit (s = 1 for the rotation codes, whose rays use w directly).
TEST(MotionModelInvariants, ScaledMatchesEqualPlainMatches) {
    for (uint32_t code : kModelCodes) {
        Model A(code), B(code);
        const auto ms = modelMatches(code, 8);
        const int32_t s = rotationCode(code) ? 1 : 2;
        for (const auto& p : ms) {
            ASSERT_EQ(A.m.addMatch(A.m.state, p[0], p[1], p[2], p[3], p[4], p[5], p[6]), 0u);
            ASSERT_EQ(B.m.addMatchScaled(B.m.state, p[0], p[1] * s / 1, p[2] * s / 1, 32768 * s, p[3], p[4], p[5], 32768,
                                         p[6]),
                      0u);
        }
        ASSERT_EQ(A.m.solve(A.m.state), 0u);
        ASSERT_EQ(B.m.solve(B.m.state), 0u);
        for (int k = 1; k < 3; ++k) {
            const Eigen::Matrix3d a = A.transform(k), b = B.transform(k);
            EXPECT_LT((a - b).norm(), 1e-6 * (1 + a.norm())) << code << " " << k;
        }
        // A point at infinity has no pixel position.
        if (!rotationCode(code)) {
            EXPECT_EQ(B.m.addMatchScaled(B.m.state, 0, 1, 1, 0, 1, 1, 1, 32768, 32768), COM_E_INVALID_ARG) << code;
        }
    }
}

}  // namespace

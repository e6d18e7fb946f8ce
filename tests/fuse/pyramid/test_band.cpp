// Band operations: values computed by hand, wrap/clamp/saturate rules, the enlarged
// operand's own pitch, round trips and thread independence.
#include <gtest/gtest.h>

#include <thread>

#include "PyramidTestUtil.h"

using namespace pyrtest;

// Hand-traced values for each band operation. Byte band: 10 - 250 gives -240, adding -240 back to
// 250 gives 10, and 250 + 10 = 260 saturates to 255.
TEST(BandOperations, WorkedValues) {
    CGaussianPyramid2 pyr;
    uint8_t lv[1] = {10}, en[1] = {250}, res[1];
    int16_t band[1];
    pyr.SubtractByteEdge(lv, en, band, 1, 1, 1, 1, 1);
    EXPECT_EQ(band[0], -240);
    pyr.AddBackByteEdge(en, band, res, 1, 1, 1, 1, 1);
    EXPECT_EQ(res[0], 10);
    int16_t ten[1] = {10};
    pyr.AddBackByteEdge(en, ten, res, 1, 1, 1, 1, 1);
    EXPECT_EQ(res[0], 255);
    // Short edges wrap instead of saturating: -32768 - 1 gives 32767, and 32767 + 1 gives -32768.
    int16_t a[1] = {-32768}, b[1] = {1}, o[1];
    pyr.SubtractShortEdge(a, b, o, 1, 1, 1, 1, 1);
    EXPECT_EQ(o[0], 32767);
    int16_t c[1] = {32767};
    pyr.AddShortEdge(c, b, o, 1, 1, 1, 1, 1);
    EXPECT_EQ(o[0], -32768);
    // UShort differences saturate to the Short range: 0 - 65535 = -65535 clamps to -32768 and
    // 65535 - 0 clamps to 32767. UShort add-back saturates too: 65500 + 100 = 65600 clamps to
    // 65535.
    uint16_t u0[1] = {0}, u1[1] = {65535};
    pyr.SubtractUShortImage(u0, u1, o, 1, 1, 1, 1, 1);
    EXPECT_EQ(o[0], -32768);
    pyr.SubtractUShortImage(u1, u0, o, 1, 1, 1, 1, 1);
    EXPECT_EQ(o[0], 32767);
    uint16_t ur[1];
    int16_t big[1] = {100};
    uint16_t near[1] = {65500};
    pyr.AddBackUShortEdge(near, big, ur, 1, 1, 1, 1, 1);
    EXPECT_EQ(ur[0], 65535);
    // With the same inputs, the last argument alone changes the result: -3 + 0 gives -1, 0 and 1
    // for 2, 0 and -2, and -3 + -3 gives -6 for 1.
    int16_t m3[1] = {-3}, z[1] = {0};
    pyr.AddShortImage(m3, z, o, 1, 1, 1, 1, 1, 0, 2);
    EXPECT_EQ(o[0], -1);
    pyr.AddShortImage(m3, z, o, 1, 1, 1, 1, 1, 0, 0);
    EXPECT_EQ(o[0], 0);
    pyr.AddShortImage(m3, m3, o, 1, 1, 1, 1, 1, 0, 1);
    EXPECT_EQ(o[0], -6);
    pyr.AddShortImage(m3, z, o, 1, 1, 1, 1, 1, 0, -2);
    EXPECT_EQ(o[0], 1);
    int16_t t10[1] = {10}, m7[1] = {-7};
    pyr.AddShortEdgeScaled(t10, m7, o, 1, 1, 1, 1, 1, 4);
    EXPECT_EQ(o[0], 9);
    pyr.AddShortEdgeScaled(t10, m7, o, 1, 1, 1, 1, 1, 0);
    EXPECT_EQ(o[0], 10);
    // Int planes wrap like the Short edges: INT32_MIN - 1 is INT32_MAX, and INT32_MAX + 1 is
    // INT32_MIN.
    int32_t imin[1] = {INT32_MIN}, one[1] = {1}, io[1];
    pyr.SubtractIntImage(imin, one, io, 1, 1, 1, 1, 1);
    EXPECT_EQ(io[0], INT32_MAX);
    int32_t imax[1] = {INT32_MAX};
    pyr.AddBackIntEdge(imax, one, io, 1, 1, 1, 1, 1);
    EXPECT_EQ(io[0], INT32_MIN);
}

// The enlarged plane is one pixel wider (6 against 5) and may be taller. Its samples must be read
// at its own pitch of ew * dim, not at the level's pitch of w * dim.
TEST(BandOperations, EnlargedOperandUsesItsOwnPitch) {
    CGaussianPyramid2 pyr;
    const int w = 5, h = 4, ew = 6, dim = 2;
    auto lv = RandomPlane<uint8_t>(size_t(w) * h * dim, 0, 255, 1);
    auto en = RandomPlane<uint8_t>(size_t(ew) * (h + 1) * dim, 0, 255, 2);
    std::vector<int16_t> band(size_t(w) * h * dim);
    pyr.SubtractByteEdge(lv.data(), en.data(), band.data(), w, h, ew, h + 1, dim);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int ch = 0; ch < dim; ++ch)
                ASSERT_EQ(band[(size_t(y) * w + x) * dim + ch], At(lv, w, dim, x, y, ch) - At(en, ew, dim, x, y, ch));
    // The sixth pixel of each enlarged row never contributes.
    auto en2 = en;
    // Flipping the bits of column 5 of each of the first h rows must leave the band unchanged,
    // which proves that only the first w pixels of a row are read.
    for (int y = 0; y < h; ++y)
        for (int ch = 0; ch < dim; ++ch) en2[(size_t(y) * ew + 5) * dim + ch] ^= 0xFF;
    std::vector<int16_t> band2(band.size());
    // Passing h instead of h + 1 as the enlarged height gives the same band.
    pyr.SubtractByteEdge(lv.data(), en2.data(), band2.data(), w, h, ew, h, dim);
    EXPECT_EQ(band, band2);
    // Add-back rebuilds the level exactly.
    std::vector<uint8_t> back(lv.size());
    // Add-back takes the sizes the other way round: the enlarged plane's sizes come first, then
    // the level's.
    pyr.AddBackByteEdge(en.data(), band.data(), back.data(), ew, h, w, h, dim);
    EXPECT_EQ(back, lv);
    // One channel of an interleaved image.
    std::vector<int16_t> one(size_t(w) * h);
    // Both pointers are offset by one and dim 2 is passed as the sample stride, so channel 1 is
    // taken. The Image form writes one packed sample per pixel.
    pyr.SubtractByteImage(lv.data() + 1, en.data() + 1, one.data(), w, h, ew, h, dim);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) ASSERT_EQ(one[size_t(y) * w + x], At(lv, w, dim, x, y, 1) - At(en, ew, dim, x, y, 1));
}

// The heights 49, 50 and 131 split unevenly across the teams in kTeams. Samples stay within
// ±16000, so each difference fits in a Short and subtracting then adding back must restore lv
// exactly.
TEST(BandOperations, RoundTripsAndTeamIndependence) {
    CGaussianPyramid2 pyr;
    for (int h : {49, 50, 131}) {
        const int w = 37, ew = 38, dim = 3;
        auto lv = RandomPlane<int16_t>(size_t(w) * h * dim, -16000, 16000, uint32_t(h));
        auto en = RandomPlane<int16_t>(size_t(ew) * h * dim, -16000, 16000, uint32_t(h + 1));
        auto lb = RandomPlane<uint8_t>(size_t(w) * h * dim, 0, 255, uint32_t(h + 2));
        auto eb = RandomPlane<uint8_t>(size_t(ew) * h * dim, 0, 255, uint32_t(h + 3));
        std::vector<int16_t> ref, refB;
        for (int team : kTeams) {
            TeamScope scope(team);
            std::vector<int16_t> band(lv.size()), back(lv.size()), bandB(lb.size());
            pyr.SubtractShortEdge(lv.data(), en.data(), band.data(), w, h, ew, h, dim);
            pyr.AddShortEdge(en.data(), band.data(), back.data(), ew, h, w, h, dim);
            ASSERT_EQ(back, lv);
            pyr.SubtractByteEdge(lb.data(), eb.data(), bandB.data(), w, h, ew, h, dim);
            // The band from the first team in kTeams (team 1) becomes the reference, and every
            // later team must reproduce it.
            if (ref.empty()) {
                ref = band;
                refB = bandB;
            }
            ASSERT_EQ(band, ref);
            ASSERT_EQ(bandB, refB);
        }
    }
}

// Two threads use one object at once with swapped operands. Each result must equal its sequential
// run.
TEST(BandOperations, SharedObjectFromTwoThreads) {
    CGaussianPyramid2 pyr;
    const int w = 64, h = 80;
    auto a = RandomPlane<uint8_t>(size_t(w) * h, 0, 255, 5);
    auto b = RandomPlane<uint8_t>(size_t(w) * h, 0, 255, 6);
    std::vector<int16_t> seqA(a.size()), seqB(a.size()), parA(a.size()), parB(a.size());
    pyr.SubtractByteEdge(a.data(), b.data(), seqA.data(), w, h, w, h, 1);
    pyr.SubtractByteEdge(b.data(), a.data(), seqB.data(), w, h, w, h, 1);
    std::thread t1([&] { pyr.SubtractByteEdge(a.data(), b.data(), parA.data(), w, h, w, h, 1); });
    std::thread t2([&] { pyr.SubtractByteEdge(b.data(), a.data(), parB.data(), w, h, w, h, 1); });
    t1.join();
    t2.join();
    EXPECT_EQ(parA, seqA);
    EXPECT_EQ(parB, seqB);
}

// Two refused calls: an enlarged width of 1 below the level width of 2, and a null enlarged plane.
// Each must leave the band at its 7s and write exactly one log line.
TEST(BandOperations, RefusesANarrowEnlargedOperand) {
    CGaussianPyramid2 pyr;
    LogCapture log;
    uint8_t a[4] = {}, b[4] = {};
    int16_t band[4] = {7, 7, 7, 7};
    pyr.SubtractByteEdge(a, b, band, 2, 2, 1, 2, 1);
    pyr.SubtractByteEdge(a, nullptr, band, 2, 2, 2, 2, 1);
    for (int16_t v : band) EXPECT_EQ(v, 7);
    EXPECT_EQ(log.Count(), 2u);
}

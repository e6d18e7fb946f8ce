// Integer and float HSV conversions.
#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>
#include <vector>

#include "fuse/fusion/Hsv.h"

namespace {
// Hue, saturation and value widened to int32, so each case compares them with plain integers.
struct ShortOut {
    int32_t h, s, v;
};
// Packs the channels blue first, which is the order RGBToHSVShort reads, then returns hue and
// saturation from hs and value from its separate output.
ShortOut ToHSV(int b, int g, int r, int32_t limit) {
    const int16_t bgr[3] = {(int16_t)b, (int16_t)g, (int16_t)r};
    int32_t hs[2];
    int16_t v;
    RGBToHSVShort(bgr, hs, &v, limit);
    return {hs[0], hs[1], v};
}
}  // namespace

// The cases fix the scales: hue runs on a 1440-step circle (green 480, blue 960, magenta 1200),
// and full saturation is 1020. With limit 0 negative channels count as 0; with limit -64 an
// all-negative pixel reports value -64.
TEST(Hsv, ShortForwardClosedForms) {
    struct Case {
        int b, g, r, limit, h, s, v;
    } cases[] = {
        {0, 0, 0, 0, 0, 0, 0},          {77, 77, 77, 0, 0, 0, 77},       {0, 0, 100, 0, 0, 1020, 100},
        {0, 100, 0, 0, 480, 1020, 100}, {100, 0, 0, 0, 960, 1020, 100}, {0, 100, 100, 0, 240, 1020, 100},
        {100, 0, 100, 0, 1200, 1020, 100},
        {-50, 10, 20, 0, 120, 1020, 20},  // negative channel counts as 0: (0, 10, 20)
        {-200, -150, -100, -64, 0, 0, -64},
        {-1000, 0, 5, -64, 239, 1020, 5},  // lifted to (-468, 32, 34): saturation would exceed 1020
    };
    for (const Case& c : cases) {
        const ShortOut o = ToHSV(c.b, c.g, c.r, c.limit);
        EXPECT_EQ(o.h, c.h) << c.b << "," << c.g << "," << c.r;
        EXPECT_EQ(o.s, c.s) << c.b << "," << c.g << "," << c.r;
        EXPECT_EQ(o.v, c.v) << c.b << "," << c.g << "," << c.r;
    }
    // The level form stores the same results as 16-bit numbers.
    const int16_t px[3] = {10, 40, 90};
    int16_t hs16[2], v16;
    // The level form returns the same three numbers in 16 bits, so it must agree with the int32
    // form on the same pixel.
    RGBToHSVShortLevel(px, hs16, &v16, 0);
    const ShortOut o = ToHSV(10, 40, 90, 0);
    EXPECT_EQ(hs16[0], o.h);
    EXPECT_EQ(hs16[1], o.s);
    EXPECT_EQ(v16, o.v);
}

TEST(Hsv, ShortBackwardClosedForms) {
    uint8_t bgr[3];
    const int32_t grey[2] = {700, 0};
    // A value of 300 with zero saturation is clamped to 255 in every channel, and -5 is clamped to
    // 0.
    HSVToRGBByte(bgr, grey, 300);
    EXPECT_EQ(bgr[0] + bgr[1] + bgr[2], 3 * 255);
    HSVToRGBByte(bgr, grey, -5);
    EXPECT_EQ(bgr[0] + bgr[1] + bgr[2], 0);
    const int32_t red[2] = {0, 1020};
    HSVToRGBByte(bgr, red, 255);
    EXPECT_EQ(bgr[2], 255);
    EXPECT_EQ(bgr[1], 0);
    EXPECT_EQ(bgr[0], 0);
    const int32_t half[2] = {0, 510};
    // Blue here is p = 200 * (1020 - 510) >> 10 = 99, with red taking the value 200 because hue 0
    // is the red sector.
    HSVToRGBByte(bgr, half, 200);
    EXPECT_EQ(bgr[2], 200);
    EXPECT_EQ(bgr[0], 99);
    // Hues outside 0..1439 take the last sector: red V, green p, blue q.
    const int32_t out1[2] = {1440, 510}, out2[2] = {-10, 510};
    uint8_t a[3], b[3];
    // Both 1440 and -10 fall in the last sector, so the two pixels match channel for channel.
    HSVToRGBByte(a, out1, 200);
    HSVToRGBByte(b, out2, 200);
    EXPECT_EQ(a[2], 200);
    EXPECT_EQ(a[1], 99);
    EXPECT_EQ(b[2], 200);
    EXPECT_EQ(b[1], 99);
    // Byte hue 255 is sector 5 with r = 40: f 240.
    HSVByteToRGBByte(bgr, 255, 255, 255);
    EXPECT_EQ(bgr[2], 255);
    EXPECT_EQ(bgr[1], 0);
    EXPECT_EQ(bgr[0], (255 * (255 - ((240 * 255) >> 8))) >> 8);
}

// Exhaustive over all 2^24 byte colours: the forward and backward integer forms may drift by at
// most 2 levels in any channel.
TEST(Hsv, RoundTripOfEveryColourWithinTwo) {
    int worst = 0;
    for (int r = 0; r < 256; ++r)
        for (int g = 0; g < 256; ++g)
            for (int b = 0; b < 256; ++b) {
                const int16_t px[3] = {(int16_t)b, (int16_t)g, (int16_t)r};
                int32_t hs[2];
                int16_t v;
                RGBToHSVShort(px, hs, &v, 0);
                uint8_t back[3];
                HSVToRGBByte(back, hs, v);
                for (int c = 0; c < 3; ++c) worst = std::max(worst, std::abs(back[c] - px[c]));
            }
    EXPECT_LE(worst, 2);
}

TEST(Hsv, FloatFormsAgreeWithReference) {
    // Hue in degrees against the reference library's full-range conversion over a colour grid.
    std::vector<uint8_t> px;
    for (int r = 0; r < 256; r += 15)
        for (int g = 0; g < 256; g += 15)
            for (int b = 0; b < 256; b += 15) {
                px.push_back((uint8_t)b);
                px.push_back((uint8_t)g);
                px.push_back((uint8_t)r);
            }
    const int n = (int)px.size() / 3;
    cv::Mat in(1, n, CV_8UC3, px.data()), hsv;
    // COLOR_BGR2HSV_FULL spreads 360 degrees over 0..255, hence the 360 / 256 scaling below.
    cv::cvtColor(in, hsv, cv::COLOR_BGR2HSV_FULL);
    for (int i = 0; i < n; ++i) {
        const int32_t bgr[3] = {px[3 * i], px[3 * i + 1], px[3 * i + 2]};
        float f[3];
        RGBToHSVFloat(bgr, f);
        const cv::Vec3b ref = hsv.at<cv::Vec3b>(0, i);
        if (ref[1] == 0) continue;  // hue undefined for greys
        const float refDeg = ref[0] * 360.0f / 256.0f;
        float d = std::fabs(f[0] - refDeg);
        // Hue distance is taken around the circle, so 359.5 against 0.5 counts as 1 degree.
        d = std::min(d, 360.0f - d);
        EXPECT_LE(d, 1.5f) << bgr[0] << "," << bgr[1] << "," << bgr[2];
        // The float saturation and value are fractions of 1, so they are scaled by 255 before
        // comparing with the byte reference.
        EXPECT_NEAR(f[2] * 255.0f, ref[2], 0.01f);
        EXPECT_NEAR(f[1] * 255.0f, ref[1], 1.0f);
        // And back: the float round trip lands within one level.
        int32_t back[3];
        HSVFloatToRGBInt(back, f);
        for (int c = 0; c < 3; ++c) EXPECT_LE(std::abs(back[c] - bgr[c]), 1);
        // Byte hue within 3 of the reference's 256-step circle (43 a sextant against 42.67).
        uint8_t b3[3], h3[3] = {(uint8_t)px[3 * i], (uint8_t)px[3 * i + 1], (uint8_t)px[3 * i + 2]};
        // The first argument carries the blue-green-red pixel and the second receives byte hue,
        // saturation and value.
        RGBToHSVByte(h3, b3);
        int dh = std::abs((int)b3[0] - (int)ref[0]);
        dh = std::min(dh, 256 - dh);
        EXPECT_LE(dh, 3);
    }
    // A hue past 720 or below 0 wraps.
    int32_t a[3], b[3];
    // 750 is 30 + 720 and -330 is 30 - 360, so both must land on the same colour as 30.
    const float wrapped[3] = {750.0f, 1.0f, 1.0f}, plain[3] = {30.0f, 1.0f, 1.0f}, neg[3] = {-330.0f, 1.0f, 1.0f};
    HSVFloatToRGBInt(a, wrapped);
    HSVFloatToRGBInt(b, plain);
    for (int c = 0; c < 3; ++c) EXPECT_EQ(a[c], b[c]);
    HSVFloatToRGBInt(a, neg);
    for (int c = 0; c < 3; ++c) EXPECT_EQ(a[c], b[c]);
}

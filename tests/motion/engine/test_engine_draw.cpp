// The engine's motion drawing (dots, vector lines, the mean arrow) checked pixel by pixel against
// where the grid points and vectors put them, and the per-box prediction refresh against the
// straight-line extrapolation of a box's last three rectangles.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "EngineTestSupport.h"
#include "tests/HostileInput.h"
#include "motion/engine/MotionEngine.h"
#include "motion/engine/Overlay.h"

namespace {

struct DrawFixture {
    EngineInBuffer eb{320, 240};
    EngineScene s{320, 240};
    std::vector<uint8_t> canvas = std::vector<uint8_t>((size_t)320 * 240 * 3 / 2, 0);
    MotionDrawRecord rec{320, 240, {nullptr, nullptr, nullptr}};
    DrawFixture() {
        rec.planes[0] = canvas.data();
        rec.planes[1] = canvas.data() + 320 * 240;
    }
    void run(bool moving) {
        for (int k = 0; k < 5; ++k) {
            if (moving) s.paint(0, 0, 80 + 6.0 * k, 80, 96, 80);
            else s.paint(0, 0);
            ASSERT_EQ(MotionEngine_calcMotionVector(&eb.engine, &s.frame), 0u);
        }
    }
    uint8_t luma(int x, int y) const { return canvas[(size_t)y * 320 + x]; }
    void clear() { std::fill(canvas.begin(), canvas.end(), 0); }
};

// Every grid point (stepX i, stepY j), i, j >= 1, gets a dot of luma 150; nothing is drawn more
// than the dot's half width away from every grid point.
TEST(EngineDraw, AllDotsSitOnTheGridPoints) {
    DrawFixture f;
    ASSERT_EQ(f.eb.startStatus, 0u);
    f.run(true);
    ASSERT_EQ(MotionEngine_drawMotionLine(&f.eb.engine, &f.rec, 1, 0, 0, 0, 40, 30), 0u);
    for (int y = 0; y < 240; ++y)
        for (int x = 0; x < 320; ++x) {
            const int gx = (int)std::lround(x / 40.0) * 40, gy = (int)std::lround(y / 30.0) * 30;
            const bool nearPoint = gx >= 40 && gx < 320 && gy >= 30 && gy < 240 && std::abs(x - gx) <= 6 &&
                                   std::abs(y - gy) <= 6;
            if (!nearPoint) {
                ASSERT_EQ(f.luma(x, y), 0) << x << "," << y;
            }
        }
    for (int gy = 30; gy < 240; gy += 30)
        for (int gx = 40; gx < 320; gx += 40) EXPECT_EQ(f.luma(gx, gy), 150) << gx << "," << gy;
    EXPECT_EQ(MotionEngine_drawMotionLine(&f.eb.engine, &f.rec, 1, 0, 0, 0, 0, 30), 0x80000001u);
    EXPECT_EQ(MotionEngine_drawMotionLine(&f.eb.engine, nullptr, 1, 0, 0, 0, 40, 30), 0x80000001u);
}

// Vector lines: a still scene draws nothing (no point moves against the mean); a moving object
// draws only at grid points whose vector differs from the mean, within the line's reach.
TEST(EngineDraw, LinesOnlyWhereTheMotionDiffersFromTheMean) {
    {
        DrawFixture f;
        f.run(false);
        ASSERT_EQ(MotionEngine_drawMotionLine(&f.eb.engine, &f.rec, 0, 1, 0, 0, 16, 16), 0u);
        EXPECT_EQ(std::count(f.canvas.begin(), f.canvas.end(), 0), (long)f.canvas.size());
    }
    DrawFixture f;
    f.run(true);
    double mx = 0, my = 0;
    ASSERT_EQ(MotionEngine_getMeanVector(&f.eb.engine, &mx, &my), 0u);
    struct Point {
        int x, y;
        double dx, dy;
    };
    std::vector<Point> moving;
    for (int y = 16; y < 240; y += 16)
        for (int x = 16; x < 320; x += 16) {
            double vx, vy;
            ASSERT_EQ(MotionEngine_getMotionGridVector(&f.eb.engine, &vx, &vy, x, y), 0u);
            if (vx != mx || vy != my) moving.push_back({x, y, vx - mx, vy - my});
        }
    ASSERT_FALSE(moving.empty());
    ASSERT_EQ(MotionEngine_drawMotionLine(&f.eb.engine, &f.rec, 0, 1, 0, 0, 16, 16), 0u);
    int drawn = 0;
    for (int y = 0; y < 240; ++y)
        for (int x = 0; x < 320; ++x) {
            if (f.luma(x, y) == 0) continue;
            ++drawn;
            EXPECT_EQ(f.luma(x, y), 150);
            // On or near the segment from a moving point to 7 times its relative vector.
            bool reached = false;
            for (const Point& p : moving) {
                const double ex = p.x + 7 * p.dx, ey = p.y + 7 * p.dy;
                const double lx = ex - p.x, ly = ey - p.y, l2 = lx * lx + ly * ly;
                double t = l2 > 0 ? ((x - p.x) * lx + (y - p.y) * ly) / l2 : 0;
                t = std::max(0.0, std::min(1.0, t));
                if (std::hypot(x - (p.x + t * lx), y - (p.y + t * ly)) <= 8.0) reached = true;
            }
            ASSERT_TRUE(reached) << x << "," << y;
        }
    EXPECT_GT(drawn, 0);
}

// The mean arrow starts at the frame centre in the arrow colour; boxes are drawn only when there
// are boxes.
TEST(EngineDraw, MeanArrowFromTheCentre) {
    DrawFixture f;
    f.run(false);
    ASSERT_EQ(MotionEngine_drawMotionLine(&f.eb.engine, &f.rec, 0, 0, 0, 1, 16, 16), 0u);
    EXPECT_EQ(std::count(f.canvas.begin(), f.canvas.end(), 0), (long)f.canvas.size());  // no boxes
    ASSERT_EQ(MotionEngine_drawMotionLine(&f.eb.engine, &f.rec, 0, 0, 1, 0, 16, 16), 0u);
    uint8_t y, u, v;
    Overlay_rgbToYuv(0, 160, 250, &y, &u, &v);
    EXPECT_EQ(f.luma(160, 120), y);
    EXPECT_EQ(f.luma(0, 0), 0);
    EXPECT_EQ(f.luma(160, 100), 0);  // a still scene: the arrow is a dot of width 13
}

// The sampling positions run in 64 bits: over a drawing record close to 2^31 pixels wide, a step
// of 2^30 visits 2^30 and ends the row (no position lies in the grid, so nothing is drawn and the
// one-byte plane is never touched).
TEST(EngineDraw, MarkLoopEndsNear2To31) {
    DrawFixture f;
    f.run(true);
    uint8_t byte = 7;
    MotionDrawRecord wide{0x7FFFFFFF, 3, {&byte, nullptr, nullptr}, {0x7FFFFFFF, 0, 0}};
    int status = -1;
    ASSERT_TRUE(hostile::ReturnsWithoutHanging(
        [&] { return (int)MotionEngine_drawMotionLine(&f.eb.engine, &wide, 1, 1, 0, 0, 1 << 30, 1); }, &status));
    EXPECT_EQ(status, 0);
    EXPECT_EQ(byte, 7);
}

// The prediction refresh: for a box tracked along a straight line the predicted rectangle is the
// line extended five updates past the newest rectangle, with the slopes as its values; a box too
// young for a prediction gets -1 everywhere.
TEST(EngineDraw, TrackMotionBoxesExtrapolatesStraightTracks) {
    EngineInBuffer eb(320, 240);
    ASSERT_EQ(eb.startStatus, 0u);
    MotionEngineContext* c = eb.engine;
    ASSERT_GE(c->settings.boxHistoryLength, 2);
    MotionBoxFinder* bf = &c->core.boxes;
    ASSERT_GE(bf->slotCount, 2);
    const int32_t base[4] = {60, 50, 140, 120};
    const int32_t step[4] = {4, -2, 4, -2};
    for (int i = 0; i < 2; ++i) {
        MotionBox* b = &bf->current[i];
        MotionBox_setEmpty(b);
        for (int h = 0; h < 3; ++h)
            for (int k = 0; k < 4; ++k) b->hist[h][k] = base[k] + 20 * i + (2 - h) * step[k];
        memcpy(b->rect, b->hist[0], sizeof b->rect);
        b->trackCount = i == 0 ? 3 : 1;
        b->predictionAge = 5;
    }
    bf->count = 2;
    // The young box's refused prediction is part of the returned status.
    ASSERT_EQ(MotionEngine_trackMotionBoxes(&eb.engine), 0x80000002u);
    for (int k = 0; k < 4; ++k) EXPECT_EQ(c->boxRects[k], base[k] + 2 * step[k] + 5 * step[k]) << k;
    EXPECT_DOUBLE_EQ(c->boxValueA[0], 4.0);
    EXPECT_DOUBLE_EQ(c->boxValueB[0], -2.0);
    EXPECT_GE(c->boxScores[0], 0);
    EXPECT_LE(c->boxScores[0], 255);
    for (int k = 0; k < 4; ++k) EXPECT_EQ(c->boxRects[4 + k], -1) << k;
    EXPECT_EQ(c->boxValueA[1], 0.0);
    EXPECT_EQ(c->boxScores[1], -1);
    // With only the straight track reported, the refresh succeeds.
    bf->count = 1;
    bf->current[0].predictionAge = 5;
    ASSERT_EQ(MotionEngine_trackMotionBoxes(&eb.engine), 0u);
    for (int k = 0; k < 4; ++k) EXPECT_EQ(c->boxRects[k], base[k] + 7 * step[k]) << k;
    EXPECT_EQ(MotionEngine_trackMotionBoxes(nullptr), 0x80000001u);
}

}  // namespace

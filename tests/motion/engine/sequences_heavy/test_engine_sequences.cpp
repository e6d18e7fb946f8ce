// The sensor end to end on real sequences, frames turned into NV21 and run through the public API
// with no frame dropped: motion boxes against a background-subtraction foreground mask, and the
// cell vector field against dense optical flow averaged over each engine cell.
#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/background_segm.hpp>
#include <opencv2/video/tracking.hpp>
#include <opencv2/videoio.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "XlqTestPaths.h"
#include "../../CubeFrames.h"
#include "../../SequenceFrames.h"
#include "../EngineTestSupport.h"
#include "motion/engine/TalvikMotionSensor.h"
#include "platform/testing/PlatformTestHooks.h"

namespace {

const std::string kData = XLQ_TESTDATA_DIR;

Sequence readCube() {
    Sequence s;
    s.grey = readCubeFrames(kData);
    return s;
}

// NV21 bytes of a frame: luma, then interleaved V, U at half resolution (grey frames get 128).
std::vector<uint8_t> toNv21(const Sequence& s, size_t k) {
    const cv::Mat& g = s.grey[k];
    const int w = g.cols, h = g.rows;
    std::vector<uint8_t> out((size_t)w * h * 3 / 2, 128);
    for (int y = 0; y < h; ++y) std::copy(g.ptr<uint8_t>(y), g.ptr<uint8_t>(y) + w, out.data() + (size_t)y * w);
    if (!s.bgr.empty()) {
        cv::Mat yv12;  // Y, then the V plane, then the U plane
        cv::cvtColor(s.bgr[k], yv12, cv::COLOR_BGR2YUV_YV12);
        const uint8_t* V = yv12.data + (size_t)w * h;
        const uint8_t* U = V + (size_t)(w / 2) * (h / 2);
        uint8_t* C = out.data() + (size_t)w * h;
        for (size_t i = 0; i < (size_t)(w / 2) * (h / 2); ++i) {
            C[2 * i] = V[i];
            C[2 * i + 1] = U[i];
        }
    }
    return out;
}

// Runs the public API over the sequence, drop percent 0, grid output on the engine's own cells;
// hands every frame's boxes and cell field to `visit`.
struct EngineGeometry {
    int cellW = 0, cellH = 0, cols = 0, rows = 0, scale = 0;  // engine cells, output grid, working scale
};

EngineGeometry geometryOf(int w, int h) {
    EngineInBuffer eb(w, h);
    EngineGeometry g;
    if (eb.initStatus || eb.startStatus || !eb.engine) return g;
    g.cellW = eb.engine->settings.cellWidth;
    g.cellH = eb.engine->settings.cellHeight;
    // The output grid: whole cells only, cell (c, r) read at its top-left pixel.
    g.cols = w / g.cellW;
    g.rows = h / g.cellH;
    g.scale = eb.engine->core.scale;
    return g;
}

template <class Visit>
void runSensor(const Sequence& s, const EngineGeometry& geo, Visit visit) {
    const int w = s.grey[0].cols, h = s.grey[0].rows;
    PlatformPropertyClearAll();  // no debug properties: the sensor as a host runs it
    TalvikMotionSensorHandle* handle = nullptr;
    TalvikMotionSensorInitParams p{w, h, w, 49, 30};
    ASSERT_EQ(TalvikMotionSensor_init(&handle, &p), 0u);
    ASSERT_EQ(TalvikMotionSensor_setDropFramePercent(&handle, 0.0), 0u);
    std::vector<double> field((size_t)2 * geo.cols * geo.rows);
    for (size_t k = 0; k < s.grey.size(); ++k) {
        std::vector<uint8_t> nv21 = toNv21(s, k);
        TalvikMotionSensorImage frame{};
        frame.width = w;
        frame.height = h;
        frame.plane[0] = nv21.data();
        frame.plane[1] = nv21.data() + (size_t)w * h;
        frame.stride[0] = frame.stride[1] = w;
        TalvikMotionSensorParams params{};
        params.platform_exposure_time = 33.0;
        TalvikMotionSensorGridInfo grid{};
        grid.grid_size_width = geo.cellW;
        grid.grid_size_height = geo.cellH;
        grid.grid_vector_size = geo.cols * geo.rows;
        grid.grid_vector = field.data();
        ASSERT_EQ(TalvikMotionSensor_process(&handle, &frame, &params, nullptr, &grid), 0u) << "frame " << k;
        std::vector<cv::Rect> boxes;
        for (int i = 0; i < params.motion_count && i < 20; ++i) {
            const TalvikMotionSensorRect& r = params.boxes[i];
            boxes.emplace_back(cv::Point(r.sx, r.sy), cv::Point(r.ex, r.ey));
        }
        visit(k, boxes, field);
    }
    ASSERT_EQ(TalvikMotionSensor_uninit(&handle), 0u);
}

// Per-frame foreground of a fixed camera: a mixture background model learned over the whole
// sequence, then applied without learning; shadows left out, dilated by one engine cell (the
// engine sees motion at cell resolution, so a box can be one cell larger than a walker).
std::vector<cv::Mat> foregroundMasks(const Sequence& s, int cell) {
    const std::vector<cv::Mat>& frames = s.bgr.empty() ? s.grey : s.bgr;
    cv::Ptr<cv::BackgroundSubtractorMOG2> mog = cv::createBackgroundSubtractorMOG2(500, 16.0, true);
    cv::Mat m;
    for (const cv::Mat& f : frames) mog->apply(f, m);
    std::vector<cv::Mat> masks;
    const cv::Mat kernel = cv::getStructuringElement(cv::MORPH_RECT, cv::Size(2 * cell + 1, 2 * cell + 1));
    for (const cv::Mat& f : frames) {
        mog->apply(f, m, 0.0);
        cv::Mat fg = m == 255, d;
        cv::dilate(fg, d, kernel);
        masks.push_back(d);
    }
    return masks;
}

double foregroundShare(const cv::Mat& mask, const cv::Rect& box) {
    const cv::Rect r = box & cv::Rect(0, 0, mask.cols, mask.rows);
    if (r.area() <= 0) return 0.0;
    return cv::countNonZero(mask(r)) / (double)r.area();
}

// Boxes of the frames after the warm-up, and how many lie on the foreground by half their area.
struct BoxTally {
    int boxes = 0, onForeground = 0, framesWithBoxes = 0;
    void add(const cv::Mat& mask, const std::vector<cv::Rect>& found) {
        framesWithBoxes += !found.empty();
        for (const cv::Rect& r : found) {
            ++boxes;
            onForeground += foregroundShare(mask, r) >= 0.5;
        }
    }
};

// Per engine cell: the mean dense flow from the previous frame and the smaller eigenvalue of the
// mean structure tensor of the current frame.
struct CellFlow {
    double fx, fy, minEig;
};

std::vector<CellFlow> cellFlow(const cv::Mat& prev, const cv::Mat& cur, const EngineGeometry& geo) {
    cv::Ptr<cv::DISOpticalFlow> dis = cv::DISOpticalFlow::create(cv::DISOpticalFlow::PRESET_MEDIUM);
    cv::Mat flow, gx, gy;
    dis->calc(prev, cur, flow);
    cv::Sobel(cur, gx, CV_64F, 1, 0, 3, 1.0 / 8);
    cv::Sobel(cur, gy, CV_64F, 0, 1, 3, 1.0 / 8);
    std::vector<CellFlow> out((size_t)geo.cols * geo.rows);
    for (int j = 0; j < geo.rows; ++j)
        for (int i = 0; i < geo.cols; ++i) {
            const cv::Rect r(i * geo.cellW, j * geo.cellH, geo.cellW, geo.cellH);
            const cv::Scalar mf = cv::mean(flow(r));
            const cv::Mat a = gx(r), b = gy(r);
            const double xx = cv::mean(a.mul(a))[0], yy = cv::mean(b.mul(b))[0], xy = cv::mean(a.mul(b))[0];
            const double minEig = 0.5 * (xx + yy) - std::sqrt(0.25 * (xx - yy) * (xx - yy) + xy * xy);
            out[(size_t)j * geo.cols + i] = {mf[0], mf[1], minEig};
        }
    return out;
}

double median(std::vector<double> v) {
    if (v.empty()) return NAN;
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
}

// Boxes reported after the warm-up overlap the foreground by at least half their area in at
// least 80 % of cases; the cell field (half the per-frame displacement, in full-resolution
// pixels) agrees with dense flow on textured cells within one working-scale pixel (median).
TEST(EngineSequences, FixedCameraWalkers) {
    const Sequence s = readVideo(kData + "/vtest.avi", 400);
    ASSERT_GE(s.grey.size(), 200u) << kData << "/vtest.avi is missing or cannot be read: run scripts/fetch-test-data.sh";
    const int w = s.grey[0].cols, h = s.grey[0].rows;
    ASSERT_EQ(w, 768);
    ASSERT_EQ(h, 576);
    const EngineGeometry geo = geometryOf(w, h);
    ASSERT_GT(geo.cellW, 0);
    const std::vector<cv::Mat> masks = foregroundMasks(s, std::max(geo.cellW, geo.cellH));
    const size_t warmUp = 8;
    BoxTally t;
    std::vector<double> errTextured, errMoving;
    runSensor(s, geo, [&](size_t k, const std::vector<cv::Rect>& found, const std::vector<double>& field) {
        if (k < warmUp) return;
        t.add(masks[k], found);
        if (k % 4) return;  // flow on every fourth pair keeps the run short
        const std::vector<CellFlow> cf = cellFlow(s.grey[k - 1], s.grey[k], geo);
        for (int j = 1; j + 1 < geo.rows; ++j)
            for (int i = 1; i + 1 < geo.cols; ++i) {
                const size_t c = (size_t)j * geo.cols + i;
                if (cf[c].minEig < 20.0) continue;
                const double e =
                    std::hypot(2.0 * field[2 * c] - cf[c].fx, 2.0 * field[2 * c + 1] - cf[c].fy) / geo.scale;
                errTextured.push_back(e);
                if (std::hypot(cf[c].fx, cf[c].fy) >= 1.0) errMoving.push_back(e);
            }
    });
    std::printf("vtest: %d boxes on %d of %zu frames, %d overlap the foreground by half; cell error (working px) "
                "median %.3f over %zu textured cells, %.3f over %zu moving cells (scale %d, cells %dx%d)\n",
                t.boxes, t.framesWithBoxes, s.grey.size() - warmUp, t.onForeground, median(errTextured),
                errTextured.size(), median(errMoving), errMoving.size(), geo.scale, geo.cellW, geo.cellH);
    ASSERT_GT(t.boxes, 20);
    EXPECT_GE(t.onForeground, 0.8 * t.boxes);
    ASSERT_GT(errTextured.size(), 100u);
    EXPECT_LE(median(errTextured), 1.0);
    ASSERT_GT(errMoving.size(), 20u);
    EXPECT_LE(median(errMoving), 1.0);
}

// A fixed camera, a box moved by hand before a static background (grey frames). At the recorded
// rate the box moves 1 to 2 px a frame, mostly below the engine's moving-cell threshold, so boxes
// are rare; every second frame (twice the displacement) gives boxes throughout. Either way the
// boxes after the warm-up lie on the foreground by half their area in at least 80 % of cases, and
// they appear where the object moves (measured with dense flow over the foreground).
TEST(EngineSequences, HandMovedBox) {
    const std::vector<cv::Mat> all = readPgmFrames(kData, "visp-mire2", 1);
    ASSERT_GE(all.size(), 400u) << "the mire-2 frames are missing in " << kData
                                << "/visp-mire2: run scripts/fetch-test-data.sh";
    const EngineGeometry geo = geometryOf(all[0].cols, all[0].rows);
    ASSERT_GT(geo.cellW, 0);
    for (size_t step : {1, 2}) {
        Sequence s;
        for (size_t i = 0; i < all.size(); i += step) s.grey.push_back(all[i]);
        const std::vector<cv::Mat> masks = foregroundMasks(s, std::max(geo.cellW, geo.cellH));
        const size_t warmUp = 8;
        // Frames on which the object moves fast enough for the engine's moving cells: a cell moves
        // when its vector, half the displacement between frames, differs from the frame's mean by
        // more than one pixel, so the object must move more than 2 px (dense flow, the 90th
        // percentile over the foreground).
        std::vector<int> fast(s.grey.size(), 0);
        cv::Ptr<cv::DISOpticalFlow> dis = cv::DISOpticalFlow::create(cv::DISOpticalFlow::PRESET_FAST);
        for (size_t k = 1; k < s.grey.size(); ++k) {
            cv::Mat flow;
            dis->calc(s.grey[k - 1], s.grey[k], flow);
            std::vector<float> mag;
            for (int y = 0; y < flow.rows; ++y)
                for (int x = 0; x < flow.cols; ++x)
                    if (masks[k].at<uint8_t>(y, x)) {
                        const cv::Vec2f v = flow.at<cv::Vec2f>(y, x);
                        mag.push_back(std::hypot(v[0], v[1]));
                    }
            if (mag.size() < 50) continue;
            std::nth_element(mag.begin(), mag.begin() + mag.size() * 9 / 10, mag.end());
            fast[k] = mag[mag.size() * 9 / 10] > 2.0f;
        }
        BoxTally t;
        int boxesAfterStill = 0, fastFrames = 0;
        for (size_t k = warmUp; k < s.grey.size(); ++k) fastFrames += fast[k];
        runSensor(s, geo, [&](size_t k, const std::vector<cv::Rect>& found, const std::vector<double>&) {
            if (k < warmUp) return;
            t.add(masks[k], found);
            // A box is reported from its third tracked update: some of the last three frames moved fast.
            if (!found.empty() && !fast[k] && !fast[k - 1] && !fast[k - 2]) ++boxesAfterStill;
        });
        std::printf("mire-2, frame step %zu: %d fast frames, %d frames with boxes after three slow frames\n", step,
                    fastFrames, boxesAfterStill);
        std::printf("mire-2, frame step %zu: %d boxes on %d of %zu frames, %d overlap the foreground by half "
                    "(cells %dx%d)\n",
                    step, t.boxes, t.framesWithBoxes, s.grey.size() - warmUp, t.onForeground, geo.cellW, geo.cellH);
        ASSERT_GT(t.boxes, step == 1 ? 0 : 50) << step;
        EXPECT_GE(t.onForeground, 0.8 * t.boxes) << step;
        // Boxes follow the motion: frames whose boxes have outlived three slow frames (boxes carried
        // over or kept by their tracks) stay fewer than half the frames on which the object moves
        // fast; at the recorded rate, where fast frames are few, no more frames show boxes than
        // show fast motion.
        EXPECT_LE(boxesAfterStill, fastFrames / 2) << step;
        if (step == 1) EXPECT_LE(t.framesWithBoxes, fastFrames);
    }
}

// A handheld camera over a static scene: how often boxes appear is reported; the cell field,
// which carries the camera's own motion, agrees with dense flow on textured cells.
TEST(EngineSequences, HandheldStaticScene) {
    const Sequence s = readCube();
    ASSERT_GE(s.grey.size(), 40u) << "the cube frames are missing in " << kData
                                  << "/visp-cube: run scripts/fetch-test-data.sh";
    const int w = s.grey[0].cols, h = s.grey[0].rows;
    const EngineGeometry geo = geometryOf(w, h);
    ASSERT_GT(geo.cellW, 0);
    int boxes = 0, framesWithBoxes = 0;
    size_t frames = 0;
    std::vector<double> errTextured;
    runSensor(s, geo, [&](size_t k, const std::vector<cv::Rect>& found, const std::vector<double>& field) {
        ++frames;
        boxes += (int)found.size();
        framesWithBoxes += !found.empty();
        if (k == 0) return;
        const std::vector<CellFlow> cf = cellFlow(s.grey[k - 1], s.grey[k], geo);
        for (int j = 1; j + 1 < geo.rows; ++j)
            for (int i = 1; i + 1 < geo.cols; ++i) {
                const size_t c = (size_t)j * geo.cols + i;
                if (cf[c].minEig < 20.0) continue;
                errTextured.push_back(
                    std::hypot(2.0 * field[2 * c] - cf[c].fx, 2.0 * field[2 * c + 1] - cf[c].fy) / geo.scale);
            }
    });
    std::printf("cube: boxes on %d of %zu frames (%d boxes); cell error (working px) median %.3f over %zu cells\n",
                framesWithBoxes, frames, boxes, median(errTextured), errTextured.size());
    EXPECT_EQ(frames, s.grey.size());
    ASSERT_GT(errTextured.size(), 100u);
    EXPECT_LE(median(errTextured), 1.0);
}

}  // namespace

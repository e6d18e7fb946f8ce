// Replays a luma sequence through the motion sensor as a camera host does (motion and grid
// output on every frame, no frame dropped) and records everything the host gets back, so that
// runs in different conditions can be compared field by field.
#ifndef TESTS_MOTION_ENGINE_SENSORREPLAY_H
#define TESTS_MOTION_ENGINE_SENSORREPLAY_H

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "EngineTestSupport.h"
#include "motion/engine/MotionSensorInternal.h"
#include "motion/engine/TalvikMotionSensor.h"

// Numbered 8-bit binary PGM frames (folder/image.NNNN.pgm from `first`), at most maxFrames, read
// without an image codec library, so that the programs using it start under valgrind (which cannot
// run the instruction-set probes of the codec libraries' start-up code).
inline std::vector<cv::Mat> readPgmSequence(const std::string& dataDir, const char* folder, int first,
                                            size_t maxFrames) {
    std::vector<cv::Mat> frames;
    for (int k = first; frames.size() < maxFrames; ++k) {
        char name[96];
        std::snprintf(name, sizeof name, "/%s/image.%04d.pgm", folder, k);
        std::ifstream f(dataDir + name, std::ios::binary);
        std::string magic;
        int w = 0, h = 0, maxval = 0;
        auto skipComments = [&f] {
            f >> std::ws;
            while (f.peek() == '#') {
                std::string line;
                std::getline(f, line);
                f >> std::ws;
            }
        };
        if (!(f >> magic) || magic != "P5") break;
        skipComments();
        f >> w;
        skipComments();
        f >> h;
        skipComments();
        f >> maxval;
        f.get();  // the one whitespace byte before the samples
        if (!f || w < 1 || h < 1 || maxval != 255) break;
        cv::Mat m(h, w, CV_8UC1);
        if (!f.read(reinterpret_cast<char*>(m.data), (std::streamsize)w * h)) break;
        frames.push_back(m);
    }
    return frames;
}

// Public format codes of the inputs compared here.
enum ReplayFormat : int32_t {
    kReplayUint8 = 1,
    kReplayYuv420Planar = 47,
    kReplayNv12 = 48,
    kReplayNv21 = 49,
};

// One frame's answer: every field a host reads.
struct ReplayFrame {
    uint32_t status = 0;
    int32_t motionCount = 0;
    std::vector<int32_t> boxes;  // sx, sy, ex, ey per reported box
    uint64_t globalMotion = 0;   // the doubles' bit patterns: equal means identical
    uint64_t targetExposure = 0;
    uint64_t gridTargetExposure = 0;
    int32_t motionNumber = 0;
    std::vector<uint64_t> grid;
};

inline uint64_t replayBits(double v) {
    uint64_t u;
    std::memcpy(&u, &v, sizeof u);
    return u;
}

inline double replayValue(uint64_t u) {
    double v;
    std::memcpy(&v, &u, sizeof v);
    return v;
}

// The bytes of luma frame `g` in one format. The luma is the same in every format; the chroma
// differs between formats (a grey frame has no colour of its own), and the planar frame carries
// a luma row stride wider than the frame with its padding bytes set, so that neither chroma nor
// padding can reach the result.
struct ReplayImage {
    std::vector<uint8_t> bytes;
    TalvikMotionSensorImage image{};
    ReplayImage(const cv::Mat& g, int32_t format) {
        const int w = g.cols, h = g.rows;
        const size_t cw = (size_t)w / 2, ch = (size_t)h / 2;
        const int lumaStride = format == kReplayYuv420Planar ? w + 64 : w;
        const size_t luma = (size_t)lumaStride * h;
        size_t chroma = 0;
        if (format == kReplayNv12 || format == kReplayNv21 || format == kReplayYuv420Planar) chroma = 2 * cw * ch;
        bytes.assign(luma + chroma, 0xA5);
        for (int y = 0; y < h; ++y) std::memcpy(bytes.data() + (size_t)y * lumaStride, g.ptr<uint8_t>(y), w);
        for (size_t i = 0; i < chroma; ++i) bytes[luma + i] = (uint8_t)(format == kReplayNv21 ? 128 : 40 + (i * 7) % 170);
        image.width = w;
        image.height = h;
        image.plane[0] = bytes.data();
        image.stride[0] = lumaStride;
        if (format == kReplayNv12 || format == kReplayNv21) {
            image.plane[1] = bytes.data() + luma;
            image.stride[1] = w;
        } else if (format == kReplayYuv420Planar) {
            image.plane[1] = bytes.data() + luma;
            image.plane[2] = bytes.data() + luma + cw * ch;
            image.stride[1] = image.stride[2] = (int32_t)cw;
        }
    }
};

// Two gyro samples of a camera at rest before frame k (30 frames a second): once samples have
// arrived, every frame also runs the global-motion estimator.
inline void replayGyroSamples(size_t k, TalvikMotionSensorGyroData* g) {
    for (int i = 0; i < 2; ++i) g[i] = {0.0, 0.0, 0.0, (int64_t)(2 * k + i) * 16666666LL};
}

// The per-frame output records of the host, filled from one frame's calls.
struct ReplayOutputs {
    TalvikMotionSensorParams params{};
    TalvikMotionSensorMotionInfo motion{};
    TalvikMotionSensorGridInfo grid{};
    std::vector<double> vectors;
    ReplayOutputs(int cellW, int cellH, int cells) : vectors((size_t)2 * cells, -7.0) {
        params.platform_exposure_time = 33.0;
        grid.grid_size_width = cellW;
        grid.grid_size_height = cellH;
        grid.grid_vector_size = cells;
        grid.grid_vector = vectors.data();
    }
    ReplayFrame record(uint32_t status) const {
        ReplayFrame r;
        r.status = status;
        r.motionCount = params.motion_count;
        for (int i = 0; i < params.motion_count && i < 20; ++i) {
            const TalvikMotionSensorRect& b = params.boxes[i];
            r.boxes.insert(r.boxes.end(), {b.sx, b.sy, b.ex, b.ey});
        }
        r.globalMotion = replayBits(motion.global_motion);
        r.targetExposure = replayBits(motion.target_exposure_time);
        r.gridTargetExposure = replayBits(grid.target_exposure_time);
        r.motionNumber = grid.motion_number;
        for (double v : vectors) r.grid.push_back(replayBits(v));
        return r;
    }
};

// The grid geometry a host asks for: the engine's own cells, whole cells only.
struct ReplayGrid {
    int cellW = 0, cellH = 0, cells = 0;
    ReplayGrid(int w, int h) {
        EngineInBuffer eb(w, h);
        if (eb.initStatus || eb.startStatus || !eb.engine) {
            ADD_FAILURE() << "the engine does not start at " << w << " x " << h << " (init " << eb.initStatus
                          << ", start " << eb.startStatus << ")";
            return;
        }
        cellW = eb.engine->settings.cellWidth;
        cellH = eb.engine->settings.cellHeight;
        cells = (w / cellW) * (h / cellH);
    }
};

// A sensor opened through the exported API; step() feeds one frame.
class PublicReplay {
public:
    PublicReplay(int w, int h, int32_t format, bool gyro = false) : format_(format), gyro_(gyro), grid_(w, h) {
        TalvikMotionSensorInitParams p{w, h, w, format, 30};
        initStatus_ = TalvikMotionSensor_init(&handle_, &p);
        if (!initStatus_) initStatus_ = TalvikMotionSensor_setDropFramePercent(&handle_, 0.0);
    }
    ~PublicReplay() {
        if (handle_) {
            EXPECT_EQ(TalvikMotionSensor_uninit(&handle_), 0u);
        }
    }
    uint32_t initStatus() const { return initStatus_; }
    ReplayFrame step(const cv::Mat& luma) {
        uint32_t st = 0;
        if (gyro_) {
            TalvikMotionSensorGyroData g[2];
            replayGyroSamples(frames_++, g);
            st = TalvikMotionSensor_addGyroData(&handle_, g, 2);
        }
        ReplayImage in(luma, format_);
        ReplayOutputs out(grid_.cellW, grid_.cellH, grid_.cells);
        st |= TalvikMotionSensor_process(&handle_, &in.image, &out.params, &out.motion, &out.grid);
        return out.record(st);
    }

private:
    TalvikMotionSensorHandle* handle_ = nullptr;
    int32_t format_;
    bool gyro_;
    size_t frames_ = 0;
    ReplayGrid grid_;
    uint32_t initStatus_ = 0;
};

// The same sequence of calls on the internal layer the exported API forwards to (grid call,
// then motion call, as the exported process does with both outputs and no frame dropped), with
// the engine's worker pool restarted at `workers` threads and every search iteration on the
// pool, however few points are active.
class WorkerReplay {
public:
    WorkerReplay(int w, int h, int32_t format, int32_t workers, bool gyro = false)
        : format_(format), gyro_(gyro), grid_(w, h) {
        MotionSensorInternalParams p{w, h, w, 30, format};
        initStatus_ = MotionSensorInternal_init(&handle_, &p);
        if (initStatus_) return;
        MotionEngineHandle e = handle_->engine;
        e->settings.workerCount = workers;
        e->pool.requested.workerCount = workers;
        initStatus_ = ComWorkerPool_start(&e->pool);
        if (!initStatus_) workers_ = ComWorkerPool_getWorkerCount(&e->pool);
        poolEverySearchIteration(e);
    }
    ~WorkerReplay() {
        if (handle_) {
            EXPECT_EQ(MotionSensorInternal_uninit(&handle_), 0u);
        }
    }
    uint32_t initStatus() const { return initStatus_; }
    int32_t workers() const { return workers_; }
    ReplayFrame step(const cv::Mat& luma) {
        uint32_t st = 0;
        if (gyro_) {
            TalvikMotionSensorGyroData g[2];
            replayGyroSamples(frames_++, g);
            st = MotionSensorInternal_addGyroData(&handle_, g, 2);
        }
        ReplayImage in(luma, format_);
        ReplayOutputs out(grid_.cellW, grid_.cellH, grid_.cells);
        MotionSensorInternalGrid ig{};
        ig.motion_number = out.grid.motion_number;
        ig.cellWidth = out.grid.grid_size_width;
        ig.cellHeight = out.grid.grid_size_height;
        ig.grid_vector_size = out.grid.grid_vector_size;
        ig.grid_vector = out.grid.grid_vector;
        st |= MotionSensorInternal_process(&handle_, &in.image, &out.params, nullptr, &ig);
        out.grid.motion_number = ig.motion_number;
        out.grid.target_exposure_time = ig.targetExposure;
        MotionSensorInternalMotion im{};
        const uint32_t ms = MotionSensorInternal_process(&handle_, &in.image, &out.params, &im, nullptr);
        st |= ms;
        if (!ms) {
            out.motion.global_motion = im.movingEnergy < 0 ? 0 : im.movingEnergy;
            out.motion.target_exposure_time = im.targetExposure;
        }
        return out.record(st);
    }

private:
    MotionSensorInternalHandle* handle_ = nullptr;
    int32_t format_;
    bool gyro_;
    size_t frames_ = 0;
    ReplayGrid grid_;
    uint32_t initStatus_ = 0;
    int32_t workers_ = 0;
};

// The first differing grid value of two frames, or "same".
inline std::string gridDifference(const std::vector<uint64_t>& a, const std::vector<uint64_t>& b) {
    if (a.size() != b.size()) return "of different sizes";
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i])
            return "differ at value " + std::to_string(i) + ": " + std::to_string(replayValue(a[i])) + "/" +
                   std::to_string(replayValue(b[i]));
    return "same";
}

// Field-by-field comparison of two runs; the first differing frame is reported.
inline void expectSameRun(const std::vector<ReplayFrame>& ref, const std::vector<ReplayFrame>& got,
                          const std::string& what) {
    ASSERT_EQ(ref.size(), got.size()) << what;
    for (size_t k = 0; k < ref.size(); ++k) {
        const ReplayFrame &a = ref[k], &b = got[k];
        const bool same = a.status == b.status && a.motionCount == b.motionCount && a.boxes == b.boxes &&
                          a.globalMotion == b.globalMotion && a.targetExposure == b.targetExposure &&
                          a.gridTargetExposure == b.gridTargetExposure && a.motionNumber == b.motionNumber &&
                          a.grid == b.grid;
        if (same) continue;
        ADD_FAILURE() << what << ": frame " << k << " differs: status " << a.status << "/" << b.status << ", boxes "
                      << a.motionCount << "/" << b.motionCount << ", global motion " << replayValue(a.globalMotion)
                      << "/" << replayValue(b.globalMotion) << ", advice " << replayValue(a.targetExposure) << "/"
                      << replayValue(b.targetExposure) << ", grid advice " << replayValue(a.gridTargetExposure)
                      << "/" << replayValue(b.gridTargetExposure) << ", motion number " << a.motionNumber << "/"
                      << b.motionNumber << ", grid vectors " << gridDifference(a.grid, b.grid);
        return;
    }
}

template <class Replay>
std::vector<ReplayFrame> replayAll(Replay& r, const std::vector<cv::Mat>& frames) {
    std::vector<ReplayFrame> out;
    for (const cv::Mat& f : frames) out.push_back(r.step(f));
    return out;
}

// Every condition against one reference run (NV21 through the exported API): a second run in
// the same process, two handles fed alternately, each other input format, and 1 and 4 workers;
// then, with gyro samples, a second run in another format and 1 and 4 workers.
// Every frame must be processed successfully, and the run must have searched (non-zero vectors).
inline void expectSensorDeterministic(const std::vector<cv::Mat>& frames, const std::string& name) {
    ASSERT_GE(frames.size(), 3u) << name;
    const int w = frames[0].cols, h = frames[0].rows;
    std::vector<ReplayFrame> ref;
    {
        PublicReplay r(w, h, kReplayNv21);
        ASSERT_EQ(r.initStatus(), 0u) << name;
        ref = replayAll(r, frames);
    }
    bool moved = false;
    for (size_t k = 0; k < ref.size(); ++k) {
        ASSERT_EQ(ref[k].status, 0u) << name << " frame " << k;
        for (uint64_t v : ref[k].grid) moved |= replayValue(v) != 0.0;
    }
    EXPECT_TRUE(moved) << name << ": the search never moved a vector";
    {
        PublicReplay r(w, h, kReplayNv21);
        ASSERT_EQ(r.initStatus(), 0u);
        expectSameRun(ref, replayAll(r, frames), name + ", second run");
    }
    {
        PublicReplay a(w, h, kReplayNv21), b(w, h, kReplayNv21);
        ASSERT_EQ(a.initStatus(), 0u);
        ASSERT_EQ(b.initStatus(), 0u);
        std::vector<ReplayFrame> ra, rb;
        for (const cv::Mat& f : frames) {
            ra.push_back(a.step(f));
            rb.push_back(b.step(f));
        }
        expectSameRun(ref, ra, name + ", first of two interleaved handles");
        expectSameRun(ref, rb, name + ", second of two interleaved handles");
    }
    for (int32_t format : {kReplayNv12, kReplayYuv420Planar, kReplayUint8}) {
        PublicReplay r(w, h, format);
        ASSERT_EQ(r.initStatus(), 0u) << format;
        expectSameRun(ref, replayAll(r, frames), name + ", format " + std::to_string(format));
    }
    for (int32_t workers : {1, 4}) {
        WorkerReplay r(w, h, kReplayNv21, workers);
        ASSERT_EQ(r.initStatus(), 0u) << workers;
        ASSERT_EQ(r.workers(), workers);
        expectSameRun(ref, replayAll(r, frames), name + ", " + std::to_string(workers) + " workers");
    }
    // With gyro samples the global-motion estimator runs on every frame, on the same pool.
    std::vector<ReplayFrame> refGyro;
    {
        PublicReplay r(w, h, kReplayNv21, true);
        ASSERT_EQ(r.initStatus(), 0u);
        refGyro = replayAll(r, frames);
    }
    for (size_t k = 0; k < refGyro.size(); ++k) ASSERT_EQ(refGyro[k].status, 0u) << name << " with gyro, frame " << k;
    {
        PublicReplay r(w, h, kReplayUint8, true);
        ASSERT_EQ(r.initStatus(), 0u);
        expectSameRun(refGyro, replayAll(r, frames), name + " with gyro, second run in format 1");
    }
    for (int32_t workers : {1, 4}) {
        WorkerReplay r(w, h, kReplayNv21, workers, true);
        ASSERT_EQ(r.initStatus(), 0u) << workers;
        expectSameRun(refGyro, replayAll(r, frames), name + " with gyro, " + std::to_string(workers) + " workers");
    }
}

#endif

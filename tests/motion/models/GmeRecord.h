// What a global-motion estimator holds after an estimate, for comparing two estimators (or one
// before and after a step) field by field: what its getters return (the newest, pair and
// accumulated transforms, status, mean weight) and what the next estimate reads (the frame and
// level frame transforms, the accumulated transforms, the estimate count, the advance countdown,
// the top level of the last estimate, the outlier ratio, every frame's feature lists and, once an
// estimate has filled the window, level images).
#ifndef TESTS_MOTION_MODELS_GME_RECORD_H
#define TESTS_MOTION_MODELS_GME_RECORD_H

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "motion/models/Gme.h"

struct GmeRecord {
    std::vector<uint64_t> transforms;  // the doubles' bit patterns
    std::vector<uint32_t> words;       // getter statuses, status, mean weight, counters, list counts
    std::vector<int32_t> features;
    std::vector<uint8_t> pixels;
    bool operator==(const GmeRecord& o) const {
        return transforms == o.transforms && words == o.words && features == o.features && pixels == o.pixels;
    }
    bool operator!=(const GmeRecord& o) const { return !(*this == o); }
};

inline GmeRecord gmeRecord(GmeContext* g) {
    GmeRecord r;
    auto doubles = [&r](const double* v, size_t n) {
        for (size_t i = 0; i < n; ++i) {
            uint64_t u;
            std::memcpy(&u, &v[i], sizeof u);
            r.transforms.push_back(u);
        }
    };
    auto matrix = [&](uint32_t st, const Mat33& m) {
        r.words.push_back(st);
        doubles(m.m, sizeof m.m / sizeof m.m[0]);
    };
    Mat33 m{};
    matrix(Gme_getTransform(g, &m), m);
    matrix(Gme_getAccumulatedTransform(g, &m), m);
    for (int k = 0; k + 1 < g->frameCount; ++k) matrix(Gme_getPairTransform(g, &m, k), m);
    // The transforms' parameters as the next estimate reads them (their whole parameter block).
    auto params = [&](const MotionTransform& t) {
        doubles(t.params.raw, sizeof t.params.raw / sizeof t.params.raw[0]);
    };
    for (int k = 0; k < g->frameCount; ++k) {
        params(g->frameTransforms[k]);
        for (int l = 0; l < g->modelCount; ++l) params(g->levelTransforms[l][k]);
    }
    params(g->accumulated);
    params(g->prevAccumulated);
    uint32_t w = 0;
    r.words.push_back(Gme_getStatus(g, &w));
    r.words.push_back(w);
    r.words.push_back(Gme_getMeanWeight(g, &w));
    r.words.push_back(w);
    r.words.push_back(static_cast<uint32_t>(g->estimateCount));
    r.words.push_back(static_cast<uint32_t>(g->estimateCount >> 32));
    r.words.push_back(static_cast<uint32_t>(g->advanceCountdown));
    r.words.push_back(static_cast<uint32_t>(g->topLevel));
    r.words.push_back(static_cast<uint32_t>(g->outlierRatio));
    for (int k = 0; k < g->frameCount; ++k) {
        const GmeFrame& f = g->frames[k];
        for (int l = 0; l < f.levelCount; ++l) {
            const GmeFeatureList& list = f.lists[l];
            r.words.push_back(static_cast<uint32_t>(list.count));
            const int32_t* p = reinterpret_cast<const int32_t*>(list.data);
            r.features.insert(r.features.end(), p, p + sizeof(GmeFeature) / sizeof(int32_t) * list.count);
        }
        // Before a first estimate the level images hold nothing the next estimate reads (it
        // fills the whole window).
        if (g->estimateCount == 0) continue;
        ComImage* levels = nullptr;
        EXPECT_EQ(Gme_getFrameLevels(g, &levels, k), 0u);
        for (int l = 0; levels && l < f.levelCount; ++l)
            for (int y = 0; y < levels[l].height; ++y) {
                const uint8_t* row = levels[l].plane0 + static_cast<size_t>(y) * levels[l].stride0;
                r.pixels.insert(r.pixels.end(), row, row + levels[l].width);
            }
    }
    return r;
}

#endif

// A motion box finder over a 640 x 480 frame with a lattice of step 32 (21 x 16 points),
// started with up to maxBoxes boxes, and the motion vectors fed to it (two per point).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "../models/ModelsTestSupport.h"
#include "motion/engine/MotionBoxFinder.h"

struct BoxFinderFixture {
    ModelsHeap mem{4u << 20};
    AuxStore lattice{};
    MotionBoxFinder f{};
    std::vector<double> vec;
    int cols = 0, rows = 0;

    explicit BoxFinderFixture(int maxBoxes = 2) {
        AuxStore_construct(&lattice, &mem.heap);
        const int32_t roi[4] = {0, 0, 640, 480}, frame[4] = {0, 0, 640, 480};
        EXPECT_EQ(AuxStore_build(&lattice, &lattice, roi, 32), 0u);
        cols = lattice.nx;
        rows = lattice.ny;
        vec.assign((size_t)cols * rows * 2, 0.0);
        EXPECT_EQ(MotionBoxFinder_construct(&f, &mem.heap), 0u);
        EXPECT_EQ(MotionBoxFinder_setMaxBoxes(&f, maxBoxes), 0u);
        EXPECT_EQ(MotionBoxFinder_start(&f, frame, roi, &lattice), 0u);
    }
    ~BoxFinderFixture() {
        EXPECT_EQ(MotionBoxFinder_destroy(&f), 0u);
        AuxStore_destroy(&lattice);
    }
    // Runs the eight search bands; the candidates in push order (band 0 first, each band in the
    // order it found them).
    std::vector<MotionBoxCandidate> searchBands() {
        std::vector<MotionBoxCandidate> out;
        for (int j = 0; j < 8; ++j) {
            EXPECT_EQ(MotionBoxFinder_searchBand(&f, j, nullptr), 0u);
            const ComVector& found = f.bandCandidates[j];
            for (int k = 0; k < found.size; ++k)
                out.push_back(*static_cast<const MotionBoxCandidate*>(ComVector_at(&found, k)));
        }
        return out;
    }
    // Those candidates pushed in that order into the finder's emptied queue, in the order the
    // queue gives them back.
    std::vector<MotionBoxCandidate> queueOrder() {
        EXPECT_EQ(ComHeapQueue_removeAll(&f.queue), 0u);
        for (const MotionBoxCandidate& c : searchBands()) EXPECT_EQ(ComHeapQueue_push(&f.queue, &c), 0u);
        std::vector<MotionBoxCandidate> out;
        while (f.queue.vector.size > 0) {
            out.push_back(*static_cast<const MotionBoxCandidate*>(ComHeapQueue_top(&f.queue)));
            EXPECT_EQ(ComHeapQueue_pop(&f.queue), 0u);
        }
        return out;
    }
    BoxFinderFixture(const BoxFinderFixture&) = delete;
    BoxFinderFixture& operator=(const BoxFinderFixture&) = delete;
};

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
    BoxFinderFixture(const BoxFinderFixture&) = delete;
    BoxFinderFixture& operator=(const BoxFinderFixture&) = delete;
};

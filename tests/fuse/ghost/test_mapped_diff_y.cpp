// Mapped-difference luma ghost detector: exposures that differ by a tone offset give no ghost, a
// changed block does, the pair merge follows nGhostMerge, sizes after reduction and doubling,
// teams of 1 and 4, refused input.
#include <gtest/gtest.h>
#include <omp.h>

#include <vector>

#include "fuse/ghost/GhostProcessFilter.h"
#include "ghost_test_util.h"

using ghosttest::Bytes;
using ghosttest::Fill8;
using ghosttest::Random8;

namespace {

struct Burst {
    int W, H, n;
    CGrayImage luma[3], mask[3];
    const CGhostProcessFilter::ByteImage* lp[3];
    const CGhostProcessFilter::ByteImage* mp[3];
    // Exposure k = base + 20 k; in exposure `blockIn` (if any) the block [16, 32)^2 is 230; masks
    // select everything but the block.
    Burst(int w, int h, int count, int blockIn) : W(w), H(h), n(count) {
        const auto base = Random8((size_t)W * H, 7, 60, 140);
        for (int k = 0; k < n; ++k) {
            std::vector<uint8_t> v(base), m((size_t)W * H, 255);
            for (int p = 0; p < W * H; ++p) {
                v[p] = (uint8_t)(v[p] + 20 * k);
                const int x = p % W, y = p / W;
                const bool inBlock = blockIn >= 0 && x >= 16 && x < 32 && y >= 16 && y < 32;
                if (inBlock) m[p] = 0;
                if (inBlock && k == blockIn) v[p] = 230;
            }
            Fill8(&luma[k], W, H, 1, v);
            Fill8(&mask[k], W, H, 1, m);
            lp[k] = &luma[k];
            mp[k] = &mask[k];
        }
    }
};

// Ghost pixels inside the block and farther than `margin` from it.
std::pair<int, int> Count(const CGrayImage& g, int margin) {
    int in = 0, far = 0;
    const int W = g.m_nWidth;
    for (int y = 0; y < g.m_nHeight; ++y)
        for (int x = 0; x < W; ++x) {
            const bool set = g.m_pData[y * W + x] != 0;
            if (x >= 16 && x < 32 && y >= 16 && y < 32) in += set;
            if (x < 16 - margin || x >= 32 + margin || y < 16 - margin || y >= 32 + margin) far += set;
        }
    return {in, far};
}

}  // namespace

TEST(GhostMappedDiffY, OffsetExposuresGiveNoGhostAndABlockDoes) {
    for (int simple : {1, 0}) {
        CGhostProcessFilter f;
        f.nGhostPyramidStartLevel = 1;
        f.bSimpleHVDownHDRGhost = simple;
        f.m_bPyramidFilter = 1;
        Burst still(64, 48, 3, -1);
        CGrayImage ghost;
        ASSERT_TRUE(f.DetectGhostMappedDiffY(still.lp, still.mp, 3, 1, &ghost));
        ASSERT_EQ(ghost.m_nWidth, 64);
        ASSERT_EQ(ghost.m_nHeight, 48);
        EXPECT_EQ(Bytes(ghost), std::vector<uint8_t>(64 * 48, 0)) << simple;

        Burst moved(64, 48, 3, 1);
        ASSERT_TRUE(f.DetectGhostMappedDiffY(moved.lp, moved.mp, 3, 1, &ghost));
        const auto [in, far] = Count(ghost, 10);
        EXPECT_EQ(in, 16 * 16) << simple;
        EXPECT_EQ(far, 0) << simple;
    }
}

TEST(GhostMappedDiffY, MergeSelectsThePairs) {
    // The block changes in exposure 2 only: pair (1, 2) sees it, pair (0, 1) does not. With the
    // reference 1, merge 0 and 2 take pair (1, 2), merge 1 only the pairs below the reference.
    CGhostProcessFilter f;
    f.nGhostPyramidStartLevel = 0;
    Burst b(48, 48, 3, 2);
    for (auto [merge, ghosts] : {std::pair{0, true}, std::pair{2, true}, std::pair{1, false}}) {
        f.nGhostMerge = merge;
        CGrayImage ghost;
        ASSERT_TRUE(f.DetectGhostMappedDiffY(b.lp, b.mp, 3, 1, &ghost));
        EXPECT_EQ(Count(ghost, 10).first, ghosts ? 256 : 0) << merge;
        EXPECT_EQ(Count(ghost, 10).second, 0) << merge;
        for (uint8_t v : Bytes(ghost)) ASSERT_TRUE(v == 0 || v == 255);  // no doubling at L = 0
    }
    // Two exposures: only the pair (0, 1), whatever the merge says.
    Burst two(48, 48, 2, 1);
    for (int merge : {0, 1, 2}) {
        f.nGhostMerge = merge;
        CGrayImage ghost;
        ASSERT_TRUE(f.DetectGhostMappedDiffY(two.lp, two.mp, 2, 1, &ghost));
        EXPECT_EQ(Count(ghost, 10).first, 256);
    }
}

TEST(GhostMappedDiffY, SizesTeamsAndRefusedInput) {
    CGhostProcessFilter f;
    f.nGhostPyramidStartLevel = 1;
    f.bSimpleHVDownHDRGhost = 1;
    Burst b(101, 75, 3, 1);
    CGrayImage g1, g4;
    const int saved = omp_get_max_threads();
    omp_set_num_threads(1);
    ASSERT_TRUE(f.DetectGhostMappedDiffY(b.lp, b.mp, 3, 1, &g1));
    omp_set_num_threads(4);
    ASSERT_TRUE(f.DetectGhostMappedDiffY(b.lp, b.mp, 3, 1, &g4));
    omp_set_num_threads(saved);
    EXPECT_EQ(g1.m_nWidth, 100);  // 50 x 37 working size, doubled once
    EXPECT_EQ(g1.m_nHeight, 74);
    EXPECT_EQ(Bytes(g1), Bytes(g4));
    EXPECT_GT(Count(g1, 10).first, 200);

    CGrayImage untouched;
    Fill8(&untouched, 2, 1, 1, {5, 6});
    EXPECT_FALSE(f.DetectGhostMappedDiffY(b.lp, b.mp, 1, 0, &untouched));
    EXPECT_FALSE(f.DetectGhostMappedDiffY(b.lp, b.mp, 3, 3, &untouched));
    CGrayImage small;
    Fill8(&small, 10, 10, 1, std::vector<uint8_t>(100, 1));
    const CGhostProcessFilter::ByteImage* mixed[3] = {b.lp[0], &small, b.lp[2]};
    EXPECT_FALSE(f.DetectGhostMappedDiffY(mixed, b.mp, 3, 1, &untouched));
    f.nGhostPyramidStartLevel = 7;  // 101 >> 7 = 0: the 2 x 2 means would empty the planes
    EXPECT_FALSE(f.DetectGhostMappedDiffY(b.lp, b.mp, 3, 1, &untouched));
    EXPECT_EQ(Bytes(untouched), (std::vector<uint8_t>{5, 6}));
}

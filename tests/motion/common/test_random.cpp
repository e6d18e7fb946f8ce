#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <vector>

#include "motion/common/ComRandom.h"

namespace {

#include "motion_math_golden.inc"

struct RandomFixture : ::testing::Test {
    std::vector<uint8_t> buf = std::vector<uint8_t>(65536);
    ComHeap heap{};
    ComRandom gen{};
    void SetUp() override {
        ASSERT_EQ(ComHeap_init(&heap, buf.data(), 65536), 0u);
        ComRandom_construct(&gen, &heap);
    }
    void TearDown() override {
        ComRandom_destroy(&gen);
        EXPECT_EQ(ComHeap_finalize(&heap), 0u);
    }
};

// With the reference generator's state injected, the outputs are the standard recurrence.
TEST_F(RandomFixture, StateInjectionReproducesStandardSequence) {
    ASSERT_EQ(ComRandom_init(&gen, 1), 0u);
    std::mt19937 ref;  // default seed 5489
    std::mt19937 copy = ref;
    // Extract the reference state by replaying: the standard generator exposes it only through
    // its text form.
    std::stringstream ss;
    ss << copy;
    for (int i = 0; i < 624; ++i) {
        unsigned v;
        ss >> v;
        gen.state[i] = v;
    }
    gen.index = 0;
    uint32_t first = ComRandom_nextU32(&gen);
    EXPECT_EQ(first, 3499211612u);
    uint32_t last = first;
    for (int i = 2; i <= 10000; ++i) last = ComRandom_nextU32(&gen);
    EXPECT_EQ(last, 4123659995u);
}

TEST_F(RandomFixture, SeedingMatchesIndependentModel) {
    for (size_t s = 0; s < sizeof kGoldenSeeds / sizeof kGoldenSeeds[0]; ++s) {
        ASSERT_EQ(ComRandom_init(&gen, kGoldenSeeds[s]), 0u);
        for (int i = 0; i < 8; ++i) EXPECT_EQ(ComRandom_nextU32(&gen), kGoldenSeedOutputs[s][i]) << s << " " << i;
    }
    ASSERT_EQ(ComRandom_init(&gen, 1), 0u);
    uint32_t v = 0;
    for (int i = 0; i < 1000; ++i) v = ComRandom_nextU32(&gen);
    EXPECT_EQ(v, kGoldenSeed1Output1000);
    ASSERT_EQ(ComRandom_init(&gen, 1), 0u);
    for (int i = 0; i < 624; ++i) ComRandom_nextU32(&gen);
    EXPECT_EQ(gen.index, 0);
}

TEST_F(RandomFixture, ReseedingRepeatsAndFreesState) {
    ASSERT_EQ(ComRandom_init(&gen, 77), 0u);
    uint32_t a = ComRandom_nextU32(&gen), b = ComRandom_nextU32(&gen);
    uint32_t used = ComHeap_getUsedBytes(&heap);
    ASSERT_EQ(ComRandom_init(&gen, 77), 0u);
    EXPECT_EQ(ComHeap_getUsedBytes(&heap), used);
    EXPECT_EQ(ComRandom_nextU32(&gen), a);
    EXPECT_EQ(ComRandom_nextU32(&gen), b);
    EXPECT_EQ(ComRandom_workSize(), 18880u);
}

TEST_F(RandomFixture, KindSelection) {
    gen.kind = 5;
    EXPECT_EQ(ComRandom_init(&gen, 1), 0x80000000u);
    EXPECT_EQ(gen.state, nullptr);
    gen.kind = 0;
    ASSERT_EQ(ComRandom_init(&gen, 1), 0u);
    EXPECT_EQ(gen.n, 351);
    EXPECT_EQ(gen.a, 0xccab8ee7u);
    ComRandom_nextU32(&gen);
}

TEST_F(RandomFixture, RangeRules) {
    ASSERT_EQ(ComRandom_init(&gen, 3), 0u);
    ComRandom twin = gen;  // same state pointer: replay by re-seeding instead
    (void)twin;
    std::vector<uint32_t> raw(2000);
    for (auto& v : raw) v = ComRandom_nextU32(&gen);
    ASSERT_EQ(ComRandom_init(&gen, 3), 0u);
    // Power of two: the top bits of the output.
    for (int i = 0; i < 100; ++i) EXPECT_EQ(ComRandom_nextRange(&gen, 0, 8), static_cast<int32_t>(raw[i] >> 29));
    // Empty or reversed spans return the raw output.
    EXPECT_EQ(ComRandom_nextRange(&gen, 5, 5), static_cast<int32_t>(raw[100]));
    EXPECT_EQ(ComRandom_nextRange(&gen, 7, 3), static_cast<int32_t>(raw[101]));
    // Non-power-of-two: u mod range with rejection of the last incomplete block.
    size_t k = 102;
    for (int i = 0; i < 300; ++i) {
        uint32_t u = raw[k++] >> 1;
        while (u >= 2147483646u) u = raw[k++] >> 1;
        int32_t v = ComRandom_nextRange(&gen, 10, 13);
        ASSERT_EQ(v, 10 + static_cast<int32_t>(u % 3));
    }
    // A span wider than the signed range draws until a value lies inside.
    for (int i = 0; i < 50; ++i) {
        int32_t v = ComRandom_nextRange(&gen, -2000000000, 2000000000);
        ASSERT_GE(v, -2000000000);
        ASSERT_LT(v, 2000000000);
    }
    for (int i = 0; i < 1000; ++i) {
        float f = ComRandom_nextFloat(&gen);
        ASSERT_GE(f, 0.0f);
        ASSERT_LT(f, 1.0f);
        double d = ComRandom_nextDouble(&gen);
        ASSERT_GE(d, 0.0);
        ASSERT_LT(d, 1.0);
        ASSERT_LE(ComRandom_nextFloatClosed(&gen), 1.0f);
        ASSERT_LE(ComRandom_nextDoubleClosed(&gen), 1.0);
    }
}

TEST(Random, SeedingFailsCleanlyWithoutScratchRoom) {
    std::vector<uint8_t> buf(4096);
    ComHeap h{};
    ASSERT_EQ(ComHeap_init(&h, buf.data(), 4096), 0u);
    ComRandom g;
    ComRandom_construct(&g, &h);
    EXPECT_EQ(ComRandom_init(&g, 1), 0x80000004u);  // state fits, scratch table does not
    EXPECT_EQ(g.state, nullptr);
    EXPECT_EQ(ComHeap_getUsedBytes(&h), 0u);
    ComRandom_destroy(&g);
    EXPECT_EQ(ComHeap_finalize(&h), 0u);
}

}  // namespace

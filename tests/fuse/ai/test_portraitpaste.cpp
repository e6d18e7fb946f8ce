// Paste of a frame's person through the portrait mask: weight table and 4:2:0 block blend.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "fuse/ai/PortraitMask.h"

namespace {

// A region of W x H at (2, 2) of a (W + 4) x (H + 4) frame.
void MakeFrame(CYUV420Image& f, int W, int H, std::mt19937& rng) {
    ASSERT_TRUE(f.AllocateSemiPlanar(W + 4, H + 4));
    std::uniform_int_distribution<int> d(0, 255);
    const size_t n = size_t(W + 4) * (H + 4) * 3 / 2;
    for (size_t i = 0; i < n; ++i) f.m_pY[i] = static_cast<unsigned char>(d(rng));
    f.m_nLeft = 2;
    f.m_nTop = 2;
    f.m_nRight = 2 + W;
    f.m_nBottom = 2 + H;
}

// Every byte of the frame's buffer, planes one after the other.
std::vector<unsigned char> Bytes(const CYUV420Image& f) {
    const size_t n = size_t(f.m_nYStride) * f.m_nHeight * 3 / 2;
    return std::vector<unsigned char>(f.m_pY, f.m_pY + n);
}

}  // namespace

TEST(PortraitPaste, WeightTable) {
    int32_t T[256];
    BuildPasteWeightTable(20, 80, T);
    const struct { int v, t; } cases[] = {{0, 0}, {19, 0}, {20, 0}, {21, 4}, {50, 128}, {79, 251}, {80, 256},
                                          {128, 256}, {255, 256}};
    for (const auto& c : cases) EXPECT_EQ(T[c.v], c.t) << c.v;
    BuildPasteWeightTable(60, 60, T);  // empty ramp: a step at 60
    EXPECT_EQ(T[59], 0);
    EXPECT_EQ(T[60], 256);
}

// Against a per-sample reference over a frame with a region of interest and an odd height.
TEST(PortraitPaste, BlendMatchesReference) {
    std::mt19937 rng(7);
    const int W = 10, H = 7;
    CYUV420Image dst, src[2];
    MakeFrame(dst, W, H, rng);
    MakeFrame(src[0], W, H, rng);
    MakeFrame(src[1], W, H, rng);
    CGrayImage mask;
    ASSERT_TRUE(mask.Allocate(W, H, 1));
    const unsigned char vals[] = {0, 19, 50, 80, 128, 35, 64, 200};
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) mask.GetRow(y)[x] = vals[(x * 3 + y * 5) % 8];
    const std::vector<unsigned char> before = Bytes(dst);
    PortraitMaskParams p;
    ASSERT_TRUE(PastePortraitByMask(p, &dst, src, &mask, 1));

    auto w = [](int v) { return v < 20 ? 0 : v >= 80 ? 256 : (v - 20) * 256 / 60; };
    std::vector<unsigned char> want = before;
    const int ys = dst.m_nYStride;
    const size_t uv0 = size_t(ys) * (H + 4);
    const std::vector<unsigned char> s = Bytes(src[1]);
    for (int y = 0; y < 6; ++y)
        for (int x = 0; x < W; ++x) {
            const size_t o = size_t(y + 2) * ys + x + 2;
            want[o] = static_cast<unsigned char>((w(mask.GetRow(y)[x]) * s[o] + (256 - w(mask.GetRow(y)[x])) * before[o] + 128) / 256);
        }
    for (int by = 0; by < 3; ++by)
        for (int bx = 0; bx < W / 2; ++bx) {
            int sum = 0;
            for (int k = 0; k < 4; ++k) sum += w(mask.GetRow(2 * by + k / 2)[2 * bx + k % 2]);
            const int t = sum / 4;
            for (int c = 0; c < 2; ++c) {
                const size_t o = uv0 + size_t(by + 1) * ys + 2 + 2 * bx + c;
                want[o] = static_cast<unsigned char>((t * s[o] + (256 - t) * before[o] + 128) / 256);
            }
        }
    EXPECT_EQ(Bytes(dst), want);  // the last (odd) row and everything outside the region kept
}

TEST(PortraitPaste, FullWeightCopiesAndNoneKeeps) {
    std::mt19937 rng(3);
    CYUV420Image dst, src;
    MakeFrame(dst, 8, 4, rng);
    MakeFrame(src, 8, 4, rng);
    CGrayImage mask;
    ASSERT_TRUE(mask.Allocate(8, 4, 1));
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 8; ++x) mask.GetRow(y)[x] = x < 4 ? 128 : 0;
    const std::vector<unsigned char> d0 = Bytes(dst), s0 = Bytes(src);
    ASSERT_TRUE(PastePortraitByMask(PortraitMaskParams(), &dst, &src, &mask, 0));
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 8; ++x) {
            const size_t o = size_t(y + 2) * dst.m_nYStride + x + 2;
            EXPECT_EQ(dst.m_pY[o], x < 4 ? s0[o] : d0[o]) << x << "," << y;
        }
}

TEST(PortraitPaste, NothingChanges) {
    std::mt19937 rng(5);
    CYUV420Image dst, src;
    MakeFrame(dst, 8, 1, rng);
    MakeFrame(src, 8, 1, rng);
    CGrayImage mask;
    ASSERT_TRUE(mask.Allocate(8, 1, 1));
    for (int x = 0; x < 8; ++x) mask.GetRow(0)[x] = 128;
    const std::vector<unsigned char> d0 = Bytes(dst);
    EXPECT_TRUE(PastePortraitByMask(PortraitMaskParams(), &dst, &src, &mask, 0));  // one row
    EXPECT_EQ(Bytes(dst), d0);

    CGrayImage other;
    ASSERT_TRUE(other.Allocate(6, 1, 1));
    testing::internal::CaptureStdout();
    EXPECT_TRUE(PastePortraitByMask(PortraitMaskParams(), &dst, &src, &other, 0));
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Portrait Mask Size Error"), std::string::npos);
    EXPECT_EQ(Bytes(dst), d0);

    EXPECT_FALSE(PastePortraitByMask(PortraitMaskParams(), &dst, &src, &mask, -1));
    EXPECT_FALSE(PastePortraitByMask(PortraitMaskParams(), &dst, nullptr, &mask, 0));
}

// The region, not the frame, sets the blend: an 8 x 8 frame whose region is (2, 2) - (6, 6). Each
// frame sits in an allocation of exactly its 96 bytes (64 luma, 32 chroma). A 4 x 4 mask of 128 (weight 256) copies the source's region: luma rows
// 2..5, columns 2..5, and chroma rows 1..2 (region top / 2 + i / 2), columns 2..5; every other byte
// stays. An 8 x 8 mask is not the region's size: nothing changes.
TEST(PortraitPaste, RegionSizeSetsTheBlend) {
    for (int side : {4, 8}) {
        SCOPED_TRACE(side);
        std::mt19937 rng(21);
        std::uniform_int_distribution<int> d(0, 255);
        std::vector<unsigned char> dbuf(96), sbuf(96);
        for (auto& v : dbuf) v = static_cast<unsigned char>(d(rng));
        for (auto& v : sbuf) v = static_cast<unsigned char>(d(rng));
        const std::vector<unsigned char> d0 = dbuf;
        CYUV420Image dst, src;
        for (auto* f : {&dst, &src}) {
            unsigned char* base = f == &dst ? dbuf.data() : sbuf.data();
            f->m_pData = f->m_pY = base;
            f->m_pUV = base + 64;
            f->m_bExternal = true;
            f->m_nChromaLayout = 1;
            f->m_nWidth = f->m_nHeight = 8;
            f->m_nYStride = f->m_nUVStride = 8;
            f->m_nLeft = f->m_nTop = 2;
            f->m_nRight = f->m_nBottom = 6;
        }
        CGrayImage mask;
        ASSERT_TRUE(mask.Allocate(side, side, 1));
        for (int y = 0; y < side; ++y)
            for (int x = 0; x < side; ++x) mask.GetRow(y)[x] = 128;
        testing::internal::CaptureStdout();
        EXPECT_TRUE(PastePortraitByMask(PortraitMaskParams(), &dst, &src, &mask, 0));
        const std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_EQ(printed.find("Portrait Mask Size Error") != std::string::npos, side == 8);
        std::vector<unsigned char> want = d0;
        if (side == 4) {
            for (int y = 2; y < 6; ++y)
                for (int x = 2; x < 6; ++x) want[y * 8 + x] = sbuf[y * 8 + x];
            for (int r = 1; r < 3; ++r)
                for (int x = 2; x < 6; ++x) want[64 + r * 8 + x] = sbuf[64 + r * 8 + x];
        }
        EXPECT_EQ(dbuf, want);
    }
}

// With a box radius of 1 the mask is first replaced by its 3 x 3 mean (edges repeated, halves
// rounded up on a 1/16 grid: ((16 x sum) / 9 + 8) >> 4), and the blend reads that mean.
TEST(PortraitPaste, RadiusOneSmoothsTheMaskFirst) {
    std::mt19937 rng(13);
    const int W = 8, H = 6;
    CYUV420Image dst, src;
    MakeFrame(dst, W, H, rng);
    MakeFrame(src, W, H, rng);
    CGrayImage mask;
    ASSERT_TRUE(mask.Allocate(W, H, 1));
    std::uniform_int_distribution<int> mv(0, 128);
    std::vector<int> m(W * H);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) mask.GetRow(y)[x] = static_cast<unsigned char>(m[y * W + x] = mv(rng));
    auto at = [&](int x, int y) { return m[std::min(std::max(y, 0), H - 1) * W + std::min(std::max(x, 0), W - 1)]; };
    const std::vector<unsigned char> before = Bytes(dst), s = Bytes(src);
    PortraitMaskParams p;
    p.nPortraitBoxFilterSmoothSize = 1;
    ASSERT_TRUE(PastePortraitByMask(p, &dst, &src, &mask, 0));
    const std::vector<unsigned char> after = Bytes(dst);
    auto w = [](int v) { return v < 20 ? 0 : v >= 80 ? 256 : (v - 20) * 256 / 60; };
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            int sum = 0;
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx) sum += at(x + dx, y + dy);
            const int mean = std::min((16 * sum / 9 + 8) >> 4, 255);
            ASSERT_EQ(mask.GetRow(y)[x], mean) << x << "," << y;
            const size_t o = size_t(y + 2) * dst.m_nYStride + x + 2;
            const int t = w(mean);
            ASSERT_EQ(after[o], (t * s[o] + (256 - t) * before[o] + 128) / 256) << x << "," << y;
        }
}

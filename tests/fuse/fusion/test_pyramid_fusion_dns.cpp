// Stacked pyramid fusion whose fused levels 3 to 0 are denoised by the multi-frame filter's NLM
// kernel: parameter block per level, direction map, highlight extension, level count, dumps, pool
// use and failure exits, thread teams.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "fuse/core/MemPool.h"
#include "fuse/denoise/MultiFrameYUVDNSFilter.h"
#include "fuse/fusion/FusionKernels.h"
#include "fuse/fusion/LegacyFusionPyramid.h"
#include "fuse/pyramid/FlowImageOps.h"
#include "fusion_test_util.h"
#include "tests/CaptureGuard.h"

namespace {

// A flow's inputs: n BGR exposures of W x H, an 8-bit weight pyramid (n channels a level, sizes
// halved rounding up) and one noise-coefficient map per exposure.
struct DnsInput {
    int W, H, n;
    CRGBYUVImage ex[3];
    CByteImage weights[16];
    CByteImage nc[3];
    DnsInput(int W_, int H_, int n_, const std::function<int(int, int, int, int)>& pixel,
             const std::function<int(int, int, int, int)>& weight)
        : W(W_), H(H_), n(n_) {
        for (int e = 0; e < n; ++e) {
            FillByte(&ex[e], W, H, 3, [&](int x, int y, int c) { return pixel(e, x, y, c); });
            FillByte(&nc[e], W, H, 1, [&](int x, int y, int) { return 64 + 32 * e + (x + 3 * y) % 40; });
        }
        int w = W, h = H;
        for (int l = 0; l < 16; ++l) {
            FillByte(&weights[l], w, h, n, [&](int x, int y, int c) { return weight(l, x, y, c); });
            w = (w + 1) / 2;
            h = (h + 1) / 2;
        }
    }
};

int Texture(int e, int x, int y, int c) { return (x * 5 + y * 3 + c * 70 + 30 * e + (x * y) % 13) & 255; }
int Flat128(int, int, int, int) { return 128; }

// Distinct values for every per-index key the fusion denoise reads, with a minimum noise of 0 at
// k = 2 and a maximum noise below 1 at level 3 (both read as 1).
void DistinctKeys(CMultiFrameYUVDNSFilter* f) {
    for (int k = 0; k < 5; ++k) {
        f->nDirThreCoef[k] = 2 * k + 1;
        f->nAddBackYLevelCoef[k] = 10 + k;
        f->nAftFusionYNoiseCoef[k] = 16 * (k + 1) + 3;
        f->m_nMinYNoise[k] = k == 2 ? 0 : 100 * k + 7;
    }
    for (int l = 0; l < 4; ++l) {
        f->m_nYUVNoiseLevel[l][0] = l == 3 ? -5 : 1000 + 100 * l;
        f->m_nYUVNoiseLevel[l][1] = 7;
        f->m_nYUVNoiseLevel[l][2] = 9;
        f->nDirNLM[l] = l % 2;
    }
}

// The block expected for fused level l under DistinctKeys, worked out by hand:
// DirThreCoef, MinYNoise, MaxYNoise, AddBackY, nAftFusionYNoiseCoef, fusion min, fusion max.
struct Block {
    int dirThre, minN, maxN, addBack, q, fMin, fMax;
};
const Block kExpected[4] = {
    {3, 107, 1000, 11, 35, 234, 2188},  // k = 1: (107*35+8)>>4, (1000*35+8)>>4
    {5, 1, 1100, 12, 51, 3, 3506},      // k = 2: minimum 0 read as 1
    {7, 307, 1200, 13, 67, 1286, 5025},  // k = 3
    {9, 407, 1, 14, 83, 2111, 5},        // k = 4: maximum -5 read as 1
};

void ExpectBlock(const CNLMDNSFilter7x7& f, const Block& b) {
    EXPECT_EQ(f.m_nDirThreCoef, b.dirThre);
    EXPECT_EQ(f.m_nMinYNoise, b.minN);
    EXPECT_EQ(f.m_nMaxYNoise, b.maxN);
    EXPECT_EQ(f.m_nAddBackYCoef, b.addBack);
    EXPECT_EQ(f.m_nFusionMinYNoise, b.fMin);
    EXPECT_EQ(f.m_nFusionMaxYNoise, b.fMax);
}

// Lines of `out` that start with `prefix`, the text after it.
std::vector<std::string> LinesAfter(const std::string& out, const std::string& prefix) {
    std::vector<std::string> r;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        const size_t at = line.find(prefix);
        if (at != std::string::npos) r.push_back(line.substr(at + prefix.size()));
    }
    return r;
}

struct DnsRun {
    bool ok = false;
    std::string out;
};

DnsRun RunDns(const LegacyPyramidParams& p, DnsInput& in, CMultiFrameYUVDNSFilter* f, CMultiChannelImage* out,
           int team = 4) {
    CGaussianPyramid2 k;
    DnsRun r;
    testing::internal::CaptureStdout();
    WithTeam(team, [&] { r.ok = PyramidFusionDNS(&k, p, in.ex, in.weights, nullptr, out, in.n, f, in.nc); });
    r.out = testing::internal::GetCapturedStdout();
    return r;
}

// Width and height of a BMP file, or (0, 0).
std::pair<int, int> BmpSize(const std::string& path) {
    FILE* fp = fopen(path.c_str(), "rb");
    if (fp == nullptr) return {0, 0};
    uint8_t h[26] = {};
    const size_t got = fread(h, 1, sizeof(h), fp);
    fclose(fp);
    if (got != sizeof(h)) return {0, 0};
    auto i32 = [&](int o) { return (int)(h[o] | h[o + 1] << 8 | h[o + 2] << 16 | (uint32_t)h[o + 3] << 24); };
    return {i32(18), std::abs(i32(22))};
}

TEST(PyramidFusionDNS, EachDenoisedLevelGetsItsOwnParameterBlock) {
    auto f = std::make_unique<CMultiFrameYUVDNSFilter>();
    DistinctKeys(f.get());
    // Direct: level l reads index k = l + 1 and fills the tuning fields for its own image.
    for (int l = 0; l < 4; ++l) {
        SCOPED_TRACE("level " + std::to_string(l));
        xlqtest::StdoutCapture capture1;
        ASSERT_TRUE(SetFusionLevelDenoiseParams(f.get(), l, 40 + 2 * l, 30 + 2 * l));
        capture1.Take();
        ExpectBlock(f->m_NLMFilter, kExpected[l]);
        EXPECT_EQ(f->m_NLMFilter.m_bDirWeightEnable, l % 2);
        EXPECT_EQ(f->m_NLMFilter.m_nCenterX, 20 + l);
        EXPECT_EQ(f->m_NLMFilter.m_nCenterY, 15 + l);
    }
    EXPECT_FALSE(SetFusionLevelDenoiseParams(f.get(), 4, 8, 8));
    EXPECT_FALSE(SetFusionLevelDenoiseParams(nullptr, 0, 8, 8));

    // The flow: 64 x 40 has levels down to 2 x 2, so levels 3, 2, 1 and the output are denoised in
    // that order, each with its block; the block of level 0 is what stays in the filter.
    auto g = std::make_unique<CMultiFrameYUVDNSFilter>();
    DistinctKeys(g.get());
    DnsInput in(64, 40, 2, Texture, [](int l, int x, int y, int c) { return (x + y + l + 40 * c) % 129; });
    CMultiChannelImage out;
    const DnsRun r = RunDns(LegacyPyramidParams(), in, g.get(), &out);
    ASSERT_TRUE(r.ok) << r.out;
    const std::vector<std::string> a = LinesAfter(r.out, "nDirThreCoef, nMinNoise, nMaxNoise, nAddBackYCoef: ");
    const std::vector<std::string> b = LinesAfter(r.out, "nAftFusionYNoiseCoef, nMinNoise1, nMaxNoise1 : ");
    ASSERT_EQ(a.size(), 4u) << r.out;
    ASSERT_EQ(b.size(), 4u);
    for (int i = 0; i < 4; ++i) {
        const Block& e = kExpected[3 - i];
        EXPECT_EQ(a[i], std::to_string(e.dirThre) + " " + std::to_string(e.minN) + " " + std::to_string(e.maxN) + " " +
                            std::to_string(e.addBack));
        EXPECT_EQ(b[i], std::to_string(e.q) + " " + std::to_string(e.fMin) + " " + std::to_string(e.fMax));
    }
    const std::vector<std::string> sizes = LinesAfter(r.out, "FusedImage: size=");
    ASSERT_EQ(sizes.size(), 3u);
    EXPECT_EQ(sizes[0].substr(0, 10), "[8, 5, 3]");
    EXPECT_EQ(sizes[2].substr(0, 12), "[32, 20, 3]");
    ASSERT_EQ(LinesAfter(r.out, "pOutImage: size=").size(), 1u);
    EXPECT_EQ(LinesAfter(r.out, "pOutImage: size=")[0].substr(0, 12), "[64, 40, 6]");
    ExpectBlock(g->m_NLMFilter, kExpected[0]);
    EXPECT_EQ(g->m_NLMFilter.m_nCenterX, 32);
    ASSERT_EQ(out.m_nDim, 6);
    EXPECT_EQ(out.m_nWidth, 64);
    EXPECT_EQ(out.m_nHeight, 40);
}

// The direction map is all 0 at the first denoised level and doubled for each finer one: level 3
// when the pyramid has five levels or more, otherwise its first denoised level. Dumps only when
// switched on, under the FusionDump names.
TEST(PyramidFusionDNS, DirectionMapStartsAtTheFirstDenoisedLevelAndDumpsOnlyWhenOn) {
    struct Case {
        int top;
        std::vector<std::pair<int, std::pair<int, int>>> maps;  // level, map size
        int firstLevel;
    };
    const Case cases[] = {
        {1, {{3, {8, 5}}, {2, {16, 10}}, {1, {32, 20}}, {0, {64, 40}}}, 3},  // six levels
        {3, {{2, {16, 10}}, {1, {32, 20}}, {0, {64, 40}}}, 2},               // four levels: 8 x 5 is the top
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("nTopLevel " + std::to_string(c.top));
        auto f = std::make_unique<CMultiFrameYUVDNSFilter>();
        DistinctKeys(f.get());
        DnsInput in(64, 40, 1, Texture, Flat128);
        LegacyPyramidParams p;
        p.nTopLevel = c.top;
        CMultiChannelImage out;
        EXPECT_TRUE(FilesWrittenBy([&] { EXPECT_TRUE(RunDns(p, in, f.get(), &out).ok); }).empty());
        p.bDebugDumpEnable = 1;
        std::vector<std::pair<int, int>> sizes;
        std::string text;
        const std::vector<std::string> files = FilesWrittenBy([&] {
            const DnsRun r = RunDns(p, in, f.get(), &out);
            EXPECT_TRUE(r.ok);
            text = r.out;
            for (const auto& m : c.maps)
                sizes.push_back(BmpSize("FusionDump/DirImage_" + std::to_string(m.first) + "_opt.bmp"));
        });
        for (size_t i = 0; i < c.maps.size(); ++i) EXPECT_EQ(sizes[i], c.maps[i].second) << c.maps[i].first;
        auto has = [&](const std::string& name) {
            return std::find(files.begin(), files.end(), "FusionDump/" + name + "_opt.bmp") != files.end();
        };
        const int first = c.firstLevel;
        EXPECT_FALSE(has("DirImage_" + std::to_string(first + 1)));
        for (int l = first; l >= 0; --l) {
            EXPECT_TRUE(has("DirImage_" + std::to_string(l))) << l;
            EXPECT_TRUE(has("pNoiseCoefPyramid_" + std::to_string(l))) << l;
            EXPECT_TRUE(has("Fusion_" + std::to_string(l))) << l;
            EXPECT_TRUE(has("Fusion_US_" + std::to_string(l))) << l;
            EXPECT_EQ(has("Fusion_dns_" + std::to_string(l)), l > 0) << l;
        }
        EXPECT_EQ(LinesAfter(text, "nDirThreCoef, nMinNoise").size(), (size_t)first + 1);
        for (const std::string& name : files) EXPECT_EQ(name.rfind("FusionDump/", 0), 0u) << name;
    }
}

// With one exposure at weight 128 and an add-back of 16 on every level the denoise hands every
// sample back and the output's detail channels are the level-0 detail itself. Switching the
// highlight extension on at level 0 only (threshold 224, slope 64; 255 elsewhere is the identity)
// scales the detail by G[m] / 65536 where the smallest low-pass channel m is at least 224, with
// G[v] = ((224 + (v - 224) * 64 / 32) * 65536) / v: G[255] = 73503, about 1.12.
TEST(PyramidFusionDNS, HighlightExtensionScalesBrightDetailOnly) {
    auto f = std::make_unique<CMultiFrameYUVDNSFilter>();
    for (int k = 0; k < 5; ++k) {
        f->nAddBackYLevelCoef[k] = 16;
        f->m_nMinYNoise[k] = 40;
    }
    for (int l = 0; l < 4; ++l) f->m_nYUVNoiseLevel[l][0] = 400;
    f->nNoiseCoefTH = 255;
    f->bAddBackLocalGainEnable = 0;
    DnsInput in(64, 48, 1, [](int, int x, int y, int c) { return std::min(255, 200 + (x * 7 + y * 13 + c * 5) % 61); },
                Flat128);
    LegacyPyramidParams p;
    p.bShadowDetailEnhanceEnable = 0;
    p.bEdgeCompensateEnable = 0;
    for (int l = 0; l < 8; ++l) p.nExtendHLSatuThre[l] = l == 0 ? 224 : 255;
    CMultiChannelImage off, on;
    p.bExtendHL = 0;
    ASSERT_TRUE(RunDns(p, in, f.get(), &off).ok);
    p.bExtendHL = 1;
    ASSERT_TRUE(RunDns(p, in, f.get(), &on).ok);
    // The low-pass guide of level 0: the exposure halved and doubled again.
    CGaussianPyramid2 k;
    CByteImage half, U;
    ASSERT_TRUE(DownScaleImage2x(&k, in.ex[0], &half, false, false));
    ASSERT_TRUE(UpScaleImage2x(&k, half, &U, false, false));
    auto G = [](int64_t v) { return ((224 + (v - 224) * 64 / 32) * 65536) / v; };
    EXPECT_EQ(G(255), 73503);  // 286 * 65536 / 255
    int bright = 0;
    for (int y = 0; y < in.H; ++y)
        for (int x = 0; x < in.W; ++x) {
            const int m = std::min(Sample(U, x, y, 0), std::min(Sample(U, x, y, 1), Sample(U, x, y, 2)));
            for (int c = 0; c < 3; ++c) {
                ASSERT_EQ(Sample(on, x, y, c), Sample(off, x, y, c));
                const int d = Sample(off, x, y, 3 + c);
                const int expect = m >= 224 ? (int)((d * G(m)) >> 16) : d;
                ASSERT_EQ(Sample(on, x, y, 3 + c), expect) << x << "," << y << " m " << m;
                if (m >= 224 && d != expect) ++bright;
            }
        }
    EXPECT_GT(bright, 200);
    // The collapse still gives the exposure back without the extension (bilinear kernels: exact up to
    // the 8-bit and 16-bit doublings rounding apart by one per level).
    int worst = 0;
    for (int y = 0; y < in.H; ++y)
        for (int x = 0; x < in.W; ++x)
            for (int c = 0; c < 3; ++c)
                worst = std::max(worst, std::abs(Sample(off, x, y, c) + Sample(off, x, y, 3 + c) - Sample(in.ex[0], x, y, c)));
    EXPECT_LE(worst, 5);
}

// The pyramid ends at the first level at most 2^nTopLevel wide or high; a single level gives the
// fused exposure and a zero detail, with nothing denoised.
TEST(PyramidFusionDNS, TopLevelRuleAndSingleLevel) {
    struct Case {
        int W, H, top, levels;
    };
    const Case cases[] = {{64, 40, 1, 6}, {5, 64, 1, 3}, {3, 3, 1, 2}, {2, 9, 1, 1}, {64, 40, 3, 4}, {64, 40, 6, 1}, {61, 37, 1, 6}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.W) + "x" + std::to_string(c.H) + " top " + std::to_string(c.top));
        auto f = std::make_unique<CMultiFrameYUVDNSFilter>();
        DistinctKeys(f.get());
        DnsInput in(c.W, c.H, 1, Texture, Flat128);
        LegacyPyramidParams p;
        p.nTopLevel = c.top;
        CMultiChannelImage out;
        const DnsRun r = RunDns(p, in, f.get(), &out);
        ASSERT_TRUE(r.ok) << r.out;
        ASSERT_EQ(LinesAfter(r.out, "PyramidLevel=").size(), 1u);
        EXPECT_EQ(LinesAfter(r.out, "PyramidLevel=")[0], std::to_string(c.levels));
        EXPECT_EQ(LinesAfter(r.out, "nDirThreCoef, nMinNoise").size(), (size_t)std::min(c.levels - 1, 4));
        ASSERT_EQ(out.m_nDim, 6);
        ASSERT_EQ(out.m_nRight - out.m_nLeft, c.W);  // odd sizes: the doubled level 1 is cut back
        ASSERT_EQ(out.m_nBottom - out.m_nTop, c.H);
        if (c.levels == 1) {
            for (int y = 0; y < c.H; ++y)
                for (int x = 0; x < c.W; ++x)
                    for (int ch = 0; ch < 3; ++ch) {
                        EXPECT_EQ(Sample(out, x, y, ch), Sample(in.ex[0], x, y, ch));
                        EXPECT_EQ(Sample(out, x, y, 3 + ch), 0);
                    }
        }
    }
}

TEST(PyramidFusionDNS, BadInputIsRefusedBeforeAnythingIsWritten) {
    auto f = std::make_unique<CMultiFrameYUVDNSFilter>();
    DnsInput in(32, 24, 2, Texture, Flat128);
    CGaussianPyramid2 k;
    LegacyPyramidParams p;
    CMultiChannelImage out;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(PyramidFusionDNS(&k, p, in.ex, in.weights, nullptr, &out, 0, f.get(), in.nc));
    EXPECT_FALSE(PyramidFusionDNS(&k, p, in.ex, in.weights, nullptr, &out, 9, f.get(), in.nc));
    EXPECT_FALSE(PyramidFusionDNS(&k, p, in.ex, in.weights, nullptr, &out, 2, nullptr, in.nc));
    EXPECT_FALSE(PyramidFusionDNS(&k, p, in.ex, in.weights, nullptr, &out, 2, f.get(), nullptr));
    CByteImage small[2];
    FillByte(&small[0], 16, 24, 1, [](int, int, int) { return 128; });
    FillByte(&small[1], 32, 24, 1, [](int, int, int) { return 128; });
    EXPECT_FALSE(PyramidFusionDNS(&k, p, in.ex, in.weights, nullptr, &out, 2, f.get(), small));
    // Weights of two exposures for one: a second noise-coefficient map would be read.
    EXPECT_FALSE(PyramidFusionDNS(&k, p, in.ex, in.weights, nullptr, &out, 1, f.get(), in.nc));
    FillByte(&in.ex[1], 30, 24, 3, [](int, int, int) { return 1; });
    EXPECT_FALSE(PyramidFusionDNS(&k, p, in.ex, in.weights, nullptr, &out, 2, f.get(), in.nc));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.m_pData, nullptr);
}

// Pool budget: the pool is left with exactly `budget` free bytes (every other free segment taken,
// no chunk can be added) while f runs.
template <typename F>
void WithPoolBudget(size_t budget, F f) {
    void* hold = MemPool::Alloc(budget);
    ASSERT_NE(hold, nullptr);
    MemPool::SetAllocator(
        [](size_t) -> void* { return nullptr; }, &DefaultFree);
    std::vector<void*> ballast;
    for (;;) {
        const size_t count = MemPool::GetSegments(nullptr, 0);
        std::vector<MemPoolSegment> segs(count);
        MemPool::GetSegments(segs.data(), count);
        uint64_t largest = 0;
        for (const MemPoolSegment& s : segs)
            if (s.bFree) largest = std::max<uint64_t>(largest, s.nSize);
        if (largest == 0) break;
        void* b = MemPool::Alloc((size_t)largest);
        if (b == nullptr) break;
        ballast.push_back(b);
    }
    MemPool::Free(hold);
    f();
    for (void* b : ballast) MemPool::Free(b);
    MemPool::SetAllocator(nullptr, nullptr);
}

int32_t PoolUsed() {
    MemPoolStats s;
    MemPool::GetStats(&s);
    return s.nUsedSize;
}

// Every pool request of the flow can fail: from no budget up to one that suffices, each run either
// succeeds or returns false, and the pool is back where it started either way. With dumps on the
// dump temporaries take part too.
TEST(PyramidFusionDNS, PoolUseReturnsToItsStartAndEveryCapFailsCleanly) {
    auto f = std::make_unique<CMultiFrameYUVDNSFilter>();
    DistinctKeys(f.get());
    DnsInput in(40, 24, 2, Texture, [](int l, int x, int y, int c) { return (3 * x + y + l + 50 * c) % 129; });
    CMultiChannelImage out;
    LegacyPyramidParams p;
    const int32_t start = PoolUsed();
    ASSERT_TRUE(RunDns(p, in, f.get(), &out).ok);
    out.Release();
    EXPECT_EQ(PoolUsed(), start);
    int failures = 0;
    bool passed = false;
    for (size_t budget = 0; budget <= (256u << 10) && !passed; budget += 1024) {
        WithPoolBudget(budget, [&] {
            const int32_t before = PoolUsed();
            CMultiChannelImage o;
            const DnsRun r = RunDns(p, in, f.get(), &o);
            if (r.ok) {
                passed = true;
                EXPECT_EQ(o.m_nDim, 6);
            } else {
                ++failures;
            }
            o.Release();
            EXPECT_EQ(PoolUsed(), before) << "budget " << budget;
        });
    }
    EXPECT_TRUE(passed);
    EXPECT_GT(failures, 10);
    EXPECT_EQ(PoolUsed(), start);
}

// Three exposures with varied weights and coefficients: teams of 1 and 4 give the same output, and
// the denoise really changes the fused levels (an add-back of 16 would hand them back).
TEST(PyramidFusionDNS, TeamsOf1And4AgreeAndTheLevelsAreDenoised) {
    auto f = std::make_unique<CMultiFrameYUVDNSFilter>();
    DistinctKeys(f.get());
    std::mt19937 rng(11);
    std::vector<int> noise(64 * 48 * 9);
    for (int& v : noise) v = (int)(rng() % 41) - 20;
    DnsInput in(
        64, 48, 3,
        [&](int e, int x, int y, int c) {
            return std::max(0, std::min(255, 60 + 50 * e + ((x / 8 + y / 8) % 2) * 60 + noise[(y * 64 + x) * 9 + 3 * e + c]));
        },
        [](int l, int x, int y, int c) { return (x * (c + 1) + 2 * y + l) % 100 + 14; });
    CMultiChannelImage one, four, plain;
    ASSERT_TRUE(RunDns(LegacyPyramidParams(), in, f.get(), &one, 1).ok);
    ASSERT_TRUE(RunDns(LegacyPyramidParams(), in, f.get(), &four, 4).ok);
    EXPECT_EQ(Samples(one), Samples(four));
    for (int k = 0; k < 5; ++k) f->nAddBackYLevelCoef[k] = 16;
    ASSERT_TRUE(RunDns(LegacyPyramidParams(), in, f.get(), &plain, 4).ok);
    EXPECT_NE(Samples(one), Samples(plain));
}

}  // namespace

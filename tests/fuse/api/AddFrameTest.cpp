// xlqHdrAddFrame: the slot receives the frame's planes row by row whatever
// the caller's strides, the histogram counts the slot's luma, and refused
// frames leave every part of the context as it was.
#include <gtest/gtest.h>
#include <omp.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "ApiTestUtil.h"

namespace {

using namespace apitest;

// A caller's frame with padded rows and random content.
struct HostFrame {
    HostFrame(int w, int h, int yStride, int uvStride, uint32_t seed) : y((size_t)yStride * h), uv((size_t)uvStride * (h / 2 + 1)) {
        std::mt19937 rng(seed);
        for (uint8_t& b : y) b = (uint8_t)(rng() & 0xFF);
        for (uint8_t& b : uv) b = (uint8_t)(rng() & 0xFF);
        memset(&img, 0, sizeof(img));
        img.nFormat = 1;
        img.nWidth = w;
        img.nHeight = h;
        img.pY = y.data();
        img.pUV = uv.data();
        img.nYStride = yStride;
        img.nUVStride = uvStride;
        img.adrcGain = 1.25f;
        img.nExpo = 33000;
        img.nISO = 400;
        img.nEV = -2;
    }
    std::vector<uint8_t> y;
    std::vector<uint8_t> uv;
    XlqHdrImage img;
};

class AddFrame : public InitedContextTest {
protected:
    void SetUp() override {
        InitedContextTest::SetUp();
        ctx_ = gXLQAlgoPool;
    }

    // The slot holds exactly the frame's rows (and (h / 2) chroma rows).
    void ExpectSlotEquals(int index, const HostFrame& f) {
        CYUV420Image& s = ctx_->m_InputImage[index];
        const int w = f.img.nWidth;
        const int h = f.img.nHeight;
        ASSERT_EQ(w, s.m_nRight - s.m_nLeft);
        ASSERT_EQ(h, s.m_nBottom - s.m_nTop);
        EXPECT_EQ(1, s.m_nChromaLayout);
        EXPECT_EQ(s.m_pData, s.m_pY);
        EXPECT_EQ(s.m_pData + (size_t)w * h, s.m_pUV);
        for (int r = 0; r < h; ++r)
            ASSERT_EQ(0, memcmp(s.m_pY + (size_t)r * w, f.y.data() + (size_t)r * f.img.nYStride, w)) << "Y row " << r;
        for (int r = 0; r < h / 2; ++r)
            ASSERT_EQ(0, memcmp(s.m_pUV + (size_t)r * w, f.uv.data() + (size_t)r * f.img.nUVStride, w)) << "UV row " << r;
    }

    // Histogram of the caller's luma, counted directly.
    static std::vector<int32_t> NaiveHist(const HostFrame& f) {
        std::vector<int32_t> h(256, 0);
        for (int r = 0; r < f.img.nHeight; ++r)
            for (int x = 0; x < f.img.nWidth; ++x) ++h[f.y[(size_t)r * f.img.nYStride + x]];
        return h;
    }

    std::vector<int32_t> SlotHist(int index) {
        std::vector<int32_t> h(256);
        for (int b = 0; b < 256; ++b) h[b] = ctx_->m_nFrameHist[index][b];
        return h;
    }

    CMultiExposureHDRProcessFlowOpt* ctx_ = nullptr;
};

TEST_F(AddFrame, CopiesPlanesMetadataAndHistogram) {
    HostFrame f(64, 48, 80, 72, 1);
    ASSERT_EQ(0, xlqHdrAddFrame(3, &f.img));
    ExpectSlotEquals(3, f);
    EXPECT_EQ(33000, ctx_->m_nExpo[3]);
    EXPECT_EQ(1.25f, ctx_->m_fAdrcGain[3]);
    EXPECT_EQ(400, ctx_->m_nISO[3]);
    EXPECT_EQ(-2, ctx_->m_nEV[3]);
    EXPECT_EQ(1, ctx_->m_nAddFrameCount);
    EXPECT_EQ(NaiveHist(f), SlotHist(3));
    // Adding at the same index again counts twice.
    ASSERT_EQ(0, xlqHdrAddFrame(3, &f.img));
    EXPECT_EQ(2, ctx_->m_nAddFrameCount);
}

TEST_F(AddFrame, FormatsZeroAndOneAreTheSame) {
    HostFrame f(32, 16, 32, 40, 2);
    f.img.nFormat = 0;
    ASSERT_EQ(0, xlqHdrAddFrame(0, &f.img));
    f.img.nFormat = 1;
    ASSERT_EQ(0, xlqHdrAddFrame(1, &f.img));
    const size_t n = 32 * 16 * 3 / 2;
    EXPECT_EQ(0, memcmp(ctx_->m_InputImage[0].m_pData, ctx_->m_InputImage[1].m_pData, n));
    EXPECT_EQ(SlotHist(0), SlotHist(1));
}

// A smaller frame after a larger one keeps the buffer, lays the planes out
// for the new size and counts only the new region.
TEST_F(AddFrame, SmallerFrameReusesTheBuffer) {
    HostFrame big(96, 64, 96, 96, 3);
    HostFrame small(40, 30, 50, 44, 4);
    ASSERT_EQ(0, xlqHdrAddFrame(5, &big.img));
    const uint8_t* buffer = ctx_->m_InputImage[5].m_pData;
    const uint64_t size = ctx_->m_InputImage[5].m_nBufferSize;
    ASSERT_EQ(0, xlqHdrAddFrame(5, &small.img));
    EXPECT_EQ(buffer, ctx_->m_InputImage[5].m_pData);
    EXPECT_EQ(size, ctx_->m_InputImage[5].m_nBufferSize);
    ExpectSlotEquals(5, small);
    EXPECT_EQ(NaiveHist(small), SlotHist(5));
    int64_t sum = 0;
    for (int32_t v : SlotHist(5)) sum += v;
    EXPECT_EQ(40 * 30, sum);
}

TEST_F(AddFrame, OddHeightCopiesWholeChromaRows) {
    HostFrame f(16, 9, 16, 16, 5);
    ASSERT_EQ(0, xlqHdrAddFrame(2, &f.img));
    ExpectSlotEquals(2, f);
    EXPECT_EQ(NaiveHist(f), SlotHist(2));
}

// The result does not depend on the size of the caller's OpenMP team.
TEST_F(AddFrame, SameResultForAnyTeamSize) {
    HostFrame f(130, 66, 136, 130, 6);
    const int saved = omp_get_max_threads();
    omp_set_num_threads(1);
    ASSERT_EQ(0, xlqHdrAddFrame(0, &f.img));
    omp_set_num_threads(5);
    ASSERT_EQ(0, xlqHdrAddFrame(1, &f.img));
    omp_set_num_threads(saved);
    const size_t n = 130 * 66 * 3 / 2;
    EXPECT_EQ(0, memcmp(ctx_->m_InputImage[0].m_pData, ctx_->m_InputImage[1].m_pData, n));
    EXPECT_EQ(SlotHist(0), SlotHist(1));
    EXPECT_EQ(NaiveHist(f), SlotHist(1));
}

// Refused frames: -1 with a log line, and the slot, the metadata, the
// histogram and the counter stay as they were.
TEST_F(AddFrame, RefusalsChangeNothing) {
    HostFrame good(32, 32, 32, 32, 7);
    ASSERT_EQ(0, xlqHdrAddFrame(4, &good.img));
    struct Case {
        const char* name;
        int index;
        void (*spoil)(XlqHdrImage*);
    };
    const Case cases[] = {
        {"format 2", 4, [](XlqHdrImage* i) { i->nFormat = 2; }},
        {"format 0xFFFFFFFF", 4, [](XlqHdrImage* i) { i->nFormat = 0xFFFFFFFFu; }},
        {"index -1", -1, [](XlqHdrImage*) {}},
        {"index 8", 8, [](XlqHdrImage*) {}},
        {"zero width", 4, [](XlqHdrImage* i) { i->nWidth = 0; }},
        {"negative height", 4, [](XlqHdrImage* i) { i->nHeight = -2; }},
        {"no Y plane", 4, [](XlqHdrImage* i) { i->pY = nullptr; }},
        {"no chroma plane", 4, [](XlqHdrImage* i) { i->pUV = nullptr; }},
        {"Y stride below width", 4, [](XlqHdrImage* i) { i->nYStride = i->nWidth - 1; }},
        {"chroma stride below width", 4, [](XlqHdrImage* i) { i->nUVStride = i->nWidth - 2; }},
    };
    CYUV420Image& slot = ctx_->m_InputImage[4];
    const std::vector<uint8_t> before(slot.m_pData, slot.m_pData + 32 * 32 * 3 / 2);
    const std::vector<int32_t> histBefore = SlotHist(4);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HostFrame bad(24, 20, 24, 24, 8);
        bad.img.nISO = 9999;
        c.spoil(&bad.img);
        EXPECT_EQ(-1, xlqHdrAddFrame(c.index, &bad.img));
        EXPECT_EQ(1, ctx_->m_nAddFrameCount);
        EXPECT_EQ(32, slot.m_nRight - slot.m_nLeft);
        EXPECT_EQ(0, memcmp(before.data(), slot.m_pData, before.size()));
        EXPECT_EQ(histBefore, SlotHist(4));
        for (int i = 0; i < XLQ_INPUT_SLOTS; ++i) EXPECT_NE(9999, ctx_->m_nISO[i]);
    }
    EXPECT_EQ(-1, xlqHdrAddFrame(0, nullptr));
}

TEST(AddFrameWithoutContext, IsRefused) {
    xlqHdrUninit();
    HostFrame f(16, 16, 16, 16, 9);
    EXPECT_EQ(-1, xlqHdrAddFrame(0, &f.img));
}

}  // namespace

namespace {

void* RefuseMalloc(size_t) { return nullptr; }

// When the pool cannot supply the slot buffer the frame is refused and not counted.
TEST(AddFrameWithoutMemory, IsRefused) {
    ScratchDir dir;
    const std::string path = dir.File("plain.txt");
    WriteText(path, DefaultParamText());
    MemPool::SetAllocator(&RefuseMalloc, &DefaultFree);
    XlqHdrInitParam p = InitRecord(path);
    const int32_t r = xlqHdrInit(&p);
    HostFrame f(64, 32, 64, 64, 10);
    const int32_t added = r == 0 ? xlqHdrAddFrame(0, &f.img) : 0;
    const int32_t count = r == 0 ? gXLQAlgoPool->m_nAddFrameCount.load() : -1;
    xlqHdrUninit();
    MemPool::SetAllocator(nullptr, nullptr);
    ASSERT_EQ(0, r);
    EXPECT_EQ(-1, added);
    EXPECT_EQ(0, count);
    ExpectPoolReleased();
}

}  // namespace

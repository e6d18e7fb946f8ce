// The parameter set of a render: the user sections found in a text, the
// section chosen for an ISO, the reference frame that decides the ISO, the
// knob mapping, and a sequence of renders at changing ISO in which every
// render gets the set for its own ISO.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "ApiTestUtil.h"
#include "fuse/api/ParamSetChoice.h"
#include "fuse/core/DebugLog.h"

namespace {

using namespace apitest;

const char* const kKnobNames[kUserKnobCount] = {
    "bDenoise",          "YDenoise_Level_EV0",        "YDenosie_Level_EVPlus",      "UVDenoise_Level_EV0",
    "UVDenosie_Level_EVPlus", "Y_HighFreq_Denoise_Level", "UV_HighFreq_Denoise_Level", "Ghost_Area_Max",
    "Ghost_Area_Min",    "Ghost_NG_Max",              "Contrast_Level",             "Saturate_Level",
    "Dark_Gamma_Range",  "Dark_Gamma_Value",          "Dark_Gamma_Range_Face",      "Dark_Gamma_Value_Face",
    "Bright_Detail_Level", "Bright_Detail_Level_Face", "Dark_Detail_Level",         "Dark_Detail_Level_Face",
    "bSharpen",          "Sharpen_High_Freq_Level",   "Sharpen_MidHigh_Freq_Level", "Sharpen_MidLow_Freq_Level",
    "Sharpen_Low_Freq_Level"};

// Knob values of a section, in the order of kKnobNames.
std::vector<int> KnobValues(int k) {
    return {k % 2,   10 + k,  20 + k,  30 + k,  40 + k,  50 + k,  60 + k,  1000 + k, 100 + k,
            200 + k, k,       k - 3,   70 + k,  300 + k, 80 + k,  400 + k, 500 + k,  600 + k,
            700 + k, 800 + k, (k + 1) % 2, k,   k + 1,   k + 2,   k + 3};
}

std::string Section(int iso, const std::vector<int>& v) {
    std::string s = "ISO" + std::to_string(iso) + "\n";
    for (int i = 0; i < kUserKnobCount; ++i) s += std::string(kKnobNames[i]) + "=" + std::to_string(v[i]) + "\n";
    return s + "\n";
}

// The value of a parameter found by its key in the filter's own list.
int32_t Param(const CFilter& f, const char* key) {
    const CFilterParameterItem* item = f.m_ParamList.Find(key);
    EXPECT_NE(nullptr, item) << key;
    return item != nullptr ? *item->pValue : INT32_MIN;
}

TEST(UserSections, FoundAndNumbered) {
    const std::string text = "head\nISO100\na=1\n\nISO 250;x\nISO-7\nISOx\nISO99999999999\n";
    XlqUserSection s[XLQ_MAX_USER_SECTIONS];
    ASSERT_EQ(5, FindUserSections(text.c_str(), s, XLQ_MAX_USER_SECTIONS));
    const int32_t iso[] = {100, 250, -7, 0, INT32_MAX};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(iso[i], s[i].nISO) << i;
        EXPECT_EQ(0, text.compare(s[i].nOffset, 3, "ISO"));
    }
}

TEST(UserSections, OnlyTheFirstTwentyCount) {
    std::string text;
    for (int i = 1; i <= 25; ++i) text += "ISO" + std::to_string(100 * i) + "\n\n";
    XlqUserSection s[XLQ_MAX_USER_SECTIONS];
    const int32_t n = FindUserSections(text.c_str(), s, XLQ_MAX_USER_SECTIONS);
    ASSERT_EQ(20, n);
    EXPECT_EQ(2000, s[19].nISO);
    // Above every section found: the last of the twenty.
    EXPECT_EQ(19, ChooseUserSection(2500, s, n));
}

TEST(UserSections, ChoiceByIso) {
    const XlqUserSection s[] = {{100, 0}, {200, 0}, {400, 0}, {800, 0}};
    const struct {
        int32_t iso;
        int32_t section;
    } cases[] = {{50, 0}, {100, 0}, {101, 0}, {200, 0}, {300, 1}, {400, 1}, {401, 2}, {800, 2}, {801, 3}, {1600, 3},
                 {-1, 3}};  // compared unsigned: -1 lies above every section
    for (const auto& c : cases) EXPECT_EQ(c.section, ChooseUserSection(c.iso, s, 4)) << c.iso;
    EXPECT_EQ(-1, ChooseUserSection(100, s, 0));
}

TEST(ParamReferenceFrame, LastFrameWithEvZeroElseTheRecordsIndex) {
    const int32_t evs[] = {-2, 0, 2, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(3, SelectParamReferenceFrame(evs, 4, 1));
    EXPECT_EQ(1, SelectParamReferenceFrame(evs, 3, 2));
    const int32_t none[] = {-2, 2, 4};
    EXPECT_EQ(2, SelectParamReferenceFrame(none, 3, 2));
    EXPECT_EQ(-1, SelectParamReferenceFrame(none, 3, 8));
    EXPECT_EQ(-1, SelectParamReferenceFrame(none, 3, -1));
    // Frames beyond the eighth are not looked at.
    EXPECT_EQ(7, SelectParamReferenceFrame(evs, 9, 0));
}

class ParamChoice : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string base = DefaultParamText();
        std::string main = WithValue(base, "nParaISOThre", 800);
        std::string high = WithValue(base, "nParaISOThre", 100);
        high = WithValue(high, "nBoostGammaPortraitLow", 77);
        high = WithValue(high, "nMinCb", 60);
        high = WithValue(high, "nHarris_K", 9);
        for (int i = 0; i < 17; ++i) high = WithValue(high, "nSatuBoostWeight_" + std::to_string(i), 300 + i);
        for (int i = 0; i < 17; ++i) main = WithValue(main, "nSatuBoostWeight_" + std::to_string(i), 200 + i);
        container_ = dir_.File("params.bin");
        const std::vector<uint8_t> file = ContainerFile("v1", ContainerBody({{main, high}}, 6));
        WriteBytes(container_, file.data(), file.size());
        std::string user;
        for (int k = 0; k < 4; ++k) user += Section(isos_[k], KnobValues(k));
        user_ = dir_.File("user.cfg");
        WriteText(user_, user);
        XlqHdrInitParam p = InitRecord(container_, 0, user_);
        ASSERT_EQ(0, xlqHdrInit(&p));
        ctx_ = gXLQAlgoPool;
    }
    void TearDown() override { xlqHdrUninit(); }

    // Checks the parameters after a render at iso against what that ISO asks for.
    void ExpectSetFor(int32_t iso) {
        const bool highSet = iso > 800;
        int section = 0;
        if (iso > isos_[3]) {
            section = 3;
        } else {
            for (int d = 1; d < 4; ++d)
                if (isos_[d] >= iso) {
                    section = iso <= isos_[0] ? 0 : d - 1;
                    break;
                }
        }
        const std::vector<int> k = KnobValues(section);
        const CMultiExposureHDRProcessFlowOpt& c = *ctx_;
        const CFilter& mf = c.m_DNSSharpenFlow.m_MultiFrameDNSFilter;
        EXPECT_EQ(highSet ? 77 : 100, Param(c, "nBoostGammaPortraitLow"));
        EXPECT_EQ(highSet ? 100 : 800, Param(c, "nParaISOThre"));
        EXPECT_FLOAT_EQ(highSet ? 0.09f : 0.05f, c.m_AlignFilter.m_FeaturePointDetection.m_fHarrisK);
        // Knob targets, looked up by their keys.
        const struct {
            const CFilter* f;
            const char* key;
            int knob;
        } targets[] = {
            {&c, "b2DDenoise", 0},           {&c, "nYNoiseScale_1", 1},      {&c, "nYNoiseScale_2", 2},
            {&c, "nUVNoiseScale_1", 3},      {&c, "nUVNoiseScale_2", 4},     {&mf, "nYShrinkCoef_0", 5},
            {&mf, "nYShrinkCoef_1", 5},      {&mf, "nUShrinkCoef_0", 6},     {&mf, "nUShrinkCoef_1", 6},
            {&mf, "nVShrinkCoef_0", 6},      {&mf, "nVShrinkCoef_1", 6},     {&c, "nGhostLimitPerTh", 7},
            {&c, "nMinConnectAreaPer", 8},   {&c, "nOverExposureNumDropThres", 9},
            {&c.m_LocalCurveFilter, "nContrastLevel", 10},
            {&c, "nBoostGammaRange", 12},    {&c, "nBoostGamma", 13},        {&c, "nBoostGammaRangeFace", 14},
            {&c, "nBoostGammaFace", 15},     {&c, "nHLPercetage", 16},       {&c, "nHLPercetageFace", 17},
            {&c, "nDarkPercetage", 18},      {&c, "nDarkPercetageFace", 19}, {&c, "bShadowDetailEnhanceEnable", 20},
            {&c, "nLevelSharpen_0", 21},     {&c, "nLevelSharpen_1", 22},    {&c, "nLevelSharpen_2", 23},
            {&c, "nLevelSharpen_3", 24},
        };
        for (const auto& t : targets) EXPECT_EQ(k[t.knob], Param(*t.f, t.key)) << t.key << " at ISO " << iso;
        // Entries of the saturation table move by 16 x Saturate_Level from the set's own values.
        for (int i = 0; i < 17; ++i)
            EXPECT_EQ((highSet ? 300 : 200) + i + 16 * k[11], c.nSatuBoostWeight[i]) << i << " at ISO " << iso;
        // Entries the knobs do not touch keep the set's values.
        EXPECT_EQ(4, c.nLevelSharpen[4]);
    }

    ScratchDir dir_;
    std::string container_;
    std::string user_;
    const int32_t isos_[4] = {100, 200, 400, 800};
    CMultiExposureHDRProcessFlowOpt* ctx_ = nullptr;
};

TEST_F(ParamChoice, EveryRenderGetsTheSetForItsIso) {
    const int32_t sequence[] = {100, 300, 3200, 300, 50, 800, 801, 801, 400, 1600, 150};
    for (int32_t iso : sequence) {
        SCOPED_TRACE(iso);
        ASSERT_TRUE(ApplyParameterSetForIso(ctx_, iso, m_pHighIsoParamText));
        ExpectSetFor(iso);
    }
}

// Values a stage rewrites between renders (not knobs) stay while the set
// does not change; a return from the high-ISO set brings back the main set.
TEST_F(ParamChoice, StageRewritesStayWithinTheMainSet) {
    ASSERT_TRUE(ApplyParameterSetForIso(ctx_, 300, m_pHighIsoParamText));
    ctx_->nMinCb = 91;
    ASSERT_TRUE(ApplyParameterSetForIso(ctx_, 300, m_pHighIsoParamText));
    EXPECT_EQ(91, ctx_->nMinCb);
    ASSERT_TRUE(ApplyParameterSetForIso(ctx_, 3200, m_pHighIsoParamText));
    EXPECT_EQ(60, ctx_->nMinCb);
    ASSERT_TRUE(ApplyParameterSetForIso(ctx_, 300, m_pHighIsoParamText));
    EXPECT_EQ(85, ctx_->nMinCb);
}

// Saturate_Level -5 takes 80 from every entry, and only once however often
// the section is applied.
TEST_F(ParamChoice, SaturationOffsetDoesNotAccumulate) {
    std::vector<int> v = KnobValues(1);
    v[11] = -5;
    WriteText(user_, Section(100, v));
    xlqHdrUninit();
    XlqHdrInitParam p = InitRecord(container_, 0, user_);
    ASSERT_EQ(0, xlqHdrInit(&p));
    ctx_ = gXLQAlgoPool;
    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(ApplyParameterSetForIso(ctx_, 100, m_pHighIsoParamText));
        for (int i = 0; i < 17; ++i) EXPECT_EQ(200 + i - 80, ctx_->nSatuBoostWeight[i]);
    }
}

// A section that does not load leaves the knob targets at the set's values,
// not at the previous render's.
TEST_F(ParamChoice, UnloadableSectionFallsBackToTheSet) {
    ASSERT_TRUE(ApplyParameterSetForIso(ctx_, 300, m_pHighIsoParamText));
    const int32_t setValue = ctx_->m_nKnobTargetBase[0];
    char* text = ctx_->m_pUserCfgText;
    // Spoil the first section's first knob key.
    char* key = strstr(text, "bDenoise");
    ASSERT_NE(nullptr, key);
    key[0] = 'X';
    LogCapture log;
    PlatformPropertySet(XLQ_LOG_PROPERTY, "1");
    ReadLogEnableProperty();
    ASSERT_TRUE(ApplyParameterSetForIso(ctx_, 100, m_pHighIsoParamText));
    PlatformPropertySet(XLQ_LOG_PROPERTY, nullptr);
    ReadLogEnableProperty();
    EXPECT_TRUE(log.ContainsError("Can not open user hdr parameter file"));
    EXPECT_EQ(setValue, ctx_->b2DDenoise);
    EXPECT_EQ(200, ctx_->nSatuBoostWeight[0]);
}

TEST_F(ParamChoice, UnloadableHighIsoTextFails) {
    EXPECT_FALSE(ApplyParameterSetForIso(ctx_, 3200, "no parameter text"));
    EXPECT_TRUE(ApplyParameterSetForIso(ctx_, 800, "no parameter text"));
}

TEST(ParamChoiceWithoutUserCfg, OnlyTheSetChanges) {
    ScratchDir dir;
    const std::string path = dir.File("plain.txt");
    WriteText(path, WithValue(DefaultParamText(), "nBoostGamma", 123));
    XlqHdrInitParam p = InitRecord(path);
    ASSERT_EQ(0, xlqHdrInit(&p));
    ASSERT_TRUE(ApplyParameterSetForIso(gXLQAlgoPool, 100000, nullptr));
    EXPECT_EQ(123, gXLQAlgoPool->nBoostGamma);
    EXPECT_EQ(kParamSetMain, gXLQAlgoPool->m_nActiveParamSet);
    xlqHdrUninit();
}

}  // namespace

// The parameter tables of every filter: the engine's default parameter text,
// its round trips, and the defaults, ranges and order of the keys.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <ctype.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "XlqTestPaths.h"
#include "fuse/ai/AIClass.h"
#include "fuse/api/MultiExposureHDRProcessFlow.h"

namespace {

// Saves through the stream interface into a temporary file, then rewinds and reads it back in
// 8192-byte chunks, so the string is exactly the bytes SaveParamToFile wrote; a failed save is
// recorded as a test failure, and whatever was written is still returned.
std::string SaveText(CFilter& f) {
    FILE* s = tmpfile();
    EXPECT_TRUE(f.SaveParamToFile(s));
    std::string out;
    // After the save the file position is at the end; without the rewind the first fread returns 0
    // and the text comes back empty.
    rewind(s);
    char buf[8192];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), s)) > 0) out.append(buf, n);
    fclose(s);
    return out;
}

typedef std::vector<std::pair<std::string, std::vector<std::string>>> Sections;

// A line without '=' opens a new section named by the whole line; a line with '=' joins the latest
// section, and one seen before any section is dropped. For "\nA\nx=1;\ny=2;" the empty first line
// is skipped, then A gets the two items; a last line with no '\n' still counts, because end falls
// back to the text's size.
Sections SplitSections(const std::string& text) {
    Sections out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(pos, end - pos);
        // On the last line this steps one past the text's size, which ends the loop.
        pos = end + 1;
        if (line.empty()) continue;
        if (line.find('=') == std::string::npos) {
            out.push_back({line, {}});
        } else if (!out.empty()) {
            out.back().second.push_back(line);
        }
    }
    return out;
}

// Accepts an optional '-' and at least one digit, at most 11 characters with the sign, so
// "-2147483648" passes. The bound is on characters, not on the value. *pos stays advanced even
// when this returns false; callers only use it inside an && chain that stops there.
bool IsDigits(const std::string& s, size_t* pos) {
    const size_t start = *pos;
    if (*pos < s.size() && s[*pos] == '-') ++*pos;
    const size_t first = *pos;
    while (*pos < s.size() && isdigit((unsigned char)s[*pos])) ++*pos;
    return *pos > first && *pos - start <= 11;
}

// Matches the literal at *pos and moves past it only on a match, so a chain of calls walks the
// line left to right.
bool Expect(const std::string& s, size_t* pos, const char* lit) {
    const size_t n = strlen(lit);
    if (s.compare(*pos, n, lit) != 0) return false;
    *pos += n;
    return true;
}

// key=value;<tab><tab>Range=[min,max]<space>, the key a letter then up to 62
// letters, digits or '_'.
bool IsItemLine(const std::string& s) {
    // p counts from 0, so the first letter is part of the key's length, and 63 is that letter plus
    // 62 more.
    size_t p = 0;
    if (s.empty() || !isalpha((unsigned char)s[0])) return false;
    while (p < s.size() && (isalnum((unsigned char)s[p]) || s[p] == '_')) ++p;
    if (p > 63) return false;
    // Traced on "nMaxSearchX=20;\t\tRange=[1,256] ": the key, '=', 20, the separator, 1, ',', 256,
    // then "] ". The trailing space is required, and p == s.size() rejects anything after it.
    return Expect(s, &p, "=") && IsDigits(s, &p) && Expect(s, &p, ";\t\tRange=[") && IsDigits(s, &p) &&
           Expect(s, &p, ",") && IsDigits(s, &p) && Expect(s, &p, "] ") && p == s.size();
}

// Each call builds a fresh flow on the heap, so every test and every load starts from the
// constructor's defaults.
std::unique_ptr<CMultiExposureHDRProcessFlowOpt> NewFlow() {
    return std::unique_ptr<CMultiExposureHDRProcessFlowOpt>(new CMultiExposureHDRProcessFlowOpt);
}

// Loads through the string path with no count of characters used. Stdout is captured for the whole
// call, so range and missing-key messages land in *messages and not on the console.
bool LoadText(CFilter& f, const std::string& text, std::string* messages = nullptr) {
    testing::internal::CaptureStdout();
    const bool ok = f.LoadParameterFromString(text.c_str(), nullptr);
    const std::string out = testing::internal::GetCapturedStdout();
    if (messages) *messages = out;
    return ok;
}

// Only the first occurrence is replaced. A missing pattern is reported with the pattern itself and
// leaves the text unchanged, so a later comparison fails too.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
    const size_t at = text.find(from);
    EXPECT_NE(std::string::npos, at) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

// The flow's own defaults that lie outside their own ranges. Loading the default text prints
// exactly these lines in this order, and the load still succeeds.
const char* const kOutOfRangeDefaults =
    "nGaussSkinDetectEnable value 5 is out of range [0,1]!!!\n"
    "nGainList_0 value 4 is out of range [16,8192]!!!\n"
    "nGainList_1 value 8 is out of range [16,8192]!!!\n"
    "nRemoveL0_ISO_TH value 0 is out of range [10,10000]!!!\n"
    "nGammaBrightenTH value 0 is out of range [100,100000]!!!\n"
    "nHDRBrightenTH value 0 is out of range [100,1000000]!!!\n"
    "nBoostTargetLow value 0 is out of range [1,255]!!!\n"
    "nGammaBoostTarget value 0 is out of range [1,255]!!!\n";

}  // namespace

// The section sizes add up: 502+26+13+4+172+13+125+69+167+1 = 1092.
TEST(DefaultParameterText, TenSectionsInOrderWith1092Items) {
    auto flow = NewFlow();
    const std::string text = SaveText(*flow);
    const Sections s = SplitSections(text);
    const std::pair<const char*, size_t> expected[] = {
        {"CMultiExposureHDRProcessFlow", 502}, {"CMultipleImagesAlignFilter", 26},
        {"CFeaturePointDetection", 13},        {"CHomographMappingFilter", 4},
        {"CGhostProcessFilter", 172},          {"CLocalAutoCurveFilter", 13},
        {"CYUV420USMFilter", 125},             {"CYUVDNSSharpenProcessFlow", 69},
        {"CMultiFrameYUVDNSFilter", 167},      {"CCheckSharpnessFilter", 1}};
    // Asserted, not expected, so the fixed loop of ten never indexes past the end of s.
    ASSERT_EQ(10u, s.size());
    size_t total = 0;
    for (size_t i = 0; i < 10; ++i) {
        EXPECT_EQ(expected[i].first, s[i].first);
        EXPECT_EQ(expected[i].second, s[i].second.size()) << s[i].first;
        total += s[i].second.size();
    }
    EXPECT_EQ(1092u, total);
    // The text starts with an empty line. find returns 0 only if the very first section is the HDR
    // flow and its first item is bDebugDumpEnable.
    EXPECT_EQ(0u, text.find("\nCMultiExposureHDRProcessFlow\nbDebugDumpEnable=0;\t\tRange=[0,1] \n"));
    EXPECT_EQ("bAdjustYCurveGain4StrechEnable=0;\t\tRange=[0,1] ", s[0].second.back());
    EXPECT_EQ("bDebugEnable=0;\t\tRange=[0,1] ", s[9].second.back());

    // Keys carry their section name, so the same key in two sections is allowed. Sorting places
    // equal keys side by side, where adjacent_find catches them.
    std::vector<std::string> keys;
    for (const auto& sec : s) {
        for (const std::string& l : sec.second) {
            EXPECT_TRUE(IsItemLine(l)) << l;
            keys.push_back(sec.first + "/" + l.substr(0, l.find('=')));
        }
    }
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys.end(), std::adjacent_find(keys.begin(), keys.end())) << "duplicate key";
}

TEST(DefaultParameterText, SaveLoadSaveRoundTrip) {
    auto a = NewFlow();
    const std::string first = SaveText(*a);

    // Defaults outside their range come back clamped, with their messages.
    auto b = NewFlow();
    // The saved text goes through a temporary file so the stream loader is exercised; the rewind
    // lets it read from the start.
    FILE* f = tmpfile();
    fwrite(first.data(), 1, first.size(), f);
    rewind(f);
    testing::internal::CaptureStdout();
    EXPECT_TRUE(b->LoadParamFromFile(f));
    // Each out-of-range value is clamped to its nearer bound. For example, 5 with [0,1] becomes 1,
    // and 4 with [16,8192] becomes 16.
    EXPECT_EQ(kOutOfRangeDefaults, testing::internal::GetCapturedStdout());
    fclose(f);
    const std::string second = SaveText(*b);
    // The second save must equal the first with just the eight clamped values edited.
    std::string expected = first;
    expected = Replace(expected, "nGaussSkinDetectEnable=5;", "nGaussSkinDetectEnable=1;");
    expected = Replace(expected, "nGainList_0=4;", "nGainList_0=16;");
    expected = Replace(expected, "nGainList_1=8;", "nGainList_1=16;");
    expected = Replace(expected, "nRemoveL0_ISO_TH=0;", "nRemoveL0_ISO_TH=10;");
    expected = Replace(expected, "nGammaBrightenTH=0;", "nGammaBrightenTH=100;");
    expected = Replace(expected, "nHDRBrightenTH=0;", "nHDRBrightenTH=100;");
    expected = Replace(expected, "nBoostTargetLow=0;", "nBoostTargetLow=1;");
    expected = Replace(expected, "nGammaBoostTarget=0;", "nGammaBoostTarget=1;");
    EXPECT_EQ(expected, second);

    // From then on the text is a fixed point, from a stream and from a text.
    auto c = NewFlow();
    std::string messages;
    // Receives how many characters the parse used. It must be one short of the whole text.
    int32_t used = 0;
    testing::internal::CaptureStdout();
    EXPECT_TRUE(c->LoadParameterFromString(second.c_str(), &used));
    // No message this time, since every value now lies in its range.
    EXPECT_EQ("", testing::internal::GetCapturedStdout());
    EXPECT_EQ((int32_t)second.size() - 1, used);
    EXPECT_EQ(second, SaveText(*c));
}

TEST(DefaultParameterText, MissingKeyIsReportedAndTheRestLoads) {
    auto a = NewFlow();
    a->nParaISOThre = 900;
    a->nEVMBoostTarget = 111;
    const std::string text = SaveText(*a);
    const size_t at = text.find("nParaISOThre=");
    // Cuts the nParaISOThre line together with its newline, leaving every other line as it was.
    const std::string cut = text.substr(0, at) + text.substr(text.find('\n', at) + 1);
    auto b = NewFlow();
    std::string messages;
    // The load reports failure but does not stop there. nParaISOThre keeps the constructor's 500
    // rather than the saved 900, while nEVMBoostTarget still picks up the saved 111.
    EXPECT_FALSE(LoadText(*b, cut, &messages));
    EXPECT_NE(std::string::npos, messages.find("Missing to load nParaISOThre!!!\n"));
    EXPECT_EQ(500, b->nParaISOThre);
    EXPECT_EQ(111, b->nEVMBoostTarget);
}

TEST(HDRFlowTable, DefaultsAndInternalValues) {
    auto f = NewFlow();
    // 502 matches the item count of the HDR flow's saved section.
    EXPECT_EQ(502, f->m_ParamList.GetCount());
    EXPECT_EQ(25, f->m_UserParamList.GetCount());
    EXPECT_EQ(500, f->nParaISOThre);
    EXPECT_EQ(0, f->bDropEVPlus);
    EXPECT_EQ(5, f->nGaussSkinDetectEnable);
    EXPECT_EQ(1, f->bLogoEnable);
    EXPECT_STREQ("0.0.0.0", f->GetCfgVersion());
    const int32_t normal[17] = {0, 0, 0, 0, 0, 0, 64, 128, 256, 256, 256, 256, 128, 64, 0, 0, 0};
    const int32_t level[12] = {16, 16, 12, 8, 4, 2, 0, 0, 0, 0, 0, 0};
    for (int i = 0; i < 17; ++i) EXPECT_EQ(normal[i], f->nNormalEVBrightnessWeightLUT[i]);
    for (int i = 0; i < 12; ++i) EXPECT_EQ(level[i], f->nLevelSharpen[i]);
    EXPECT_EQ(-100, f->nYShiftThres[0]);
    EXPECT_EQ(100, f->nYShiftThres[1]);
    EXPECT_EQ(-32, f->nMinLowLevel);
    EXPECT_EQ(32, f->nRatio[7]);

    EXPECT_EQ(255, f->m_nHighLevel);
    EXPECT_EQ(1, f->m_nMinWeight);
    EXPECT_EQ(128, f->m_nMaxWeight);
    for (int i = 0; i < 8; ++i) {
        // The squared distance weights: i=0 gives 16*16 = 256, and i=7 gives 128*128 = 16384.
        EXPECT_EQ((16 * (i + 1)) * (16 * (i + 1)), f->m_nDistWeightX2[i]);
    }
    EXPECT_EQ(1, f->m_nDistWeightY[7]);
    EXPECT_EQ(96, f->m_nDistWeightY2[4]);
    EXPECT_EQ(8, f->m_nNodeCurve1X[2]);
    EXPECT_EQ(16, f->m_nNodeCurve1X[3]);
    EXPECT_EQ(248, f->m_nNodeCurve2X[32]);
    EXPECT_EQ(1023, f->m_nNodeCurve1X[33]);
    EXPECT_EQ(255, f->m_nNodeCurve2X[33]);
    EXPECT_EQ(255, f->m_nNodeCurve1Y[33]);
    EXPECT_EQ(1011, f->m_nNodeCurve2Y[32]);
    // The first curve's Y nodes rise strictly across all 34 entries.
    for (int i = 1; i < 34; ++i) EXPECT_LT(f->m_nNodeCurve1Y[i - 1], f->m_nNodeCurve1Y[i]);

    // The children in their order, and the USM filter through its filter part.
    const char* children[] = {"CMultipleImagesAlignFilter", "CGhostProcessFilter", "CLocalAutoCurveFilter",
                              "CYUV420USMFilter", "CYUVDNSSharpenProcessFlow"};
    // The list holds five filters, although the saved text has ten sections. The other section
    // names match filters held inside the align and denoise stages (m_FeaturePointDetection,
    // m_HomographMappingFilter, m_MultiFrameDNSFilter, m_CheckSharpnessFilter).
    const FilterListNode* n = f->m_FilterList.pHead;
    for (const char* c : children) {
        ASSERT_NE(nullptr, n);
        EXPECT_STREQ(c, n->pFilter->m_szFilterName);
        n = n->next;
    }
    EXPECT_EQ(nullptr, n);
}

TEST(HDRFlowTable, UserKnobs) {
    auto f = NewFlow();
    const CFilterParameterItem* first = f->m_UserParamList.GetHead();
    EXPECT_STREQ("bDenoise", first->szName);
    const CFilterParameterItem* sharpen = f->m_UserParamList.Find("bSharpen");
    ASSERT_NE(nullptr, sharpen);
    // The user items point straight into m_UserKnobs, so a load writes the array. The next check
    // pins kKnob_bSharpen to index 1.
    EXPECT_EQ(&f->m_UserKnobs[kKnob_bSharpen], sharpen->pValue);
    EXPECT_EQ(&f->m_UserKnobs[1], sharpen->pValue);
    EXPECT_EQ(&f->m_UserKnobs[21], f->m_UserParamList.Find("Sharpen_High_Freq_Level")->pValue);
    EXPECT_EQ(1, f->m_UserKnobs[1]);
    EXPECT_EQ(7000, f->m_UserKnobs[kKnob_Ghost_Area_Max]);
    EXPECT_EQ(12, f->m_UserKnobs[kKnob_Contrast_Level]);

    // A section with every knob, listed backwards, one out of range.
    std::vector<std::string> lines;
    // Each knob gets the value 1, except Saturate_Level, which gets 9, beyond its [-5,5] range.
    for (const CFilterParameterItem* it = f->m_UserParamList.GetHead(); it; it = it->next) {
        lines.push_back(std::string(it->szName) + "=" +
                        (strcmp(it->szName, "Saturate_Level") == 0 ? "9" : "1") + ";");
    }
    std::string section = "ISO800\n";
    // The lines are written in reverse, so the load must match knobs by name, not by position.
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) section += *it + "\n";
    testing::internal::CaptureStdout();
    EXPECT_TRUE(f->LoadUserParamFromString(section.c_str()));
    EXPECT_EQ("Saturate_Level value 9 is out of range [-5,5]!!!\n", testing::internal::GetCapturedStdout());
    // Clamped from 9 to the upper bound 5. Ghost_Area_Max drops from 7000 to 1, showing that every
    // knob was read.
    EXPECT_EQ(5, f->m_UserKnobs[kKnob_Saturate_Level]);
    EXPECT_EQ(1, f->m_UserKnobs[kKnob_Ghost_Area_Max]);

    // 24 knobs: the absent one is reported.
    auto g = NewFlow();
    // This section uses CRLF line endings and leaves out Dark_Gamma_Value, followed by a second
    // section that holds only bDenoise.
    std::string shortSection = "ISO100\r\n";
    for (const std::string& l : lines) {
        if (l.rfind("Dark_Gamma_Value=", 0) != 0) shortSection += l + "\r\n";
    }
    shortSection += "\r\nISO200\r\nbDenoise=1;\r\n";
    testing::internal::CaptureStdout();
    // Only one missing key is reported. The ISO200 section's many gaps produce no messages, and
    // the load ends with the overall fail line.
    EXPECT_FALSE(g->LoadUserParamFromString(shortSection.c_str()));
    EXPECT_EQ("Saturate_Level value 9 is out of range [-5,5]!!!\n"
              "Missing to load Dark_Gamma_Value!!!\nFilter loading parameter fail!!!\n",
              testing::internal::GetCapturedStdout());
}

TEST(AlignTables, DerivedValuesFollowEveryLoad) {
    auto f = NewFlow();
    CMultipleImagesAlignFilter& a = f->m_AlignFilter;
    EXPECT_EQ(26, a.m_ParamList.GetCount());
    EXPECT_EQ(1, a.bDumpDebug);
    EXPECT_EQ(90, a.nRANSACPsThre[0]);
    EXPECT_EQ(95, a.nRANSACPsThre[1]);
    EXPECT_FLOAT_EQ(0.05f, a.m_FeaturePointDetection.m_fHarrisK);
    EXPECT_EQ(128, a.m_FeaturePointDetection.nRetainBestNum);
    EXPECT_EQ(8, a.m_HomographMappingFilter.mPatchSize);
    // Every homography matrix starts as a 3 x 3 matrix of zeros.
    for (const CMatrix& m : a.m_HomographyMatrix) {
        ASSERT_EQ(3, m.GetRows());
        ASSERT_EQ(3, m.GetCols());
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c) EXPECT_EQ(0.0, m[r][c]);
    }

    // The align filter's own text is edited, so only its section is loaded below.
    std::string text = SaveText(a);
    text = Replace(text, "nFeatureMatchLevel=3;", "nFeatureMatchLevel=2;");
    text = Replace(text, "nHistogramMatchingLevel=0;", "nHistogramMatchingLevel=5;");
    text = Replace(text, "nHarris_K=5;", "nHarris_K=8;");
    text = Replace(text, "nMaxSearchX=20;", "nMaxSearchX=0;");
    text = Replace(text, "nMaxSearchY=20;", "nMaxSearchY=0;");
    // The same edited text is loaded once from a string and once from a stream, and both paths
    // must give the same results.
    for (int fromStream = 0; fromStream < 2; ++fromStream) {
        auto g = NewFlow();
        CMultipleImagesAlignFilter& b = g->m_AlignFilter;
        testing::internal::CaptureStdout();
        if (fromStream) {
            FILE* s = tmpfile();
            fwrite(text.data(), 1, text.size(), s);
            rewind(s);
            EXPECT_TRUE(b.LoadParamFromFile(s));
            fclose(s);
        } else {
            EXPECT_TRUE(b.LoadParameterFromString(text.c_str(), nullptr));
        }
        // Only nMaxSearchX is out of range; 0 is clamped up to 1. The 0 for nMaxSearchY is
        // accepted.
        EXPECT_EQ("nMaxSearchX value 0 is out of range [1,256]!!!\n", testing::internal::GetCapturedStdout());
        // Ends at 2, not the 5 that was written, with no range message, so the load sets it again
        // after reading.
        EXPECT_EQ(2, b.nHistogramMatchingLevel);
        // The Harris constant is the stored integer over 100: 5 gives 0.05, and after the load 8
        // gives 0.08.
        EXPECT_FLOAT_EQ(0.08f, b.m_FeaturePointDetection.m_fHarrisK);
        EXPECT_EQ(1, b.nMaxSearchX);
        EXPECT_EQ(0, b.nMaxSearchY);
    }
}

TEST(GhostTable, MatrixKeysAndRanges) {
    auto f = NewFlow();
    CGhostProcessFilter& g = f->m_GhostFilter;
    const Sections s = SplitSections(SaveText(g));
    ASSERT_EQ(1u, s.size());
    ASSERT_EQ(172u, s[0].second.size());
    std::vector<std::string> thre;
    for (const std::string& l : s[0].second) {
        // Keeps the key, the '=' and two characters. "nGhostThre_0_0=32;..." becomes
        // "nGhostThre_0_0=32", enough for the two-digit defaults checked here.
        if (l.rfind("nGhostThre_", 0) == 0) thre.push_back(l.substr(0, l.find('=') + 3));
    }
    // 24 = 8 x 3 keys. thre[3] being nGhostThre_1_0 shows that the last index runs fastest.
    ASSERT_EQ(24u, thre.size());
    EXPECT_EQ("nGhostThre_0_0=32", thre[0]);
    EXPECT_EQ("nGhostThre_0_1=64", thre[1]);
    EXPECT_EQ("nGhostThre_1_0=32", thre[3]);
    EXPECT_EQ("nGhostThre_7_2=96", thre[23]);
    const CFilterParameterItem* r = g.m_ParamList.Find("nHistMapRangeThres_2");
    ASSERT_NE(nullptr, r);
    EXPECT_EQ(-256, r->nMin);
    EXPECT_EQ(1, g.m_ParamList.Find("nDiffEThre_0")->nMin);
    EXPECT_EQ(0, g.m_ParamList.Find("nDiffEThre2_0")->nMin);
    EXPECT_EQ(1, g.m_ParamList.Find("nDiffBrThre_7")->nMin);
    EXPECT_EQ(2, g.bDiffSelect);
    EXPECT_EQ(250, g.nGhostIntensityLimit[1]);
}

TEST(ToneTables, LocalCurveAndSharpening) {
    auto f = NewFlow();
    CLocalAutoCurveFilter& c = f->m_LocalCurveFilter;
    EXPECT_EQ(13, c.m_ParamList.GetCount());
    EXPECT_EQ(1, c.bDumpDebugFile);
    EXPECT_EQ(8, c.m_nCurveBitDepth);
    EXPECT_EQ(255, c.m_nCurveMaxValue);
    for (int y = 0; y < 17; ++y)
        for (int x = 0; x < 17; ++x)
            for (int k = 0; k < 63; ++k) ASSERT_EQ(4 * (k + 1), c.m_nCornerCurve[y][x][k]);

    CYUV420USMFilter& u = f->m_USMFilter;
    const Sections s = SplitSections(SaveText(u));
    ASSERT_EQ(125u, s[0].second.size());
    std::vector<std::string> levels;
    for (const std::string& l : s[0].second) {
        if (l.rfind("nSharpenLevel_", 0) == 0 || l.rfind("nDetailLevel_", 0) == 0)
            levels.push_back(l.substr(0, l.find('=')));
    }
    // Eight groups of four, ordered Sharpen_i_0, Sharpen_i_1, Detail_i_0, Detail_i_1 for each i,
    // as the head array and the last key show.
    ASSERT_EQ(32u, levels.size());
    const char* head[] = {"nSharpenLevel_0_0", "nSharpenLevel_0_1", "nDetailLevel_0_0", "nDetailLevel_0_1",
                          "nSharpenLevel_1_0"};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(head[i], levels[i]);
    EXPECT_EQ("nDetailLevel_7_1", levels.back());
    EXPECT_EQ(4, u.nGainList[0]);
    EXPECT_EQ(0, u.nSharpenOption);
    EXPECT_EQ(36, u.nManualFilter[6]);
    EXPECT_EQ("nSaturationLevel_6=0;\t\tRange=[0,1024] ", s[0].second.back());
}

TEST(DenoiseTables, FlowFilterAndSharpnessCheck) {
    CYUVDNSSharpenProcessFlow d;  // the up-fusion stage builds one of its own
    EXPECT_EQ(69, d.m_ParamList.GetCount());
    EXPECT_EQ(167, d.m_MultiFrameDNSFilter.m_ParamList.GetCount());
    EXPECT_EQ(1, d.m_CheckSharpnessFilter.m_ParamList.GetCount());
    const int32_t iso[8] = {800, 1200, 1600, 2400, 3200, 4800, 6400, 12800};
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(iso[i], d.nISOList[i]);
        EXPECT_EQ(1024, d.nYNoiseList[i]);
    }
    // The ISO list's upper bound is the largest int32_t.
    EXPECT_EQ(2147483647, d.m_ParamList.Find("nISOList_0")->nMax);
    const CMultiFrameYUVDNSFilter& m = d.m_MultiFrameDNSFilter;
    const int32_t mask[9] = {1, 2, 2, 2, 2, 2, 2, 2, 1};
    for (int i = 0; i < 9; ++i) EXPECT_EQ(mask[i], m.nFusionMask1D[i]);
    EXPECT_EQ(0, m.nRemoveL0_ISO_TH);  // no default: stays zero
    EXPECT_EQ(0, m.nYShrinkCoef[3]);
    EXPECT_EQ(256, m.nKillColorCoef[3]);

    std::string text = SaveText(d);
    // Both edited values lie below their minimums, so they are clamped up to 1024 and 3.
    text = Replace(text, "nMaxFeatureNum=4096;", "nMaxFeatureNum=512;");
    text = Replace(text, "nInitMatchLevel=4;", "nInitMatchLevel=2;");
    CYUVDNSSharpenProcessFlow e;
    std::string messages;
    EXPECT_TRUE(LoadText(e, text, &messages));
    // Searched with find because the same output also holds the messages for out-of-range
    // defaults, such as nRemoveL0_ISO_TH's 0.
    EXPECT_NE(std::string::npos, messages.find("nMaxFeatureNum value 512 is out of range [1024,4096]!!!\n"));
    EXPECT_NE(std::string::npos, messages.find("nInitMatchLevel value 2 is out of range [3,4]!!!\n"));
    EXPECT_EQ(1024, e.m_MultiFrameDNSFilter.nMaxFeatureNum);
    EXPECT_EQ(3, e.m_MultiFrameDNSFilter.nInitMatchLevel);
}

TEST(AITables, DefaultsAndSections) {
    std::unique_ptr<AIClass> ai(new AIClass);
    EXPECT_EQ(10, ai->nLandMarkSmoothWindow);
    EXPECT_EQ(15, ai->nLandMarkSmoothSigma);
    EXPECT_EQ(0, ai->nMaskEdgeBlur);
    // The AI flow has an empty filter list, so its parts are saved one by one in the tests that
    // follow.
    EXPECT_EQ(0, ai->m_FilterList.nCount);
    const Sections s = SplitSections(SaveText(*ai));
    ASSERT_EQ(1u, s.size());
    EXPECT_EQ("CAIFlow", s[0].first);
    EXPECT_EQ(6u, s[0].second.size());
    EXPECT_EQ(57, ai->m_PyramidUpScaleFilter.m_ParamList.GetCount());
    EXPECT_STREQ("CPyramidUpScaleFilter", ai->m_PyramidUpScaleFilter.m_szFilterName);
    // nSmoothMaskMaxIt[3] is 64.
    EXPECT_EQ(128, ai->m_PyramidUpScaleFilter.nSmoothMaskMaxIt[3] * 2);
    EXPECT_EQ(9, ai->m_PyramidUpScaleFilter.nSmoothMaskCoef[3]);
    EXPECT_EQ(4, ai->m_HomographMappingFilter.m_ParamList.GetCount());
    EXPECT_EQ(1, ai->m_HomographMappingFilter.bBicubicEnable);
    // The empty filter name makes this filter save an empty name line, which SavedItems skips.
    EXPECT_STREQ("", ai->m_AveragePoolingFilter.m_szFilterName);
    EXPECT_STREQ("AveragePoolingDownScaleFilter", ai->m_AveragePoolingFilter.m_szClassName);
    EXPECT_EQ(2, ai->m_AveragePoolingFilter.nDownScaleSize);
}

namespace {

// Opened in binary mode, so line endings reach the comparisons untouched. A missing file is
// reported with its path and yields an empty string, so later comparisons fail instead of
// crashing.
std::string ReadFixture(const char* name) {
    const std::string path = std::string(XLQ_TABLE_FIXTURES) + "/" + name;
    FILE* f = fopen(path.c_str(), "rb");
    EXPECT_NE(nullptr, f) << path;
    std::string s;
    if (f == nullptr) return s;
    char buf[8192];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) s.append(buf, n);
    fclose(f);
    return s;
}

// One item of a saved text or of the hand-written tables: key, default, range.
struct TableItem {
    std::string key;
    long long value, lo, hi;
    // Needed by EXPECT_EQ on single items and on whole vectors of items.
    bool operator==(const TableItem& o) const { return key == o.key && value == o.value && lo == o.lo && hi == o.hi; }
};
typedef std::vector<std::pair<std::string, std::vector<TableItem>>> TableBlocks;

// Lets gtest print a mismatched item as "key value [lo,hi]" instead of raw bytes.
void PrintTo(const TableItem& t, std::ostream* os) { *os << t.key << " " << t.value << " [" << t.lo << "," << t.hi << "]"; }

// param_tables.txt, written by hand from the parameter tables of the filters: "[name]" opens a
// block, then "key default min max" per item; "none" (no stored default) reads as the 0 of the
// zero-filled owner.
TableBlocks ReadHandWrittenTables() {
    TableBlocks out;
    const std::string text = ReadFixture("param_tables.txt");
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        // Blank lines and lines starting with '#' are skipped.
        if (line.empty() || line[0] == '#') continue;
        if (line[0] == '[') {
            // Drops the first and last characters: "[CAIFlow]" becomes "CAIFlow".
            out.push_back({line.substr(1, line.size() - 2), {}});
            continue;
        }
        char key[80], def[16];
        long long lo = 0, hi = 0;
        // The widths 79 and 15 leave room for the terminator in key and def. A line that gives
        // fewer than four fields is reported.
        EXPECT_EQ(4, sscanf(line.c_str(), "%79s %15s %lld %lld", key, def, &lo, &hi)) << line;
        EXPECT_FALSE(out.empty()) << line;
        if (out.empty()) continue;
        // atoll is used only when the default is not the word "none".
        const long long v = strcmp(def, "none") == 0 ? 0 : atoll(def);
        out.back().second.push_back({key, v, lo, hi});
    }
    return out;
}

// The item lines of a saved text, with the section names in order (an unnamed filter saves an
// empty name line, which is skipped).
std::vector<TableItem> SavedItems(const std::string& text, std::vector<std::string>* sections) {
    std::vector<TableItem> out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        if (line.empty()) continue;
        const size_t eq = line.find('=');
        if (eq == std::string::npos) {
            if (sections) sections->push_back(line);
            continue;
        }
        EXPECT_TRUE(IsItemLine(line)) << line;
        TableItem t{line.substr(0, eq), 0, 0, 0};
        // Reads the value and both bounds after '='. "20;\t\tRange=[1,256] " gives 20, 1 and 256;
        // the tabs are matched by the whitespace in the format.
        EXPECT_EQ(3, sscanf(line.c_str() + eq + 1, "%lld;\t\tRange=[%lld,%lld]", &t.value, &t.lo, &t.hi)) << line;
        out.push_back(t);
    }
    return out;
}

// Returns the first block of that name. A missing block is reported, and the static empty vector
// keeps callers able to compare or insert.
const std::vector<TableItem>& Block(const TableBlocks& b, const std::string& name) {
    static const std::vector<TableItem> none;
    for (const auto& x : b)
        if (x.first == name) return x.second;
    ADD_FAILURE() << "no block " << name;
    return none;
}

}  // namespace

// Every key, default, range and the order of the items and sections, as the engine saves them
// right after construction, against the tables written by hand into param_tables.txt.
TEST(TableFixtures, SavedTextsFollowTheHandWrittenTables) {
    const TableBlocks blocks = ReadHandWrittenTables();
    // Ten engine blocks plus the four AI parts checked below.
    ASSERT_EQ(14u, blocks.size());

    auto flow = NewFlow();
    std::vector<std::string> sections;
    const std::vector<TableItem> items = SavedItems(SaveText(*flow), &sections);
    const char* const engine[] = {"CMultiExposureHDRProcessFlow", "CMultipleImagesAlignFilter", "CFeaturePointDetection",
                                  "CHomographMappingFilter",      "CGhostProcessFilter",        "CLocalAutoCurveFilter",
                                  "CYUV420USMFilter",             "CYUVDNSSharpenProcessFlow",  "CMultiFrameYUVDNSFilter",
                                  "CCheckSharpnessFilter"};
    ASSERT_EQ(sections, std::vector<std::string>(engine, engine + 10));
    std::vector<TableItem> expected;
    // The blocks are concatenated in engine order, so the comparison also checks item order across
    // section boundaries.
    for (const char* name : engine) {
        const std::vector<TableItem>& b = Block(blocks, name);
        expected.insert(expected.end(), b.begin(), b.end());
    }
    ASSERT_EQ(expected.size(), items.size());
    // The item index in the message locates the first point where the tables and the saved text
    // part ways.
    for (size_t i = 0; i < items.size(); ++i) EXPECT_EQ(expected[i], items[i]) << "item " << i;

    std::unique_ptr<AIClass> ai(new AIClass);
    // The AI homograph filter saves under the engine's section name but is checked against its own
    // block. Block returns the first match, so sharing a name would compare it with the engine's
    // table.
    struct Part {
        CFilter* filter;
        const char* block;
        const char* section;
    } const parts[] = {{ai.get(), "CAIFlow", "CAIFlow"},
                       {&ai->m_PyramidUpScaleFilter, "CPyramidUpScaleFilter", "CPyramidUpScaleFilter"},
                       {&ai->m_HomographMappingFilter, "AIHomographMappingFilter", "CHomographMappingFilter"},
                       {&ai->m_AveragePoolingFilter, "AveragePoolingDownScaleFilter", nullptr}};
    for (const Part& p : parts) {
        std::vector<std::string> names;
        const std::vector<TableItem> got = SavedItems(SaveText(*p.filter), &names);
        // A part with no section name, the average pooling filter, must save no name line at all.
        EXPECT_EQ(names, p.section ? std::vector<std::string>{p.section} : std::vector<std::string>{}) << p.block;
        EXPECT_EQ(Block(blocks, p.block), got) << p.block;
    }
}

// Change detector: the saved texts as they were when last reviewed; a change of any key, range,
// default or order shows here. The independent check is the test above.
TEST(TableFixtures, DefaultTextsAreUnchanged) {
    auto f = NewFlow();
    // Compares the full text byte for byte, so a change in spacing also fails here, even where the
    // table test above still passes.
    EXPECT_EQ(ReadFixture("default_params.golden"), SaveText(*f));

    std::unique_ptr<AIClass> ai(new AIClass);
    // The AI flow and its three parts are concatenated in this order, which ai_params.golden must
    // follow.
    const std::string aiText = SaveText(*ai) + SaveText(ai->m_PyramidUpScaleFilter) +
                               SaveText(ai->m_HomographMappingFilter) + SaveText(ai->m_AveragePoolingFilter);
    EXPECT_EQ(ReadFixture("ai_params.golden"), aiText);
}

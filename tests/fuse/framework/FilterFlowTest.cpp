// Filter and flow bases: section order, headers, child bookkeeping, file
// entry points and the user-knob loaders.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fuse/framework/Filter.h"

namespace {

// Rewinds first, so a caller can read back what it just wrote. It reads in 4 KiB chunks until
// fread returns 0.
std::string ReadAll(FILE* f) {
    std::string s;
    rewind(f);
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) s.append(buf, n);
    return s;
}

// Returns a temporary stream holding text, already rewound for a loader. The caller closes it, and
// closing deletes the tmpfile.
FILE* StreamOf(const std::string& text) {
    FILE* f = tmpfile();
    fwrite(text.data(), 1, text.size(), f);
    rewind(f);
    return f;
}

// The smallest CFilter: two parameters nA and nB in 0..100, plus a counter that shows whether a
// load ran UpdateInternalParameter. The name given to the constructor is the section header in
// parameter text.
class ToyFilter : public CFilter {
public:
    explicit ToyFilter(const char* name) { SetFilterName(name); }
    void CreateFilter() override { SetClassName("ToyFilter"); }
    void InitParamList() override {
        m_ParamList.Add("nA", &nA, 0, 100);
        m_ParamList.Add("nB", &nB, 0, 100);
    }
    bool UpdateInternalParameter() override {
        ++updates;
        return true;
    }
    int32_t nA = 1;
    int32_t nB = 2;
    int updates = 0;
};

// A flow with two ToyFilter children. The suffix goes only to the first child, and secondPreloaded
// is the last AddFilter argument of the second child. The knobs live in m_UserParamList, which
// only the user-parameter loaders fill.
class ToyFlow : public CMultipleFilterProcessFlow {
public:
    explicit ToyFlow(const char* name, bool secondPreloaded = false, const char* suffix = nullptr)
        : m_bSecondPreloaded(secondPreloaded), m_pSuffix(suffix) {
        SetFilterName(name);
    }
    void CreateFilter() override { SetClassName("ToyFlow"); }
    bool CreateFilterList() override {
        // && stops at the first failed AddFilter, so the second child is not added after a
        // failure.
        return AddFilter(&one, m_pSuffix, false) && AddFilter(&two, nullptr, m_bSecondPreloaded);
    }
    void InitParamList() override {
        m_ParamList.Add("nF", &nF, -5, 5);
        m_UserParamList.Add("kOne", &knobs[0], 0, 10);
        m_UserParamList.Add("kTwo", &knobs[1], 0, 10);
    }
    bool UpdateInternalParameter() override {
        ++updates;
        return true;
    }
    bool m_bSecondPreloaded;
    const char* m_pSuffix;
    ToyFilter one{"CChildOne"};
    ToyFilter two{"CChildTwo"};
    int32_t nF = 3;
    int32_t knobs[2] = {0, 0};
    int updates = 0;
};

// The exact text SaveParamToFile writes: a blank line, the header, then
// "name=value;\t\tRange=[min,max] \n" per parameter. The flow's own section comes first, then each
// child in AddFilter order.
const char kToyText[] =
    "\nCToyFlow\nnF=-1;\t\tRange=[-5,5] \n"
    "\nCChildOne\nnA=10;\t\tRange=[0,100] \nnB=20;\t\tRange=[0,100] \n"
    "\nCChildTwo\nnA=30;\t\tRange=[0,100] \nnB=40;\t\tRange=[0,100] \n";

}  // namespace

TEST(FilterFlow, SavesOwnSectionThenChildrenInOrder) {
    ToyFlow flow("CToyFlow");
    flow.nF = -1;
    flow.one.nA = 10;
    flow.one.nB = 20;
    flow.two.nA = 30;
    flow.two.nB = 40;
    FILE* f = tmpfile();
    ASSERT_TRUE(flow.SaveParamToFile(f));
    EXPECT_EQ(kToyText, ReadAll(f));
    fclose(f);
    EXPECT_STREQ("", flow.m_szClassName);  // only Initialize writes it
    testing::internal::CaptureStdout();
    // A null stream fails and prints the filter name, not the class name.
    EXPECT_FALSE(flow.SaveParamToFile(nullptr));
    EXPECT_EQ("Filter CToyFlow saving parameters fail!!!\n", testing::internal::GetCapturedStdout());
}

TEST(FilterFlow, LoadsFromStreamAndTextAlike) {
    ToyFlow a("CToyFlow");
    FILE* f = StreamOf(kToyText);
    ASSERT_TRUE(a.LoadParamFromFile(f));
    fclose(f);
    ToyFlow b("CToyFlow");
    int32_t used = 0;
    ASSERT_TRUE(b.LoadParameterFromString(kToyText, &used));
    // Everything but the final newline counts as consumed. The count stops right after the last
    // value.
    EXPECT_EQ((int32_t)strlen(kToyText) - 1, used);
    for (ToyFlow* t : {&a, &b}) {
        EXPECT_EQ(-1, t->nF);
        EXPECT_EQ(10, t->one.nA);
        EXPECT_EQ(40, t->two.nB);
        EXPECT_EQ(1, t->updates);  // derived values follow each load, text loads included
        EXPECT_EQ(1, t->one.updates);
    }
}

TEST(FilterFlow, MisspelledChildHeader) {
    std::string text = kToyText;
    // Replaces 9 characters, the length of "CChildOne", so only the first child's header is wrong.
    text.replace(text.find("CChildOne"), 9, "CChildOnx");
    ToyFlow a("CToyFlow");
    FILE* f = StreamOf(text);
    testing::internal::CaptureStdout();
    // From a stream, the first mismatch stops the load, so the untouched second child is also
    // reported missing.
    EXPECT_FALSE(a.LoadParamFromFile(f));
    EXPECT_EQ(
        "Filter CChildOne find non-matched name CChildOnx!!!\n"
        "Filter CChildOne is missing to load parameters!!!\n"
        "Filter CChildTwo is missing to load parameters!!!\n",
        testing::internal::GetCapturedStdout());
    fclose(f);

    ToyFlow b("CToyFlow");
    testing::internal::CaptureStdout();
    EXPECT_FALSE(b.LoadParameterFromString(text.c_str(), nullptr));
    // The text loader prints only the mismatch and no missing-child lines.
    EXPECT_EQ("Filter CChildOne find non-matched name CChildOnx!!!\n", testing::internal::GetCapturedStdout());
    EXPECT_EQ(-1, b.nF);  // nothing is rolled back
}

TEST(FilterFlow, PreloadedChildIsNotReportedMissing) {
    std::string text = kToyText;
    text.replace(text.find("CChildOne"), 9, "CWrongOne");
    ToyFlow flow("CToyFlow", /*secondPreloaded=*/true);
    FILE* f = StreamOf(text);
    testing::internal::CaptureStdout();
    // The second child is left out of the missing report because it was added as preloaded, but
    // the load still fails.
    EXPECT_FALSE(flow.LoadParamFromFile(f));
    EXPECT_EQ(
        "Filter CChildOne find non-matched name CWrongOne!!!\n"
        "Filter CChildOne is missing to load parameters!!!\n",
        testing::internal::GetCapturedStdout());
    fclose(f);
}

TEST(FilterFlow, SuffixJoinsTheHeader) {
    ToyFlow flow("CToyFlow", false, "_2");
    // AddFilter appends the suffix to the child's own name, so that name becomes its header on
    // save and load.
    EXPECT_STREQ("CChildOne_2", flow.one.m_szFilterName);
    FILE* f = tmpfile();
    ASSERT_TRUE(flow.SaveParamToFile(f));
    EXPECT_NE(std::string::npos, ReadAll(f).find("\nCChildOne_2\nnA=1;"));
    rewind(f);
    ToyFlow other("CToyFlow", false, "_2");
    EXPECT_TRUE(other.LoadParamFromFile(f));
    fclose(f);

    ToyFilter child("CChild");
    ToyFlow holder("CHolder");
    const std::string tooLong(300, 's');
    testing::internal::CaptureStdout();
    // A 300-character suffix and a null filter are both refused. The list keeps the two children
    // added when holder was built, and the refused child's name stays unchanged.
    EXPECT_FALSE(holder.AddFilter(&child, tooLong.c_str(), false));
    EXPECT_FALSE(holder.AddFilter(nullptr, nullptr, false));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(2, holder.m_FilterList.nCount);
    EXPECT_STREQ("CChild", child.m_szFilterName);
}

TEST(FilterFlow, HeaderLongerThanAnyNameIsAMismatch) {
    const std::string header(5000, 'H');
    const std::string text = "\n" + header + "\nnA=1\nnB=2\n";
    ToyFilter filter("CChildOne");
    testing::internal::CaptureStdout();
    EXPECT_FALSE(filter.LoadParameterFromString(text.c_str(), nullptr));
    FILE* f = StreamOf(text);
    EXPECT_FALSE(filter.LoadParamFromFile(f));
    fclose(f);
    const std::string out = testing::internal::GetCapturedStdout();
    // Only the start of the message is checked, since the long header may be shortened.
    EXPECT_EQ(0u, out.find("Filter CChildOne find non-matched name HHHH"));

    // End of stream before any header is a mismatch with an empty token.
    f = StreamOf("  \n\n");
    testing::internal::CaptureStdout();
    EXPECT_FALSE(filter.LoadParamFromFile(f));
    // Whitespace up to end of stream yields an empty header token.
    EXPECT_EQ("Filter CChildOne find non-matched name !!!\n", testing::internal::GetCapturedStdout());
    fclose(f);
}

TEST(FilterFlow, TextLoadReportsItsFailureAndConsumedLength) {
    ToyFilter filter("CChildOne");
    testing::internal::CaptureStdout();
    // The blank line after nA=1 ends the section, so nB is missing. The leading "\r\n\t " before
    // the header is skipped.
    EXPECT_FALSE(filter.LoadParameterFromString("\r\n\t CChildOne\nnA=1\n\nnB=2\n", nullptr));
    EXPECT_EQ("Missing to load nB!!!\nFilter CChildOne loading parameter fail!!!\n",
              testing::internal::GetCapturedStdout());
    int32_t used = 0;
    EXPECT_TRUE(filter.LoadParameterFromString("\r\n\t CChildOne\nnA=1\nnB=2\nCNext", &used));
    // 4 leading characters + 9 for the header + 1 newline + 5 for "nA=1\n" + 4 for "nB=2" = 23.
    // Consumption stops before "\nCNext".
    EXPECT_EQ(23, used);
}

TEST(FilterFlow, ParameterFileEntryPoints) {
    ToyFlow flow("CToyFlow");
    testing::internal::CaptureStdout();
    EXPECT_FALSE(flow.LoadParameterFile("/nonexistent/dir/params.txt"));
    EXPECT_FALSE(flow.SaveParameterFile("/nonexistent/dir/params.txt"));
    // The test pins errcode=0 in the message for a missing directory.
    EXPECT_EQ(
        "Open file /nonexistent/dir/params.txt fail!!! errcode=0\n"
        "Open file /nonexistent/dir/params.txt fail!!! errcode=0\n",
        testing::internal::GetCapturedStdout());

    char path[] = "/tmp/xlq_flow_XXXXXX";
    // mkstemp creates the file, and SaveParameterFile then writes over it by path.
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    flow.nF = 4;
    ASSERT_TRUE(flow.SaveParameterFile(path));
    ToyFlow back("CToyFlow");
    ASSERT_TRUE(back.LoadParameterFile(path));
    EXPECT_EQ(4, back.nF);

    ToyFlow renamed("COtherFlow");
    testing::internal::CaptureStdout();
    // The file's first header is CToyFlow, which does not match the flow name COtherFlow.
    EXPECT_FALSE(renamed.LoadParameterFile(path));
    EXPECT_EQ(
        "Filter COtherFlow find non-matched name CToyFlow!!!\n"
        "Filter COtherFlow loading parameter fail!!!\n",
        testing::internal::GetCapturedStdout());
    remove(path);
}

TEST(FilterFlow, UserKnobsFromText) {
    ToyFlow flow("CToyFlow");
    // Only the first section, ISO100, is applied, and its keys may come in any order. kOne=12 is
    // clamped to the maximum 10 with a message, and ISO200's values never load.
    const char cfg[] = "ISO100\nkTwo=4\nkOne=12\n\nISO200\nkOne=1\nkTwo=1\n";
    testing::internal::CaptureStdout();
    EXPECT_TRUE(flow.LoadUserParamFromString(cfg));
    EXPECT_EQ("kOne value 12 is out of range [0,10]!!!\n", testing::internal::GetCapturedStdout());
    EXPECT_EQ(10, flow.knobs[0]);
    EXPECT_EQ(4, flow.knobs[1]);

    // A second load into the same object fails at its first knob.
    testing::internal::CaptureStdout();
    // The loaded marks stay set in the object, so a second load into it fails at its first knob.
    EXPECT_FALSE(flow.LoadUserParamFromString(strstr(cfg, "ISO200")));
    EXPECT_EQ("kOne has been loaded more than once!!!\nFilter loading parameter fail!!!\n",
              testing::internal::GetCapturedStdout());

    // A section missing a knob.
    ToyFlow other("CToyFlow");
    testing::internal::CaptureStdout();
    // The blank line ends the section before kTwo.
    EXPECT_FALSE(other.LoadUserParamFromString("ISO50\nkOne=1\n\nkTwo=2\n"));
    EXPECT_EQ("Missing to load kTwo!!!\nFilter loading parameter fail!!!\n",
              testing::internal::GetCapturedStdout());
    testing::internal::CaptureStdout();
    // A text too short for any knob, and a null pointer, both fail. Their output is captured and
    // discarded.
    EXPECT_FALSE(other.LoadUserParamFromString("IS"));
    EXPECT_FALSE(other.LoadUserParamFromString(nullptr));
    testing::internal::GetCapturedStdout();
}

TEST(FilterFlow, UserKnobsFromStreamNeedTheHDRFlowName) {
    ToyFlow flow("CToyFlow");
    FILE* f = StreamOf("kOne=1\nkTwo=2\n");
    // Under any other flow name the stream load fails and leaves the knobs at 0.
    EXPECT_FALSE(flow.LoadUserParamFromFile(f));
    EXPECT_EQ(0, flow.knobs[0]);
    fclose(f);

    // Under the flow's name the knobs load; the result then reports the
    // children that the last stream load did not fill.
    ToyFlow hdr("CMultiExposureHDRProcessFlow");
    f = StreamOf("kOne=1\nkTwo=2\n");
    testing::internal::CaptureStdout();
    EXPECT_FALSE(hdr.LoadUserParamFromFile(f));
    EXPECT_EQ(
        "Filter CChildOne is missing to load parameters!!!\n"
        "Filter CChildTwo is missing to load parameters!!!\n",
        testing::internal::GetCapturedStdout());
    EXPECT_EQ(2, hdr.knobs[1]);
    fclose(f);

    testing::internal::CaptureStdout();
    EXPECT_FALSE(hdr.LoadUserParamFile("/nonexistent/user.cfg"));
    EXPECT_EQ("Open User Param File /nonexistent/user.cfg fail!\n", testing::internal::GetCapturedStdout());
}

// Built with the second child preloaded, so only the first child is reported missing.
TEST(FilterFlow, ClearAndFlags) {
    ToyFlow flow("CToyFlow", true);
    EXPECT_EQ(2, flow.m_FilterList.nCount);
    testing::internal::CaptureStdout();
    EXPECT_FALSE(flow.CheckAllLoaded());
    EXPECT_EQ("Filter CChildOne is missing to load parameters!!!\n", testing::internal::GetCapturedStdout());
    // Clear empties the child list. With no children, CheckAllLoaded passes.
    flow.Clear();
    EXPECT_EQ(0, flow.m_FilterList.nCount);
    EXPECT_EQ(nullptr, flow.m_FilterList.pHead);
    EXPECT_TRUE(flow.CheckAllLoaded());
}

TEST(FilterFlow, InitializeWritesClassNameAndRegisters) {
    ToyFilter f("CChildOne");
    // The two parameters are already declared before Initialize is called.
    EXPECT_EQ(2, f.m_ParamList.GetCount());
    CFilter& base = f;
    base.Initialize();
    EXPECT_STREQ("ToyFilter", f.m_szClassName);
}

// A flow's Initialize builds the child list first, then declares the parameters, and leaves the
// class name unwritten; a child list that cannot be built marks the flow unusable.
class OrderFlow : public CMultipleFilterProcessFlow {
public:
    void CreateFilter() override { SetClassName("OrderFlow"); }
    bool CreateFilterList() override { return AddFilter(&child, m_pSuffix, false); }
    void InitParamList() override {
        // Records how many children exist when the parameters are declared, to prove the child
        // list is built first.
        childrenAtInit.push_back(m_FilterList.nCount);
        m_ParamList.Add("nP", &nP, 0, 9);
    }
    ToyFilter child{"CChild"};
    const char* m_pSuffix = nullptr;
    std::vector<int> childrenAtInit;
    int32_t nP = 0;
};

TEST(FilterFlow, FlowInitializeBuildsChildrenThenParameters) {
    OrderFlow flow;
    CFilter& base = flow;
    base.Initialize();
    EXPECT_STREQ("", flow.m_szClassName);
    EXPECT_EQ(1, flow.m_FilterList.nCount);
    EXPECT_EQ(std::vector<int>{1}, flow.childrenAtInit);
    EXPECT_EQ(1, flow.m_ParamList.GetCount());
    EXPECT_TRUE(flow.FilterListBuilt());
    // A child list that fails: the parameters are still declared, the flow is marked unusable.
    const std::string tooLong(300, 's');
    OrderFlow broken;
    // The suffix is set after construction, so the failure happens inside Initialize.
    broken.m_pSuffix = tooLong.c_str();
    testing::internal::CaptureStdout();
    broken.Initialize();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("can not take the suffix"), std::string::npos) << out;
    EXPECT_EQ(0, broken.m_FilterList.nCount);
    EXPECT_EQ(std::vector<int>{0}, broken.childrenAtInit);
    EXPECT_FALSE(broken.FilterListBuilt());
}

// A flow that holds another flow, to see a failure below it reach the top.
class OuterFlow : public CMultipleFilterProcessFlow {
public:
    // innerSuffix reaches the inner flow's first child. A 300-character suffix breaks the inner
    // list while the outer AddFilter still succeeds.
    explicit OuterFlow(const char* innerSuffix) : inner("CInner", false, innerSuffix) { SetFilterName("COuter"); }
    void CreateFilter() override { SetClassName("OuterFlow"); }
    bool CreateFilterList() override { return AddFilter(&inner, nullptr, false); }
    ToyFlow inner;
};

TEST(FilterFlow, FailedChildListIsReportedUpTheTree) {
    const std::string tooLong(300, 's');
    testing::internal::CaptureStdout();
    ToyFlow ok("CToyFlow");
    ToyFlow broken("CToyFlow", false, tooLong.c_str());
    OuterFlow outerOk(nullptr);
    OuterFlow outerBroken(tooLong.c_str());
    // Construction may print refusal messages, so they are captured and discarded.
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(ok.FilterListBuilt());
    EXPECT_FALSE(broken.FilterListBuilt());
    EXPECT_TRUE(outerOk.FilterListBuilt());
    // The outer flow added its child; the failure one level down still makes it unusable.
    EXPECT_EQ(1, outerBroken.m_FilterList.nCount);
    EXPECT_FALSE(outerBroken.FilterListBuilt());
    ToyFilter leaf("CLeaf");
    // A plain filter has no child list to build, so it reports built.
    EXPECT_TRUE(leaf.FilterListBuilt());
}

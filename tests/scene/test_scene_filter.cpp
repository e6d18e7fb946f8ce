// Parameter framework: declaration, text save and load in file and string form.
#include <gtest/gtest.h>

#include <string>

#include "SceneTestUtil.h"
#include "scene/SceneFilter.h"
#include "tests/CaptureGuard.h"

using namespace xlqscene;
using scenetest::TempDir;
using scenetest::WriteText;

namespace {

// A filter with six parameter entries: nGain, nOffset, nList_0 to nList_2, and nBig. Each default
// is written right after its Add (gain 10, offset -3, list 1 2 3, big 2147483647), and the tests
// below rely on these exact values, for instance gain staying 10 after a rejected string load.
class ProbeFilter : public CFilter {
public:
    // The name is kept as a pointer, so it must outlive the filter; every caller here passes a
    // string literal.
    explicit ProbeFilter(const char* name = "Probe") : name_(name) {}
    void CreateFilter() override { SetFilterName(name_); }
    bool InitParamList() override {
        bool ok = m_ParamList.Add("nGain", &gain, 0, 100);
        gain = 10;
        // Add stands before "&& ok" so it still runs after an earlier Add failed; with the
        // operands swapped, one failure would skip declaring every later item.
        ok = m_ParamList.Add("nOffset", &offset, -50, 50) && ok;
        offset = -3;
        ok = m_ParamList.AddVector("nList", list, 3, 0, 1000) && ok;
        list[0] = 1;
        list[1] = 2;
        list[2] = 3;
        // The upper bound is the largest int32_t, so saving prints "range=[1,2147483647]" and a
        // loaded 0 is clamped up to 1 by the file reader.
        ok = m_ParamList.Add("nBig", &big, 1, 2147483647) && ok;
        big = 2147483647;
        return ok;
    }
    // Counts its calls: the file tests expect exactly one per filter per file load, the string
    // test expects none.
    CFilter* UpdateInternalParameter() override {
        ++updates;
        return this;
    }
    int32_t gain = 0, offset = 0, list[3] = {0, 0, 0}, big = 0;
    int updates = 0;

private:
    const char* name_;
};

// A flow with its own entry nMode and two ProbeFilter children, ChildA and ChildB, added without a
// name suffix; its files hold one section for the flow, then one for each child.
class ProbeFlow : public CMultiFilterProcessFlow {
public:
    void CreateFilter() override { SetFilterName("ProbeFlow"); }
    bool CreateFilterList() override {
        // Each child is initialised before it is added; if either fails, CreateFilterList returns
        // false before any child is added.
        if (!a.Initialize() || !b.Initialize()) return false;
        AddFilter(&a, nullptr);
        AddFilter(&b, nullptr);
        return true;
    }
    bool InitParamList() override {
        bool ok = m_ParamList.Add("nMode", &mode, 0, 3);
        mode = 1;
        return ok;
    }
    ProbeFilter a{"ChildA"};
    ProbeFilter b{"ChildB"};
    int32_t mode = 0;
};

// m_tOutputFormat is a static of CFilterParameterList, shared by every test in the program;
// resetting it in a destructor puts it back to 0 even when an ASSERT ends the test early.
struct FormatReset {
    ~FormatReset() { CFilterParameterList::m_tOutputFormat = 0; }
};

}  // namespace

TEST(SceneParamList, VectorAndMatrixKeysAreNamedByIndex) {
    CFilterParameterList list;
    int32_t iso[8] = {};
    int32_t map[4] = {};
    ASSERT_TRUE(list.AddVector("nISOList", iso, 8, 1, 2147483647));
    ASSERT_TRUE(list.AddMatrixRow("nADGWeightMap", map, 2, 4, 0, 16));
    EXPECT_TRUE(list.AddVector("nNothing", iso, 0, 0, 1));
    // 8 entries for nISOList, 4 for the matrix row and none for the zero-length vector: 12 in all.
    EXPECT_EQ(list.count, 12);
    EXPECT_EQ(list.FindItem("nISOList_0")->pValue, &iso[0]);
    EXPECT_EQ(list.FindItem("nISOList_7")->pValue, &iso[7]);
    // A matrix row is keyed by row, then column: row 2, columns 0 to 3, pointing at map[0] to
    // map[3].
    EXPECT_EQ(list.FindItem("nADGWeightMap_2_0")->pValue, &map[0]);
    EXPECT_EQ(list.FindItem("nADGWeightMap_2_3")->pValue, &map[3]);
    EXPECT_EQ(list.FindItem("nISOList_8"), nullptr);
    // Names longer than the item holds are refused.
    int32_t v = 0;
    // 63 characters are the most a name can hold; a 64-character name is refused.
    EXPECT_FALSE(list.Add(std::string(64, 'x').c_str(), &v, 0, 1));
    EXPECT_TRUE(list.Add(std::string(63, 'y').c_str(), &v, 0, 1));
}

TEST(SceneParamList, GetNameValueForms) {
    struct Case {
        const char* line;
        bool ok;
        const char* name;
        int value;
    } cases[] = {
        {"nGain=12;\trange=[0,100]\n", true, "nGain", 12},
        {"nGain=-7", true, "nGain", -7},
        {"nGain=H1F;\trange=[00,64]", true, "nGain", 31},
        {"nGain=hFFFFFFFD", true, "nGain", -3},
        // The name keeps a blank before '='; blanks before the number are skipped.
        {"nGain = 5", true, "nGain ", 5},
        {"nGain", false, "", 0},
        {"nGain=abc", false, "", 0},
        {"nGain=99999999999", false, "", 0},
        {"nGain=H1FFFFFFFF", false, "", 0},
        // A sign before the hexadecimal digits, as "%x" takes it: the pattern negated
        // modulo 2^32 (-5 is 0xFFFFFFFB; -0xFFFFFFFF is 1).
        {"nRearEVMinus_1=H-5;", true, "nRearEVMinus_1", -5},
        {"nGain=h+1a", true, "nGain", 26},
        {"nGain=H-FFFFFFFF", true, "nGain", 1},
        {"nGain=H- 5", false, "", 0},
        {"nGain=H--5", false, "", 0},
    };
    // Name and value are compared only for the cases expected to parse.
    for (const auto& c : cases) {
        // The extra byte past kMaxParamName holds the terminator of a name at the limit.
        char name[kMaxParamName + 1] = {0};
        int v = 0;
        const bool ok = CFilterParameterList::GetNameValue(c.line, name, v);
        EXPECT_EQ(ok, c.ok) << c.line;
        if (c.ok) {
            EXPECT_STREQ(name, c.name) << c.line;
            EXPECT_EQ(v, c.value) << c.line;
        }
    }
}

// Format 0 is decimal: a section opens with an empty line and the filter name, then one
// "name=value;\trange=[min,max]" line per entry, in declaration order.
TEST(SceneParamList, SaveFormatsWriteTheSectionLines) {
    // Declared before the format is changed, so its destructor restores format 0 however the test
    // ends.
    FormatReset reset;
    ProbeFilter f;
    ASSERT_TRUE(f.Initialize());
    CFilterParameterList::m_tOutputFormat = 0;
    EXPECT_EQ(scenetest::SavedParamText(f),
              "\nProbe\nnGain=10;\trange=[0,100]\nnOffset=-3;\trange=[-50,50]\n"
              "nList_0=1;\trange=[0,1000]\nnList_1=2;\trange=[0,1000]\nnList_2=3;\trange=[0,1000]\n"
              "nBig=2147483647;\trange=[1,2147483647]\n");
    // Hex form 1 prints at least two digits: 10 is "0A" and 100 is "64"; negatives show their
    // 32-bit pattern, -3 as FFFFFFFD and -50 as FFFFFFCE.
    CFilterParameterList::m_tOutputFormat = 1;
    const std::string hex = scenetest::SavedParamText(f);
    EXPECT_NE(hex.find("nGain=H0A;\trange=[00,64]\n"), std::string::npos);
    EXPECT_NE(hex.find("nOffset=HFFFFFFFD;\trange=[FFFFFFCE,32]\n"), std::string::npos);
    CFilterParameterList::m_tOutputFormat = 2;
    // Form 2 pads to four digits and form 7 to eight, as the expected strings show.
    EXPECT_NE(scenetest::SavedParamText(f).find("nGain=H000A;\trange=[0000,0064]\n"), std::string::npos);
    CFilterParameterList::m_tOutputFormat = 7;
    EXPECT_NE(scenetest::SavedParamText(f).find("nGain=H0000000A;\trange=[00000000,00000064]\n"), std::string::npos);
}

TEST(SceneParamList, FileRoundTripInEveryFormat) {
    FormatReset reset;
    TempDir dir;
    // Each format gets a fresh source, a fresh destination and its own file, so nothing carries
    // over from one format to the next.
    for (int format = 0; format <= 3; ++format) {
        ProbeFlow src;
        ASSERT_TRUE(src.Initialize());
        src.mode = 3;
        src.a.gain = 77;
        // -50 is the lower bound of nOffset and 49 sits just below its upper bound, so the round
        // trip must keep the range inclusive.
        src.a.offset = -50;
        src.a.list[2] = 999;
        src.b.big = 123456789;
        src.b.offset = 49;
        CFilterParameterList::m_tOutputFormat = format;
        const std::string path = dir.file("params" + std::to_string(format) + ".txt");
        ASSERT_TRUE(src.SaveParameterFile(path.c_str()));

        ProbeFlow dst;
        ASSERT_TRUE(dst.Initialize());
        ASSERT_TRUE(dst.LoadParameterFile(path.c_str())) << format;
        EXPECT_EQ(dst.mode, 3);
        EXPECT_EQ(dst.a.gain, 77);
        EXPECT_EQ(dst.a.offset, -50);
        EXPECT_EQ(dst.a.list[2], 999);
        EXPECT_EQ(dst.b.big, 123456789);
        EXPECT_EQ(dst.b.offset, 49);
        // Each child runs its hook after its own load.
        EXPECT_EQ(dst.a.updates, 1);
        EXPECT_EQ(dst.b.updates, 1);
    }
}

TEST(SceneParamList, FileLoadClampsWhereStringLoadRejects) {
    TempDir dir;
    // The file reader accepts lines without the range suffix; values out of range are clamped and
    // the load still succeeds: 150 becomes 100, -60 becomes -50 and 0 becomes 1, with a warning
    // such as the one checked for nGain.
    const std::string text =
        "Probe\nnGain=150;\trange=[0,100]\nnOffset=-60\nnList_0=1\nnList_1=2\nnList_2=3\nnBig=0\n";
    WriteText(dir.file("p.txt"), text);
    ProbeFilter f;
    ASSERT_TRUE(f.Initialize());
    xlqtest::StdoutCapture capture1;
    ASSERT_TRUE(f.LoadParameterFile(dir.file("p.txt").c_str()));
    const std::string out = capture1.Take();
    EXPECT_EQ(f.gain, 100);
    EXPECT_EQ(f.offset, -50);
    EXPECT_EQ(f.big, 1);
    EXPECT_NE(out.find("nGain value 150 is out of range [0,100]!!!"), std::string::npos);

    ProbeFilter g;
    ASSERT_TRUE(g.Initialize());
    testing::internal::CaptureStdout();
    // The string reader refuses the same text outright, printing the range warning and a load
    // failure, and gain keeps its default of 10.
    EXPECT_FALSE(g.LoadParameterFromString(text.c_str(), nullptr));
    const std::string out2 = testing::internal::GetCapturedStdout();
    EXPECT_NE(out2.find("nGain value 150 is out of range [0,100]!!!"), std::string::npos);
    EXPECT_NE(out2.find("Filter Probe loading parameter fail!!!"), std::string::npos);
    EXPECT_EQ(g.gain, 10);
}

// In the file form, a blank line inside a section and a section with fewer than its six declared
// entries both fail the load, whereas the string form ends a section at a blank line and leaves
// unnamed entries alone.
TEST(SceneParamList, FileLoadFailures) {
    TempDir dir;
    struct Case {
        const char* text;
        const char* message;  // expected on standard output, or "" for none
    } cases[] = {
        {"Other\nnGain=1\n", "Can not match filter name Other!!!"},
        {"Probe\nnGain=1\nnWho=2\n", "Unknown Parameter nWho!!!"},
        // A blank before '=' becomes part of the name.
        {"Probe\nnGain =1\n", "Unknown Parameter nGain !!!"},
        {"Probe\nnGain=1\n\nnOffset=2\n", ""},            // blank line inside the section
        {"Probe\nnGain=1\nnOffset=2\n", ""},              // fewer lines than declared
        {"Probe\nnGain=x\n", ""},                         // no number
    };
    // Each case gets a fresh filter and rewrites the same file; an empty message means only the
    // failure itself is checked.
    for (const auto& c : cases) {
        WriteText(dir.file("bad.txt"), c.text);
        ProbeFilter f;
        ASSERT_TRUE(f.Initialize());
        testing::internal::CaptureStdout();
        EXPECT_FALSE(f.LoadParameterFile(dir.file("bad.txt").c_str())) << c.text;
        const std::string out = testing::internal::GetCapturedStdout();
        if (c.message[0]) {
            EXPECT_NE(out.find(c.message), std::string::npos) << out;
        }
    }
    ProbeFilter f;
    ASSERT_TRUE(f.Initialize());
    // A file that does not exist fails the load.
    EXPECT_FALSE(f.LoadParameterFile(dir.file("missing.txt").c_str()));
    // An item line longer than the reader's buffer is refused, not split.
    WriteText(dir.file("long.txt"), "Probe\nnGain=1;" + std::string(400, ' ') +
                                        "\nnOffset=1\nnList_0=1\nnList_1=1\nnList_2=1\nnBig=1\n");
    EXPECT_FALSE(f.LoadParameterFile(dir.file("long.txt").c_str()));
    // An overlong section name is a mismatch.
    WriteText(dir.file("name.txt"), std::string(300, 'P') + "\nnGain=1\n");
    EXPECT_FALSE(f.LoadParameterFile(dir.file("name.txt").c_str()));
}

// Blank lines before the section name, blanks in front of the name, and blank lines before the
// first entry are all skipped; "H2" is read as hexadecimal 2.
TEST(SceneParamList, FileSectionMayStartAfterBlankLines) {
    TempDir dir;
    WriteText(dir.file("p.txt"),
              "\n\n  Probe\n\n\nnGain=5\nnOffset=H2\nnList_0=7\nnList_1=8\nnList_2=9\nnBig=4\n");
    ProbeFilter f;
    ASSERT_TRUE(f.Initialize());
    ASSERT_TRUE(f.LoadParameterFile(dir.file("p.txt").c_str()));
    EXPECT_EQ(f.gain, 5);
    EXPECT_EQ(f.offset, 2);
    EXPECT_EQ(f.list[1], 8);
    EXPECT_EQ(f.big, 4);
}

// Child sections are matched by name, not by position: ChildB's section comes first, yet its
// values land in b.
TEST(SceneParamList, FlowReadsChildrenInFileOrder) {
    TempDir dir;
    const std::string text =
        "ProbeFlow\nnMode=2\n\nChildB\nnGain=2\nnOffset=2\nnList_0=2\nnList_1=2\nnList_2=2\nnBig=2\n"
        "\nChildA\nnGain=1\nnOffset=1\nnList_0=1\nnList_1=1\nnList_2=1\nnBig=1\n";
    WriteText(dir.file("flow.txt"), text);
    ProbeFlow f;
    ASSERT_TRUE(f.Initialize());
    ASSERT_TRUE(f.LoadParameterFile(dir.file("flow.txt").c_str()));
    EXPECT_EQ(f.mode, 2);
    EXPECT_EQ(f.a.gain, 1);
    EXPECT_EQ(f.b.gain, 2);

    // A section naming no child fails the load, and the message names the stray section.
    WriteText(dir.file("flow2.txt"), "ProbeFlow\nnMode=2\n\nChildC\nnGain=1\n");
    ProbeFlow g;
    ASSERT_TRUE(g.Initialize());
    testing::internal::CaptureStdout();
    EXPECT_FALSE(g.LoadParameterFile(dir.file("flow2.txt").c_str()));
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Can not find filter name ChildC!!!"),
              std::string::npos);
}

// The string form is laxer than the file form: it takes CRLF endings, a blank before the section
// name, blanks around '=' and a doubled '='. A blank line closes a child's section, so the entries
// after it go to the next child.
TEST(SceneParamList, StringSectionsEndAtBlankLines) {
    // ChildA lists two of its items, then a blank line; ChildB follows.
    const std::string text =
        "\r\n ProbeFlow\r\nnMode = 3\r\n\r\nChildA\nnGain  ==  44;\trange=[0,100]\nnList_1=5\n\n"
        "ChildB\nnOffset=-9\n";
    ProbeFlow f;
    ASSERT_TRUE(f.Initialize());
    int consumed = -1;
    ASSERT_TRUE(f.LoadParameterFromString(text.c_str(), &consumed));
    EXPECT_EQ(f.mode, 3);
    EXPECT_EQ(f.a.gain, 44);
    EXPECT_EQ(f.a.list[1], 5);
    EXPECT_EQ(f.a.offset, -3);  // not named: keeps its value
    EXPECT_EQ(f.b.offset, -9);
    EXPECT_EQ(f.b.gain, 10);
    // consumed reaches the end of the text because the last section runs to the end.
    EXPECT_EQ(consumed, static_cast<int>(text.size()));
    // Loading from text runs no hook.
    EXPECT_EQ(f.a.updates, 0);
}

// The reader stops after the sixth declared entry, so consumed points at the newline after
// "nBig=1" and leaves the trailing "\n\nDumpPath=/x;" for the caller.
TEST(SceneParamList, StringConsumedStopsAfterTheDeclaredItems) {
    ProbeFilter f;
    ASSERT_TRUE(f.Initialize());
    const std::string text =
        "Probe\nnGain=1\nnOffset=1\nnList_0=1\nnList_1=1\nnList_2=1\nnBig=1\n\nDumpPath=/x;";
    int consumed = 0;
    ASSERT_TRUE(f.LoadParameterFromString(text.c_str(), &consumed));
    EXPECT_EQ(text.substr(static_cast<size_t>(consumed)), "\n\nDumpPath=/x;");
}

// The string form takes no 'H' hexadecimal value (the file form does), no empty value, no
// 100-character name and no line padded to 2000 characters. A line without '=' is taken whole as a
// name, and empty text is reported as a mismatch against an empty name.
TEST(SceneParamList, StringLoadFailures) {
    struct Case {
        std::string text;
        const char* message;
    } cases[] = {
        {"Other\nnGain=1\n", "Filter Probe find non-matched name Other!!!"},
        {"", "Filter Probe find non-matched name !!!"},
        {"Probe\nnWho=1\n", "Can not find parameter name nWho!!!"},
        {"Probe\nnGain=H10\n", "Filter Probe loading parameter fail!!!"},
        {"Probe\nnGain=\n", "Filter Probe loading parameter fail!!!"},
        {"Probe\nnGain:5\n", "Can not find parameter name nGain:5!!!"},
        {"Probe\nnGain=99999999999\n", "Filter Probe loading parameter fail!!!"},
        {"Probe\n" + std::string(100, 'n') + "=1\n", "Filter Probe loading parameter fail!!!"},
        {"Probe\nnGain=1" + std::string(2000, ' ') + "\n", "Filter Probe loading parameter fail!!!"},
    };
    for (const auto& c : cases) {
        ProbeFilter f;
        ASSERT_TRUE(f.Initialize());
        testing::internal::CaptureStdout();
        EXPECT_FALSE(f.LoadParameterFromString(c.text.c_str(), nullptr)) << c.text.substr(0, 40);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find(c.message), std::string::npos) << out;
    }
}

TEST(SceneParamList, FlowNamesChildrenWithSuffix) {
    ProbeFlow f;
    ASSERT_TRUE(f.Initialize());
    ProbeFilter extra("Extra");
    extra.Initialize();
    // With the suffix, the child is renamed "Extra_2"; AddFilter returns 3 here, with ChildA and
    // ChildB already in the list.
    EXPECT_EQ(f.AddFilter(&extra, "_2"), 3);
    EXPECT_STREQ(extra.GetFilterName(), "Extra_2");
    // Lookup goes by the suffixed name only.
    EXPECT_EQ(f.FindItem("Extra_2"), &extra);
    EXPECT_EQ(f.FindItem("Extra"), nullptr);
    // Clear empties the child list, after which even the original children are not found.
    f.Clear();
    EXPECT_EQ(f.m_FilterList.count, 0);
    EXPECT_EQ(f.FindItem("ChildA"), nullptr);
}

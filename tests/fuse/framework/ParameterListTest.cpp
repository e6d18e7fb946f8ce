// Registration, the line format and both loaders of the parameter list,
// with every message they print.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "fuse/framework/FilterParameterList.h"

namespace {

// Rewinding first makes the result the whole file whatever position the last write left; the loop
// reads 4096-byte chunks and stops when fread returns 0, at end of file or on a read error.
std::string ReadAll(FILE* f) {
    std::string s;
    rewind(f);
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) s.append(buf, n);
    return s;
}

// The text is written to a tmpfile and rewound so a loader reads it from the first byte; the
// caller owns the stream and must fclose it.
FILE* StreamOf(const std::string& text) {
    FILE* f = tmpfile();
    fwrite(text.data(), 1, text.size(), f);
    rewind(f);
    return f;
}

// Four keys and a vector of three: seven items.
struct SmallTable {
    int32_t nAlpha = 7;
    int32_t nBeta = 0;
    int32_t bGamma = 0;
    int32_t vec[3] = {1, 2, 3};
    CFilterParameterList list;
    // The registration order fixes the item order, so the Save output and the "Missing to load"
    // messages list items in this order: nAlpha, nBeta, bGamma, vec_0, vec_1, vec_2.
    SmallTable() {
        list.Add("nAlpha", &nAlpha, 0, 255);
        list.Add("nBeta", &nBeta, -10, 10);
        list.Add("bGamma", &bGamma, 0, 1);
        list.AddVector("vec", vec, 3, 0, 100);
    }
};

// One line per item in registration order, each value in range and each different from its
// default, so a good load prints nothing and visibly changes every field.
const char kFull[] = "nAlpha=1\nnBeta=-2\nbGamma=1\nvec_0=10\nvec_1=20\nvec_2=30\n";

}  // namespace

// Vector keys get "_i" and matrix-row keys get "_row_col" with the given row fixed: row 2 of width
// 3 gives nM_2_0 to nM_2_2; a count of 0 for nOne still yields the single item nOne_0, so 3 + 3 +
// 1 = 7 items.
TEST(ParameterList, VectorAndMatrixKeys) {
    int32_t v[3] = {0, 0, 0};
    int32_t m[3] = {0, 0, 0};
    int32_t one = 0;
    CFilterParameterList l;
    ASSERT_TRUE(l.AddVector("nList", v, 3, 0, 9));
    ASSERT_TRUE(l.AddMatrixRow("nM", m, 2, 3, 0, 9));
    ASSERT_TRUE(l.AddVector("nOne", &one, 0, 0, 9));
    const char* expected[] = {"nList_0", "nList_1", "nList_2", "nM_2_0", "nM_2_1", "nM_2_2", "nOne_0"};
    const CFilterParameterItem* it = l.GetHead();
    for (const char* key : expected) {
        ASSERT_NE(nullptr, it);
        EXPECT_STREQ(key, it->szName);
        it = it->next;
    }
    EXPECT_EQ(nullptr, it);
    EXPECT_EQ(7, l.GetCount());
    // Column 1 of the row maps to m[1], the row pointer plus the column index.
    EXPECT_EQ(&m[1], l.Find("nM_2_1")->pValue);
}

TEST(ParameterList, RejectsKeysThatDoNotFit) {
    int32_t v = 0;
    CFilterParameterList l;
    // A 63-character key fits; 64 characters are refused.
    const std::string k63(63, 'k');
    const std::string k64(64, 'k');
    testing::internal::CaptureStdout();
    EXPECT_TRUE(l.Add(k63.c_str(), &v, 0, 1));
    EXPECT_FALSE(l.Add(k64.c_str(), &v, 0, 1));
    // 62 characters plus the two-character suffix make 64, the same length refused for a plain
    // key.
    EXPECT_FALSE(l.AddVector(std::string(62, 'v').c_str(), &v, 1, 0, 1));  // "_0" does not fit
    EXPECT_FALSE(l.Add(nullptr, &v, 0, 1));
    testing::internal::GetCapturedStdout();
    // Of the four calls only the 63-character key was added; anything the refusals print is
    // swallowed by the capture.
    EXPECT_EQ(1, l.GetCount());
}

// Each line is name=value, then ";\t\tRange=[min,max] ", then the comment; the space before the
// comment is written even when there is none.
TEST(ParameterList, SaveWritesTheItemLineFormat) {
    SmallTable t;
    int32_t c = 5;
    t.list.Add("nWithComment", &c, 1, 9, "five");
    FILE* f = tmpfile();
    ASSERT_TRUE(t.list.SaveToFile(f));
    EXPECT_EQ(
        "nAlpha=7;\t\tRange=[0,255] \n"
        "nBeta=0;\t\tRange=[-10,10] \n"
        "bGamma=0;\t\tRange=[0,1] \n"
        "vec_0=1;\t\tRange=[0,100] \n"
        "vec_1=2;\t\tRange=[0,100] \n"
        "vec_2=3;\t\tRange=[0,100] \n"
        "nWithComment=5;\t\tRange=[1,9] five\n",
        ReadAll(f));
    fclose(f);
    // A null stream makes Save return false.
    EXPECT_FALSE(t.list.SaveToFile(nullptr));
}

TEST(ParameterList, GetNameValueParsesKeySeparatorsAndValue) {
    struct Case {
        const char* line;
        bool ok;
        const char* key;
        int32_t value;
    };
    // Key separators '=' and blanks may repeat, a sign is allowed, text after the number is
    // ignored, and the value must fit int32: 2147483647 and INT32_MIN pass, 2147483648 fails.
    const Case cases[] = {
        {"nKey=12;\t\tRange=[0,1] ", true, "nKey", 12},
        {"nKey = = -7 trailing", true, "nKey", -7},
        {"nKey \t+5", true, "nKey", 5},
        {"nKey=", false, "nKey", 0},
        {"nKey=x1", false, "nKey", 0},
        {"nKey=2147483647", true, "nKey", 2147483647},
        {"nKey=-2147483648", true, "nKey", INT32_MIN},
        {"nKey=2147483648", false, "nKey", 0},
        {"nKey=99999999999999999999999", false, "nKey", 0},
        {"=5", false, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        char name[64];
        int32_t v = 0;
        const bool ok = CFilterParameterList::GetNameValue(c.line, name, &v);
        EXPECT_EQ(c.ok, ok);
        // The key is checked in failing cases too, so it is written out before the value is
        // parsed; "=5" gives an empty key.
        EXPECT_STREQ(c.key, name);
        if (c.ok) {
            EXPECT_EQ(c.value, v);
        }
    }
    char name[64];
    int32_t v = 0;
    const std::string longKey = std::string(64, 'k') + "=1";
    // A 64-character key cannot fit name[64] with its terminator, and the call fails.
    EXPECT_FALSE(CFilterParameterList::GetNameValue(longKey.c_str(), name, &v));
}

// Messages and results of a section read from a text and from a stream.
struct LoadCase {
    const char* name;
    const char* text;
    bool ok;
    const char* output;
};

// An unknown key or a repeated key stops the load at that line, so later lines go unread and every
// item not yet loaded is reported; an out-of-range value is clamped with a message but the load
// still succeeds.
const LoadCase kLoadCases[] = {
    {"complete", kFull, true, ""},
    {"any order", "vec_2=30\nvec_1=20\nbGamma=1\nvec_0=10\nnBeta=-2\nnAlpha=1\n", true, ""},
    {"unknown key", "nAlpha=1\nnDelta=3\nnBeta=0\n", false,
     "Can not find parameter name nDelta!!!\nMissing to load nBeta!!!\nMissing to load bGamma!!!\n"
     "Missing to load vec_0!!!\nMissing to load vec_1!!!\nMissing to load vec_2!!!\n"},
    {"key twice", "nAlpha=1\nnAlpha=2\n", false,
     "nAlpha has been loaded more than once!!!\nMissing to load nBeta!!!\nMissing to load bGamma!!!\n"
     "Missing to load vec_0!!!\nMissing to load vec_1!!!\nMissing to load vec_2!!!\n"},
    {"out of range", "nAlpha=300\nnBeta=-11\nbGamma=1\nvec_0=10\nvec_1=20\nvec_2=30\n", true,
     "nAlpha value 300 is out of range [0,255]!!!\nnBeta value -11 is out of range [-10,10]!!!\n"},
    {"missing key", "nAlpha=1\nnBeta=-2\nvec_0=10\nvec_1=20\nvec_2=30\n", false,
     "Missing to load bGamma!!!\n"},
    {"no value", "nAlpha=1\nnBeta=\nbGamma=1\n", false,
     "nBeta has no readable integer value!!!\nMissing to load nBeta!!!\nMissing to load bGamma!!!\n"
     "Missing to load vec_0!!!\nMissing to load vec_1!!!\nMissing to load vec_2!!!\n"},
    {"value beyond 32 bits", "nAlpha=4294967296\n", false,
     "nAlpha value is out of the 32-bit range!!!\nMissing to load nAlpha!!!\nMissing to load nBeta!!!\n"
     "Missing to load bGamma!!!\nMissing to load vec_0!!!\nMissing to load vec_1!!!\n"
     "Missing to load vec_2!!!\n"},
    {"blank line ends the section", "nAlpha=1\nnBeta=-2\n\nbGamma=1\nvec_0=10\nvec_1=20\nvec_2=30\n",
     false,
     "Missing to load bGamma!!!\nMissing to load vec_0!!!\nMissing to load vec_1!!!\n"
     "Missing to load vec_2!!!\n"},
};

// Gives gtest the case name to print instead of a byte dump of the struct.
void PrintTo(const LoadCase& c, std::ostream* os) { *os << c.name; }

class LoadMessages : public testing::TestWithParam<LoadCase> {};

// The text and stream loaders are run on the same cases and must print the same messages and
// return the same result.
TEST_P(LoadMessages, FromText) {
    const LoadCase& c = GetParam();
    SmallTable t;
    testing::internal::CaptureStdout();
    const bool ok = t.list.LoadFromString(c.text, nullptr);
    EXPECT_EQ(c.output, testing::internal::GetCapturedStdout());
    EXPECT_EQ(c.ok, ok);
}

TEST_P(LoadMessages, FromStream) {
    const LoadCase& c = GetParam();
    SmallTable t;
    FILE* f = StreamOf(c.text);
    testing::internal::CaptureStdout();
    const bool ok = t.list.LoadFromFile(f);
    EXPECT_EQ(c.output, testing::internal::GetCapturedStdout());
    EXPECT_EQ(c.ok, ok);
    fclose(f);
}

// gtest parameter names may hold only letters, digits and '_', so every other character becomes
// '_': "key twice" gives key_twice.
INSTANTIATE_TEST_SUITE_P(Cases, LoadMessages, testing::ValuesIn(kLoadCases),
                         [](const testing::TestParamInfo<LoadCase>& i) {
                             std::string n = i.param.name;
                             for (char& ch : n)
                                 if (!isalnum((unsigned char)ch)) ch = '_';
                             return n;
                         });

TEST(ParameterList, ClampsAndKeepsValuesStoredBeforeAFailure) {
    SmallTable t;
    testing::internal::CaptureStdout();
    // Values are clamped to the nearest bound: 300 becomes 255 and -11 becomes -10; the last line
    // has no line break and is still read.
    EXPECT_TRUE(t.list.LoadFromString("nAlpha=300\nnBeta=-11\nbGamma=1\nvec_0=10\nvec_1=20\nvec_2=30", nullptr));
    EXPECT_EQ(255, t.nAlpha);
    EXPECT_EQ(-10, t.nBeta);
    // A failing load keeps what it stored: nAlpha=4 is written before nGone stops the load, and
    // bGamma keeps the 1 from the first load.
    EXPECT_FALSE(t.list.LoadFromString("nAlpha=4\nnGone=1\nbGamma=0\n", nullptr));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(4, t.nAlpha);   // stored before the failing line
    EXPECT_EQ(1, t.bGamma);   // not reached
}

TEST(ParameterList, TextFormRules) {
    // Line ends of either kind, leading characters other than letters and
    // '_' skipped, and the consumed count stops before the last line break.
    const std::string crlf = "nAlpha=1\r\nnBeta=-2\r\nbGamma=1\r\nvec_0=10\r\nvec_1=20\r\nvec_2=30\r\n";
    SmallTable a;
    int32_t used = -1;
    EXPECT_TRUE(a.list.LoadFromString(crlf.c_str(), &used));
    // The count covers everything up to, but not including, the final "\r\n", so it is the size
    // minus 2.
    EXPECT_EQ((int32_t)crlf.size() - 2, used);
    EXPECT_EQ(30, a.vec[2]);

    SmallTable b;
    // " 1. vec_0=10" shows that digits, '.' and blanks before a key are skipped, since only a
    // letter or '_' starts one.
    const char spaced[] = "  nAlpha=1\n  nBeta=-2\n\t bGamma=1\n 1. vec_0=10\n  vec_1=20\n  vec_2=30\n";
    EXPECT_TRUE(b.list.LoadFromString(spaced, nullptr));
    EXPECT_EQ(10, b.vec[0]);

    // A blank CR LF line ends the section; the gap stays counted.
    SmallTable c;
    const char blank[] = "nAlpha=1\r\n\r\nnBeta=-2\r\n";
    testing::internal::CaptureStdout();
    used = -1;
    EXPECT_FALSE(c.list.LoadFromString(blank, &used));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, out.find("Missing to load nBeta!!!"));
    // "nAlpha=1\r\n" is 10 characters and the blank "\r\n" adds 2, giving 12.
    EXPECT_EQ(12, used);

    // The section ends after as many lines as the list has items.
    SmallTable d;
    const std::string more = std::string(kFull) + "nOther=1\n";
    used = -1;
    EXPECT_TRUE(d.list.LoadFromString(more.c_str(), &used));
    // Loading stops after the sixth line, so the count is kFull's length less its final '\n', and
    // the "nOther" line is never read.
    EXPECT_EQ((int32_t)strlen(kFull) - 1, used);

    // consumed is left alone when the load fails on an unknown key.
    SmallTable e;
    used = -1;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(e.list.LoadFromString("nNope=1\n", &used));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(-1, used);
    // A null text makes the load fail.
    EXPECT_FALSE(e.list.LoadFromString(nullptr, &used));
}

TEST(ParameterList, StreamFormRules) {
    // Leading spaces end a stream section at once.
    SmallTable a;
    // Unlike the text loader, the stream loader does not skip leading blanks.
    FILE* f = StreamOf("  nAlpha=1\n  nBeta=-2\n");
    testing::internal::CaptureStdout();
    EXPECT_FALSE(a.list.LoadFromFile(f));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, out.find("Missing to load nAlpha!!!"));
    // No line was stored, so nAlpha keeps its default of 7.
    EXPECT_EQ(7, a.nAlpha);
    fclose(f);

    // After as many lines as items, the stream stands at the next line.
    SmallTable b;
    f = StreamOf(std::string(kFull) + "next line\n");
    // Exactly six lines are read, one per item, so the next fgets returns the line that follows.
    EXPECT_TRUE(b.list.LoadFromFile(f));
    char rest[32];
    ASSERT_NE(nullptr, fgets(rest, sizeof(rest), f));
    EXPECT_STREQ("next line\n", rest);
    fclose(f);

    // An over-long line is cut at 1023 characters and its rest read as a
    // line of its own, which here ends the section.
    SmallTable c;
    f = StreamOf("nAlpha=1" + std::string(2000, ' ') + "\nnBeta=1\n");
    testing::internal::CaptureStdout();
    EXPECT_FALSE(c.list.LoadFromFile(f));
    testing::internal::GetCapturedStdout();
    // The first 1023 characters hold "nAlpha=1" and blanks, so nAlpha is stored; the remaining
    // blanks start the next line, which ends the section, so nBeta=1 is never read and nBeta stays
    // 0.
    EXPECT_EQ(1, c.nAlpha);
    EXPECT_EQ(0, c.nBeta);
    fclose(f);
    EXPECT_FALSE(c.list.LoadFromFile(nullptr));
}

TEST(ParameterList, OverlongKeyIsAnUnknownKey) {
    SmallTable t;
    const std::string key(300, 'q');
    const std::string text = key + "=1\n";
    testing::internal::CaptureStdout();
    EXPECT_FALSE(t.list.LoadFromString(text.c_str(), nullptr));
    const std::string out = testing::internal::GetCapturedStdout();
    // Even a 300-character key is printed in full in the unknown-key message, and that message
    // comes first in the output.
    EXPECT_EQ(0u, out.find("Can not find parameter name " + key + "!!!\n"));
}

TEST(ParameterList, UserLoadsNeverClearTheFlags) {
    SmallTable t;
    // The user loaders keep each item's loaded flag between calls, so a second load of the same
    // text fails on its first line as a repeat.
    EXPECT_TRUE(t.list.LoadUserFromString(kFull, nullptr));
    testing::internal::CaptureStdout();
    EXPECT_FALSE(t.list.LoadUserFromString(kFull, nullptr));
    EXPECT_EQ(0u, testing::internal::GetCapturedStdout().find("nAlpha has been loaded more than once!!!\n"));
    // The own-section loader resets them first.
    EXPECT_TRUE(t.list.LoadFromString(kFull, nullptr));

    SmallTable s;
    FILE* f = StreamOf(kFull);
    EXPECT_TRUE(s.list.LoadUserFromFile(f));
    // Rewinding is needed so the second stream load reads the same six lines again.
    rewind(f);
    testing::internal::CaptureStdout();
    EXPECT_FALSE(s.list.LoadUserFromFile(f));
    testing::internal::GetCapturedStdout();
    fclose(f);
}

TEST(ParameterList, OptionalItems) {
    int32_t a = 0;
    int32_t o = 0;
    CFilterParameterList l;
    // An empty list reports no optional item loaded.
    EXPECT_FALSE(l.GetFirstOptionalLoaded());
    l.Add("nA", &a, 0, 9);
    l.Add("nOpt", &o, 0, 9, nullptr, true);
    // Leaving out an optional item does not fail the load, and the item is then reported as not
    // loaded.
    EXPECT_TRUE(l.LoadFromString("nA=1\n", nullptr));
    EXPECT_FALSE(l.GetFirstOptionalLoaded());
    // Once nOpt is read it is reported as loaded and its value 2 is stored.
    EXPECT_TRUE(l.LoadFromString("nOpt=2\nnA=1\n", nullptr));
    EXPECT_TRUE(l.GetFirstOptionalLoaded());
    EXPECT_EQ(2, o);
}

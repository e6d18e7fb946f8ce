// The container reader on bodies laid out by the tests' own writer: the
// directory rules, every way a directory can point outside the body, the
// NUL-terminated texts, and the dump folder search.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "ApiTestUtil.h"
#include "fuse/api/ParamContainer.h"

namespace {

using apitest::ContainerBody;
using apitest::PutLE32;

struct Texts {
    char* main = nullptr;
    char* high = nullptr;
    ~Texts() {
        delete[] main;
        delete[] high;
    }
};

XlqContainerStatus Read(const std::vector<uint8_t>& body, int32_t sensorid, Texts* t) {
    const std::string key = XLQ_PARAM_DES_KEY;
    return DecryptParamContainer(body.data(), body.size(), sensorid, key.c_str(), (int32_t)key.size(), &t->main,
                                 &t->high);
}

std::vector<std::pair<std::string, std::string>> Sensors(int n) {
    std::vector<std::pair<std::string, std::string>> s;
    for (int i = 0; i < n; ++i) s.push_back({"main text " + std::to_string(i), "high-ISO text of " + std::to_string(i)});
    return s;
}

TEST(ParamContainer, MagicDecidesTheKind) {
    const uint8_t magic[] = {4, 5, 6, 7, 0};
    const uint8_t other[] = {4, 5, 6, 8, 0};
    EXPECT_TRUE(IsParamContainer(magic, 5));
    EXPECT_FALSE(IsParamContainer(other, 5));
    EXPECT_FALSE(IsParamContainer(magic, 3));
}

TEST(ParamContainer, ReadsTheTextsOfEachSensor) {
    const auto sensors = Sensors(3);
    const std::vector<uint8_t> body = ContainerBody(sensors, 10);
    for (int s = 0; s < 3; ++s) {
        Texts t;
        ASSERT_EQ(kContainerOk, Read(body, s, &t)) << s;
        EXPECT_STREQ(sensors[s].first.c_str(), t.main);
        EXPECT_STREQ(sensors[s].second.c_str(), t.high);
    }
}

// nBlocks must exceed 2 x (sensorid + 2): 6 admits only sensor 0, 7 admits 0 and 1.
TEST(ParamContainer, BlockCountLimitsTheSensorIds) {
    const struct {
        int32_t nBlocks;
        int32_t sensorid;
        XlqContainerStatus expect;
    } cases[] = {
        {5, 0, kContainerFewBlocks}, {-1, 0, kContainerFewBlocks}, {6, 0, kContainerOk},
        {6, 1, kContainerBadSensor}, {7, 1, kContainerOk},         {7, 2, kContainerBadSensor},
        {100, -1, kContainerBadSensor}, {INT32_MAX, INT32_MAX, kContainerBadSensor},
    };
    const auto sensors = Sensors(2);
    for (const auto& c : cases) {
        Texts t;
        EXPECT_EQ(c.expect, Read(ContainerBody(sensors, c.nBlocks), c.sensorid, &t))
            << c.nBlocks << " blocks, sensor " << c.sensorid;
        EXPECT_EQ(c.expect == kContainerOk, t.main != nullptr);
    }
}

// A large block count lets the sensor id pass, but its entry must lie in the body.
TEST(ParamContainer, DirectoryEntryBeyondTheBody) {
    Texts t;
    EXPECT_EQ(kContainerBadEntry, Read(ContainerBody(Sensors(1), 1000), 400, &t));
    EXPECT_EQ(nullptr, t.main);
}

TEST(ParamContainer, BlocksOutsideTheBodyAreRefused) {
    const std::vector<uint8_t> good = ContainerBody(Sensors(1), 6);
    const int32_t len = (int32_t)good.size();
    const struct {
        size_t field;  // 0 main offset, 1 main size, 2 high offset, 3 high size
        int32_t value;
    } cases[] = {
        {0, -8}, {1, -8}, {2, len}, {3, len}, {0, INT32_MAX}, {1, INT32_MAX}, {2, len - 7}, {3, len},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> body = good;
        PutLE32(&body, 28 + 4 * c.field, c.value);
        Texts t;
        EXPECT_EQ(kContainerBadEntry, Read(body, 0, &t)) << "field " << c.field << " = " << c.value;
        EXPECT_EQ(nullptr, t.main);
        EXPECT_EQ(nullptr, t.high);
    }
}

TEST(ParamContainer, ShortBodiesAreRefused) {
    Texts t;
    const std::string key = XLQ_PARAM_DES_KEY;
    const uint8_t three[3] = {6, 0, 0};
    EXPECT_EQ(kContainerTooShort, DecryptParamContainer(three, 3, 0, key.c_str(), (int32_t)key.size(), &t.main, &t.high));
    // A count but no directory.
    std::vector<uint8_t> body;
    PutLE32(&body, 0, 6);
    EXPECT_EQ(kContainerBadEntry, Read(body, 0, &t));
}

// A block shorter than one 8-byte group cannot be deciphered; the texts of
// an earlier read stay as they were.
TEST(ParamContainer, UndecipherableBlockKeepsEarlierTexts) {
    const std::vector<uint8_t> good = ContainerBody(Sensors(1), 6);
    Texts t;
    ASSERT_EQ(kContainerOk, Read(good, 0, &t));
    const char* oldMain = t.main;
    std::vector<uint8_t> body = good;
    PutLE32(&body, 28 + 12, 7);  // high-ISO size below one group
    EXPECT_EQ(kContainerDecipherFail, Read(body, 0, &t));
    EXPECT_EQ(oldMain, t.main);
    EXPECT_STREQ("main text 0", t.main);
}

// Block bytes without any NUL still give a terminated text of the block's length.
TEST(ParamContainer, DecipheredTextIsAlwaysTerminated) {
    std::string text(16, 'x');
    std::vector<uint8_t> block(text.begin(), text.end());
    const std::string key = XLQ_PARAM_DES_KEY;
    ASSERT_TRUE(Using_DES((char*)block.data(), (char*)block.data(), 16, (int32_t)key.size(), key.c_str(), false));
    std::vector<uint8_t> body(28 + 16, 0);
    PutLE32(&body, 0, 6);
    const int32_t off = (int32_t)body.size();
    body.insert(body.end(), block.begin(), block.end());
    body.push_back('y');  // a trailing byte that is not whole group: never part of the text
    PutLE32(&body, 28, off);
    PutLE32(&body, 32, 17);
    PutLE32(&body, 36, off);
    PutLE32(&body, 40, 16);
    Texts t;
    ASSERT_EQ(kContainerOk, Read(body, 0, &t));
    EXPECT_EQ(text, std::string(t.main));
    EXPECT_EQ(text, std::string(t.high));
}

TEST(DumpPath, FoundInTheTail) {
    const struct {
        std::string text;
        bool found;
        std::string value;
    } cases[] = {
        {"a=1;\nDumpPath=/data/dump;", true, "/data/dump"},
        {"a=1;\nDumpPath:/data/dump\n", true, "/data/dump\n"},
        {"DumpPath=/x;rest", true, "/x"},
        {"DumpPath", true, ""},
        {"DumpPat", false, ""},
        {"no key here", false, ""},
        {"DumpPath=/early;" + std::string(760, 'z'), false, ""},
        {"DumpPath=/late;" + std::string(700, 'z'), true, "/late"},
        {"DumpPath=" + std::string(511, 'p') + ";", true, std::string(511, 'p')},
        {"DumpPath=" + std::string(512, 'p') + ";", false, ""},
    };
    for (const auto& c : cases) {
        char dst[XLQ_DUMP_PATH_LEN];
        strcpy(dst, "unchanged");
        EXPECT_EQ(c.found, ExtractDumpPath(c.text.c_str(), dst)) << c.text.substr(0, 40);
        EXPECT_EQ(c.found ? c.value : std::string("unchanged"), std::string(dst)) << c.text.substr(0, 40);
    }
}

}  // namespace

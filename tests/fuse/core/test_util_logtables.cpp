// Fixed-point logarithm and exponent tables.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "fuse/core/LogTables.h"
#include "image_test_util.h"

namespace {

// Init writes its table file into the current directory: every test runs in a folder of its own.
class UtilLogTables : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(getcwd(m_old, sizeof(m_old)), nullptr);
        ASSERT_EQ(chdir(m_dir.Path().c_str()), 0);
    }
    void TearDown() override { ASSERT_EQ(chdir(m_old), 0); }

    imgtest::TempDir m_dir;
    char m_old[4096];
};

}  // namespace

TEST_F(UtilLogTables, TablesAtEightBits) {
    CLogTransform t;
    ASSERT_TRUE(t.Init(8, 8, 8));
    EXPECT_EQ(t.m_nScale, 256);
    const int logHead[6] = {0, 11, 22, 33, 44, 54};
    const int expHead[4] = {128, 131, 134, 137};
    for (int k = 0; k < 6; ++k) EXPECT_EQ(t.m_nLogTable[k], logHead[k]) << k;
    for (int k = 0; k < 4; ++k) EXPECT_EQ(t.m_nExpTable[k], expHead[k]) << k;
    EXPECT_EQ(t.m_nLogTable[30], 244);
    EXPECT_EQ(t.m_nLogTable[31], 250);
    EXPECT_EQ(t.m_nLogTable[32], 256);
    EXPECT_EQ(t.m_nExpTable[30], 245);
    EXPECT_EQ(t.m_nExpTable[31], 251);
    EXPECT_EQ(t.m_nExpTable[32], 256);
}

TEST_F(UtilLogTables, TablesAreRoundedLog2AndExp2) {
    for (int a : {6, 8, 10, 14}) {
        for (int M : {1, 8, 12}) {
            CLogTransform t;
            ASSERT_TRUE(t.Init(a, 10, M));
            for (int k = 1; k < 32; ++k) {
                EXPECT_EQ(t.m_nLogTable[k], (int)((1 << a) * std::log2(1.0 + k / 32.0) + 0.5)) << a << " " << k;
                EXPECT_EQ(t.m_nExpTable[k], (int)(std::exp2(M - 1) * std::exp2(k / 32.0) + 0.5)) << M << " " << k;
            }
            EXPECT_EQ(t.m_nLogTable[0], 0);
            EXPECT_EQ(t.m_nLogTable[32], 1 << a);
            EXPECT_EQ(t.m_nExpTable[0], 1 << (M - 1));
            EXPECT_EQ(t.m_nExpTable[32], 1 << M);
        }
    }
}

TEST_F(UtilLogTables, LogAndExpValues) {
    CLogTransform t;
    ASSERT_TRUE(t.Init(8, 8, 8));
    const int logIn[] = {0, 1, 2, 3, 100, 254, 255, 1000, -1, -100000};
    const int logOut[] = {0, 256, 406, 512, 1705, 2047, 2048, 2048, 0, 0};
    for (size_t i = 0; i < sizeof(logIn) / sizeof(logIn[0]); ++i) EXPECT_EQ(t.Log(logIn[i]), logOut[i]) << logIn[i];
    const int expIn[] = {0, 256, 512, 1792, 2048, 2300, -1, -5000};
    const int expOut[] = {1, 2, 4, 128, 256, 508, 1, 1};
    for (size_t i = 0; i < sizeof(expIn) / sizeof(expIn[0]); ++i) EXPECT_EQ(t.Exp(expIn[i]), expOut[i]) << expIn[i];

    CLogTransform u;
    ASSERT_TRUE(u.Init(10, 10, 10));
    EXPECT_EQ(u.Log(1022), 10239);
    EXPECT_EQ(u.Log(1023), 10240);
    EXPECT_EQ(u.Exp(10240), 1024);
}

TEST_F(UtilLogTables, LogAndExpFollowTheFloatingPointFunctions) {
    for (int bits : {8, 10, 12}) {
        CLogTransform t;
        ASSERT_TRUE(t.Init(bits, bits, bits));
        const double scale = t.m_nScale;
        for (int x = 0; x < (1 << bits) - 1; ++x)
            ASSERT_NEAR(t.Log(x), scale * std::log2(x + 1.0), 1.5) << bits << " " << x;
        for (int y = 0; y <= bits * t.m_nScale; y += 7) {
            const double want = std::exp2(y / scale);
            ASSERT_NEAR(t.Exp(y), want, want * 0.003 + 1.0) << bits << " " << y;
        }
        // The round trip returns the value up to the fixed-point resolution.
        for (int x = 0; x < (1 << bits) - 1; x += 3) {
            const double back = t.Exp(t.Log(x)) - 1.0;
            ASSERT_NEAR(back, x, x * 0.006 + 1.0) << bits << " " << x;
        }
    }
    // Large exponents saturate instead of overflowing.
    CLogTransform t;
    ASSERT_TRUE(t.Init(6, 8, 4));
    EXPECT_EQ(t.Exp(0x7FFFFFFF), 0x7FFFFFFF);
}

// Bits are refused only where a value would not fit: the largest logarithm inputBits x 2^logBits
// must fit 32 bits, so must the exponent table's last entry 2^expBits, and the interpolation of an
// input (at most 2^logBits x 2^(inputBits - 6)) 64 bits. Expected values by hand: Log(x) for
// x >= 2^N - 1 is N x 2^a; for x + 1 a power of two 2^e it is e x 2^a; Exp(n x 2^a) with n >= M is
// 2^(M - 1) << (n - M + 1), with n < M - 1 it is 2^(M - 1) >> (M - 1 - n).
TEST_F(UtilLogTables, WidestBitsThatFitAndTheFirstPastThem) {
    struct Case {
        int a, N, M;
        bool ok;
        std::vector<std::pair<int, int>> logs, exps;  // (input, expected)
    } cases[] = {
        {22, 8, 8, true, {{255, 33554432}, {1, 4194304}, {3, 8388608}, {0, 0}}, {{8 << 22, 256}, {0, 1}}},
        {20, 31, 8, true, {{INT32_MAX, 31 << 20}, {1, 1 << 20}}, {{7 << 20, 128}}},
        {28, 7, 8, true, {{127, 1879048192}, {1, 1 << 28}}, {{0, 1}}},
        {28, 8, 8, false, {}, {}},  // 8 x 2^28 = 2^31
        {6, 62, 8, true, {{INT32_MAX, 31 * 64}, {1, 64}, {0, 0}}, {{9 * 64, 512}}},
        {6, 63, 8, false, {}, {}},  // 2^6 x 2^57 = 2^63
        {8, 8, 30, true, {{255, 2048}}, {{0, 1}, {30 << 8, 1 << 30}, {29 << 8, 1 << 29}}},
        {8, 8, 31, false, {}, {}},  // 2^31
        {31, 7, 8, false, {}, {}},
        {6, INT32_MAX, 8, false, {}, {}},  // the bound is checked without adding the bit counts
        {30, INT32_MAX, 8, false, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.a) + " " + std::to_string(c.N) + " " + std::to_string(c.M));
        CLogTransform t;
        xlqtest::StdoutCapture capture;
        const bool ok = t.Init(c.a, c.N, c.M);
        const std::string log = imgtest::CaptureEnd(capture);
        ASSERT_EQ(ok, c.ok) << log;
        if (!c.ok) {
            EXPECT_NE(log.find("out of range"), std::string::npos);
            EXPECT_EQ(t.m_nScale, 0);
            continue;
        }
        EXPECT_EQ(t.m_nScale, 1 << c.a);
        for (int k = 1; k < 32; ++k) {
            const double lg = std::log(1.0 + k / 32.0) / 0.6931471805599453;  // log2 as the tables define it
            ASSERT_EQ(t.m_nLogTable[k], (int)(std::ldexp(1.0, c.a) * lg + 0.5)) << k;
        }
        EXPECT_EQ(t.m_nExpTable[32], (int)(1u << c.M));
        for (const auto& l : c.logs) EXPECT_EQ(t.Log(l.first), l.second) << l.first;
        for (const auto& e : c.exps) EXPECT_EQ(t.Exp(e.first), e.second) << e.first;
    }
}

TEST_F(UtilLogTables, InitWritesBothTablesToTheCsvFile) {
    CLogTransform t;
    ASSERT_TRUE(t.Init(8, 8, 8));
    const std::vector<uint8_t> bytes = imgtest::ReadFileBytes("LogTransfrom.csv");
    std::string want;
    char line[64];
    for (int k = 0; k <= 32; ++k) {
        snprintf(line, sizeof(line), "%d,%d\n", t.m_nLogTable[k], t.m_nExpTable[k]);
        want += line;
    }
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), want);
    EXPECT_EQ(want.substr(0, 13), "0,128\n11,131\n");
}

TEST_F(UtilLogTables, UnwritableCsvStillBuildsTheTablesAndBadBitsAreRefused) {
    ASSERT_EQ(mkdir("LogTransfrom.csv", 0755), 0);  // a folder where the file should go
    CLogTransform t;
    EXPECT_FALSE(t.Init(8, 8, 8));
    EXPECT_EQ(t.m_nLogTable[1], 11);
    EXPECT_EQ(t.Log(3), 512);

    testing::internal::CaptureStdout();
    CLogTransform bad;
    EXPECT_FALSE(bad.Init(5, 8, 8));
    EXPECT_FALSE(bad.Init(8, 6, 8));
    EXPECT_FALSE(bad.Init(8, 8, 0));
    imgtest::CaptureEnd();
    EXPECT_EQ(bad.m_nScale, 0);
    EXPECT_EQ(bad.Log(100), 0);
    EXPECT_EQ(bad.Exp(100), 0);
}

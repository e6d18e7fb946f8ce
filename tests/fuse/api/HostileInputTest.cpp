// Hostile input off the main path of the HDR engine: parameter and user configuration names
// that are not regular files (a FIFO, a device that never ends, a directory), and the output
// dump of host buffers whose last row abuts an unmapped page.
#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <random>
#include <string>
#include <vector>

#include "ApiTestUtil.h"
#include "tests/HostileInput.h"

namespace {

using namespace apitest;
using hostile::GuardedBuffer;
using hostile::PlaneBytes;

class HdrHostileInit : public ::testing::Test {
protected:
    void SetUp() override {
        fifo_ = dir_.File("fifo");
        ASSERT_EQ(0, mkfifo(fifo_.c_str(), 0600));
        sub_ = dir_.File("subdir");
        ASSERT_EQ(0, mkdir(sub_.c_str(), 0700));
        plain_ = dir_.File("plain.txt");
        WriteText(plain_, DefaultParamText());
    }
    void TearDown() override {
        xlqHdrUninit();
        ExpectPoolReleased();
        rmdir(sub_.c_str());
    }
    // xlqHdrInit on its own thread, with a FIFO reader woken should the call block.
    int InitGuarded(const XlqHdrInitParam& p) {
        int r = 99;
        const std::string fifo = fifo_;
        EXPECT_TRUE(hostile::ReturnsWithoutHanging([&p] { return xlqHdrInit(&p); }, &r,
                                                   [fifo] { hostile::WakeFifoReader(fifo.c_str()); }))
            << "xlqHdrInit did not return for " << p.pCfgFilePath << " / " << p.szUserCfgPath;
        return r;
    }
    ScratchDir dir_;
    std::string fifo_, sub_, plain_;
};

// A parameter file name that is not a regular file is refused as unreadable: -1, logged,
// the context torn down.
TEST_F(HdrHostileInit, ParameterPathThatIsNotARegularFile) {
    struct Case {
        std::string path;
        const char* logged;
    } cases[] = {{fifo_, "is not a regular file"}, {"/dev/zero", "is not a regular file"}, {sub_, "is a directory"}};
    for (const Case& c : cases) {
        LogCapture log;
        XlqHdrInitParam p = InitRecord(c.path);
        EXPECT_EQ(-1, InitGuarded(p)) << c.path;
        EXPECT_EQ(nullptr, gXLQAlgoPool) << c.path;
        EXPECT_TRUE(log.ContainsError(c.path + " " + c.logged)) << c.path;
        ExpectPoolReleased();
    }
}

// A user configuration name that is not a regular file is the missing file it stands for:
// init succeeds without a user configuration and says why.
TEST_F(HdrHostileInit, UserConfigurationThatIsNotARegularFile) {
    struct Case {
        std::string path;
        const char* logged;
    } cases[] = {{sub_, "is a directory"}, {fifo_, "is not a regular file"}, {"/dev/zero", "is not a regular file"}};
    for (const Case& c : cases) {
        LogCapture log;
        XlqHdrInitParam p = InitRecord(plain_, 0, c.path);
        EXPECT_EQ(0, InitGuarded(p)) << c.path;
        ASSERT_NE(nullptr, gXLQAlgoPool) << c.path;
        EXPECT_EQ(nullptr, gXLQAlgoPool->m_pUserCfgText) << c.path;
        EXPECT_TRUE(log.ContainsError("User cfg file " + c.path + " " + c.logged + "; rendering without it")) << c.path;
        xlqHdrUninit();
    }
    // Same outcome as a file that is not there.
    XlqHdrInitParam missing = InitRecord(plain_, 0, dir_.File("absent.cfg"));
    EXPECT_EQ(0, xlqHdrInit(&missing));
    EXPECT_EQ(nullptr, gXLQAlgoPool->m_pUserCfgText);
}

// A parameter text whose first word never ends: the read stops once the word is longer than
// any section name instead of reading the whole file.
TEST_F(HdrHostileInit, EndlessFirstWordIsRefused) {
    const std::string path = dir_.File("long.txt");
    WriteText(path, std::string(1 << 20, 'x'));
    XlqHdrInitParam p = InitRecord(path);
    EXPECT_EQ(-1, xlqHdrInit(&p));
}

// ---------------------------------------------------------------- output dump

const int kW = 64, kH = 48;

struct DumpCase {
    const char* what;
    uint32_t format;
    int yStride, uvStride;
    bool withV;
};

// What a dump of the planes holds, written plainly pixel by pixel: the luma rows, then the
// chroma rows (all of them, or the first quarter-size run of their bytes from pUV and from
// pV in the three-plane form).
std::string NaiveDump(const XlqHdrImage& o) {
    std::string s;
    for (int r = 0; r < o.nHeight; ++r)
        for (int x = 0; x < o.nWidth; ++x) s.push_back((char)o.pY[(size_t)r * o.nYStride + x]);
    auto chroma = [&](const uint8_t* p, size_t take) {
        std::string c;
        for (int r = 0; r < o.nHeight / 2; ++r)
            for (int x = 0; x < o.nWidth; ++x) c.push_back((char)p[(size_t)r * o.nUVStride + x]);
        return c.substr(0, take);
    };
    const size_t area = (size_t)o.nWidth * o.nHeight;
    if (o.nFormat < 2) {
        s += chroma(o.pUV, area / 2);
    } else {
        s += chroma(o.pUV, area / 4);
        if (o.pV != nullptr) s += chroma(o.pV, area / 4);
    }
    return s;
}

std::vector<std::string> DumpFiles(const std::string& dir, const std::string& part) {
    std::vector<std::string> out;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return out;
    while (dirent* e = readdir(d)) {
        const std::string n = e->d_name;
        if (n.find(part) != std::string::npos) out.push_back(dir + "/" + n);
    }
    closedir(d);
    return out;
}

class HdrOutputDump : public ::testing::Test {
protected:
    void SetUp() override {
        WriteText(dir_.File("plain.txt"), DefaultParamText());
        const std::string path = dir_.File("plain.txt");
        XlqHdrInitParam p = InitRecord(path);
        ASSERT_EQ(0, xlqHdrInit(&p));
        snprintf(m_DumpPath, sizeof(m_DumpPath), "%s", dumps_.Path().c_str());
        PlatformPropertySet("debug.xlqhdr.still.dumpyuv", "1");
    }
    void TearDown() override {
        m_DumpPath[0] = '\0';
        PlatformPropertyClearAll();
        xlqHdrUninit();
        ExpectPoolReleased();
    }
    // One frame rendered into the output planes (a single frame is handed out as it is).
    void RenderInto(XlqHdrImage* out, uint32_t seed) {
        std::vector<uint8_t> y((size_t)kW * kH), uv((size_t)kW * kH / 2);
        std::mt19937 rng(seed);
        for (uint8_t& b : y) b = (uint8_t)(rng() & 255);
        for (uint8_t& b : uv) b = (uint8_t)(rng() & 255);
        XlqHdrImage in;
        memset(&in, 0, sizeof(in));
        in.nFormat = 1;
        in.nWidth = kW;
        in.nHeight = kH;
        in.pY = y.data();
        in.pUV = uv.data();
        in.nYStride = kW;
        in.nUVStride = kW;
        ASSERT_EQ(0, xlqHdrAddFrame(0, &in));
        int32_t ev = 0, expo = 100, iso = 100;
        float gain = 1.0f;
        XlqHdrRenderParam rr;
        memset(&rr, 0, sizeof(rr));
        rr.m_nExposureNum = 1;
        rr.nInputFrameNum = 1;
        rr.pEV = &ev;
        rr.pExpo = &expo;
        rr.pAdrcGain = &gain;
        rr.pISO = &iso;
        ASSERT_EQ(0, xlqHdrRender(&rr, out));
    }
    ScratchDir dir_, dumps_;
};

// Compact and padded strides, the two-plane and the three-plane form, with and without a V
// plane: every plane ends at an unmapped page, and the file holds exactly what a plain
// writer makes of the planes (for compact strides: the planes' memory as it lies).
TEST_F(HdrOutputDump, WritesWhatThePlanesHold) {
    const DumpCase cases[] = {
        {"two planes, compact", 1, kW, kW, false},
        {"two planes, padded", 0, kW + 24, kW + 40, false},
        {"three planes, compact", 2, kW, kW, true},
        {"three planes, padded", 2, kW + 8, kW + 16, true},
        {"three planes, no V", 2, kW + 8, kW, false},
    };
    uint32_t seed = 1;
    for (const DumpCase& c : cases) {
        SCOPED_TRACE(c.what);
        GuardedBuffer y(PlaneBytes(kH, kW, c.yStride)), uv(PlaneBytes(kH / 2, kW, c.uvStride)),
            v(PlaneBytes(kH / 2, kW, c.uvStride));
        ASSERT_TRUE(y.ok() && uv.ok() && v.ok());
        std::mt19937 rng(seed++);
        for (size_t i = 0; i < v.size(); ++i) v.data()[i] = (uint8_t)(rng() & 255);
        XlqHdrImage out;
        memset(&out, 0, sizeof(out));
        out.nFormat = c.format;
        out.nWidth = kW;
        out.nHeight = kH;
        out.pY = y.data();
        out.pUV = uv.data();
        out.pV = c.withV ? v.data() : nullptr;
        out.nYStride = c.yStride;
        out.nUVStride = c.uvStride;
        RenderInto(&out, seed++);
        const std::vector<std::string> files =
            DumpFiles(dumps_.Path(), "_xlq_hdrgain_output_64x48x" + std::to_string(c.yStride) + ".yuv");
        ASSERT_EQ(1u, files.size());
        const std::string got = ReadText(files[0]);
        EXPECT_EQ(NaiveDump(out), got);
        if (c.yStride == kW && c.uvStride == kW) {
            // Compact: the luma plane, then the chroma memory from its start.
            const size_t area = (size_t)kW * kH;
            std::string mem((const char*)y.data(), area);
            if (c.format < 2) {
                mem.append((const char*)uv.data(), area / 2);
            } else {
                mem.append((const char*)uv.data(), area / 4);
                mem.append((const char*)v.data(), area / 4);
            }
            EXPECT_EQ(mem, got);
        }
        unlink(files[0].c_str());
    }
}

}  // namespace

// Hostile input off the main path of the HDR engine: parameter and user configuration names
// that are not regular files (a FIFO, a device that never ends, a directory), and the output
// dump of host buffers whose last row abuts an unmapped page.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "ApiTestUtil.h"
#include "fuse/api/HdrRender.h"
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

// The bytes of the first `count` bytes of a plane as the dump holds them, one by one: byte o
// lies in row o / stride at column o % stride; it is the host's byte when that row is one of
// the plane's `rows` rows and, in the last of them, the column is within `width`; otherwise 0.
std::string ExpectedDumpBytes(const uint8_t* p, int rows, int width, int stride, size_t count) {
    std::string s;
    for (size_t o = 0; o < count; ++o) {
        const int r = (int)(o / (size_t)stride), x = (int)(o % (size_t)stride);
        const bool host = r < rows - 1 || (r == rows - 1 && x < width);
        s.push_back(host ? (char)p[o] : '\0');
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

void FillRandom(const GuardedBuffer& b, uint32_t seed) {
    std::mt19937 rng(seed);
    for (size_t i = 0; i < b.size(); ++i) b.data()[i] = (uint8_t)(rng() % 255 + 1);  // never 0
}

// The engine initialised from a parameter container whose main text names a scratch folder as
// its DumpPath, with the dump property on.
class HdrOutputDump : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string main = DefaultParamText() + "\nDumpPath=" + dumps_.Path() + ";";
        const std::vector<uint8_t> file =
            ContainerFile("dump test", ContainerBody({{main, DefaultParamText()}}, 6));
        const std::string path = dir_.File("params.bin");
        WriteBytes(path, file.data(), file.size());
        XlqHdrInitParam p = InitRecord(path);
        ASSERT_EQ(0, xlqHdrInit(&p));
        ASSERT_EQ(dumps_.Path(), std::string(m_DumpPath));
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
    // The one output dump of the folder, read and removed.
    std::string TakeDump(int yStride) {
        const std::vector<std::string> files =
            DumpFiles(dumps_.Path(), "_xlq_hdrgain_output_" + std::to_string(kW) + "x" + std::to_string(kH) + "x" +
                                         std::to_string(yStride) + ".yuv");
        EXPECT_EQ(1u, files.size());
        if (files.size() != 1) return std::string();
        const std::string got = ReadText(files[0]);
        unlink(files[0].c_str());
        return got;
    }
    ScratchDir dir_, dumps_;
};

// Rendered output in compact and padded planes, two- and three-plane forms, with and without a
// V plane. Each plane ends with its last row's width at an unmapped page, and every byte of the
// planes (row padding included) is non-zero before the render. The file holds whole rows of the
// stride: nHeight x nYStride luma bytes, then half of nHeight x nUVStride chroma bytes (two
// planes) or a quarter from pUV and a quarter from pV (three planes). Every row is the host's
// row, padding included, except that the bytes after the last row's width are zeros.
TEST_F(HdrOutputDump, WholeRowsOfTheStride) {
    struct Case {
        const char* what;
        uint32_t format;
        int yStride, uvStride;
        bool withV;
        size_t fileBytes;  // worked out by hand from the sizes above
    };
    const Case cases[] = {
        {"two planes, compact", 1, kW, kW, false, 48 * 64 + 24 * 64},             // 4608
        {"two planes, padded", 0, kW + 24, kW + 40, false, 48 * 88 + 24 * 104},   // 6720
        {"three planes, compact", 2, kW, kW, true, 48 * 64 + 2 * 12 * 64},        // 4608
        {"three planes, padded", 2, kW + 8, kW + 16, true, 48 * 72 + 2 * 12 * 80},  // 5376
        {"three planes, no V", 2, kW + 8, kW, false, 48 * 72 + 12 * 64},          // 4224
    };
    uint32_t seed = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        GuardedBuffer y(PlaneBytes(kH, kW, c.yStride)), uv(PlaneBytes(kH / 2, kW, c.uvStride)),
            v(PlaneBytes(kH / 2, kW, c.uvStride));
        ASSERT_TRUE(y.ok() && uv.ok() && v.ok());
        FillRandom(y, seed++);
        FillRandom(uv, seed++);
        FillRandom(v, seed++);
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
        const std::string got = TakeDump(c.yStride);
        ASSERT_EQ(c.fileBytes, got.size());
        std::string want = ExpectedDumpBytes(y.data(), kH, kW, c.yStride, (size_t)kH * c.yStride);
        const size_t chromaBytes = (size_t)kH * c.uvStride / (c.format < 2 ? 2 : 4);
        want += ExpectedDumpBytes(uv.data(), kH / 2, kW, c.uvStride, chromaBytes);
        if (c.format >= 2 && c.withV) want += ExpectedDumpBytes(v.data(), kH / 2, kW, c.uvStride, chromaBytes);
        EXPECT_EQ(want, got);

        // Luma: rows 0 .. 46 are the host's whole rows; row 47 its 64 pixels, then zeros.
        const size_t ys = (size_t)c.yStride;
        for (int r = 0; r < kH - 1; ++r)
            ASSERT_EQ(0, memcmp(got.data() + r * ys, y.data() + r * ys, ys)) << "luma row " << r;
        const char* last = got.data() + (kH - 1) * ys;
        EXPECT_EQ(0, memcmp(last, y.data() + (kH - 1) * ys, kW));
        EXPECT_EQ(std::string(ys - kW, '\0'), std::string(last + kW, ys - kW));

        const size_t us = (size_t)c.uvStride;
        const char* chroma = got.data() + kH * ys;
        if (c.format < 2) {
            // 24 chroma rows: 0 .. 22 whole, row 23 its width and then zeros.
            for (int r = 0; r < kH / 2 - 1; ++r)
                ASSERT_EQ(0, memcmp(chroma + r * us, uv.data() + r * us, us)) << "chroma row " << r;
            const char* cl = chroma + (kH / 2 - 1) * us;
            EXPECT_EQ(0, memcmp(cl, uv.data() + (kH / 2 - 1) * us, kW));
            EXPECT_EQ(std::string(us - kW, '\0'), std::string(cl + kW, us - kW));
        } else {
            // A quarter of 48 rows of the chroma stride: the first 12 whole rows of pUV, then of pV.
            EXPECT_EQ(0, memcmp(chroma, uv.data(), 12 * us));
            if (c.withV) {
                EXPECT_EQ(0, memcmp(chroma + 12 * us, v.data(), 12 * us));
            }
        }
        if (c.yStride == kW && c.uvStride == kW) {
            // Compact planes: the luma plane, then the chroma memory from its start, as they lie.
            std::string mem((const char*)y.data(), (size_t)kW * kH);
            if (c.format < 2) {
                mem.append((const char*)uv.data(), (size_t)kW * kH / 2);
            } else {
                mem.append((const char*)uv.data(), (size_t)kW * kH / 4);
                mem.append((const char*)v.data(), (size_t)kW * kH / 4);
            }
            EXPECT_EQ(mem, got);
        }
    }
}

// Small planes where a chroma block runs past the host's chroma rows: an odd height (one chroma
// row, a half block of 1.5 rows) and a height of 2 with a chroma stride above twice the width
// (a quarter block longer than the one row's width). Bytes past the last row's width are zeros
// and nothing past it is read; each plane ends at an unmapped page.
TEST_F(HdrOutputDump, ChromaBlockPastTheRows) {
    struct Case {
        const char* what;
        uint32_t format;
        int w, h, yStride, uvStride;
        size_t fileBytes;  // by hand
    };
    const Case cases[] = {
        // Y 3 x 8 = 24 (no padding); chroma half of 3 x 12 = 18 bytes: 8 of the one row, 10 zeros.
        {"odd height", 1, 8, 3, 8, 12, 24 + 18},
        // Y 2 x 24 = 48 (row 1: 8 pixels, 16 zeros); chroma quarters of 2 x 40 = 20 bytes each:
        // 8 of the one row, 12 zeros.
        {"short and wide", 2, 8, 2, 24, 40, 48 + 20 + 20},
    };
    uint32_t seed = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        GuardedBuffer y(PlaneBytes(c.h, c.w, c.yStride)), uv(PlaneBytes(c.h / 2, c.w, c.uvStride)),
            v(PlaneBytes(c.h / 2, c.w, c.uvStride));
        ASSERT_TRUE(y.ok() && uv.ok() && v.ok());
        FillRandom(y, seed++);
        FillRandom(uv, seed++);
        FillRandom(v, seed++);
        XlqHdrImage out;
        memset(&out, 0, sizeof(out));
        out.nFormat = c.format;
        out.nWidth = c.w;
        out.nHeight = c.h;
        out.pY = y.data();
        out.pUV = uv.data();
        out.pV = v.data();
        out.nYStride = c.yStride;
        out.nUVStride = c.uvStride;
        DumpOutputImage(&out, m_DumpPath, 7);
        const std::string file = dumps_.File("7_xlq_hdrgain_output_" + std::to_string(c.w) + "x" +
                                             std::to_string(c.h) + "x" + std::to_string(c.yStride) + ".yuv");
        const std::string got = ReadText(file);
        unlink(file.c_str());
        ASSERT_EQ(c.fileBytes, got.size());
        std::string want = ExpectedDumpBytes(y.data(), c.h, c.w, c.yStride, (size_t)c.h * c.yStride);
        const size_t chromaBytes = (size_t)c.h * c.uvStride / (c.format < 2 ? 2 : 4);
        want += ExpectedDumpBytes(uv.data(), c.h / 2, c.w, c.uvStride, chromaBytes);
        if (c.format >= 2) want += ExpectedDumpBytes(v.data(), c.h / 2, c.w, c.uvStride, chromaBytes);
        EXPECT_EQ(want, got);
    }
}

// ---------------------------------------------------------------- dumps to names that are not files

// Three 64 x 48 frames (EV -2, 0, +2) rendered with the parameter text into output planes of
// exactly their size, on a thread of its own with the working folder `work` (the driver's
// dumps are written relative to it). Returns the render's result (99 when it did not return:
// the FIFO's blocked writer is then released so that the suite goes on), the output bytes in
// *bytes.
int RenderBracketIn(const std::string& work, const std::string& cfg, const std::string& fifo,
                    std::vector<uint8_t>* bytes) {
    XlqHdrInitParam p = InitRecord(cfg);
    if (xlqHdrInit(&p) != 0) return -100;
    std::vector<std::unique_ptr<GuardedBuffer>> planes;
    for (int i = 0; i < 3; ++i) {
        planes.emplace_back(new GuardedBuffer(PlaneBytes(kH, kW, kW)));
        planes.emplace_back(new GuardedBuffer(PlaneBytes(kH / 2, kW, kW)));
    }
    for (int i = 0; i < 3; ++i) {
        // A ramp brightened by the exposure, so that the three frames differ.
        for (size_t k = 0; k < planes[2 * i]->size(); ++k)
            planes[2 * i]->data()[k] = (uint8_t)std::min<size_t>(255, (k % kW) * 2 + (k / kW) + 60 * (size_t)i);
        memset(planes[2 * i + 1]->data(), 128, planes[2 * i + 1]->size());
        XlqHdrImage in = apitest::PlaneRecord(kW, kH, planes[2 * i]->data(), planes[2 * i + 1]->data(), 2 * i - 2);
        in.nFormat = 1;
        if (xlqHdrAddFrame(i, &in) != 0) return -101;
    }
    GuardedBuffer y(PlaneBytes(kH, kW, kW)), uv(PlaneBytes(kH / 2, kW, kW));
    XlqHdrImage out = apitest::PlaneRecord(kW, kH, y.data(), uv.data());
    out.nFormat = 1;
    apitest::BracketRequest request;
    int rc = 99;
    {
        xlqtest::WorkingDir in(work);
        if (!in.ok()) return -102;
        const bool returned = hostile::ReturnsWithoutHanging([&] { return xlqHdrRender(&request.rr, &out); }, &rc,
                                                             [fifo] { hostile::ReleaseFifoWriter(fifo.c_str()); });
        if (!returned) return 99;
    }
    bytes->assign(y.data(), y.data() + y.size());
    bytes->insert(bytes->end(), uv.data(), uv.data() + uv.size());
    xlqHdrUninit();
    return rc;
}

// With the flow's dumps on, a FIFO at the name of one dump (the driver's first input picture)
// is skipped with a line that says why; the render neither blocks (with no reader the open
// would wait for ever, holding the API lock) nor fails, and its picture is the one rendered
// without dumps. With a reader waiting on the FIFO nothing is written into it. The FIFO stays.
TEST(HdrDumpPaths, AFifoAtADumpNameIsSkipped) {
    ScratchDir work;
    ASSERT_EQ(0, mkdir(work.File("Dump").c_str(), 0700));
    const std::string fifo = work.File("Dump/Input_0_opt.bmp");
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    const std::string plain = work.File("plain.txt"), dumping = work.File("dumping.txt");
    WriteText(plain, WithValue(DefaultParamText(), "bDebugDumpEnable", 0));
    WriteText(dumping, WithValue(DefaultParamText(), "bDebugDumpEnable", 1));

    std::vector<uint8_t> want;
    ASSERT_EQ(0, RenderBracketIn(work.Path(), plain, fifo, &want));
    ASSERT_EQ((size_t)kW * kH * 3 / 2, want.size());
    for (bool withReader : {false, true}) {
        SCOPED_TRACE(withReader ? "a reader waits on the FIFO" : "no reader");
        const int reader = withReader ? open(fifo.c_str(), O_RDONLY | O_NONBLOCK) : -1;
        if (withReader) {
            ASSERT_GE(reader, 0);
        }
        std::vector<uint8_t> got;
        testing::internal::CaptureStdout();
        const int rc = RenderBracketIn(work.Path(), dumping, fifo, &got);
        const std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_EQ(0, rc) << "99: the render blocked on the FIFO";
        EXPECT_EQ(want, got);
        EXPECT_NE(std::string::npos, printed.find("Dump file Dump/Input_0_opt.bmp is not a regular file, skipped"))
            << printed.substr(0, 2000);
        if (withReader) {
            int pending = -1;
            EXPECT_EQ(0, ioctl(reader, FIONREAD, &pending));
            EXPECT_EQ(0, pending) << "the dump was written into the FIFO";
            close(reader);
        }
        struct stat st;
        ASSERT_EQ(0, stat(fifo.c_str(), &st));
        EXPECT_TRUE(S_ISFIFO(st.st_mode));
        // The dump beside it was written: the switch was on.
        EXPECT_EQ(0, access(work.File("Dump/Input_1_opt.bmp").c_str(), F_OK));
        ASSERT_EQ(0, unlink(work.File("Dump/Input_1_opt.bmp").c_str()));
        ExpectPoolReleased();
    }
}
}  // namespace

// Hostile input off the main path of the scene detector: configuration names that are not
// regular files (a FIFO, a device that never ends, a directory), a first word that never
// ends, and the input dump of a host plane whose last row abuts an unmapped page.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "SceneTestUtil.h"
#include "scene/SceneState.h"
#include "scene/XlqHdrDetect.h"
#include "tests/HostileInput.h"

using namespace scenetest;

namespace {

class SceneHostile : public ::testing::Test {
protected:
    void SetUp() override {
        PlatformPropertyClearAll();
        xlqscene::m_strDumpPath[0] = '\0';
        fifo_ = dir_.file("fifo");
        ASSERT_EQ(0, mkfifo(fifo_.c_str(), 0600));
        sub_ = dir_.file("subdir");
        ASSERT_EQ(0, mkdir(sub_.c_str(), 0700));
    }
    void TearDown() override {
        for (int h = 0; h < 2; ++h)
            if (xlqscene::gHandleTable.slots[h]) xlqHdrDetectUninit(h);
        EXPECT_EQ(xlqscene::gHandleTable.m_nInitCount, 0);
        PlatformPropertyClearAll();
    }
    // xlqHdrDetectInit on its own thread, with a FIFO reader woken should the call block.
    int InitGuarded(const std::string& path, int* handle) {
        XLQHDRDetectInitParam p;
        memset(&p, 0, sizeof(p));
        p.path = path.c_str();
        p.processType = 0;
        int rc = 99;
        const std::string fifo = fifo_;
        testing::internal::CaptureStdout();
        const bool returned = hostile::ReturnsWithoutHanging([&p, handle] { return xlqHdrDetectInit(&p, handle); },
                                                             &rc, [fifo] { hostile::WakeFifoReader(fifo.c_str()); });
        lastStdout_ = testing::internal::GetCapturedStdout();
        EXPECT_TRUE(returned) << "xlqHdrDetectInit did not return for " << path;
        return rc;
    }
    int OpenText(const std::string& text, int* handle) {
        const std::string path = dir_.file("cfg" + std::to_string(files_++) + ".txt");
        WriteText(path, text);
        return InitGuarded(path, handle);
    }
    TempDir dir_;
    std::string fifo_, sub_, lastStdout_;
    int files_ = 0;
};

// A configuration name that is not a regular file is refused like an unreadable one, and the
// slot it reserved is free again.
TEST_F(SceneHostile, ConfigurationThatIsNotARegularFile) {
    struct Case {
        std::string path;
        const char* printed;
    } cases[] = {{fifo_, "is not a regular file"}, {"/dev/zero", "is not a regular file"}, {sub_, "is a directory"}};
    for (const Case& c : cases) {
        int h = -7;
        EXPECT_EQ(-1, InitGuarded(c.path, &h)) << c.path;
        EXPECT_NE(lastStdout_.find(c.path + " " + c.printed), std::string::npos) << lastStdout_;
        EXPECT_EQ(xlqscene::gHandleTable.m_nInitCount, 0) << c.path;
    }
}

// A refused configuration leaves a live handle alone: it still works and closes.
TEST_F(SceneHostile, RefusalBesideALiveHandle) {
    int live = -1;
    ASSERT_EQ(0, OpenText(ConfigText(), &live));
    int other = -1;
    EXPECT_EQ(-1, InitGuarded("/dev/zero", &other));
    EXPECT_EQ(-1, InitGuarded(fifo_, &other));
    EXPECT_EQ(xlqscene::gHandleTable.m_nInitCount, 1);
    testing::internal::CaptureStdout();
    EXPECT_EQ(0, xlqHdrDetectUninit(live));
    testing::internal::GetCapturedStdout();
}

// A first word longer than any section name ends the read at once; blank space alone is
// no configuration either.
TEST_F(SceneHostile, EndlessFirstWord) {
    int h = -1;
    EXPECT_EQ(-1, OpenText(std::string(1 << 20, 'x'), &h));
    EXPECT_EQ(-1, OpenText(std::string(1 << 20, ' ') + ConfigText(), &h));
    // Blank space of an ordinary length before the text is still read past.
    EXPECT_EQ(0, OpenText("\n\n  \t" + ConfigText(), &h));
}

// The dump holds `height` rows of `stride` bytes, the layout its name gives: every row as
// the host holds it, and after the last row's pixels (padding the host need not own) zeros.
// The plane's last pixel abuts an unmapped page, so reading past it faults. The folder is
// the one the configuration names.
TEST_F(SceneHostile, DumpWritesWholeRowsWithoutReadingPastThePlane) {
    TempDir out;
    Container box;
    box.AddText(PadToBlocks(ConfigText() + "\n\nDumpPath=" + out.path() + ";\n"));
    box.Layout();
    const std::string cfg = dir_.file("box.bin");
    WriteBytes(cfg, box.Bytes());
    int h = -1;
    ASSERT_EQ(0, InitGuarded(cfg, &h));
    ASSERT_STREQ(xlqscene::m_strDumpPath, out.path().c_str());
    PlatformPropertySet("debug.xlqdetect.preview.dumpyuv", "1");
    const int page = static_cast<int>(sysconf(_SC_PAGESIZE));
    struct Case {
        int w, hgt, stride;
    } cases[] = {
        {40, 30, 40},            // compact: the plane's memory as it lies
        {40, 30, 64},            // padded
        {37, 7, 38},             // odd width, one byte of padding
        {16, 3, page + 16},      // the last row's padding is a whole page and more
        {8, 1, 24},              // one row: only pixels and zeros
        {1, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.hgt) + " stride " + std::to_string(c.stride));
        hostile::GuardedBuffer plane(hostile::PlaneBytes(c.hgt, c.w, c.stride));
        ASSERT_TRUE(plane.ok());
        for (size_t i = 0; i < plane.size(); ++i) plane.data()[i] = static_cast<uint8_t>(i * 7 + 3);
        XLQHDRDetectInput in = MakeInput(c.w, c.hgt, plane.data());
        in.stride = c.stride;
        testing::internal::CaptureStdout();
        xlqHdrDetectDump(h, &in, nullptr, nullptr, 0);
        testing::internal::GetCapturedStdout();
        const std::vector<std::string> files = out.list();
        ASSERT_EQ(files.size(), 1u);
        const std::string size = "_input_" + std::to_string(c.w) + "x" + std::to_string(c.hgt) + "x" +
                                 std::to_string(c.stride) + "_";
        EXPECT_NE(files[0].find(size), std::string::npos) << files[0];
        const std::vector<uint8_t> got = ReadBytes(out.file(files[0]));
        ASSERT_EQ(got.size(), static_cast<size_t>(c.hgt) * static_cast<size_t>(c.stride));
        for (int r = 0; r < c.hgt; ++r) {
            const size_t at = static_cast<size_t>(r) * static_cast<size_t>(c.stride);
            const bool last = r == c.hgt - 1;
            for (int x = 0; x < c.stride; ++x) {
                const uint8_t want = last && x >= c.w ? 0 : plane.data()[at + x];
                if (got[at + x] != want) {
                    ADD_FAILURE() << "row " << r << " byte " << x << ": " << int(got[at + x]) << " != " << int(want);
                    break;
                }
            }
        }
        if (c.stride == c.w) {
            EXPECT_EQ(got, std::vector<uint8_t>(plane.data(), plane.data() + plane.size()));
        }
        ASSERT_EQ(0, unlink(out.file(files[0]).c_str()));
    }
}

// The dump's name carries the millisecond tick of the call. FIFOs are made under every name
// the call can give for the next few seconds, so the dump meets one (a call that comes later
// than that writes a regular file and the attempt is made again). The FIFO is skipped with a
// line that says why, the call returns at once (with no reader the open or the writes would
// wait for ever) and no file is written.
TEST_F(SceneHostile, DumpToAFifoIsSkipped) {
    int h = -1;
    ASSERT_EQ(0, OpenText(ConfigText(), &h));
    PlatformPropertySet("debug.xlqdetect.preview.dumpyuv", "1");
    // More bytes than a pipe holds (64 KiB): an open for update does not wait for a reader,
    // but the writes would then stall.
    std::vector<uint8_t> plane(400 * 300, 77);
    XLQHDRDetectInput in = MakeInput(400, 300, plane.data());
    // The part of the name after the tick, from a dump into a plain folder.
    std::string rest;
    {
        TempDir plain;
        testing::internal::CaptureStdout();
        xlqHdrDetectDump(h, &in, nullptr, plain.path().c_str(), 0);
        testing::internal::GetCapturedStdout();
        const std::vector<std::string> files = plain.list();
        ASSERT_EQ(files.size(), 1u);
        const size_t cut = files[0].find('_');
        ASSERT_NE(cut, std::string::npos);
        rest = files[0].substr(cut);
    }
    const int kWindowMs = 4000;
    bool met = false;
    for (int attempt = 0; attempt < 10 && !met; ++attempt) {
        TempDir out;
        struct timeval tv;
        gettimeofday(&tv, nullptr);
        const long long first = static_cast<long long>(tv.tv_sec) * 1000 + tv.tv_usec / 1000 - 1;
        std::vector<std::string> fifos;
        for (long long t = first; t < first + kWindowMs; ++t) {
            fifos.push_back(out.file(std::to_string(t) + rest));
            ASSERT_EQ(0, mkfifo(fifos.back().c_str(), 0600));
        }
        int rc = 0;
        testing::internal::CaptureStdout();
        const bool returned = hostile::ReturnsWithoutHanging(
            [&] {
                xlqHdrDetectDump(h, &in, nullptr, out.path().c_str(), 0);
                return 0;
            },
            &rc,
            [fifos] {
                for (const std::string& f : fifos) hostile::ReleaseFifoWriter(f.c_str());
            });
        const std::string printed = testing::internal::GetCapturedStdout();
        ASSERT_TRUE(returned) << "xlqHdrDetectDump blocked on a FIFO";
        const std::vector<std::string> names = out.list();
        if (names.size() != fifos.size()) continue;  // the call came after the window: a plain file
        met = true;
        EXPECT_NE(printed.find(" is not a regular file, skipped"), std::string::npos) << printed;
        for (const std::string& n : names) {
            struct stat st;
            ASSERT_EQ(0, stat(out.file(n).c_str(), &st));
            ASSERT_TRUE(S_ISFIFO(st.st_mode)) << n;
        }
    }
    EXPECT_TRUE(met) << "no dump met a FIFO";
    testing::internal::CaptureStdout();
    EXPECT_EQ(0, xlqHdrDetectUninit(h));
    testing::internal::GetCapturedStdout();
}

}  // namespace

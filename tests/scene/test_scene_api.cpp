// Exported API: handle table, configuration files and containers, frames from memory,
// input dumps and the version record.
#include <gtest/gtest.h>
#include <math.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "SceneTestUtil.h"
#include "scene/LumaThumbnail.h"
#include "scene/SceneConfig.h"
#include "scene/SceneState.h"
#include "scene/XlqHdrDetect.h"

using namespace scenetest;

namespace {

// Test fixture for the exported calls. Before each test it clears the platform properties and the
// process-wide dump folder. After each test it closes any handle still open in slots 0 or 1, so
// every test starts with an empty handle table. It keeps one temporary folder for the
// configuration files it writes, removed with them when the fixture is destroyed.
class SceneApi : public ::testing::Test {
protected:
    void SetUp() override {
        // Property switches and the dump folder live for the whole process, so one test's settings
        // would otherwise carry into the next.
        PlatformPropertyClearAll();
        xlqscene::m_strDumpPath[0] = '\0';
    }
    void TearDown() override {
        testing::internal::CaptureStdout();
        // Only slots 0 and 1 are checked because the table takes two handles; a third open is
        // refused in TwoHandlesAndAThirdRefused. Stdout is captured so the uninit prints stay out
        // of the test output.
        for (int h = 0; h < 2; ++h) {
            if (xlqscene::gHandleTable.slots[h]) xlqHdrDetectUninit(h);
        }
        testing::internal::GetCapturedStdout();
        // Once every open slot is closed the count must be zero; an init that failed but left the
        // count raised shows up here.
        EXPECT_EQ(xlqscene::gHandleTable.m_nInitCount, 0);
        PlatformPropertyClearAll();
        // The global log flag is reset so log lines switched on in one test do not reach another
        // test's capture.
        xlqscene::bGlobalLog = false;
    }

    // Writes a plain configuration file and opens a handle on it.
    int Open(const std::string& text, int processType = 0, int* handle = nullptr,
             int sensorId = 0) {
        // The counter gives every file a new name (cfg0.txt, cfg1.txt, ...), so two handles opened
        // in one test never share or overwrite a file.
        const std::string path = dir_.file("cfg" + std::to_string(files_++) + ".txt");
        WriteText(path, text);
        return OpenPath(path, processType, handle, sensorId);
    }
    // Same as Open, but for container bytes; the sensorId picks the container's directory entry.
    int OpenBytes(const std::vector<uint8_t>& bytes, int sensorId = 0, int* handle = nullptr) {
        const std::string path = dir_.file("cfg" + std::to_string(files_++) + ".bin");
        WriteBytes(path, bytes);
        return OpenPath(path, 0, handle, sensorId);
    }
    int OpenPath(const std::string& path, int processType, int* handle, int sensorId) {
        XLQHDRDetectInitParam p;
        memset(&p, 0, sizeof(p));
        p.path = path.c_str();
        p.processType = processType;
        p.sensorId = sensorId;
        // The handle starts at -7 so a value the call writes can be told apart from one it left
        // alone.
        int h = -7;
        testing::internal::CaptureStdout();
        const int rc = xlqHdrDetectInit(&p, &h);
        // The init's stdout is kept so tests can look for printed lines such as the version banner
        // or the dump folder line.
        lastStdout_ = testing::internal::GetCapturedStdout();
        if (handle) *handle = h;
        return rc;
    }
    int Detect(int handle, XLQHDRDetectInput* in, int mode, XLQHDRDetectOutput* out) {
        testing::internal::CaptureStdout();
        // The fourth argument is always null here, and stdout is kept as in OpenPath.
        const int rc = xlqHdrDetect(handle, in, mode, nullptr, out);
        lastStdout_ = testing::internal::GetCapturedStdout();
        return rc;
    }

    TempDir dir_;
    int files_ = 0;
    std::string lastStdout_;
};

// Builds a frame of 2x2 blocks taken in row-major block order: first blackPerMille/1000 of them
// are 0, then half of the rest are 255, and the remainder are 128. For 64 x 48 there are 768
// blocks; with 100 per mille, black = 76, blocks 76..421 are 255 and 422..767 are 128.
std::vector<uint8_t> SplitFrame(int w, int h, int blackPerMille) {
    const int blocks = (w / 2) * (h / 2);
    const int black = blocks * blackPerMille / 1000;
    return BlockFrame(w, h, [&](int bx, int by) -> uint8_t {
        const int i = by * (w / 2) + bx;
        return i < black ? 0 : (i < black + (blocks - black) / 2 ? 255 : 128);
    });
}

// Removes the first line "key=..." that follows a newline, keeping that line's own ending newline.
// A key on the very first line is not matched, and then the text comes back unchanged.
std::string WithoutLine(const std::string& text, const std::string& key) {
    const size_t at = text.find("\n" + key + "=");
    if (at == std::string::npos) return text;
    const size_t end = text.find('\n', at + 1);
    return text.substr(0, at) + text.substr(end);
}

}  // namespace

// The handle's output for each frame must equal, byte for byte, what a separately loaded Chdrmode
// decides from the same thumbnail and input.
TEST_F(SceneApi, MemoryFramesDecideLikeTheDecisionObject) {
    const Overrides o = {{"hdrdynamicEV", 1}, {"hdropin", 1}, {"hdrudin", 1}, {"hdrEVsequence", 1},
                         {"nNoiseLevel_0", 1024}};
    const std::string text = ConfigText(o);
    int h = -1;
    ASSERT_EQ(Open(text, 0, &h), 0);
    EXPECT_EQ(h, 0);
    EXPECT_NE(lastStdout_.find("XLQ HdrDetect Alg Version 2.0.0.11 \n"), std::string::npos);

    // The reference is loaded from the same text. Its history is cleared so it starts as empty as
    // a freshly opened handle.
    xlqscene::Chdrmode ref;
    ASSERT_TRUE(LoadText(ref, text));
    ref.ClearHistory();
    const int w = 64, hgt = 48;
    // Six frames with changing black shares and modes 1, 2 and 3, so that both sides build up the
    // same history.
    const int blacks[] = {100, 400, 50, 0, 300, 600};
    const int modes[] = {1, 2, 1, 1, 2, 3};
    for (int f = 0; f < 6; ++f) {
        std::vector<uint8_t> frame = SplitFrame(w, hgt, blacks[f]);
        XLQHDRDetectInput in = MakeInput(w, hgt, frame.data(), 400, 2.0f);
        XLQHDRDetectOutput out;
        memset(&out, 0, sizeof(out));
        ASSERT_EQ(Detect(h, &in, modes[f], &out), 0);

        ref.m_nFrameWidth = w;
        ref.m_nFrameHeight = hgt;
        ASSERT_TRUE(xlqscene::PrepareThumbnail(&ref));
        // Each 2x2 block of a SplitFrame holds a single value, so its top-left pixel equals the
        // rounded block mean the library computes for its own thumbnail.
        for (int y = 0; y < hgt / 2; ++y)
            for (int x = 0; x < w / 2; ++x) ref.m_pThumbnail[y * (w / 2) + x] = frame[2 * y * w + 2 * x];
        XLQHDRDetectOutput expect;
        memset(&expect, 0, sizeof(expect));
        testing::internal::CaptureStdout();
        ref.Decide(in, modes[f], &expect);
        testing::internal::GetCapturedStdout();
        // Both outputs were zeroed with memset before use, so the padding matches too and a
        // whole-struct memcmp is meaningful.
        EXPECT_EQ(memcmp(&out, &expect, sizeof(out)), 0) << "frame " << f;
    }
}

TEST_F(SceneApi, TwoHandlesAndAThirdRefused) {
    const std::string text = ConfigText();
    int h0 = -1, h1 = -1, h2 = -1;
    ASSERT_EQ(Open(text, 0, &h0), 0);
    ASSERT_EQ(Open(text, 0, &h1), 0);
    EXPECT_EQ(h0, 0);
    EXPECT_EQ(h1, 1);
    // With both slots taken, a third open returns -1 and the count stays at 2.
    EXPECT_EQ(Open(text, 0, &h2), -1);
    EXPECT_EQ(xlqscene::gHandleTable.m_nInitCount, 2);

    std::vector<uint8_t> frame = SplitFrame(32, 32, 500);
    for (int h : {0, 1}) {
        XLQHDRDetectInput in = MakeInput(32, 32, frame.data());
        XLQHDRDetectOutput out;
        EXPECT_EQ(Detect(h, &in, 1, &out), 0);
    }
    // Slot 0 is reused after it was closed.
    EXPECT_EQ(xlqHdrDetectUninit(0), 0);
    // A slot that is already closed cannot be closed again.
    EXPECT_EQ(xlqHdrDetectUninit(0), -1);
    ASSERT_EQ(Open(text, 0, &h2), 0);
    // Slot 1 is still open, so the reopened handle can only take slot 0.
    EXPECT_EQ(h2, 0);
    // A handle number outside the table is refused.
    EXPECT_EQ(xlqHdrDetectUninit(7), -1);
}

TEST_F(SceneApi, VersionRecordSurvivesUninit) {
    const XLQHDRDetectVersion* v = xlqHdrDetectVersion();
    EXPECT_EQ(v->major, 2);
    EXPECT_EQ(v->minor, 0);
    EXPECT_EQ(v->patch, 0);
    EXPECT_EQ(v->build, 11);
    EXPECT_STREQ(v->versionText, "2.0.0.11");
    EXPECT_STREQ(v->buildTime, "May 25 2022 15:59:26");
    // Before any container is opened there is no configuration version to show.
    EXPECT_EQ(v->cfgVersion, nullptr);

    Container c;
    c.version = "CFG-2024-A";
    c.AddText(PadToBlocks(ConfigText()));
    c.Layout();
    int h = -1;
    ASSERT_EQ(OpenBytes(c.Bytes(), 0, &h), 0);
    // A container's 64-byte version text is printed at init with the handle number.
    EXPECT_NE(lastStdout_.find("Handle 0 XLQ HDR Detect Cfg Version CFG-2024-A\n"), std::string::npos);
    v = xlqHdrDetectVersion();
    ASSERT_NE(v->cfgVersion, nullptr);
    // The pointer is kept past uninit to check that the text it points at stays readable after the
    // handle is gone, while new reads show none.
    const char* kept = v->cfgVersion;
    EXPECT_STREQ(kept, "CFG-2024-A");
    ASSERT_EQ(xlqHdrDetectUninit(0), 0);
    EXPECT_STREQ(kept, "CFG-2024-A");  // still readable
    EXPECT_EQ(xlqHdrDetectVersion()->cfgVersion, nullptr);

    // Slot 1 alone is never reported.
    ASSERT_EQ(OpenBytes(c.Bytes(), 0, &h), 0);
    // The first open took slot 0 and this one takes slot 1. Closing slot 0 leaves only slot 1,
    // whose configuration version the record does not show.
    ASSERT_EQ(OpenBytes(c.Bytes(), 0, &h), 0);
    EXPECT_EQ(h, 1);
    ASSERT_EQ(xlqHdrDetectUninit(0), 0);
    EXPECT_EQ(xlqHdrDetectVersion()->cfgVersion, nullptr);
}

// Hosts read the version record from any thread while another thread opens and closes
// handle 0. A record, once returned, never changes: what a reader saw in it is still there
// at the end. Also run under ThreadSanitizer (label tsan).
TEST_F(SceneApi, VersionRecordWhileHandleZeroReopens) {
    const std::string names[2] = {"CFG-A", "CFG-B"};
    std::string paths[2];
    // The two containers differ only in their version text, so a reader can tell which open it
    // saw.
    for (int k = 0; k < 2; ++k) {
        Container c;
        c.version = names[k];
        c.AddText(PadToBlocks(ConfigText()));
        c.Layout();
        paths[k] = dir_.file("box" + std::to_string(k) + ".bin");
        WriteBytes(paths[k], c.Bytes());
    }
    // One entry for each distinct record pointer a reader got, together with the text it read from
    // that record at that moment.
    struct Seen {
        const XLQHDRDetectVersion* record;
        std::string cfg;  // "(null)" for none
    };
    auto describe = [](const XLQHDRDetectVersion* v) {
        return v->cfgVersion ? std::string(v->cfgVersion) : std::string("(null)");
    };
    // Atomic, so the readers see the opener's end without a data race.
    std::atomic<bool> done{false};
    std::vector<Seen> seen[2];
    int opened = 0;
    testing::internal::CaptureStdout();
    // Twenty-four rounds alternate between CFG-A and CFG-B, each opening and then closing handle
    // 0. opened counts the rounds that got handle 0.
    std::thread opener([&] {
        for (int i = 0; i < 24; ++i) {
            XLQHDRDetectInitParam p;
            memset(&p, 0, sizeof(p));
            p.path = paths[i % 2].c_str();
            int h = -1;
            if (xlqHdrDetectInit(&p, &h) == 0 && h == 0) ++opened;
            xlqHdrDetectUninit(0);
        }
        done = true;
    });
    // A do-while, so each reader reads at least once even when the opener finished before it
    // started.
    auto reader = [&](int k) {
        const XLQHDRDetectVersion* last = nullptr;
        do {
            const XLQHDRDetectVersion* v = xlqHdrDetectVersion();
            const bool fieldsOk = v->major == 2 && v->minor == 0 && v->patch == 0 && v->build == 11 &&
                                  strcmp(v->versionText, "2.0.0.11") == 0 &&
                                  strcmp(v->buildTime, "May 25 2022 15:59:26") == 0;
            const std::string cfg = describe(v);
            // The fixed fields must always match the library version, and the configuration text
            // can only be none or one of the two names.
            if (!fieldsOk || (cfg != "(null)" && cfg != names[0] && cfg != names[1])) {
                ADD_FAILURE() << "reader " << k << " read " << cfg;
                break;
            }
            // Only pointer changes are recorded, so the list stays short while the loop spins.
            if (v != last) seen[k].push_back({v, cfg});
            last = v;
        } while (!done);
    };
    std::thread r0(reader, 0), r1(reader, 1);
    opener.join();
    r0.join();
    r1.join();
    testing::internal::GetCapturedStdout();
    // Each round closes handle 0 before the next one opens, so all 24 rounds must get handle 0.
    EXPECT_EQ(opened, 24);
    for (int k = 0; k < 2; ++k) {
        // Every record is read again after all threads have joined. It must still hold the text
        // the reader saw in it.
        for (const Seen& s : seen[k]) EXPECT_EQ(describe(s.record), s.cfg) << "reader " << k;
    }

    // The same on one thread, in a fixed order.
    int h = -1;
    ASSERT_EQ(OpenPath(paths[0], 0, &h, 0), 0);
    const XLQHDRDetectVersion* a = xlqHdrDetectVersion();
    ASSERT_EQ(xlqHdrDetectUninit(0), 0);
    const XLQHDRDetectVersion* none = xlqHdrDetectVersion();
    ASSERT_EQ(OpenPath(paths[1], 0, &h, 0), 0);
    const XLQHDRDetectVersion* b = xlqHdrDetectVersion();
    // The record taken while CFG-A was open still says CFG-A after closing and reopening on CFG-B,
    // so later opens never change an earlier record.
    EXPECT_EQ(describe(a), "CFG-A");
    EXPECT_EQ(describe(none), "(null)");
    EXPECT_EQ(describe(b), "CFG-B");
}

// With two container blocks, sensorId picks the block: sensor 0 gets hdropin 3 and sensor 1 gets
// hdropin 9.
TEST_F(SceneApi, ContainerBlocksPerSensorAndDumpPath) {
    Container c;
    c.version = "two sensors";
    // The DumpPath item follows the parameter text in the same enciphered block.
    c.AddText(PadToBlocks(ConfigText({{"hdropin", 3}}) + "\n\nDumpPath=/data/scene/dump;\n"));
    c.AddText(PadToBlocks(ConfigText({{"hdropin", 9}})));
    c.Layout();
    int h = -1;
    ASSERT_EQ(OpenBytes(c.Bytes(), 0, &h), 0);
    EXPECT_EQ(xlqscene::gHandleTable.slots[h]->hdropin, 3);
    // hdrnum 10 comes from ConfigText's defaults.
    EXPECT_EQ(xlqscene::gHandleTable.slots[h]->hdrnum, 10);
    EXPECT_STREQ(xlqscene::m_strDumpPath, "/data/scene/dump");
    EXPECT_NE(lastStdout_.find("m_strDumpPath = /data/scene/dump \n"), std::string::npos);

    // The second block has no DumpPath: the directory stays, and the line shows the one kept.
    ASSERT_EQ(OpenBytes(c.Bytes(), 1, &h), 0);
    // Sensor 1 reads the second directory entry.
    EXPECT_EQ(xlqscene::gHandleTable.slots[h]->hdropin, 9);
    EXPECT_STREQ(xlqscene::m_strDumpPath, "/data/scene/dump");
    // The second block has no DumpPath, so "not found" is printed, yet the folder line still shows
    // the one kept from the first open.
    EXPECT_NE(lastStdout_.find("not found"), std::string::npos);
    EXPECT_NE(lastStdout_.find("m_strDumpPath = /data/scene/dump \n"), std::string::npos) << lastStdout_;
    // "not found" comes first, then the folder line.
    EXPECT_LT(lastStdout_.find("not found"), lastStdout_.find("m_strDumpPath = "));
}

// The dump folder is taken as soon as the container's block is deciphered: an
// initialisation that fails later (its text does not load) leaves the folder set, one that
// fails earlier leaves the folder it found. With no folder ever named the line is empty.
TEST_F(SceneApi, DumpPathOfAnInitThatFailsAfterReadingIt) {
    // Tail appended to a block to name a dump folder.
    const std::string tail = "\n\nDumpPath=/data/failed/init;\n";
    struct Case {
        const char* what;
        std::string text;  // block of sensor 0
        int sensorId;
        int processType;
        int rc;
        const char* folderAfter;  // m_strDumpPath after the call, starting from "/kept"
        const char* printed;      // the folder line, or null when none is printed
    } cases[] = {
        {"text that does not load", PadToBlocks("Chdrmodeday\n" + ConfigText() + tail), 0, 0, -1,
         "/data/failed/init", "m_strDumpPath = /data/failed/init \n"},
        {"value out of range", PadToBlocks(ConfigText({}) + tail), 0, 0, -1, "/data/failed/init",
         "m_strDumpPath = /data/failed/init \n"},
        {"no folder in a text that does not load", PadToBlocks("Chdrmodeday\n" + ConfigText()), 0, 0,
         -1, "/kept", "m_strDumpPath = /kept \n"},
        {"block of a sensor the container lacks", PadToBlocks(ConfigText() + tail), 1, 0, -1, "/kept",
         nullptr},
        {"processType refused", PadToBlocks(ConfigText() + tail), 0, 2, -1, "/kept", nullptr},
        {"success", PadToBlocks(ConfigText() + tail), 0, 0, 0, "/data/failed/init",
         "m_strDumpPath = /data/failed/init \n"},
    };
    // An out-of-range value fails the string load after the folder was read.
    cases[1].text = PadToBlocks(ConfigText() + tail);
    // The case's placeholder text is replaced: hdrnum=10; (10 characters) becomes hdrnum=99;, a
    // value the string load refuses after the folder was taken.
    const size_t at = cases[1].text.find("hdrnum=10;");
    ASSERT_NE(at, std::string::npos);
    cases[1].text.replace(at, 10, "hdrnum=99;");

    for (const Case& c : cases) {
        // Each case starts from "/kept", so a case that never reaches the folder can be seen to
        // leave it alone.
        snprintf(xlqscene::m_strDumpPath, sizeof(xlqscene::m_strDumpPath), "%s", "/kept");
        Container box;
        box.AddText(c.text);
        box.Layout();
        const std::string path = dir_.file("box" + std::to_string(files_++) + ".bin");
        WriteBytes(path, box.Bytes());
        int h = -1;
        const int rc = OpenPath(path, c.processType, &h, c.sensorId);
        EXPECT_EQ(rc, c.rc) << c.what;
        EXPECT_STREQ(xlqscene::m_strDumpPath, c.folderAfter) << c.what;
        if (c.printed != nullptr) {
            EXPECT_NE(lastStdout_.find(c.printed), std::string::npos) << c.what << "\n" << lastStdout_;
        } else {
            EXPECT_EQ(lastStdout_.find("m_strDumpPath = "), std::string::npos) << c.what;
        }
        // Only a successful init holds a slot to close. Failed ones must leave the table empty, as
        // the next two checks require.
        if (rc == 0) {
            ASSERT_EQ(xlqHdrDetectUninit(h), 0);
        }
        EXPECT_EQ(xlqscene::gHandleTable.m_nInitCount, 0) << c.what;
        EXPECT_EQ(xlqscene::gHandleTable.slots[0], nullptr) << c.what;
    }

    // No folder ever named: the line carries the empty folder.
    xlqscene::m_strDumpPath[0] = '\0';
    Container bare;
    bare.AddText(PadToBlocks(ConfigText()));
    bare.Layout();
    int h = -1;
    ASSERT_EQ(OpenBytes(bare.Bytes(), 0, &h), 0);
    EXPECT_NE(lastStdout_.find("not foundm_strDumpPath =  \n"), std::string::npos) << lastStdout_;
}

TEST_F(SceneApi, ContainerBlockWithATailShorterThanACipherBlock) {
    // The tail after the last whole block stays unwritten (zero): here it holds only
    // the end of the last item line, which the loader has already read.
    std::string text = ConfigText({{"hdropin", 4}});
    while (text.size() % 8 != 5) text += "\n";
    Container c;
    c.AddText(text);
    c.Layout();
    int h = -1;
    ASSERT_EQ(OpenBytes(c.Bytes(), 0, &h), 0);
    EXPECT_EQ(xlqscene::gHandleTable.slots[h]->hdropin, 4);
    // The stored text length is the full block length, tail included, and the text ends with a
    // terminator right after it.
    EXPECT_EQ(xlqscene::gHandleTable.slots[h]->m_nCfgTextLen, static_cast<int>(text.size()));
    EXPECT_EQ(xlqscene::gHandleTable.slots[h]->m_pCfgText[text.size()], '\0');
}

// Each case edits the directory of a freshly laid-out, single-block container and must be refused
// without leaving a slot or count behind.
TEST_F(SceneApi, MalformedContainersAreRefused) {
    const std::string good = PadToBlocks(ConfigText());
    struct Case {
        const char* what;
        int sensorId;
        void (*edit)(Container&);
    } cases[] = {
        {"sensor beyond the directory", 1, [](Container&) {}},
        {"negative sensor", -1, [](Container&) {}},
        {"block beyond the payload", 0, [](Container& c) { c.directory[0].length += 8; }},
        {"negative offset", 0, [](Container& c) { c.directory[0].offset = -8; }},
        {"negative length", 0, [](Container& c) { c.directory[0].length = -1; }},
        {"offset overflow", 0, [](Container& c) { c.directory[0].offset = 0x7FFFFFF0; }},
        {"block shorter than a cipher block", 0, [](Container& c) { c.directory[0].length = 4; }},
        {"block that does not decipher to a section", 0, [](Container& c) { c.directory[0].offset += 8; c.directory[0].length -= 8; }},
    };
    for (const auto& cs : cases) {
        Container c;
        c.AddText(good);
        c.Layout();
        cs.edit(c);
        int h = -1;
        EXPECT_EQ(OpenBytes(c.Bytes(), cs.sensorId, &h), -1) << cs.what;
        EXPECT_EQ(xlqscene::gHandleTable.m_nInitCount, 0) << cs.what;
        EXPECT_EQ(xlqscene::gHandleTable.slots[0], nullptr) << cs.what;
    }
    // A header cut short after the magic, and an empty payload.
    EXPECT_EQ(OpenBytes({4, 5, 6, 7, 'v', '1'}), -1);
    // 68 bytes: the 4-byte magic and the 64-byte version text, with no payload at all.
    std::vector<uint8_t> headerOnly(68, 0);
    headerOnly[0] = 4, headerOnly[1] = 5, headerOnly[2] = 6, headerOnly[3] = 7;
    EXPECT_EQ(OpenBytes(headerOnly), -1);
    // After all that the first slot is free again.
    Container ok;
    ok.AddText(good);
    ok.Layout();
    int h = -1;
    // After every refusal, slot 0 is free and is handed out again.
    EXPECT_EQ(OpenBytes(ok.Bytes(), 0, &h), 0);
    EXPECT_EQ(h, 0);
}

TEST_F(SceneApi, PlainFileAndInitRecordFailures) {
    // With the log switch on, info lines at priority 4 are logged as well.
    PlatformPropertySet("debug.xlqalg.log.enable", "1");
    LogCapture log;
    int h = -1;
    // The extra leading section line makes the plain file fail to load.
    EXPECT_EQ(Open("Chdrmodeday\n" + ConfigText()), -1);
    EXPECT_TRUE(log.Contains("LoadParameterFile"));
    EXPECT_EQ(Open(ConfigText(), 2, &h), -1);
    // Lines read "priority/tag: message" as LogCapture's hook formats them.
    EXPECT_TRUE(log.Contains("4/QuorvaneDetect: Error: processType not proper"));
    EXPECT_EQ(OpenPath(dir_.file("missing.txt"), 0, &h, 0), -1);
    EXPECT_TRUE(log.Contains("Can not open hdr parameter file :" + dir_.file("missing.txt")));
    // A null parameter block, a null handle pointer and a zeroed block with a null path are each
    // refused, and the count stays zero.
    EXPECT_EQ(xlqHdrDetectInit(nullptr, &h), -1);
    XLQHDRDetectInitParam p;
    memset(&p, 0, sizeof(p));
    EXPECT_EQ(xlqHdrDetectInit(&p, nullptr), -1);
    EXPECT_EQ(xlqHdrDetectInit(&p, &h), -1);  // null path
    EXPECT_EQ(xlqscene::gHandleTable.m_nInitCount, 0);
    // The version banner is an error-priority line whatever the log switch says.
    EXPECT_TRUE(log.Contains("6/QuorvaneDetect: XLQ HdrDetect Alg Version 2.0.0.11"));
    // No line carries the container key.
    for (const auto& line : log.Lines()) EXPECT_EQ(line.find(XLQ_SCENE_DES_KEY), std::string::npos);
}

TEST_F(SceneApi, InfoLinesOnlyWithTheLogSwitch) {
    LogCapture log;
    int h = -1;
    EXPECT_EQ(Open(ConfigText(), 2, &h), -1);
    // Without the switch, no line may start with priority 4. The banner still appears at priority
    // 6.
    for (const auto& line : log.Lines()) EXPECT_NE(line.rfind("4/", 0), 0u) << line;
    EXPECT_TRUE(log.Contains("6/QuorvaneDetect: XLQ HdrDetect Alg Version 2.0.0.11"));
}

TEST_F(SceneApi, WithoutAnHdrnumLineTheWindowIsEmpty) {
    // hdropin is set to 0 here.
    const std::string full = ConfigText({{"hdropin", 0}});
    const std::string text = WithoutLine(full, "hdrnum");
    ASSERT_EQ(text.find("hdrnum="), std::string::npos);
    // A container block may leave items out; a file section must hold every line, so
    // there the hdrnum line is replaced by a second hdropin line.
    Container c;
    c.AddText(PadToBlocks(text));
    c.Layout();
    std::string file = full;
    file.replace(file.find("hdrnum=10"), 9, "hdropin=0");
    int hc = -1, hf = -1;
    ASSERT_EQ(OpenBytes(c.Bytes(), 0, &hc), 0);
    ASSERT_EQ(Open(file, 0, &hf), 0);
    std::vector<uint8_t> frame = SplitFrame(32, 32, 500);
    XLQHDRDetectInput in = MakeInput(32, 32, frame.data());
    XLQHDRDetectOutput out;
    for (int h : {hc, hf}) {
        // Both ways leave hdrnum at 0. Then three forced (mode 2) frames never give opMode 1.
        EXPECT_EQ(xlqscene::gHandleTable.slots[h]->hdrnum, 0);
        for (int f = 0; f < 3; ++f) {
            ASSERT_EQ(Detect(h, &in, 2, &out), 0);
            EXPECT_EQ(out.opMode, 0);
        }
    }
    // The same text with the line: the first forced frame is enough.
    ASSERT_EQ(xlqHdrDetectUninit(hf), 0);
    // The same settings with hdrnum 10 decide opMode 1 on the very first mode-2 frame.
    ASSERT_EQ(Open(full, 0, &hf), 0);
    ASSERT_EQ(Detect(hf, &in, 2, &out), 0);
    EXPECT_EQ(out.opMode, 1);
}

TEST_F(SceneApi, ModeZeroClearsTheFlagsAndTheList) {
    int h = -1;
    ASSERT_EQ(Open(ConfigText({{"hdrdynamicEV", 1}, {"nNoiseLevel_0", 1024}}), 0, &h), 0);
    std::vector<uint8_t> frame = SplitFrame(32, 32, 500);
    XLQHDRDetectInput in = MakeInput(32, 32, frame.data());
    XLQHDRDetectOutput out;
    memset(&out, 0, sizeof(out));
    ASSERT_EQ(Detect(h, &in, 2, &out), 0);
    // With hdrdynamicEV on, a mode-2 frame gives more than one frame in total, which the mode-0
    // call must then leave alone.
    ASSERT_GT(out.Total_Frame_Num, 1);
    const int total = out.Total_Frame_Num;
    const int ref = out.RefIdx;
    const int64_t frames = xlqscene::gHandleTable.slots[h]->m_nFrameCount;
    // Both are set to 1 so the test can see that mode 0 clears them.
    out.opMode = out.udMode = 1;
    ASSERT_EQ(Detect(h, &in, 0, &out), 0);
    EXPECT_EQ(out.opMode, 0);
    EXPECT_EQ(out.udMode, 0);
    EXPECT_EQ(out.EV_Num, 0);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(out.EV[i], 0);
    // Mode 0 keeps the caller's Total_Frame_Num and RefIdx and does not count the frame.
    EXPECT_EQ(out.Total_Frame_Num, total);
    EXPECT_EQ(out.RefIdx, ref);
    EXPECT_EQ(xlqscene::gHandleTable.slots[h]->m_nFrameCount, frames);
}

TEST_F(SceneApi, DefaultsAreWrittenBackEvenOnFailure) {
    // Slot 1 is empty, so every call fails, but the defaults are written into the input first.
    // Gain -1 becomes 1.0, exposure 0 becomes 5000000, iso 0 becomes 100, aux0 -5 becomes -1 and
    // aux1 3 is kept. A NaN or zero gain also becomes 1.0.
    XLQHDRDetectInput in = MakeInput(32, 32, nullptr, 0, -1.0f, 0);
    in.aux0 = -5;
    in.aux1 = 3;
    XLQHDRDetectOutput out;
    EXPECT_EQ(Detect(1, &in, 1, &out), -1);  // empty slot
    EXPECT_EQ(in.adrGain, 1.0f);
    EXPECT_EQ(in.exp, 5000000);
    EXPECT_EQ(in.iso, 100);
    EXPECT_EQ(in.aux0, -1);
    EXPECT_EQ(in.aux1, 3);
    in.adrGain = NAN;
    EXPECT_EQ(Detect(1, &in, 1, &out), -1);
    EXPECT_EQ(in.adrGain, 1.0f);
    in.adrGain = 0.0f;  // a gain must be above 0
    EXPECT_EQ(Detect(1, &in, 1, &out), -1);
    EXPECT_EQ(in.adrGain, 1.0f);
}

TEST_F(SceneApi, BadFramesAreRefused) {
    PlatformPropertySet("debug.xlqalg.log.enable", "1");
    int h = -1;
    ASSERT_EQ(Open(ConfigText(), 0, &h), 0);
    LogCapture log;
    // A 64 x 64 buffer, large enough for every case that passes a plane.
    std::vector<uint8_t> frame(64 * 64, 100);
    struct Case {
        const char* what;
        int width, height, stride;
        bool nullPlane;
        float gain;
    } cases[] = {
        {"null plane", 32, 32, 32, true, 1.0f},
        {"width 1", 1, 32, 32, false, 1.0f},
        {"height 0", 32, 0, 32, false, 1.0f},
        {"negative width", -32, 32, 32, false, 1.0f},
        {"stride below width", 32, 32, 16, false, 1.0f},
        {"stride one below width", 32, 32, 31, false, 1.0f},
        {"too many pixels", 65536, 65536, 65536, false, 1.0f},
        {"infinite gain", 32, 32, 32, false, INFINITY},
    };
    for (const auto& c : cases) {
        XLQHDRDetectInput in = MakeInput(c.width, c.height, c.nullPlane ? nullptr : frame.data());
        in.stride = c.stride;
        in.adrGain = c.gain;
        XLQHDRDetectOutput out;
        // Filled with 0x11 so any write to a refused call's output would show.
        memset(&out, 0x11, sizeof(out));
        EXPECT_EQ(Detect(h, &in, 1, &out), -1) << c.what;
        EXPECT_EQ(out.Total_Frame_Num, 0x11111111) << c.what;  // nothing written
    }
    EXPECT_TRUE(log.Contains("invalid input buffer"));
    XLQHDRDetectInput in = MakeInput(32, 32, frame.data());
    XLQHDRDetectOutput out;
    // Handle 5 is beyond the table, and -1 is negative. A null input or a null output is refused
    // as well.
    EXPECT_EQ(Detect(5, &in, 1, &out), -1);
    EXPECT_EQ(Detect(-1, &in, 1, &out), -1);
    EXPECT_EQ(Detect(h, nullptr, 1, &out), -1);
    EXPECT_EQ(Detect(h, &in, 1, nullptr), -1);
    // None of the refused calls counted a frame.
    EXPECT_EQ(xlqscene::gHandleTable.slots[h]->m_nFrameCount, 0);
    // Odd sizes are analysed without their last row and column.
    XLQHDRDetectInput odd = MakeInput(33, 31, frame.data());
    // 33 x 31 with stride 64 reads at most 31 rows of 64 bytes from the 64 x 64 buffer. The
    // analysis uses 32 x 30.
    odd.stride = 64;
    EXPECT_EQ(Detect(h, &odd, 1, &out), 0);
    // The timing line shows this frame ran all the way through.
    EXPECT_TRUE(log.Contains("Handle 0 HDR Detect Process Time"));
}

TEST(SceneThumbnail, RoundedMeanOfEachBlock) {
    struct Case {
        uint8_t p[4];
        uint8_t v;
    } cases[] = {{{0, 1, 1, 1}, 1}, {{255, 255, 255, 255}, 255}, {{1, 2, 3, 4}, 3},
                 {{0, 0, 0, 1}, 0}, {{0, 0, 1, 1}, 1}, {{10, 0, 0, 0}, 3}};
    for (const auto& c : cases) {
        const uint8_t plane[4] = {c.p[0], c.p[1], c.p[2], c.p[3]};
        uint8_t t = 0;
        xlqscene::ThumbnailFromPlane(plane, 2, 2, 2, &t);
        EXPECT_EQ(t, c.v);
    }
    // Odd sizes and a padded stride against a direct computation.
    const int w = 7, h = 5, stride = 9;
    std::vector<uint8_t> plane(stride * h);
    for (size_t i = 0; i < plane.size(); ++i) plane[i] = static_cast<uint8_t>(i * 29 + 3);
    std::vector<uint8_t> t((w / 2) * (h / 2) + 1, 0xEE);
    xlqscene::ThumbnailFromPlane(plane.data(), w, h, stride, t.data());
    for (int y = 0; y < h / 2; ++y) {
        for (int x = 0; x < w / 2; ++x) {
            const int s = plane[2 * y * stride + 2 * x] + plane[2 * y * stride + 2 * x + 1] +
                          plane[(2 * y + 1) * stride + 2 * x] + plane[(2 * y + 1) * stride + 2 * x + 1];
            EXPECT_EQ(t[y * (w / 2) + x], (s + 2) / 4);
        }
    }
    EXPECT_EQ(t.back(), 0xEE);
}

TEST(SceneThumbnail, BufferFollowsTheFrameSize) {
    xlqscene::Chdrmode m;
    ASSERT_TRUE(m.Setup());
    m.m_nFrameWidth = 1920;
    m.m_nFrameHeight = 1080;
    ASSERT_TRUE(xlqscene::PrepareThumbnail(&m));
    uint8_t* first = m.m_pThumbnail;
    // The same frame size keeps the same buffer.
    ASSERT_TRUE(xlqscene::PrepareThumbnail(&m));
    EXPECT_EQ(m.m_pThumbnail, first);
    m.m_nFrameWidth = 4000;
    m.m_nFrameHeight = 3000;
    ASSERT_TRUE(xlqscene::PrepareThumbnail(&m));
    // The recorded sizes are the frame's, 4000 x 3000, while the thumbnail holds 2000 x 1500
    // values.
    EXPECT_EQ(m.m_nThumbWidth, 4000);
    EXPECT_EQ(m.m_nThumbHeight, 3000);
    // The whole 2000 x 1500 thumbnail is writable (checked by the address sanitizer).
    std::vector<uint8_t> plane(4000 * 3000, 200);
    xlqscene::ThumbnailFromPlane(plane.data(), 4000, 3000, 4000, m.m_pThumbnail);
    EXPECT_EQ(m.m_pThumbnail[2000 * 1500 - 1], 200);
}

TEST_F(SceneApi, DumpsNameAndWriteTheFrame) {
    int h = -1;
    ASSERT_EQ(Open(ConfigText(), 0, &h), 0);
    TempDir out;
    // Each byte holds its own index, so the dumped file can be compared byte for byte. The stride
    // 20 leaves 4 padding bytes per row.
    const int w = 16, hgt = 8, stride = 20;
    std::vector<uint8_t> frame(stride * hgt);
    for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i);
    XLQHDRDetectInput in = MakeInput(w, hgt, frame.data(), 800, 1.5f, 33000);
    in.stride = stride;
    in.faces[0] = {1, 2, 3, 4};
    in.faces[1] = {5, 6, 7, 8};

    auto dump = [&](const char* path, unsigned mode) {
        testing::internal::CaptureStdout();
        xlqHdrDetectDump(h, &in, nullptr, path, mode);
        return testing::internal::GetCapturedStdout();
    };
    // Switched off: nothing written, but the request is printed.
    const std::string printed = dump(out.path().c_str(), 0);
    EXPECT_NE(printed.find("handle = 0 dumpPath = " + out.path() + " dumpMode = 0 Enable = 0\n"),
              std::string::npos);
    EXPECT_TRUE(out.list().empty());

    PlatformPropertySet("debug.xlqdetect.preview.dumpyuv", "1");
    PlatformPropertySet("debug.xlqdetect.still.dumpyuv", "1");
    // With both switches on, mode 2 still writes nothing.
    dump(out.path().c_str(), 2);  // other modes never dump
    EXPECT_TRUE(out.list().empty());

    struct Case {
        int faceNum;
        const char* suffix;
    } cases[] = {{0, ""}, {1, "_face_1_2_3_4"}, {2, "_face_1_2_3_4_5_6_7_8"}, {5, "_face_1_2_3_4_5_6_7_8"}};
    for (const auto& c : cases) {
        TempDir d;
        in.faceNum = c.faceNum;
        dump(d.path().c_str(), 0);
        const auto files = d.list();
        ASSERT_EQ(files.size(), 1u);
        // "<milliseconds>_xlq_hdrdetect_handle0_input_..."
        const std::string rest = std::string("_xlq_hdrdetect_handle0_input_16x8x20_iso800_exp33000_"
                                             "adrGain1.500000") + c.suffix + ".yuv";
        // The name starts with the millisecond count; everything after the digits must match
        // exactly, gain included with six decimals.
        const size_t digits = files[0].find_first_not_of("0123456789");
        EXPECT_GT(digits, 0u) << files[0];
        EXPECT_EQ(files[0].substr(digits), rest);
        // Whole rows of `stride` bytes as the name says; the last row's padding, which the
        // host need not own, is written as zeros.
        std::vector<uint8_t> rows(frame.begin(), frame.begin() + (hgt - 1) * stride + w);
        rows.resize(static_cast<size_t>(hgt) * stride, 0);
        EXPECT_EQ(ReadBytes(d.file(files[0])), rows);
    }

    // Still frames need their own switch; no folder given: the configuration's folder.
    PlatformPropertySet("debug.xlqdetect.preview.dumpyuv", nullptr);
    snprintf(xlqscene::m_strDumpPath, sizeof(xlqscene::m_strDumpPath), "%s", out.path().c_str());
    in.faceNum = 0;
    dump(nullptr, 0);
    EXPECT_TRUE(out.list().empty());
    dump(nullptr, 1);
    EXPECT_EQ(out.list().size(), 1u);

    // A folder that does not exist: reported, nothing written, no crash.
    PlatformPropertySet("debug.xlqalg.log.enable", "1");
    // The log switch is read again so the error lines below are logged.
    xlqscene::LOGInit();
    LogCapture log;
    dump((out.path() + "/no/such/dir").c_str(), 1);
    EXPECT_TRUE(log.Contains("Error: unable to create file"));
    // A name longer than a path can be: skipped.
    const std::string longDir(5000, 'd');
    dump(longDir.c_str(), 1);
    EXPECT_TRUE(log.Contains("dump file name too long"));
}

// The value runs from after the separator to ';' or the end of the text, at most 255 characters.
// Only the last 768 bytes are searched, so a key followed by 800 spaces is missed.
TEST(SceneConfigText, DumpPathCheckCases) {
    struct Case {
        std::string text;
        bool found;
        std::string value;
    } cases[] = {
        {"Chdrmode\n\nDumpPath=/a/b;\n", true, "/a/b"},
        {"DumpPath:/x/y", true, "/x/y"},        // any separator; runs to the end
        {"abc DumpPath=", true, ""},
        {"abc DumpPath", true, ""},
        {"no key here", false, "unchanged"},
        {"DumpPath=/early;" + std::string(800, ' '), false, "unchanged"},  // outside the last 768 bytes
        {"DumpPath=" + std::string(300, 'p') + ";", true, std::string(255, 'p')},
    };
    for (const auto& c : cases) {
        // Pre-filled so a miss can be seen to leave the buffer untouched.
        char out[256] = "unchanged";
        testing::internal::CaptureStdout();
        const bool found = xlqscene::DumpPathCheck(c.text.data(), static_cast<int>(c.text.size()), out);
        const std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_EQ(found, c.found) << c.text.substr(0, 30);
        EXPECT_EQ(std::string(out), c.value) << c.text.substr(0, 30);
        if (!c.found) {
            EXPECT_NE(printed.find("not found"), std::string::npos);
        }
    }
}

// Two handles on the same text get the same frame sequence on two threads, and their outputs must
// match frame by frame.
TEST_F(SceneApi, HandlesRunConcurrently) {
    const std::string text = ConfigText({{"hdrdynamicEV", 1}, {"hdropin", 2}, {"nNoiseLevel_0", 1024}});
    int h0 = -1, h1 = -1;
    ASSERT_EQ(Open(text, 0, &h0), 0);
    ASSERT_EQ(Open(text, 0, &h1), 0);
    std::vector<XLQHDRDetectOutput> results[2];
    testing::internal::CaptureStdout();
    auto run = [&](int h) {
        for (int f = 0; f < 12; ++f) {
            // The black share steps by 97 per mille (0, 97, 194, ...) and the mode alternates
            // between 1 and 2, so the history keeps changing.
            std::vector<uint8_t> frame = SplitFrame(64, 32, (f * 97) % 1000);
            XLQHDRDetectInput in = MakeInput(64, 32, frame.data());
            XLQHDRDetectOutput out;
            memset(&out, 0, sizeof(out));
            EXPECT_EQ(xlqHdrDetect(h, &in, 1 + (f % 2), nullptr, &out), 0);
            // Results are indexed by handle; the two opens gave handles 0 and 1.
            results[h].push_back(out);
            // The version is read between frames so that call also runs alongside detection.
            xlqHdrDetectVersion();
        }
    };
    std::thread t0(run, h0), t1(run, h1);
    t0.join();
    t1.join();
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(results[0].size(), results[1].size());
    for (size_t i = 0; i < results[0].size(); ++i) {
        EXPECT_EQ(memcmp(&results[0][i], &results[1][i], sizeof(XLQHDRDetectOutput)), 0) << i;
    }
}

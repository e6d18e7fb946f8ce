// Helpers of the API tests: scratch folders, parameter texts, a container
// writer of the tests' own and a capture of the log lines.
#pragma once

#include <gtest/gtest.h>

#include <android/log.h>
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "fuse/api/HdrApiState.h"
#include "fuse/api/MultiExposureHDRProcessFlow.h"
#include "fuse/api/XlqHdrApi.h"
#include "fuse/core/MemPool.h"
#include "fuse/framework/DesKey.h"
#include "fuse/framework/UsingDes.h"
#include "platform/testing/PlatformTestHooks.h"
#include "tests/ScratchDir.h"
#include "tests/fuse/api/ApiRecords.h"

namespace apitest {

// A scratch folder under TMPDIR (else /tmp), removed with its files at the end of the test.
using ScratchDir = xlqtest::ScratchDir;

inline void WriteBytes(const std::string& path, const void* data, size_t n) {
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(nullptr, f) << path;
    ASSERT_EQ(n, fwrite(data, 1, n, f));
    fclose(f);
}

inline void WriteText(const std::string& path, const std::string& text) { WriteBytes(path, text.data(), text.size()); }

inline std::string ReadText(const std::string& path) {
    std::string s;
    FILE* f = fopen(path.c_str(), "rb");
    if (f == nullptr) return s;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) s.append(buf, n);
    fclose(f);
    return s;
}

// The engine's default parameter text, as its own flow writes it.
inline std::string DefaultParamText() {
    static std::string text;
    if (text.empty()) {
        ScratchDir dir;
        std::unique_ptr<CMultiExposureHDRProcessFlowOpt> flow(new CMultiExposureHDRProcessFlowOpt);
        const std::string path = dir.File("defaults.txt");
        EXPECT_TRUE(flow->SaveParameterFile(path.c_str()));
        text = ReadText(path);
    }
    return text;
}

// The text with the value of one item line replaced (the key must exist).
inline std::string WithValue(const std::string& text, const std::string& key, int value) {
    const std::string needle = "\n" + key + "=";
    const size_t at = text.find(needle);
    EXPECT_NE(std::string::npos, at) << key;
    if (at == std::string::npos) return text;
    const size_t start = at + needle.size();
    const size_t end = text.find(';', start);
    return text.substr(0, start) + std::to_string(value) + text.substr(end);
}

inline void PutLE32(std::vector<uint8_t>* v, size_t at, int32_t x) {
    if (v->size() < at + 4) v->resize(at + 4, 0);
    for (int i = 0; i < 4; ++i) (*v)[at + i] = (uint8_t)((uint32_t)x >> (8 * i));
}

// A block as the container holds it: the text, its NUL, zero padding to a
// whole number of 8-byte groups, enciphered with the build's key.
inline std::vector<uint8_t> EncipherBlock(const std::string& text) {
    std::vector<uint8_t> b(text.begin(), text.end());
    b.resize((text.size() + 1 + 7) / 8 * 8, 0);
    const std::string key = XLQ_PARAM_DES_KEY;
    EXPECT_TRUE(Using_DES((char*)b.data(), (char*)b.data(), (long)b.size(), (int32_t)key.size(), key.c_str(), false));
    return b;
}

// Container body: block count, 24 unread bytes, the directory and the
// blocks (main, high per sensor), laid out independently of the tool.
inline std::vector<uint8_t> ContainerBody(const std::vector<std::pair<std::string, std::string>>& sensors,
                                          int32_t nBlocks) {
    std::vector<uint8_t> body(28 + 16 * sensors.size(), 0xEE);
    PutLE32(&body, 0, nBlocks);
    for (size_t s = 0; s < sensors.size(); ++s) {
        const std::string* texts[2] = {&sensors[s].first, &sensors[s].second};
        for (int k = 0; k < 2; ++k) {
            const std::vector<uint8_t> b = EncipherBlock(*texts[k]);
            const size_t off = body.size();
            body.insert(body.end(), b.begin(), b.end());
            PutLE32(&body, 28 + 16 * s + 8 * k, (int32_t)off);
            PutLE32(&body, 28 + 16 * s + 8 * k + 4, (int32_t)b.size());
        }
    }
    return body;
}

inline std::vector<uint8_t> ContainerFile(const std::string& version, const std::vector<uint8_t>& body) {
    std::vector<uint8_t> f(68, 0);
    f[0] = 4;
    f[1] = 5;
    f[2] = 6;
    f[3] = 7;
    memcpy(f.data() + 4, version.data(), version.size() < 64 ? version.size() : 64);
    f.resize(68 + body.size());
    if (!body.empty()) memcpy(f.data() + 68, body.data(), body.size());
    return f;
}

inline XlqHdrInitParam InitRecord(const std::string& cfg, int32_t sensorid = 0, const std::string& user = "") {
    XlqHdrInitParam p;
    memset(&p, 0, sizeof(p));
    p.pCfgFilePath = cfg.c_str();
    p.sensorid = sensorid;
    snprintf(p.szUserCfgPath, sizeof(p.szUserCfgPath), "%s", user.c_str());
    return p;
}

// Collects the log lines written while it lives.
class LogCapture {
public:
    LogCapture() { PlatformLogSetHook(&LogCapture::Hook, this); }
    ~LogCapture() { PlatformLogSetHook(nullptr, nullptr); }
    bool Contains(const std::string& s) {
        std::lock_guard<std::mutex> l(mu_);
        for (const std::string& line : lines_)
            if (line.find(s) != std::string::npos) return true;
        return false;
    }
    // As Contains, for the lines logged at error priority.
    bool ContainsError(const std::string& s) {
        std::lock_guard<std::mutex> l(mu_);
        for (const std::string& line : errors_)
            if (line.find(s) != std::string::npos) return true;
        return false;
    }

private:
    static void Hook(int prio, const char*, const char* msg, void* user) {
        LogCapture* self = static_cast<LogCapture*>(user);
        std::lock_guard<std::mutex> l(self->mu_);
        self->lines_.push_back(msg);
        if (prio == ANDROID_LOG_ERROR) self->errors_.push_back(msg);
    }
    std::mutex mu_;
    std::vector<std::string> lines_;
    std::vector<std::string> errors_;
};

// The pool holds nothing once the library has let go of it.
inline void ExpectPoolReleased() {
    MemPoolStats st;
    MemPool::GetStats(&st);
    EXPECT_EQ(0, st.nRefCount);
    EXPECT_EQ(0u, st.nChunkCount);
}

// A context initialised from the default parameter text, in a scratch folder; let go of (and
// the pool checked empty) after each case.
class InitedContextTest : public ::testing::Test {
protected:
    void SetUp() override {
        path_ = dir_.File("plain.txt");
        WriteText(path_, DefaultParamText());
        XlqHdrInitParam p = InitRecord(path_);
        ASSERT_EQ(0, xlqHdrInit(&p));
    }
    void TearDown() override {
        xlqHdrUninit();
        ExpectPoolReleased();
    }
    ScratchDir dir_;
    std::string path_;
};

}  // namespace apitest

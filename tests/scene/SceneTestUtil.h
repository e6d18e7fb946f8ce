// Helpers of the scene detector tests: configuration texts and containers, temporary
// folders, synthetic frames and log capture.
#pragma once

#include <dirent.h>
#include <ftw.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "fuse/framework/UsingDes.h"
#include "platform/testing/PlatformTestHooks.h"
#include "scene/HdrMode.h"
#include "scene/SceneDesKey.h"
#include "scene/XlqHdrDetect.h"

namespace scenetest {

using Overrides = std::map<std::string, int>;

// Sets parameters of a handle object by key (flow keys first, then the child's).
inline void ApplyOverrides(xlqscene::Chdrmode& m, const Overrides& o) {
    for (const auto& kv : o) {
        xlqscene::CFilterParameterItem* it = m.m_ParamList.FindItem(kv.first.c_str());
        if (!it) it = m.m_hdrmodeday.m_ParamList.FindItem(kv.first.c_str());
        ASSERT_NE(it, nullptr) << kv.first;
        *it->pValue = kv.second;
    }
}

// Full parameter text of Chdrmode with the declared defaults (hdrnum 10) and overrides.
inline std::string ConfigText(const Overrides& o = {}) {
    xlqscene::Chdrmode m;
    EXPECT_TRUE(m.Setup());
    m.hdrnum = 10;
    ApplyOverrides(m, o);
    char* buf = nullptr;
    size_t len = 0;
    FILE* fp = open_memstream(&buf, &len);
    EXPECT_TRUE(m.SaveParamToFile(fp));
    fclose(fp);
    std::string text(buf, len);
    free(buf);
    return text;
}

// A fresh handle object loaded with the text.
// The parameter text a filter (and its children) saves.
inline std::string SavedParamText(xlqscene::CFilter& f) {
    char* buf = nullptr;
    size_t len = 0;
    FILE* fp = open_memstream(&buf, &len);
    EXPECT_TRUE(f.SaveParamToFile(fp));
    fclose(fp);
    std::string s(buf, len);
    free(buf);
    return s;
}

inline bool LoadText(xlqscene::Chdrmode& m, const std::string& text) {
    if (!m.Setup()) return false;
    return m.LoadParameterFromString(text.c_str(), nullptr);
}

class TempDir {
public:
    // A new folder under TMPDIR (or /tmp when it is not set).
    TempDir() {
        const char* base = getenv("TMPDIR");
        std::string tmpl = std::string(base && base[0] ? base : "/tmp") + "/scene_test_XXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        const char* p = mkdtemp(buf.data());
        EXPECT_NE(p, nullptr) << "mkdtemp " << tmpl;
        path_ = p ? p : "/nonexistent-scene-test-folder";
    }
    ~TempDir() {
        nftw(path_.c_str(), &TempDir::RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
    }
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    // Names in the folder, sorted.
    std::vector<std::string> list() const {
        std::vector<std::string> out;
        DIR* d = opendir(path_.c_str());
        if (d == nullptr) return out;
        while (const dirent* e = readdir(d)) {
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) out.push_back(e->d_name);
        }
        closedir(d);
        std::sort(out.begin(), out.end());
        return out;
    }

private:
    static int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) {
        remove(path);
        return 0;
    }
    std::string path_;
};

inline void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    FILE* fp = fopen(path.c_str(), "wb");
    ASSERT_NE(fp, nullptr);
    if (!bytes.empty()) {
        ASSERT_EQ(fwrite(bytes.data(), 1, bytes.size(), fp), bytes.size());
    }
    fclose(fp);
}

inline std::vector<uint8_t> ReadBytes(const std::string& path) {
    std::vector<uint8_t> out;
    FILE* fp = fopen(path.c_str(), "rb");
    if (!fp) return out;
    int c;
    while ((c = fgetc(fp)) != EOF) out.push_back(static_cast<uint8_t>(c));
    fclose(fp);
    return out;
}

inline void WriteText(const std::string& path, const std::string& text) {
    WriteBytes(path, std::vector<uint8_t>(text.begin(), text.end()));
}

// Enciphers whole 8-byte blocks with the container key; a shorter tail is copied as is.
inline std::vector<uint8_t> Encipher(const std::string& text) {
    std::vector<uint8_t> out(text.begin(), text.end());
    if (text.size() >= 8) {
        std::vector<char> in(text.begin(), text.end());
        const char* key = XLQ_SCENE_DES_KEY;
        EXPECT_TRUE(Using_DES(reinterpret_cast<char*>(out.data()), in.data(),
                              static_cast<long>(in.size()), static_cast<int32_t>(strlen(key)), key,
                              false));
    }
    return out;
}

inline void PutLE32(std::vector<uint8_t>& v, size_t at, int32_t x) {
    const uint32_t u = static_cast<uint32_t>(x);
    v[at] = u & 0xFF;
    v[at + 1] = (u >> 8) & 0xFF;
    v[at + 2] = (u >> 16) & 0xFF;
    v[at + 3] = (u >> 24) & 0xFF;
}

struct ContainerBlock {
    int32_t offset;  // from the payload start
    int32_t length;
};

// Container: magic, 64-byte version text, payload = 4 unused bytes, one directory entry
// per block, then the enciphered blocks. `directory` may be edited before writing.
struct Container {
    std::string version;
    std::vector<std::vector<uint8_t>> blocks;
    std::vector<ContainerBlock> directory;

    void AddText(const std::string& text) { blocks.push_back(Encipher(text)); }

    // Fills the directory from the blocks (call before editing it).
    void Layout() {
        directory.clear();
        int32_t at = 4 + 8 * static_cast<int32_t>(blocks.size());
        for (const auto& b : blocks) {
            directory.push_back({at, static_cast<int32_t>(b.size())});
            at += static_cast<int32_t>(b.size());
        }
    }

    std::vector<uint8_t> Bytes() const {
        std::vector<uint8_t> out(68, 0);
        out[0] = 4;
        out[1] = 5;
        out[2] = 6;
        out[3] = 7;
        memcpy(out.data() + 4, version.data(), version.size() < 64 ? version.size() : 64);
        std::vector<uint8_t> payload(4 + 8 * directory.size(), 0);
        for (size_t i = 0; i < directory.size(); ++i) {
            PutLE32(payload, 4 + 8 * i, directory[i].offset);
            PutLE32(payload, 8 + 8 * i, directory[i].length);
        }
        for (const auto& b : blocks) payload.insert(payload.end(), b.begin(), b.end());
        out.insert(out.end(), payload.begin(), payload.end());
        return out;
    }
};

// Pads a text with newlines to a whole number of cipher blocks.
inline std::string PadToBlocks(std::string text) {
    while (text.size() % 8 != 0) text.push_back('\n');
    return text;
}

// Captures the Android log lines of the process while alive.
class LogCapture {
public:
    LogCapture() { PlatformLogSetHook(&LogCapture::Hook, this); }
    ~LogCapture() { PlatformLogSetHook(nullptr, nullptr); }
    bool Contains(const std::string& s) const {
        std::lock_guard<std::mutex> l(mu_);
        for (const auto& line : lines_) {
            if (line.find(s) != std::string::npos) return true;
        }
        return false;
    }
    std::vector<std::string> Lines() const {
        std::lock_guard<std::mutex> l(mu_);
        return lines_;
    }

private:
    static void Hook(int prio, const char* tag, const char* msg, void* user) {
        auto* self = static_cast<LogCapture*>(user);
        std::lock_guard<std::mutex> l(self->mu_);
        self->lines_.push_back(std::to_string(prio) + "/" + (tag ? tag : "") + ": " +
                               (msg ? msg : ""));
    }
    mutable std::mutex mu_;
    std::vector<std::string> lines_;
};

// Frame of width x height whose every 2x2 block holds one value: block (bx, by) gets
// fn(bx, by). Its thumbnail is exactly fn over the block grid.
template <typename Fn>
std::vector<uint8_t> BlockFrame(int width, int height, Fn fn) {
    std::vector<uint8_t> f(static_cast<size_t>(width) * height);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) f[static_cast<size_t>(y) * width + x] = fn(x / 2, y / 2);
    }
    return f;
}

inline XLQHDRDetectInput MakeInput(int width, int height, uint8_t* y, int iso = 100,
                                   float gain = 1.0f, int exp = 10000) {
    XLQHDRDetectInput in;
    memset(&in, 0, sizeof(in));
    in.width = width;
    in.height = height;
    in.pY = y;
    in.stride = width;
    in.iso = iso;
    in.adrGain = gain;
    in.exp = exp;
    return in;
}

}  // namespace scenetest

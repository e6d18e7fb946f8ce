// Stages of whole renders of the demo bracket (Desk, EV -2/0/+2, 320 x 436, NV21) checked on the
// intermediate images the render dumps, each against a reference computed here from the stage's
// own input: the alignment against shifts applied to the input frames, the brightness shift
// against its band mean recomputed from the reference exposure, the ghost stages against an
// object pasted into one exposure.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <cmath>
#include <string>
#include <vector>

#include "XlqTestPaths.h"
#include "../ApiTestUtil.h"
#include "fuse/api/XlqHdrApi.h"

namespace {

const int kW = 320, kH = 436;

struct Frames {
    std::vector<uint8_t> y[3], uv[3];  // NV21 chroma as stored
};

Frames DemoFrames() {
    Frames f;
    const char* names[3] = {"ev-2", "ev0", "ev+2"};
    for (int k = 0; k < 3; ++k) {
        const std::string raw = apitest::ReadText(std::string(XLQ_DEMO_DIR) + "/" + names[k] + ".nv21.yuv");
        EXPECT_EQ((size_t)kW * kH * 3 / 2, raw.size());
        if (raw.size() != (size_t)kW * kH * 3 / 2) continue;
        f.y[k].assign(raw.begin(), raw.begin() + kW * kH);
        f.uv[k].assign(raw.begin() + kW * kH, raw.end());
    }
    return f;
}

// Frame k moved by (dx, dy) pixels (even, so that the chroma moves by whole samples): new pixel
// (x, y) is old pixel (x - dx, y - dy), the border repeated.
void Shift(Frames* f, int k, int dx, int dy) {
    auto cl = [](int v, int n) { return v < 0 ? 0 : (v >= n ? n - 1 : v); };
    std::vector<uint8_t> y(f->y[k].size()), uv(f->uv[k].size());
    for (int r = 0; r < kH; ++r)
        for (int x = 0; x < kW; ++x) y[(size_t)r * kW + x] = f->y[k][(size_t)cl(r - dy, kH) * kW + cl(x - dx, kW)];
    for (int r = 0; r < kH / 2; ++r)
        for (int x = 0; x < kW / 2; ++x)
            for (int c = 0; c < 2; ++c)
                uv[(size_t)r * kW + 2 * x + c] =
                    f->uv[k][(size_t)cl(r - dy / 2, kH / 2) * kW + 2 * cl(x - dx / 2, kW / 2) + c];
    f->y[k] = y;
    f->uv[k] = uv;
}

// The demo parameter text with dumps on and some values replaced.
std::string Params(const std::vector<std::pair<std::string, int>>& values, const std::string& dir) {
    std::string text = apitest::WithValue(apitest::ReadText(std::string(XLQ_DEMO_DIR) + "/params.txt"),
                                          "bDebugDumpEnable", 1);
    for (const auto& kv : values) text = apitest::WithValue(text, kv.first, kv.second);
    const std::string path = dir + "/params.txt";
    apitest::WriteText(path, text);
    return path;
}

// A 24-bit BMP as rows of B, G, R bytes, top row first.
struct Bmp {
    int w = 0, h = 0;
    std::vector<uint8_t> px;
    const uint8_t* At(int x, int y) const { return &px[((size_t)y * w + x) * 3]; }
};

bool LoadBmp(const std::string& path, Bmp* b) {
    const std::string s = apitest::ReadText(path);
    if (s.size() < 54 || s[0] != 'B' || s[1] != 'M') return false;
    auto u32 = [&](size_t o) { return (uint32_t)(uint8_t)s[o] | (uint32_t)(uint8_t)s[o + 1] << 8 |
                                      (uint32_t)(uint8_t)s[o + 2] << 16 | (uint32_t)(uint8_t)s[o + 3] << 24; };
    const uint32_t off = u32(10);
    const int32_t w = (int32_t)u32(18), h = (int32_t)u32(22);
    const int bpp = (uint8_t)s[28] | (uint8_t)s[29] << 8;
    if (bpp != 24 || w <= 0 || h == 0) return false;
    const int rows = h < 0 ? -h : h;
    const size_t stride = ((size_t)w * 3 + 3) / 4 * 4;
    if (s.size() < off + stride * rows) return false;
    b->w = w;
    b->h = rows;
    b->px.resize((size_t)w * rows * 3);
    for (int r = 0; r < rows; ++r) {
        const int src = h > 0 ? rows - 1 - r : r;
        memcpy(&b->px[(size_t)r * w * 3], s.data() + off + stride * src, (size_t)w * 3);
    }
    return true;
}

// Pearson correlation of two equally long sample lists.
double Correlation(const std::vector<double>& a, const std::vector<double>& b) {
    double ma = 0, mb = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        ma += a[i];
        mb += b[i];
    }
    ma /= a.size();
    mb /= b.size();
    double sab = 0, saa = 0, sbb = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        sab += (a[i] - ma) * (b[i] - mb);
        saa += (a[i] - ma) * (a[i] - ma);
        sbb += (b[i] - mb) * (b[i] - mb);
    }
    return sab / std::sqrt(saa * sbb);
}

// One render with dumps in a folder of its own; the printed text is kept.
class DumpRender {
public:
    explicit DumpRender(const std::string& tag) {
        dir_ = "/tmp/xlq_stagecheck_" + tag + "_" + std::to_string(getpid());
        const std::string mk = "mkdir -p " + dir_ + "/Dump " + dir_ + "/SkinDump " + dir_ + "/FusionDump " + dir_ +
                               "/GhostDump " + dir_ + "/FeatureMatchDump " + dir_ + "/WeightDump " + dir_ +
                               "/UVDump " + dir_ + "/ClusterDump " + dir_ + "/ReLinearizeDump " + dir_ +
                               "/LocalContrastDump";
        EXPECT_EQ(0, system(mk.c_str()));
    }
    ~DumpRender() {
        const std::string rm = "rm -rf " + dir_;
        if (system(rm.c_str()) != 0) printf("could not remove %s\n", dir_.c_str());
    }
    DumpRender(const DumpRender&) = delete;
    DumpRender& operator=(const DumpRender&) = delete;

    // Renders the frames (reference the middle one); false on any failure.
    bool Run(const Frames& f, const std::vector<std::pair<std::string, int>>& values) {
        const std::string params = Params(values, dir_);
        char saved[4096];
        if (getcwd(saved, sizeof(saved)) == nullptr || chdir(dir_.c_str()) != 0) return false;
        XlqHdrInitParam ip = apitest::InitRecord(params);
        bool ok = xlqHdrInit(&ip) == 0;
        apitest::BracketRequest req;
        for (int k = 0; ok && k < 3; ++k) {
            const XlqHdrImage img = apitest::PlaneRecord(kW, kH, const_cast<uint8_t*>(f.y[k].data()),
                                                         const_cast<uint8_t*>(f.uv[k].data()), req.ev[k]);
            ok = xlqHdrAddFrame(k, &img) == 0;
        }
        out_y.assign((size_t)kW * kH, 0);
        out_uv.assign((size_t)kW * kH / 2, 0);
        if (ok) {
            XlqHdrImage out = apitest::PlaneRecord(kW, kH, out_y.data(), out_uv.data());
            testing::internal::CaptureStdout();
            ok = xlqHdrRender(&req.rr, &out) == 0;
            printed = testing::internal::GetCapturedStdout();
        }
        xlqHdrUninit();
        return chdir(saved) == 0 && ok;
    }

    bool Load(const std::string& name, Bmp* b) const { return LoadBmp(dir_ + "/" + name, b); }

    std::string printed;
    std::vector<uint8_t> out_y, out_uv;

private:
    std::string dir_;
};

}  // namespace

// Alignment: the outer frames moved by known whole-pixel shifts. The translation search must find
// each shift, and warping it back must give, away from the repeated border, exactly the frame the
// render of the unmoved bracket aligns (which, the bracket being static, stays where it was).
TEST(RenderStageChecks, AlignmentUndoesKnownShiftsExactly) {
    const Frames plain = DemoFrames();
    Frames moved = plain;
    const int shifts[3][2] = {{4, -2}, {0, 0}, {-6, 4}};
    Shift(&moved, 0, shifts[0][0], shifts[0][1]);
    Shift(&moved, 2, shifts[2][0], shifts[2][1]);
    DumpRender a("plain"), b("moved");
    ASSERT_TRUE(a.Run(plain, {}));
    ASSERT_TRUE(b.Run(moved, {}));
    for (int k : {0, 2}) {
        SCOPED_TRACE(k);
        const std::string line = "Estimated GlobalOffset: " + std::to_string(shifts[k][0]) + ", " +
                                 std::to_string(shifts[k][1]) + " ";
        EXPECT_NE(std::string::npos, b.printed.find(line)) << line;
        Bmp pa, pb;
        const std::string name = "Dump/Aligned_" + std::to_string(k) + "_opt.bmp";
        ASSERT_TRUE(a.Load(name, &pa));
        ASSERT_TRUE(b.Load(name, &pb));
        ASSERT_EQ(kW, pa.w);
        ASSERT_EQ(kH, pa.h);
        ASSERT_EQ(pa.w, pb.w);
        ASSERT_EQ(pa.h, pb.h);
        const int margin = 16;
        int differ = 0;
        for (int y = margin; y < kH - margin; ++y)
            for (int x = margin; x < kW - margin; ++x) differ += memcmp(pa.At(x, y), pb.At(x, y), 3) != 0;
        EXPECT_EQ(0, differ) << "pixels of the aligned frame that differ from the unmoved render";
        // The moved input itself differs from the unmoved one there, so the check above decides.
        int inputDiffer = 0;
        for (int y = margin; y < kH - margin; ++y)
            for (int x = margin; x < kW - margin; ++x)
                inputDiffer += plain.y[k][(size_t)y * kW + x] != moved.y[k][(size_t)y * kW + x];
        EXPECT_GT(inputDiffer, (kW - 2 * margin) * (kH - 2 * margin) / 2);
    }
}

// The same shifts with an alignment pyramid of 9 levels: 320 x 436 halves to 160 x 218, 80 x 109,
// 40 x 54, 20 x 27, 10 x 13, 5 x 6, 2 x 3, 1 x 1 and an empty 0 x 0 level 9. The FAST detector finds
// no point on it, the pair fits fall back to the translation search, which starts there with the
// offset (0, 0) and finds each shift on the finer levels.
TEST(RenderStageChecks, AlignmentFromAnEmptyDeepestLevel) {
    Frames moved = DemoFrames();
    const int shifts[3][2] = {{4, -2}, {0, 0}, {-6, 4}};
    Shift(&moved, 0, shifts[0][0], shifts[0][1]);
    Shift(&moved, 2, shifts[2][0], shifts[2][1]);
    DumpRender r("emptylevel");
    ASSERT_TRUE(r.Run(moved, {{"nDownScaleLevel_Align", 9}, {"bSimpleFastFeature", 1}}));
    EXPECT_NE(std::string::npos, r.printed.find("Level9 Offset=[0,0]"));
    for (int k : {0, 2}) {
        const std::string line = "Estimated GlobalOffset: " + std::to_string(shifts[k][0]) + ", " +
                                 std::to_string(shifts[k][1]) + " ";
        EXPECT_NE(std::string::npos, r.printed.find(line)) << line;
    }
}

// Brightness shift: with the half-size luma taken as the 2 x 2 mean (rounded down), the reference
// exposure's half-size luma is computed here from its input frame (the reference is not warped).
// Its median over levels 0..254 and the band strictly within 5 levels of it select the pixels whose
// fused luma (the dump before the shift) is averaged; the shift is the median minus that mean
// (toward zero), within the default limits of -100..100, and the dump after the shift must be the
// dump before it plus that one amount wherever neither is clipped.
TEST(RenderStageChecks, BrightnessShiftIsTheBandMeanOfTheReference) {
    const Frames f = DemoFrames();
    DumpRender r("yshift");
    ASSERT_TRUE(r.Run(f, {{"nHighFreqAddBackMode", 2}}));
    Bmp before, after;
    ASSERT_TRUE(r.Load("Dump/YShifted_Before_opt.bmp", &before));
    ASSERT_TRUE(r.Load("Dump/YShifted_After_opt.bmp", &after));
    const int hw = kW / 2, hh = kH / 2;
    ASSERT_EQ(hw, before.w);
    ASSERT_EQ(hh, before.h);
    ASSERT_EQ(hw, after.w);
    ASSERT_EQ(hh, after.h);
    std::vector<int> half((size_t)hw * hh);
    const std::vector<uint8_t>& y = f.y[1];
    int64_t hist[256] = {0};
    for (int r0 = 0; r0 < hh; ++r0)
        for (int x = 0; x < hw; ++x) {
            const size_t o = (size_t)2 * r0 * kW + 2 * x;
            const int v = (y[o] + y[o + 1] + y[o + kW] + y[o + kW + 1]) / 4;
            half[(size_t)r0 * hw + x] = v;
            ++hist[v];
        }
    int64_t T = 0;
    for (int k = 0; k < 255; ++k) T += hist[k];
    T /= 2;
    int m = -1;
    for (int k = 0; k < 255 && m < 0; ++k)
        if ((T -= hist[k]) < 1) m = k;
    ASSERT_GE(m, 6);
    ASSERT_LE(m, 249);
    int64_t S = 0, N = 0;
    for (int r0 = 0; r0 < hh; ++r0)
        for (int x = 0; x < hw; ++x) {
            const int v = half[(size_t)r0 * hw + x];
            if (v > m - 5 && v < m + 5) {
                const int b = before.At(x, r0)[0];
                // The dump clips to 0..255: the band's fused values must lie inside for the mean.
                ASSERT_GT(b, 0);
                ASSERT_LT(b, 255);
                S += b;
                ++N;
            }
        }
    ASSERT_GT(N, 100);
    const int d = (int)(m - S / N);
    ASSERT_GT(d, -100);
    ASSERT_LT(d, 100);
    EXPECT_NE(0, d);  // the render does move its brightness, so the comparison below decides
    int checked = 0;
    for (int r0 = 0; r0 < hh; ++r0)
        for (int x = 0; x < hw; ++x) {
            const int b = before.At(x, r0)[0], a = after.At(x, r0)[0];
            if (b <= 0 || b >= 255 || b + d <= 0 || b + d >= 255) continue;
            ASSERT_EQ(b + d, a) << "at " << x << "," << r0 << " median " << m << " shift " << d;
            ++checked;
        }
    EXPECT_GT(checked, hw * hh / 2);
}

// Ghost stages: a 64 x 64 block of the brightest exposure is replaced by content from elsewhere in
// the same frame (Y and chroma), over a dark part of the scene, so that the exposures disagree
// there and nowhere else. The ghost stages must mark the block (at least three quarters of the
// label map's cells inside it, few cells elsewhere), give the whole block one exposure, and the
// output must then follow that exposure's content in the block (correlation at least 0.8, at most
// 0.3 with the other content), where the render without ghost handling blends the two.
TEST(RenderStageChecks, PastedObjectBecomesOneGhostRegionTakenFromOneExposure) {
    const Frames plain = DemoFrames();
    Frames f = plain;
    const int bx = 208, by = 336, sx = 48, sy = 64, n = 64;
    for (int r = 0; r < n; ++r)
        for (int x = 0; x < n; ++x) f.y[2][(size_t)(by + r) * kW + bx + x] = f.y[2][(size_t)(sy + r) * kW + sx + x];
    for (int r = 0; r < n / 2; ++r)
        for (int x = 0; x < n; ++x)
            f.uv[2][(size_t)(by / 2 + r) * kW + bx + x] = f.uv[2][(size_t)(sy / 2 + r) * kW + sx + x];
    DumpRender on("ghoston"), off("ghostoff");
    ASSERT_TRUE(on.Run(f, {}));
    ASSERT_TRUE(off.Run(f, {{"bGhostProcessEnable", 0}}));
    Bmp label;
    ASSERT_TRUE(on.Load("Dump/GhostLabel_50Times_opt.bmp", &label));
    ASSERT_GT(label.w, 0);
    const int s = kW / label.w;  // cells of s x s pixels
    ASSERT_EQ(label.w * s, kW);
    int inside = 0, insideCells = 0, outside = 0, outsideCells = 0, value = -1;
    bool oneValue = true;
    for (int y = 0; y < label.h; ++y)
        for (int x = 0; x < label.w; ++x) {
            const int v = label.At(x, y)[0];
            const bool in = x * s >= bx && (x + 1) * s <= bx + n && y * s >= by && (y + 1) * s <= by + n;
            const bool near = (x + 2) * s > bx && (x - 1) * s < bx + n && (y + 2) * s > by && (y - 1) * s < by + n;
            if (in) {
                ++insideCells;
                if (v != 0) {
                    ++inside;
                    if (value >= 0 && v != value) oneValue = false;
                    value = v;
                }
            } else if (!near) {
                ++outsideCells;
                outside += v != 0;
            }
        }
    ASSERT_GT(insideCells, 0);
    EXPECT_GE(inside * 4, insideCells * 3) << inside << " of " << insideCells << " cells of the block";
    EXPECT_LE(outside * 100, outsideCells * 6) << outside << " of " << outsideCells << " cells elsewhere";
    EXPECT_TRUE(oneValue);
    // The dump holds 50 x (1 + the chosen exposure).
    ASSERT_TRUE(value == 50 || value == 100 || value == 150) << value;
    const bool pastedChosen = value == 150;
    std::vector<double> outOn, outOff, scene, pasted;
    for (int r = 8; r < n - 8; ++r)
        for (int x = 8; x < n - 8; ++x) {
            const size_t o = (size_t)(by + r) * kW + bx + x;
            outOn.push_back(on.out_y[o]);
            outOff.push_back(off.out_y[o]);
            scene.push_back(plain.y[1][o]);
            pasted.push_back(f.y[2][o]);
        }
    const double chosenOn = Correlation(outOn, pastedChosen ? pasted : scene);
    const double otherOn = Correlation(outOn, pastedChosen ? scene : pasted);
    EXPECT_GE(chosenOn, 0.8);
    EXPECT_LE(otherOn, 0.3);
    const double chosenOff = Correlation(outOff, pastedChosen ? pasted : scene);
    const double otherOff = Correlation(outOff, pastedChosen ? scene : pasted);
    EXPECT_FALSE(chosenOff >= 0.8 && otherOff <= 0.3) << chosenOff << " " << otherOff;
}

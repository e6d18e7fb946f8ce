// Luma smoothing filters, raw files and the line-window filter frames.
#include <gtest/gtest.h>
#include <omp.h>

#include <random>
#include <string>
#include <vector>

#include "SceneTestUtil.h"
#include "scene/CfaImage.h"
#include "scene/LumaSmooth.h"
#include "tests/CaptureGuard.h"

using namespace xlqscene;
using scenetest::ReadBytes;
using scenetest::TempDir;
using scenetest::WriteBytes;

namespace {

// Fills a w x h plane with the low byte of successive mt19937 draws, so a given seed always yields
// the same plane. The size is multiplied in size_t, so the product is not formed in int.
std::vector<uint8_t> RandomPlane(int w, int h, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(static_cast<size_t>(w) * h);
    for (auto& b : v) b = static_cast<uint8_t>(rng() & 0xFF);
    return v;
}

// 5x5 reference computed as one 2-D weighted sum with the edge rules spelled out per tap.
std::vector<uint8_t> Reference5(const std::vector<uint8_t>& src, int w, int h) {
    // The 1-4-6-4-1 taps sum to 16, so their outer product below sums to 256. That is why the
    // total is rounded with +128 and shifted right by 8.
    const int k[5] = {1, 4, 6, 4, 1};
    // At x = 0 both left taps fall on x itself, giving the centre 1 + 4 + 6 = 11 of the 16
    // weights. At x = 1 the -2 tap moves to x - 1 = 0, so pixel 0 gets 1 + 4 = 5. The right edge
    // mirrors this with w.
    auto colTap = [&](int x, int d) {  // horizontal: a missing tap takes the next one inward
        int t = x + d;
        if (d == -2 && x - 2 < 0) t = x - 1 < 0 ? x : x - 1;
        if (d == -1 && x - 1 < 0) t = x;
        if (d == 2 && x + 2 >= w) t = x + 1 >= w ? x : x + 1;
        if (d == 1 && x + 1 >= w) t = x;
        return t;
    };
    // Rows above the top reflect about row 0 (-1 to 1, -2 to 2), and rows past the bottom move up
    // two (h to h - 2, h + 1 to h - 1). The two later clamps keep planes one or two rows tall
    // inside, e.g. with h = 1, -1 goes to 1, then to -1, then to 0.
    auto rowTap = [&](int y) {  // vertical: reflect above, two rows up below
        if (y < 0) y = -y;
        if (y >= h) y -= 2;
        if (y >= h) y = h - 1;
        if (y < 0) y = 0;
        return y;
    };
    std::vector<uint8_t> out(src.size());
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            int sum = 0;
            for (int dy = -2; dy <= 2; ++dy) {
                const int yy = rowTap(y + dy);
                for (int dx = -2; dx <= 2; ++dx) {
                    sum += k[dy + 2] * k[dx + 2] * src[yy * w + colTap(x, dx)];
                }
            }
            // Rounds to nearest. An isolated 255 gets weight 6 x 6 = 36, so 36 x 255 = 9180, plus
            // 128 is 9308, and 9308 >> 8 = 36, the centre value the impulse test expects.
            const int v = (sum + 128) >> 8;
            out[y * w + x] = static_cast<uint8_t>(v > 255 ? 255 : v);
        }
    }
    return out;
}

// Separable 1-2-1 blur with edge indices clamped into the plane: the horizontal pass rounds with
// +2 before >> 2, the vertical pass truncates. An isolated 255 gives (510 + 2) >> 2 = 128 at the
// centre and 64 beside it, then 2 x 128 >> 2 = 64 and 128 >> 2 = 32, the values
// ConstantPlanesAndImpulses checks.
std::vector<uint8_t> Reference3(const std::vector<uint8_t>& src, int w, int h) {
    auto cl = [](int v, int hi) { return v < 0 ? 0 : (v > hi ? hi : v); };
    std::vector<int> hrow(src.size());
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            // With w == 1 the pixel is taken as it is; the clamped formula would give (4v + 2) >>
            // 2 = v as well.
            hrow[y * w + x] = w == 1 ? src[y * w]
                                     : (src[y * w + cl(x - 1, w - 1)] + 2 * src[y * w + x] +
                                        src[y * w + cl(x + 1, w - 1)] + 2) >> 2;
        }
    }
    std::vector<uint8_t> out(src.size());
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            out[y * w + x] = static_cast<uint8_t>(
                (hrow[cl(y - 1, h - 1) * w + x] + 2 * hrow[y * w + x] + hrow[cl(y + 1, h - 1) * w + x]) >> 2);
        }
    }
    return out;
}

// Scoped OpenMP team size: the constructor saves omp_get_max_threads() and sets n, and the
// destructor restores the saved value. Each loop iteration therefore leaves the process setting as
// it found it.
struct OmpThreads {
    explicit OmpThreads(int n) : saved(omp_get_max_threads()) { omp_set_num_threads(n); }
    ~OmpThreads() { omp_set_num_threads(saved); }
    int saved;
};

}  // namespace

// HFilterLineMask5 writes the unnormalised weighted sum (weights totalling 16) as uint16_t, and
// its last argument is the pixel step between taps. With step 2 the taps sit at x - 4, x - 2, x, x
// + 2 and x + 4, and a tap outside the line falls back to the next one inward.
TEST(SceneSmooth, HorizontalTapsAtTheEdges) {
    const uint8_t line[6] = {10, 20, 30, 40, 50, 60};
    uint16_t out[6];
    HFilterLineMask5(line, out, 6, 1);
    EXPECT_EQ(out[0], 11 * 10 + 4 * 20 + 30);            // both left taps on the centre
    EXPECT_EQ(out[1], 5 * 10 + 6 * 20 + 4 * 30 + 40);     // outer left tap on x - 1
    EXPECT_EQ(out[2], 10 + 4 * 20 + 6 * 30 + 4 * 40 + 50);
    EXPECT_EQ(out[5], 11 * 60 + 4 * 50 + 40);
    const uint8_t bright[3] = {255, 255, 255};
    uint16_t b[3];
    HFilterLineMask5(bright, b, 3, 1);
    // 255 under all 16 weights gives 255 x 16 = 4080, the largest possible sum, which still fits
    // in uint16_t.
    EXPECT_EQ(b[1], 4080);
    // Step 2 skips every other pixel.
    HFilterLineMask5(line, out, 6, 2);
    // x = 2: left taps 0 and (outside) 0 again, right taps 4 and (outside) 4 again.
    EXPECT_EQ(out[2], 10 + 4 * 10 + 6 * 30 + 4 * 50 + 50);
}

// Both smoothers must leave every constant plane unchanged, including 0 and 255, where rounding
// could push a value past a bound. dst starts at 3, so an output the filter never wrote would fail
// the comparison.
TEST(SceneSmooth, ConstantPlanesAndImpulses) {
    for (int v : {0, 1, 77, 254, 255}) {
        std::vector<uint8_t> src(9 * 7, static_cast<uint8_t>(v)), dst(src.size(), 3);
        ASSERT_TRUE(SmoothYImagex5(src.data(), dst.data(), 9, 7));
        EXPECT_EQ(dst, src);
        ASSERT_TRUE(SmoothYImagex3(src.data(), dst.data(), 9, 7));
        EXPECT_EQ(dst, src);
    }
    std::vector<uint8_t> impulse(9 * 9, 0), dst(81);
    impulse[4 * 9 + 4] = 255;
    ASSERT_TRUE(SmoothYImagex5(impulse.data(), dst.data(), 9, 9));
    EXPECT_EQ(dst[4 * 9 + 4], 36);
    ASSERT_TRUE(SmoothYImagex3(impulse.data(), dst.data(), 9, 9));
    EXPECT_EQ(dst[4 * 9 + 4], 64);
    EXPECT_EQ(dst[4 * 9 + 3], 32);
}

// The sizes include single rows and columns, so every edge rule in the references is reached. Only
// the 5x5 filter runs under several OpenMP team sizes, and the 0xCD prefill exposes any pixel the
// filter leaves unwritten.
TEST(SceneSmooth, MatchesDirectSumsForAllSizesAndTeams) {
    const int sizes[][2] = {{1, 1}, {1, 5}, {5, 1}, {2, 2}, {3, 2}, {7, 3}, {16, 9}, {33, 17}};
    for (const auto& s : sizes) {
        const int w = s[0], h = s[1];
        // The seed w * 100 + h gives each size its own plane, and the same one on every run.
        const auto src = RandomPlane(w, h, static_cast<unsigned>(w * 100 + h));
        const auto ref5 = Reference5(src, w, h);
        const auto ref3 = Reference3(src, w, h);
        for (int team : {1, 2, 3, 8}) {
            OmpThreads threads(team);
            std::vector<uint8_t> dst(src.size(), 0xCD);
            ASSERT_TRUE(SmoothYImagex5(src.data(), dst.data(), w, h));
            EXPECT_EQ(dst, ref5) << w << "x" << h << " team " << team;
        }
        std::vector<uint8_t> dst(src.size(), 0xCD);
        ASSERT_TRUE(SmoothYImagex3(src.data(), dst.data(), w, h));
        EXPECT_EQ(dst, ref3) << w << "x" << h;
    }
    std::vector<uint8_t> any(4);
    // A null source, a zero width and a negative height are each refused with false.
    EXPECT_FALSE(SmoothYImagex5(nullptr, any.data(), 2, 2));
    EXPECT_FALSE(SmoothYImagex5(any.data(), any.data(), 0, 2));
    EXPECT_FALSE(SmoothYImagex3(any.data(), any.data(), 2, -1));
}

// Each case writes one two-byte sample. With native set, the cases read the first byte as the low
// byte; otherwise the two are swapped first. With msb set, the sample sits in the top bits and is
// shifted down by 16 - bits. The result is then masked to bits bits, and reported says whether the
// value before masking exceeded the maximum and printed a message.
TEST(SceneRaw, ReadingShiftsSwapsAndMasks) {
    TempDir dir;
    struct Case {
        uint8_t bytes[2];
        int bits;
        bool msb;
        bool native;
        uint16_t value;
        bool reported;
    } cases[] = {
        {{0xC0, 0xFF}, 10, true, true, 1023, false},   // 0xFFC0 >> 6
        {{0xFF, 0xC0}, 10, true, false, 1023, false},  // byte-swapped first
        {{0x01, 0x10}, 12, false, true, 1, true},      // 0x1001 masked with 0xFFF
        {{0x03, 0xFF}, 10, false, false, 1023, false}, // 0x03FF after the swap
        {{0x34, 0x12}, 16, false, true, 0x1234, false},
    };
    for (const auto& c : cases) {
        WriteBytes(dir.file("one.raw"), {c.bytes[0], c.bytes[1]});
        CCFAImage img;
        xlqtest::StdoutCapture capture1;
        ASSERT_TRUE(img.LoadFrom16BitRAWFile(dir.file("one.raw").c_str(), 1, 1, c.bits, c.msb, c.native, 0));
        const std::string out = capture1.Take();
        EXPECT_EQ(img.data[0], c.value);
        // Loading sets the maximum to 2^bits - 1 and the black level to 2^bits / 64, e.g. 1023 and
        // 16 for 10 bits, or 4095 and 64 for 12 bits.
        EXPECT_EQ(img.m_nMAXS, (1 << c.bits) - 1);
        EXPECT_EQ(img.m_nBLC, (1 << c.bits) / 64);
        // Only the over-range case prints a line containing "Pixel".
        EXPECT_EQ(out.find("Pixel") != std::string::npos, c.reported) << out;
    }
    // The out-of-range message names column, row, value and maximum.
    WriteBytes(dir.file("one.raw"), {0x01, 0x10});
    CCFAImage img;
    // gtest's own capture keeps the whole text, so it can be searched for the position, value and
    // maximum.
    testing::internal::CaptureStdout();
    img.LoadFrom16BitRAWFile(dir.file("one.raw").c_str(), 1, 1, 12, false, true, 0);
    // 0x1001 is 4097, above the 12-bit maximum of 4095, at column 0, row 0 of the 1 x 1 image.
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Pos [0,0] Pixel 4097>4095"), std::string::npos);
}

TEST(SceneRaw, ShortFilesAndBadRequestsFail) {
    TempDir dir;
    // 16 bytes hold 8 samples, fewer than the 12 that a 4 x 3 image needs.
    WriteBytes(dir.file("short.raw"), std::vector<uint8_t>(4 * 2 * 2, 0x01));  // two rows of 4
    CCFAImage img;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(img.LoadFrom16BitRAWFile(dir.file("short.raw").c_str(), 4, 3, 10, false, true, 0));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Read RAW16 File from " + dir.file("short.raw") + " Error!!!"), std::string::npos);
    // A failed read still leaves width, height and the allocated buffer in place. Sample 11 lies
    // past the 8 samples in the file and holds 0.
    ASSERT_NE(img.data, nullptr);  // the new buffer stays, partly filled
    EXPECT_EQ(img.width, 4);
    EXPECT_EQ(img.height, 3);
    EXPECT_EQ(img.data[11], 0);
    testing::internal::CaptureStdout();
    // Depths 0 and 17 are refused, as are a negative width, a 2^20 x 2^20 request (2^40 samples)
    // and a missing file.
    EXPECT_FALSE(img.LoadFrom16BitRAWFile(dir.file("short.raw").c_str(), 2, 2, 0, false, true, 0));
    EXPECT_FALSE(img.LoadFrom16BitRAWFile(dir.file("short.raw").c_str(), 2, 2, 17, false, true, 0));
    EXPECT_FALSE(img.LoadFrom16BitRAWFile(dir.file("short.raw").c_str(), -2, 2, 10, false, true, 0));
    EXPECT_FALSE(img.LoadFrom16BitRAWFile(dir.file("short.raw").c_str(), 1 << 20, 1 << 20, 10, false, true, 0));
    EXPECT_FALSE(img.LoadFrom16BitRAWFile(dir.file("none.raw").c_str(), 2, 2, 10, false, true, 0));
    // Saving with a depth of 0 fails as well. All output from these calls is captured and dropped
    // at the end.
    EXPECT_FALSE(img.SaveTo16BitRAWFile(dir.file("x.raw").c_str(), 0, false, true));
    testing::internal::GetCapturedStdout();
}

// Empty sizes are read and written without a sample: an empty file, and true. Only a
// negative size is refused.
TEST(SceneRaw, EmptyImagesReadAndWriteEmptyFiles) {
    TempDir dir;
    // An empty file is enough, since no sample is read when either side is 0.
    WriteBytes(dir.file("empty.raw"), {});
    struct Case {
        int w, h;
        bool ok;
    } cases[] = {{4, 0, true}, {0, 3, true}, {0, 0, true}, {-1, 0, false}, {0, -3, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
        CCFAImage img;
        // quiet absorbs whatever the loader prints.
        xlqtest::StdoutCapture quiet;
        EXPECT_EQ(img.LoadFrom16BitRAWFile(dir.file("empty.raw").c_str(), c.w, c.h, 10, false, true, 0), c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(img.width, c.w);
        EXPECT_EQ(img.height, c.h);
        // The maximum follows the requested 10 bits even though no sample exists.
        EXPECT_EQ(img.m_nMAXS, 1023);
        const std::string out = dir.file("out.raw");
        // Three bytes are written first, so an empty result shows the save truncated the file
        // rather than leaving it alone.
        WriteBytes(out, {1, 2, 3});  // replaced by the empty file
        EXPECT_TRUE(img.SaveTo16BitRAWFile(out.c_str(), 10, true, false));
        EXPECT_TRUE(ReadBytes(out).empty());
    }
    // A 0 x 0 image made directly writes an empty file too.
    CCFAImage none;
    // Create(0, 0) succeeds, and the bit depth can be set on an image with no samples.
    ASSERT_TRUE(none.Create(0, 0));
    ASSERT_TRUE(none.SetBitDepth(12));
    EXPECT_TRUE(none.SaveTo16BitRAWFile(dir.file("none.raw").c_str(), 12, false, true));
    EXPECT_TRUE(ReadBytes(dir.file("none.raw")).empty());
    EXPECT_FALSE(none.Create(-1, 2));
}

// Depths 8 to 16 in steps of 2 are crossed with both flags. Each 5 x 3 image is written as 30
// bytes, two per sample, and read back with the same flags.
TEST(SceneRaw, WriteThenReadRestoresTheSamples) {
    TempDir dir;
    for (int bits : {8, 10, 12, 14, 16}) {
        for (bool msb : {false, true}) {
            for (bool native : {false, true}) {
                CCFAImage src;
                ASSERT_TRUE(src.Create(5, 3));
                ASSERT_TRUE(src.SetBitDepth(bits));
                // The seed bits * 4 + msb * 2 + native is distinct for each of the 20
                // combinations.
                std::mt19937 rng(bits * 4 + msb * 2 + native);
                // Masking with m_nMAXS keeps each sample inside the depth, so it survives the
                // round trip.
                for (int i = 0; i < 15; ++i) src.data[i] = static_cast<uint16_t>(rng() & src.m_nMAXS);
                const std::string path = dir.file("rt.raw");
                ASSERT_TRUE(src.SaveTo16BitRAWFile(path.c_str(), bits, msb, native));
                const auto bytes = ReadBytes(path);
                ASSERT_EQ(bytes.size(), 30u);
                // The first sample's bytes as the flags say.
                const uint16_t s = static_cast<uint16_t>(src.data[0] << (msb ? 16 - bits : 0));
                EXPECT_EQ(bytes[0], native ? (s & 0xFF) : (s >> 8));
                CCFAImage back;
                ASSERT_TRUE(back.LoadFrom16BitRAWFile(path.c_str(), 5, 3, bits, msb, native, 0));
                for (int i = 0; i < 15; ++i) EXPECT_EQ(back.data[i], src.data[i]) << bits;
            }
        }
    }
    // Writing 12-bit samples as 10 bits drops the two low bits.
    CCFAImage img;
    ASSERT_TRUE(img.Create(1, 1));
    ASSERT_TRUE(img.SetBitDepth(12));
    // 0xABC >> 2 = 0x2AF, stored low byte first as AF 02.
    img.data[0] = 0xABC;
    ASSERT_TRUE(img.SaveTo16BitRAWFile(dir.file("b.raw").c_str(), 10, false, true));
    EXPECT_EQ(ReadBytes(dir.file("b.raw")), std::vector<uint8_t>({0xAF, 0x02}));
    // Writing at 14 bits shifts up by two instead: 0xABC << 2 = 0x2AF0, stored as F0 2A.
    ASSERT_TRUE(img.SaveTo16BitRAWFile(dir.file("c.raw").c_str(), 14, false, true));
    EXPECT_EQ(ReadBytes(dir.file("c.raw")), std::vector<uint8_t>({0xF0, 0x2A}));
}

namespace {

// Records which input rows each line hook saw.
class WindowProbe : public CInterpolateFilter {
public:
    void CreateFilter() override { SetFilterName("WindowProbe"); }
    // window points at the centre line, so window[-centre] through window[windowLines - centre -
    // 1] are the rows passed. On a RowImage, the first sample of each of these rows is that row's
    // number.
    bool ProcessLine2D(uint16_t** window, uint16_t* out, int width, int row) override {
        std::vector<int> rows;
        for (int k = -centre; k < windowLines - centre; ++k) rows.push_back(window[k][0]);
        seen.push_back(rows);
        // The out pointer is kept so tests can tell whether output rows alias the input image or a
        // separate buffer.
        outRows.push_back(out);
        widths.push_back(width);
        rowsSeen.push_back(row);
        return true;
    }
    // The one-line in-place hook records only the row number.
    bool ProcessLine1D(uint16_t* line, int, int) override {
        seen.push_back({line[0]});
        return true;
    }
    // The two-image one-line hook writes input + 100 into the first sample, so
    // TwoImageFormsAndOneLineHooks can see that each row went through it.
    bool ProcessLine1D(uint16_t* in, uint16_t* out, int, int) override {
        out[0] = static_cast<uint16_t>(in[0] + 100);
        return true;
    }
    // The counters start at 0, so ++starts > 0 and ++ends > 0 are always true, and these hooks
    // never refuse.
    bool StartFrame(tagProcessControl*) override { return ++starts > 0; }
    bool EndFrame() override { return ++ends > 0; }
    std::vector<std::vector<int>> seen;
    std::vector<uint16_t*> outRows;
    std::vector<int> widths, rowsSeen;
    int starts = 0, ends = 0;
};

class ScaledProbe : public CScaledInterpolateFilter {
public:
    void CreateFilter() override { SetFilterName("ScaledProbe"); }
    // For each output line, records the source rows in its window, the source and destination row
    // indices, and the count passed as below.
    bool ProcessScaledLine(uint16_t** window, uint16_t*, int, int srcRow, int dstRow, int below) override {
        std::vector<int> rows;
        for (int k = -centre; k < windowLines - centre; ++k) rows.push_back(window[k][0]);
        seen.push_back(rows);
        src.push_back(srcRow);
        dst.push_back(dstRow);
        rowsBelow.push_back(below);
        return true;
    }
    std::vector<std::vector<int>> seen;
    std::vector<int> src, dst, rowsBelow;
};

// Image whose row r holds the value r.
void RowImage(CCFAImage& img, int w, int h) {
    // Because row r holds r, a sample read from any window row names the source row it came from.
    // Depth 10 gives a maximum of 1023.
    ASSERT_TRUE(img.Create(w, h));
    ASSERT_TRUE(img.SetBitDepth(10));
    for (int r = 0; r < h; ++r)
        for (int x = 0; x < w; ++x) img.data[r * w + x] = static_cast<uint16_t>(r);
}

}  // namespace

TEST(SceneLineWindow, RowsAroundTheEdges) {
    CCFAImage img;
    RowImage(img, 3, 10);
    WindowProbe f;
    // With 5 lines centred on 2 over 10 rows, rows above the top are taken two rows lower (-2 to
    // 0, -1 to 1). Rows past the bottom are taken two rows higher (10 to 8, 11 to 9), as seen[0]
    // and seen[9] show.
    f.windowLines = 5;
    f.centre = 2;
    ASSERT_TRUE(f.ProcessImage(&img, static_cast<tagProcessControl*>(nullptr)));
    ASSERT_EQ(f.seen.size(), 10u);
    EXPECT_EQ(f.seen[0], std::vector<int>({0, 1, 0, 1, 2}));
    EXPECT_EQ(f.seen[1], std::vector<int>({1, 0, 1, 2, 3}));
    EXPECT_EQ(f.seen[5], std::vector<int>({3, 4, 5, 6, 7}));
    EXPECT_EQ(f.seen[8], std::vector<int>({6, 7, 8, 9, 8}));
    EXPECT_EQ(f.seen[9], std::vector<int>({7, 8, 9, 8, 9}));
    // The filter's maxValue is taken from the image's 10-bit depth.
    EXPECT_EQ(f.maxValue, 1023);
    EXPECT_EQ(f.starts, 1);
    EXPECT_EQ(f.ends, 1);
    // In place: each output row is its input row.
    for (int r = 0; r < 10; ++r) EXPECT_EQ(f.outRows[r], img.data + r * 3);

    // Tiny images never leave the plane.
    for (int h : {1, 2, 3}) {
        CCFAImage small;
        RowImage(small, 2, h);
        WindowProbe g;
        // A 7-line window over 1 to 3 rows must still keep every fetched row below h.
        g.windowLines = 7;
        g.centre = 3;
        ASSERT_TRUE(g.ProcessImage(&small, static_cast<tagProcessControl*>(nullptr)));
        ASSERT_EQ(g.seen.size(), static_cast<size_t>(h));
        for (const auto& rows : g.seen)
            for (int r : rows) EXPECT_LT(r, h);
    }
    // A centre of 3 lies outside a 3-line window (offsets 0 to 2), so ProcessImage refuses it.
    WindowProbe bad;
    bad.windowLines = 3;
    bad.centre = 3;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(bad.ProcessImage(&img, static_cast<tagProcessControl*>(nullptr)));
    testing::internal::GetCapturedStdout();
}

// An image without rows still runs the start and end hooks, once each, and succeeds,
// in every driver; no line hook runs.
TEST(SceneLineWindow, EmptyImagesRunTheStartAndEndHooks) {
    struct Case {
        int w, h;
        bool made;  // through Create (else default-constructed: no buffer)
        int lines, centre;
    } cases[] = {{0, 0, false, 1, 0}, {0, 0, false, 5, 2}, {6, 0, true, 1, 0}, {6, 0, true, 3, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " window " + std::to_string(c.lines));
        CCFAImage img;
        if (c.made) {
            ASSERT_TRUE(img.Create(c.w, c.h));
        }
        ASSERT_TRUE(img.SetBitDepth(10));
        // Three probes, one per driver: in place, into a second CCFAImage, and into a four-channel
        // CMultiChannelImage.
        WindowProbe inPlace, twoImage, interpolate;
        for (WindowProbe* f : {&inPlace, &twoImage, &interpolate}) {
            f->windowLines = c.lines;
            f->centre = c.centre;
        }
        EXPECT_TRUE(inPlace.ProcessImage(&img, static_cast<tagProcessControl*>(nullptr)));
        CCFAImage out;
        EXPECT_TRUE(twoImage.ProcessImage(&img, &out, nullptr));
        // Each output takes the input's width and a height of 0.
        EXPECT_EQ(out.width, c.w);
        EXPECT_EQ(out.height, 0);
        EXPECT_EQ(out.bitDepth, 10);
        CMultiChannelImage four;
        EXPECT_TRUE(interpolate.ProcessImage(&img, &four, nullptr));
        EXPECT_EQ(four.width, c.w);
        EXPECT_EQ(four.height, 0);
        EXPECT_EQ(four.channels, 4);
        for (WindowProbe* f : {&inPlace, &twoImage, &interpolate}) {
            EXPECT_EQ(f->starts, 1);
            EXPECT_EQ(f->ends, 1);
            EXPECT_TRUE(f->seen.empty());
            EXPECT_EQ(f->maxValue, 1023);
        }
        ScaledProbe scaled;
        scaled.windowLines = c.lines;
        scaled.centre = c.centre;
        // Scale 128 keeps the output height equal to the input's, since row i reads (i x 128 + 64)
        // / 128 = i. The scaled driver therefore sees zero rows as well.
        scaled.m_nScale = 128;
        CMultiChannelImage scaledOut;
        EXPECT_TRUE(scaled.ProcessImage(&img, &scaledOut, nullptr));
        EXPECT_EQ(scaledOut.height, 0);
        EXPECT_TRUE(scaled.seen.empty());
    }
    // A negative size is no image.
    CCFAImage bad;
    // Width and height are set directly without Create, so there is no buffer, and the start hook
    // is never reached.
    bad.width = -2;
    bad.height = 3;
    WindowProbe f;
    EXPECT_FALSE(f.ProcessImage(&bad, static_cast<tagProcessControl*>(nullptr)));
    EXPECT_EQ(f.starts, 0);
}

TEST(SceneLineWindow, TwoImageFormsAndOneLineHooks) {
    CCFAImage in, out;
    RowImage(in, 4, 6);
    // A default WindowProbe's window is a single line, which routes each row to the two-argument
    // ProcessLine1D.
    WindowProbe f;  // window of one line: the one-line hook
    ASSERT_TRUE(f.ProcessImage(&in, &out, nullptr));
    EXPECT_EQ(out.width, 4);
    EXPECT_EQ(out.height, 6);
    EXPECT_EQ(out.bitDepth, 10);
    EXPECT_EQ(out.m_nMAXS, 1023);
    // The black level 1024 / 64 = 16 is carried over with the depth.
    EXPECT_EQ(out.m_nBLC, 16);
    for (int r = 0; r < 6; ++r) EXPECT_EQ(out.data[r * 4], r + 100);

    CMultiChannelImage four;
    WindowProbe g;
    g.windowLines = 3;
    g.centre = 1;
    ASSERT_TRUE(g.ProcessImage(&in, &four, nullptr));
    EXPECT_EQ(four.channels, 4);
    EXPECT_EQ(four.width, 4);
    EXPECT_EQ(four.height, 6);
    EXPECT_EQ(g.m_nWidth, 4);
    EXPECT_EQ(g.m_nHeight, 6);
    // Row 2 of the output starts 2 x 16 samples in: width 4 times 4 channels.
    EXPECT_EQ(g.outRows[2], four.data + 2 * 16);
    // Row -1 becomes row 1 and row 6 becomes row 4, the same two-row shift at both edges.
    EXPECT_EQ(g.seen[0], std::vector<int>({1, 0, 1}));
    EXPECT_EQ(g.seen[5], std::vector<int>({4, 5, 4}));
}

TEST(SceneLineWindow, ScaledRowsSampleTheInput) {
    CCFAImage in;
    RowImage(in, 2, 10);
    ScaledProbe f;
    f.windowLines = 3;
    f.centre = 1;
    // m_nScale is in 1/128 units, so 256 halves the height from 10 rows to 5. Output row i reads
    // input row (i x 256 + 64) / 128, i.e. 0, 2, 4, 6 and 8.
    f.m_nScale = 256;  // half height
    CMultiChannelImage out;
    ASSERT_TRUE(f.ProcessImage(&in, &out, nullptr));
    EXPECT_EQ(out.height, 5);
    EXPECT_EQ(out.width, 2);
    EXPECT_EQ(out.channels, 4);
    EXPECT_EQ(f.src, std::vector<int>({0, 2, 4, 6, 8}));
    EXPECT_EQ(f.dst, std::vector<int>({0, 1, 2, 3, 4}));
    // below counts the input rows under the source row, 10 - 1 - src, e.g. 9 - 2 = 7.
    EXPECT_EQ(f.rowsBelow, std::vector<int>({9, 7, 5, 3, 1}));
    EXPECT_EQ(f.seen[0], std::vector<int>({1, 0, 1}));
    // A scale of 0 yields an empty output and still succeeds.
    f.m_nScale = 0;
    ASSERT_TRUE(f.ProcessImage(&in, &out, nullptr));
    EXPECT_EQ(out.height, 0);
    f.m_nScale = 100;  // taller: input rows (i x 100 + 64) / 128
    ScaledProbe g;
    // A fresh probe keeps its default window. The 12 rows match 10 x 128 / 100 = 12.8 rounded
    // down, and the last row reads (1100 + 64) / 128 = 9, still inside the plane.
    g.m_nScale = 100;
    ASSERT_TRUE(g.ProcessImage(&in, &out, nullptr));
    EXPECT_EQ(out.height, 12);
    EXPECT_EQ(g.src[11], (11 * 100 + 64) / 128);
}

namespace {

class PostProbe : public CPostProcessFilter {
public:
    void CreateFilter() override { SetFilterName("PostProbe"); }
    // Doubles each sample in place.
    bool ProcessLine(uint16_t* line, int width) override {
        for (int x = 0; x < width; ++x) line[x] = static_cast<uint16_t>(line[x] * 2);
        return true;
    }
    // EndFrame's answer becomes the driver's result.
    bool EndFrame() override { return endResult; }
    bool endResult = true;
};

class RenderProbe : public CRenderFilter {
public:
    void CreateFilter() override { SetFilterName("RenderProbe"); }
    bool StartFrame(tagProcessControl*, CBGRImage* out) override {
        target = out;
        return true;
    }
    // Maps each 16-bit sample to 8 bits by dropping its two low bits, and counts the lines it
    // sees.
    bool ProcessLine(uint16_t* in, uint8_t* out, int width) override {
        for (int x = 0; x < width; ++x) out[x] = static_cast<uint8_t>(in[x] >> 2);
        ++lines;
        return true;
    }
    CBGRImage* target = nullptr;
    int lines = 0;
};

}  // namespace

TEST(SceneLineWindow, PostAndRenderDrivers) {
    CMultiChannelImage img;
    // One channel of 3 x 2, holding samples 0, 10, ..., 50.
    ASSERT_TRUE(img.Create(3, 2, 1));
    for (int i = 0; i < 6; ++i) img.data[i] = static_cast<uint16_t>(i * 10);
    PostProbe post;
    EXPECT_TRUE(post.ProcessImage(&img, nullptr));
    EXPECT_EQ(img.data[5], 100);
    post.endResult = false;
    // The samples are still doubled on this run: data[5] goes from 100 to 200 even though false is
    // returned.
    EXPECT_FALSE(post.ProcessImage(&img, nullptr));  // the end hook's answer
    CMultiChannelImage copy;
    // The copying form writes into copy and leaves img at 200, which the render check below relies
    // on.
    EXPECT_TRUE(post.ProcessImage(&img, &copy, nullptr));
    EXPECT_EQ(copy.width, 3);
    EXPECT_EQ(copy.height, 2);

    CBGRImage out;
    ASSERT_TRUE(out.Create(3, 2, 1));
    RenderProbe render;
    EXPECT_TRUE(render.ProcessImage(&img, &out, nullptr));
    EXPECT_EQ(render.target, &out);
    // One ProcessLine call per output row.
    EXPECT_EQ(render.lines, 2);
    EXPECT_EQ(out.data[5], 200 >> 2);  // 50 doubled by both in-place runs
    CBGRImage tooSmall;
    ASSERT_TRUE(tooSmall.Create(3, 1, 1));
    // An output one row shorter than the input is refused.
    EXPECT_FALSE(render.ProcessImage(&img, &tooSmall, nullptr));
}

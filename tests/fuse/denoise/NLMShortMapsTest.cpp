// Per-pixel maps with fewer rows than the image, or whose region starts below their first row, in
// every NLM kernel that takes such maps: image row y reads map row clamp(top + y, 0, rows - 1),
// and where a kernel rewrites its direction map (or the ghost blend its noise map), rows that share
// a map row read what the row above them wrote.
//
// The expected result comes from calls with full maps of the image's height, one map row per
// image row (no sharing): the read-only maps are expanded row by row; the rewritten map is expanded
// likewise and then, call after call, each row that shares its map row with the row above it gets
// the codes that row wrote in the previous call, until nothing changes (one more call per shared
// row at most). The calls with the short maps run with teams of 1 and 4.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "NLMTestData.h"
#include "NLMY4UVReference.h"
#include "fuse/core/ImageClasses.h"
#include "fuse/core/MemPool.h"
#include "fuse/denoise/NLMDNSFilter7x7.h"
#include "fuse/denoise/NLMDNSFilter7x7Opt.h"

namespace shortmaps {

using F = CNLMDNSFilter7x7;
using Bytes = std::vector<uint8_t>;

// A map of `rows` rows of w bytes whose region starts at row `top`.
struct Shape {
    // rows is the number of map rows allocated, and top becomes the map's m_nTop. With h = 40,
    // {20, 0} gives 20 rows, the last of which is shared by image rows 19 to 39; {40, 2} starts
    // two rows down, so image rows 37 to 39 all read map row 39.
    int rows, top;
};

// Clamps top + y into 0..rows-1 to get the map row that image row y reads. With {30, 4}: y = 0
// gives 4, y = 25 gives 29, and y = 26 gives 30, clamped to 29, so rows 25 to 39 share map row 29.
// With {1, 0}, every y gives 0.
int RowOf(int y, const Shape& s) {
    const int r = s.top + y;
    return r < 0 ? 0 : (r > s.rows - 1 ? s.rows - 1 : r);
}

// Allocates a w-wide, one-channel map of s.rows rows, copies v (w * s.rows bytes as every caller
// builds it) to the start of its data, and sets the region to rows top..rows. A failed allocation
// returns from this helper only, so the caller goes on with the failure recorded.
void MakeMap(const Bytes& v, int w, const Shape& s, CGrayImage& m) {
    ASSERT_TRUE(m.Allocate(w, s.rows, 1));
    memcpy(m.m_pData, v.data(), v.size());
    m.m_nTop = s.top;
    m.m_nBottom = s.rows;
}

// Copies the first n bytes of the map's data so the test can compare what a kernel left in it;
// callers pass w * rows.
Bytes MapBytes(const CGrayImage& m, size_t n) { return Bytes(m.m_pData, m.m_pData + n); }

// One call of a kernel on fresh copies of its inputs with the given maps (a: direction map, or
// the ghost blend's noise map; b: noise-coefficient map; c: flat map; unused ones are ignored);
// returns every output sample, or nothing when the call fails.
using Runner = std::function<std::vector<int>(F& f, CGrayImage& a, CGrayImage& b, CGrayImage& c)>;

// Pairs a label for failure traces with the runner and the tuning it runs under.
struct Kernel {
    const char* name;
    Runner run;
    // Points at a filter owned by the test body. Every call copies it first, so any field a kernel
    // changes never reaches the next call.
    const F* filter;
};

// One call with maps of h rows, one map row per image row, holding a, b and c.
std::vector<int> RunFull(const Kernel& k, int w, int h, const Bytes& a, const Bytes& b, const Bytes& c, Bytes* aOut) {
    // Every map here has h rows and top 0, so RowOf(y) is y and no two image rows share a map row.
    // aOut receives the direction map as the call left it, w * h bytes.
    CGrayImage A, B, C;
    MakeMap(a, w, {h, 0}, A);
    MakeMap(b, w, {h, 0}, B);
    MakeMap(c, w, {h, 0}, C);
    F f = *k.filter;
    const std::vector<int> out = k.run(f, A, B, C);
    *aOut = MapBytes(A, (size_t)w * h);
    return out;
}

// For each layout, draws random short maps and derives the expected output and direction map from
// full-height calls. It then runs the short maps with both team sizes and asserts that the output,
// the rewritten map A and the read-only map B all match.
void CheckKernel(const Kernel& k, int w, int h, std::mt19937& rng) {
    // The shared rows span several row bands of a team of 4.
    const Shape layouts[][3] = {
        {{h / 2, 0}, {h, 2}, {h - 4, 0}},   // short direction map; noise map from row 2; short flat map
        {{h - 10, 4}, {1, 0}, {h - 1, 0}},  // direction map from row 4 of 30; one-row noise map
    };
    // Each layout gives the shapes of maps a, b and c in that order. With h = 40, the first shares
    // a's row 19 among image rows 19..39, reads b from row 2 (rows 37..39 share row 39) and shares
    // c's row 35 among rows 35..39. The second reads a from row 4 (rows 25..39 share row 29),
    // gives every row b's single row, and shares c's row 38 between rows 38 and 39.
    for (const auto& L : layouts) {
        SCOPED_TRACE(std::string(k.name) + " direction rows " + std::to_string(L[0].rows) + " top " +
                     std::to_string(L[0].top));
        // Each map gets its own random bytes, sized for its short shape; rng keeps advancing
        // across layouts and kernels.
        const Bytes a = y4uvref::RandomBytes(rng, (size_t)w * L[0].rows, 256);
        const Bytes b = y4uvref::RandomBytes(rng, (size_t)w * L[1].rows, 180);
        const Bytes c = y4uvref::RandomBytes(rng, (size_t)w * L[2].rows, 256);
        // Builds the h-row map the kernel effectively reads: row y is a copy of short-map row
        // RowOf(y, s). For a = {20, 0}, rows 19..39 of the result are all copies of row 19.
        auto expand = [&](const Bytes& v, const Shape& s) {
            Bytes e((size_t)w * h);
            for (int y = 0; y < h; ++y) memcpy(&e[(size_t)y * w], &v[(size_t)RowOf(y, s) * w], (size_t)w);
            return e;
        };
        // b and c are only read, so one expansion of each serves every call.
        const Bytes eb = expand(b, L[1]), ec = expand(c, L[2]);
        // ea starts as the plain expansion of a and is refined call by call; written holds the
        // direction map each full call leaves.
        Bytes ea = expand(a, L[0]), written;
        std::vector<int> want;
        // Each call carries the codes one row further down a run of shared rows. After one call,
        // the row below the run's first row holds its settled input; the row after that needs a
        // second call, because what it copies was written from the first row's older input, and so
        // on. The loop stops as soon as a call changes nothing, and h + 1 calls cover the longest
        // run here.
        for (int call = 0; call <= h; ++call) {
            want = RunFull(k, w, h, ea, eb, ec, &written);
            // A failed full call returns nothing. The assertion then leaves CheckKernel, so no
            // short-map run is compared against an empty result.
            ASSERT_FALSE(want.empty());
            // Rows that start a new map row keep their expanded input. Each row sharing its map
            // row with the row above takes the codes that row wrote in this call.
            Bytes next = ea;
            for (int y = 1; y < h; ++y)
                if (RowOf(y, L[0]) == RowOf(y - 1, L[0]))
                    memcpy(&next[(size_t)y * w], &written[(size_t)(y - 1) * w], (size_t)w);
            // A call whose inputs come back unchanged is the fixed point; want and written are
            // kept from it.
            if (next == ea) break;
            ea = next;
        }
        // Builds the short map expected after the call. Each map row ends with what the last image
        // row reading it wrote, because later y overwrite earlier ones: row 19 of a {20, 0} map
        // holds what image row 39 wrote. Map rows that no image row reads, such as rows 0..3 under
        // top 4, keep a's bytes.
        Bytes aWant = a;
        for (int y = 0; y < h; ++y) memcpy(&aWant[(size_t)RowOf(y, L[0]) * w], &written[(size_t)y * w], (size_t)w);
        // Each pass runs with a team of the given size while guard is alive; a team of 4 splits
        // the 40 rows into bands, so shared runs cross band edges.
        for (int team : {1, 4}) {
            nlmtest::TeamSize guard(team);
            CGrayImage A, B, C;
            // The maps are rebuilt from the original a, b and c for each team, because the
            // previous pass rewrote A.
            MakeMap(a, w, L[0], A);
            MakeMap(b, w, L[1], B);
            MakeMap(c, w, L[2], C);
            F f = *k.filter;
            const std::vector<int> got = k.run(f, A, B, C);
            // Both teams must reproduce the full-map output and leave A as aWant; B must come back
            // byte for byte as drawn.
            ASSERT_EQ(got, want) << "team " << team;
            ASSERT_EQ(MapBytes(A, a.size()), aWant) << "team " << team;
            ASSERT_EQ(MapBytes(B, b.size()), b) << "team " << team;
        }
    }
}

// ---- inputs and outputs -------------------------------------------------------------------------

// Tuning under which the direction codes carry from row to row: a new strength is averaged with
// the one read, and the strength shapes the weights.
void MapSensitive(F& f, int maxNoise) {
    f.m_bDirSmoothEnable = true;
    f.m_bDirWeightEnable = 1;
    f.m_nDirCoef[0] = 32;
    f.m_nDirCoef[1] = 12;
    f.m_nDirCoef[2] = 2;
    f.m_nDirThreCoef = 10;
    // Both noise ceilings take maxNoise, so 2D and fusion kernels run under the same bound.
    f.m_nMaxYNoise = maxNoise;
    f.m_nFusionMaxYNoise = maxNoise;
    f.m_nAddBackYCoef = f.m_nAddBackUVCoef = f.m_nAddBackHCoef = 3;
    for (auto& g : f.m_nGhostAddBack) g = 5;
}

// Flattens the region row by row, reading w * m_nDim values from each GetRow(y). Both runs of a
// kernel use the same image shape, so the vectors line up sample for sample.
template <typename T>
std::vector<int> Samples(const CBasicImageArray<T>& img) {
    std::vector<int> v;
    const int w = img.m_nRight - img.m_nLeft, h = img.m_nBottom - img.m_nTop;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w * img.m_nDim; ++x) v.push_back(img.GetRow(y)[x]);
    return v;
}

// Gathers H rows of W luma bytes, then H / 2 rows of W interleaved chroma bytes. Stepping by each
// plane's stride leaves out any bytes past W in a row.
std::vector<int> YuvSamples(const CYUV420Image& o) {
    std::vector<int> v;
    const int W = o.m_nRight - o.m_nLeft, H = o.m_nBottom - o.m_nTop;
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) v.push_back(o.m_pY[(size_t)y * o.m_nYStride + x]);
    for (int y = 0; y < H / 2; ++y)
        for (int x = 0; x < W; ++x) v.push_back(o.m_pUV[(size_t)y * o.m_nUVStride + x]);
    return v;
}

// EXPECT_TRUE records a failure without stopping. The empty result then fails the caller's checks,
// because want is asserted non-empty and got must equal it.
std::vector<int> Checked(bool ok, std::vector<int> v) {
    EXPECT_TRUE(ok);
    return ok ? v : std::vector<int>();
}

// All p.dim channels, starting from channel 0, go into a 16-bit image.
void Short(const nlmref::Plane& p, CBasicImageArray<short>& img) { nlmtest::ChannelsToImage(p, 0, p.dim, img); }

// Writes p.v in order from the start of the data. The cast keeps the low 8 bits, so only planes
// already in 0..255 come through unchanged.
void Bytes3(const nlmref::Plane& p, CRGBYUVImage& img) {
    ASSERT_TRUE(img.Allocate(p.w, p.h, p.dim));
    for (size_t i = 0; i < p.v.size(); ++i) img.m_pData[i] = (uint8_t)p.v[i];
}

// Runs fn with the distance map of p's first channel (squares shifted by `shift`).
bool WithDistances(const nlmref::Plane& p, int shift,
                   const std::function<bool(const CBasicImageArray<unsigned short>&)>& fn) {
    CBasicImageArray<short> img;
    Short(p, img);
    CBasicImageArray<unsigned short> map;
    // fn runs only when the map builds. Either way the pool buffer is released and the pointer
    // cleared, so map no longer refers to freed memory when it goes out of scope.
    const bool ok = F::BuildDistanceMaps7x7Multi16(img, map, shift, 1) && fn(map);
    MemPool::Free(map.m_pData);
    map.m_pData = nullptr;
    return ok;
}

// ---- the kernels --------------------------------------------------------------------------------

TEST(NLMShortMaps, SixteenBitKernels) {
    // A fixed seed makes the tuning, planes and maps the same on every run.
    std::mt19937 rng(5901);
    const int w = 7, h = 40;  // tall enough for several row bands
    F plain;
    nlmtest::RandomTuning(rng, plain, 3000, 1020);
    MapSensitive(plain, 200);
    // plain keeps the chroma weight at 9 and slow raises it, so each "banded" entry makes the same
    // call as its plain twin under the other tuning.
    plain.m_nUVWCoef = 9;
    F slow = plain;
    slow.m_nUVWCoef = 20;  // outside the range of the whole-row forms
    const nlmref::Plane yuv = nlmtest::SmoothPlane(rng, w, h, 3, 0, 1020, 24);
    const nlmref::Plane luma = nlmtest::SmoothPlane(rng, w, h, 1, 0, 510, 12);
    const nlmref::Plane hp = nlmtest::SmoothPlane(rng, w, h, 3, -60, 60, 10);
    // uvp holds channels 1 and 2 of each yuv pixel and yp holds channel 0, for the kernels that
    // take luma and chroma as separate images.
    nlmref::Plane uvp(w, h, 2);
    for (int i = 0; i < w * h; ++i)
        for (int t = 0; t < 2; ++t) uvp.v[(size_t)i * 2 + t] = yuv.v[(size_t)i * 3 + 1 + t];
    nlmref::Plane yp(w, h, 1);
    for (int i = 0; i < w * h; ++i) yp.v[(size_t)i] = yuv.v[(size_t)i * 3];
    // Wraps a kernel that filters a 16-bit copy of p in place; the output is that copy after the
    // call, and map c is never passed. The inner lambda captures p and fn by copy, so the runner
    // stays usable after inPlace returns.
    auto inPlace = [&](const nlmref::Plane& p,
                       std::function<bool(F&, CBasicImageArray<short>&, CGrayImage&, CGrayImage&)> fn) {
        return [=](F& f, CGrayImage& a, CGrayImage& b, CGrayImage&) {
            CBasicImageArray<short> img;
            Short(p, img);
            const bool ok = fn(f, img, a, b);
            return Checked(ok, Samples(img));
        };
    };
    // As inPlace, but with yp and uvp as separate Y and UV images; the result is the Y samples
    // followed by the UV samples.
    auto split =
        [&](std::function<bool(F&, CBasicImageArray<short>&, CBasicImageArray<short>&, CGrayImage&, CGrayImage&)> fn) {
            return [=](F& f, CGrayImage& a, CGrayImage& b, CGrayImage&) {
                CBasicImageArray<short> y, uv;
                Short(yp, y);
                Short(uvp, uv);
                const bool ok = fn(f, y, uv, a, b);
                std::vector<int> v = Samples(y), u = Samples(uv);
                v.insert(v.end(), u.begin(), u.end());
                return Checked(ok, v);
            };
        };
    using Main = CMultiChannelImage;
    using Short16 = CBasicImageArray<short>;
    // Wraps kernels that read a 16-bit main image from p and a second one from hp and write a YUV
    // 4:2:0 image, which becomes the result. Only maps a and b are passed on.
    auto toYuv = [&](const nlmref::Plane& p,
                     std::function<bool(F&, Main&, Short16&, CGrayImage&, CGrayImage&, CYUV420Image&)> fn) {
        return [=](F& f, CGrayImage& a, CGrayImage& b, CGrayImage&) {
            Main m;
            Short16 hi;
            Short(p, m);
            Short(hp, hi);
            CYUV420Image out;
            const bool ok = fn(f, m, hi, a, b, out);
            return Checked(ok, YuvSamples(out));
        };
    };
    // The single-plane form: luma and hp go in, a gray image comes out, and only map a is passed
    // on.
    auto toGray = [&](std::function<bool(F&, Short16&, Short16&, CGrayImage&, CGrayImage&)> fn) {
        return [=](F& f, CGrayImage& a, CGrayImage&, CGrayImage&) {
            Short16 m, hi;
            Short(luma, m);
            Short(hp, hi);
            CGrayImage out;
            const bool ok = fn(f, m, hi, a, out);
            return Checked(ok, Samples(out));
        };
    };
    // Every entry is checked under both layouts. Kernels that take fewer maps still get B asserted
    // unchanged, since B is rebuilt and compared on every pass.
    const std::vector<Kernel> kernels = {
        {"DNSYUV16Image2D",
         inPlace(yuv, [](F& f, CBasicImageArray<short>& i, CGrayImage& a,
                         CGrayImage&) { return f.DNSYUV16Image2D(i, a, 2); }),
         &plain},
        {"DNSYUV16Image2D banded",
         inPlace(yuv, [](F& f, CBasicImageArray<short>& i, CGrayImage& a,
                         CGrayImage&) { return f.DNSYUV16Image2D(i, a, 2); }),
         &slow},
        {"DNSYUV16Image3D",
         inPlace(yuv, [](F& f, CBasicImageArray<short>& i, CGrayImage& a,
                         CGrayImage& b) { return f.DNSYUV16Image3D(i, a, b, 2); }),
         &plain},
        {"DNSYUV16Image3D_LumaAddBack",
         inPlace(yuv, [](F& f, CBasicImageArray<short>& i, CGrayImage& a,
                         CGrayImage& b) { return f.DNSYUV16Image3D_LumaAddBack(i, a, b, 2); }),
         &plain},
        {"DNSYUV16Image2D_Map",
         inPlace(yuv,
                 [&](F& f, CBasicImageArray<short>& i, CGrayImage& a, CGrayImage&) {
                     // The distance map is built with shift 2 from the same yuv plane being
                     // filtered, and is freed once the kernel returns.
                     return WithDistances(yuv, 2, [&](const CBasicImageArray<unsigned short>& map) {
                         return f.DNSYUV16Image2D_Map(i, map, a, 2);
                     });
                 }),
         &plain},
        {"DNSYUV16Image3D_Map",
         inPlace(yuv,
                 [&](F& f, CBasicImageArray<short>& i, CGrayImage& a, CGrayImage& b) {
                     return WithDistances(yuv, 2, [&](const CBasicImageArray<unsigned short>& map) {
                         return f.DNSYUV16Image3D_Map(i, map, a, b, 2);
                     });
                 }),
         &plain},
        {"DNSYUV16Image2D_5x5",
         inPlace(yuv, [](F& f, CBasicImageArray<short>& i, CGrayImage& a,
                         CGrayImage&) { return f.DNSYUV16Image2D_5x5(i, a, 2); }),
         &plain},
        {"DNSYUV16Image3D_L",
         split([](F& f, CBasicImageArray<short>& y, CBasicImageArray<short>& uv, CGrayImage& a, CGrayImage& b) {
             return f.DNSYUV16Image3D_L(y, uv, a, b, 2);
         }),
         &plain},
        {"DNSYUV16Image3D_5x5",
         split([](F& f, CBasicImageArray<short>& y, CBasicImageArray<short>& uv, CGrayImage& a, CGrayImage& b) {
             return f.DNSYUV16Image3D_5x5(y, uv, a, b, 2);
         }),
         &plain},
        {"DNSYUVH16Image2D",
         toYuv(yuv, [](F& f, Main& m, Short16& hi, CGrayImage& a, CGrayImage&,
                       CYUV420Image& o) { return f.DNSYUVH16Image2D(m, hi, a, o, 20); }),
         &plain},
        {"DNSYUVH16Image3D",
         toYuv(yuv, [](F& f, Main& m, Short16& hi, CGrayImage& a, CGrayImage& b,
                       CYUV420Image& o) { return f.DNSYUVH16Image3D(m, hi, a, b, o, 20); }),
         &plain},
        {"DNSYUVH16Image3D banded",
         toYuv(yuv, [](F& f, Main& m, Short16& hi, CGrayImage& a, CGrayImage& b,
                       CYUV420Image& o) { return f.DNSYUVH16Image3D(m, hi, a, b, o, 20); }),
         &slow},
        {"DNSYUVH16Image3D_Map",
         toYuv(yuv,
               [&](F& f, Main& m, Short16& hi, CGrayImage& a, CGrayImage& b, CYUV420Image& o) {
                   // The YUVH map forms get a distance map built with shift 1.
                   return WithDistances(yuv, 1, [&](const CBasicImageArray<unsigned short>& map) {
                       return f.DNSYUVH16Image3D_Map(m, hi, map, a, b, o);
                   });
               }),
         &plain},
        {"DNSYUVH16Image2D_Map",
         toYuv(yuv,
               [&](F& f, Main& m, Short16& hi, CGrayImage& a, CGrayImage&, CYUV420Image& o) {
                   return WithDistances(yuv, 1, [&](const CBasicImageArray<unsigned short>& map) {
                       return f.DNSYUVH16Image2D_Map(m, hi, map, a, o);
                   });
               }),
         &plain},
        {"DNSYUVH16Image2D_5x5",
         toYuv(yuv, [](F& f, Main& m, Short16& hi, CGrayImage& a, CGrayImage&,
                       CYUV420Image& o) { return f.DNSYUVH16Image2D_5x5(m, hi, a, o, 20); }),
         &plain},
        {"DNSYUVH16Image3D_7x7",
         toYuv(yuv,
               [&](F& f, Main&, Short16& hi, CGrayImage& a, CGrayImage& b, CYUV420Image& o) {
                   // This form ignores the main image and takes luma and chroma as separate planes
                   // built from yp and uvp.
                   CBasicImageArray<short> y, uv;
                   Short(yp, y);
                   Short(uvp, uv);
                   return f.DNSYUVH16Image3D_7x7(y, uv, hi, a, b, o, 20);
               }),
         &plain},
        {"DNSYUVH16Image3D_5x5",
         toYuv(yuv,
               [&](F& f, Main&, Short16& hi, CGrayImage& a, CGrayImage& b, CYUV420Image& o) {
                   CBasicImageArray<short> y, uv;
                   Short(yp, y);
                   Short(uvp, uv);
                   return f.DNSYUVH16Image3D_5x5(y, uv, hi, a, b, o, 20);
               }),
         &plain},
        {"DNSYH16Image3D_5x5",
         toYuv(yuv, [](F& f, Main& m, Short16& hi, CGrayImage& a, CGrayImage& b,
                       CYUV420Image& o) { return f.DNSYH16Image3D_5x5(m, hi, a, b, o, 20); }),
         &plain},
        {"DNSYH16Image2D", toGray([](F& f, Short16& m, Short16& hi, CGrayImage& a, CGrayImage& o) {
             return f.DNSYH16Image2D(m, hi, a, o, 20);
         }),
         &plain},
        {"DNSYH16Image2D_5x5", toGray([](F& f, Short16& m, Short16& hi, CGrayImage& a, CGrayImage& o) {
             return f.DNSYH16Image2D_5x5(m, hi, a, o, 20);
         }),
         &plain},
        {"DNSYH16Image2D_Map", toGray([&](F& f, Short16& m, Short16& hi, CGrayImage& a, CGrayImage& o) {
             return WithDistances(luma, 1, [&](const CBasicImageArray<unsigned short>& map) {
                 return f.DNSYH16Image2D_Map(m, hi, map, a, o);
             });
         }),
         &plain},
    };
    // Kernels run in list order off one rng, so each draws different maps and the order fixes
    // which maps each one gets.
    for (const Kernel& k : kernels) CheckKernel(k, w, h, rng);
}

}  // namespace shortmaps

namespace shortmaps {

using Opt = CNLMDNSFilter7x7Opt;

// The parallel filter object with the fields of f.
Opt AsOpt(const F& f) {
    // Default-constructs the parallel object and assigns its F part from f. Every F field carries
    // over while Opt's own members keep their defaults; callers use the returned temporary for a
    // single call.
    Opt o;
    static_cast<F&>(o) = f;
    return o;
}

TEST(NLMShortMaps, EightBitCellAndBlendKernels) {
    // A different seed from the 16-bit test, so the two draw independent inputs.
    std::mt19937 rng(5902);
    const int w = 7, h = 40;
    F base;
    nlmtest::RandomTuning(rng, base, 60, 255);
    MapSensitive(base, 40);
    base.m_nFlatThreshold = 60;
    const nlmref::Plane yuv = nlmtest::SmoothPlane(rng, w, h, 3, 0, 255, 8);
    // luma is channel 0 of yuv; rem is a 3-channel remainder with values in -2000..1999, because
    // rng() % 4000 lies in 0..3999.
    nlmref::Plane luma(w, h, 1), rem(w, h, 3);
    for (int i = 0; i < w * h; ++i) luma.v[(size_t)i] = yuv.v[(size_t)i * 3];
    for (auto& r : rem.v) r = (int)(rng() % 4000) - 2000;
    const y4uvref::Cells cells = y4uvref::RandomCells(rng, w, h, 6, true);
    // 8-bit Y, U, V source into a 16-bit remainder (and, for the multi-frame forms, Y and U, V ones).
    using Yuv8Fn = std::function<bool(F&, const CRGBYUVImage&, CMultiChannelImage&, CMultiChannelImage&,
                                      CMultiChannelImage&, CGrayImage&, CGrayImage&)>;
    // Builds the 8-bit source from luma when channels is 1, else from all of yuv, plus three
    // 16-bit remainders from rem: r3 with all three channels, ry with channel 0 and ruv with
    // channels 1 and 2. Each kernel writes into the ones it takes, the rest come back as built,
    // and all three are returned in that order.
    auto yuv8 = [&](int channels, Yuv8Fn fn) {
        return [=](F& f, CGrayImage& a, CGrayImage& b, CGrayImage&) {
            CRGBYUVImage src;
            nlmref::Plane p = yuv;
            if (channels == 1) p = luma;
            Bytes3(p, src);
            CMultiChannelImage r3, ry, ruv;
            Short(rem, r3);
            nlmtest::ChannelsToImage(rem, 0, 1, ry);
            nlmtest::ChannelsToImage(rem, 1, 2, ruv);
            const bool ok = fn(f, src, r3, ry, ruv, a, b);
            std::vector<int> v = Samples(r3), y = Samples(ry), u = Samples(ruv);
            v.insert(v.end(), y.begin(), y.end());
            v.insert(v.end(), u.begin(), u.end());
            return Checked(ok, v);
        };
    };
    // Y4UV cells into a 2w x 2h YUV 4:2:0 output.
    using CellFn = std::function<bool(F&, const CY4UVImage&, CGrayImage&, CGrayImage&, CGrayImage&, CYUV420Image&)>;
    // Each call converts the same random cells to a Y4UV image, so every call starts from
    // identical input; all three maps are handed to fn.
    auto cellKernel = [&](CellFn fn) {
        return [=](F& f, CGrayImage& a, CGrayImage& b, CGrayImage& c) {
            CY4UVImage in;
            y4uvref::ToImage(cells, in);
            CYUV420Image out;
            const bool ok = fn(f, in, a, b, c, out);
            return Checked(ok, YuvSamples(out));
        };
    };
    // The luma plane of a YUV 4:2:0 image filtered through its distance map.
    auto lumaMap = [&](bool fusion) {
        return [=](F& f, CGrayImage& a, CGrayImage& b, CGrayImage&) {
            CYUV420Image img;
            EXPECT_TRUE(img.AllocateSemiPlanar(w + 1, h));
            img.m_nRight = w;
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x) img.m_pY[(size_t)y * img.m_nYStride + x] = (uint8_t)luma.at(x, y, 0);
            CBasicImageArray<unsigned short> map;
            bool ok = F::BuildDistanceMaps7x7(img, map);
            ok = ok && (fusion ? f.DNSYImage3D_Map(img, map, a, b) : f.DNSYImage2D_Map(img, map, a));
            MemPool::Free(map.m_pData);
            map.m_pData = nullptr;
            std::vector<int> v;
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x) v.push_back(img.m_pY[(size_t)y * img.m_nYStride + x]);
            return Checked(ok, v);
        };
    };
    // The ghost-aware blend: the noise-coefficient map is read and rewritten (map a).
    std::vector<nlmref::Plane> group(3, luma);
    for (int k = 0; k < 3; ++k)
        for (auto& v : group[(size_t)k].v) v = v * 4 + (int)(rng() % 9) * k;
    // img[0] is the frame blended in place, and img + 1 points at the other two. weights is filled
    // but never compared; the result is img[0] after the call.
    auto blend = [&](F& f, CGrayImage& a, CGrayImage&, CGrayImage&) {
        std::vector<CMultiChannelImage> img(3);
        for (int k = 0; k < 3; ++k) {
            Short(group[(size_t)k], img[(size_t)k]);
            img[(size_t)k].m_nMaxValue = 1020;
        }
        CBasicImageArray<unsigned char> weights;
        const bool ok = f.GhostTemporalBlendYUV(img[0], img.data() + 1, weights, a, 900, 0, 3, 2);
        return Checked(ok, Samples(img[0]));
    };
    const std::vector<Kernel> kernels = {
        {"DNSYUV8Image2D",
         yuv8(3, [](F& f, const CRGBYUVImage& s, CMultiChannelImage& r, CMultiChannelImage&, CMultiChannelImage&,
                    CGrayImage& a, CGrayImage&) { return f.DNSYUV8Image2D(s, a, r, 3); }),
         &base},
        {"DNSYUV8Image2D_L",
         yuv8(3,
              [](F& f, const CRGBYUVImage& s, CMultiChannelImage& r, CMultiChannelImage&, CMultiChannelImage&,
                 CGrayImage& a, CGrayImage& b) {
                  // Anything the call prints to stdout is captured and discarded; the same
                  // wrapping is used around DNSY4UVImage2D_L_5x5 below.
                  testing::internal::CaptureStdout();
                  const bool ok = f.DNSYUV8Image2D_L(s, a, r, b, 3);
                  testing::internal::GetCapturedStdout();
                  return ok;
              }),
         &base},
        {"DNSYUV8Image2D_5x5",
         yuv8(3, [](F& f, const CRGBYUVImage& s, CMultiChannelImage& r, CMultiChannelImage&, CMultiChannelImage&,
                    CGrayImage& a, CGrayImage&) { return f.DNSYUV8Image2D_5x5(s, a, r, 3); }),
         &base},
        {"DNSYUV8Image2D_5x5UpWeights",
         yuv8(3,
              [](F& f, const CRGBYUVImage& s, CMultiChannelImage& r, CMultiChannelImage&, CMultiChannelImage&,
                 CGrayImage& a, CGrayImage&) {
                  // up receives an extra output image; it starts empty and is not compared.
                  CMultiChannelImage up;
                  return f.DNSYUV8Image2D_5x5UpWeights(s, a, r, up, 3);
              }),
         &base},
        {"DNSYUV8Image3D_L",
         yuv8(3, [](F& f, const CRGBYUVImage& s, CMultiChannelImage&, CMultiChannelImage& y, CMultiChannelImage& uv,
                    CGrayImage& a, CGrayImage& b) { return f.DNSYUV8Image3D_L(s, a, b, y, uv, 3); }),
         &base},
        {"DNSYUV8Image3D_5x5",
         yuv8(3, [](F& f, const CRGBYUVImage& s, CMultiChannelImage&, CMultiChannelImage& y, CMultiChannelImage& uv,
                    CGrayImage& a, CGrayImage& b) { return f.DNSYUV8Image3D_5x5(s, a, b, y, uv, 3); }),
         &base},
        {"DNSY8Image3D",
         yuv8(1, [](F& f, const CRGBYUVImage& s, CMultiChannelImage&, CMultiChannelImage& y, CMultiChannelImage&,
                    CGrayImage& a, CGrayImage& b) { return f.DNSY8Image3D(s, a, b, y, 3); }),
         &base},
        {"DNSY8Image3D_5x5",
         yuv8(1, [](F& f, const CRGBYUVImage& s, CMultiChannelImage&, CMultiChannelImage& y, CMultiChannelImage&,
                    CGrayImage& a, CGrayImage& b) { return f.DNSY8Image3D_5x5(s, a, b, y, 3); }),
         &base},
        {"parallel operation 0",
         yuv8(3, [](F& f, const CRGBYUVImage& s, CMultiChannelImage& r, CMultiChannelImage&, CMultiChannelImage&,
                    CGrayImage& a, CGrayImage&) { return AsOpt(f).DNSYUV8Image2D(s, a, r, 3); }),
         &base},
        {"parallel operation 1",
         yuv8(3, [](F& f, const CRGBYUVImage& s, CMultiChannelImage& r, CMultiChannelImage&, CMultiChannelImage&,
                    CGrayImage& a, CGrayImage& b) { return AsOpt(f).DNSYUV8Image2D_L(s, a, r, b, 3); }),
         &base},
        {"parallel operation 2",
         yuv8(3, [](F& f, const CRGBYUVImage& s, CMultiChannelImage& r, CMultiChannelImage&, CMultiChannelImage&,
                    CGrayImage& a, CGrayImage&) { return AsOpt(f).DNSYUV8Image2D_5x5(s, a, r, 2); }),
         &base},
        {"parallel operation 3",
         cellKernel([](F& f, const CY4UVImage& in, CGrayImage& a, CGrayImage& b, CGrayImage& c, CYUV420Image& o) {
             // Each parallel entry gets its expected result from its own full-map calls through
             // the same runner, not from the serial kernel.
             return AsOpt(f).DNSY4UVImage2D_L_5x5(in, a, b, c, o);
         }),
         &base},
        {"parallel operation 4",
         cellKernel([](F& f, const CY4UVImage& in, CGrayImage& a, CGrayImage&, CGrayImage& c, CYUV420Image& o) {
             // No b map is passed, so B must simply come back as drawn.
             return AsOpt(f).DNSY4UVImage2D_L_5x5_NoGuide(in, a, c, o);
         }),
         &base},
        {"DNSY4UVImage2D_L_5x5",
         cellKernel([](F& f, const CY4UVImage& in, CGrayImage& a, CGrayImage& b, CGrayImage& c, CYUV420Image& o) {
             testing::internal::CaptureStdout();
             const bool ok = f.DNSY4UVImage2D_L_5x5(in, a, b, c, o);
             testing::internal::GetCapturedStdout();
             return ok;
         }),
         &base},
        {"DNSY4UVImage3D_5x5",
         cellKernel([](F& f, const CY4UVImage& in, CGrayImage& a, CGrayImage& b, CGrayImage&, CYUV420Image& o) {
             // Only maps a and b are passed; c is left out.
             return f.DNSY4UVImage3D_5x5(in, a, b, o);
         }),
         &base},
        {"DNSY4UVImage2D_5x5Dir",
         cellKernel([](F& f, const CY4UVImage& in, CGrayImage& a, CGrayImage&, CGrayImage& c, CYUV420Image& o) {
             // Only maps a and c are passed; B is still checked unchanged.
             return f.DNSY4UVImage2D_5x5Dir(in, a, c, o);
         }),
         &base},
        {"DNSY4UVImage2D_5x5NoDir",
         cellKernel([](F& f, const CY4UVImage& in, CGrayImage& a, CGrayImage&, CGrayImage&, CYUV420Image& o) {
             return f.DNSY4UVImage2D_5x5NoDir(in, a, o);
         }),
         &base},
        {"DNSY4UVImage2D_5x5AbsDiffDir",
         cellKernel([](F& f, const CY4UVImage& in, CGrayImage& a, CGrayImage&, CGrayImage&, CYUV420Image& o) {
             return f.DNSY4UVImage2D_5x5AbsDiffDir(in, a, o);
         }),
         &base},
        {"DNSY4UVImage3D_3x3",
         cellKernel([](F& f, const CY4UVImage& in, CGrayImage& a, CGrayImage& b, CGrayImage& c, CYUV420Image& o) {
             return f.DNSY4UVImage3D_3x3(in, a, b, c, o);
         }),
         &base},
        {"DNSY4UVImage2D_3x3",
         cellKernel([](F& f, const CY4UVImage& in, CGrayImage& a, CGrayImage&, CGrayImage& c, CYUV420Image& o) {
             return f.DNSY4UVImage2D_3x3(in, a, c, o);
         }),
         &base},
        {"DNSY4UVImage2D_7x7",
         cellKernel([](F& f, const CY4UVImage& in, CGrayImage& a, CGrayImage&, CGrayImage&, CYUV420Image& o) {
             return f.DNSY4UVImage2D_7x7(in, a, o);
         }),
         &base},
        {"DNSY4UVImage3D_7x7",
         cellKernel([](F& f, const CY4UVImage& in, CGrayImage& a, CGrayImage& b, CGrayImage&, CYUV420Image& o) {
             return f.DNSY4UVImage3D_7x7(in, a, b, o);
         }),
         &base},
        {"DNSYImage2D_Map", lumaMap(false), &base},
        {"DNSYImage3D_Map", lumaMap(true), &base},
        {"GhostTemporalBlendYUV", blend, &base},
    };
    // The same checks as the 16-bit test, with rng continuing from the inputs drawn above.
    for (const Kernel& k : kernels) CheckKernel(k, w, h, rng);
}

}  // namespace shortmaps

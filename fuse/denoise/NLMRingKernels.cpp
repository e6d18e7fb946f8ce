// Whole-image NLM kernels whose patch distances are computed row by row over a ring of mirrored
// rows: the in-place 16-bit Y/U/V kernel, the Y (+U, V) with H kernels that rebuild a 2w x 2h
// image, and the kernel after temporal fusion. Inputs are addressed through their strides.
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "fuse/denoise/NLMFast.h"
#include "fuse/denoise/NLMInPlaceFrame.h"
#include "fuse/denoise/NLMKernelUtil.h"
#include "fuse/core/ParallelFor.h"

using namespace nlmkernel;

namespace {

// Returns null for every row; the in-place kernel passes it to engine.Run as the H-row source,
// with an H coefficient of 0.
const int16_t* NoRow(int) { return nullptr; }

// Refuses the main image, logging a line, when it has no data, a refused channel count, a region
// under minW x minH, or a buffer that does not cover d channels of that region. onlyOne takes
// precedence and demands exactly one channel. Otherwise oneOrThree allows only 1 or 3, and without
// it 1 to maxDim is allowed, so with maxDim 6 a six-channel image passes and a seven-channel one
// is refused.
bool CheckMain(const CBasicImageArray<short>& img, int minW, int minH, bool oneOrThree, bool onlyOne,
               const char* name, int maxDim = 3) {
    const int w = RegionW(img), h = RegionH(img), d = img.m_nDim;
    const bool dimOk = onlyOne ? d == 1 : (oneOrThree ? (d == 1 || d == 3) : (d >= 1 && d <= maxDim));
    if (img.m_pData == nullptr || !dimOk || w < minW || h < minH || !Covers(img, d, w, h)) {
        XlqLogError("%s: image %d x %d x %d refused (at least %d x %d)", name, w, h, d, minW, minH);
        return false;
    }
    return true;
}

}  // namespace

namespace {

// Row engine and scratch of one member of a team running a fast kernel.
struct FastMember {
    // Each member owns its engine and scratch, so members running in parallel never share distance
    // rows.
    nlmfast::RowBand7x7 engine;
    // Per-member working rows of width w, set up by RowScratch::Init.
    nlmfast::RowScratch scratch;
};

// One FastMember per member of the calling thread's team; false (logged) without memory.
bool InitMembers(std::vector<FastMember>& member, int w, int h, int dim, bool withH, bool hDist, const char* name) {
    // Sized to the team that ParallelRegion later runs, so a member index mi always picks its own
    // entry. Any previous content is replaced. The loop stops at the first failed Init, and the
    // caller then returns false.
    member = std::vector<FastMember>((size_t)xlqpar::DefaultTeamSize());
    for (FastMember& m : member)
        if (!m.engine.Init(w, h, dim, withH, hDist) || !m.scratch.Init(w)) {
            XlqLogError("%s: no memory for the distance rows of width %d", name, w);
            return false;
        }
    return true;
}

}  // namespace

namespace {

// The in-place 16-bit kernel on whole rows (the fast form of the InPlaceBands<3> frame): short
// bands handed out as members ask, each member with its own row engine, scratch and filter copy;
// rows next to a band are read from copies taken before any band writes.
bool FastYUV16Image2D(CNLMDNSFilter7x7& f, CBasicImageArray<short>& img, CGrayImage& dirMap, int shift) {
    // rowLen counts interleaved samples per row: w = 100 with ch = 3 gives 300.
    const int w = RegionW(img), h = RegionH(img), ch = img.m_nDim;
    const int64_t rowLen = (int64_t)w * ch;
    // A direction map shorter than the image: its shared last row is rewritten row after row.
    const int bands = MapRowsShared(dirMap, h) ? 1 : SharedBandCount(h, 32);
    std::vector<FastMember> member;
    if (!InitMembers(member, w, h, ch, false, false, "DNSYUV16Image2D")) return false;
    // Each band gets its own BandEdge, which holds the rows just outside that band.
    std::vector<BandEdge> edge((size_t)bands);
    for (BandEdge& e : edge)
        if (!e.Init(rowLen, 4)) {
            XlqLogError("DNSYUV16Image2D: no memory for the band edges of width %d", w);
            return false;
        }
    auto fill = [&](int a, int16_t* dst) { memcpy(dst, img.GetRow(a), (size_t)rowLen * sizeof(int16_t)); };
    // Every band's edge rows are copied here, before ParallelRegion starts. A band therefore reads
    // its neighbours' rows as they were before any band wrote its output in place.
    for (int i = 0; i < bands; ++i)
        edge[i].Take(BandStart(i, bands, h), BandStart(i + 1, bands, h), h, rowLen, fill);
    // Each member works on its own copy of the filter, so no filter object is shared between
    // threads.
    xlqpar::ParallelRegion((int)member.size(), [&](int mi, int) {
        FastMember& m = member[(size_t)mi];
        CNLMDNSFilter7x7 local(f);
        // Bands are handed out one at a time as members become free, so the split does not need to
        // match the team size.
        xlqpar::TeamLoopDynamic(0, bands, 1, [&](int64_t i) {
            const int y0 = BandStart((int)i, bands, h), y1 = BandStart((int)i + 1, bands, h);
            m.engine.Run(
                y0, y1,
                [&](int a) {
                    // Rows outside [y0, y1) come from this band's edge copy, and rows inside come
                    // straight from the image.
                    return (a < y0 || a >= y1) ? edge[(size_t)i].Row(a, y0, y1, rowLen) : (const int16_t*)img.GetRow(a);
                },
                NoRow, shift, 0,
                [&](int y) {
                    // The last argument is y shifted left by shift & 31, done on an unsigned
                    // value; y = 5 with shift 2 gives 20.
                    nlmfast::PlainRow7x7(local, m.engine, m.scratch, y, MapRow(dirMap, y), img.GetRow(y), ch, shift,
                                         (int)((uint32_t)y << (shift & 31)));
                });
        });
    });
    return true;
}

}  // namespace

// Needs at least a 4 x 5 region with 1 to 3 channels and a matching direction map. It takes the
// fast whole-row form when FastParamsOk accepts the filter, and otherwise the generic
// InPlaceBands<3> frame. That frame copies rows with the fill callback and hands the distance rows
// it computes to DNSYUV16Image2DRows.
bool CNLMDNSFilter7x7::DNSYUV16Image2D(CBasicImageArray<short>& img, CGrayImage& dirMap, int shift) {
    if (!CheckMain(img, 4, 5, false, false, "DNSYUV16Image2D")) return false;
    const int w = RegionW(img), h = RegionH(img), ch = img.m_nDim;
    if (!CheckDirMap(dirMap, w, "DNSYUV16Image2D")) return false;
    if (nlmfast::FastParamsOk(*this)) return FastYUV16Image2D(*this, img, dirMap, shift);
    const int64_t rowLen = (int64_t)w * ch;
    return InPlaceBands<3>(
        *this, w, h, rowLen, ch, shift,
        [&](int a, int16_t* dst) { memcpy(dst, img.GetRow(a), (size_t)rowLen * sizeof(int16_t)); },
        [&](CNLMDNSFilter7x7& t, int y, const int16_t* const* rows, const uint16_t* dist) {
            t.DNSYUV16Image2DRows(rows, dist, MapRow(dirMap, y), img.GetRow(y), ch, w, shift,
                                  (int)((uint32_t)y << (shift & 31)));
        },
        "DNSYUV16Image2D", dirMap);
}

namespace {

// LumaAddBack picks one of the two row functions at compile time. Both variants share the same
// checks and the same in-place frame.
template <bool LumaAddBack>
bool RunYUV16Image3D(CNLMDNSFilter7x7& f, CBasicImageArray<short>& img, CGrayImage& dirMap,
                     const CGrayImage& noiseMap, int shift, const char* name) {
    // One to six interleaved channels (the fusion stage hands in six: low band and detail).
    if (!CheckMain(img, 4, 5, false, false, name, 6)) return false;
    const int w = RegionW(img), h = RegionH(img), ch = img.m_nDim;
    if (!CheckDirMap(dirMap, w, name) || !CheckNoiseMap(noiseMap, w, name)) return false;
    const int64_t rowLen = (int64_t)w * ch;
    return InPlaceBands<3>(
        f, w, h, rowLen, ch, shift,
        [&](int a, int16_t* dst) { memcpy(dst, img.GetRow(a), (size_t)rowLen * sizeof(int16_t)); },
        [&](CNLMDNSFilter7x7& t, int y, const int16_t* const* rows, const uint16_t* dist) {
            // The row coordinate is computed as in DNSYUV16Image2D: y shifted left unsigned by
            // shift & 31.
            const int rc = (int)((uint32_t)y << (shift & 31));
            if (LumaAddBack)
                t.DNSYUV16Image3D_LumaAddBackRows(rows, dist, MapRow(dirMap, y), MapRow(noiseMap, y), img.GetRow(y), ch,
                                                  w, shift, rc);
            else
                t.DNSYUV16Image3DRows(rows, dist, MapRow(dirMap, y), MapRow(noiseMap, y), img.GetRow(y), ch, w, shift,
                                      rc);
        },
        name, dirMap);
}

}  // namespace

bool CNLMDNSFilter7x7::DNSYUV16Image3D(CBasicImageArray<short>& img, CGrayImage& dirMap, const CGrayImage& noiseMap,
                                       int shift) {
    return RunYUV16Image3D<false>(*this, img, dirMap, noiseMap, shift, "DNSYUV16Image3D");
}

bool CNLMDNSFilter7x7::DNSYUV16Image3D_LumaAddBack(CBasicImageArray<short>& img, CGrayImage& dirMap,
                                                   const CGrayImage& noiseMap, int shift) {
    return RunYUV16Image3D<true>(*this, img, dirMap, noiseMap, shift, "DNSYUV16Image3D_LumaAddBack");
}

// Y is one channel and UV is two channels over the same region. The frame works on three-channel
// rows of length w * 3 that the fill callback interleaves from both planes. The row function
// writes the Y and UV rows of the images separately.
bool CNLMDNSFilter7x7::DNSYUV16Image3D_L(CBasicImageArray<short>& yImg, CBasicImageArray<short>& uvImg,
                                         CGrayImage& dirMap, const CGrayImage& noiseMap, int shift) {
    if (!CheckMain(yImg, 4, 5, false, true, "DNSYUV16Image3D_L")) return false;
    const int w = RegionW(yImg), h = RegionH(yImg);
    if (!Covers(uvImg, 2, w, h)) {
        XlqLogError("DNSYUV16Image3D_L: UV image not 2 channels covering the %d x %d region", w, h);
        return false;
    }
    if (!CheckDirMap(dirMap, w, "DNSYUV16Image3D_L") || !CheckNoiseMap(noiseMap, w, "DNSYUV16Image3D_L"))
        return false;
    return InPlaceBands<3>(
        *this, w, h, (int64_t)w * 3, 3, shift,
        [&](int a, int16_t* dst) {
            // Builds the interleaved Y, U, V row into dst. The frame reads that row instead of the
            // two planes.
            InterleaveYUVRow(yImg.GetRow(a), uvImg.GetRow(a), w, dst);
        },
        [&](CNLMDNSFilter7x7& t, int y, const int16_t* const* rows, const uint16_t* dist) {
            t.DNSYUV16Image3D_LRows(rows, dist, MapRow(dirMap, y), MapRow(noiseMap, y), yImg.GetRow(y), uvImg.GetRow(y), w,
                                  shift, (int)((uint32_t)y << (shift & 31)));
        },
        "DNSYUV16Image3D_L", dirMap);
}

// Produces a 2w x 2h YUV420 output: input row y writes luma rows 2y and 2y + 1 and the chroma row
// at 2y. The main image has 1 or 3 channels and the H plane must match its region.
bool CNLMDNSFilter7x7::DNSYUVH16Image2D(const CBasicImageArray<short>& main, const CBasicImageArray<short>& hImg,
                                        CGrayImage& dirMap, CYUV420Image& out, int hCoef) {
    if (!CheckMain(main, 4, 5, true, false, "DNSYUVH16Image2D")) return false;
    const int w = RegionW(main), h = RegionH(main), dim = main.m_nDim;
    if (!CheckHPlane(hImg, w, h, "DNSYUVH16Image2D") || !CheckDirMap(dirMap, w, "DNSYUVH16Image2D")) return false;
    NlmRingPipeline<3> pipe;
    // H distances are enabled in the pipeline only when hCoef is positive.
    if (!pipe.Init(w, hCoef > 0)) return false;
    bool fresh = false;
    if (!PrepareYuvOutput(out, w, h, &fresh)) return false;
    // With one input channel, each chroma row at even r gets 2w bytes of 128. This happens only
    // when PrepareYuvOutput reports a fresh buffer, so a reused buffer keeps its chroma.
    if (fresh && dim == 1)
        for (int r = 0; r < 2 * h; r += 2) memset(UVRow(out, r), 128, (size_t)(2 * w));
    pipe.Run(
        h, [&](int a) { return (const int16_t*)main.GetRow(a); }, 1, dim, 1,
        [&](int a) { return (const int16_t*)hImg.GetRow(a); }, hCoef, [](int) {},
        [&](int y, const int16_t* const* rows, const int16_t* const* hRows, const uint16_t* dist) {
            uint8_t* outY[2] = {YRow(out, 2 * y), YRow(out, 2 * y + 1)};
            DNSYUVH16Image2DRows(rows, hRows, dist, MapRow(dirMap, y), outY, UVRow(out, 2 * y), dim, w, 2 * y);
        });
    return true;
}

namespace {

// Luma with H into a gray 2w x 2h image, 7x7 or 5x5 window.
template <int R, typename RowFn>
bool RunYH(const CBasicImageArray<short>& main, const CBasicImageArray<short>& hImg, CGrayImage& dirMap,
           CGrayImage& out, int hCoef, const char* name, RowFn rowFn) {
    // The minimum size follows the window: R = 3 needs 4 x 5 and R = 2 needs 3 x 4. The main image
    // must have exactly one channel.
    if (!CheckMain(main, R + 1, R + 2, false, true, name)) return false;
    const int w = RegionW(main), h = RegionH(main);
    if (!CheckHPlane(hImg, w, h, name) || !CheckDirMap(dirMap, w, name)) return false;
    NlmRingPipeline<R> pipe;
    if (!pipe.Init(w, hCoef > 0)) return false;
    // The gray output is prepared as 2w x 2h; each input row y fills output rows 2y and 2y + 1.
    if (!PrepareGrayOutput(out, w, h, name)) return false;
    pipe.Run(
        h, [&](int a) { return (const int16_t*)main.GetRow(a); }, 1, 1, 1,
        [&](int a) { return (const int16_t*)hImg.GetRow(a); }, hCoef, [](int) {},
        [&](int y, const int16_t* const* rows, const int16_t* const* hRows, const uint16_t* dist) {
            uint8_t* outY[2] = {out.GetRow(2 * y), out.GetRow(2 * y + 1)};
            rowFn(rows, hRows, dist, MapRow(dirMap, y), outY, w, 2 * y);
        });
    return true;
}

}  // namespace

// The 7x7 form, R = 3, forwarding each row to DNSYH16Image2DRows.
bool CNLMDNSFilter7x7::DNSYH16Image2D(const CBasicImageArray<short>& main, const CBasicImageArray<short>& hImg,
                                      CGrayImage& dirMap, CGrayImage& out, int hCoef) {
    return RunYH<3>(main, hImg, dirMap, out, hCoef, "DNSYH16Image2D",
                    [&](const int16_t* const* r, const int16_t* const* hr, const uint16_t* d, uint8_t* dir,
                        uint8_t* const* o, int w, int y) { DNSYH16Image2DRows(r, hr, d, dir, o, w, y); });
}

// The 5x5 form, R = 2, forwarding each row to DNSYH16Image2D_5x5Rows.
bool CNLMDNSFilter7x7::DNSYH16Image2D_5x5(const CBasicImageArray<short>& main, const CBasicImageArray<short>& hImg,
                                          CGrayImage& dirMap, CGrayImage& out, int hCoef) {
    return RunYH<2>(main, hImg, dirMap, out, hCoef, "DNSYH16Image2D_5x5",
                    [&](const int16_t* const* r, const int16_t* const* hr, const uint16_t* d, uint8_t* dir,
                        uint8_t* const* o, int w, int y) { DNSYH16Image2D_5x5Rows(r, hr, d, dir, o, w, y); });
}

// The fast fusion form is used only when the filter parameters pass FastParamsOk and hCoef is at
// most 65535.
bool nlmfast::FusionFastOk(const CNLMDNSFilter7x7& f, int hCoef) { return FastParamsOk(f) && hCoef <= 65535; }

bool nlmfast::FusionBlockImage7x7(CNLMDNSFilter7x7& f, const CBasicImageArray<short>& main,
                                  const CBasicImageArray<short>* uv, const CBasicImageArray<short>& hImg,
                                  const CGrayImage& dirMap, const CGrayImage& noiseMap, CYUV420Image& out, int hCoef,
                                  const char* name) {
    // With a separate chroma plane the rows are read as interleaved triples, so dim is 3.
    // Otherwise dim is the main image's channel count.
    const int w = RegionW(main), h = RegionH(main), dim = uv != nullptr ? 3 : main.m_nDim;
    // Rows do not depend on the split: short bands handed out as members ask.
    const int shared = SharedBandCount(h, 32);
    std::vector<FastMember> member;
    if (!InitMembers(member, w, h, dim, true, hCoef > 0, name)) return false;
    // With a chroma plane, each member assembles the Y, U, V triples of the row being read.
    std::vector<std::unique_ptr<int16_t[]>> triple(uv != nullptr ? member.size() : 0);
    for (auto& t : triple) {
        t.reset(new (std::nothrow) int16_t[(size_t)w * 3]);
        if (t == nullptr) {
            XlqLogError("%s: no memory for the rows of width %d", name, w);
            return false;
        }
    }
    bool fresh = false;
    if (!PrepareYuvOutput(out, w, h, &fresh)) return false;
    if (fresh && dim == 1)
        for (int r = 0; r < 2 * h; r += 2) memset(UVRow(out, r), 128, (size_t)(2 * w));
    xlqpar::ParallelRegion((int)member.size(), [&](int mi, int) {
        FastMember& m = member[(size_t)mi];
        int16_t* row3 = uv != nullptr ? triple[(size_t)mi].get() : nullptr;
        CNLMDNSFilter7x7 local(f);
        xlqpar::TeamLoopDynamic(0, shared, 1, [&](int64_t i) {
            m.engine.Run(
                BandStart((int)i, shared, h), BandStart((int)i + 1, shared, h),
                [&](int a) {
                    if (row3 == nullptr) return (const int16_t*)main.GetRow(a);
                    InterleaveYUVRow(main.GetRow(a), uv->GetRow(a), w, row3);
                    return (const int16_t*)row3;
                },
                [&](int a) { return (const int16_t*)hImg.GetRow(a); }, 1, hCoef,
                [&](int y) {
                    // Input row y writes output luma rows 2y and 2y + 1 and the chroma row at 2y.
                    uint8_t* outY[2] = {YRow(out, 2 * y), YRow(out, 2 * y + 1)};
                    nlmfast::FusionBlockRow7x7(local, m.engine, m.scratch, y, MapRow(dirMap, y), MapRow(noiseMap, y),
                                               outY, UVRow(out, 2 * y), dim, 2 * y);
                });
        });
    });
    return true;
}

// Needs at least a 4 x 5 region with 1 or 3 channels, plus H, direction and noise maps matching
// the region. When FusionFastOk accepts, it delegates to FusionBlockImage7x7 without a chroma
// plane. Otherwise BandCount(h, 16) bands each run their own pipeline over their rows.
bool CNLMDNSFilter7x7::DNSYUVH16Image3D(const CBasicImageArray<short>& main, const CBasicImageArray<short>& hImg,
                                        CGrayImage& dirMap, const CGrayImage& noiseMap, CYUV420Image& out,
                                        int hCoef) {
    if (!CheckMain(main, 4, 5, true, false, "DNSYUVH16Image3D")) return false;
    const int w = RegionW(main), h = RegionH(main), dim = main.m_nDim;
    if (!CheckHPlane(hImg, w, h, "DNSYUVH16Image3D") || !CheckDirMap(dirMap, w, "DNSYUVH16Image3D") ||
        !CheckNoiseMap(noiseMap, w, "DNSYUVH16Image3D"))
        return false;
    // Row bands over the team, each with its own distance rows and filter copy.
    const int bands = BandCount(h, 16);
    if (nlmfast::FusionFastOk(*this, hCoef))
        return nlmfast::FusionBlockImage7x7(*this, main, nullptr, hImg, dirMap, noiseMap, out, hCoef, "DNSYUVH16Image3D");
    // One pipeline per band, so bands keep separate ring and distance rows. A failed Init returns
    // false before the output is touched.
    std::vector<NlmRingPipeline<3>> pipes((size_t)bands);
    for (auto& p : pipes)
        if (!p.Init(w, hCoef > 0)) return false;
    bool fresh = false;
    if (!PrepareYuvOutput(out, w, h, &fresh)) return false;
    if (fresh && dim == 1)
        for (int r = 0; r < 2 * h; r += 2) memset(UVRow(out, r), 128, (size_t)(2 * w));
    // Region index i runs band i, meaning rows BandStart(i) up to BandStart(i + 1), with its own
    // copy of the filter.
    xlqpar::ParallelRegion(bands, [&](int i, int) {
        CNLMDNSFilter7x7 local(*this);
        pipes[(size_t)i].Run(
            h, [&](int a) { return (const int16_t*)main.GetRow(a); }, 1, dim, 1,
            [&](int a) { return (const int16_t*)hImg.GetRow(a); }, hCoef, [](int) {},
            [&](int y, const int16_t* const* rows, const int16_t* const* hRows, const uint16_t* dist) {
                uint8_t* outY[2] = {YRow(out, 2 * y), YRow(out, 2 * y + 1)};
                local.DNSYUVH16Image3DRows(rows, hRows, dist, MapRow(dirMap, y), MapRow(noiseMap, y), outY,
                                           UVRow(out, 2 * y), dim, w, 2 * y);
            },
            BandStart(i, bands, h), BandStart(i + 1, bands, h));
    });
    return true;
}

// Takes the patch distances of each row from the given 16-bit map instead of computing them. It
// runs row by row on the calling thread and needs at least a 4 x 4 region.
bool CNLMDNSFilter7x7::DNSYUVH16Image3D_Map(const CBasicImageArray<short>& main, const CBasicImageArray<short>& hImg,
                                            const CBasicImageArray<unsigned short>& map, CGrayImage& dirMap,
                                            const CGrayImage& noiseMap, CYUV420Image& out) {
    if (!CheckMain(main, 4, 4, true, false, "DNSYUVH16Image3D_Map")) return false;
    const int w = RegionW(main), h = RegionH(main), dim = main.m_nDim;
    if (!CheckHPlane(hImg, w, h, "DNSYUVH16Image3D_Map") || !CheckDistMap(map, w, h, "DNSYUVH16Image3D_Map") ||
        !CheckDirMap(dirMap, w, "DNSYUVH16Image3D_Map") ||
        !CheckNoiseMap(noiseMap, w, "DNSYUVH16Image3D_Map"))
        return false;
    bool fresh = false;
    if (!PrepareYuvOutput(out, w, h, &fresh)) return false;
    if (fresh && dim == 1)
        for (int r = 0; r < 2 * h; r += 2) memset(UVRow(out, r), 128, (size_t)(2 * w));
    const int16_t* rows[7];
    const int16_t* hRows[7];
    for (int y = 0; y < h; ++y) {
        // The seven window rows around y are looked up through Reflect, which mirrors without
        // repeating the end row. For y = 0, offset -3 reads row 3.
        for (int d = -3; d <= 3; ++d) {
            rows[d + 3] = main.GetRow(Reflect(y + d, h));
            hRows[d + 3] = hImg.GetRow(Reflect(y + d, h));
        }
        uint8_t* outY[2] = {YRow(out, 2 * y), YRow(out, 2 * y + 1)};
        // map.GetRow(y) stands where the other kernels pass their computed distance row.
        DNSYUVH16Image3DRows(rows, hRows, map.GetRow(y), MapRow(dirMap, y), MapRow(noiseMap, y), outY,
                             UVRow(out, 2 * y), dim, w, 2 * y);
    }
    return true;
}

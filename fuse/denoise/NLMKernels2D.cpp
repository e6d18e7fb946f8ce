// Whole-image NLM kernels on 16-bit planes and the distance-map luma kernel. Each walks the image
// row by row over a table of the seven window rows (mirrored at the image ends without repeating
// the edge row) and hands every row to its row driver. Inputs are addressed through their strides.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>

#include "fuse/core/DebugLog.h"
#include "fuse/core/MemPool.h"
#include "fuse/denoise/NLMDNSFilter7x7.h"

#include "fuse/denoise/NLMKernelUtil.h"

using namespace nlmkernel;

// Copies the noise, add-back and alpha settings into members for the row drivers, prints them to
// stdout, then runs the distance-on-the-fly kernel. Only a null uvNoise is refused, before any
// member is changed.
bool CNLMDNSFilter7x7::RunDNSYUVH16Image2D_5x5(const CMultiChannelImage& main, const CBasicImageArray<short>& h,
                                               CGrayImage& dirMap, CYUV420Image& out, int minYNoise,
                                               int maxYNoise, const int* uvNoise, int alpha, int addBackY,
                                               int addBackUV, int addBackH, int hCoef) {
    if (uvNoise == nullptr) {
        XlqLogError("RunDNSYUVH16Image2D_5x5: no UVNoise values");
        return false;
    }
    m_nMaxY = main.m_nMaxValue;
    m_nMinYNoise = minYNoise;
    m_nMaxYNoise = maxYNoise;
    m_nUVNoise[0] = uvNoise[0];
    m_nUVNoise[1] = uvNoise[1];
    // Q15 reciprocal of each chroma noise: uvNoise 64 gives 32768 / 64 = 512. A zero noise stores
    // 0 instead of dividing by zero.
    m_nUVNoiseRecip[0] = uvNoise[0] != 0 ? 32768 / uvNoise[0] : 0;
    m_nUVNoiseRecip[1] = uvNoise[1] != 0 ? 32768 / uvNoise[1] : 0;
    m_nAddBackYCoef = addBackY;
    m_nAddBackUVCoef = addBackUV;
    m_nAddBackHCoef = addBackH;
    m_nAlpha = alpha;
    printf("MinYNoise=%d MaxYNoise=%d UVNoise=[%d,%d] Alpha=%d AddBackY=%d AddBackUV=%d AddBackH=%d\n", minYNoise,
           maxYNoise, uvNoise[0], uvNoise[1], alpha, addBackY, addBackUV, addBackH);
    return DNSYUVH16Image2D_5x5(main, h, dirMap, out, hCoef);
}

// Computes the 5x5 patch distances row by row with NlmRingPipeline<2> instead of reading a
// distance map. Main holds Y, U, V triples, and each input row fills two luma rows and one chroma
// row of a 2w x 2h YUV 4:2:0 output.
bool CNLMDNSFilter7x7::DNSYUVH16Image2D_5x5(const CMultiChannelImage& main, const CBasicImageArray<short>& hImg,
                                            CGrayImage& dirMap, CYUV420Image& out, int hCoef) {
    const int w = RegionW(main), h = RegionH(main);
    // The region must be at least 3 x 4 and lie inside main's buffer and stride.
    if (main.m_pData == nullptr || main.m_nDim != 3 || w < 3 || h < 4 || !Covers(main, 3, w, h)) {
        XlqLogError("DNSYUVH16Image2D_5x5: main image %d x %d x %d refused (3 channels, at least 3 x 4)", w, h,
                    main.m_nDim);
        return false;
    }
    if (!CheckHPlane(hImg, w, h, "DNSYUVH16Image2D_5x5") || !CheckDirMap(dirMap, w, "DNSYUVH16Image2D_5x5"))
        return false;
    NlmRingPipeline<2> pipe;
    // The H half of the scratch is allocated only when hCoef > 0; with hCoef <= 0, Run never reads
    // the H slots.
    if (!pipe.Init(w, hCoef > 0)) return false;
    bool fresh = false;
    if (!PrepareYuvOutput(out, w, h, &fresh)) return false;
    auto mainRow = [&](int a) { return (const int16_t*)main.GetRow(a); };
    auto hRow = [&](int a) { return (const int16_t*)hImg.GetRow(a); };
    // Luma distances use 1 sample taken at step 3, which is the Y of each Y, U, V triple, with
    // squares shifted right by 1. prepare does nothing because every input row is readable before
    // the run starts.
    pipe.Run(h, mainRow, 1, 3, 1, hRow, hCoef, [](int) {},
             [&](int y, const int16_t* const* rows, const int16_t* const* hRows, const uint16_t* dist) {
                 // Input row y writes output luma rows 2y and 2y + 1. UVRow halves its row, so
                 // UVRow(out, 2y) is chroma row y.
                 uint8_t* outY[2] = {YRow(out, 2 * y), YRow(out, 2 * y + 1)};
                 DNSYUVH16Image2D_5x5Rows(rows, hRows, dist, MapRow(dirMap, y), outY, UVRow(out, 2 * y), 3, w,
                                          2 * y);
             });
    return true;
}

namespace {

// In-place map kernels: unfiltered copies of rows y - 3 .. y + 3 (row a in slot a % 7).
template <typename T, typename SrcFn, typename RowFn>
bool MapRing(int h, int64_t rowLen, SrcFn src, RowFn row, const char* name) {
    // Seven unfiltered row copies are kept because the row callback writes its result into the
    // source row in place. Row y + 1 still needs the original of row y among its window rows y - 2
    // .. y + 4.
    T* ring = new (std::nothrow) T[(size_t)(7 * rowLen)];
    if (ring == nullptr) {
        XlqLogError("%s: no memory for the row ring", name);
        return false;
    }
    auto copyRow = [&](int a) { memcpy(ring + (a % 7) * rowLen, src(a), (size_t)rowLen * sizeof(T)); };
    // Rows 0..2 are primed here. Row y + 3 is copied just before row y runs, into slot (y + 3) %
    // 7. That slot held row y - 4, which no window from row y onward reads.
    for (int a = 0; a < 3; ++a) copyRow(a);
    const T* rows[7];
    for (int y = 0; y < h; ++y) {
        if (y + 3 < h) copyRow(y + 3);
        // With h >= 4, mirrored rows stay inside y - 3 .. y + 3, so they are always in the ring.
        // For y = 0, d = -3 gives row 3. For y = h - 1, d = +3 gives row h - 4.
        for (int d = -3; d <= 3; ++d) rows[d + 3] = ring + (Reflect(y + d, h) % 7) * rowLen;
        row(y, rows);
    }
    delete[] ring;
    return true;
}

// Filters a 1 to maxDim channel 16-bit image in place using a precomputed 49-channel map, which
// holds the 7x7 patch distances of each pixel. The region must be at least 4 x 4, and the noise
// map is checked only when one is given.
template <typename RowFn>
bool RunYUV16Map(CBasicImageArray<short>& img, const CBasicImageArray<unsigned short>& map, CGrayImage& dirMap,
                 const CGrayImage* noiseMap, int maxDim, RowFn row, const char* name) {
    const int w = RegionW(img), h = RegionH(img), dim = img.m_nDim;
    if (img.m_pData == nullptr || dim < 1 || dim > maxDim || w < 4 || h < 4 || !Covers(img, dim, w, h)) {
        XlqLogError("%s: image %d x %d x %d refused (1 to %d channels, at least 4 x 4)", name, w, h, dim, maxDim);
        return false;
    }
    if (!CheckDistMap(map, w, h, name) || !CheckDirMap(dirMap, w, name)) return false;
    if (noiseMap != nullptr && !CheckNoiseMap(*noiseMap, w, name)) return false;
    // One ring row holds w pixels of dim interleaved samples.
    const int64_t rowLen = (int64_t)w * dim;
    return MapRing<int16_t>(
        h, rowLen, [&](int a) { return (const int16_t*)img.GetRow(a); },
        [&](int y, const int16_t* const* rows) { row(y, rows, map.GetRow(y), img.GetRow(y), dim, w); }, name);
}

}  // namespace

bool CNLMDNSFilter7x7::DNSYUV16Image2D_Map(CBasicImageArray<short>& img, const CBasicImageArray<unsigned short>& map,
                                           CGrayImage& dirMap, int shift) {
    return RunYUV16Map(
        img, map, dirMap, nullptr, 3,
        [&](int y, const int16_t* const* rows, const uint16_t* dist, int16_t* out, int dim, int w) {
            // The row position is computed in 32 unsigned bits and can wrap. For example, y = 100
            // with shift 2 gives 400.
            DNSYUV16Image2DRows(rows, dist, MapRow(dirMap, y), out, dim, w, shift, (int)((uint32_t)y << (shift & 31)));
        },
        "DNSYUV16Image2D_Map");
}

bool CNLMDNSFilter7x7::DNSYUV16Image3D_Map(CBasicImageArray<short>& img, const CBasicImageArray<unsigned short>& map,
                                           CGrayImage& dirMap, const CGrayImage& noiseMap, int shift) {
    return RunYUV16Map(
        img, map, dirMap, &noiseMap, 3,
        [&](int y, const int16_t* const* rows, const uint16_t* dist, int16_t* out, int dim, int w) {
            DNSYUV16Image3DRows(rows, dist, MapRow(dirMap, y), MapRow(noiseMap, y), out, dim, w, shift,
                                (int)((uint32_t)y << (shift & 31)));
        },
        "DNSYUV16Image3D_Map");
}

// The output is a separate YUV 4:2:0 image, so main and H rows are read directly through the
// mirrored table without the copy ring.
bool CNLMDNSFilter7x7::DNSYUVH16Image2D_Map(const CBasicImageArray<short>& main, const CBasicImageArray<short>& hImg,
                                            const CBasicImageArray<unsigned short>& map, CGrayImage& dirMap,
                                            CYUV420Image& out) {
    const int w = RegionW(main), h = RegionH(main), dim = main.m_nDim;
    if (main.m_pData == nullptr || (dim != 1 && dim != 3) || w < 4 || h < 4 || !Covers(main, dim, w, h)) {
        XlqLogError("DNSYUVH16Image2D_Map: main image %d x %d x %d refused (1 or 3 channels, at least 4 x 4)", w,
                    h, dim);
        return false;
    }
    if (!CheckHPlane(hImg, w, h, "DNSYUVH16Image2D_Map")) return false;
    if (!CheckDistMap(map, w, h, "DNSYUVH16Image2D_Map") || !CheckDirMap(dirMap, w, "DNSYUVH16Image2D_Map"))
        return false;
    bool fresh = false;
    if (!PrepareYuvOutput(out, w, h, &fresh)) return false;
    // Only newly allocated planes of a one-channel main get their chroma filled with 128, the mid
    // value of 8-bit chroma; an output that is kept retains its chroma. Rows step by 2 because
    // rows 2k and 2k + 1 share chroma row k, and each chroma row has 2w bytes for w U, V pairs.
    if (fresh && dim == 1)
        for (int r = 0; r < 2 * h; r += 2) memset(UVRow(out, r), 128, (size_t)(2 * w));
    const int16_t* rows[7];
    const int16_t* hRows[7];
    for (int y = 0; y < h; ++y) {
        for (int d = -3; d <= 3; ++d) {
            rows[d + 3] = Row(main, Reflect(y + d, h));
            hRows[d + 3] = Row(hImg, Reflect(y + d, h));
        }
        uint8_t* outY[2] = {YRow(out, 2 * y), YRow(out, 2 * y + 1)};
        DNSYUVH16Image2DRows(rows, hRows, Row(map, y), MapRow(dirMap, y), outY, UVRow(out, 2 * y), dim, w, 2 * y);
    }
    return true;
}

// This is the one-channel counterpart with a packed 2w x 2h gray output. PrepareGrayOutput keeps
// an existing buffer only when it already has that region and one channel.
bool CNLMDNSFilter7x7::DNSYH16Image2D_Map(const CBasicImageArray<short>& main, const CBasicImageArray<short>& hImg,
                                          const CBasicImageArray<unsigned short>& map, CGrayImage& dirMap,
                                          CGrayImage& out) {
    const int w = RegionW(main), h = RegionH(main);
    if (main.m_pData == nullptr || main.m_nDim != 1 || w < 4 || h < 4 || !Covers(main, 1, w, h)) {
        XlqLogError("DNSYH16Image2D_Map: main image %d x %d x %d refused (1 channel, at least 4 x 4)", w, h,
                    main.m_nDim);
        return false;
    }
    if (!CheckHPlane(hImg, w, h, "DNSYH16Image2D_Map")) return false;
    if (!CheckDistMap(map, w, h, "DNSYH16Image2D_Map") || !CheckDirMap(dirMap, w, "DNSYH16Image2D_Map"))
        return false;
    if (!PrepareGrayOutput(out, w, h, "DNSYH16Image2D_Map")) return false;
    const int16_t* rows[7];
    const int16_t* hRows[7];
    for (int y = 0; y < h; ++y) {
        for (int d = -3; d <= 3; ++d) {
            rows[d + 3] = Row(main, Reflect(y + d, h));
            hRows[d + 3] = Row(hImg, Reflect(y + d, h));
        }
        // Input row y fills output rows 2y and 2y + 1.
        uint8_t* outY[2] = {out.GetRow(2 * y), out.GetRow(2 * y + 1)};
        DNSYH16Image2DRows(rows, hRows, Row(map, y), MapRow(dirMap, y), outY, w, 2 * y);
    }
    return true;
}

// Applies the 8-bit luma settings (hence m_nMaxY = 255), builds the 7x7 distance maps from img
// into a local map, and then filters the Y plane in place.
bool CNLMDNSFilter7x7::RunDNSYImage2D_Map(CYUV420Image& img, CGrayImage& dirMap, int minYNoise, int maxYNoise,
                                          int alpha, int addBackY) {
    m_nMinYNoise = minYNoise;
    m_nAddBackYCoef = addBackY;
    m_nMaxY = 255;
    m_nMaxYNoise = maxYNoise;
    m_nAlpha = alpha;
    CBasicImageArray<unsigned short> map;
    printf("MinYNoise=%d MaxYNoise=%d Alpha=%d AddBackYCoef=%d\n", minYNoise, maxYNoise, alpha, addBackY);
    bool ok = BuildDistanceMaps7x7(img, map);
    if (ok) ok = DNSYImage2D_Map(img, map, dirMap);
    // The map buffer is returned to the pool whether or not the build or the filtering succeeded;
    // a buffer marked external is left alone.
    if (map.m_pData != nullptr && !map.m_bExternal) MemPool::Free(map.m_pData);
    map.m_pData = nullptr;
    map.m_nBufferSize = 0;
    return ok;
}

namespace {

// Only the Y plane is checked and filtered. Rows come through YRow, which clamps the row index to
// the region, and the ring holds w bytes a row.
template <typename RowFn>
bool RunYMap(CYUV420Image& img, const CBasicImageArray<unsigned short>& map, const CGrayImage& dirMap,
             const CGrayImage* noiseMap, RowFn row, const char* name) {
    const int w = RegionW(img), h = RegionH(img);
    if (img.m_pY == nullptr || w < 4 || h < 4 || img.m_nYStride < img.m_nRight) {
        XlqLogError("%s: Y plane %d x %d refused (at least 4 x 4)", name, w, h);
        return false;
    }
    if (!CheckDistMap(map, w, h, name) || !CheckDirMap(dirMap, w, name)) return false;
    if (noiseMap != nullptr && !CheckNoiseMap(*noiseMap, w, name)) return false;
    return MapRing<uint8_t>(
        h, w, [&](int a) { return (const uint8_t*)YRow(img, a); },
        [&](int y, const uint8_t* const* rows) { row(y, rows, map.GetRow(y), YRow(img, y), w); }, name);
}

}  // namespace

bool CNLMDNSFilter7x7::DNSYImage2D_Map(CYUV420Image& img, const CBasicImageArray<unsigned short>& map,
                                       CGrayImage& dirMap) {
    return RunYMap(
        img, map, dirMap, nullptr,
        [&](int y, const uint8_t* const* rows, const uint16_t* dist, uint8_t* out, int w) {
            DNSYImage2D_MapRows(rows, dist, MapRow(dirMap, y), out, w, y);
        },
        "DNSYImage2D_Map");
}

bool CNLMDNSFilter7x7::DNSYImage3D_Map(CYUV420Image& img, const CBasicImageArray<unsigned short>& map,
                                       const CGrayImage& dirMap, const CGrayImage& noiseMap) {
    return RunYMap(
        img, map, dirMap, &noiseMap,
        [&](int y, const uint8_t* const* rows, const uint16_t* dist, uint8_t* out, int w) {
            DNSYImage3D_MapRows(rows, dist, MapRow(dirMap, y), MapRow(noiseMap, y), out, w, y);
        },
        "DNSYImage3D_Map");
}

// Like RunDNSYImage2D_Map, but it also sets the noise bounds after temporal fusion and the ghost
// add-back, then filters using the noise-coefficient map.
bool CNLMDNSFilter7x7::RunDNSYImage3D_Map(CYUV420Image& img, const CGrayImage& dirMap, const CGrayImage& noiseMap,
                                          int minYNoise, int maxYNoise, int aftFusionYNoiseCoef, int alpha,
                                          int addBackY) {
    m_nMaxY = 255;
    m_nMinYNoise = minYNoise;
    m_nMaxYNoise = maxYNoise;
    // The fused noise bounds are the plain bounds scaled by aftFusionYNoiseCoef in sixteenths,
    // rounded: minYNoise 40 with coefficient 24 gives (960 + 8) >> 4 = 60.
    m_nFusionMinYNoise = (minYNoise * aftFusionYNoiseCoef + 8) >> 4;
    m_nFusionMaxYNoise = (maxYNoise * aftFusionYNoiseCoef + 8) >> 4;
    m_nAlpha = alpha;
    m_nAddBackYCoef = addBackY;
    // The ghost add-back is only ever lowered to addBackY, never raised. The lowered value stays
    // in the member for later calls.
    if (addBackY < m_nGhostAddBack[0]) m_nGhostAddBack[0] = addBackY;
    printf("MinYNoise=%d MaxYNoise=%d Alpha=%d AddBackYCoef=%d GhostAddBack=%d\n", minYNoise, maxYNoise, alpha,
           addBackY, m_nGhostAddBack[0]);
    CBasicImageArray<unsigned short> map;
    bool ok = BuildDistanceMaps7x7(img, map);
    if (ok) ok = DNSYImage3D_Map(img, map, dirMap, noiseMap);
    if (map.m_pData != nullptr && !map.m_bExternal) MemPool::Free(map.m_pData);
    map.m_pData = nullptr;
    map.m_nBufferSize = 0;
    return ok;
}

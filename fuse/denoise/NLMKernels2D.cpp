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

namespace {

inline int Reflect(int j, int n) {
    if (j < 0) return -j;
    if (j > n - 1) return 2 * (n - 1) - j;
    return j;
}

template <typename T>
inline int RegionW(const CBasicImageArray<T>& img) {
    return img.m_nRight - img.m_nLeft;
}
template <typename T>
inline int RegionH(const CBasicImageArray<T>& img) {
    return img.m_nBottom - img.m_nTop;
}

// An image with a buffer, the given channel count and a region of at least w x h.
template <typename T>
bool Covers(const CBasicImageArray<T>& img, int dim, int w, int h) {
    return img.m_pData != nullptr && img.m_nDim == dim && RegionW(img) >= w && RegionH(img) >= h &&
           img.m_nStride >= img.m_nRight && img.m_nTop + RegionH(img) <= img.m_nHeight;
}

// Row of a region addressed through the stride (row clamped to the image by GetRow).
template <typename T>
inline T* Row(CBasicImageArray<T>& img, int y) {
    return img.GetRow(y);
}
template <typename T>
inline const T* Row(const CBasicImageArray<T>& img, int y) {
    return img.GetRow(y);
}

// Sizes a YUV 4:2:0 output to 2w x 2h. An existing region of that size is kept when it is
// semi-planar with strides of at least 2w. *pNew tells whether new planes were set up.
bool PrepareYuvOutput(CYUV420Image& out, int w, int h, bool* pNew) {
    *pNew = false;
    if (RegionW(out) == 2 * w && RegionH(out) == 2 * h && out.m_pY != nullptr && out.m_pUV != nullptr &&
        out.m_nChromaLayout != 2 && out.m_nYStride >= 2 * w && out.m_nUVStride >= 2 * w)
        return true;
    if (!out.AllocateSemiPlanar(2 * w, 2 * h)) {
        out.m_nWidth = out.m_nHeight = 0;
        XlqLogError("NLM kernel: no memory for a %d x %d output", 2 * w, 2 * h);
        return false;
    }
    *pNew = true;
    return true;
}

// Sizes a gray output to 2w x 2h (packed, one channel); the usage counters follow the buffer.
bool PrepareGrayOutput(CGrayImage& out, int w, int h) {
    if (RegionW(out) == 2 * w && RegionH(out) == 2 * h && out.m_pData != nullptr && out.m_nDim == 1 &&
        out.m_nStride >= out.m_nRight && out.m_nTop + 2 * h <= out.m_nHeight)
        return true;
    const uint64_t need = (uint64_t)(2 * w) * (uint64_t)(2 * h) + 128;
    if (out.m_pData == nullptr || out.m_nBufferSize < need) {
        if (out.m_pData != nullptr && !out.m_bExternal) {
            MemPool::Free(out.m_pData);
            MemUsageSub((size_t)out.m_nBufferSize);
        }
        out.m_pData = nullptr;
        out.m_nBufferSize = 0;
        out.m_nDim = out.m_nWidth = out.m_nHeight = 0;
        out.m_nLeft = out.m_nTop = out.m_nRight = out.m_nBottom = 0;
        out.m_bExternal = false;
        void* p = MemPool::Alloc((size_t)need);
        if (p == nullptr) {
            out.m_nStride = 0;
            out.m_nAllocHeight = 0;
            XlqLogError("DNSYH16Image2D_Map: no memory for a %d x %d output", 2 * w, 2 * h);
            return false;
        }
        out.m_pData = static_cast<unsigned char*>(p);
        out.m_nBufferSize = need;
        MemUsageAdd((size_t)need);
    }
    out.m_nStride = 2 * w;
    out.m_nAllocHeight = 2 * h;
    out.m_nWidth = 2 * w;
    out.m_nHeight = 2 * h;
    out.m_nDim = 1;
    out.m_nLeft = out.m_nTop = 0;
    out.m_nRight = 2 * w;
    out.m_nBottom = 2 * h;
    return true;
}

inline uint8_t* YRow(CYUV420Image& img, int r) {
    const int hgt = RegionH(img);
    if (r > hgt - 1) r = hgt - 1;
    if (r < 0) r = 0;
    return img.m_pY + img.m_nLeft + (int64_t)(img.m_nTop + r) * img.m_nYStride;
}
inline uint8_t* UVRow(CYUV420Image& img, int r) {
    return img.m_pUV + img.m_nLeft + (int64_t)(img.m_nTop / 2 + r / 2) * img.m_nUVStride;
}

bool CheckDirMap(const CGrayImage& dirMap, int w, int h, const char* name) {
    if (!Covers(dirMap, 1, w, h)) {
        XlqLogError("%s: direction map smaller than the %d x %d region", name, w, h);
        return false;
    }
    return true;
}

bool CheckDistMap(const CBasicImageArray<unsigned short>& map, int w, int h, const char* name) {
    if (!Covers(map, 49, w, h)) {
        XlqLogError("%s: distance map is not 49 channels covering the %d x %d region", name, w, h);
        return false;
    }
    return true;
}

}  // namespace

bool CNLMDNSFilter7x7::RunDNSYUVH16Image2D_5x5(const CMultiChannelImage& main, const CBasicImageArray<short>& h,
                                               CGrayImage& dirMap, CYUV420Image& out, int minYNoise,
                                               int maxYNoise, const int* uvNoise, int alpha, int addBackY,
                                               int addBackUV, int addBackH, int hCoef) {
    m_nMaxY = main.m_nMaxValue;
    m_nMinYNoise = minYNoise;
    m_nMaxYNoise = maxYNoise;
    m_nUVNoise[0] = uvNoise[0];
    m_nUVNoise[1] = uvNoise[1];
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

bool CNLMDNSFilter7x7::DNSYUVH16Image2D_5x5(const CMultiChannelImage& main, const CBasicImageArray<short>& hImg,
                                            CGrayImage& dirMap, CYUV420Image& out, int hCoef) {
    const int w = RegionW(main), h = RegionH(main);
    if (main.m_pData == nullptr || main.m_nDim != 3 || w < 3 || h < 4) {
        XlqLogError("DNSYUVH16Image2D_5x5: main image %d x %d x %d refused (3 channels, at least 3 x 4)", w, h,
                    main.m_nDim);
        return false;
    }
    if (!Covers(main, 3, w, h) || !Covers(hImg, 3, w, h)) {
        XlqLogError("DNSYUVH16Image2D_5x5: H image not 3 channels covering the %d x %d region", w, h);
        return false;
    }
    if (!CheckDirMap(dirMap, w, h, "DNSYUVH16Image2D_5x5")) return false;

    const int64_t K = 25, slotLen = (int64_t)w * 3 * K;
    uint32_t* slotsL = new (std::nothrow) uint32_t[(size_t)slotLen];
    uint32_t* slotsH = new (std::nothrow) uint32_t[(size_t)slotLen];
    uint16_t* distL = new (std::nothrow) uint16_t[(size_t)(w * K)];
    uint16_t* distH = new (std::nothrow) uint16_t[(size_t)(w * K)];
    bool ok = slotsL && slotsH && distL && distH;
    bool fresh = false;
    if (!ok) XlqLogError("DNSYUVH16Image2D_5x5: no memory for the working rows");
    if (ok) ok = PrepareYuvOutput(out, w, h, &fresh);
    if (ok) {
        const int16_t* mainRows[5];
        const int16_t* hRows[5];
        // Horizontal 3-sums of the squared differences of row r (-1..h) into slot s.
        auto rowSums = [&](const CBasicImageArray<short>& img, int n, int r, uint16_t* dist, uint32_t* slots,
                           int s) {
            const int16_t* t[5];
            for (int d = -2; d <= 2; ++d) t[d + 2] = Row(img, Reflect(r + d, h));
            SquaredDiffRow16_5x5(t + 2, dist, n, 3, w, 1);
            BoxSum3x3RowsU16(dist, slots + s * K, (int)K, w);
        };
        const bool useH = hCoef > 0;
        int slotOf[3] = {0, 1, 2};  // slots of rows y - 1, y, y + 1
        rowSums(main, 1, -1, distL, slotsL, 0);
        rowSums(main, 1, 0, distL, slotsL, 1);
        if (useH) {
            rowSums(hImg, 3, -1, distH, slotsH, 0);
            rowSums(hImg, 3, 0, distH, slotsH, 1);
        }
        for (int y = 0; y < h; ++y) {
            rowSums(main, 1, y + 1, distL, slotsL, slotOf[2]);
            PatchSumSlots ps{{slotsL + slotOf[0] * K, slotsL + slotOf[1] * K, slotsL + slotOf[2] * K}};
            BoxSumDistances5x5(&ps, distL, w);
            if (useH) {
                rowSums(hImg, 3, y + 1, distH, slotsH, slotOf[2]);
                PatchSumSlots ph{{slotsH + slotOf[0] * K, slotsH + slotOf[1] * K, slotsH + slotOf[2] * K}};
                BoxSumDistances5x5(&ph, distH, w);
                for (int64_t i = 0; i < w * K; ++i) {
                    const int32_t v = (int32_t)(((int64_t)hCoef * distH[i] + 8) >> 4);
                    if (v > 65535)
                        distL[i] = 65535;
                    else if (v > distL[i])
                        distL[i] = (uint16_t)v;
                }
            }
            for (int d = -2; d <= 2; ++d) {
                mainRows[d + 2] = Row(main, Reflect(y + d, h));
                hRows[d + 2] = Row(hImg, Reflect(y + d, h));
            }
            uint8_t* outY[2] = {YRow(out, 2 * y), YRow(out, 2 * y + 1)};
            DNSYUVH16Image2D_5x5Rows(mainRows, hRows, distL, dirMap.GetRow(y), outY, UVRow(out, 2 * y), 3, w,
                                     2 * y);
            const int s0 = slotOf[0];
            slotOf[0] = slotOf[1];
            slotOf[1] = slotOf[2];
            slotOf[2] = s0;
        }
    }
    delete[] slotsL;
    delete[] slotsH;
    delete[] distL;
    delete[] distH;
    return ok;
}

bool CNLMDNSFilter7x7::DNSYUV16Image2D_Map(CBasicImageArray<short>& img, const CBasicImageArray<unsigned short>& map,
                                           CGrayImage& dirMap, int shift) {
    const int w = RegionW(img), h = RegionH(img), dim = img.m_nDim;
    if (img.m_pData == nullptr || dim < 1 || dim > 3 || w < 4 || h < 4 || !Covers(img, dim, w, h)) {
        XlqLogError("DNSYUV16Image2D_Map: image %d x %d x %d refused (1 to 3 channels, at least 4 x 4)", w, h, dim);
        return false;
    }
    if (!CheckDistMap(map, w, h, "DNSYUV16Image2D_Map") || !CheckDirMap(dirMap, w, h, "DNSYUV16Image2D_Map"))
        return false;
    const int64_t rowLen = (int64_t)w * dim;
    int16_t* ring = new (std::nothrow) int16_t[(size_t)(7 * rowLen)];
    if (ring == nullptr) {
        XlqLogError("DNSYUV16Image2D_Map: no memory for the row ring");
        return false;
    }
    // Unfiltered copy of image row a lives in ring slot a % 7; rows y - 3 .. y + 3 are needed.
    auto copyRow = [&](int a) { memcpy(ring + (a % 7) * rowLen, Row(img, a), (size_t)rowLen * sizeof(int16_t)); };
    for (int a = 0; a < 3; ++a) copyRow(a);
    const int16_t* rows[7];
    for (int y = 0; y < h; ++y) {
        if (y + 3 < h) copyRow(y + 3);
        for (int d = -3; d <= 3; ++d) rows[d + 3] = ring + (Reflect(y + d, h) % 7) * rowLen;
        DNSYUV16Image2DRows(rows, Row(map, y), dirMap.GetRow(y), Row(img, y), dim, w, shift,
                            (int)((uint32_t)y << (shift & 31)));
    }
    delete[] ring;
    return true;
}

bool CNLMDNSFilter7x7::DNSYUVH16Image2D_Map(const CBasicImageArray<short>& main, const CBasicImageArray<short>& hImg,
                                            const CBasicImageArray<unsigned short>& map, CGrayImage& dirMap,
                                            CYUV420Image& out) {
    const int w = RegionW(main), h = RegionH(main), dim = main.m_nDim;
    if (main.m_pData == nullptr || (dim != 1 && dim != 3) || w < 4 || h < 4 || !Covers(main, dim, w, h)) {
        XlqLogError("DNSYUVH16Image2D_Map: main image %d x %d x %d refused (1 or 3 channels, at least 4 x 4)", w,
                    h, dim);
        return false;
    }
    if (!Covers(hImg, 3, w, h)) {
        XlqLogError("DNSYUVH16Image2D_Map: H image not 3 channels covering the %d x %d region", w, h);
        return false;
    }
    if (!CheckDistMap(map, w, h, "DNSYUVH16Image2D_Map") || !CheckDirMap(dirMap, w, h, "DNSYUVH16Image2D_Map"))
        return false;
    bool fresh = false;
    if (!PrepareYuvOutput(out, w, h, &fresh)) return false;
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
        DNSYUVH16Image2DRows(rows, hRows, Row(map, y), dirMap.GetRow(y), outY, UVRow(out, 2 * y), dim, w, 2 * y);
    }
    return true;
}

bool CNLMDNSFilter7x7::DNSYH16Image2D_Map(const CBasicImageArray<short>& main, const CBasicImageArray<short>& hImg,
                                          const CBasicImageArray<unsigned short>& map, CGrayImage& dirMap,
                                          CGrayImage& out) {
    const int w = RegionW(main), h = RegionH(main);
    if (main.m_pData == nullptr || main.m_nDim != 1 || w < 4 || h < 4 || !Covers(main, 1, w, h)) {
        XlqLogError("DNSYH16Image2D_Map: main image %d x %d x %d refused (1 channel, at least 4 x 4)", w, h,
                    main.m_nDim);
        return false;
    }
    if (!Covers(hImg, 3, w, h)) {
        XlqLogError("DNSYH16Image2D_Map: H image not 3 channels covering the %d x %d region", w, h);
        return false;
    }
    if (!CheckDistMap(map, w, h, "DNSYH16Image2D_Map") || !CheckDirMap(dirMap, w, h, "DNSYH16Image2D_Map"))
        return false;
    if (!PrepareGrayOutput(out, w, h)) return false;
    const int16_t* rows[7];
    const int16_t* hRows[7];
    for (int y = 0; y < h; ++y) {
        for (int d = -3; d <= 3; ++d) {
            rows[d + 3] = Row(main, Reflect(y + d, h));
            hRows[d + 3] = Row(hImg, Reflect(y + d, h));
        }
        uint8_t* outY[2] = {out.GetRow(2 * y), out.GetRow(2 * y + 1)};
        DNSYH16Image2DRows(rows, hRows, Row(map, y), dirMap.GetRow(y), outY, w, 2 * y);
    }
    return true;
}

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
    if (map.m_pData != nullptr && !map.m_bExternal) MemPool::Free(map.m_pData);
    map.m_pData = nullptr;
    map.m_nBufferSize = 0;
    return ok;
}

bool CNLMDNSFilter7x7::DNSYImage2D_Map(CYUV420Image& img, const CBasicImageArray<unsigned short>& map,
                                       CGrayImage& dirMap) {
    const int w = RegionW(img), h = RegionH(img);
    if (img.m_pY == nullptr || w < 4 || h < 4 || img.m_nYStride < img.m_nRight) {
        XlqLogError("DNSYImage2D_Map: Y plane %d x %d refused (at least 4 x 4)", w, h);
        return false;
    }
    if (!CheckDistMap(map, w, h, "DNSYImage2D_Map") || !CheckDirMap(dirMap, w, h, "DNSYImage2D_Map")) return false;
    uint8_t* ring = new (std::nothrow) uint8_t[(size_t)(7 * (int64_t)w)];
    if (ring == nullptr) {
        XlqLogError("DNSYImage2D_Map: no memory for the row ring");
        return false;
    }
    auto copyRow = [&](int a) { memcpy(ring + (a % 7) * (int64_t)w, YRow(img, a), (size_t)w); };
    for (int a = 0; a < 3; ++a) copyRow(a);
    const uint8_t* rows[7];
    for (int y = 0; y < h; ++y) {
        if (y + 3 < h) copyRow(y + 3);
        for (int d = -3; d <= 3; ++d) rows[d + 3] = ring + (Reflect(y + d, h) % 7) * (int64_t)w;
        DNSYImage2D_MapRows(rows, Row(map, y), dirMap.GetRow(y), YRow(img, y), w, y);
    }
    delete[] ring;
    return true;
}

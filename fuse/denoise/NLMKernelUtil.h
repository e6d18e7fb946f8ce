// Shared parts of the whole-image NLM kernels: region checks, output set-up, mirrored row
// addressing and the per-row patch-distance pipeline (squared differences, horizontal 3-sums into
// three rotating slots, vertical pass), optionally combined with the H-plane distances.
#pragma once

#include <cstdint>
#include <new>
#include <vector>

#include "fuse/core/DebugLog.h"
#include "fuse/core/FilterImageUtil.h"
#include "fuse/core/MemPool.h"
#include "fuse/core/ParallelFor.h"
#include "fuse/denoise/NLMDNSFilter7x7.h"

namespace nlmkernel {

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
inline bool Covers(const CBasicImageArray<T>& img, int dim, int w, int h) {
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
inline bool PrepareYuvOutput(CYUV420Image& out, int w, int h, bool* pNew) {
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

// Keeps img's buffer when it holds `need` bytes; otherwise releases it (when owned) and takes a
// pool buffer of `need` bytes, counted in the usage counters. False, with img empty, when none can
// be had. The geometry is the caller's to set.
template <typename T>
bool EnsurePoolBuffer(CBasicImageArray<T>& img, uint64_t need) {
    if (img.m_pData != nullptr && img.m_nBufferSize >= need) return true;
    if (img.m_pData != nullptr && !img.m_bExternal) {
        MemPool::Free(img.m_pData);
        MemUsageSub((size_t)img.m_nBufferSize);
    }
    img.m_pData = nullptr;
    img.m_nBufferSize = 0;
    img.m_nDim = img.m_nWidth = img.m_nHeight = 0;
    img.m_nLeft = img.m_nTop = img.m_nRight = img.m_nBottom = 0;
    img.m_nStride = img.m_nAllocHeight = 0;
    img.m_bExternal = false;
    void* p = MemPool::Alloc((size_t)need);
    if (p == nullptr) return false;
    img.m_pData = static_cast<T*>(p);
    img.m_nBufferSize = need;
    MemUsageAdd((size_t)need);
    return true;
}

// Sizes a gray output to 2w x 2h (packed, one channel); the usage counters follow the buffer.
inline bool PrepareGrayOutput(CGrayImage& out, int w, int h, const char* name) {
    if (RegionW(out) == 2 * w && RegionH(out) == 2 * h && out.m_pData != nullptr && out.m_nDim == 1 &&
        out.m_nStride >= out.m_nRight && out.m_nTop + 2 * h <= out.m_nHeight)
        return true;
    if (!EnsurePoolBuffer(out, (uint64_t)(2 * w) * (uint64_t)(2 * h) + 128)) {
        XlqLogError("%s: no memory for a %d x %d output", name, 2 * w, 2 * h);
        return false;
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

// Row y of a map or frame addressed by the row rule of the per-pixel maps: row
// clamp(top + y, 0, height - 1) from the left column, so rows below a shorter image repeat its last
// row (and rows above its first row repeat that one).
template <typename T>
inline T* ClampedRow(CBasicImageArray<T>& img, int y) {
    return xlqfilt::ImgRelRow(&img, y);
}
template <typename T>
inline const T* ClampedRow(const CBasicImageArray<T>& img, int y) {
    return xlqfilt::ImgRelRow(&img, y);
}

// An image that ClampedRow serves for a region w pixels wide: a buffer, `dim` channels, at least one
// row, and rows of at least w pixels from a left column inside the stride.
template <typename T>
inline bool ServesRows(const CBasicImageArray<T>& img, int dim, int w) {
    return img.m_pData != nullptr && img.m_nDim == dim && img.m_nHeight >= 1 && img.m_nLeft >= 0 &&
           RegionW(img) >= w && img.m_nStride >= img.m_nRight;
}

// A shift of 0..31 under which the pixel positions (w - 1) << shift and (h - 1) << shift, the
// 32-bit position arguments of the radial noise gain, keep their type. False with a log line.
inline bool CheckPositionShift(int shift, int w, int h, const char* name) {
    const int64_t longest = (int64_t)(w > h ? w : h) - 1;
    if (shift < 0 || shift > 31 || (longest > 0 && (longest << shift) > INT32_MAX)) {
        XlqLogError("%s: Shift %d refused (0..31, positions of a %d x %d region within 32 bits)", name, shift, w, h);
        return false;
    }
    return true;
}

// Row y of a per-pixel map (direction codes, noise coefficients, flat values): ClampedRow.
inline uint8_t* MapRow(CGrayImage& map, int y) { return ClampedRow(map, y); }
inline const uint8_t* MapRow(const CGrayImage& map, int y) { return ClampedRow(map, y); }

// A per-pixel map for a region w pixels wide: one byte a pixel, rows taken by MapRow, so a map
// with fewer rows than the region serves its last row to the rows below. Only a map without a row
// or narrower than the region is refused (false with a log line).
inline bool CheckMap(const CGrayImage& map, int w, const char* name, const char* what) {
    if (!ServesRows(map, 1, w)) {
        XlqLogError("%s: %s map refused (one byte a pixel, at least one row of %d pixels)", name, what, w);
        return false;
    }
    return true;
}
inline bool CheckDirMap(const CGrayImage& dirMap, int w, const char* name) {
    return CheckMap(dirMap, w, name, "direction");
}
inline bool CheckNoiseMap(const CGrayImage& noiseMap, int w, const char* name) {
    return CheckMap(noiseMap, w, name, "noise-coefficient");
}

// True when two of the h region rows read the same map row (a map with fewer rows than the region,
// or one whose region starts above its first row). Where such a map is rewritten, the rows run in
// order on one thread, each reading what the row before it wrote, so the result does not depend on
// the team.
inline bool MapRowsShared(const CGrayImage& map, int h) {
    return h > 1 && ((int64_t)map.m_nTop < 0 || (int64_t)map.m_nTop + h > map.m_nHeight);
}

inline bool CheckDistMap(const CBasicImageArray<unsigned short>& map, int w, int h, const char* name) {
    if (!Covers(map, 49, w, h)) {
        XlqLogError("%s: distance map is not 49 channels covering the %d x %d region", name, w, h);
        return false;
    }
    return true;
}

inline bool CheckHPlane(const CBasicImageArray<short>& hImg, int w, int h, const char* name) {
    if (!Covers(hImg, 3, w, h)) {
        XlqLogError("%s: H image not 3 channels covering the %d x %d region", name, w, h);
        return false;
    }
    return true;
}

// Patch distances of a (2R+1)^2 window row by row. Rows -1 .. h are centre rows of their own
// (their window rows mirrored about the image ends); per centre row one squared-difference row
// and one horizontal 3-sum; the vertical pass of rows y-1, y, y+1 gives the distances of row y.
template <int R>
class NlmRingPipeline {
public:
    static constexpr int S = 2 * R + 1, K = S * S;
    ~NlmRingPipeline() {
        delete[] m_pSlots;
        delete[] m_pDist;
    }
    // Scratch for the luma pipeline and, with useH, the H pipeline. False on failure (logged).
    bool Init(int w, bool useH) {
        m_nW = w;
        m_bH = useH;
        const int64_t slotLen = (int64_t)w * 3 * K * (useH ? 2 : 1);
        m_pSlots = new (std::nothrow) uint32_t[(size_t)slotLen];
        m_pDist = new (std::nothrow) uint16_t[(size_t)((int64_t)w * K * (useH ? 2 : 1))];
        if (m_pSlots == nullptr || m_pDist == nullptr) {
            XlqLogError("NLM kernel: no memory for the distance rows of width %d", w);
            return false;
        }
        return true;
    }
    // Runs rows y0 .. y1-1 of an image of h rows: prepare(y0 - 1) before the pipeline starts
    // (rows up to y0 + R must then be readable), prepare(y) before each row's distances (rows up
    // to y + R + 1), then row(y, mainTable, hTable, distances).
    // Luma distances: n samples at pixel step `step`, squares shifted by `shift`; H distances
    // (when hCoef > 0): 3 samples, shift 1, combined as max(D, min((hCoef*DH + 8) >> 4, 65535)).
    template <typename MainFn, typename HFn, typename PrepFn, typename RowFn>
    void Run(int h, MainFn mainRow, int n, int step, int shift, HFn hRow, int hCoef, PrepFn prepare, RowFn row,
             int y0 = 0, int y1 = -1) {
        if (y1 < 0) y1 = h;
        const int64_t w = m_nW;
        uint32_t* slotsY = m_pSlots;
        uint32_t* slotsH = m_pSlots + w * 3 * K;
        uint16_t* distY = m_pDist;
        uint16_t* distH = m_pDist + w * K;
        int order[3] = {0, 1, 2};
        const int16_t* t[2 * S];
        auto push = [&](int r) {
            const int s = order[0];
            order[0] = order[1];
            order[1] = order[2];
            order[2] = s;
            for (int d = -R; d <= R; ++d) t[d + R] = mainRow(Reflect(r + d, h));
            Square(t + R, distY, n, step, shift);
            CNLMDNSFilter7x7::BoxSum3x3RowsU16(distY, slotsY + s * K, K, (int)w);
            if (m_bH && hCoef > 0) {
                for (int d = -R; d <= R; ++d) t[d + R] = hRow(Reflect(r + d, h));
                Square(t + R, distH, 3, 3, 1);
                CNLMDNSFilter7x7::BoxSum3x3RowsU16(distH, slotsH + s * K, K, (int)w);
            }
        };
        auto vertical = [&](uint32_t* slots, uint16_t* dist) {
            PatchSumSlots ps{{slots + order[0] * K, slots + order[1] * K, slots + order[2] * K}};
            if (R == 3)
                CNLMDNSFilter7x7::BoxSumDistances7x7(&ps, dist, (int)w);
            else
                CNLMDNSFilter7x7::BoxSumDistances5x5(&ps, dist, (int)w);
        };
        prepare(y0 - 1);
        push(y0 - 1);
        push(y0);
        const int16_t* rows[S];
        const int16_t* hRows[S];
        for (int y = y0; y < y1; ++y) {
            prepare(y);
            push(y + 1);
            vertical(slotsY, distY);
            if (m_bH && hCoef > 0) {
                vertical(slotsH, distH);
                for (int64_t i = 0; i < w * K; ++i) {
                    const int64_t v = ((int64_t)hCoef * distH[i] + 8) >> 4;
                    if (v > 65535)
                        distY[i] = 65535;
                    else if (v > distY[i])
                        distY[i] = (uint16_t)v;
                }
            }
            for (int d = -R; d <= R; ++d) {
                rows[d + R] = mainRow(Reflect(y + d, h));
                hRows[d + R] = hRow(Reflect(y + d, h));
            }
            row(y, rows, hRows, distY);
        }
    }

private:
    void Square(const int16_t* const* mid, uint16_t* out, int n, int step, int shift) const {
        if (R == 3)
            CNLMDNSFilter7x7::SquaredDiffRow16_7x7(mid, out, n, step, m_nW, shift);
        else
            CNLMDNSFilter7x7::SquaredDiffRow16_5x5(mid, out, n, step, m_nW, shift);
    }
    int m_nW = 0;
    bool m_bH = false;
    uint32_t* m_pSlots = nullptr;
    uint16_t* m_pDist = nullptr;
};

// One row of Y, U, V triples from a luma row and a row of interleaved U, V pairs (w pixels).
inline void InterleaveYUVRow(const int16_t* yRow, const int16_t* uvRow, int w, int16_t* dst) {
    for (int x = 0; x < w; ++x) {
        dst[3 * x] = yRow[x];
        dst[3 * x + 1] = uvRow[2 * x];
        dst[3 * x + 2] = uvRow[2 * x + 1];
    }
}

// Row bands for a team: as many as threads, each at least minRows rows (at least one band).
inline int BandCount(int h, int minRows) {
    const int threads = xlqpar::DefaultTeamSize();
    int bands = h / (minRows > 0 ? minRows : 1);
    if (bands > threads) bands = threads;
    return bands < 1 ? 1 : bands;
}
inline int BandStart(int band, int bands, int h) { return (int)((int64_t)h * band / bands); }
// Row bands handed to the team as its members ask (kernels whose rows do not depend on the
// split): up to four per member, each at least minRows rows.
inline int SharedBandCount(int h, int minRows) {
    const int threads = xlqpar::DefaultTeamSize();
    int bands = h / (minRows > 0 ? minRows : 1);
    if (bands > 4 * threads) bands = 4 * threads;
    return bands < 1 ? 1 : bands;
}

}  // namespace nlmkernel

// Level histograms, cumulative distributions, histogram matching and level tables.
#include "fuse/core/Histogram.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>

#include "fuse/core/ImageSize.h"
#include "fuse/core/ParallelFor.h"
#include "fuse/core/DumpFile.h"

// Counts every sample of the buffer as one flat run of width x height bytes. A region offset,
// extra channels or padded rows are refused because they would make that run cover samples outside
// the image. On refusal the counters are still zeroed, so the caller sees an empty histogram.
// Without a buffer or a table, the counters are left untouched.
template <>
bool CBasicImageArray<unsigned char>::CalcHistogram(int32_t hist[256]) const {
    if (m_pData == nullptr || hist == nullptr) return false;
    if (m_nDim != 1 || m_nLeft != 0 || m_nTop != 0 || m_nStride != m_nWidth) {
        printf("CalcHistogram: needs a compact one-channel image (dim %d, ROI at %d,%d, stride %d, width %d)\n",
               m_nDim, m_nLeft, m_nTop, m_nStride, m_nWidth);
        memset(hist, 0, 256 * sizeof(int32_t));
        return false;
    }
    memset(hist, 0, 256 * sizeof(int32_t));
    const int64_t n = (int64_t)m_nWidth * m_nHeight;
    const uint8_t* p = m_pData;
    for (int64_t i = 0; i < n; ++i) ++hist[p[i]];
    return true;
}

// Counts rows y0..y1-1 and columns x0..x1-1 (end exclusive), clipped to the image's width and
// height, reading each row through GetRow. Example: a 100 x 50 image with rect (-5, 10, 200, 20)
// counts columns 0..99 of rows 10..19, which is 1000 samples. An empty clip returns false with the
// counters zeroed.
template <>
bool CBasicImageArray<unsigned char>::CalcHistogramRect(int32_t hist[256], int x0, int y0, int x1, int y1) const {
    if (m_pData == nullptr || hist == nullptr) return false;
    memset(hist, 0, 256 * sizeof(int32_t));
    if (m_nDim != 1) {
        printf("CalcHistogramRect: needs a one-channel image (dim %d)\n", m_nDim);
        return false;
    }
    const int xs = x0 > 0 ? x0 : 0;
    const int ys = y0 > 0 ? y0 : 0;
    const int xe = x1 < m_nWidth ? x1 : m_nWidth;
    const int ye = y1 < m_nHeight ? y1 : m_nHeight;
    if (xe <= xs || ye <= ys) return false;
    for (int y = ys; y < ye; ++y) {
        const uint8_t* row = GetRow(y);
        for (int x = xs; x < xe; ++x) ++hist[row[x]];
    }
    return true;
}

CHistogram::CHistogram() : m_nBinCount(0), m_nMin(0), m_nMax(0), m_nBinWidth(1), m_pBins(nullptr) {}

CHistogram::~CHistogram() { delete[] m_pBins; }

// Example: min 0, max 1000 and binWidth 64 give 1000 / 64 = 15 bins, and the last bin covers
// 896..959. The count is formed in 64 bits, so extreme min and max cannot overflow the
// subtraction. The old table is replaced only after the new one is allocated, so a failure leaves
// the object unchanged.
bool CHistogram::Init(int min, int max, int binWidth) {
    if (min >= max || binWidth <= 0) return false;
    const int64_t count = ((int64_t)max - (int64_t)min) / binWidth;
    if (count <= 0 || count >= INT32_MAX) return false;
    int32_t* bins = new (std::nothrow) int32_t[(size_t)count + 1];
    if (bins == nullptr) {
        printf("CHistogram::Init: cannot allocate %lld bins\n", (long long)count);
        return false;
    }
    memset(bins, 0, (size_t)count * sizeof(int32_t));
    delete[] m_pBins;
    m_pBins = bins;
    m_nBinCount = (int32_t)count;
    m_nMin = min;
    m_nMax = max;
    m_nBinWidth = binWidth;
    return true;
}

// Does nothing before a successful Init.
void CHistogram::Clear() {
    if (m_pBins != nullptr && m_nBinCount > 0) memset(m_pBins, 0, (size_t)m_nBinCount * sizeof(int32_t));
}

// Example: with 15 bins, n 14 gives 15 entries and is accepted, while n 13 is refused. The old
// counts are not carried into the new table.
bool CHistogram::Reallocate(uint32_t n) {
    const uint64_t entries = (uint64_t)n + 1;
    const uint64_t bins = m_nBinCount > 0 ? (uint64_t)m_nBinCount : 0;
    if (entries < bins) {
        printf("CHistogram::Reallocate: %u entries cannot hold %d bins\n", n, m_nBinCount);
        return false;
    }
    int32_t* p = new (std::nothrow) int32_t[(size_t)entries];
    if (p == nullptr) {
        printf("CHistogram::Reallocate: cannot allocate %llu entries\n", (unsigned long long)entries);
        return false;
    }
    if (bins > 0) memset(p, 0, (size_t)bins * sizeof(int32_t));
    delete[] m_pBins;
    m_pBins = p;
    return true;
}

// A write that fails partway closes the file and leaves the lines written so far.
bool CHistogram::WriteToFile(const char* path) const {
    if (m_pBins == nullptr || m_nBinCount <= 0 || path == nullptr) return false;
    FILE* fp = xlqcore::OpenDumpFile(path, "w");
    if (fp == nullptr) {
        return false;
    }
    for (int i = 0; i < m_nBinCount; ++i) {
        if (fprintf(fp, "%d\t%d\t%d\n", i, (int)((int64_t)m_nMin + (int64_t)i * m_nBinWidth), m_pBins[i]) < 0) {
            printf("Write File Error %s!!!", path);
            fclose(fp);
            return false;
        }
    }
    if (fclose(fp) != 0) {
        printf("Write File Error %s!!!", path);
        return false;
    }
    return true;
}

// Each counter is reinterpreted as unsigned, so the sum wraps modulo 2^32.
uint32_t CHistogram::GetTotalCount() const {
    uint32_t sum = 0;
    if (m_pBins == nullptr) return 0;
    for (int i = 0; i < m_nBinCount; ++i) sum += (uint32_t)m_pBins[i];
    return sum;
}

// Example: bins {3, 0, 5} with min 10, width 2 and n 4 give running sums 3, 3, 8, so bin 2 answers
// 10 + 2 x 2 = 14. With n 0 the first bin answers at once with m_nMin.
int32_t CHistogram::GetLevelAtCount(uint32_t n) const {
    if (m_nBinCount <= 0 || m_pBins == nullptr) return m_nMin;
    uint32_t sum = 0;
    for (int i = 0; i < m_nBinCount; ++i) {
        sum += (uint32_t)m_pBins[i];
        if (sum >= n) return (int32_t)((int64_t)m_nMin + (int64_t)i * m_nBinWidth);
    }
    return (int32_t)((int64_t)m_nMin + (int64_t)m_nBinCount * m_nBinWidth);
}

// Example: with the same bins and n 4, the walk already reaches 5 at bin 2 and gives 14. With n 9,
// above the total of 8, it gives 10 - 2 = 8.
int32_t CHistogram::GetLevelAtCountFromTop(uint32_t n) const {
    if (m_nBinCount > 0 && m_pBins != nullptr) {
        uint32_t sum = 0;
        for (int i = m_nBinCount - 1; i >= 0; --i) {
            sum += (uint32_t)m_pBins[i];
            if (sum >= n) return (int32_t)((int64_t)m_nMin + (int64_t)i * m_nBinWidth);
        }
    }
    return (int32_t)((int64_t)m_nMin - m_nBinWidth);
}

// Each level's product is divided by the total before it is added, so the mean accumulates as a
// sum of fractions.
float HistogramMean(const int32_t hist[256]) {
    int64_t total = 0;
    for (int v = 0; v < 256; ++v) total += hist[v];
    const float m = (float)total;
    float mean = 0.0f;
    // The products are formed in 64 bits: a large plane of bright samples passes 2^31.
    for (int v = 0; v < 256; ++v) mean += (float)((int64_t)hist[v] * v) / m;
    return mean;
}

// Running sums are kept in 64 bits and divided by the last one, so cdf[255] is 1 for any non-empty
// histogram. Example: one count at level 0 and three at level 255 give 0.25 for levels 0..254 and
// 1 at level 255.
void CumulativeHistogram(const int32_t hist[256], float cdf[256]) {
    int64_t s[256];
    int64_t run = 0;
    for (int v = 0; v < 256; ++v) {
        run += hist[v];
        s[v] = run;
    }
    const float total = (float)s[255];
    for (int v = 0; v < 256; ++v) cdf[v] = (float)s[v] / total;
}

// Each target level searches all 256 source levels, so the whole match costs 65536 comparisons.
void MatchHistogramCurve(const float srcCdf[256], const float dstCdf[256], int32_t lut[256]) {
    int arg = 0;        // best source level of the current target level
    int start = 0;      // first source level not yet assigned
    int prevStart = 0;
    int prevArg = 0;
    for (int j = 0; j < 256; ++j) {
        const float b = dstCdf[j];
        // The running minimum starts at source level 0 while arg keeps the previous best, so a
        // row in which nothing beats level 0 leaves arg where it was. Only a strictly smaller
        // difference replaces the minimum; a NaN never compares smaller.
        float best = std::fabs(srcCdf[0] - b);
        for (int i = 1; i < 256; ++i) {
            const float d = std::fabs(srcCdf[i] - b);
            if (d < best) {
                best = d;
                arg = i;
            }
        }
        // Example: best levels 0, 3, 3, 3 for targets 0..3. Target 0 is skipped here. Target 1
        // maps source levels 0..3 to 1 and moves start to 4. Target 2 writes nothing because start
        // lies past its best level, and it records start 4 as prevStart. Target 3 is then skipped
        // here.
        if (arg == prevArg && start == prevStart) continue;
        if (start <= arg)
            for (int i = start; i <= arg; ++i) lut[i] = j;
        prevStart = start;
        prevArg = arg;
        start = arg + 1;
    }
}

// Maps rows y = 0..h-1 of the region through GetRow on both images. The table is first narrowed to
// bytes, so each sample costs one byte lookup. Rows are independent and are handed out dynamically
// in blocks of 8, so the output does not depend on the team size.
template <>
bool CBasicImageArray<unsigned char>::ApplyLUT(const int32_t lut[256], CBasicImageArray<unsigned char>& dst) const {
    if (m_pData == nullptr || dst.m_pData == nullptr || lut == nullptr) {
        printf("ApplyLUT: image without buffer\n");
        return false;
    }
    const int w = m_nRight - m_nLeft;
    const int h = m_nBottom - m_nTop;
    if (m_nDim != 1 || dst.m_nDim != 1 || dst.m_nWidth < w || dst.m_nHeight < h) {
        printf("ApplyLUT: needs one-channel images with the destination at least %d x %d (dims %d, %d; %d x %d)\n",
               w, h, m_nDim, dst.m_nDim, dst.m_nWidth, dst.m_nHeight);
        return false;
    }
    // An empty region succeeds without touching the destination.
    if (w <= 0 || h <= 0) return true;
    uint8_t table[256];
    for (int v = 0; v < 256; ++v) table[v] = (uint8_t)(lut[v] & 0xFF);
    const CBasicImageArray<unsigned char>* pSrc = this;
    CBasicImageArray<unsigned char>* pDst = &dst;
    xlqpar::ParallelForDynamic(xlqpar::DefaultTeamSize(), 0, h, 8, [&](int64_t y_, int) {
        const int y = (int)y_;
        const uint8_t* s = pSrc->GetRow(y);
        uint8_t* d = pDst->GetRow(y);
        for (int x = 0; x < w; ++x) d[x] = table[s[x]];
    });
    return true;
}

// Applies block k (entries 256 k .. 256 k + 255) of the table to sample k of every pixel. When dst
// is this image, its layout is kept and each sample is read before its own write in place.
// Otherwise dst is marked non-YUV and allocated to the region size with three channels.
template <>
bool CBasicImageArray<unsigned char>::CopyRGBImage(const int32_t lut[768], CRGBYUVImage& dst) const {
    if (m_pData == nullptr || m_nDim != 3 || lut == nullptr) {
        printf("CopyRGBImage: needs a three-channel image with a buffer (dim %d)\n", m_nDim);
        return false;
    }
    const int w = m_nRight - m_nLeft;
    const int h = m_nBottom - m_nTop;
    const bool inPlace = static_cast<const CBasicImageArray<unsigned char>*>(&dst) == this;
    if (!inPlace) {
        dst.m_bYUV = false;
        if (!dst.Allocate(w, h, 3)) return false;
    }
    uint8_t table[768];
    for (int i = 0; i < 768; ++i) table[i] = (uint8_t)(lut[i] & 0xFF);
    const CBasicImageArray<unsigned char>* pSrc = this;
    CRGBYUVImage* pDst = &dst;
    xlqpar::ParallelForChunked(xlqpar::DefaultTeamSize(), 0, h, [&](int64_t y_, int) {
        const uint8_t* s = pSrc->GetRow((int)y_);
        uint8_t* d = pDst->GetRow((int)y_);
        for (int x = 0; x < w; ++x) {
            d[3 * x + 0] = table[s[3 * x + 0]];
            d[3 * x + 1] = table[256 + s[3 * x + 1]];
            d[3 * x + 2] = table[512 + s[3 * x + 2]];
        }
    });
    return true;
}

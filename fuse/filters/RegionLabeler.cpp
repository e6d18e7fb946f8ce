#include "fuse/filters/RegionLabeler.h"

#include <cstdio>
#include <cstring>
#include <algorithm>
#include <new>

#include "fuse/filters/FilterImageUtil.h"

using namespace xlqfilt;

namespace {

// The label image: W x H, stride W, region the whole image, all samples 0 when `clear` is set.
// The buffer is replaced only when it is too small; a refused buffer leaves the image empty.
bool PrepareLabelImage(CLabelImage32* img, int w, int h, bool clear) {
    if (img == nullptr) return false;
    if (!ReshapeImage(img, w, h, 1, false)) {
        ReleaseImage(img);
        return false;
    }
    if (clear && w > 0 && h > 0) memset(img->m_pData, 0, (size_t)w * (size_t)h * sizeof(uint32_t));
    return true;
}

// One run of foreground pixels [start, end) of a row; `label` holds the region's final label
// once the scan is resolved.
struct Run {
    int start, end;
    uint32_t label;
    int32_t edges;  // edge pixels of the run (labelling)
};

// The runs of a scan. Row y's runs are the count[y] slots from rowStart[y]; the rows of one strip
// follow each other from the strip's first slot, so only the slots in use are touched. A run's
// slot index plus one is its identity in the equivalence forest.
struct RunTable {
    Run* runs = nullptr;
    int64_t* rowStart = nullptr;
    int32_t* count = nullptr;
    uint32_t* parent = nullptr;  // equivalence forest over run identities
    ~RunTable() {
        delete[] runs;
        delete[] rowStart;
        delete[] count;
        delete[] parent;
    }
    Run* Row(int y) const { return runs + rowStart[y]; }
    uint32_t Find(uint32_t a) {
        uint32_t r = a;
        while (parent[r] != r) r = parent[r];
        while (parent[a] != r) {
            const uint32_t n = parent[a];
            parent[a] = r;
            a = n;
        }
        return r;
    }
    void Merge(uint32_t a, uint32_t b) {
        const uint32_t ra = Find(a), rb = Find(b);
        if (ra < rb)
            parent[rb] = ra;
        else if (rb < ra)
            parent[ra] = rb;
    }
    // Records that the runs of row y touching runs of row y - 1 belong to their regions.
    void ConnectRows(int y, int reach) {
        const Run* prev = Row(y - 1);
        const Run* cur = Row(y);
        const int nPrev = count[y - 1], nCur = count[y];
        const uint32_t prevId = (uint32_t)rowStart[y - 1] + 1, curId = (uint32_t)rowStart[y] + 1;
        int p = 0;
        for (int c = 0; c < nCur; ++c) {
            while (p < nPrev && prev[p].end + reach <= cur[c].start) ++p;
            for (int q = p; q < nPrev && prev[q].start < cur[c].end + reach; ++q)
                Merge(curId + (uint32_t)c, prevId + (uint32_t)q);
        }
    }
};

// End of the run of bytes equal to / different from 0 that starts at x, 8 bytes at a time: in a
// little-endian word the first byte in memory is the lowest, so the lowest marked bit locates it.
inline int SkipZeros(const uint8_t* s, int x, int w) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    while (x + 32 <= w) {
        uint64_t v[4];
        memcpy(v, s + x, 32);
        if ((v[0] | v[1] | v[2] | v[3]) != 0) break;
        x += 32;
    }
    while (x + 8 <= w) {
        uint64_t v;
        memcpy(&v, s + x, 8);
        if (v != 0) return x + (__builtin_ctzll(v) >> 3);
        x += 8;
    }
#endif
    while (x < w && s[x] == 0) ++x;
    return x;
}
inline int SkipNonZeros(const uint8_t* s, int x, int w) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    const uint64_t lo = 0x0101010101010101ull, hi = 0x8080808080808080ull;
    while (x + 32 <= w) {
        uint64_t v[4];
        memcpy(v, s + x, 32);
        const uint64_t anyZero = ((v[0] - lo) & ~v[0]) | ((v[1] - lo) & ~v[1]) | ((v[2] - lo) & ~v[2]) |
                                 ((v[3] - lo) & ~v[3]);
        if ((anyZero & hi) != 0) break;
        x += 32;
    }
    while (x + 8 <= w) {
        uint64_t v;
        memcpy(&v, s + x, 8);
        // High bit of every zero byte; exact up to and including the first zero byte.
        const uint64_t z = (v - 0x0101010101010101ull) & ~v & 0x8080808080808080ull;
        if (z != 0) return x + (__builtin_ctzll(z) >> 3);
        x += 8;
    }
#endif
    while (x < w && s[x] != 0) ++x;
    return x;
}

// Edge pixels of one run: e[i] = l where column i - 1, i or i + 1 of the three rows holds
// background, else 0. Returns their number.
inline int32_t EdgeRun(const uint8_t* __restrict z, uint32_t* __restrict e, int start, int end, uint32_t l) {
    int32_t edges = 0;
    for (int i = start; i < end; ++i) {
        const uint32_t isEdge = (uint32_t)((z[i - 1] | z[i] | z[i + 1]) != 0);
        e[i] = l & (0u - isEdge);
        edges += (int32_t)isEdge;
    }
    return edges;
}

// Scans the rows for runs of the pixels for which fg(value) holds (nonZeroIsForeground selects
// the word-at-a-time scan for fg = value != 0) and resolves the regions: afterwards every run's
// label is its region's final label, regions numbered 1 .. R in raster order of their first pixel
// (the first run met in a raster scan over the runs holds it). Returns R, or -1 when a table
// cannot be allocated.
//
// Strips of rows are scanned by the thread team, each strip joining its own rows; the strip
// borders are joined and the numbering is done on the calling thread, so the result does not
// depend on the team.
template <class RowFn, class Fg>
int64_t LabelPixels(int w, int h, bool eight, RowFn rowFn, Fg fg, bool nonZeroIsForeground, RunTable* table) {
    // Two runs of a row are at least one pixel apart: at most ceil(W / 2) per row.
    const size_t perRow = (size_t)(w + 1) / 2 + 1;
    const uint64_t cap = (uint64_t)h * perRow + 1;
    if (h <= 0) return 0;
    if (cap > 0xFFFFFFF0u) return -1;
    table->runs = new (std::nothrow) Run[(size_t)cap];
    table->rowStart = new (std::nothrow) int64_t[(size_t)h];
    table->count = new (std::nothrow) int32_t[(size_t)h];
    table->parent = new (std::nothrow) uint32_t[(size_t)cap + 1];
    uint32_t* finalOf = new (std::nothrow) uint32_t[(size_t)cap + 1];
    if (table->runs == nullptr || table->rowStart == nullptr || table->count == nullptr ||
        table->parent == nullptr || finalOf == nullptr) {
        delete[] finalOf;
        return -1;
    }
    const int reach = eight ? 1 : 0;
    const int team = TeamSize();
    int strips = 1;  // the team that actually ran (a nested call may get fewer threads)
#pragma omp parallel num_threads(team)
    {
        if (omp_get_thread_num() == 0) strips = omp_get_num_threads();
        int y0 = 0, n = 0;
        SplitRows(h, omp_get_num_threads(), omp_get_thread_num(), &y0, &n);
        int64_t next = (int64_t)y0 * (int64_t)perRow;  // the strip's first slot
        for (int y = y0; y < y0 + n; ++y) {
            const uint8_t* src = rowFn(y);
            table->rowStart[y] = next;
            Run* cur = table->runs + next;
            const uint32_t id0 = (uint32_t)next + 1;
            int nCur = 0;
            int x = 0;
            while (x < w) {
                int s0 = x;
                if (nonZeroIsForeground) {
                    s0 = SkipZeros(src, x, w);
                } else {
                    while (s0 < w && !fg(src[s0])) ++s0;
                }
                if (s0 >= w) break;
                int e0 = s0;
                if (nonZeroIsForeground) {
                    e0 = SkipNonZeros(src, s0, w);
                } else {
                    while (e0 < w && fg(src[e0])) ++e0;
                }
                x = e0;
                cur[nCur].start = s0;
                cur[nCur].end = e0;
                cur[nCur].label = 0;
                table->parent[id0 + (uint32_t)nCur] = id0 + (uint32_t)nCur;
                ++nCur;
            }
            table->count[y] = nCur;
            next += nCur;
            if (y > y0) table->ConnectRows(y, reach);
        }
    }
    // Strip borders, then the numbering in raster order of the runs.
    for (int t = 1; t < strips; ++t) {
        int y0 = 0, n = 0;
        SplitRows(h, strips, t, &y0, &n);
        if (n > 0 && y0 > 0) table->ConnectRows(y0, reach);
    }
    // Identities grow in raster order (strips in order, rows and runs in order within a strip) and
    // a class's root is its smallest member, so the root is the region's first run in raster
    // order: it takes the next final label, and every later run finds its root numbered.
    uint32_t r = 0;
    for (int y = 0; y < h; ++y) {
        Run* cur = table->Row(y);
        const uint32_t id0 = (uint32_t)table->rowStart[y] + 1;
        for (int c = 0; c < table->count[y]; ++c) {
            const uint32_t id = id0 + (uint32_t)c;
            const uint32_t root = table->Find(id);
            if (root == id) finalOf[id] = ++r;
            cur[c].label = finalOf[root];
        }
    }
    delete[] finalOf;
    return (int64_t)r;
}

}  // namespace

CRegionLabeler::~CRegionLabeler() {
    delete[] m_pRegionArea;
    delete[] m_pRegionEdge;
}

bool CRegionLabeler::LabelMaskBytes(const CBasicImageArray<unsigned char>* pMask, CLabelImage32* pLabel,
                                    CLabelImage32* pEdge, int32_t nThreshold) {
    const int w = RegionW(pMask), h = RegionH(pMask);
    RunTable table;
    const int64_t r = LabelPixels(
        w, h, m_nConnectivity == 8, [pMask](int y) { return (const uint8_t*)ImgRelRow(pMask, y); },
        [nThreshold](uint8_t v) { return (int32_t)v > nThreshold; }, nThreshold == 0, &table);
    if (r < 0 || r > 0x7FFFFFFE) {
        printf("Labeling: out of memory for the label table\n");
        return false;
    }
    int32_t* area = new (std::nothrow) int32_t[(size_t)r + 1];
    int32_t* edge = new (std::nothrow) int32_t[(size_t)r + 1];
    if (area == nullptr || edge == nullptr) {
        delete[] area;
        delete[] edge;
        printf("Labeling: out of memory for the region tables\n");
        return false;
    }
    memset(area, 0, ((size_t)r + 1) * sizeof(int32_t));
    memset(edge, 0, ((size_t)r + 1) * sizeof(int32_t));
    delete[] m_pRegionArea;
    delete[] m_pRegionEdge;
    m_pRegionArea = area;
    m_pRegionEdge = edge;
    m_nTotalRegionNum = (int32_t)r + 1;
    printf("TotalRegion=%d\n", m_nTotalRegionNum);
    // Areas and edges: a pixel is on its region's edge when one of its eight neighbours is
    // background; neighbours outside the region repeat the nearest row or column inside it.
    uint32_t* ed = pEdge->m_pData;
    uint32_t* labw = pLabel->m_pData;
    // The label and edge rows are independent once the runs carry their final labels: they are
    // written by the thread team, each run's edge count is kept with the run, and the per-region
    // sums are taken afterwards in run order on the calling thread.
    const int team = TeamSize();
    uint8_t* zeroCols = new (std::nothrow) uint8_t[((size_t)w + 2) * (size_t)team];
    if (zeroCols == nullptr) {
        printf("Labeling: out of memory for the edge rows\n");
        return false;
    }
    // Background test on the mask bytes themselves (a pixel is background exactly when its label
    // is 0): v <= threshold, with the threshold limited to the byte range.
    const int bgMax = nThreshold < 0 ? -1 : (nThreshold > 255 ? 255 : nThreshold);
    RunTable* runs = &table;
#pragma omp parallel for schedule(static) num_threads(team)
    for (int y = 0; y < h; ++y) {
        uint32_t* cur = labw + (size_t)y * w;
        const uint8_t* ma = ImgRelRow(pMask, Clamp(y - 1, 0, h - 1));
        const uint8_t* mc = ImgRelRow(pMask, y);
        const uint8_t* mb = ImgRelRow(pMask, Clamp(y + 1, 0, h - 1));
        // z[x]: column x of the three rows holds background; the ends repeat.
        uint8_t* z = zeroCols + ((size_t)w + 2) * (size_t)omp_get_thread_num() + 1;
        if (bgMax < 0) {
            memset(z, 0, (size_t)w);
        } else {
            const uint8_t t = (uint8_t)bgMax;
            for (int x = 0; x < w; ++x) z[x] = (uint8_t)((ma[x] <= t) | (mc[x] <= t) | (mb[x] <= t));
        }
        z[-1] = z[0];
        z[w] = z[w - 1];
        uint32_t* e = ed + (size_t)y * w;
        int x = 0;
        Run* rowRuns = runs->Row(y);
        for (int c = 0; c < runs->count[y]; ++c) {
            Run& run = rowRuns[c];
            memset(cur + x, 0, (size_t)(run.start - x) * sizeof(uint32_t));
            memset(e + x, 0, (size_t)(run.start - x) * sizeof(uint32_t));
            const uint32_t l = run.label;
            std::fill(cur + run.start, cur + run.end, l);
            run.edges = EdgeRun(z, e, run.start, run.end, l);
            x = run.end;
        }
        memset(cur + x, 0, (size_t)(w - x) * sizeof(uint32_t));
        memset(e + x, 0, (size_t)(w - x) * sizeof(uint32_t));
    }
    for (int y = 0; y < h; ++y) {
        const Run* rowRuns = table.Row(y);
        for (int c = 0; c < table.count[y]; ++c) {
            area[rowRuns[c].label - 1] += rowRuns[c].end - rowRuns[c].start;
            edge[rowRuns[c].label - 1] += rowRuns[c].edges;
        }
    }
    delete[] zeroCols;
    return true;
}

bool CRegionLabeler::Labeling(const CBasicImageArray<unsigned char>* pMask, CLabelImage32* pLabel,
                              CLabelImage32* pEdge, const int32_t* pCount) {
    if (pMask == nullptr || pLabel == nullptr || pEdge == nullptr || pCount == nullptr) {
        printf("Labeling: missing argument\n");
        return false;
    }
    const int w = RegionW(pMask), h = RegionH(pMask);
    if (w < 0 || h < 0 || (w > 0 && h > 0 && pMask->m_pData == nullptr)) {
        printf("Labeling: invalid mask\n");
        return false;
    }
    // The labelling passes write every sample; only a call that labels nothing clears them.
    const bool clear = *pCount == 0;
    if (!PrepareLabelImage(pLabel, w, h, clear) || !PrepareLabelImage(pEdge, w, h, clear)) return false;
    m_nTotalArea = *pCount;
    if (*pCount == 0) {
        m_nTotalRegionNum = 0;
        printf("nTotalRegionNum=0\n");
        return true;
    }
    return LabelMaskBytes(pMask, pLabel, pEdge, 0);
}

bool CRegionLabeler::LabelingWithStats(const CBasicImageArray<unsigned char>* pImage, CLabelImage32* pLabel,
                                       CLabelImage32* pEdge, int32_t nThreshold) {
    if (pImage == nullptr || pLabel == nullptr || pEdge == nullptr) {
        printf("LabelingWithStats: missing argument\n");
        return false;
    }
    const int w = RegionW(pImage), h = RegionH(pImage);
    if (w < 0 || h < 0 || (w > 0 && h > 0 && pImage->m_pData == nullptr)) {
        printf("LabelingWithStats: invalid image\n");
        return false;
    }
    if (!PrepareLabelImage(pLabel, w, h, true) || !PrepareLabelImage(pEdge, w, h, true)) return false;
    int64_t count = 0;
    for (int y = 0; y < h; ++y) {
        const uint8_t* s = ImgRelRow(pImage, y);
        for (int x = 0; x < w; ++x) count += (int32_t)s[x] > nThreshold;
    }
    m_nTotalArea = (int32_t)count;
    if (h == 0 || count == 0) {
        m_nTotalArea = 0;
        m_nTotalRegionNum = 0;
        printf("nTotalRegionNum=0\n");
        return true;
    }
    return LabelMaskBytes(pImage, pLabel, pEdge, nThreshold);
}

bool CRegionLabeler::FillHoles(CBasicImageArray<unsigned char>* pMask, const int32_t* pCount) {
    if (pMask == nullptr || pCount == nullptr) {
        printf("FillHoles: missing argument\n");
        return false;
    }
    const int w = RegionW(pMask), h = RegionH(pMask);
    if (w < 0 || h < 0 || (w > 0 && h > 0 && pMask->m_pData == nullptr)) {
        printf("FillHoles: invalid mask\n");
        return false;
    }
    const int pw = w + 2, ph = h + 2;
    CGrayImage padded;
    if (!ReshapeImage(&padded, pw, ph, 1, true)) {
        printf("FillHoles: out of memory\n");
        return false;
    }
    memset(padded.m_pData, 0, (size_t)pw * ph);
    for (int y = 0; y < h; ++y) memcpy(padded.m_pData + (size_t)(y + 1) * pw + 1, ImgRelRow(pMask, y), (size_t)w);
    m_nTotalArea = *pCount;
    if (*pCount == 0) {
        m_nTotalRegionNum = 0;
        printf("nTotalRegionNum=0\n");
        ReleaseImage(&padded);
        return true;
    }
    const uint8_t* pad = padded.m_pData;
    RunTable table;
    const int64_t holes = LabelPixels(
        pw, ph, m_nConnectivity == 8, [pad, pw](int y) { return pad + (size_t)y * pw; },
        [](uint8_t v) { return v == 0; }, false, &table);
    if (holes < 0) {
        printf("FillHoles: out of memory for the label table\n");
        ReleaseImage(&padded);
        return false;
    }
    printf("TotalHoles=%d\n", (int)holes);
    // The zero area that holds the padded ring (label 1, the first pixel scanned) is the outside;
    // every other zero area is a hole.
    uint8_t* padw = padded.m_pData;
    const RunTable* runs = &table;
#pragma omp parallel for schedule(dynamic, 1)
    for (int y = 0; y < ph; ++y) {
        const Run* rowRuns = runs->Row(y);
        for (int c = 0; c < runs->count[y]; ++c)
            if (rowRuns[c].label > 1)
                memset(padw + (size_t)y * pw + rowRuns[c].start, 255, (size_t)(rowRuns[c].end - rowRuns[c].start));
    }
    uint64_t need = 0;
    ImageRequest(w, h, 1, 1, &need);
    if (pMask->m_pData == nullptr || pMask->m_nBufferSize < need) {
        if (!ReshapeImage(pMask, w, h, 1, false)) {
            ReleaseImage(pMask);
            ReleaseImage(&padded);
                printf("FillHoles: out of memory for the mask\n");
            return false;
        }
    }
    pMask->m_nWidth = pMask->m_nStride = w;
    pMask->m_nHeight = pMask->m_nAllocHeight = h;
    pMask->m_nDim = 1;
    pMask->m_nLeft = pMask->m_nTop = 0;
    pMask->m_nRight = w;
    pMask->m_nBottom = h;
    for (int y = 0; y < h; ++y) memcpy(pMask->m_pData + (size_t)y * w, padw + (size_t)(y + 1) * pw + 1, (size_t)w);
    ReleaseImage(&padded);
    return true;
}

bool CRegionLabeler::LabelToMask(const CLabelImage32* pLabel, CMultiChannelImage* pMask, int32_t nValue) {
    if (pLabel == nullptr || pMask == nullptr) {
        printf("LabelToMask: missing argument\n");
        return false;
    }
    const int r = m_nTotalRegionNum - 1;
    if (r < 1) {
        printf("LabelToMask: no region to convert\n");
        return false;
    }
    const int w = RegionW(pLabel), h = RegionH(pLabel);
    if (w < 0 || h < 0 || (w > 0 && h > 0 && pLabel->m_pData == nullptr)) {
        printf("LabelToMask: invalid label image\n");
        return false;
    }
    if (!(pMask->m_nDim == r && RegionIs(pMask, w, h) && pMask->m_pData != nullptr)) {
        pMask->m_nMaxValue = 255;
        pMask->m_nMinValue = 0;
        pMask->m_nBitDepth = 8;
        if (!ReshapeImage(pMask, w, h, r, false)) {
            printf("LabelToMask: out of memory\n");
            return false;
        }
    }
    memset(pMask->m_pData, 0, (size_t)pMask->m_nWidth * (size_t)pMask->m_nHeight * (size_t)r * sizeof(int16_t));
    for (int y = 0; y < h; ++y) {
        const uint32_t* l = ImgRelRow(pLabel, y);
        int16_t* m = ImgRelRow(pMask, y);
        for (int x = 0; x < w; ++x)
            if (l[x] > 0 && l[x] <= (uint32_t)r) m[(size_t)x * r + (l[x] - 1)] = (int16_t)nValue;
    }
    return true;
}

#include "fuse/filters/RegionLabeler.h"

#include <cstdio>
#include <cstring>
#include <algorithm>
#include <new>

#include "fuse/filters/FilterImageUtil.h"
#include "fuse/filters/LabelEquivalences.h"
#include "fuse/core/ParallelFor.h"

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


// The foreground of the mask as one bit per pixel, bit x of a row at bit (x & 63) of word x >> 6.
// A row holds (W >> 6) + 1 words, so bit W always exists; bits from W on are 0.
inline int BitWords(int w) { return (w >> 6) + 1; }

// Classifies one row: byte x of `tmp` becomes 0xFF when the pixel is foreground, i.e. when
// (value > threshold) differs from `invert`, else 0. The threshold is limited to -1 .. 255.
inline void ClassifyRow(const uint8_t* __restrict src, uint8_t* __restrict tmp, int w, int threshold, bool invert) {
    const uint8_t flip = invert ? 0xFF : 0x00;
    if (threshold < 0) {
        memset(tmp, 0xFF ^ flip, (size_t)w);
    } else if (threshold >= 255) {
        memset(tmp, flip, (size_t)w);
    } else {
        const uint8_t t = (uint8_t)threshold;
        for (int x = 0; x < w; ++x) tmp[x] = (uint8_t)((src[x] > t ? 0xFF : 0x00) ^ flip);
    }
}

// Packs the classified bytes (0xFF / 0, `nw` * 64 of them, zero from W on) into bit words.
inline void PackRow(const uint8_t* __restrict tmp, uint64_t* __restrict out, int nw) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    // Eight bytes at a time: the top bit of byte k moves to bit 7 * 8k ... and the multiplication
    // gathers bit 8k to bit 56 + k without carries (every partial product has its own position).
    const uint64_t top = 0x8080808080808080ull, gather = 0x0102040810204080ull;
    for (int i = 0; i < nw; ++i) {
        const uint8_t* p = tmp + (size_t)i * 64;
        uint64_t word = 0;
        for (int k = 0; k < 8; ++k) {
            uint64_t v;
            memcpy(&v, p + 8 * k, 8);
            word |= ((((v & top) >> 7) * gather) >> 56) << (8 * k);
        }
        out[i] = word;
    }
#else
    for (int i = 0; i < nw; ++i) {
        uint64_t word = 0;
        for (int k = 0; k < 64; ++k) word |= (uint64_t)(tmp[(size_t)i * 64 + k] >> 7) << k;
        out[i] = word;
    }
#endif
}

// Writes the start and end (exclusive) column of every run of set bits of a row, in order, and
// returns the number of runs. A run is bounded by the bit changes of the row; bit W is 0, so
// every run ends inside the row's words.
inline int ExtractRuns(const uint64_t* bits, int nw, int32_t* bounds) {
    int k = 0;
    uint64_t carry = 0;  // the bit left of the word
    for (int i = 0; i < nw; ++i) {
        const uint64_t b = bits[i];
        uint64_t change = b ^ ((b << 1) | carry);
        carry = b >> 63;
        while (change != 0) {
            bounds[k++] = i * 64 + __builtin_ctzll(change);
            change &= change - 1;
        }
    }
    return k >> 1;
}

// The runs of a labelling and their regions. Row y's runs are the count[y] slots from
// rowStart[y]: bounds[2 * slot] and bounds[2 * slot + 1] are the run's first and end column,
// runLabel[slot] its provisional label. The rows of a strip follow each other from the strip's
// first slot; the strip's provisional labels are numbered from that slot plus one, in raster
// order, so labels of different strips never meet and grow in raster order over the image.
struct RunScan {
    int w = 0, h = 0, nw = 0, strips = 1;
    int64_t perRow = 0;
    int32_t* bounds = nullptr;
    uint32_t* runLabel = nullptr;
    int64_t* rowStart = nullptr;
    int32_t* count = nullptr;
    uint64_t* bits = nullptr;      // h rows of nw words
    CLabelEquivalences lists;      // equivalence lists of the provisional labels
    uint32_t* finalOf = nullptr;   // per provisional label: its region's final label
    int32_t* labelArea = nullptr;  // per provisional label: pixels of its runs
    int32_t* labelEdge = nullptr;  // per provisional label: edge pixels of its runs
    uint32_t* labelEnd = nullptr;  // per strip: one past its last provisional label
    ~RunScan() {
        delete[] bounds;
        delete[] runLabel;
        delete[] rowStart;
        delete[] count;
        delete[] bits;
        delete[] finalOf;
        delete[] labelArea;
        delete[] labelEdge;
        delete[] labelEnd;
    }
    uint32_t LabelBase(int strip) const {
        int y0 = 0, n = 0;
        SplitRows(h, strips, strip, &y0, &n);
        return (uint32_t)((int64_t)y0 * perRow) + 1;
    }
    // Joins the runs of row y that touch runs of row y - 1 (reach 1: across corners as well).
    // With `join` unset a run of row y that touches nothing starts a new provisional label with a
    // list of its own; a run that touches runs above takes the smallest of their labels, and
    // every other one is recorded equivalent to it. With `join` set the labels exist and the
    // touching labels are only recorded equivalent.
    template <bool join>
    void ConnectRows(int y, int reach, uint32_t* next) {
        const int32_t* pb = bounds + 2 * rowStart[y - 1];
        const uint32_t* pl = runLabel + rowStart[y - 1];
        const int32_t* cb = bounds + 2 * rowStart[y];
        uint32_t* cl = runLabel + rowStart[y];
        const int np = count[y - 1], nc = count[y];
        int p = 0;
        for (int c = 0; c < nc; ++c) {
            const int s = cb[2 * c], e = cb[2 * c + 1] + reach;
            while (p < np && pb[2 * p + 1] + reach <= s) ++p;
            if (join) {
                for (int q = p; q < np && pb[2 * q] < e; ++q) MergeLabelEquivalences(&lists, cl[c], pl[q]);
                continue;
            }
            uint32_t l;
            if (p < np && pb[2 * p] < e) {
                l = pl[p];
                for (int q = p + 1; q < np && pb[2 * q] < e; ++q) l = pl[q] < l ? pl[q] : l;
                for (int q = p; q < np && pb[2 * q] < e; ++q)
                    if (pl[q] != l) MergeLabelEquivalences(&lists, l, pl[q]);
            } else {
                l = (*next)++;
                lists.AddList(l);
                labelArea[l] = 0;
                labelEdge[l] = 0;
            }
            cl[c] = l;
            labelArea[l] += cb[2 * c + 1] - s;
        }
    }
    void NewLabels(int y, uint32_t* next) {
        const int32_t* cb = bounds + 2 * rowStart[y];
        uint32_t* cl = runLabel + rowStart[y];
        for (int c = 0; c < count[y]; ++c) {
            const uint32_t l = (*next)++;
            lists.AddList(l);
            labelArea[l] = cb[2 * c + 1] - cb[2 * c];
            labelEdge[l] = 0;
            cl[c] = l;
        }
    }
};

// Finds the runs of the foreground pixels of a W x H image, whose row y rowFn(y) gives, and
// resolves their regions: afterwards finalOf[runLabel[slot]] is the region of every run, regions
// numbered 1 .. R in raster order of their first pixel. A pixel is foreground when (value >
// threshold) differs from `invert`. Returns R, or -1 when a table cannot be allocated.
//
// Strips of rows are scanned by the thread team, each strip joining its own rows; the strip
// borders are joined and the numbering is done on the calling thread, so the result does not
// depend on the team.
template <class RowFn>
int64_t ScanRuns(int w, int h, bool eight, RowFn rowFn, int threshold, bool invert, RunScan* scan) {
    scan->w = w;
    scan->h = h;
    if (h <= 0 || w <= 0) return 0;
    // Two runs of a row are at least one pixel apart: at most ceil(W / 2) per row.
    const int64_t perRow = ((int64_t)w + 1) / 2 + 1;
    const uint64_t cap = (uint64_t)h * (uint64_t)perRow + 1;
    if (cap > 0xFFFFFFF0u) return -1;
    const int nw = BitWords(w);
    const int team = TeamSize();
    // Strips of at least 8 rows, about four per member, handed to the members as they ask.
    const int strips = (int)xlqpar::RowBandCount(h, team, 8);
    scan->nw = nw;
    scan->perRow = perRow;
    scan->bounds = new (std::nothrow) int32_t[(size_t)cap * 2];
    scan->runLabel = new (std::nothrow) uint32_t[(size_t)cap];
    scan->rowStart = new (std::nothrow) int64_t[(size_t)h];
    scan->count = new (std::nothrow) int32_t[(size_t)h];
    scan->bits = new (std::nothrow) uint64_t[(size_t)h * (size_t)nw];
    scan->finalOf = new (std::nothrow) uint32_t[(size_t)cap + 1];
    scan->labelArea = new (std::nothrow) int32_t[(size_t)cap + 1];
    scan->labelEdge = new (std::nothrow) int32_t[(size_t)cap + 1];
    scan->labelEnd = new (std::nothrow) uint32_t[(size_t)strips];
    uint8_t* classified = new (std::nothrow) uint8_t[(size_t)nw * 64 * (size_t)team];
    if (scan->bounds == nullptr || scan->runLabel == nullptr || scan->rowStart == nullptr ||
        scan->count == nullptr || scan->bits == nullptr || !scan->lists.Reset((uint32_t)cap + 1) ||
        scan->finalOf == nullptr ||
        scan->labelArea == nullptr || scan->labelEdge == nullptr || scan->labelEnd == nullptr ||
        classified == nullptr) {
        delete[] classified;
        return -1;
    }
    const int reach = eight ? 1 : 0;
    xlqpar::ParallelForDynamic(team, 0, strips, 1, [&](int64_t s_, int t) {
        const int strip = (int)s_;
        int y0 = 0, n = 0;
        SplitRows(h, strips, strip, &y0, &n);
        uint8_t* tmp = classified + (size_t)nw * 64 * (size_t)t;
        memset(tmp + w, 0, (size_t)nw * 64 - (size_t)w);
        int64_t slot = (int64_t)y0 * perRow;  // the strip's first slot
        uint32_t next = (uint32_t)slot + 1;   // the strip's first provisional label
        for (int y = y0; y < y0 + n; ++y) {
            uint64_t* bits = scan->bits + (size_t)y * (size_t)nw;
            ClassifyRow(rowFn(y), tmp, w, threshold, invert);
            PackRow(tmp, bits, nw);
            scan->rowStart[y] = slot;
            const int nRuns = ExtractRuns(bits, nw, scan->bounds + 2 * slot);
            scan->count[y] = nRuns;
            slot += nRuns;
            if (y > y0)
                scan->ConnectRows<false>(y, reach, &next);
            else
                scan->NewLabels(y, &next);
        }
        scan->labelEnd[strip] = next;
    });
    delete[] classified;
    scan->strips = strips;
    // Strip borders, then the numbering: every label maps to the smallest member of its list,
    // which is its region's first run in raster order. Visiting the labels in increasing order,
    // a label that maps to itself takes the next final label, any other the final label of the
    // one it maps to.
    uint32_t unused = 0;
    for (int t = 1; t < strips; ++t) {
        int y0 = 0, n = 0;
        SplitRows(h, strips, t, &y0, &n);
        if (n > 0 && y0 > 0) scan->ConnectRows<true>(y0, reach, &unused);
    }
    uint32_t r = 0;
    const CLabelEquivalences& lists = scan->lists;
    uint32_t* finalOf = scan->finalOf;
    for (int t = 0; t < strips; ++t) {
        const uint32_t end = scan->labelEnd[t];
        for (uint32_t l = scan->LabelBase(t); l < end; ++l) {
            const uint32_t first = lists.Smallest(l);
            finalOf[l] = first == l ? ++r : finalOf[first];
        }
    }
    return (int64_t)r;
}

// Interior pixels of row y: the pixel and its eight neighbours are foreground, with rows and
// columns outside the image repeating the nearest one inside. Writes the row's edge pixels
// (foreground, not interior) as bits to `edge`; `v` is scratch of nw words.
inline void EdgeBits(const RunScan& scan, int y, uint64_t* __restrict v, uint64_t* __restrict edge) {
    const int nw = scan.nw, w = scan.w;
    const uint64_t* up = scan.bits + (size_t)(y > 0 ? y - 1 : 0) * (size_t)nw;
    const uint64_t* mid = scan.bits + (size_t)y * (size_t)nw;
    const uint64_t* down = scan.bits + (size_t)(y + 1 < scan.h ? y + 1 : y) * (size_t)nw;
    for (int i = 0; i < nw; ++i) v[i] = up[i] & mid[i] & down[i];
    // Column W repeats column W - 1, column -1 repeats column 0.
    const uint64_t last = (v[(w - 1) >> 6] >> ((w - 1) & 63)) & 1u;
    v[w >> 6] |= last << (w & 63);
    uint64_t carry = v[0] & 1u;
    for (int i = 0; i < nw; ++i) {
        const uint64_t c = v[i];
        const uint64_t left = (c << 1) | carry;
        const uint64_t right = (c >> 1) | (i + 1 < nw ? v[i + 1] << 63 : 0);
        carry = c >> 63;
        edge[i] = mid[i] & ~(c & left & right);
    }
}

#if defined(__GNUC__)
// Four 32-bit lanes; GCC and Clang map these onto SSE2 / NEON registers.
typedef uint32_t U32x4 __attribute__((vector_size(16)));
inline U32x4 Broadcast(uint32_t v) { return U32x4{v, v, v, v}; }
inline void Store8(uint32_t* p, U32x4 v) {
    memcpy(p, &v, sizeof v);
    memcpy(p + 4, &v, sizeof v);
}
#endif

// Writes v to p[x0 .. x1) in blocks of 8 samples from x0. The last block may run up to 7
// samples past x1 while it stays inside p[0 .. limit): a row written in order, segment after
// segment, overwrites those samples with the next segment's first block.
inline void FillAhead(uint32_t* __restrict p, int x0, int x1, int limit, uint32_t v) {
    int x = x0;
#if defined(__GNUC__)
    const U32x4 vv = Broadcast(v);
    for (; x < x1 && x + 8 <= limit; x += 8) Store8(p + x, vv);
#endif
    for (; x < x1; ++x) p[x] = v;
}

inline int32_t PopCount(uint64_t m) {
#if defined(__POPCNT__) || defined(__aarch64__)
    return (int32_t)__builtin_popcountll(m);
#else
    m = m - ((m >> 1) & 0x5555555555555555ull);
    m = (m & 0x3333333333333333ull) + ((m >> 2) & 0x3333333333333333ull);
    m = (m + (m >> 4)) & 0x0F0F0F0F0F0F0F0Full;
    return (int32_t)((m * 0x0101010101010101ull) >> 56);
#endif
}

// Number of set bits of columns x0 .. x1 - 1 (x0 < x1).
inline int32_t CountBits(const uint64_t* bits, int x0, int x1) {
    const int i0 = x0 >> 6, i1 = (x1 - 1) >> 6;
    const uint64_t first = ~0ull << (x0 & 63), last = ~0ull >> (63 - ((x1 - 1) & 63));
    if (i0 == i1) return PopCount(bits[i0] & first & last);
    int32_t n = PopCount(bits[i0] & first) + PopCount(bits[i1] & last);
    for (int i = i0 + 1; i < i1; ++i) n += PopCount(bits[i]);
    return n;
}

// out[x] = lab[x] where bit x is set, else 0.
inline void MaskRow(const uint32_t* __restrict lab, const uint64_t* __restrict bits, uint32_t* __restrict out, int w) {
    int x = 0;
#if defined(__GNUC__)
    const U32x4 lo = {1u, 2u, 4u, 8u}, hi = {16u, 32u, 64u, 128u};
    for (; x + 8 <= w; x += 8) {
        const U32x4 m = Broadcast((uint32_t)(bits[x >> 6] >> (x & 63)));
        U32x4 a, b;
        memcpy(&a, lab + x, sizeof a);
        memcpy(&b, lab + x + 4, sizeof b);
        a &= (U32x4)((m & lo) != 0);
        b &= (U32x4)((m & hi) != 0);
        memcpy(out + x, &a, sizeof a);
        memcpy(out + x + 4, &b, sizeof b);
    }
#endif
    for (; x < w; ++x) out[x] = lab[x] & (0u - (uint32_t)((bits[x >> 6] >> (x & 63)) & 1u));
}

}  // namespace

CRegionLabeler::~CRegionLabeler() {
    delete[] m_pRegionArea;
    delete[] m_pRegionEdge;
}

bool CRegionLabeler::LabelMaskBytes(const CBasicImageArray<unsigned char>* pMask, CLabelImage32* pLabel,
                                    CLabelImage32* pEdge, int32_t nThreshold) {
    const int w = RegionW(pMask), h = RegionH(pMask);
    RunScan scan;
    const int64_t r = ScanRuns(
        w, h, m_nConnectivity == 8, [pMask](int y) { return (const uint8_t*)ImgRelRow(pMask, y); }, nThreshold,
        false, &scan);
    if (r < 0 || r > 0x7FFFFFFE) {
        printf("Labeling: out of memory for the label table\n");
        return false;
    }
    const int strips = scan.strips;
    const int nw = scan.nw;
    uint64_t* rowBits = new (std::nothrow) uint64_t[(size_t)nw * 2 * (size_t)strips];
    int32_t* area = new (std::nothrow) int32_t[(size_t)r + 1];
    int32_t* edge = new (std::nothrow) int32_t[(size_t)r + 1];
    if (area == nullptr || edge == nullptr || rowBits == nullptr) {
        delete[] area;
        delete[] edge;
        delete[] rowBits;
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
    if (w <= 0 || h <= 0) {
        delete[] rowBits;
        return true;
    }
    // Labels and edges: a pixel is on its region's edge when one of its eight neighbours is
    // background; neighbours outside the region repeat the nearest row or column inside it. The
    // strips of the scan write their own rows and count the edge pixels of their own provisional
    // labels; the per-region sums are taken afterwards on the calling thread.
    uint32_t* const labw = pLabel->m_pData;
    uint32_t* const edw = pEdge->m_pData;
    const RunScan* s = &scan;
    xlqpar::ParallelForDynamic(TeamSize(), 0, strips, 1, [&](int64_t s_, int) {
        const int t = (int)s_;
        int y0 = 0, n = 0;
        SplitRows(h, strips, t, &y0, &n);
        uint64_t* v = rowBits + (size_t)nw * 2 * (size_t)t;
        uint64_t* eb = v + nw;
        for (int y = y0; y < y0 + n; ++y) {
            uint32_t* lr = labw + (size_t)y * (size_t)w;
            uint32_t* er = edw + (size_t)y * (size_t)w;
            EdgeBits(*s, y, v, eb);
            const int32_t* b = s->bounds + 2 * s->rowStart[y];
            const uint32_t* pl = s->runLabel + s->rowStart[y];
            int x = 0;
            for (int c = 0; c < s->count[y]; ++c) {
                const int x0 = b[2 * c], x1 = b[2 * c + 1];
                FillAhead(lr, x, x0, w, 0);
                FillAhead(lr, x0, x1, w, s->finalOf[pl[c]]);
                s->labelEdge[pl[c]] += CountBits(eb, x0, x1);
                x = x1;
            }
            FillAhead(lr, x, w, w, 0);
            MaskRow(lr, eb, er, w);
        }
    });
    delete[] rowBits;
    for (int t = 0; t < strips; ++t) {
        const uint32_t end = scan.labelEnd[t];
        for (uint32_t l = scan.LabelBase(t); l < end; ++l) {
            area[scan.finalOf[l] - 1] += scan.labelArea[l];
            edge[scan.finalOf[l] - 1] += scan.labelEdge[l];
        }
    }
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
    RunScan scan;
    const int64_t holes =
        ScanRuns(pw, ph, m_nConnectivity == 8, [pad, pw](int y) { return pad + (size_t)y * pw; }, 0, true, &scan);
    if (holes < 0) {
        printf("FillHoles: out of memory for the label table\n");
        ReleaseImage(&padded);
        return false;
    }
    printf("TotalHoles=%d\n", (int)holes);
    // The zero area that holds the padded ring (label 1, the first pixel scanned) is the outside;
    // every other zero area is a hole.
    uint8_t* padw = padded.m_pData;
    const RunScan* s = &scan;
    xlqpar::ParallelForDynamic(xlqpar::DefaultTeamSize(), 0, ph, 1, [&](int64_t y_, int) {
        const int y = (int)y_;
        const int32_t* b = s->bounds + 2 * s->rowStart[y];
        const uint32_t* pl = s->runLabel + s->rowStart[y];
        for (int c = 0; c < s->count[y]; ++c)
            if (s->finalOf[pl[c]] > 1) memset(padw + (size_t)y * pw + b[2 * c], 255, (size_t)(b[2 * c + 1] - b[2 * c]));
    });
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

// Row engine of the fast 7x7 NLM kernels: padded planar window rows and the patch distances of all
// 49 offsets of a row, from squared-difference records boxed over three columns and three rows.
#include <cstring>
#include <new>

#include "fuse/denoise/NLMFast.h"

namespace nlmfast {

RowBand7x7::~RowBand7x7() {
    delete[] m_pPlanes;
    delete[] m_pRecords;
    delete[] m_pDist;
}

// Sizes every buffer from the shapes: nine padded rows of each plane (W + 6 samples, three of
// margin a side), records of four centre rows for each of the 49 offsets (W + 2 values, main and,
// with m_bHDist, H), and one distance row per offset. False when any allocation fails; the
// destructor frees whatever did allocate.
bool RowBand7x7::Init(int W, int H, int dim, bool withH, bool hDist) {
    m_nW = W;
    m_nH = H;
    m_nDim = dim;
    m_bWithH = withH;
    m_bHDist = withH && hDist;
    m_nPlanes = dim + (withH ? 3 : 0);
    m_nPlaneLen = (int64_t)W + 6;
    // Nine slots, one per row of the window rows y - 4 .. y + 4 that Run keeps loaded; image row a
    // lives in slot a % 9.
    m_pPlanes = new (std::nothrow) int16_t[(size_t)(9 * m_nPlanes * m_nPlaneLen)];
    m_pRecords = new (std::nothrow) uint16_t[(size_t)((m_bHDist ? 2 : 1) * 4 * K * ((int64_t)W + 2))];
    m_pDist = new (std::nothrow) uint16_t[(size_t)(K * (int64_t)W)];
    return m_pPlanes != nullptr && m_pRecords != nullptr && m_pDist != nullptr;
}

void RowBand7x7::Load(int a, const int16_t* mainRow, const int16_t* hRow) {
    const int W = m_nW;
    for (int t = 0; t < m_nPlanes; ++t) {
        int16_t* p = m_pPlanes + ((int64_t)(a % 9) * m_nPlanes + t) * m_nPlaneLen;
        const int16_t* s = t < m_nDim ? mainRow + t : hRow + (t - m_nDim);
        const int step = t < m_nDim ? m_nDim : 3;
        for (int x = 0; x < W; ++x) p[3 + x] = s[(int64_t)x * step];
        // Mirror without repeating the edge: for W = 5, columns -1, -2, -3 take columns 1, 2, 3
        // and columns 5, 6, 7 take 3, 2, 1; W >= 4 keeps column 3 inside the row.
        for (int i = 1; i <= 3; ++i) {
            p[3 - i] = p[3 + i];
            p[3 + W - 1 + i] = p[3 + W - 1 - i];
        }
    }
    m_nTag[a % 9] = a;
}

// Squared differences of offset k for centre row r over columns [x0, x1).
void RowBand7x7::RecordRange(int r, int k, int x0, int x1, int shift) {
    if (x1 <= x0) return;
    const int cr = Reflect(r);
    const int dy = k / 7 - 3, dx = k % 7 - 3;
    const int nr = Reflect(r + dy);
    // Record entries start at 1, leaving entries 0 and W + 1 for the repeated ends Record writes;
    // the neighbour column x + dx may fall in the mirrored margin.
    SquaredDiffPlane(Plane(cr, 0) + 3 + x0, Plane(nr, 0) + 3 + dx + x0, Records(0, r, k) + 1 + x0, x1 - x0, shift);
    if (m_bHDist) {
        const int16_t* c[3] = {Plane(cr, m_nDim) + 3 + x0, Plane(cr, m_nDim + 1) + 3 + x0,
                               Plane(cr, m_nDim + 2) + 3 + x0};
        const int16_t* b[3] = {Plane(nr, m_nDim) + 3 + dx + x0, Plane(nr, m_nDim + 1) + 3 + dx + x0,
                               Plane(nr, m_nDim + 2) + 3 + dx + x0};
        SquaredDiffPlanes3(c, b, Records(1, r, k) + 1 + x0, x1 - x0);
    }
}

void RowBand7x7::Record(int r, int shift) {
    const int W = m_nW;
    // (r + 4) & 3 keeps the slot index non-negative for r = -1, the first centre row Run records
    // when y0 is 0.
    m_nRecordTag[(r + 4) & 3] = r;
    // Offsets after the centre first: those before it reuse them.
    for (int k = K - 1; k >= 0; --k) {
        const int dy = k / 7 - 3, dx = k % 7 - 3;
        const int src = r + dy;
        // Only offsets before the centre (dy <= 0) reuse, and only when row r + dy holds its slot;
        // descending k makes offsets 25 .. 27 of this same row ready before offsets 21 .. 23 (dy =
        // 0) copy them.
        if (k < K / 2 && m_nRecordTag[(src + 4) & 3] == src) {
            // (dy, dx) of row r is (-dy, -dx) of row r + dy at column x + dx, where that column exists.
            const int mk = K - 1 - k;
            // Reusable columns are those where x + dx lies in 0 .. W - 1: dx = -2, W = 10 gives 2
            // .. 9, and columns 0 and 1, whose partner sits in the mirrored margin, are computed
            // below.
            const int x0 = dx < 0 ? -dx : 0, x1 = dx > 0 ? W - dx : W;
            for (int which = 0; which < (m_bHDist ? 2 : 1); ++which)
                memcpy(Records(which, r, k) + 1 + x0, Records(which, src, mk) + 1 + x0 + dx,
                       sizeof(uint16_t) * (size_t)(x1 - x0));
            RecordRange(r, k, 0, x0, shift);
            RecordRange(r, k, x1, W, shift);
        } else {
            RecordRange(r, k, 0, W, shift);
        }
        // Repeating the end values makes the 3-wide box of the first and last pixel count the end
        // record twice.
        for (int which = 0; which < (m_bHDist ? 2 : 1); ++which) {
            uint16_t* rec = Records(which, r, k);
            rec[0] = rec[1];
            rec[W + 1] = rec[W];
        }
    }
}

void RowBand7x7::Distances(int y, int hCoef) {
    for (int k = 0; k < K; ++k) {
        // Needs the records of rows y - 1, y and y + 1, so Record(y + 1) must run first, as Run
        // orders it; hCoef <= 0 leaves H records unused.
        const RecordRows main{Records(0, y - 1, k), Records(0, y, k), Records(0, y + 1, k)};
        if (m_bHDist && hCoef > 0) {
            const RecordRows hr{Records(1, y - 1, k), Records(1, y, k), Records(1, y + 1, k)};
            BoxDistance(main, &hr, hCoef, m_pDist + (int64_t)k * m_nW, m_nW);
        } else {
            BoxDistance(main, nullptr, 0, m_pDist + (int64_t)k * m_nW, m_nW);
        }
    }
}

RowScratch::~RowScratch() {
    delete[] q;
    delete[] dir;
    delete[] str;
    delete[] sums;
    delete[] results;
    delete[] addBacks;
}

bool RowScratch::Init(int W) {
    q = new (std::nothrow) uint32_t[(size_t)W];
    dir = new (std::nothrow) int32_t[(size_t)W];
    str = new (std::nothrow) int32_t[(size_t)W];
    sums = new (std::nothrow) int32_t[(size_t)(10 * (int64_t)W)]();  // rows a kernel leaves unused stay 0
    results = new (std::nothrow) int32_t[(size_t)(6 * (int64_t)W)];
    addBacks = new (std::nothrow) int32_t[(size_t)(3 * (int64_t)W)];
    return q != nullptr && dir != nullptr && str != nullptr && sums != nullptr &&
           results != nullptr && addBacks != nullptr;
}

}  // namespace nlmfast

// Row-wide fast forms of the 7x7 NLM kernels and the steps they share with the per-pixel forms.
//
// The per-pixel forms walk a window cache and handle one pixel's 49 offsets at a time. The fast
// forms turn the loops around: the patch distances of each offset are box sums of whole squared-
// difference rows, and the weights and weighted sums of each offset are computed for a whole row
// of pixels at once (vector twins below, chosen at run time for the CPU). Per-pixel steps that
// branch (threshold and direction choice, add-back, division) run through the same functions as
// the per-pixel forms, so both give the same bytes.
#pragma once

#include <climits>
#include <cstdint>

#include "fuse/denoise/NLMDNSFilter7x7.h"

namespace nlmfast {

// Wide intermediates held to the int32 and int64 ranges. The radial terms of far positions and
// steep slopes, and the noise bounds and strengths built on a large (saturated) radial gain, pass
// the stored widths; they saturate instead of overflowing, and every value that fits is unchanged.
inline int32_t SatS32(__int128 v) {
    return (int32_t)(v > INT32_MAX ? (__int128)INT32_MAX : (v < INT32_MIN ? (__int128)INT32_MIN : v));
}
inline int64_t SatS64(__int128 v) {
    return (int64_t)(v > INT64_MAX ? (__int128)INT64_MAX : (v < INT64_MIN ? (__int128)INT64_MIN : v));
}

// a / b truncated toward zero (b != 0), in 32 bits where both fit (the same quotient, cheaper).
inline int64_t DivTrunc(int64_t a, int64_t b) {
    if (b > 0 && b <= INT32_MAX && a >= INT32_MIN && a <= INT32_MAX) return (int32_t)a / (int32_t)b;
    return a / b;
}

// Low 32 bits of M + A * ((c << shift) - M) / 16, M = (num << shift) / den, or c << shift when den
// is 0 (divisions truncating toward zero, shifts as products by 2^shift): a weighted mean scaled by
// 2^shift and blended toward its centre by the add-back A. Exact for every shift 0..31, in 64 bits
// while the operands keep the products below 2^63 and in 128 bits otherwise; callers keep the low
// 16 bits (the accumulators add with wrap).
inline int32_t ScaledMeanBlend(int64_t num, int64_t den, int64_t c, int shift, int32_t A) {
    shift &= 31;
    const int64_t lim = (int64_t)1 << (42 - shift);
    if (num > -lim && num < lim && c > -lim && c < lim && A > -(1 << 20) && A < (1 << 20)) {
        const int64_t cs = c * ((int64_t)1 << shift), m = den != 0 ? num * ((int64_t)1 << shift) / den : cs;
        return (int32_t)(uint32_t)(uint64_t)(m + (int64_t)A * (cs - m) / 16);
    }
    __extension__ typedef __int128 Wide;
    __extension__ typedef unsigned __int128 UWide;
    const Wide cs = (Wide)c * ((int64_t)1 << shift), m = den != 0 ? (Wide)num * ((int64_t)1 << shift) / den : cs;
    return (int32_t)(uint32_t)(UWide)(m + (Wide)A * (cs - m) / 16);
}

// ---- Shared per-pixel steps (defined beside the per-pixel forms) -------------------------------

// Threshold of the plain weights from the four directional distances D: sets f.m_nPixelNoise
// (luma gain, radial gain at (x, y) when `radius`) and the new direction and strength.
int32_t PlainThreshold(CNLMDNSFilter7x7& f, const int32_t* D, uint8_t dirByte, int32_t luma, bool radius, int32_t x,
                       int32_t y, int32_t* outDir, int32_t* outStrength);
// Pixel noise of the radius weights: the luma gain times the squared radial gain at (x, y), the
// product rounded when `rounded`, held at the int32 range (the value the weights store in
// f.m_nPixelNoise).
int32_t RadialPixelNoise(const CNLMDNSFilter7x7& f, int32_t luma, int32_t x, int32_t y, bool rounded);
// The same for the weights after temporal fusion with noise coefficient b.
int32_t FusionThreshold(CNLMDNSFilter7x7& f, const int32_t* D, uint8_t dirByte, int32_t luma, int32_t b, int32_t x,
                        int32_t y, int32_t* outDir, int32_t* outStrength);

// Class (0, 1 or 2) of the direction coefficient of window cell (j, k) of a window with centre
// index c for direction dir.
int DirCoefClass(int j, int k, int c, int32_t dir);

// Role of channel t of n in the 16-bit channel accumulators: 0 luma, 1 chroma, 2 H, 3 kept.
int ChannelRole(int t, int n);

// Add-back coefficients of one pixel of the 16-bit channel accumulators (ghost ramp at noise
// coefficient v when `ghost`; local gain from f.m_nPixelNoise).
struct AddBacks {
    int32_t AY, AUV, AH;
};
AddBacks ChannelAddBacks(const CNLMDNSFilter7x7& f, bool ghost, int32_t v);
// The two steps of ChannelAddBacks with ghost: the ramps at v, then the local gain.
AddBacks GhostAddBacks(const CNLMDNSFilter7x7& f, int32_t v);
AddBacks LocalGainAddBacks(const CNLMDNSFilter7x7& f, AddBacks a);
// Which weighted sums the accumulation of n channels needs.
void ChannelWork(const AddBacks& a, int32_t n, bool* luma, bool* chroma);
// Sums of one pixel: shaped luma weights Sh and the channels averaged with them (S[t]), chroma
// weights Sw with the chroma sums SU, SV.
struct ChannelSums {
    int64_t Sh = 0;
    int64_t S[6] = {0, 0, 0, 0, 0, 0};
    int64_t Sw = 0, SU = 0, SV = 0;
};
// Results of n channels from the sums (means, add-backs, clamps, centre values where the sums are
// not needed or the weights are all 0).
void FinishChannels(const CNLMDNSFilter7x7& f, const int32_t* centre, int32_t n, const AddBacks& a,
                    const ChannelSums& s, int32_t* out);

// ---- Parameter range of the fast forms ----------------------------------------------------------
// The fast forms keep their sums in 32-bit lanes; they run when the direction coefficients are
// 0 .. 2^20, the chroma mix 0 .. 16 and the chroma reciprocals 0 .. 32768 (every value the flow
// sets). Other settings take the per-pixel forms.
bool FastParamsOk(const CNLMDNSFilter7x7& f);

// ---- Vector twins (each equal to its scalar form, the `...Scalar` function) ----------------------

// out[i] = min(((b[i] - c[i])^2) >> (shift & 31), 65535).
void SquaredDiffPlane(const int16_t* c, const int16_t* b, uint16_t* out, int n, int shift);
void SquaredDiffPlaneScalar(const int16_t* c, const int16_t* b, uint16_t* out, int n, int shift);
// out[i] = min((sum over t of ((b_t[i] - c_t[i])^2 >> 1)) / 3, 65535) for the three planes t.
void SquaredDiffPlanes3(const int16_t* const* c, const int16_t* const* b, uint16_t* out, int n);
void SquaredDiffPlanes3Scalar(const int16_t* const* c, const int16_t* const* b, uint16_t* out, int n);
// Patch distances of one offset from the records of three rows (n + 2 values each):
//   out[i] = (sum over j = 0..2 of a[i + j] + b[i + j] + c[i + j]) / 9,
// and with H records (ha, hb, hc) the larger of that and (f * H mean + 8) >> 4, 65535 above 65535
// (f 1 .. 65535).
struct RecordRows {
    const uint16_t* a;
    const uint16_t* b;
    const uint16_t* c;
};
void BoxDistance(const RecordRows& r, const RecordRows* h, int f, uint16_t* out, int n);
void BoxDistanceScalar(const RecordRows& r, const RecordRows* h, int f, uint16_t* out, int n);

// Weighted sums of the 7x7 window of each pixel i of a row (per-pixel arrays indexed by i), over
// the offsets o = 7 j + k (window row j, column k):
//   power weight   w = 256 >> ((dist_o * q) >> 15), 0 beyond 8 units     (q <= 32768)
//   shaped weight  hw = (w (32 - s) + min(w * coef / 16, 256) s) >> 5  (coef = coef4[o][dir], dir 0..3,
//                                                                       s 0..63, coef4 0 .. 2^20)
//   sh = sum of hw, acc[t] = sum of hw * cell of channel t (np channels, luma and H roles);
// and when pU is set, the chroma weight of each offset:
//   q_c = min((cell_c - c_c)^2 >> shift, 65535), E = 8 - (qU rU >> 15) - (qV rV >> 15),
//   F = E < 0 ? 0 : 2^E, wc = u > 0 ? (F u + w (16 - u)) >> 4 : w      (r 0 .. 32768, u 0 .. 16)
//   Sw = sum of wc, SU = sum of wc cell_U, SV = sum of wc cell_V.
// Cells are read from rows with three samples of margin: cell (j, k) of channel t of pixel i is
// p[7 t + j][i + k] (pU[j][i + k], pV[j][i + k]); the centre chroma is cU[i], cV[i].
struct WindowRows {
    const uint16_t* const* dist;  // 49 rows
    const uint32_t* q;
    const int32_t* dir;
    const int32_t* s;
    const int32_t (*coef4)[4];  // 49 x 4
    const int16_t* const* p;    // 7 np rows
    int np;                     // 0 to 6
    int32_t* sh;
    int32_t* const* acc;
    const int16_t* const* pU = nullptr;  // 7 rows, or null: no chroma sums
    const int16_t* const* pV = nullptr;
    const int16_t* cU = nullptr;
    const int16_t* cV = nullptr;
    int shift = 0;
    int32_t rU = 0, rV = 0, u = 0;
    int32_t* Sw = nullptr;
    int32_t* SU = nullptr;
    int32_t* SV = nullptr;
};
// Stores the sums of pixels [begin, end).
void WindowSums(const WindowRows& r, int begin, int end);
void WindowSumsScalar(const WindowRows& r, int begin, int end);

// Results of n channels (1 to 6) of a row of pixels from their sums: FinishChannels of each pixel
// i with centre values centre[t][i], sums sh[i], s[t][i], sw[i], su[i], sv[i] and add-backs AY[i],
// AUV[i], AH[i] (each within -32767 .. 32767); results in out[t][i]. The sums are those of
// non-negative weights over 16-bit samples (every mean within the 16-bit range), as the window
// sums give for strengths 0 .. 32.
struct FinishRows {
    int n;
    const int16_t* const* centre;
    const int32_t* sh;
    const int32_t* const* s;
    const int32_t* sw;
    const int32_t* su;
    const int32_t* sv;
    const int32_t* AY;
    const int32_t* AUV;
    const int32_t* AH;
    int32_t* const* out;
};
void FinishRow(const CNLMDNSFilter7x7& f, const FinishRows& r, int begin, int end);
void FinishRowScalar(const CNLMDNSFilter7x7& f, const FinishRows& r, int begin, int end);

}  // namespace nlmfast

// ---- Row engine of one band ---------------------------------------------------------------------

namespace nlmfast {

// Patch distances of the 49 offsets of a 7x7 window for whole rows of one row band, and padded
// planar copies of the window rows. Row a of the image is held as planes (main channels, then the
// three H channels) with three mirrored samples on each side, so that window cell (j, k) of pixel
// x is sample x + k of plane row Reflect(y + j - 3). The distance of offset k = 7 dy + dx + 24 of
// row y is the 3x3 box mean of the squared-difference records of centre rows y - 1 .. y + 1, each
// record comparing its centre row with row Reflect(r + dy) at the mirrored column x + dx, ends of
// a record counted twice.
class RowBand7x7 {
public:
    static constexpr int K = 49;
    RowBand7x7() = default;
    RowBand7x7(const RowBand7x7&) = delete;
    RowBand7x7& operator=(const RowBand7x7&) = delete;
    ~RowBand7x7();
    // W >= 4, H >= 5; dim main channels (1 to 3), three H planes when withH, H distances when
    // hDist. False when scratch is missing.
    bool Init(int W, int H, int dim, bool withH, bool hDist);

    // Padded plane t of image row a (entry 0 is column -3).
    const int16_t* Plane(int a, int t) const {
        return m_pPlanes + ((int64_t)(a % 9) * m_nPlanes + t) * m_nPlaneLen;
    }
    // Distances of offset k for the current row (W values).
    const uint16_t* Dist(int k) const { return m_pDist + (int64_t)k * m_nW; }
    int Width() const { return m_nW; }

    // Rows y0 .. y1 - 1: for each row the distances are computed and rowFn(y) runs. src(a) and
    // hsrc(a) give the interleaved main and H rows of image row a (read once, before rowFn of
    // row a - 4 runs); distances from main channel 0 with `shift`, and with H distances scaled
    // by hCoef when hDist.
    template <typename SrcFn, typename HSrcFn, typename RowFn>
    void Run(int y0, int y1, SrcFn src, HSrcFn hsrc, int shift, int hCoef, RowFn rowFn) {
        auto ensure = [&](int a) {
            if (m_nTag[a % 9] != a) Load(a, src(a), m_bWithH ? hsrc(a) : nullptr);
        };
        for (int a = y0 - 4; a <= y0 + 4; ++a) ensure(Reflect(a));
        Record(y0 - 1, shift);
        Record(y0, shift);
        for (int y = y0; y < y1; ++y) {
            for (int a = y - 4; a <= y + 4; ++a) ensure(Reflect(a));
            Record(y + 1, shift);
            Distances(y, hCoef);
            rowFn(y);
        }
    }
    int Reflect(int j) const {
        if (j < 0) return -j;
        if (j > m_nH - 1) return 2 * (m_nH - 1) - j;
        return j;
    }

private:
    void Load(int a, const int16_t* mainRow, const int16_t* hRow);
    void Record(int r, int shift);
    void Distances(int y, int hCoef);
    // Squared-difference record of offset k for centre row r (W + 2 values, ends repeated).
    // Records of the last four centre rows are kept: the record of offset (dy, dx) of row r is
    // the record of (-dy, -dx) of row r + dy moved by dx, outside three columns at the ends.
    uint16_t* Records(int which, int r, int k) const {
        return m_pRecords + (((int64_t)which * 4 + ((r + 4) & 3)) * K + k) * (m_nW + 2);
    }
    void RecordRange(int r, int k, int x0, int x1, int shift);
    int m_nW = 0, m_nH = 0, m_nDim = 0, m_nPlanes = 0;
    int64_t m_nPlaneLen = 0;
    bool m_bWithH = false, m_bHDist = false;
    int m_nTag[9] = {-1, -1, -1, -1, -1, -1, -1, -1, -1};
    int m_nRecordTag[4] = {-9, -9, -9, -9};  // centre row held by each record slot
    int16_t* m_pPlanes = nullptr;
    uint16_t* m_pRecords = nullptr;
    uint16_t* m_pDist = nullptr;
};

// Per-pixel scratch of the fast row drivers (one per band).
struct RowScratch {
    ~RowScratch();
    bool Init(int W);
    uint32_t* q = nullptr;
    int32_t* dir = nullptr;
    int32_t* str = nullptr;
    int32_t* sums = nullptr;  // 10 rows of W: Sh, S[0..5], Sw, SU, SV
    int32_t* results = nullptr;  // 6 rows of W: channel results
    int32_t* addBacks = nullptr;  // 3 rows of W: AY, AUV, AH
    AddBacks ghost[256];  // ghost ramps per noise coefficient (filled by the row driver)
    bool ghostReady = false;
};

// Rows of the 16-bit in-place kernel (DNSYUV16Image2DRows) and of the kernel with H after
// temporal fusion (DNSYUVH16Image3DRows), one image row each, from a band's distances and planes.
void PlainRow7x7(CNLMDNSFilter7x7& f, const RowBand7x7& band, RowScratch& sc, int y, uint8_t* dirRow, int16_t* out,
                 int dim, int shift, int rowCoord);
void FusionBlockRow7x7(CNLMDNSFilter7x7& f, const RowBand7x7& band, RowScratch& sc, int y, const uint8_t* dirRow,
                       const uint8_t* noiseRow, uint8_t* const* outY, uint8_t* outUV, int dim, int rowCoord);

// Whole-image kernel after temporal fusion on whole rows (the fast form of the per-pixel rows
// DNSYUVH16Image3DRows over every row): main rows of 1 to 3 interleaved channels, or, when uv is
// set, a luma plane with a plane of U, V pairs (3 channels); three H planes; output 2w x 2h
// prepared here. Inputs are checked by the caller and FusionFastOk must hold. False (logged, the
// output untouched) when scratch is missing.
bool FusionFastOk(const CNLMDNSFilter7x7& f, int hCoef);
bool FusionBlockImage7x7(CNLMDNSFilter7x7& f, const CBasicImageArray<short>& main, const CBasicImageArray<short>* uv,
                         const CBasicImageArray<short>& hImg, const CGrayImage& dirMap, const CGrayImage& noiseMap,
                         CYUV420Image& out, int hCoef, const char* name);

}  // namespace nlmfast

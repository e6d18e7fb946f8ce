// NLM row drivers: per pixel, gather the search window into the window cache (sliding it one
// column per pixel, borders mirrored without repeating the edge pixel), weight it, accumulate it
// and store the result in the driver's output form.
#include <cassert>
#include <cstdint>
#include <cstring>

#include "fuse/denoise/NLMDNSFilter7x7.h"
#include "fuse/denoise/NLMFast.h"

namespace {

// Shifts the sample right (arithmetic for negatives), then clamps to 0..255. With shift 1, 600
// gives 300 and clamps to 255; -4 gives -2 and clamps to 0.
inline int32_t LumaByte(int32_t v, int shift) {
    v >>= shift;
    return v < 0 ? 0 : (v > 255 ? 255 : v);
}

// Halves a summed sample, rounding .5 up, and clamps to a byte. Negative sums give 0 before the
// shift. For example 5 gives 3, 510 gives 255, and 511 gives 256, which clamps to 255.
inline uint8_t BlockByte(int32_t s) {
    if (s < 0) return 0;
    const int32_t b = (s + 1) >> 1;
    return (uint8_t)(b > 255 ? 255 : b);
}

// Halves with C++ division, which truncates toward zero, then offsets by 128 and clamps. Odd
// values lose their half either way: 3 gives 129 and -3 gives 127.
inline uint8_t ChromaTrunc(int32_t v) {
    const int32_t b = v / 2 + 128;
    return (uint8_t)(b < 0 ? 0 : (b > 255 ? 255 : b));
}

// Halves with rounding half up, plus the 128 offset, since (v + 257) >> 1 is floor((v + 1) / 2) +
// 128. Values below -256 return 0 early, so the shifted sum is never negative. For example 3 gives
// 130 where ChromaTrunc gives 129, and -3 gives 127.
inline uint8_t ChromaRound(int32_t v) {
    if (v < -256) return 0;
    const int32_t b = (v + 257) >> 1;
    return (uint8_t)(b > 255 ? 255 : b);
}

// Inverse 2x2 Haar step of one pixel into two output rows.
inline void StoreBlock(uint8_t* const* outY, int x, int32_t L, int32_t H0, int32_t H1, int32_t H2) {
    // Each low-pass pixel x fills columns 2x and 2x + 1 of both output rows. H0 changes sign
    // between the two rows, H1 between the two columns, and H2 follows the product of both signs.
    // BlockByte then halves every sum.
    outY[0][2 * x] = BlockByte(L + H0 + H1 + H2);
    outY[0][2 * x + 1] = BlockByte(L + H0 - H1 - H2);
    outY[1][2 * x] = BlockByte(L - H0 + H1 - H2);
    outY[1][2 * x + 1] = BlockByte(L - H0 - H1 + H2);
}

// Window cache of side S over rows of 16-bit samples: main channels (pixel step dim) followed by
// the three H channels when hRows is given.
template <int S>
struct Window16 {
    // Radius of the window: 3 for the 7x7 window, 2 for the 5x5 window.
    static constexpr int R = S / 2;
    // Indexed [window row][window column][channel]. The six slots hold dim main channels and then
    // three H channels, so dim + 3 must not pass 6 when hRows is set.
    int32_t (*cache)[S][6];
    // S row pointers, one per window row. Row R is the centre row, since the drivers read the
    // centre sample at cache[R][R].
    const int16_t* const* rows;
    const int16_t* const* hRows;
    int dim;
    int width;

    // Widens the samples of image column x from every window row into cache column col. The main
    // channels go first, then the H triple at slots dim..dim+2 when hRows is set.
    void Load(int col, int x) const {
        for (int j = 0; j < S; ++j) {
            const int16_t* p = rows[j] + (int64_t)x * dim;
            for (int t = 0; t < dim; ++t) cache[j][col][t] = p[t];
            if (hRows != nullptr) {
                const int16_t* q = hRows[j] + (int64_t)x * 3;
                for (int t = 0; t < 3; ++t) cache[j][col][dim + t] = q[t];
            }
        }
    }
    // Copies all six slots of a column, whatever dim is, so a mirrored column carries its H
    // samples too.
    void Copy(int dst, int src) const {
        for (int j = 0; j < S; ++j)
            for (int t = 0; t < 6; ++t) cache[j][dst][t] = cache[j][src][t];
    }
    // Fills columns 0..S-2 for pixel 0, mirroring about column 0 without repeating it. For S = 7
    // they hold image columns 3,2,1,0,1,2. The first Right(0) then adds column 3, giving the
    // window 3,2,1,0,1,2,3.
    void Start() const {
        for (int k = 0; k < S - 1; ++k) Load(k, k < R ? R - k : k - R);
    }
    // New right column for pixel x.
    void Right(int x) const {
        // Inside the image the new column is loaded. Past the right edge it is copied from the
        // cached column that mirrors it. With width 10 and S 7 the limit is 6. At x = 7 column 10
        // is needed; column 4 of the cache holds image column 8, its mirror about 9. At x = 9 the
        // source is cache column 0. The source index therefore never drops below 0, and width must
        // be at least R + 1.
        if (x <= width - R - 1)
            Load(S - 1, x + R);
        else
            Copy(S - 1, S - 1 - 2 * (x - (width - R - 1)));
    }
    // After a pixel is done, each cached row moves one column left. Column 0 drops out and column
    // S-1 is left for the next Right. The ranges overlap, hence memmove.
    void Slide() const {
        for (int j = 0; j < S; ++j) memmove(cache[j][0], cache[j][1], sizeof(int32_t) * 6 * (S - 1));
    }
};

}  // namespace

namespace {

enum class Yuv16Mode { Plain, Ghost, LumaAddBack, Split };

// Rows of the in-place 16-bit kernels: per pixel the 7x7 window of dim channels, weights (plain
// or after fusion), accumulation, dim results stored, direction code written back.
template <Yuv16Mode M>
void RowsYUV16(CNLMDNSFilter7x7& f, const int16_t* const* rows, const uint16_t* dist, uint8_t* dirRow,
               const uint8_t* noiseRow, int16_t* out, int16_t* outUV, int dim, int width, int shift, int rowCoord) {
    // Width 4 is the least Window16<7> can mirror (R + 1). The six-slot cache bounds dim, since no
    // H channels are cached here.
    assert(width >= 4 && dim >= 1 && dim <= 6);
    // The shift is masked to 0..31 so every shift below stays defined.
    const int s = shift & 31;
    // The cache is the filter's own m_nWindow7x7, so each call overwrites whatever a previous row
    // left in it.
    Window16<7> win{f.m_nWindow7x7, rows, nullptr, dim, width};
    win.Start();
    int32_t weights[49], acc[6];
    for (int x = 0; x < width; ++x) {
        win.Right(x);
        // The centre main sample, scaled down by the shift to a byte, feeds the weight functions.
        const int32_t luma = LumaByte(f.m_nWindow7x7[3][3][0], s);
        // The column in full-resolution units (x times 2^s), shifted as unsigned so large x does
        // not hit signed overflow. The radius and fusion weights take it with rowCoord.
        const int32_t xc = (int32_t)((uint32_t)x << s);
        int32_t dir = 0, str = 0;
        if constexpr (M == Yuv16Mode::Plain) {
            // The radius-gain variant also takes the pixel's coordinates. The plain variant takes
            // none.
            if (f.m_bRadiusGainEnable == 1)
                f.NLMWeights7x7Radius(dist, dirRow + x, luma, &dir, &str, weights, xc, rowCoord);
            else
                f.NLMWeights7x7(dist, dirRow + x, luma, &dir, &str, weights);
            f.AccumulateChannels7x7(weights, dir, str, acc, dim, shift);
        } else {
            // The per-pixel noise coefficient byte selects the fusion weights. The ghost and
            // add-back accumulations take it too.
            const int32_t b = noiseRow[x];
            f.NLMWeights7x7Fusion(dist, dirRow + x, luma, b, &dir, &str, weights, xc, rowCoord);
            if constexpr (M == Yuv16Mode::Ghost)
                f.AccumulateChannels7x7Ghost(weights, dir, str, acc, b, dim, shift);
            else if constexpr (M == Yuv16Mode::LumaAddBack)
                f.AccumulateChannels7x7LumaAddBack(weights, dir, str, acc, b, dim);
            else
                f.AccumulateYUVH7x7Ghost(weights, dir, str, acc, b, shift);
        }
        // The split form writes channel 0 to the luma row and channels 1 and 2 as interleaved
        // pairs to outUV. dim is 3 here.
        if constexpr (M == Yuv16Mode::Split) {
            out[x] = (int16_t)acc[0];
            outUV[2 * x] = (int16_t)acc[1];
            outUV[2 * x + 1] = (int16_t)acc[2];
        } else {
            // The other forms store dim interleaved results per pixel, in the layout of the input
            // rows.
            for (int t = 0; t < dim; ++t) out[(int64_t)x * dim + t] = (int16_t)acc[t];
        }
        // Packs the strength into the low six bits and the direction from bit 6 up. This
        // overwrites the byte the weights read through dirRow + x, so the next pass sees this
        // pass's code.
        dirRow[x] = (uint8_t)(str | (dir << 6));
        // Each pixel owns 49 consecutive distances, one per window offset.
        dist += 49;
        win.Slide();
    }
}

}  // namespace

void CNLMDNSFilter7x7::DNSYUV16Image2DRows(const int16_t* const* rows, const uint16_t* dist, uint8_t* dirRow,
                                           int16_t* out, int dim, int width, int shift, int rowCoord) {
    // Plain 7x7 weights (or their radius form) on dim in-place 16-bit channels.
    RowsYUV16<Yuv16Mode::Plain>(*this, rows, dist, dirRow, nullptr, out, nullptr, dim, width, shift, rowCoord);
}
void CNLMDNSFilter7x7::DNSYUV16Image3DRows(const int16_t* const* rows, const uint16_t* dist, uint8_t* dirRow,
                                           const uint8_t* noiseRow, int16_t* out, int dim, int width, int shift,
                                           int rowCoord) {
    // Fusion weights with ghost accumulation, keyed by the per-pixel noise byte.
    RowsYUV16<Yuv16Mode::Ghost>(*this, rows, dist, dirRow, noiseRow, out, nullptr, dim, width, shift, rowCoord);
}
void CNLMDNSFilter7x7::DNSYUV16Image3D_LumaAddBackRows(const int16_t* const* rows, const uint16_t* dist,
                                                       uint8_t* dirRow, const uint8_t* noiseRow, int16_t* out, int dim,
                                                       int width, int shift, int rowCoord) {
    // Fusion weights with the luma add-back accumulation, which takes no shift.
    RowsYUV16<Yuv16Mode::LumaAddBack>(*this, rows, dist, dirRow, noiseRow, out, nullptr, dim, width, shift, rowCoord);
}
void CNLMDNSFilter7x7::DNSYUV16Image3D_LRows(const int16_t* const* rows, const uint16_t* dist, uint8_t* dirRow,
                                             const uint8_t* noiseRow, int16_t* outY, int16_t* outUV, int width,
                                             int shift, int rowCoord) {
    // Fixed at three channels, split into a luma row and an interleaved chroma row.
    RowsYUV16<Yuv16Mode::Split>(*this, rows, dist, dirRow, noiseRow, outY, outUV, 3, width, shift, rowCoord);
}

namespace {

enum class BlockMode { Channels, YH, Fusion };

// Rows with an H plane and 2x2 block output: window of dim main channels and H0..H2, weights
// (plain, radius or after fusion), accumulation of dim + 3 channels, luma blocks and, for dim > 1,
// chroma bytes (truncating rule for the plain 7x7 rows, rounding rule for the others).
template <int S, BlockMode M>
void RowsBlock(CNLMDNSFilter7x7& f, const int16_t* const* rows, const int16_t* const* hRows, const uint16_t* dist,
               uint8_t* dirRow, const uint8_t* noiseRow, uint8_t* const* outY, uint8_t* outUV, int dim, int width,
               int rowCoord) {
    // K is the number of window offsets (49 or 25) and the distance stride per pixel. c is the
    // centre index.
    constexpr int K = S * S, c = S / 2;
    int32_t (*cache)[S][6] = nullptr;
    if constexpr (S == 7)
        cache = f.m_nWindow7x7;
    else
        cache = f.m_nWindow5x5;
    // The window needs width c + 1 to mirror at both edges. H channels take three of the six
    // slots, so dim is at most 3.
    assert(width >= c + 1 && dim >= 1 && dim <= 3);
    Window16<S> win{cache, rows, hRows, dim, width};
    win.Start();
    // The radius flag is read once per row rather than once per pixel.
    const bool radius = f.m_bRadiusGainEnable == 1;
    int32_t weights[K], acc[6];
    for (int x = 0; x < width; ++x) {
        win.Right(x);
        // The luma for the weights is always the centre main sample halved to a byte.
        const int32_t luma = LumaByte(cache[c][c][0], 1);
        int32_t dir = 0, str = 0;
        if constexpr (M == BlockMode::Fusion) {
            const int32_t b = noiseRow[x];
            if constexpr (S == 7) {
                // The coordinate is 2x because each pixel here becomes two output columns.
                f.NLMWeights7x7Fusion(dist, dirRow + x, luma, b, &dir, &str, weights, 2 * x, rowCoord);
                // Accumulates all dim + 3 cached channels with shift 1, the H channels included.
                f.AccumulateChannels7x7Ghost(weights, dir, str, acc, b, dim + 3, 1);
            } else {
                f.NLMWeights5x5Fusion(dist, dirRow + x, luma, b, &dir, &str, weights, 2 * x, rowCoord);
                f.AccumulateChannels5x5Ghost(weights, dir, str, acc, b, dim + 3, 1);
            }
        } else if constexpr (S == 7) {
            if (radius)
                f.NLMWeights7x7Radius(dist, dirRow + x, luma, &dir, &str, weights, 2 * x, rowCoord);
            else
                f.NLMWeights7x7(dist, dirRow + x, luma, &dir, &str, weights);
            // The YH form has its own 7x7 accumulation. The channel form accumulates dim + 3
            // channels generically.
            if constexpr (M == BlockMode::YH)
                f.AccumulateYH7x7(weights, dir, str, acc);
            else
                f.AccumulateChannels7x7(weights, dir, str, acc, dim + 3, 1);
        } else if constexpr (M == BlockMode::YH) {
            if (radius)
                f.NLMWeights5x5YHRadius(dist, dirRow + x, luma, &dir, &str, weights, 2 * x, rowCoord);
            else
                f.NLMWeights5x5YH(dist, dirRow + x, luma, &dir, &str, weights);
            f.AccumulateYH5x5(weights, dir, str, acc);
        } else {
            if (radius)
                f.NLMWeights5x5Radius(dist, dirRow + x, luma, &dir, &str, weights, 2 * x, rowCoord);
            else
                f.NLMWeights5x5(dist, dirRow + x, luma, &dir, &str, weights);
            f.AccumulateChannels5x5(weights, dir, str, acc, dim + 3, 1);
        }
        // acc[0] is the low-pass luma. acc[dim]..acc[dim + 2] are H0..H2, because the H channels
        // follow the dim main channels in the cache.
        StoreBlock(outY, x, acc[0], acc[dim], acc[dim + 1], acc[dim + 2]);
        if (dim > 1) {
            // Only the 7x7 plain channel rows (DNSYUVH16Image2DRows) truncate chroma. The 5x5 and
            // fusion rows round it.
            const bool trunc = S == 7 && M == BlockMode::Channels;
            outUV[2 * x] = trunc ? ChromaTrunc(acc[1]) : ChromaRound(acc[1]);
            outUV[2 * x + 1] = trunc ? ChromaTrunc(acc[2]) : ChromaRound(acc[2]);
        }
        // Moves to the next pixel's K distances.
        dist += K;
        win.Slide();
    }
}

}  // namespace

void CNLMDNSFilter7x7::DNSYUVH16Image2DRows(const int16_t* const* rows, const int16_t* const* hRows,
                                            const uint16_t* dist, uint8_t* dirRow, uint8_t* const* outY,
                                            uint8_t* outUV, int dim, int width, int rowCoord) {
    // 7x7 plain or radius weights on dim channels plus H, with chroma truncated to bytes.
    RowsBlock<7, BlockMode::Channels>(*this, rows, hRows, dist, dirRow, nullptr, outY, outUV, dim, width, rowCoord);
}
void CNLMDNSFilter7x7::DNSYH16Image2DRows(const int16_t* const* rows, const int16_t* const* hRows,
                                          const uint16_t* dist, uint8_t* dirRow, uint8_t* const* outY, int width,
                                          int rowCoord) {
    // 7x7 luma-with-H rows. dim is 1, so only 2x2 luma blocks are written.
    RowsBlock<7, BlockMode::YH>(*this, rows, hRows, dist, dirRow, nullptr, outY, nullptr, 1, width, rowCoord);
}
void CNLMDNSFilter7x7::DNSYH16Image2D_5x5Rows(const int16_t* const* rows, const int16_t* const* hRows,
                                              const uint16_t* dist, uint8_t* dirRow, uint8_t* const* outY,
                                              int width, int rowCoord) {
    // 5x5 luma-with-H rows using the YH weight functions, luma blocks only.
    RowsBlock<5, BlockMode::YH>(*this, rows, hRows, dist, dirRow, nullptr, outY, nullptr, 1, width, rowCoord);
}
void CNLMDNSFilter7x7::DNSYUVH16Image2D_5x5Rows(const int16_t* const* rows, const int16_t* const* hRows,
                                                const uint16_t* dist, uint8_t* dirRow, uint8_t* const* outY,
                                                uint8_t* outUV, int dim, int width, int rowCoord) {
    // 5x5 rows on dim channels plus H, with chroma rounded to bytes.
    RowsBlock<5, BlockMode::Channels>(*this, rows, hRows, dist, dirRow, nullptr, outY, outUV, dim, width, rowCoord);
}

namespace {

// 8-bit luma rows over a distance map; noiseRow set: weights after fusion at (x, rowCoord).
void LumaMapRows(CNLMDNSFilter7x7& f, const uint8_t* const* rows, const uint16_t* dist, uint8_t* dirRow,
                 const uint8_t* noiseRow, uint8_t* out, int width, int rowCoord) {
    // Width 4 is the least the seven-column mirror needs (radius 3 plus 1).
    assert(width >= 4);
    // Loads image column x of all seven 8-bit rows into column col of the filter's m_nWindowY.
    auto load = [&](int col, int x) {
        for (int j = 0; j < 7; ++j) f.m_nWindowY[j][col] = rows[j][x];
    };
    // The same mirrored start as Window16<7>::Start: columns 3,2,1,0,1,2.
    for (int k = 0; k < 6; ++k) load(k, k < 3 ? 3 - k : k - 3);
    int32_t weights[49];
    for (int x = 0; x < width; ++x) {
        // width - 4 is the last pixel whose column x + 3 is inside. Past it, the cached mirror
        // column is copied, as in Window16::Right.
        if (x <= width - 4)
            load(6, x + 3);
        else
            for (int j = 0; j < 7; ++j) f.m_nWindowY[j][6] = f.m_nWindowY[j][6 - 2 * (x - (width - 4))];
        int32_t dir = 0, str = 0;
        // A noise row selects the fusion weights. That branch hands the weights a local copy of
        // the code, so dirRow is never written through it.
        if (noiseRow != nullptr) {
            uint8_t code = dirRow[x];  // read only: this kernel keeps no direction map
            // Luma goes to the weights unshifted, with the plain column x as coordinate rather
            // than 2x.
            f.NLMWeights7x7Fusion(dist, &code, f.m_nWindowY[3][3], noiseRow[x], &dir, &str, weights, x, rowCoord);
        } else if (f.m_bRadiusGainEnable == 1) {
            f.NLMWeights7x7Radius(dist, dirRow + x, f.m_nWindowY[3][3], &dir, &str, weights, x, rowCoord);
        } else {
            f.NLMWeights7x7(dist, dirRow + x, f.m_nWindowY[3][3], &dir, &str, weights);
        }
        // The accumulated luma is narrowed directly to a byte.
        out[x] = (uint8_t)f.AccumulateY7x7(weights, dir, str);
        dist += 49;
        // Element-wise slide of the 8-bit window, the same step as Window16::Slide.
        for (int j = 0; j < 7; ++j)
            for (int k = 0; k < 6; ++k) f.m_nWindowY[j][k] = f.m_nWindowY[j][k + 1];
    }
}

}  // namespace

void CNLMDNSFilter7x7::DNSYImage2D_MapRows(const uint8_t* const* rows, const uint16_t* dist, uint8_t* dirRow,
                                           uint8_t* out, int width, int rowCoord) {
    // Plain or radius weights. These paths receive dirRow + x writable.
    LumaMapRows(*this, rows, dist, dirRow, nullptr, out, width, rowCoord);
}
void CNLMDNSFilter7x7::DNSYImage3D_MapRows(const uint8_t* const* rows, const uint16_t* dist, const uint8_t* dirRow,
                                           const uint8_t* noiseRow, uint8_t* out, int width, int rowCoord) {
    // The const is cast away only to share LumaMapRows. With noiseRow set, that function takes the
    // fusion branch, which reads dirRow through a copy.
    LumaMapRows(*this, rows, dist, const_cast<uint8_t*>(dirRow), noiseRow, out, width, rowCoord);
}

void CNLMDNSFilter7x7::DNSYUVH16Image3DRows(const int16_t* const* rows, const int16_t* const* hRows,
                                            const uint16_t* dist, uint8_t* dirRow, const uint8_t* noiseRow,
                                            uint8_t* const* outY, uint8_t* outUV, int dim, int width, int rowCoord) {
    // 7x7 fusion rows with dim main channels plus H, chroma rounded.
    RowsBlock<7, BlockMode::Fusion>(*this, rows, hRows, dist, dirRow, noiseRow, outY, outUV, dim, width, rowCoord);
}
void CNLMDNSFilter7x7::DNSYUVH16Image3D_7x7Rows(const int16_t* const* rows, const int16_t* const* hRows,
                                                const uint16_t* dist, uint8_t* dirRow, const uint8_t* noiseRow,
                                                uint8_t* const* outY, uint8_t* outUV, int width, int rowCoord) {
    // 7x7 fusion rows fixed at three main channels plus H.
    RowsBlock<7, BlockMode::Fusion>(*this, rows, hRows, dist, dirRow, noiseRow, outY, outUV, 3, width, rowCoord);
}
void CNLMDNSFilter7x7::DNSYUVH16Image3D_5x5Rows(const int16_t* const* rows, const int16_t* const* hRows,
                                                const uint16_t* dist, uint8_t* dirRow, const uint8_t* noiseRow,
                                                uint8_t* const* outY, uint8_t* outUV, int width, int rowCoord) {
    // 5x5 fusion rows fixed at three main channels plus H.
    RowsBlock<5, BlockMode::Fusion>(*this, rows, hRows, dist, dirRow, noiseRow, outY, outUV, 3, width, rowCoord);
}
void CNLMDNSFilter7x7::DNSYH16Image3D_5x5Rows(const int16_t* const* rows, const int16_t* const* hRows,
                                              const uint16_t* dist, uint8_t* dirRow, const uint8_t* noiseRow,
                                              uint8_t* const* outY, uint8_t* outUV, int dim, int width,
                                              int rowCoord) {
    // 5x5 fusion rows that pass dim and outUV on, so chroma is written when dim > 1.
    RowsBlock<5, BlockMode::Fusion>(*this, rows, hRows, dist, dirRow, noiseRow, outY, outUV, dim, width, rowCoord);
}

// ---- Fast row drivers ----------------------------------------------------------------------------

namespace {

// Weighted sums of every pixel of row y over the 49 window offsets (vector twins), for the
// channels of roles luma/H (shaped weights) and chroma (similarity-mixed weights).
void RowSums(const CNLMDNSFilter7x7& f, const nlmfast::RowBand7x7& band, nlmfast::RowScratch& sc, int y, int n,
             int chromaShift) {
    // Row sums are planes of W int32 inside sc.sums. Plane 1 + t is channel t, and planes 7..9
    // take the chroma weight sum and the two chroma sums. sc.sums is also passed whole as the
    // first plane.
    const int W = band.Width();
    // Collects the channels of roles 0 and 2 in order. They take the shaped weights and are summed
    // through acc[i].
    int lumaCh[6], nl = 0;
    for (int t = 0; t < n; ++t) {
        const int r = nlmfast::ChannelRole(t, n);
        if (r == 0 || r == 2) lumaCh[nl++] = t;
    }
    // Channels 1 and 2 are treated as chroma only with three or six channels. Otherwise no channel
    // gets the similarity-mixed weights.
    const bool chroma = n == 3 || n == 6;
    int32_t* acc[6];
    for (int i = 0; i < nl; ++i) acc[i] = sc.sums + (int64_t)(1 + lumaCh[i]) * W;
    int32_t* Sw = sc.sums + 7 * (int64_t)W;
    int32_t coef4[49][4];
    for (int j = 0; j < 7; ++j)
        for (int k = 0; k < 7; ++k)
            for (int d = 0; d < 4; ++d) coef4[j * 7 + k][d] = f.m_nDirCoef[nlmfast::DirCoefClass(j, k, 3, d)];
    const uint16_t* dist[49];
    for (int o = 0; o < 49; ++o) dist[o] = band.Dist(o);
    const int16_t* p[6 * 7];
    const int16_t* pU[7];
    const int16_t* pV[7];
    for (int j = 0; j < 7; ++j) {
        // Window rows y - 3..y + 3, mirrored by the band at its top and bottom.
        const int row = band.Reflect(y + j - 3);
        // Pointers are grouped seven per luma channel, so p[7 * i + j] is window row j of luma
        // channel i.
        for (int i = 0; i < nl; ++i) p[7 * i + j] = band.Plane(row, lumaCh[i]);
        if (chroma) {
            pU[j] = band.Plane(row, 1);
            pV[j] = band.Plane(row, 2);
        }
    }
    nlmfast::WindowRows r{dist, sc.q, sc.dir, sc.str, coef4, p, nl, sc.sums, acc};
    if (chroma) {
        r.pU = pU;
        r.pV = pV;
        // The + 3 skips the three leading columns of each band plane, so index x lands on pixel x.
        // The same offset appears in PlainRow7x7.
        r.cU = band.Plane(y, 1) + 3;
        r.cV = band.Plane(y, 2) + 3;
        r.shift = chromaShift;
        r.rU = f.m_nUVNoiseRecip[0];
        r.rV = f.m_nUVNoiseRecip[1];
        r.u = f.m_nUVWCoef;
        r.Sw = Sw;
        r.SU = Sw + W;
        r.SV = Sw + 2 * W;
    }
    // One call covers the whole row, pixels 0..W-1.
    nlmfast::WindowSums(r, 0, W);
}

// Add-backs of pixel x kept for the row; false when one is beyond the range of FinishRow (the
// row then finishes with the scalar form).
inline bool KeepAddBacks(nlmfast::RowScratch& sc, int64_t W, int x, const nlmfast::AddBacks& a) {
    // Add-backs are stored in three planes of W (luma, chroma, H) even when out of range. The
    // scalar finish can then still use them.
    sc.addBacks[x] = a.AY;
    sc.addBacks[W + x] = a.AUV;
    sc.addBacks[2 * W + x] = a.AH;
    // The limit is the 16-bit signed range less -32768.
    auto small = [](int32_t v) { return v >= -32767 && v <= 32767; };
    return small(a.AY) && small(a.AUV) && small(a.AH);
}

// Results of the n channels of every pixel of row y from the row sums, into sc.results.
void RowResults(const CNLMDNSFilter7x7& f, const nlmfast::RowBand7x7& band, nlmfast::RowScratch& sc, int y, int n,
                bool vectorOk) {
    const int64_t W = band.Width();
    const int16_t* centre[6];
    const int32_t* S[6];
    int32_t* out[6];
    for (int t = 0; t < n; ++t) {
        // The centre samples skip the three leading columns, matching the row-sum planes.
        centre[t] = band.Plane(y, t) + 3;
        S[t] = sc.sums + (1 + t) * W;
        out[t] = sc.results + t * W;
    }
    // Planes 7, 8 and 9 of the sums are the chroma weight sum and the two chroma sums filled by
    // RowSums.
    const nlmfast::FinishRows r{n,
                                centre,
                                sc.sums,
                                S,
                                sc.sums + 7 * W,
                                sc.sums + 8 * W,
                                sc.sums + 9 * W,
                                sc.addBacks,
                                sc.addBacks + W,
                                sc.addBacks + 2 * W,
                                out};
    // One out-of-range pixel anywhere in the row sends the whole row through the scalar finish.
    if (vectorOk)
        nlmfast::FinishRow(f, r, 0, (int)W);
    else
        nlmfast::FinishRowScalar(f, r, 0, (int)W);
}

// Directional distances of pixel x (as the per-pixel weights take them from its 49 distances).
inline void PixelDirectional(const nlmfast::RowBand7x7& band, int x, int32_t* D) {
    // With offset o at window row o / 7 and column o % 7, as coef4 is built, each pair is the two
    // neighbours of centre offset 24 along one line. The lines are diagonal, vertical,
    // anti-diagonal and horizontal, and each mean is floored.
    D[0] = ((int32_t)band.Dist(16)[x] + band.Dist(32)[x]) >> 1;
    D[1] = ((int32_t)band.Dist(17)[x] + band.Dist(31)[x]) >> 1;
    D[2] = ((int32_t)band.Dist(18)[x] + band.Dist(30)[x]) >> 1;
    D[3] = ((int32_t)band.Dist(23)[x] + band.Dist(25)[x]) >> 1;
}

}  // namespace

void nlmfast::PlainRow7x7(CNLMDNSFilter7x7& f, const RowBand7x7& band, RowScratch& sc, int y, uint8_t* dirRow,
                          int16_t* out, int dim, int shift, int rowCoord) {
    // Two passes: per pixel, thresholds, reciprocals, direction codes and add-backs first; then
    // the whole row is summed and finished before any output is stored.
    const int W = band.Width();
    const int s = shift & 31;
    const bool radius = f.m_bRadiusGainEnable == 1;
    bool vectorOk = true;
    for (int x = 0; x < W; ++x) {
        int32_t D[4];
        PixelDirectional(band, x, D);
        // Centre luma from band row y, scaled by the shift to a byte as in RowsYUV16.
        const int32_t luma = LumaByte(band.Plane(y, 0)[3 + x], s);
        const int32_t xc = (int32_t)((uint32_t)x << s);
        // The previous direction code in dirRow[x] goes in. The new direction and strength land in
        // sc.dir and sc.str.
        const int32_t h = PlainThreshold(f, D, dirRow[x], luma, radius, xc, rowCoord, sc.dir + x, sc.str + x);
        // Fixed-point reciprocal of the threshold for the vector sums. For example h = 256 gives q
        // = 128.
        sc.q[x] = (uint32_t)(32768 / h);
        vectorOk &= sc.str[x] >= 0 && sc.str[x] <= 32;  // non-negative shaped weights
        // The plain row uses one add-back set for every pixel, taken with no noise byte.
        vectorOk &= KeepAddBacks(sc, W, x, ChannelAddBacks(f, false, 0));
    }
    // Chroma mixing uses the caller's shift here. The fusion row uses 1.
    RowSums(f, band, sc, y, dim, shift);
    RowResults(f, band, sc, y, dim, vectorOk);
    for (int x = 0; x < W; ++x) {
        // Moves channel planes of the results back to dim interleaved samples per pixel.
        for (int t = 0; t < dim; ++t) out[(int64_t)x * dim + t] = (int16_t)sc.results[(int64_t)t * W + x];
        // The same direction-code packing as RowsYUV16, so the scalar and fast drivers leave the
        // same map.
        dirRow[x] = (uint8_t)(sc.str[x] | (sc.dir[x] << 6));
    }
}

void nlmfast::FusionBlockRow7x7(CNLMDNSFilter7x7& f, const RowBand7x7& band, RowScratch& sc, int y,
                                const uint8_t* dirRow, const uint8_t* noiseRow, uint8_t* const* outY, uint8_t* outUV,
                                int dim, int rowCoord) {
    const int W = band.Width();
    // dim main channels plus the three H channels are summed.
    const int n = dim + 3;
    // The ghost add-backs for every noise byte 0..255 are built once per scratch. Later rows reuse
    // the table.
    if (!sc.ghostReady) {
        for (int v = 0; v < 256; ++v) sc.ghost[v] = GhostAddBacks(f, v);
        sc.ghostReady = true;
    }
    bool vectorOk = true;
    for (int x = 0; x < W; ++x) {
        int32_t D[4];
        PixelDirectional(band, x, D);
        const int32_t luma = LumaByte(band.Plane(y, 0)[3 + x], 1);
        const int32_t b = noiseRow[x];
        // The column coordinate is 2x, as in the scalar block rows.
        const int32_t h = FusionThreshold(f, D, dirRow[x], luma, b, 2 * x, rowCoord, sc.dir + x, sc.str + x);
        sc.q[x] = (uint32_t)(32768 / h);
        vectorOk &= sc.str[x] >= 0 && sc.str[x] <= 32;  // non-negative shaped weights
        // With local gain enabled, the table entry for this noise byte is transformed before it is
        // kept.
        vectorOk &= KeepAddBacks(sc, W, x, f.m_bAddBackLocalGainEnable ? LocalGainAddBacks(f, sc.ghost[b]) : sc.ghost[b]);
    }
    // Chroma mixing takes shift 1, matching the scalar fusion accumulation.
    RowSums(f, band, sc, y, n, 1);
    RowResults(f, band, sc, y, n, vectorOk);
    const int32_t* res = sc.results;
    for (int x = 0; x < W; ++x) {
        // Result plane 0 is the low-pass luma and planes dim..dim+2 are H0..H2, the layout
        // RowsBlock stores.
        StoreBlock(outY, x, res[x], res[dim * (int64_t)W + x], res[(dim + 1) * (int64_t)W + x],
                   res[(dim + 2) * (int64_t)W + x]);
        if (dim > 1) {
            // The fusion rows always round chroma, as in RowsBlock.
            outUV[2 * x] = ChromaRound(res[W + x]);
            outUV[2 * x + 1] = ChromaRound(res[2 * (int64_t)W + x]);
        }
    }
}

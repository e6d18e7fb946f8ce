// Window sums of the 8-bit Y, U, V NLM accumulation over the S x S cells of a window (S = 5 or 7):
// the (optionally direction-shaped) luma weights with the luma they average, and the chroma-
// similarity weights with the U, V they average. The cells come from a window cache or from
// padded sample rows; the vector twin reads the rows a window row at a time and keeps its sums in
// 32-bit lanes, taking the scalar form for settings outside the range where that is exact, so it
// equals `Yuv8CellSumsScalar` for every input.
#pragma once

#include <cstdint>

namespace nlmfast {

// Cells of the window of pixel x from padded rows: Y[j][x + k], U[j][x + k], V[j][x + k] are the
// samples of window row j, column k (0 <= j, k < S); each row readable up to x + S + 7.
struct Yuv8Window {
    const uint8_t* const* Y = nullptr;
    const uint8_t* const* U = nullptr;
    const uint8_t* const* V = nullptr;
    int x = 0;
};

struct Yuv8Cells {
    int S = 7;
    const int32_t* cache = nullptr;    // S * S cells of 6 values, Y, U, V first (when no window)
    const Yuv8Window* win = nullptr;   // or the cells from padded rows
    // S * S plain weights, cell (j, k) at j * S + k, and the S * S shaping coefficients (nullptr:
    // luma weights unshaped); with a window both readable up to index S * S + 7.
    const int32_t* weights = nullptr;
    const int32_t* coef = nullptr;
    int32_t s = 0;                     // shaping strength
    bool luma = false, chroma = false; // which sums are wanted
    int32_t cU = 0, cV = 0;            // centre chroma
    int32_t recipU = 0, recipV = 0;    // chroma noise reciprocals
    int32_t u = 0;                     // chroma mix
    bool floorMix = false;             // chroma mix rounded down (else toward zero)
};

struct Yuv8Sums {
    int64_t Sh = 0, SY = 0, Sw = 0, SU = 0, SV = 0;
};

// Per cell with weight w: luma weight h = w, or when shaped with coefficient c,
//   t = min(w * c / 16, 256),  h = (w * (32 - s) + t * s) >> 5;
// Sh += h, SY += h * Y. Chroma: F = 2^E with E = 8 - ((dU^2 * recipU) >> 15) - ((dV^2 * recipV) >> 15)
// (dU, dV the differences to the centre; F = 0 for E < 0, 2^30 for E > 30),
// wc = w + (F - w) * u / 16; Sw += wc, SU += wc * U, SV += wc * V.
void Yuv8CellSumsScalar(const Yuv8Cells& c, Yuv8Sums* out);
// The twin (cells from padded rows only; with a cache it is the scalar form).
void Yuv8CellSums(const Yuv8Cells& c, Yuv8Sums* out);


// The same sums over a 5x5 window of 16-bit samples (luma and the two chroma of a Y, U, V layout):
// Y[j][x + k], U[j][x + k], V[j][x + k] from padded rows readable up to x + 12, or from a window
// cache of 25 cells of 6 values. Luma weights as above; the chroma difference enters as
// q = min((d * d) >> (shift & 31), 65535) and the chroma weight is (F * u + w * (16 - u)) >> 4
// for u > 0, else w.
struct Yuv16Window {
    const int16_t* const* Y = nullptr;
    const int16_t* const* U = nullptr;
    const int16_t* const* V = nullptr;
    int x = 0;
};

struct Yuv16Cells {
    const int32_t* cache = nullptr;   // 25 cells of 6 values (when no window)
    const Yuv16Window* win = nullptr;
    const int32_t* weights = nullptr; // 25 weights; with a window readable up to index 32
    const int32_t* coef = nullptr;    // 25 shaping coefficients likewise, or nullptr (unshaped)
    int32_t s = 0;
    bool luma = false, chroma = false;
    int32_t cU = 0, cV = 0;
    int32_t recipU = 0, recipV = 0;
    int32_t u = 0;
    int32_t shift = 0;
};

void Yuv16CellSumsScalar(const Yuv16Cells& c, Yuv8Sums* out);
// The twin: 32-bit lanes, exact for weights 0..511, coefficients 0..2^21 - 1, strength 0..63,
// reciprocals 0..32768 and mix 0..16; anything else (or a cache) takes the scalar form.
void Yuv16CellSums(const Yuv16Cells& c, Yuv8Sums* out);

// Power-of-two weights of n cells: k = (dist[i] * q) >> 15 (unsigned 32-bit product),
// w[i] = 256 >> k for k <= 8, else 0. The twin is exact for every input.
void PowerWeightsScalar(const uint16_t* dist, uint32_t q, int32_t* w, int n);
void PowerWeights(const uint16_t* dist, uint32_t q, int32_t* w, int n);

}  // namespace nlmfast

class CNLMDNSFilter7x7;

namespace nlmfast {

// The ghost-ramped 7x7 accumulation of the filter (the same as its AccumulateYUV7x7Ghost, whose
// window cache must hold the same cells) with the window sums taken from padded rows: weights
// readable up to index 56.
void AccumulateYUV7x7GhostRows(const CNLMDNSFilter7x7& f, const Yuv8Window& win, const int32_t* weights,
                               int32_t dir, int32_t strength, int32_t* out, int32_t v, int32_t shift);
// The 16-bit 5x5 Y, U, V accumulations of the filter (AccumulateYUVH5x5, and its ghost-ramped form
// with noise coefficient v when ghost) with the window sums taken from padded rows: weights
// readable up to index 32.
void AccumulateYUVH5x5Rows(const CNLMDNSFilter7x7& f, const Yuv16Window& win, const int32_t* weights,
                           int32_t dir, int32_t strength, int32_t* out, int32_t shift, bool ghost, int32_t v);

}  // namespace nlmfast

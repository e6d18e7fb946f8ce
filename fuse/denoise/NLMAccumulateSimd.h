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

}  // namespace nlmfast

class CNLMDNSFilter7x7;

namespace nlmfast {

// The ghost-ramped 7x7 accumulation of the filter (the same as its AccumulateYUV7x7Ghost, whose
// window cache must hold the same cells) with the window sums taken from padded rows: weights
// readable up to index 56.
void AccumulateYUV7x7GhostRows(const CNLMDNSFilter7x7& f, const Yuv8Window& win, const int32_t* weights,
                               int32_t dir, int32_t strength, int32_t* out, int32_t v, int32_t shift);

}  // namespace nlmfast

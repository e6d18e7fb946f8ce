// Vector twins of the row steps of the row-parallel NLM filter's distance pipelines, with their
// scalar forms (the definitions the twins equal bit for bit; the twins hand their row tails to
// them). Each dispatched entry picks the best compiled instruction set at run time.
#pragma once

#include <cstdint>

namespace nlmopt {

// q[i] = (o[i] - c[i])^2 for bytes (at most 65025).
void SquaredDiffBytes(const uint8_t* c, const uint8_t* o, uint16_t* q, int64_t n);
void SquaredDiffBytesScalar(const uint8_t* c, const uint8_t* o, uint16_t* q, int64_t n);

// out[i] = floor((a[i] + b[i] + c[i]) / 3).
void Mean3U16(const uint16_t* a, const uint16_t* b, const uint16_t* c, uint16_t* out, int64_t n);
void Mean3U16Scalar(const uint16_t* a, const uint16_t* b, const uint16_t* c, uint16_t* out, int64_t n);

// Distance of luma groups (four bytes per cell, cells back to back): with aj the squared
// difference of byte j, out[i] = floor((a0 + a1 + a2 + a3) / 4).
void GroupDistances(const uint8_t* c, const uint8_t* o, uint16_t* out, int64_t n);
void GroupDistancesScalar(const uint8_t* c, const uint8_t* o, uint16_t* out, int64_t n);

// Patch distances from three horizontal-sum slots laid out per cell (cell i's K sums of slot s at
// sums + 3K i + K s): out[K i + k] = min(floor(sum of the three slots / 9), 65535).
void BoxMean9Slots(const uint32_t* sums, uint16_t* out, int K, int count);
void BoxMean9SlotsScalar(const uint32_t* sums, uint16_t* out, int K, int count);

}  // namespace nlmopt

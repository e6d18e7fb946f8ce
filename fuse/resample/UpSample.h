// 2x and 4x enlargement of dense interleaved buffers (u8, int16, int32): pixel replication and
// separable linear interpolation with replicated edges, plus the Wiener shrink rule of a
// coefficient.
//
// One-dimensional rule (cur the sample, prev/next its neighbours, edge sample beyond the ends):
// factor 2: 3 cur + prev, 3 cur + next, /4; factor 4: 5 cur + 3 prev, 7 cur + prev,
// 7 cur + next, 5 cur + 3 next, /8. u8 shifts (truncation), int16/int32 divide toward zero,
// each pass normalising its own result.
#pragma once

#include <cstdint>

template <typename T>
struct UpSampleLineSet {
    const T* prev;
    const T* cur;
    const T* next;
};

bool UpSample2xNearest8(const uint8_t* src, uint8_t* dst, int width, int height, int pixelBytes);
bool UpSample2xNearest16(const int16_t* src, int16_t* dst, int width, int height, int channels, int shift);
bool UpSample2xNearest32(const int32_t* src, int32_t* dst, int width, int height, int channels, int shift);

// Interpolation along the row index: `rows` rows of rowLength elements give 2 (4) x rows rows.
void UpSample2xRows8(const uint8_t* src, uint8_t* dst, int rowLength, int rows);
void UpSample2xRows16(const int16_t* src, int16_t* dst, int rowLength, int rows);
void UpSample2xRows32(const int32_t* src, int32_t* dst, int rowLength, int rows);
void UpSample4xRows8(const uint8_t* src, uint8_t* dst, int rowLength, int rows);
// Unnormalised sums (four times the input scale) as 16-bit values; rows first.
void UpSample2xRows8To16(const uint8_t* src, uint16_t* dst, int rows, int rowLength);

// upper = (3 cur + prev) normalised, lower = (3 cur + next) normalised, channels x pixels samples.
void UpSample2xCombineLines8(const UpSampleLineSet<uint8_t>* lines, uint8_t* upper, uint8_t* lower, int channels,
                             int pixels);
void UpSample2xCombineLines16(const UpSampleLineSet<int16_t>* lines, int16_t* upper, int16_t* lower, int channels,
                              int pixels);
void UpSample2xCombineLines32(const UpSampleLineSet<int32_t>* lines, int32_t* upper, int32_t* lower, int channels,
                              int pixels);
void UpSample4xCombineLines8(const UpSampleLineSet<uint8_t>* lines, uint8_t* out0, uint8_t* out1, uint8_t* out2,
                             uint8_t* out3, int channels, int pixels);
// out[i] = (3 first + second) >> 4 when firstIsCurrent, else (first + 3 second) >> 4, over
// 2 x width samples of the first two lines (prev = first, cur = second); low 8 bits stored.
void UpSample2xCombineLines16To8(const UpSampleLineSet<uint16_t>* lines, uint8_t* out, int firstIsCurrent,
                                 int width);
// Scalar form of the 16-to-8 combiner (reference of the vectorised loop).
void UpSample2xCombineLines16To8Scalar(const UpSampleLineSet<uint16_t>* lines, uint8_t* out, int firstIsCurrent,
                                       int width);

// Bilinear drivers: width x height x channels into 2 (4) x width by 2 (4) x height. False only
// when the heap scratch of three enlarged lines cannot be had.
bool UpSample2xBilinear8(const uint8_t* src, uint8_t* dst, int channels, int width, int height);
bool UpSample2xBilinear16(const int16_t* src, int16_t* dst, int channels, int width, int height);
bool UpSample2xBilinear32(const int32_t* src, int32_t* dst, int channels, int width, int height);
bool UpSample4xBilinear8(const uint8_t* src, uint8_t* dst, int channels, int width, int height);

// y = c s / (noise + s) + c keep / 16 (each toward zero); y when |y| <= |c|, else c.
int WienerShrinkCoef(int coefficient, int noise, int keep, int signal);

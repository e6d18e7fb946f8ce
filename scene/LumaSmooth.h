// Separable binomial smoothing of 8-bit luma planes (row pitch = width; source and
// destination are different buffers): 5x5 with the kernel 1 4 6 4 1 over a team of
// threads, and 3x3 with the kernel 1 2 1 on the calling thread.
#ifndef XLQ_SCENE_LUMASMOOTH_H
#define XLQ_SCENE_LUMASMOOTH_H

#include <stdint.h>

namespace xlqscene {

// dst[x] = src[x-2s] + 4 src[x-s] + 6 src[x] + 4 src[x+s] + src[x+2s] (s = step); a tap
// outside the line is replaced by the next tap inside on the same side.
void HFilterLineMask5(const uint8_t* src, uint16_t* dst, int width, int step);
// dst[x] = min(255, (L0 + 4 L1 + 6 L2 + 4 L3 + L4 + 128) >> 8) for five line buffers.
void VFilterLineMask5(uint16_t* const* lines, uint8_t* dst, int width, int step);
// 5x5 smoothing. Rows above the plane are reflected about row 0, a row below it is
// replaced by the row two above (height -> height-2). False for bad arguments or when
// memory runs out.
bool SmoothYImagex5(const uint8_t* src, uint8_t* dst, int width, int height);

// Horizontal 1 2 1 with rounding into dst[3x] (three lines interleaved); edge pixels
// repeated; a line of width 1 copies its pixel.
void HSmooth3Line(const uint8_t* src, uint16_t* dst, int width);
// dst[x] = (U[3x] + 2 M[3x] + D[3x]) >> 2.
void VSmooth3Line(uint16_t* const* lines, uint8_t* dst, int width);
// 3x3 smoothing with the edge rows repeated.
bool SmoothYImagex3(const uint8_t* src, uint8_t* dst, int width, int height);

}  // namespace xlqscene

#endif

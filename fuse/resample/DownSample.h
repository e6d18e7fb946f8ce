// Block-averaging reductions by 2 and 4 of 8-bit and 16-bit image regions, and gray pyramid
// builders made of them. Outputs are resized packed images; the output is another object than
// the source. Every reduction returns false (output emptied, nothing written) when the pool has
// no buffer for it.
#pragma once

#include <cstdint>

#include "fuse/core/ImageClasses.h"

// ceil(w/2) x ceil(h/2): in-region mean of each 2x2 block, truncated.
bool DownSample2xGray(const CGrayImage* src, CGrayImage* dst);
// floor(w/2) x floor(h/2) of a bare plane (rows w apart): (a + b + c + d) >> 2.
bool DownSample2xRawToGray(const uint8_t* src, CGrayImage* dst, int w, int h);
// ceil(w/2) x ceil(h/2) with the source's channels, means toward zero; bit depth 8, the source's
// maximum and minimum. Refuses sources of more than 8 channels.
bool DownSample2xShort(const CMultiChannelImage* src, CMultiChannelImage* dst);
// One row of floor(w/2) pixels (p(2X) + p(2X+1)) >> 1. A taller region reduces every region row
// in turn into that same row, so the result is the reduction of the region's last row.
bool DownSample2xHorizontalGray(const CGrayImage* src, CGrayImage* dst);
// floor((w+1)/4) x floor((h+1)/4): in-region mean of each 4x4 block, truncated.
bool DownSample4xGray(const CGrayImage* src, CGrayImage* dst);
// ceil(w/4) x ceil(h/4) rounded means of the Y plane's region; written into dst's region when it
// already has that size, else dst is created anew.
bool DownSample4xYToGray(const CYUV420Image* src, CGrayImage* dst);
// Levels 0..N of a gray pyramid: level 0 the copy of the source region (unless the source is
// level 0 itself; the whole image for the Whole form), level k the 2x reduction of level k-1,
// smoothed with Smooth161Gray when `smooth` is set. False at the first failing step, also when
// level 0 cannot be allocated.
bool BuildGrayPyramidRegion(const CGrayImage* src, CGrayImage* levels, int N, bool smooth);
bool BuildGrayPyramidWhole(const CGrayImage* src, CGrayImage* levels, int N, bool smooth);

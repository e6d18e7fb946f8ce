// Halving by 2 x 2 block means. Output i of a call is ((w + 1) / 2) x ((h + 1) / 2) of the first
// source's region; an odd last column or row averages its two samples (or is the sample itself at
// the corner). No rounding constant is added: the 8-bit forms shift, the 16-bit mean divides with
// truncation toward zero, the 16-bit sum form keeps four times the mean. When an output buffer
// cannot be taken from the pool the output is left empty and nothing is written to it.
// Rows are shared over the calling thread's team when the source height is even; the results do not
// depend on the team size. Every source is read over the first source's region: a later source
// whose image does not hold it (columns past its width, clamped rows past its height) is refused
// with a line, and its output is left as it was.
#pragma once

#include "fuse/core/ImageClasses.h"

// Luma plane of the frames (m_pY, m_nYStride, region) into 8-bit one-channel outputs.
void HalfSizeByte(const CYUV420Image* frames, CBasicImageArray<unsigned char>* outputs, int n);
// Luma plane of the frames into one-channel 16-bit outputs holding the sum of the four samples.
void HalfSizeByteToShort(const CYUV420Image* frames, CMultiChannelImage* outputs, int n);
// 16-bit images into outputs of D channels, D the first source's channel count: channels 0 .. D - 1
// of each source are halved; a source with fewer than D channels leaves its output untouched.
void HalfSizeShort(const CMultiChannelImage* sources, CMultiChannelImage* outputs, int n);
// One-sample 8-bit images on the calling thread.
void HalfSizeGray(const CBasicImageArray<unsigned char>* sources, CBasicImageArray<unsigned char>* outputs, int n);

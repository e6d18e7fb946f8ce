// Headerless YUV files (4:4:4 interleaved, packed 4:2:2, semi-planar 4:2:0) and the conversions
// between the interleaved 4:4:4 image and the packed 4:2:2 image. The readers and writers are
// members of the image classes (ImageClasses.h).
#pragma once

#include "fuse/core/ImageClasses.h"

// Packs interleaved Y, U, V into pairs Y0, U, Y1, V (chroma of each pair averaged). False for an
// odd width (destination untouched) or when the pool fails.
bool YUV444ToYUV422(CBasicImageArray<unsigned char>* pDst, const CBasicImageArray<unsigned char>* pSrc);

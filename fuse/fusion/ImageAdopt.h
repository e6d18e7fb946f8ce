// Hand-over of an 8-bit image buffer from one image object to another.
#pragma once

#include "fuse/core/ImageClasses.h"

// dst gives back a buffer it owns and takes over src's buffer with its layout (width, height,
// channel count, row pitch, rows laid out, region, bytes held and whether the buffer is external);
// src is left empty (no data, size 0). Nothing happens for a null argument or dst == src.
void AdoptImageBuffer(CBasicImageArray<unsigned char>* dst, CBasicImageArray<unsigned char>* src);

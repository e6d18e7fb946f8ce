// Component clean-up of the portrait mask: only regions connected to the face are kept.
#ifndef XLQ_FUSE_AI_PORTRAITMASKCLEAN_H
#define XLQ_FUSE_AI_PORTRAITMASKCLEAN_H

#include "fuse/core/ImageClasses.h"

// In place, over the mask's region of interest: values are remapped (<= 30 -> 0, >= 70 ->
// 128, else (v - 30) * 128 / 40) and every 8-connected region of values above 30 that has
// no pixel inside the face rectangle (x0, y0, x1, y1 exclusive, in pixels of the scale 2^L
// times larger) is cleared. Every region touching the face is kept, whatever its number.
// Always true; when the working images cannot be allocated the mask is left unchanged.
bool PortraitMaskConnect(CGrayImage* pMask, const int faceRect[4], int L);

#endif

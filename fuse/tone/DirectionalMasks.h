// Two mask operations for a face mask stage: widening an 8-bit mask by the means of its
// neighbours in the four directions, and the pixel-wise maximum of several masks inside a window
// of three face widths by three face heights around a face.
#ifndef XLQ_FUSE_TONE_DIRECTIONALMASKS_H
#define XLQ_FUSE_TONE_DIRECTIONALMASKS_H

#include <stdint.h>

#include "fuse/core/ImageClasses.h"

// Widens mask in place: every pixel becomes the maximum of itself and the means of the d pixels
// to its right and to its left (horizontal pass), then of the d pixels below and above (vertical
// pass on the result). d = 0, or d at least the width and height, leaves the mask unchanged.
// Directional masks are written as dumps with bDebugDumpEnable. False, mask untouched, when the
// working buffers cannot be had.
bool FaceDirectionMask(int32_t bDebugDumpEnable, CBasicImageArray<unsigned char>& mask, uint32_t d);

// out = maximum of masks[first .. last - 1] over the face window (the inclusive rectangle x1, y1,
// x2, y2 extended by its width and height on every side, cut to out). Pixels outside the window
// are not written. False, nothing written, for a range outside 1..8 masks or masks smaller than out.
bool MaxMasksInFaceWindow(const CBasicImageArray<unsigned char>* masks, CBasicImageArray<unsigned char>& out,
                          int32_t first, int32_t last, const int32_t face[4]);
// One row of the maximum of two masks: scalar rule and the 16-pixel form (equal results).
void MaxTwoRowsScalar(const uint8_t* a, const uint8_t* b, uint8_t* o, int32_t n);
void MaxTwoRowsVector(const uint8_t* a, const uint8_t* b, uint8_t* o, int32_t n);

#endif

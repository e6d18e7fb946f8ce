// Helpers shared by the image library's source files.
#ifndef MOTION_COMMON_COMIMAGEINTERNAL_H
#define MOTION_COMMON_COMIMAGEINTERNAL_H

#include <stdint.h>

#include "motion/common/ComImage.h"

// The 16-byte layout row of a format (null outside 0..71).
const uint8_t* ComImage_layoutRow(int32_t f);

// Bytes of row data in plane p without alignment padding (bytes x ceil(width / pixels)), and its rows
// (ceil(height / 2^rowShift) x rowMultiplier). Both 0 for a plane the format lacks.
void ComImage_planeExtent(int32_t f, int p, int32_t width, int32_t height, int64_t* rowBytes, int64_t* rows);

// True when plane p of the image is present and holds at least rows x rowBytes at its stride.
bool ComImage_planeHolds(const ComImage* img, int p, int64_t rowBytes, int64_t rows);

#endif

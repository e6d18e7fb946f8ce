// Deep copy of an 8-bit three-channel image and the rotation that turns the face-detection input
// upright according to the frames' orientation.
#pragma once

#include <cstdint>

#include "fuse/core/ImageClasses.h"

// The deep copy is CRGBYUVImage::CopyFrom.

// Rotates the ROI of a three-channel image in place by the angle in degrees held in the ninth
// 32-bit field of the detector settings record (pSettingsFields[8]): 90 a quarter turn clockwise,
// 180 a half turn, 270 a quarter turn counter-clockwise; any other angle leaves the image as it
// is. The result is a compact whole image marked RGB. False when the settings or the image are
// missing, the image is not three-channel, or a buffer cannot be obtained (the image is then
// unchanged when the temporary failed, and left without a buffer when its own new buffer failed).
bool RotateByOrientation(CRGBYUVImage& img, const int32_t* pSettingsFields);

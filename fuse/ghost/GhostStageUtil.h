// Helpers shared by the ghost stages of this folder.
#pragma once

#include "fuse/core/ImageClasses.h"
#include "fuse/filters/SmoothFilter5x5.h"

namespace ghoststage {

// 5 x 5 smoothing of every channel of a 16-bit image, one channel at a time through the
// one-channel smoothing (channels never mix), in place. False when a buffer or a pass fails.
bool SmoothShortChannels(CSmoothFilter5x5* smooth, CMultiChannelImage* img, bool dither);

}  // namespace ghoststage

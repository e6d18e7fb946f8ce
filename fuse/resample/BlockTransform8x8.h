// The block transform lives in fuse/core, below the filters that use it; wavelet code includes it here.
#pragma once

#include "fuse/core/BlockTransform8x8.h"

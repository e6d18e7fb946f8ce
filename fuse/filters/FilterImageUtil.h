// The shared image helpers live in fuse/core so that kernels below the filters can use them.
#pragma once

#include "fuse/core/FilterImageUtil.h"

// Size arithmetic shared by the image operations.
#pragma once

#include <cstdint>

// Bytes of a width x height x dim image of elemSize-byte samples plus `slack`, in 64 bits.
// False for negative dimensions or an image of more than INT32_MAX samples (the kernels
// index samples with 32-bit counts).
inline bool ImageBufferBytes(int width, int height, int dim, uint64_t elemSize, uint64_t slack,
                             uint64_t* pBytes) {
    if (width < 0 || height < 0 || dim < 0) return false;
    const uint64_t samples = (uint64_t)width * (uint64_t)height * (uint64_t)dim;
    if (samples > (uint64_t)INT32_MAX) return false;
    *pBytes = samples * elemSize + slack;
    return true;
}

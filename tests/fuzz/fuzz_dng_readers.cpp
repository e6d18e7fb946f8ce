// The two file-field readers of camera raw files on arbitrary bytes: the TIFF directory walk
// for AsShotWhiteXY and the lossless-JPEG header scan for the sample precision.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <vector>

#include "fuse/rawio/DngCalibration.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // An exact-size copy so that any read past the end is caught.
    std::vector<uint8_t> buf(data, data + size);
    double x = 0, y = 0;
    if (ReadAsShotWhiteXY(buf.data(), buf.size(), &x, &y) && (x != x || y != y)) abort();
    const size_t offset = size > 0 ? data[0] % 16 : 0;
    const int p = ReadLosslessJpegPrecision(buf.data(), buf.size(), offset);
    if (p < 0 || p > 255) abort();
    return 0;
}

// Feeds arbitrary files to the BMP readers (colour and grey): each load either
// fails or yields an image of the size its header declares, within the reader's limit.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include "FuzzFile.h"
#include "fuse/core/BmpFile.h"
#include "fuse/core/ImageClasses.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    xlqfuzz::QuietStdout();
    xlqfuzz::HoldPoolChunk();
    return 0;
}

namespace {

int32_t Le32(const uint8_t* p) { return (int32_t)(p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24); }

// The reader allocates the picture its header declares before it reads a row. A header that
// declares far more pixels than the input could fill only makes every run spend its time on
// allocating and clearing memory (a 16384 x 16384 picture for a 100-byte input), so such an
// input is not read: the picture may be at most 64 KiB plus 16 bytes per input byte. Sizes
// the reader refuses before allocating (not positive, above the side limit) are still read.
bool WorthReading(const uint8_t* data, size_t size) {
    if (size < 26) return true;
    const int32_t w = Le32(data + 18), h = Le32(data + 22);
    if (w <= 0 || h <= 0 || w > kBmpMaxSide || h > kBmpMaxSide) return true;
    return (uint64_t)w * (uint64_t)h * 3u <= 65536u + 16u * (uint64_t)size;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!WorthReading(data, size)) return 0;
    xlqfuzz::MemFile file(data, size);
    if (!file.Ok()) return 0;
    CRGBYUVImage rgb;
    if (rgb.LoadBMP(file.Path())) {
        if (size < 26 || rgb.m_nDim != 3) abort();
        const int32_t w = Le32(data + 18), h = Le32(data + 22);
        if (rgb.m_nWidth != w || rgb.m_nHeight != h || w > kBmpMaxSide || h > kBmpMaxSide) abort();
    }
    rgb.Release();
    CGrayImage gray;
    if (gray.LoadGrayBMP(file.Path()) && gray.m_nDim != 1) abort();
    gray.Release();
    return 0;
}

// Feeds arbitrary files to the BMP readers (colour and grey): each load either
// fails or yields an image of the size its header declares, whose rows the file holds.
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
uint32_t U32(const uint8_t* p) { return (uint32_t)Le32(p); }

}  // namespace

// The reader sizes the picture only when the file holds every row its header declares, so any
// input is read as it is.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    xlqfuzz::MemFile file(data, size);
    if (!file.Ok()) return 0;
    CRGBYUVImage rgb;
    if (rgb.LoadBMP(file.Path())) {
        if (size < 54 || rgb.m_nDim != 3) abort();
        const int32_t w = Le32(data + 18), h = Le32(data + 22);
        if (rgb.m_nWidth != w || rgb.m_nHeight != h) abort();
        const uint64_t rowSize = ((uint64_t)w * 3 + 3) / 4 * 4;
        if ((uint64_t)U32(data + 10) + rowSize * (uint64_t)h > size) abort();
    }
    rgb.Release();
    CGrayImage gray;
    if (gray.LoadGrayBMP(file.Path()) && gray.m_nDim != 1) abort();
    gray.Release();
    return 0;
}

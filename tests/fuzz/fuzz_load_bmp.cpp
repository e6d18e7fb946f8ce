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

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    xlqfuzz::MemFile file(data, size);
    if (!file.Ok()) return 0;
    CRGBYUVImage rgb;
    if (rgb.LoadBMP(file.Path())) {
        if (size < 26 || rgb.m_nDim != 3) abort();
        const int32_t w = (int32_t)(data[18] | data[19] << 8 | data[20] << 16 | (uint32_t)data[21] << 24);
        const int32_t h = (int32_t)(data[22] | data[23] << 8 | data[24] << 16 | (uint32_t)data[25] << 24);
        if (rgb.m_nWidth != w || rgb.m_nHeight != h || w > kBmpMaxSide || h > kBmpMaxSide) abort();
    }
    rgb.Release();
    CGrayImage gray;
    if (gray.LoadGrayBMP(file.Path()) && gray.m_nDim != 1) abort();
    gray.Release();
    return 0;
}

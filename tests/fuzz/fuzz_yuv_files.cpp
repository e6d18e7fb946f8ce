// Feeds arbitrary files to the headerless YUV readers (4:4:4 interleaved, packed
// 4:2:2 in both pair orders, semi-planar 4:2:0 in both chroma orders).
// Input: one byte choosing the reader, one byte each of width and height (0 to 63),
// then the file.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include "FuzzFile.h"
#include "fuse/core/ImageClasses.h"
#include "fuse/core/YuvFile.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    xlqfuzz::QuietStdout();
    xlqfuzz::HoldPoolChunk();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    const int kind = data[0] % 5;
    const int w = data[1] % 64;
    const int h = data[2] % 64;
    xlqfuzz::MemFile file(data + 3, size - 3);
    if (!file.Ok()) return 0;
    switch (kind) {
        case 0: {
            CRGBYUVImage img;
            if (img.LoadYUV444File(file.Path(), w, h) && (uint64_t)w * h * 3 > size - 3) abort();
            img.Release();
            break;
        }
        case 1:
        case 2: {
            CBasicImageArray<unsigned char> img;
            if (img.LoadYUV422File(file.Path(), w, h, kind - 1) && (uint64_t)(w & ~1) * h * 2 > size - 3) abort();
            img.Release();
            break;
        }
        default: {
            CYUV420Image img;
            img.LoadYUV420File(file.Path(), w, h, kind - 3);
            img.Release();
            break;
        }
    }
    return 0;
}

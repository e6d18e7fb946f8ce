// The raw sample file loaders and the calibrated raw file reader on arbitrary file contents with
// argument sets taken from the first bytes: no crash, no read or write outside the buffers,
// and every accepted image has the sizes its loader promises.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "FuzzFile.h"
#include "fuse/core/ImageClasses.h"

namespace {

void Check(const CCFAImage& img, int rc) {
    if (rc != 1) return;
    if (img.m_pData == nullptr || img.m_nWidth <= 0 || img.m_nHeight <= 0 || img.m_nBitDepth < 1 ||
        img.m_nBitDepth > 16)
        abort();
    // Touch every sample so that a short buffer shows.
    unsigned x = 0;
    for (int y = 0; y < img.m_nHeight; ++y)
        for (int c = 0; c < img.m_nWidth; ++c) x ^= img.m_pData[(size_t)y * img.m_nStride + c];
    if (x == 0x12345678u) abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The loaders print their diagnostics; the run does not need them.
    xlqfuzz::QuietStdout();
    // Without a chunk held, every image of a run fetched a fresh pool chunk and gave it back.
    xlqfuzz::HoldPoolChunk();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    const int w = 1 + data[0] % 40;
    const int h = 1 + data[1] % 40;
    const int depth = data[2] % 19;  // 0..18, outside 1..16 refused
    const int flags = data[3];
    // The file lives in memory: no disk write and removal per input.
    xlqfuzz::MemFile file(data + 4, size - 4);
    if (!file.Ok()) return 0;
    const char* path = file.Path();
    bool trailer = false;
    // Kept across runs, so that the pool buffers are reused.
    static CCFAImage img;
    static CCFAImage cal;
    Check(img, img.LoadRaw16(path, w, h, depth, flags & 3, flags & 4, flags & 8, &trailer));
    Check(img, img.LoadRaw8(path, w, h, depth, flags & 3, &trailer));
    for (int format = -1; format <= 4; ++format)
        Check(img, img.LoadFrom16BitRAWFile(path, w, h, depth, flags & 4, flags & 8, format));
    Check(img, img.LoadFrom8BitRAWFile(path, w, h));
    Check(cal, cal.CheckSaturationLevel(path));
    return 0;
}

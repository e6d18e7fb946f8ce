/*
 * Formats each dump path into a 512-byte buffer with vsnprintf and writes one BMP per call. 16-bit
 * channels go through SaveShortImageBMP, byte channels are first copied into a gray image, and all
 * channels of a 16-bit image can be written scaled. A path that fails or is truncated, or an image
 * without a buffer, writes nothing.
 */
#include "fuse/fusion/FusionDump.h"

#include "fuse/core/ScaledDump.h"
#include "fuse/pyramid/FlowImageOps.h"

namespace fusiondump {
namespace {

bool FormatV(char* buf, size_t n, const char* fmt, va_list ap) {
    const int len = vsnprintf(buf, n, fmt, ap);
    // vsnprintf returns the full length wanted, so len >= n means the path was cut short.
    if (len < 0 || (size_t)len >= n) {
        printf("dump path too long, skipped: %s\n", fmt);
        return false;
    }
    return true;
}

}  // namespace

bool FormatPath(char* buf, size_t n, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    const bool ok = FormatV(buf, n, fmt, ap);
    va_end(ap);
    return ok;
}

void ShortChannel(const CMultiChannelImage& img, int range, int offset, int channel, const char* fmt, ...) {
    char path[512];
    va_list ap;
    va_start(ap, fmt);
    const bool ok = FormatV(path, sizeof(path), fmt, ap);
    va_end(ap);
    if (ok && img.m_pData != nullptr) SaveShortImageBMP(img, path, range, offset, channel);
}

void ByteChannel(const CBasicImageArray<unsigned char>& img, int channel, const char* fmt, ...) {
    char path[512];
    va_list ap;
    va_start(ap, fmt);
    const bool ok = FormatV(path, sizeof(path), fmt, ap);
    va_end(ap);
    if (!ok || img.m_pData == nullptr) return;
    CGrayImage gray;
    if (CopyChannel(img, &gray, channel)) gray.SaveGrayBMP(path);
}

void ScaledShortChannels(const CMultiChannelImage& img, int inRange, int outRange, const char* fmt, int level) {
    for (int e = 0; e < img.m_nDim; ++e) {
        char path[512];
        // The format receives the channel index first, then the level.
        if (FormatPath(path, sizeof(path), fmt, e, level))
            SaveScaledShortChannelBMP(img, path, e, inRange, outRange, 0);
    }
}

}  // namespace fusiondump

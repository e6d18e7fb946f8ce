/*
 * Writes debug dumps under formatted names and builds a compact luma plane from part of a
 * three-channel image. Both dump helpers format into a 256-byte buffer. When formatting fails or
 * the name would be cut short, they log a line and return false without writing; otherwise they
 * return the save call's result.
 */
#include "fuse/ghost/GhostImageUtil.h"

#include <cstring>

#include "fuse/core/ColorConvert.h"
#include "fuse/core/ImageAlloc.h"

namespace ghostutil {

bool DumpGray(const CBasicImageArray<unsigned char>& img, const char* fmt, int index) {
    char path[256];
    const int n = snprintf(path, sizeof(path), fmt, index);
    if (n < 0 || n >= (int)sizeof(path)) {
        printf("ghost dump: name too long, dump skipped\n");
        return false;
    }
    return img.SaveGrayBMP(path);
}

bool DumpNamed(const CBasicImageArray<unsigned char>& img, const char* fmt, const char* suffix, bool colour) {
    char path[256];
    const int n = snprintf(path, sizeof(path), fmt, suffix ? suffix : "");
    if (n < 0 || n >= (int)sizeof(path)) {
        printf("ghost dump: name too long, dump skipped\n");
        return false;
    }
    return colour ? img.SaveBMP(path) : img.SaveGrayBMP(path);
}

bool RegionLuma(const CBasicImageArray<unsigned char>& col, int w, int h, CBasicImageArray<unsigned char>* y) {
    if (!ReallocGrayImage(y, w, h)) return false;
    if (col.m_nWidth == w && col.m_nHeight == h && col.m_nLeft == 0 && col.m_nTop == 0)
        return RGBToGray(&col, y, false);
    CBasicImageArray<unsigned char> tmp;
    if (!tmp.Allocate(w, h, 3)) return false;
    // Each region row is copied w pixels wide, which drops the region offset and any stride
    // padding before the conversion.
    for (int r = 0; r < h; ++r) std::memcpy(Row(tmp, r), Row(col, r), (size_t)w * 3);
    return RGBToGray(&tmp, y, false);
}

}  // namespace ghostutil

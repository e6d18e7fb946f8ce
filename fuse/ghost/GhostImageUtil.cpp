#include "fuse/ghost/GhostImageUtil.h"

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

}  // namespace ghostutil

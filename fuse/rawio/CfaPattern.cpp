// The CFA pattern descriptor derived from the pattern code, and copies of CFA images.
#include <cstdio>
#include <cstring>

#include "fuse/core/ImageClasses.h"

namespace {

struct CfaFamily {
    char letters[3];
    int32_t rgbToCfa[3][3];  // per colour index: blue, green, red weights
    int32_t cfaToRgb[3][4];  // per blue, green, red: colour index weights
};

// Families of the 2 x 2 codes 0..15 (family = code >> 2).
const CfaFamily kFamilies[4] = {
    {{'B', 'G', 'R'},
     {{1024, 0, 0}, {0, 1024, 0}, {0, 0, 1024}},
     {{1024, 0, 0, 0}, {0, 1024, 0, 0}, {0, 0, 1024, 0}}},
    {{'C', 'M', 'Y'},
     {{512, 512, 0}, {512, 0, 512}, {0, 512, 512}},
     {{1024, 1024, -1024, 0}, {1024, -1024, 1024, 0}, {-1024, 1024, 1024, 0}}},
    {{'B', 'W', 'R'},
     {{1024, 0, 0}, {341, 342, 341}, {0, 0, 1024}},
     {{1024, 0, 0, 0}, {-1021, 3066, -1021, 0}, {0, 0, 1024, 0}}},
    {{'B', 'Y', 'R'},
     {{1024, 0, 0}, {0, 512, 512}, {0, 0, 1024}},
     {{1024, 0, 0, 0}, {0, 2048, -1024, 0}, {0, 0, 1024, 0}}},
};

// Copies a NUL-terminated text of a 64-byte field (up to its NUL, at most 63 characters).
void CopyText(char (&dst)[64], const char (&src)[64]) {
    const void* end = memchr(src, 0, sizeof(src));
    const size_t n = end != nullptr ? (size_t)((const char*)end - src) : sizeof(src) - 1;
    memset(dst, 0, sizeof(dst));
    memcpy(dst, src, n);
}

}  // namespace

void CCFAImage::SetCFAPattern(uint16_t code) {
    m_nCFAPattern = code;
    if (code < 16) {
        const CfaFamily& f = kFamilies[code >> 2];
        const int r = (code >> 1) & 1;
        const int c = code & 1;
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 4; ++x) m_nCFAChannel[y][x] = (r ^ (y & 1)) + (c ^ (x & 1));
        for (int i = 0; i < 3; ++i) {
            m_szCFAColors[i] = f.letters[i];
            for (int j = 0; j < 3; ++j) m_nRGBToCFA[i][j] = f.rgbToCfa[i][j];
            for (int j = 0; j < 4; ++j) m_nCFAToRGB[i][j] = f.cfaToRgb[i][j];
        }
        m_nCFAPeriod = 2;
        m_nColors = 3;
        return;
    }
    if (code < 48) {
        const int p = code & 3;
        const int q = (code >> 2) & 3;
        for (int y = 0; y < 4; ++y) {
            for (int x = 0; x < 4; ++x) {
                const int pk = (p + x) & 3;
                const int qy = (q + y) & 3;
                int idx;
                if (((p + x + q + y) & 1) != 0)
                    idx = 3;
                else if (pk == qy)
                    idx = code < 32 ? (pk & 2) : 2 * (pk & 1);
                else
                    idx = 1;
                m_nCFAChannel[y][x] = idx;
            }
        }
        static const char kLetters[4] = {'B', 'G', 'R', 'W'};
        static const int32_t kRgbToCfa[4][3] = {{1024, 0, 0}, {0, 1024, 0}, {0, 0, 1024}, {341, 342, 341}};
        static const int32_t kCfaToRgb[3][4] = {{1024, 0, 0, 0}, {0, 1024, 0, 0}, {0, 0, 1024, 0}};
        memcpy(m_szCFAColors, kLetters, sizeof(kLetters));
        memcpy(m_nRGBToCFA, kRgbToCfa, sizeof(kRgbToCfa));
        memcpy(m_nCFAToRGB, kCfaToRgb, sizeof(kCfaToRgb));
        m_nCFAPeriod = 4;
        m_nColors = 4;
    }
    // Codes of 48 and above keep the descriptor as it was.
}

int CCFAImage::CopyFrom(const CCFAImage& src) {
    if (&src == this) return 1;
    const int w = src.m_nRight - src.m_nLeft;
    const int h = src.m_nBottom - src.m_nTop;
    if (src.m_pData == nullptr || w <= 0 || h <= 0) {
        printf("CopyFrom: source image has no pixels\n");
        return 0;
    }
    m_nBitDepth = src.m_nBitDepth;
    if (m_nBitDepth >= 1 && m_nBitDepth <= 16) {
        m_nMAXS = (1 << m_nBitDepth) - 1;
        m_nBLC = (1 << m_nBitDepth) >> 6;
    }
    if (!Allocate(w, h, 1)) return 0;
    m_nMAXS = src.m_nMAXS;
    m_nBLC = src.m_nBLC;
    SetCFAPattern(src.m_nCFAPattern);
    m_nColors = src.m_nColors;
    m_nGainBits = src.m_nGainBits;
    memcpy(m_nCCM, src.m_nCCM, sizeof(m_nCCM));
    memcpy(m_nAWBGain, src.m_nAWBGain, sizeof(m_nAWBGain));
    m_nCameraGain = src.m_nCameraGain;
    m_nLeftMargin = src.m_nLeftMargin;
    m_nTopMargin = src.m_nTopMargin;
    m_nActiveWidth = src.m_nActiveWidth;
    m_nActiveHeight = src.m_nActiveHeight;
    m_fISO = src.m_fISO;
    m_fShutter = src.m_fShutter;
    m_fAperture = src.m_fAperture;
    m_fFocalLength = src.m_fFocalLength;
    m_nFlip = src.m_nFlip;
    CopyText(m_szMake, src.m_szMake);
    CopyText(m_szModel, src.m_szModel);
    // The source's region of interest row by row (a cropped source has a wider stride).
    for (int y = 0; y < h; ++y) {
        const unsigned short* in = src.m_pData + (ptrdiff_t)(src.m_nTop + y) * src.m_nStride + src.m_nLeft;
        memcpy(m_pData + (ptrdiff_t)y * w, in, (size_t)w * sizeof(unsigned short));
    }
    return 1;
}

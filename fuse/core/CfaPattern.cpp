// The CFA pattern descriptor of a CFA image, derived from its pattern code. It lives with the
// image class so that every operation changing the code (loaders, conversions, flips) can
// rebuild it.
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


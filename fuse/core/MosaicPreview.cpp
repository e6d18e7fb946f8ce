// 8-bit BMP preview of a camera mosaic and mosaics sampled from RGB images.
#include <cstdint>
#include <cstdio>

#include "fuse/core/ImageClasses.h"

namespace {

// Channel taken at each 2 x 2 block position (raster order) for the patterns 0 to 3.
const int kPatternChannel[4][4] = {{0, 1, 1, 2}, {1, 0, 2, 1}, {1, 2, 0, 1}, {2, 1, 1, 0}};

}  // namespace

// Builds a three-channel 8-bit copy of the mosaic in a temporary image and writes it as BMP. Grey
// mode repeats each scaled sample in all three channels; colour mode paints each 2 x 2 block with
// that block's own samples.
bool CCFAImage::SavePreviewBMP(const char* path, bool bColour) {
    if (m_pData == nullptr) {
        printf("SavePreviewBMP: mosaic has no pixels\n");
        return false;
    }
    const int w = m_nWidth;
    const int h = m_nHeight;
    CRGBYUVImage tmp;
    if (!tmp.Allocate(w, h, 3)) return false;
    const int bits = m_nBitDepth;
    const int white = m_nWhiteLevel;
    // When the white level is 2^bits - 1, samples reach 8 bits by a shift. For example, 12 bits
    // with white 4095 gives shift 4, so 4095 becomes 255. Other white levels use a rounded
    // division.
    const bool powerOfTwo = bits >= 0 && bits <= 30 && (int64_t)1 << bits == (int64_t)white + 1;
    const int shift = bits > 8 ? bits - 8 : 0;
    auto scale = [&](unsigned v) -> uint8_t {
        if (powerOfTwo) return (uint8_t)(v >> shift);
        if (white == 0) return 0;
        // With white 1000, a sample of 500 gives (127500 + 500) / 1000 = 128.
        return (uint8_t)(((int64_t)v * 255 + white / 2) / white);
    };
    if (!bColour) {
        for (int y = 0; y < h; ++y) {
            const unsigned short* in = GetRow(y);
            uint8_t* out = tmp.GetRow(y);
            for (int x = 0; x < w; ++x) out[3 * x] = out[3 * x + 1] = out[3 * x + 2] = scale(in[x]);
        }
    } else {
        // In kPatternChannel, p is the block position of channel 0 and p ^ 3 is the opposite
        // corner holding channel 2. Patterns 1 and 2 put the two greens at positions 0 and 3; the
        // others put them at 1 and 2.
        const int p = m_nCFAPattern & 3;
        const bool greenOnDiagonal = (p == 1 || p == 2);
        for (int i = 0; i < h; i += 2) {
            // An odd last row serves as both rows of its block, so o0 and o1 are the same row and
            // the bottom green, written last, is what stays.
            const int i1 = i + 1 < h ? i + 1 : h - 1;
            const unsigned short* r0 = GetRow(i);
            const unsigned short* r1 = GetRow(i1);
            uint8_t* o0 = tmp.GetRow(i);
            uint8_t* o1 = tmp.GetRow(i1);
            for (int j = 0; j < w; j += 2) {
                // An odd last column repeats the last sample of the row.
                const int j1 = j + 1 < w ? j + 1 : w - 1;
                const uint8_t s[4] = {scale(r0[j]), scale(r0[j1]), scale(r1[j]), scale(r1[j1])};
                const uint8_t c0 = s[p];
                const uint8_t c2 = s[p ^ 3];
                const uint8_t gTop = greenOnDiagonal ? s[0] : s[1];
                const uint8_t gBottom = greenOnDiagonal ? s[3] : s[2];
                // Every pixel of the block gets the same channel 0 and channel 2 values; only
                // green differs between the top and bottom row.
                const int cols[2] = {j, j1};
                for (int c = 0; c < 2; ++c) {
                    uint8_t* a = o0 + 3 * cols[c];
                    uint8_t* b = o1 + 3 * cols[c];
                    a[0] = c0;
                    a[1] = gTop;
                    a[2] = c2;
                    b[0] = c0;
                    b[1] = gBottom;
                    b[2] = c2;
                }
            }
        }
    }
    const bool ok = tmp.SaveBMP(path);
    tmp.Release();
    return ok;
}

bool CCFAImage::FromRGBImage(const CRGBYUVImage* pSrc, int pattern, int bitDepth) {
    if (pSrc == nullptr || pSrc->m_pData == nullptr || pSrc->m_nDim != 3) {
        printf("FromRGBImage: source must be a 3-channel image with pixels\n");
        return false;
    }
    // A depth of 0 gives a white level of 0 and unshifted samples; a negative one has no white
    // level (2 to a negative power).
    if (bitDepth < 0) {
        printf("FromRGBImage: bit depth %d out of range\n", bitDepth);
        return false;
    }
    m_nBitDepth = bitDepth < 16 ? bitDepth : 16;
    m_nWhiteLevel = (1 << m_nBitDepth) - 1;
    m_nBlackLevel = 0;
    // The odd last row and column are dropped so that the mosaic holds whole 2 x 2 blocks.
    const int w = pSrc->m_nWidth & ~1;
    const int h = pSrc->m_nHeight & ~1;
    if (!Allocate(w, h, 1)) return false;
    m_nCFAPattern = (uint16_t)(pattern & 3);
    // A one-row source leaves an allocated mosaic of height 0 whose levels and pattern are already
    // set.
    if (pSrc->m_nHeight < 2) return true;
    // The shift follows the stored depth, so a 16-bit sample never overflows.
    const int s = m_nBitDepth >= 8 ? m_nBitDepth - 8 : 0;
    // Vacated low bits are filled with ones so that 255 reaches the white level. Depth 12 gives
    // shift 4 and low 15, so 255 becomes 4095 and 0 becomes 15.
    const unsigned low = (1u << s) - 1u;
    const int* table = kPatternChannel[m_nCFAPattern];
    for (int y = 0; y < h; ++y) {
        const uint8_t* in = pSrc->GetRow(y);
        unsigned short* out = GetRow(y);
        for (int x = 0; x < w; ++x) {
            // Row parity times two plus column parity is the raster position in the 2 x 2 block,
            // which picks the RGB channel sampled there.
            const int k = table[2 * (y & 1) + (x & 1)];
            out[x] = (unsigned short)(((unsigned)in[3 * x + k] << s) | low);
        }
    }
    return true;
}

bool CCFAImage::LoadFromBMP(const char* path, int pattern, int bitDepth) {
    CRGBYUVImage tmp;
    bool ok = tmp.LoadBMP(path);
    if (ok) ok = FromRGBImage(&tmp, pattern, bitDepth);
    tmp.Release();
    return ok;
}

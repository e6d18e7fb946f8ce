// Conversions of CFA images: half-size colour planes, bit-depth changes, 8-bit BGR images
// and BMP files, mosaics through the pattern descriptor and 4 x 4 block means.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "fuse/core/ImageClasses.h"
#include "fuse/rawio/RawFileIO.h"

namespace {

// True only when there is a buffer and the image is at least minW x minH.
bool HasPixels(const CBasicImageArray<unsigned short>& img, int minW, int minH) {
    return img.m_pData != nullptr && img.m_nWidth >= minW && img.m_nHeight >= minH;
}

// The four samples of the 2 x 2 cell at (x, y) as planes 0..3 (plane k at cell row
// r ^ (k >> 1), column c ^ (k & 1)); the second row and column are clamped into the image.
void ReadCell(const CCFAImage& img, int x, int y, int code, int v[4]) {
    // Bit 1 of the code gives the cell row, and bit 0 the cell column, of plane 0. Example: code 2
    // gives r = 1, c = 0, so plane 0 is at (1, 0), plane 1 at (1, 1), plane 2 at (0, 0) and plane
    // 3 at (0, 1).
    const int r = (code >> 1) & 1;
    const int c = code & 1;
    // With an odd width or height, the last cell reuses its own row or column as the missing
    // partner.
    const unsigned short* rows[2] = {img.GetRow(y), img.GetRow(std::min(y + 1, img.m_nHeight - 1))};
    const int cols[2] = {x, std::min(x + 1, img.m_nWidth - 1)};
    for (int k = 0; k < 4; ++k) v[k] = rows[r ^ (k >> 1)][cols[c ^ (k & 1)]];
}

// Builds a half-size four-channel image with one pixel per 2 x 2 cell. With an odd width, the cell
// at the last even column is clamped onto the last output column and written last: for width 5,
// the cell at x = 4 lands on column 1 and replaces what the cell at x = 2 wrote. Odd heights
// behave the same way by rows.
int ToPlanes(const CCFAImage& img, CMultiChannelImage& out, bool bSumDiff) {
    if (!HasPixels(img, 2, 2)) {
        printf("ToFourPlanes: the CFA image needs at least 2 x 2 samples\n");
        return 0;
    }
    const int hw = img.m_nWidth >> 1;
    const int hh = img.m_nHeight >> 1;
    out.m_nMinValue = 0;
    // The output holds signed shorts, so the bit depth is capped at 15. The levels given to
    // Allocate are replaced by the CFA image's black and saturation levels right after it.
    out.m_nBitDepth = std::min(img.m_nBitDepth, 15);
    out.m_nMaxValue = out.m_nBitDepth >= 0 ? (1 << out.m_nBitDepth) - 1 : 0;
    if (!out.Allocate(hw, hh, 4)) return 0;
    out.m_nMaxValue = img.m_nMAXS;
    out.m_nMinValue = img.m_nBLC;
    const int code = img.m_nCFAPattern;
    int v[4];
    for (int y = 0; y < img.m_nHeight; y += 2) {
        short* o = out.GetRow(std::min(y / 2, hh - 1));
        for (int x = 0; x < img.m_nWidth; x += 2) {
            ReadCell(img, x, y, code, v);
            short* p = o + 4 * std::min(x / 2, hw - 1);
            // Plane 1 becomes the mean of the two middle planes, and plane 3 half their
            // difference, both truncated. For example, 1001 and 999 give 1000 and 1, while 1000
            // and 999 give 999 and 0, which FromPlanes turns back into 999 and 999.
            if (bSumDiff) {
                p[0] = (short)v[0];
                p[1] = (short)((v[1] + v[2]) / 2);
                p[2] = (short)v[3];
                p[3] = (short)((v[1] - v[2]) / 2);
            } else {
                for (int k = 0; k < 4; ++k) p[k] = (short)v[k];
            }
        }
    }
    return 1;
}

// The reverse of ToPlanes: each input pixel becomes a 2 x 2 cell of a mosaic twice the size of the
// input region. The cell is laid out by the pattern's two low bits, and every sample is clamped to
// 0..m_nMAXS.
int FromPlanes(CCFAImage& img, const CMultiChannelImage& in, int pattern, bool bSumDiff) {
    const int iw = in.m_nRight - in.m_nLeft;
    const int ih = in.m_nBottom - in.m_nTop;
    if (in.m_pData == nullptr || in.m_nDim != 4 || iw <= 0 || ih <= 0) {
        printf("FromFourPlanes: the input needs a four-channel image with pixels\n");
        return 0;
    }
    // The bit depth is clamped to 1..16 for Allocate. The input's value range then becomes the
    // levels.
    img.m_nBitDepth = std::min(std::max(in.m_nBitDepth, 1), 16);
    img.m_nMAXS = (1 << img.m_nBitDepth) - 1;
    img.m_nBLC = 0;
    if (!img.Allocate(2 * iw, 2 * ih, 1)) return 0;
    img.m_nMAXS = in.m_nMaxValue;
    img.m_nBLC = in.m_nMinValue;
    img.SetCFAPattern((uint16_t)(pattern & 3));
    const int r = (pattern >> 1) & 1;
    const int c = pattern & 1;
    const int maxs = img.m_nMAXS;
    for (int y = 0; y < img.m_nHeight; y += 2) {
        const short* ip = in.GetRow(std::min(y / 2, ih - 1));
        unsigned short* rows[2] = {img.GetRow(y), img.GetRow(y + 1)};
        for (int x = 0; x < img.m_nWidth; x += 2) {
            const short* p = ip + 4 * (x / 2);
            int v[4];
            if (bSumDiff) {
                v[0] = p[0];
                // This undoes the sum and difference. Example: p1 = 1000 and p3 = 1200 give -200
                // for plane 2, which the clamp below turns into 0.
                v[1] = p[1] + p[3];
                v[2] = p[1] - p[3];
                v[3] = p[2];
            } else {
                for (int k = 0; k < 4; ++k) v[k] = p[k];
            }
            for (int k = 0; k < 4; ++k) {
                const int s = std::min(std::max(v[k], 0), maxs);
                rows[r ^ (k >> 1)][x + (c ^ (k & 1))] = (unsigned short)s;
            }
        }
    }
    return 1;
}

// Common start of the two mosaics: sets the levels of the bit depth and sizes the image to the
// source region rounded down to multiples of 4 (*pH its height, *pSrcH the source region's
// height). A region narrower or lower than 4 pixels gives an empty image; pixels are read only
// from a source that has them, as three interleaved bytes.
bool PrepareMosaic(CCFAImage& img, const CRGBYUVImage& src, int bitDepth, const char* name, int* pH, int* pSrcH) {
    // Example: a 10 x 7 region gives an 8 x 4 image, with *pH = 4 and *pSrcH = 7.
    const int sw = std::max(src.m_nRight - src.m_nLeft, 0);
    const int sh = std::max(src.m_nBottom - src.m_nTop, 0);
    // The source is checked only when a 4 x 4 or larger image will actually be read from it.
    if ((sw & ~3) > 0 && (sh & ~3) > 0 && (src.m_pData == nullptr || src.m_nDim != 3)) {
        printf("%s: the source needs a three-channel image with pixels\n", name);
        return false;
    }
    img.m_nBitDepth = bitDepth;
    img.m_nMAXS = (1 << bitDepth) - 1;
    // The black level is 1/64 of the range, for example 16 at 10 bits.
    img.m_nBLC = (1 << bitDepth) >> 6;
    *pH = sh & ~3;
    *pSrcH = sh;
    return img.Allocate(sw & ~3, sh & ~3, 1);
}

// Source pixel (x, y) of an 8-bit three-channel image's region, rows clamped.
// Deletes an image made by ToBGRImage (its exact type, so the non-virtual destructor is right).
void DeleteBgrImage(CRGBYUVImage* img) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdelete-non-virtual-dtor"
    delete img;
#pragma GCC diagnostic pop
}

// Only the row is clamped. Callers keep x below the image width, which never exceeds the region
// width.
const uint8_t* SourcePixel(const CRGBYUVImage& src, int x, int y) {
    const int h = src.m_nBottom - src.m_nTop;
    return src.GetRow(std::min(y, h - 1)) + 3 * x;
}

}  // namespace

int CCFAImage::ToFourPlanes(CMultiChannelImage& out) const { return ToPlanes(*this, out, false); }

int CCFAImage::ToGreenSumDiffPlanes(CMultiChannelImage& out) const { return ToPlanes(*this, out, true); }

int CCFAImage::FromFourPlanes(const CMultiChannelImage& in, int pattern) {
    return FromPlanes(*this, in, pattern, false);
}

int CCFAImage::FromGreenSumDiffPlanes(const CMultiChannelImage& in, int pattern) {
    return FromPlanes(*this, in, pattern, true);
}

// Works only when m_nMAXS is the full range of the current depth. The target depth is clamped to
// 8..16, and any target of 7 or below becomes 8. Raising a depth shifts left and fills the new low
// bits with ones, so 10 to 12 bits turns 1023 into 4095 and 64 into 259.
bool CCFAImage::ChangeBitDepth(int bitDepth) {
    if (!rawio::BitDepthOk(m_nBitDepth) || m_nMAXS != (1 << m_nBitDepth) - 1) return false;
    const int t = bitDepth <= 7 ? 8 : (bitDepth > 16 ? 16 : bitDepth);
    if (t == m_nBitDepth) return true;
    if (t > m_nBitDepth) {
        const int s = t - m_nBitDepth;
        const unsigned fill = (1u << s) - 1u;
        for (int y = 0; y < m_nHeight; ++y) {
            unsigned short* row = GetRow(y);
            for (int x = 0; x < m_nWidth; ++x) row[x] = (unsigned short)(((unsigned)row[x] << s) | fill);
        }
        m_nMAXS = (int32_t)(((unsigned)m_nMAXS << s) | fill);
        m_nBLC = (int32_t)(((unsigned)m_nBLC << s) | fill);
        m_nBitDepth = t;
        return true;
    }
    const int s = m_nBitDepth - t;
    const int mask = (1 << s) - 1;
    const int half = mask >> 1;
    m_nBitDepth = t;
    // The rounded level may reach 2^t; a t-bit image keeps its level and samples within t bits.
    m_nMAXS = std::min((m_nMAXS + half + 1) >> s, (1 << t) - 1);
    m_nBLC = (m_nBLC + half + 1) >> s;
    // When lowering a depth, one remainder is kept for each of the four CFA positions, so each
    // colour carries its own rounding error forward. Example, 12 to 10 bits: four equal samples of
    // 4001 give 1000, 1000, 1000, 1001, so their sum of 4001 is kept to within a step.
    int e[2][2] = {{0, 0}, {0, 0}};
    const int maxs = m_nMAXS;
    for (int y = 0; y < m_nHeight; ++y) {
        unsigned short* row = GetRow(y);
        for (int x = 0; x < m_nWidth; ++x) {
            int& rem = e[y & 1][x & 1];
            const int u = row[x] + rem;
            rem = u & mask;
            row[x] = (unsigned short)std::min(u >> s, maxs);
        }
    }
    return true;
}

// Converts the samples to bit depth n and sets m_nMAXS to the full range of n. Lowering rounds
// each sample to the nearest step; raising fills the new low bits with ones. Samples are clamped
// to the new range.
void CCFAImage::SetBitDepth(int bitDepth) {
    const int n = bitDepth;
    const int b = m_nBitDepth;
    if (!rawio::BitDepthOk(n) || !rawio::BitDepthOk(b)) {
        printf("SetBitDepth: bit depths %d -> %d out of range 1..16\n", b, n);
        return;
    }
    if (n == b || m_pData == nullptr) return;
    const int maxs = (1 << n) - 1;
    if (n < b) {
        const int s = b - n;
        // Here s is at least 1, so f is half a step, for example 2 when going from 12 to 10 bits.
        const int f = 1 << (s - 1);
        m_nMAXS = maxs;
        m_nBLC = (m_nBLC + f) >> s;
        for (int y = 0; y < m_nHeight; ++y) {
            unsigned short* row = GetRow(y);
            for (int x = 0; x < m_nWidth; ++x) row[x] = (unsigned short)std::min((row[x] + f) >> s, maxs);
        }
    } else {
        const int s = n - b;
        const int fill = (1 << s) - 1;
        m_nMAXS = maxs;
        m_nBLC = (m_nBLC << s) | fill;
        for (int y = 0; y < m_nHeight; ++y) {
            unsigned short* row = GetRow(y);
            for (int x = 0; x < m_nWidth; ++x) row[x] = (unsigned short)std::min((row[x] << s) | fill, maxs);
        }
    }
    m_nBitDepth = n;
}

// Builds a pattern-0 mosaic from an 8-bit three-channel image. Even rows take channel 0 at even
// columns and channel 1 at odd columns; odd rows take channels 1 and 2. Each byte is widened to
// the bit depth with ones filled in below it.
int CCFAImage::FromBGRImage(const CRGBYUVImage& src, int bitDepth) {
    if (bitDepth < 8 || bitDepth > 16) {
        printf("FromBGRImage: bit depth %d out of range 8..16\n", bitDepth);
        return 0;
    }
    int h = 0, sh = 0;
    if (!PrepareMosaic(*this, src, bitDepth, "FromBGRImage", &h, &sh)) return 0;
    const int w = m_nWidth;
    SetCFAPattern(0);
    m_nColors = 3;
    // A region under 4 rows gives an empty image, which still counts as success.
    if (sh <= 3) return 1;
    const int s = bitDepth - 8;
    const unsigned fill = (1u << s) - 1u;
    for (int y = 0; y < h; ++y) {
        unsigned short* out = GetRow(y);
        const int k0 = (y & 1) ? 1 : 0;  // channel at even columns; odd columns take the next one
        for (int x = 0; x < w; ++x) {
            const uint8_t* p = SourcePixel(src, x, y);
            out[x] = (unsigned short)(((unsigned)p[k0 + (x & 1)] << s) | fill);
        }
    }
    return 1;
}

// The temporary image is released whether loading or the conversion fails.
int CCFAImage::LoadFromBMP(const char* path, int bitDepth) {
    CRGBYUVImage tmp;
    int ok = tmp.LoadBMP(path) ? 1 : 0;
    if (ok) ok = FromBGRImage(tmp, bitDepth);
    tmp.Release();
    return ok;
}

// Returns a new 8-bit image that the caller owns; it is freed with Release and then
// DeleteBgrImage, as SaveToBMP does. Samples are shifted down to 8 bits and clamped, so a 12-bit
// image is shifted by 4.
CRGBYUVImage* CCFAImage::ToBGRImage(bool bGrey) const {
    if (!HasPixels(*this, 1, 1)) return nullptr;
    const int s = m_nBitDepth >= 9 ? m_nBitDepth - 8 : 0;
    CRGBYUVImage* img = new (std::nothrow) CRGBYUVImage();
    if (img == nullptr) return nullptr;
    if (!img->Allocate(m_nWidth, m_nHeight, 3)) {
        DeleteBgrImage(img);
        return nullptr;
    }
    img->m_bYUV = false;
    auto to8 = [s](int v) { return (uint8_t)std::min(v >> s, 255); };
    if (bGrey) {
        for (int y = 0; y < m_nHeight; ++y) {
            const unsigned short* in = GetRow(y);
            uint8_t* o = img->GetRow(y);
            for (int x = 0; x < m_nWidth; ++x) o[3 * x] = o[3 * x + 1] = o[3 * x + 2] = to8(in[x]);
        }
        return img;
    }
    // r is the cell row whose green sample is plane 1; the other row uses plane 2. Both pixels of
    // a cell row get the same three channels.
    const int r = (m_nCFAPattern >> 1) & 1;
    int v[4];
    for (int y = 0; y < m_nHeight; y += 2) {
        // Cell rows y and min(y + 1, height - 1): the last row of an odd height is written by
        // both, the bottom one last. A last odd column has no partner to write.
        uint8_t* const rows[2] = {img->GetRow(y), img->GetRow(std::min(y + 1, m_nHeight - 1))};
        for (int x = 0; x < m_nWidth; x += 2) {
            ReadCell(*this, x, y, m_nCFAPattern, v);
            for (int j = 0; j < 2; ++j) {
                uint8_t* o = rows[j];
                const int g = j == r ? v[1] : v[2];
                for (int i = 0; i < 2 && x + i < m_nWidth; ++i) {
                    o[3 * (x + i)] = to8(v[0]);
                    o[3 * (x + i) + 1] = to8(g);
                    o[3 * (x + i) + 2] = to8(v[3]);
                }
            }
        }
    }
    return img;
}

// Returns 0 when the image has no pixels, memory runs out or the BMP cannot be written.
int CCFAImage::SaveToBMP(const char* path, bool bGrey) const {
    CRGBYUVImage* img = ToBGRImage(bGrey);
    if (img == nullptr) return 0;
    const int ok = img->SaveBMP(path) ? 1 : 0;
    img->Release();
    DeleteBgrImage(img);
    return ok;
}

// Each output sample is a weighted sum of the source's three channels. The weights are those of
// the channel that the descriptor gives for the sample's position, modulo the period, in units of
// 1/1024, rounded. For example, weights {0, 1024, 0} copy channel 1 unchanged.
int CCFAImage::MosaicFromBGRImage(const CRGBYUVImage& src, int bitDepth) {
    if (!rawio::BitDepthOk(bitDepth)) {
        printf("MosaicFromBGRImage: bit depth %d out of range 1..16\n", bitDepth);
        return 0;
    }
    // A code of 48 or above has no built-in layout, so its descriptor must already have period 2
    // or 4.
    if (m_nCFAPattern >= 48 && m_nCFAPeriod != 2 && m_nCFAPeriod != 4) {
        printf("MosaicFromBGRImage: no CFA pattern descriptor (period %d)\n", m_nCFAPeriod);
        return 0;
    }
    int h = 0, sh = 0;
    if (!PrepareMosaic(*this, src, bitDepth, "MosaicFromBGRImage", &h, &sh)) return 0;
    const int w = m_nWidth;
    // The descriptor follows the code (a flip changes the code only); codes of 48 and above
    // keep the descriptor as it stands.
    if (m_nCFAPattern < 48) {
        const uint16_t colors = m_nColors;
        SetCFAPattern(m_nCFAPattern);
        m_nColors = colors;
    }
    if (sh <= 3) return 1;
    // At 8 bits or fewer the bytes are used as they are, with no shift and no fill.
    const int s = bitDepth > 8 ? bitDepth - 8 : 0;
    const int fill = bitDepth > 8 ? (1 << s) - 1 : 0;
    const int period = m_nCFAPeriod;
    for (int y = 0; y < h; ++y) {
        unsigned short* out = GetRow(y);
        for (int x = 0; x < w; ++x) {
            const uint8_t* p = SourcePixel(src, x, y);
            const int i = m_nCFAChannel[y % period][x % period];
            const int32_t* W = m_nRGBToCFA[i];
            const int64_t b = (p[0] << s) | fill, g = (p[1] << s) | fill, rr = (p[2] << s) | fill;
            out[x] = (unsigned short)((b * W[0] + g * W[1] + rr * W[2] + 512) >> 10);
        }
    }
    return 1;
}

// Averages each 4 x 4 block into one four-channel pixel, one channel per CFA colour index. The
// output size is a quarter of the image's, rounded down to a multiple of 4: a width of 4020 gives
// 1005, which becomes 1004. A channel that the block layout never uses is left at 0.
int CCFAImage::AverageBlocks4x4(CMultiChannelImage& out) const {
    const int ow = std::max((m_nWidth / 4) & ~3, 0);
    const int oh = std::max((m_nHeight / 4) & ~3, 0);
    if (m_pData == nullptr && ow > 0 && oh > 0) {
        printf("AverageBlocks4x4: the CFA image has no samples\n");
        return 0;
    }
    out.m_nBitDepth = 8;
    out.m_nMaxValue = 255;
    out.m_nMinValue = 0;
    if (!out.Allocate(ow, oh, 4)) return 0;
    out.m_nMinValue = m_nBLC;
    out.m_nMaxValue = m_nMAXS;
    // The layout of the current code (see MosaicFromBGRImage).
    CCFAImage layout;
    memcpy(layout.m_nCFAChannel, m_nCFAChannel, sizeof(m_nCFAChannel));
    if (m_nCFAPattern < 48) layout.SetCFAPattern(m_nCFAPattern);
    const int32_t(*channel)[4] = layout.m_nCFAChannel;
    int n[4] = {0, 0, 0, 0};
    // n[i] counts the cells of channel i in one 4 x 4 block; it is the divisor of that channel's
    // sum.
    for (int a = 0; a < 4; ++a)
        for (int b = 0; b < 4; ++b) {
            const int i = channel[a][b];
            if (i >= 0 && i < 4) ++n[i];
        }
    for (int Y = 0; Y < oh; ++Y) {
        short* o = out.GetRow(Y);
        for (int X = 0; X < ow; ++X) {
            int64_t sum[4] = {0, 0, 0, 0};
            for (int a = 0; a < 4; ++a) {
                const unsigned short* in = GetRow(4 * Y + a) + 4 * X;
                for (int b = 0; b < 4; ++b) {
                    const int i = channel[a][b];
                    if (i >= 0 && i < 4) sum[i] += in[b];
                }
            }
            for (int i = 0; i < 4; ++i) {
                int64_t v = n[i] > 0 ? sum[i] / n[i] : 0;
                // Means are kept within 0..m_nMAXS before being stored as shorts.
                v = std::min<int64_t>(std::max<int64_t>(v, 0), m_nMAXS);
                o[4 * X + i] = (short)v;
            }
        }
    }
    return 1;
}

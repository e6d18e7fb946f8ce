/*
 * Writes debug BMP dumps of the tone stages to fixed paths under Dump, UVDump and FusionDump.
 * Channels of 16-bit images become gray bytes through SaveShortGray with a per-dump mapping such
 * as Level8, while composed Y, U, V bytes become colour through SaveYCC and YUVToRGB with
 * bUVOrder. Per-exposure file names are formatted by FormatDumpName. Each dump returns quietly,
 * saving nothing or only part, when data is missing, a size is empty, a name does not fit or a
 * buffer cannot be had.
 */
#include "fuse/tone/ToneDumps.h"

#include <stdio.h>

#include <initializer_list>

#include "fuse/core/ColorConvert.h"
#include "fuse/core/ImageAlloc.h"
#include "fuse/core/ParallelFor.h"
#include "fuse/tone/ColourStretch.h"
#include "fuse/tone/ToneInternal.h"

namespace {

// 16-bit sample to a dump byte: scale 64 maps 0..16320 by >> 6, scale 1 clamps.
inline unsigned char Level8(int32_t v, int32_t scale) {
    // Any scale other than 64 takes the clamping path; with 64, 8000 gives 125 and anything above
    // 16320 gives 255.
    if (scale == 64) return (unsigned char)(v < 0 ? 0 : (v > 16320 ? 255 : v >> 6));
    return (unsigned char)ClampTo(v, 0, 255);
}

// Channel c of a 16-bit image through op into a W x H gray dump.
template <typename Op>
void SaveShortGray(const CMultiChannelImage& img, int32_t c, const char* path, Op op) {
    const int32_t W = RegionW(img), H = RegionH(img);
    // Nothing is saved for a channel index at or past m_nDim.
    if (img.m_pData == nullptr || W <= 0 || H <= 0 || c >= img.m_nDim) return;
    CGrayImage g;
    if (!ReallocGrayImage(&g, W, H)) return;
    for (int32_t y = 0; y < H; ++y) {
        const short* s = img.GetRow(y);
        unsigned char* o = g.GetRow(y);
        // Pixels are m_nDim shorts apart, so channel c of pixel x sits at x * m_nDim + c.
        for (int32_t x = 0; x < W; ++x) o[x] = op((int32_t)s[(size_t)x * img.m_nDim + c]);
    }
    g.SaveGrayBMP(path);
}

// YCbCr bytes filled by fill(x, y, o) turned into RGB and saved.
template <typename Fill>
void SaveYCC(int32_t W, int32_t H, int32_t bUVOrder, const char* path, Fill fill) {
    if (W <= 0 || H <= 0) return;
    CRGBYUVImage img;
    if (!img.Allocate(W, H, 3)) return;
    // Rows are filled in parallel, so fill must write only the three bytes it is handed.
    xlqpar::ParallelForChunked(xlqpar::DefaultTeamSize(), 0, H, [&](int64_t y_, int) {
        const int32_t y = (int32_t)y_;
        unsigned char* o = img.GetRow(y);
        for (int32_t x = 0; x < W; ++x) fill(x, y, o + 3 * (size_t)x);
    });
    // The buffer is converted in place and saved only if YUVToRGB succeeds.
    if (YUVToRGB(&img, nullptr, false, bUVOrder)) img.SaveBMP(path);
}

void DumpLevelLuma(const CMultiChannelImage& yL, int32_t scale) {
    SaveShortGray(yL, 0, "Dump/DownScaledY.bmp", [scale](int32_t v) { return Level8(v, scale); });
    // Signed detail is halved and lifted by 128 so zero lands at mid gray: with scale 1, -100
    // gives 78.
    SaveShortGray(yL, 0, "Dump/DownScaledY_HalfShift128.bmp", [scale](int32_t v) {
        return scale == 64 ? Level8(v / 2 + 128, 64) : (unsigned char)ClampTo(v / 2 + 128, 0, 255);
    });
}

}  // namespace

bool FormatDumpName(char* buf, size_t n, const char* fmt, int32_t i) {
    // A negative length or one not below n means an encoding error or a cut-off name; the caller
    // then skips that file.
    const int len = snprintf(buf, n, fmt, (int)i);
    if (len < 0 || (size_t)len >= n) {
        printf("dump name too long, dump skipped\n");
        return false;
    }
    return true;
}

void DumpYShiftBefore(const CMultiChannelImage& fused, int32_t scale) {
    SaveShortGray(fused, 0, "Dump/YShifted_Before.bmp", [scale](int32_t v) { return Level8(v, scale); });
}

void DumpYShiftAfter(const CMultiChannelImage& fused, int32_t scale) {
    SaveShortGray(fused, 0, "Dump/YShifted_After.bmp", [scale](int32_t v) { return Level8(v, scale); });
    // The halved and the halved-plus-128 versions show twice the range, and negative values, that
    // the plain dump clips.
    SaveShortGray(fused, 0, "Dump/YShifted_Half.bmp", [scale](int32_t v) { return Level8(v / 2, scale); });
    SaveShortGray(fused, 0, "Dump/YShifted_HalfShift128.bmp",
                  [scale](int32_t v) { return Level8(v / 2 + 128, scale); });
}

void DumpStretchBefore(const CMultiChannelImage& yL, int32_t scale, const CGrayImage* levelY,
                       const CMultiChannelImage* uv, int32_t count) {
    DumpLevelLuma(yL, scale);
    char name[64];
    // The loop needs both uv and levelY; channel 0 goes to the V file and channel 1 to the U file,
    // each divided by 64 whatever scale is.
    for (int32_t e = 0; uv != nullptr && levelY != nullptr && e < count; ++e) {
        auto div64 = [](int32_t v) { return Level8(v, 64); };
        if (FormatDumpName(name, sizeof(name), "UVDump/UVStretched_V_EV%i_Before.bmp", e))
            SaveShortGray(uv[e], 0, name, div64);
        if (FormatDumpName(name, sizeof(name), "UVDump/UVStretched_U_EV%i_Before.bmp", e))
            SaveShortGray(uv[e], 1, name, div64);
        if (FormatDumpName(name, sizeof(name), "UVDump/UVStretched_Y_EV%i_Before.bmp", e) &&
            levelY[e].m_pData != nullptr)
            levelY[e].SaveGrayBMP(name);
    }
}

// For byte UV the chroma argument is ignored: only the level luma and the per-exposure Y dumps are
// written.
void DumpStretchBefore(const CMultiChannelImage& yL, int32_t scale, const CGrayImage* levelY, const CGrayImage*,
                       int32_t count) {
    DumpLevelLuma(yL, scale);
    char name[64];
    for (int32_t e = 0; levelY != nullptr && e < count; ++e)
        if (FormatDumpName(name, sizeof(name), "UVDump/UVStretched_Y_EV%i_Before.bmp", e) &&
            levelY[e].m_pData != nullptr)
            levelY[e].SaveGrayBMP(name);
}

void DumpStretchAfter(const CMultiChannelImage* uv, int32_t count) {
    char name[64];
    for (int32_t e = 0; uv != nullptr && e < count; ++e) {
        auto div64 = [](int32_t v) { return Level8(v, 64); };
        if (FormatDumpName(name, sizeof(name), "UVDump/UVStretched_CH0_EV%i.bmp", e))
            SaveShortGray(uv[e], 0, name, div64);
        if (FormatDumpName(name, sizeof(name), "UVDump/UVStretched_CH1_EV%i.bmp", e))
            SaveShortGray(uv[e], 1, name, div64);
    }
}

namespace {

// The dump kernel on level L into one image per exposure, each converted to RGB and saved.
template <typename Image>
void StretchColour(const CMultiChannelImage& yL, const CGrayImage* levelY, const Image* uvPyramid, int32_t L,
                   int32_t count, int32_t bUVOrder, void (*kernel)(const StretchUVDumpJob*)) {
    const int32_t W = RegionW(yL), H = RegionH(yL);
    // At most 8 exposures, matching the images array, and L from 0 to 15.
    if (uvPyramid == nullptr || yL.m_pData == nullptr || W <= 0 || H <= 0 || count < 1 || count > 8 || L < 0 ||
        L > 15)
        return;
    CRGBYUVImage images[8];
    // All images are allocated before the kernel runs; one failure skips the whole dump.
    for (int32_t e = 0; e < count; ++e)
        if (!images[e].Allocate(W, H, 3)) return;
    const StretchUVDumpJob job{levelY, uvPyramid, &yL, images, count, L, H, W};
    // The kernel gets all images at once; each is then converted and saved on its own.
    kernel(&job);
    char name[64];
    for (int32_t e = 0; e < count; ++e)
        if (FormatDumpName(name, sizeof(name), "Dump/UVStretched_EV%i.bmp", e) &&
            YUVToRGB(&images[e], nullptr, false, bUVOrder))
            images[e].SaveBMP(name);
}

}  // namespace

// The two overloads differ only in the kernel, for a 16-bit or a byte UV pyramid.
void DumpStretchColour(const CMultiChannelImage& yL, const CGrayImage* levelY, const CMultiChannelImage* uvPyramid,
                       int32_t L, int32_t count, int32_t bUVOrder) {
    StretchColour(yL, levelY, uvPyramid, L, count, bUVOrder, StretchUVDumpRows);
}

void DumpStretchColour(const CMultiChannelImage& yL, const CGrayImage* levelY, const CGrayImage* uvPyramid, int32_t L,
                       int32_t count, int32_t bUVOrder) {
    StretchColour(yL, levelY, uvPyramid, L, count, bUVOrder, StretchUVByteDumpRows);
}

void DumpPasteInput(const CMultiChannelImage& fusedYLF, const CMultiChannelImage& fusedUVLF, int32_t s,
                    int32_t bUVOrder) {
    const int32_t W = RegionW(fusedYLF), H = RegionH(fusedYLF);
    // s must be positive since each value is divided by it; the same content is built for both
    // paths.
    if (fusedYLF.m_pData == nullptr || !CoversRegion(fusedUVLF, W, H, 2) || s <= 0) return;
    for (const char* path : {"Dump/PastedUV_LF_Clip.bmp", "FusionDump/PastedUV_LF_Clip.bmp"})
        SaveYCC(W, H, bUVOrder, path, [&](int32_t x, int32_t y, unsigned char* o) {
            const short* c = fusedUVLF.GetRow(y) + (size_t)x * fusedUVLF.m_nDim;
            o[0] = (unsigned char)ClampTo(fusedYLF.GetRow(y)[(size_t)x * fusedYLF.m_nDim] / s, 0, 255);
            o[1] = (unsigned char)ClampTo(c[0] / s, 0, 255);
            o[2] = (unsigned char)ClampTo(c[1] / s, 0, 255);
        });
}

void DumpPasteConversion(const CMultiChannelImage& bgr16, const CMultiChannelImage& value16, int32_t s) {
    const int32_t W = RegionW(bgr16), H = RegionH(bgr16);
    // The 16-bit BGR is saved twice, divided by s and by 2 * s; the value dumps below run even
    // when this part is skipped.
    if (bgr16.m_pData != nullptr && bgr16.m_nDim >= 3 && s > 0 && W > 0 && H > 0) {
        for (int32_t half = 0; half < 2; ++half) {
            CRGBYUVImage img;
            if (!img.Allocate(W, H, 3)) break;
            for (int32_t y = 0; y < H; ++y) {
                const short* p = bgr16.GetRow(y);
                unsigned char* o = img.GetRow(y);
                for (int32_t x = 0; x < W; ++x)
                    for (int k = 0; k < 3; ++k) {
                        const int32_t v = p[(size_t)x * bgr16.m_nDim + k];
                        o[3 * x + k] = (unsigned char)ClampTo(half ? v / 2 / s : v / s, 0, 255);
                    }
            }
            img.SaveBMP(half ? "Dump/PastedUV_LF_ToRGB_Half.bmp" : "Dump/PastedUV_LF_ToRGB_Clip.bmp");
        }
    }
    // value16 is clamped as it stands, with no division by s.
    SaveShortGray(value16, 0, "Dump/PastedUV_LF_V.bmp", [](int32_t v) { return (unsigned char)ClampTo(v, 0, 255); });
    SaveShortGray(value16, 0, "Dump/PastedUV_LF_V_Half.bmp",
                  [](int32_t v) { return (unsigned char)ClampTo(v / 2, 0, 255); });
}

void DumpBGR8(const CRGBYUVImage& bgr, const char* path) {
    if (bgr.m_pData != nullptr && bgr.m_nDim >= 3) bgr.SaveBMP(path);
}

void DumpYCC8(const CRGBYUVImage& ycc, int32_t bUVOrder, const char* path) {
    if (ycc.m_pData == nullptr || ycc.m_nDim < 3) return;
    CRGBYUVImage copy;
    // A copy is converted, so the caller's YCbCr image is left unchanged.
    if (copy.CopyFrom(ycc) && YUVToRGB(&copy, nullptr, false, bUVOrder)) copy.SaveBMP(path);
}

void DumpPasted(const CGrayImage& pastedY, const CGrayImage& pastedUV, int32_t bUVOrder) {
    const int32_t W = RegionW(pastedY), H = RegionH(pastedY);
    // Pasted bytes are written as they are, with no scaling.
    if (pastedY.m_pData == nullptr || !CoversRegion(pastedUV, W, H, 2)) return;
    SaveYCC(W, H, bUVOrder, "Dump/PastedUVHSV_WithHF.bmp", [&](int32_t x, int32_t y, unsigned char* o) {
        const unsigned char* c = pastedUV.GetRow(y) + (size_t)x * pastedUV.m_nDim;
        o[0] = pastedY.GetRow(y)[(size_t)x * pastedY.m_nDim];
        o[1] = c[0];
        o[2] = c[1];
    });
}

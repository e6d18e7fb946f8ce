// Deep copy of 8-bit three-channel images and orientation rotation.
#include "fuse/core/RgbOrientation.h"

#include <cstdio>
#include <cstring>

#include "fuse/core/ImageSize.h"
#include "fuse/core/ParallelFor.h"

// Copies only a source whose region starts at the origin and whose stride equals its width, so the
// source pixels form one contiguous block of w x h x 3 bytes that a single memcpy can take.
bool CRGBYUVImage::CopyFrom(const CYUVImageBasic& src) {
    // Copying an image onto itself succeeds without touching it.
    if (static_cast<const CYUVImageBasic*>(this) == &src) return true;
    if (src.m_pData == nullptr || src.m_nDim != 3 || src.m_nLeft != 0 || src.m_nTop != 0 ||
        src.m_nStride != src.m_nWidth) {
        printf("CRGBYUVImage::CopyFrom: needs a compact whole three-channel source (dim %d, ROI at %d,%d, stride %d, width %d)\n",
               src.m_nDim, src.m_nLeft, src.m_nTop, src.m_nStride, src.m_nWidth);
        return false;
    }
    // With left and top both 0, these are m_nRight and m_nBottom.
    const int w = src.m_nRight - src.m_nLeft;
    const int h = src.m_nBottom - src.m_nTop;
    if (!Allocate(w, h, 3)) return false;
    memcpy(m_pData, src.m_pData, (size_t)w * (size_t)h * 3);
    // The copy keeps the source's colour-space flag.
    m_bYUV = src.IsYUV();
    return true;
}

namespace {

// Index of the destination pixel of source pixel (x, y) of a w x h image.
template <int Angle>
inline ptrdiff_t RotatedIndex(int x, int y, int w, int h) {
    // Example with w = 4, h = 3: source (1, 0) maps to 1 x 3 + 2 = 5, which is row 1, column 2 of
    // the 3-wide result.
    if (Angle == 90) return (ptrdiff_t)x * h + (h - 1 - y);       // dst (h-1-y, x), width h
    if (Angle == 180) return (ptrdiff_t)(h - 1 - y) * w + (w - 1 - x);
    // Any Angle other than 90 or 180 takes this mapping.
    return (ptrdiff_t)(w - 1 - x) * h + y;                         // 270: dst (y, w-1-x), width h
}

// The mapping sends every source pixel to its own destination pixel, so rows can be written
// concurrently without synchronisation; `out` is indexed without a stride and must be a compact
// buffer.
template <int Angle>
void RotateRows(const CRGBYUVImage& src, uint8_t* out) {
    const int w = src.m_nWidth;
    const int h = src.m_nHeight;
    // Rows are handed out in chunks of about h / (8 x team).
    xlqpar::ParallelForChunked(xlqpar::DefaultTeamSize(), 0, h, [&](int64_t y_, int) {
        const int y = (int)y_;
        const uint8_t* s = src.GetRow(y);
        for (int x = 0; x < w; ++x) {
            uint8_t* d = out + 3 * RotatedIndex<Angle>(x, y, w, h);
            d[0] = s[3 * x + 0];
            d[1] = s[3 * x + 1];
            d[2] = s[3 * x + 2];
        }
    });
}

}  // namespace

bool RotateByOrientation(CRGBYUVImage& img, const int32_t* pSettingsFields) {
    if (pSettingsFields == nullptr) {
        printf("RotateByOrientation: no settings\n");
        return false;
    }
    const int angle = pSettingsFields[8];
    // Any other angle, 0 included, succeeds before the buffer is checked, so even an image without
    // data returns true here.
    if (angle != 90 && angle != 180 && angle != 270) return true;
    if (img.m_pData == nullptr || img.m_nDim != 3) {
        printf("RotateByOrientation: needs a three-channel image with a buffer (dim %d)\n", img.m_nDim);
        return false;
    }
    const int w = img.m_nWidth;
    const int h = img.m_nHeight;
    // A quarter turn swaps the sides: 640 x 480 becomes 480 x 640.
    const int tw = angle == 180 ? w : h;
    const int th = angle == 180 ? h : w;
    // Pixels are rotated into a temporary because in place the writes would overwrite source
    // pixels that have not been read yet.
    CRGBYUVImage tmp;
    if (!tmp.Allocate(tw, th, 3)) {
        printf("RotateByOrientation: cannot allocate %d x %d\n", tw, th);
        return false;
    }
    if (angle == 90)
        RotateRows<90>(img, tmp.m_pData);
    else if (angle == 180)
        RotateRows<180>(img, tmp.m_pData);
    else
        RotateRows<270>(img, tmp.m_pData);
    // The input is reallocated only after the rotation has finished reading it.
    if (!img.Allocate(tw, th, 3)) {
        printf("RotateByOrientation: cannot allocate %d x %d\n", tw, th);
        return false;
    }
    memcpy(img.m_pData, tmp.m_pData, (size_t)tw * (size_t)th * 3);
    // Takes the flag of the freshly allocated temporary, not the input's.
    img.m_bYUV = tmp.m_bYUV;
    return true;
}
